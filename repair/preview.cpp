// kvrepair's dry run: the same steps with the new files kept in memory,
// then a preview of what the swap would put in place.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "base_journals.h"
#include "frame.h"
#include "os.h"
#include "run.h"

namespace kv::repair {

// The refusal of a dry run that finds a change of the base under way: the
// run would finish it first, and a dry run writes nothing.
void refuse_pending_change(const Run& run) {
  std::string refusal = dry_run_refusal(run.base, "kvrepair");
  if (!refusal.empty()) die(stderr, refusal, kExitFatal);
}

namespace {

// The bytes of data file `entry` as they stand (empty when it is missing).
Bytes current_bytes(const Run& run, const std::string& entry) {
  Bytes bytes;
  os::FileHandle f = run.base.open_file(entry, "rb");
  if (!f) return bytes;
  int64_t length = os::length(*f);
  bytes.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (length < 0 || !os::read_exact(*f, bytes.data(), bytes.size())) bytes.clear();
  return bytes;
}

std::string num(long long value) { return std::to_string(value); }

}  // namespace

// Prints what the run would do: as text, or as one JSON document, on
// standard output.
void print_preview(const Run& run) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["dry_run"] = true;
  doc["status"] = run.no_room.empty() ? kExitOk : kExitIncomplete;
  std::string text = "Dry run: nothing was changed.  The repair would do this:\n";

  doc["deleted"] = ordered_json::array();
  for (const Deletion& d : run.deletions) {
    text += "  Delete message " + num(d.message) + " (area " + num(d.area) + ", number " + num(d.number) +
            "): " + d.reason + "\n";
    doc["deleted"].push_back({{"message", d.message}, {"area", d.area}, {"number", d.number}, {"reason", d.reason}});
  }

  // Each listed area once (its first record counts), in file order: its
  // live messages after the run in stretches of old numbers -> new.
  doc["areas"] = ordered_json::array();
  for (size_t e = 0; e < run.areas.size(); ++e) {
    int16_t area = run.areas[e].area_number;
    if (run.first_entry.at(area) != e) continue;
    ordered_json a;
    a["area"] = area;
    a["messages"] = run.areas[e].count;
    long renumbered = 0;
    std::string stretches;
    ordered_json numbers = ordered_json::array();
    long long from = 0, to = 0, count = 0;
    auto close_stretch = [&] {
      if (count == 0) return;
      stretches += (stretches.empty() ? "" : ", ") + number_range(from, count) + " -> " + number_range(to, count);
      numbers.push_back({{"from", from}, {"to", to}, {"count", count}});
    };
    for (size_t k = 0; k < run.headers.size(); ++k) {
      const HeaderRecord& h = run.headers[k];
      if (header_deleted(h) || header_area(h) != area) continue;
      long long old_number = run.old_locals[k], new_number = header_local_number(h);
      if (old_number != new_number) ++renumbered;
      if (count > 0 && from + count == old_number && to + count == new_number) {
        ++count;
      } else {
        close_stretch();
        from = old_number, to = new_number, count = 1;
      }
    }
    close_stretch();
    a["renumbered"] = renumbered;
    a["numbers"] = std::move(numbers);
    text += "Area " + num(area) + ": " + num(run.areas[e].count) + " message" + plural(run.areas[e].count) + ", ";
    text += renumbered == 0 ? std::string("numbers kept\n")
                            : num(renumbered) + " renumbered (old numbers -> new): " + stretches + "\n";
    doc["areas"].push_back(std::move(a));
  }

  doc["lastread"] = ordered_json::array();
  for (const PointerMove& m : run.moves) {
    text += "  Lastread pointer of user " + num(m.user) + " in area " + num(m.area) + ": " + num(m.from) + " -> " +
            num(m.to) + "\n";
    doc["lastread"].push_back({{"user", m.user}, {"area", m.area}, {"from", m.from}, {"to", m.to}});
  }

  // The files the swap would put in place, and whether their bytes change.
  doc["files"] = ordered_json::array();
  text += "Files the repair would put in place:\n";
  const std::pair<const NewFile*, const char*> files[] = {
      {&run.head, "msghead.bbs"}, {&run.read, "msgread.bbs"}, {&run.data, "msgdata.bbs"}, {&run.link, "msglink.bbs"}};
  for (const auto& [n, name] : files) {
    if (n->entry.empty()) continue;
    bool changes = current_bytes(run, n->entry) != n->planned;
    text += std::string("  ") + name + (changes ? ": rewritten with changes\n" : ": rewritten, the same bytes\n");
    doc["files"].push_back({{"file", name}, {"changes", changes}});
  }
  if (!run.no_room.empty()) text += "The real run would stop: " + run.no_room;
  doc["short_of_space"] = !run.no_room.empty();
  doc["total_messages"] = run.seen;
  doc["deleted_messages"] = run.deleted_messages;
  if (run.json) {
    // Nothing here comes from a message's text, but the dump replaces what
    // is not UTF-8 all the same rather than throw.
    tell(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } else {
    tell(text);
  }
}

}  // namespace kv::repair
