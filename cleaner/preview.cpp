// kvprune2: the dry run (--dry-run [--json]): the preview of what a run
// would kill, renumber and delete, printed instead of the commit.
#include "run.h"

#include <nlohmann/json.hpp>

namespace kvprune2 {

// ---------------------------------------------------------------------------
// The dry run: the same run in memory, then this preview instead of the
// commit and the deletions.

// The refusal of a dry run that finds a change of the base under way: the
// real run would finish it first, and a dry run writes nothing.
void refuse_pending_change(Run& run) {
  std::string refusal = dry_run_refusal(run.base, "kvprune2");
  if (!refusal.empty()) fatal(run, refusal);
  if (run.base.exists(kPruneDeletions))
    fatal(run, std::string("Error: An interrupted clean left its list of attached files to delete (") +
                   kPruneDeletions +
                   "); a dry run does not finish it.  Run kvprune2 without --dry-run to finish it first; "
                   "nothing was changed.\n");
}

// Notes what the preview compares against: every header's local number and
// the lastread pointers before the run.
void start_preview(Run& run) {
  run.preview.old_local.resize(run.areas.size());
  for (size_t r = 0; r < run.areas.size(); ++r)
    run.preview.old_local[r] = header_local_number(run.head.bytes.data() + r * kHeaderSize);
  run.preview.old_lastread = run.lastread.bytes;
}

// A stretch of survivors: old numbers from..from+count-1 become to..to+count-1.
struct Stretch {
  int from = 0, to = 0, count = 0;
};

// The survivors of the area (as the run leaves it) in stretches.
std::vector<Stretch> survivor_stretches(const Run& run, int16_t area) {
  std::vector<Stretch> out;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    if (run.areas[r] != area) continue;
    int from = run.preview.old_local[r];
    int to = header_local_number(run.head.bytes.data() + r * kHeaderSize);
    if (!out.empty() && out.back().from + out.back().count == from && out.back().to + out.back().count == to) {
      ++out.back().count;
    } else {
      out.push_back(Stretch{from, to, 1});
    }
  }
  return out;
}

// A lastread pointer that moves: user (from 1), old value, new value.
struct Move {
  int64_t user;
  int from, to;
};

std::vector<Move> pointer_moves(const Run& run, int16_t area) {
  std::vector<Move> out;
  int slot = lastread_slot(run.lastread_areas, area);
  if (slot < 0) return out;
  for (int64_t u = 0; u < run.users; ++u) {
    int64_t offset = lastread_pointer_offset(run.lastread_areas.area_count, u, slot);
    int16_t before = 0, after = 0;
    if (!get_lastread_pointer(run.preview.old_lastread, offset, before) ||
        !get_lastread_pointer(run.lastread.bytes, offset, after))
      break;
    if (before != after) out.push_back(Move{u + 1, before, after});
  }
  return out;
}

// Prints the preview, as text on standard output or as one JSON document.
void print_preview(const Run& run, int status) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["dry_run"] = true;
  doc["status"] = status;
  doc["killed"] = ordered_json::array();
  for (const Preview::Kill& k : run.preview.killed)
    doc["killed"].push_back({{"area", k.area}, {"message", k.message}, {"number", k.number}, {"reason", k.reason}});
  doc["protected"] = ordered_json::array();
  for (const Preview::Kept& k : run.preview.kept)
    doc["protected"].push_back(
        {{"area", k.area}, {"message", k.message}, {"number", k.number}, {"protection", k.protection}});
  doc["areas"] = ordered_json::array();
  std::string text = "Dry run: nothing was changed.  The run would do this:\n";
  if (run.preview.areas.empty()) text += "  No area would be cleaned.\n";
  for (int16_t area : run.preview.areas) {
    ordered_json a;
    a["area"] = area;
    int64_t killed = 0;
    std::string lines;
    for (const Preview::Kill& k : run.preview.killed) {
      if (k.area != area) continue;
      ++killed;
      lines += "  Kill message " + num(k.message) + " (number " + num(k.number) + "): " + k.reason + "\n";
    }
    std::vector<Stretch> survivors = survivor_stretches(run, area);
    int64_t kept = 0;
    std::string renumbered;
    a["survivors"] = ordered_json::array();
    for (const Stretch& st : survivors) {
      kept += st.count;
      renumbered +=
          (renumbered.empty() ? "" : ", ") + number_range(st.from, st.count) + " -> " + number_range(st.to, st.count);
      a["survivors"].push_back({{"from", st.from}, {"to", st.to}, {"count", st.count}});
    }
    a["killed"] = killed;
    a["kept"] = kept;
    text += "Area " + num(area) + ": " + num(killed) + " message" + plural(killed) + " to kill, " + num(kept) +
            " survivor" + plural(kept) + "\n" + lines;
    if (!renumbered.empty()) text += "  Survivors (old numbers -> new): " + renumbered + "\n";
    a["protected"] = ordered_json::array();
    for (const Preview::Kept& k : run.preview.kept) {
      if (k.area != area) continue;
      text += "  Kept by " + std::string(k.protection) + ": message " + num(k.message) + " (number " +
              num(k.number) + ")\n";
      a["protected"].push_back({{"message", k.message}, {"number", k.number}, {"protection", k.protection}});
    }
    a["lastread"] = ordered_json::array();
    for (const Move& m : pointer_moves(run, area)) {
      text += "  Lastread pointer of user " + num(m.user) + ": " + num(m.from) + " -> " + num(m.to) + "\n";
      a["lastread"].push_back({{"user", m.user}, {"from", m.from}, {"to", m.to}});
    }
    a["attached_files"] = ordered_json::array();
    for (const Deletion& d : run.deletions) {
      if (d.area != area) continue;
      text += "  Delete attached file " + d.found + "\n";
      a["attached_files"].push_back(d.found);
    }
    doc["areas"].push_back(std::move(a));
  }
  if (run.attachments_kept) text += "Attached files would be kept: their directory cannot be found.\n";
  if (!run.preview.no_room.empty()) text += "The real run would stop: " + run.preview.no_room;
  doc["short_of_space"] = !run.preview.no_room.empty();
  doc["attached_files_kept"] = run.attachments_kept;
  doc["unlisted_areas"] = run.areas_unchecked;
  if (run.preview.json) {
    // Subjects come from whoever wrote the message: bytes that are not
    // UTF-8 are replaced, not refused.
    tell(doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } else {
    tell(text);
  }
}

}  // namespace kvprune2
