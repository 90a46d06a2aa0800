// kvcrunch2 --dry-run [--json]: what the pack would do, printed instead of
// doing it. The figures come from the same analysis as the real run's.
#include "preview.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "messages.h"

namespace kv::crunch {

namespace {

using nlohmann::ordered_json;

// Decimal text of a byte or message count, for the text preview.
std::string num(unsigned long long v) { return std::to_string(v); }

// Message numbers as ranges: "1-3, 7, 12-15".
std::string ranges(const std::vector<long>& numbers) {
  // Builds the list of runs of consecutive message numbers, assuming `numbers` is ascending as the
  // caller fills it.
  std::string out;
  for (size_t k = 0; k < numbers.size();) {
    // `end` moves past each number that is one more than the one before it; for 1, 2, 3, 7 the
    // first run is k = 0, end = 3, so number_range gets 1 and a count of 3, and the next run
    // starts at 7.
    size_t end = k + 1;
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
    if (!out.empty()) out += ", ";
    out += number_range(numbers[k], static_cast<long long>(end - k));
    k = end;
  }
  return out;
}

// Byte lengths of msghead.bbs, msgbody.bbs, msgdata.bbs and msglink.bbs; sum() is compared before
// and after to give the bytes reclaimed.
struct Sizes {
  int64_t head = 0, body = 0, data = 0, link = 0;
  int64_t sum() const { return head + body + data + link; }
};

// The four files as the pack leaves them: the live headers, their bodies
// back to back (cut where msgbody.bbs ends), the count file's whole
// entries, a link record per live header.
Sizes packed_sizes(Base& b, const Settings& s, const Sizes& now) {
  Sizes after;
  HeaderRecord h;
  // Headers are read from the start of msghead.bbs; the loop ends at the first short read, so a
  // trailing partial header counts for nothing.
  os::seek(*b.head.file, 0);
  while (os::read_exact(*b.head.file, h.data(), kHeaderSize)) {
    // Headers the pack drops, those flagged by `s.kill` included, add no header, link or body
    // bytes.
    if (removed_by_pack(h, s.kill)) continue;
    after.head += kHeaderSize;
    after.link += kLinkSize;
    after.body += available_length(h, now.body);
  }
  // Only whole count entries survive: with the data header plus 2.5 entries the result keeps 2
  // entries, and a file shorter than the data header keeps the header alone.
  int64_t entries = now.data >= static_cast<int64_t>(kDataHeaderSize)
                        ? (now.data - static_cast<int64_t>(kDataHeaderSize)) / static_cast<int64_t>(kAreaCountSize)
                        : 0;
  after.data = static_cast<int64_t>(kDataHeaderSize) + entries * static_cast<int64_t>(kAreaCountSize);
  return after;
}

// Reason text for a run that packs nothing; null for kPacks, which is never printed.
const char* end_text(PackEnd end) {
  switch (end) {
    case PackEnd::kPacks:
      return nullptr;
    case PackEnd::kNoMessages:
      return "the message base has no messages";
    case PackEnd::kNothingDeleted:
      return "the message base does not need packing";
    case PackEnd::kShortOfSpace:
      return "the disk has not enough space for the pack";
    case PackEnd::kFreeSpaceUnknown:
      return "the free space of the disk cannot be found";
    case PackEnd::kOutOfOrder:
      return "the message bodies are not in header order, so they cannot be packed in place";
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// Short tag for the JSON "end" field, one per PackEnd value.
const char* end_word(PackEnd end) {
  switch (end) {
    case PackEnd::kPacks:
      return "packs";
    case PackEnd::kNoMessages:
      return "no messages";
    case PackEnd::kNothingDeleted:
      return "nothing to pack";
    case PackEnd::kShortOfSpace:
      return "short of space";
    case PackEnd::kFreeSpaceUnknown:
      return "free space unknown";
    case PackEnd::kOutOfOrder:
      return "bodies out of order";
  }
  return "";
}

}  // namespace

void print_preview(Base& b, const Settings& s, const Totals& t, const std::vector<Removed>& removed,
                   const Archive& a, PackEnd end, int status) {
  // When nothing is packed the "after" sizes equal the current ones, so each file shows no change.
  bool packs = end == PackEnd::kPacks;
  Sizes now{os::length(*b.head.file), os::length(*b.body.file), os::length(*b.data.file), os::length(*b.link.file)};
  Sizes after = packs ? packed_sizes(b, s, now) : now;
  std::vector<long> killed, to_remove, archived_before;
  for (const Removed& m : removed) {
    // Removed holds a zero-based header index; messages are numbered from 1.
    long n = static_cast<long>(m.index) + 1;
    if (m.killed) killed.push_back(n);
    // Every entry is listed for removal, whether or not it was killed or archived before.
    to_remove.push_back(n);
    if (m.archived) archived_before.push_back(n);
  }
  // Without a deleted message the analysis stops before the space check.
  bool checked = end != PackEnd::kNoMessages && end != PackEnd::kNothingDeleted;

  ordered_json doc;
  doc["dry_run"] = true;
  doc["status"] = status;
  doc["mode"] = s.in_place ? "in place" : "backup files";
  doc["packs"] = packs;
  doc["end"] = end_word(end);
  doc["killed"] = killed;
  // "removed" is filled only when the run packs, while "to_remove" always shows what a pack would
  // take out.
  doc["removed"] = packs ? to_remove : std::vector<long>();
  doc["to_remove"] = to_remove;
  doc["bytes_reclaimed"] = packs ? now.sum() - after.sum() : 0;
  ordered_json space;
  // A figure the analysis never reached is JSON null; "available" is also null when the free space
  // is unknown.
  space["needed"] = checked ? ordered_json(t.needed) : ordered_json();
  space["available"] = checked && t.free_known ? ordered_json(t.free_bytes) : ordered_json();
  space["archive_counted"] = a.on && a.same_disk;
  doc["space"] = space;
  ordered_json files;
  const char* names[] = {"msghead.bbs", "msgbody.bbs", "msgdata.bbs", "msglink.bbs"};
  const int64_t before_sizes[] = {now.head, now.body, now.data, now.link};
  const int64_t after_sizes[] = {after.head, after.body, after.data, after.link};
  // Each file becomes an object holding its "before" and "after" sizes.
  for (int k = 0; k < 4; ++k) files[names[k]] = {{"before", before_sizes[k]}, {"after", after_sizes[k]}};
  doc["files"] = files;

  std::string text = "Dry run: nothing was changed.  The run would do this:\n";
  text += s.in_place ? "  Mode: in place (-w).\n" : "  Mode: through msghead.bak and msgbody.bak.\n";
  if (!killed.empty())
    text += "  Flag deleted for their size (over 100,000 bytes): message" + std::string(plural(killed.size())) + " " +
            ranges(killed) + ".\n";
  if (packs) {
    text += "  Remove " + num(to_remove.size()) + " message" + plural(to_remove.size()) + ": " + ranges(to_remove) +
            ".\n";
  } else {
    // `packs` is false here, so `end` is not kPacks and end_text returns a non-null reason.
    text += std::string("  Pack nothing: ") + end_text(end) + ".\n";
    if (!to_remove.empty())
      text += "  Once packed, the base would lose message" + std::string(plural(to_remove.size())) + " " +
              ranges(to_remove) + ".\n";
  }
  if (checked) {
    text += "  Space: the pack needs " + num(t.needed) + " bytes";
    if (a.on && a.same_disk) text += " (the archive's included)";
    text += t.free_known ? ", the disk has " + num(t.free_bytes) + " bytes available.\n"
                         : "; the free space of the disk cannot be found.\n";
  }
  for (int k = 0; k < 4; ++k)
    text += std::string("  ") + names[k] + ": " + num(before_sizes[k]) + " -> " + num(after_sizes[k]) + " bytes\n";
  if (packs) text += "  Bytes reclaimed: " + num(now.sum() - after.sum()) + "\n";

  if (a.on) {
    ordered_json arc;
    arc["directory"] = a.path;
    // Archive counts are zero when the run packs nothing, although the directory and earlier
    // archived messages are still reported.
    arc["messages"] = packs ? a.messages : 0;
    arc["bytes"] = packs ? a.bytes : 0;
    arc["files"] = ordered_json::array();
    arc["already_archived"] = archived_before;
    // A ledger that exists but is not complete marks an interrupted earlier run whose appended
    // data would be cut off.
    arc["unfinished_run_undone"] = a.ledger.present && !a.ledger.complete;
    if (a.ledger.present && !a.ledger.complete)
      text += "  Cut off what an interrupted run appended to the archive in " + a.path + ".\n";
    if (packs && a.messages > 0) {
      text += "  Archive " + num(a.messages) + " message" + plural(a.messages) + " (" + num(a.bytes) + " bytes) in " +
              a.path + ":\n";
      for (const ArchiveFile& f : a.files) {
        arc["files"].push_back({{"name", f.name},
                                {"messages", f.messages},
                                {"bytes", f.bytes},
                                {"length_before", f.length_before < 0 ? ordered_json() : ordered_json(f.length_before)}});
        text += "    " + f.name + ": " + num(f.messages) + " message" + plural(f.messages) + ", " + num(f.bytes) +
                " bytes" +
                (f.length_before < 0 ? std::string(", a new file") : ", appended to " + num(f.length_before) + " bytes") +
                "\n";
      }
    } else if (packs) {
      text += "  Archive nothing new in " + a.path + ".\n";
    }
    if (!archived_before.empty())
      text += "  Already in the archive, not archived again: message" + std::string(plural(archived_before.size())) +
              " " + ranges(archived_before) + ".\n";
    doc["archive"] = arc;
  }
  text += "  Exit status: " + std::to_string(status) + "\n";
  if (s.json) {
    // Pending standard error output is flushed first, so earlier messages come before the JSON on
    // a shared console.
    std::fflush(stderr);
    // The replace handler substitutes invalid UTF-8 in names instead of throwing during the dump.
    std::string out = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    put_text(stdout, out);
    std::fflush(stdout);
  } else {
    // The text preview goes out in a single call once it is fully built.
    tell(text);
  }
}

}  // namespace kv::crunch
