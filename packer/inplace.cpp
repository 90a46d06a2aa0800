#include "inplace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "base_journals.h"
#include "body.h"
#include "bytes.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "inplace_run.h"
#include "msglink.h"
#include "os.h"
#include "pack_rules.h"

namespace kv::inplace {

namespace {

constexpr const char* kNotSuccessful = "Packing operation was NOT successful.\n";
constexpr const char* kLeftUnfinished =
    "Error: The in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed.  "
    "Run kvcrunch2 -p again to finish it.\n";

const char* const kInPlaceDamaged =
    "Error: kvinplace.jnl is damaged; the pack cannot be finished, and nothing was changed.  Restore msghead.bbs, "
    "msgbody.bbs, msgdata.bbs and msglink.bbs from a backup, then run kvcrunch2 --set-aside-journal.\n";
const char* const kInPlaceOtherBase =
    "Error: kvinplace.jnl does not match the message base (the base was restored from a backup, or the journal is "
    "another base's); nothing was changed.  With the base restored, run kvcrunch2 --set-aside-journal.\n";

// Opens msghead.bbs and msgbody.bbs for positional reads and writes.
bool open_base(Run& run) {
  run.head = run.dir->open_file("msghead.bbs", "r+b");
  run.body = run.dir->open_file("msgbody.bbs", "r+b");
  return run.head && run.body;
}

struct Move {
  int64_t from, to;
  uint32_t length;
};

// What one batch does: the bodies it moves, the headers it rewrites (by
// packed position; -1 when none), and where it leaves off.
struct Batch {
  std::vector<Move> moves;
  int64_t first_write = -1, last_write = -1;
  Cursor next;
  int64_t dest_from = 0, dest_end = 0;  // the span the moved bodies are written to
};

// Walks the `count` headers read into run.block from `at`, as far as the
// byte budget reaches: the body moves, and the packed headers in run.packed.
void plan_batch(Run& run, const Cursor& at, uint32_t count, Batch& batch) {
  std::vector<uint8_t>& packed = run.packed;  // the batch's packed headers, from position at.packed
  packed.clear();
  uint64_t budget = run.limits.bytes;
  Cursor& next = batch.next;
  next = at;
  for (uint32_t k = 0; k < count && budget > 0; ++k) {
    HeaderRecord h;
    std::memcpy(h.data(), run.block.data() + static_cast<size_t>(k) * kHeaderSize, kHeaderSize);
    long number = static_cast<long>(next.index) + 1;
    if (!run.quiet) say(format("\r   Packing %ld -> %ld", number, static_cast<long>(next.packed) + 1));
    if (header_deleted(h)) {
      ++next.index;
      continue;
    }
    uint32_t length = packing::available_length(h, run.body_size);
    if (next.body_done == 0 && length < header_body_length(h))
      tell(format("Warning: Message %ld runs past the end of msgbody.bbs; %lu of its %lu bytes are kept.\n", number,
                  static_cast<unsigned long>(length), static_cast<unsigned long>(header_body_length(h))));
    int64_t from = static_cast<int64_t>(header_body_offset(h)) + next.body_done;
    uint32_t piece = length - next.body_done;
    // Bodies ahead of the first gap stay where they are.
    if (from != next.write) {
      piece = static_cast<uint32_t>(std::min<uint64_t>(piece, budget));
      if (piece > 0) batch.moves.push_back(Move{from, next.write, piece});
      budget -= piece;
    }
    next.write += piece;
    next.body_done += piece;
    if (next.body_done < length) break;  // the rest of this body goes in the next batch
    HeaderRecord old = h;
    set_header_body_offset(h, static_cast<uint32_t>(next.write - length));
    set_header_body_length(h, length);
    packing::renumber_links(h, number, run.map);
    // Headers ahead of the first deleted one stay where they are, unless a link changed.
    if (next.packed != next.index || h != old) {
      if (batch.first_write < 0) batch.first_write = next.packed;
      batch.last_write = next.packed;
    }
    packed.insert(packed.end(), h.begin(), h.end());
    ++next.packed;
    ++next.index;
    next.body_done = 0;
  }
  batch.dest_from = batch.moves.empty() ? 0 : batch.moves.front().to;
  batch.dest_end = batch.moves.empty() ? 0 : batch.moves.back().to + batch.moves.back().length;
}

// Whether the batch overwrites bytes a redo from the last checkpoint reads
// again; `saved` gets those of them that a redo from `at` reads.
bool batch_overlaps(Run& run, const Cursor& at, const Batch& batch, Saved& saved) {
  const std::vector<Move>& moves = batch.moves;
  if (run.durable_src < 0 && !moves.empty()) run.durable_src = moves.front().from;
  bool overlaps = (!moves.empty() && batch.dest_end > run.durable_src) ||
                  (batch.first_write >= 0 && batch.last_write >= static_cast<int64_t>(run.durable.index));

  // From a checkpoint at `at`, old headers from at.index on and old body
  // bytes from the first source on are read again by a redo; save those the
  // batch overwrites.
  if (overlaps && batch.first_write >= 0 && batch.last_write >= static_cast<int64_t>(at.index)) {
    saved.head_from = static_cast<uint32_t>(std::max<int64_t>(batch.first_write, at.index));
    saved.head_count = static_cast<uint32_t>(batch.last_write + 1 - saved.head_from);
  }
  if (overlaps && !moves.empty() && batch.dest_end > moves.front().from) {
    saved.body_from = moves.front().from;
    saved.body_length = static_cast<uint32_t>(batch.dest_end - saved.body_from);
  }
  return overlaps;
}

// The moved bodies, gathered in their new order into run.dest, and the
// saved bytes into run.payload. The bodies are read straight into their
// new order, one read for each run of bodies that lie end to end, so the
// bodies of deleted messages between them are never read.
bool gather_batch(Run& run, const Cursor& at, const Batch& batch, const Saved& saved) {
  const std::vector<Move>& moves = batch.moves;
  Buffer& dest = run.dest;
  Buffer& payload = run.payload;
  dest.resize(static_cast<size_t>(batch.dest_end - batch.dest_from));
  payload.resize(saved.size());
  for (size_t k = 0; k < moves.size();) {
    int64_t from = moves[k].from, to = moves[k].to, length = moves[k].length;
    for (++k; k < moves.size() && moves[k].from == from + length; ++k) length += moves[k].length;
    if (!os::read_at(*run.body, dest.data() + (to - batch.dest_from), static_cast<size_t>(length), from)) return false;
  }
  if (saved.body_length != 0 &&
      !os::read_at(*run.body, payload.data() + saved.head_count * kHeaderSize, saved.body_length, saved.body_from))
    return false;
  if (saved.head_count != 0)
    std::memcpy(payload.data(), run.block.data() + static_cast<size_t>(saved.head_from - at.index) * kHeaderSize,
                saved.head_count * kHeaderSize);
  return true;
}

// Writes the moved bodies and the rewritten headers (not synced).
bool write_batch(Run& run, const Cursor& at, const Batch& batch) {
  if (!batch.moves.empty()) {
    if (!os::write_at(*run.body, run.dest.data(), run.dest.size(), batch.dest_from)) return false;
    os::start_writeback(*run.body, batch.dest_from, run.dest.size());
    run.body_dirty = true;
  }
  if (batch.first_write >= 0) {
    size_t skip = static_cast<size_t>(batch.first_write - at.packed) * kHeaderSize;
    size_t size = static_cast<size_t>(batch.last_write + 1 - batch.first_write) * kHeaderSize;
    if (!os::write_at(*run.head, run.packed.data() + skip, size, batch.first_write * static_cast<int64_t>(kHeaderSize)))
      return false;
    os::start_writeback(*run.head, batch.first_write * static_cast<int64_t>(kHeaderSize), size);
    run.head_dirty = true;
  }
  return true;
}

// Plans and writes one batch from run.at; false when a read or write fails.
// The writes are synced later, at the next checkpoint, unless they would
// overwrite bytes that a rerun from the last checkpoint reads again (old
// headers from its index on, old bodies from its first moved one on): then
// the checkpoint comes first, and the bytes of the batch's own that it
// overwrites are saved with it.
bool run_batch(Run& run) {
  const Cursor at = run.at;
  uint32_t count = std::min(run.headers - at.index, run.limits.headers);
  // The headers the last batch read and did not pass are kept: they move
  // to the front of the block, and only those after them are read.
  size_t held = run.block.size() / kHeaderSize;
  size_t passed = at.index - run.block_from;
  if (at.index < run.block_from || passed > held) passed = held;
  held -= passed;
  if (held > count) held = count;
  if (held != 0) std::memmove(run.block.data(), run.block.data() + passed * kHeaderSize, held * kHeaderSize);
  run.block_from = at.index;
  run.block.resize(static_cast<size_t>(count) * kHeaderSize);
  if (held < count && !os::read_at(*run.head, run.block.data() + held * kHeaderSize, (count - held) * kHeaderSize,
                                   (static_cast<int64_t>(at.index) + static_cast<int64_t>(held)) * kHeaderSize))
    return false;
  Batch batch;
  plan_batch(run, at, count, batch);
  Saved saved;
  bool overlaps = batch_overlaps(run, at, batch, saved);
  if (!gather_batch(run, at, batch, saved)) return false;
  if (overlaps) {
    saved.sum = checksum(run.payload.data(), run.payload.size());
    if (!checkpoint(run, at, saved, &run.payload)) return false;
    if (!batch.moves.empty()) run.durable_src = batch.moves.front().from;
  }
  if (!write_batch(run, at, batch)) return false;
  run.head_sum = sum_headers(run.packed.data(), run.packed.size() / kHeaderSize, run.head_sum);
  for (size_t k = 0; k < run.packed.size(); k += kHeaderSize) {
    HeaderRecord h;
    std::memcpy(h.data(), run.packed.data() + k, kHeaderSize);
    run.links.push_back(link_from_header(h));
    run.areas.push_back(header_area(h));
  }
  run.at = batch.next;
  return true;
}

// Writes the new msgdata.bbs and msglink.bbs from the packed headers and
// renames them into place: those packed before this run began read back
// from msghead.bbs, the others as the batches left them in run.links and
// run.areas.
bool write_index_files(Run& run) {
  Bytes old_data;
  os::FileHandle data = run.dir->open_file("msgdata.bbs", "rb");
  if (!data) return false;
  int64_t data_length = os::length(*data);
  old_data.resize(static_cast<size_t>(std::max<int64_t>(data_length, 0)));
  old_data.resize(os::read(*data, old_data.data(), old_data.size()));
  data.reset();
  std::vector<AreaCount> entries;
  std::unordered_map<int16_t, size_t> first_entry;
  for (size_t at = kDataHeaderSize; at + kAreaCountSize <= old_data.size(); at += kAreaCountSize) {
    int16_t area = count_area(old_data.data() + at);
    first_entry.emplace(area, entries.size());
    entries.push_back(AreaCount{area, 0});
  }

  say("Updating message data file....\n");
  Replacement& new_data = run.new_data;
  Replacement& new_link = run.new_link;
  bool ok = true;
  std::vector<uint8_t> block;
  std::vector<LinkRecord> links;
  auto add_to_count = [&](int16_t area) {
    auto entry = first_entry.find(area);
    if (entry != first_entry.end()) {
      AreaCount& e = entries[entry->second];
      e.message_count = static_cast<int16_t>(e.message_count + 1);
    }
  };
  links.reserve(run.first_packed);
  for (uint32_t done = 0; ok && done < run.first_packed;) {
    uint32_t count = std::min(run.first_packed - done, kBatchHeaders);
    block.resize(static_cast<size_t>(count) * kHeaderSize);
    ok = os::read_at(*run.head, block.data(), block.size(), static_cast<int64_t>(done) * kHeaderSize);
    for (uint32_t k = 0; ok && k < count; ++k) {
      HeaderRecord h;
      std::memcpy(h.data(), block.data() + static_cast<size_t>(k) * kHeaderSize, kHeaderSize);
      links.push_back(link_from_header(h));
      add_to_count(header_area(h));
    }
    done += count;
  }
  for (int16_t area : run.areas) add_to_count(area);
  ok = ok && write_data_header(new_data.file(), DataHeader{static_cast<int16_t>(run.at.packed), 0});
  for (const AreaCount& entry : entries) ok = ok && append_area_count(new_data.file(), entry);
  if (ok) say("Updating message links file....\n");
  for (const LinkRecord& l : links) ok = ok && os::write(new_link.file(), l.data(), kLinkSize);
  for (const LinkRecord& l : run.links) ok = ok && os::write(new_link.file(), l.data(), kLinkSize);
  if (!ok) {
    new_data.abandon();
    new_link.abandon();
    return false;
  }
  // Both renames go to disk with one sync of the directory (one each when
  // a link puts the file elsewhere); the journal, removed only after it,
  // redoes both should either be lost.
  if (!new_data.commit_unsynced()) {
    new_link.abandon();
    return false;
  }
  return new_link.commit_unsynced() && new_data.sync_directory() && new_link.sync_directory();
}

// The batches from run.at to the end, the cut of both files to their packed
// length, the new index files and the removal of the journal.
int complete(Run& run) {
  run.first_packed = run.at.packed;
  try {
    run.links.reserve(run.headers - run.at.index);
    run.areas.reserve(run.headers - run.at.index);
    while (run.at.index < run.headers)
      if (!run_batch(run)) break;
  } catch (const std::bad_alloc&) {
    tell("Error: Unable to allocate memory for the in-place pack!\n");
  }
  bool ok = run.at.index >= run.headers;
  if (ok && !run.quiet) say("\r                            \r");
  // The end is recorded before the cut takes away the old bytes.
  ok = ok && checkpoint(run, run.at, Saved{}, nullptr);
  ok = ok && os::truncate(*run.head, static_cast<int64_t>(run.at.packed) * kHeaderSize) &&
       os::truncate(*run.body, run.at.write) && os::sync_file(*run.head) && os::sync_file(*run.body);
  ok = ok && write_index_files(run);
  ok = ok && os::close(run.journal) && run.dir->remove_durably(kInPlaceJournal);
  if (!ok) {
    tell(kNotSuccessful);
    tell(kLeftUnfinished);
    return kExitFatal;
  }
  tell("Packing operation was successful.\n");
  return kExitOk;
}

// Creates the temporary files of the new msgdata.bbs and msglink.bbs, so
// that a file that cannot be made stops the run before a byte moves. False
// after saying so.
bool begin_index_files(Run& run) {
  for (auto [r, name] : {std::pair{&run.new_data, "msgdata.bbs"}, std::pair{&run.new_link, "msglink.bbs"}}) {
    std::string entry = run.dir->find(name);
    if (r->begin(*run.dir, entry)) continue;
    int error = errno;
    tell(std::string("Error: Unable to create the new msgdata.bbs and msglink.bbs.\n") +
         file_error_detail(run.dir->label(entry + std::string(kTempSuffix)), error));
    return false;
  }
  return true;
}

// A failure before the journal is on disk: the base is as it was.
int not_started(Run& run) {
  run.journal.reset();
  tell(kNotSuccessful);
  return kExitIncomplete;
}

// The number map, and the check that the packed bodies fit; `journal`
// gets its room. False, after saying why where it is not a read failure,
// when the pack cannot begin.
bool number_messages(Run& run, std::vector<uint8_t>& journal) {
  try {
    run.map.assign(static_cast<size_t>(std::min<uint32_t>(run.headers, kMaxHeaders)) + 1, 0);
    run.slot_base = slots_start(run.map.size());
    journal.assign(static_cast<size_t>(payload_offset(run)), 0);
    std::vector<uint8_t> block;
    uint16_t next_number = 1;
    int64_t packed_bytes = 0;
    for (uint32_t done = 0; done < run.headers;) {
      uint32_t count = std::min(run.headers - done, kBatchHeaders);
      block.resize(static_cast<size_t>(count) * kHeaderSize);
      if (!os::read_at(*run.head, block.data(), block.size(), static_cast<int64_t>(done) * kHeaderSize)) return false;
      for (uint32_t k = 0; k < count; ++k) {
        HeaderRecord h;
        std::memcpy(h.data(), block.data() + static_cast<size_t>(k) * kHeaderSize, kHeaderSize);
        if (header_deleted(h)) continue;
        size_t number = static_cast<size_t>(done) + k + 1;
        if (number < run.map.size()) run.map[number] = next_number++;
        packed_bytes += packing::available_length(h, run.body_size);
      }
      done += count;
    }
    if (packed_bytes > static_cast<int64_t>(kMaxBodyOffset)) {
      tell("Error: The packed message bodies would pass 2147483647 bytes.\n");
      return false;
    }
  } catch (const std::bad_alloc&) {
    tell("Error: Unable to allocate message number map!\n");
    return false;
  }
  return true;
}

}  // namespace

uint64_t space_needed(int64_t headers, uint64_t live_count, uint64_t live_bytes, int64_t data_length) {
  Limits l = batch_limits();
  size_t map_entries = static_cast<size_t>(std::min<int64_t>(headers, kMaxHeaders)) + 1;
  uint64_t journal = static_cast<uint64_t>(slots_start(map_entries) + 2 * kSlotSpacing) +
                     std::min<uint64_t>(l.bytes, live_bytes) + std::min<uint64_t>(l.headers, live_count) * kHeaderSize;
  return journal + static_cast<uint64_t>(std::max<int64_t>(data_length, 0)) + live_count * kLinkSize;
}

int pack(DataDir& dir, os::FileHandle head, os::FileHandle body, bool quiet) {
  say("\nPacking message base....\n");
  Run run;
  run.dir = &dir;
  run.quiet = quiet;
  run.limits = batch_limits();
  run.head = std::move(head);
  run.body = std::move(body);
  if (!run.head || !run.body) return not_started(run);
  int64_t head_length = os::length(*run.head);
  run.body_size = os::length(*run.body);
  if (head_length < 0 || run.body_size < 0) return not_started(run);
  run.headers = static_cast<uint32_t>(std::min<int64_t>(record_count(head_length, kHeaderSize), UINT32_MAX));
  std::vector<uint8_t> journal;
  if (!number_messages(run, journal) || !begin_index_files(run)) return not_started(run);

  // The journal, complete before its first rename; with it on disk the pack
  // has begun. The deleted marks of -k are synced first: the map counts them.
  fill_journal(run, journal);
  Replacement r;
  if (!os::sync_file(*run.head) || !r.begin(dir, kInPlaceJournal)) return not_started(run);
  if (!os::write(r.file(), journal.data(), journal.size())) {
    r.abandon();
    return not_started(run);
  }
  // A commit that failed after its rename (the directory's sync) leaves the
  // journal in place: from then on the pack is unfinished, not undone.
  bool committed = r.commit();
  if (!committed && !dir.exists(kInPlaceJournal)) return not_started(run);
  run.journal_on_disk = true;
  if (committed) run.journal = dir.open_file(kInPlaceJournal, "r+b");
  if (!run.journal) {
    tell(kNotSuccessful);
    tell(kLeftUnfinished);
    return kExitFatal;
  }
  return complete(run);
}

int finish(DataDir& dir, bool quiet) {
  tell("Finishing the in-place pack that an earlier run left unfinished....\n");
  say("\nPacking message base....\n");
  Run run;
  run.dir = &dir;
  run.quiet = quiet;
  run.limits = batch_limits();
  run.journal_on_disk = true;
  auto fail = [](const std::string& text) {
    tell(text);
    tell(kNotSuccessful);
    tell(kLeftUnfinished);
    return kExitFatal;
  };
  // A journal that cannot be used changes nothing: the way on is to set it
  // aside, once the base is restored.
  auto refuse = [](const char* text) {
    tell(text);
    tell(kNotSuccessful);
    return kExitFatal;
  };
  run.journal = dir.open_file(kInPlaceJournal, "r+b");
  if (!run.journal) return fail("Error: Unable to find/open kvinplace.jnl\n");
  if (!open_base(run)) return fail("Error: Unable to find/open msghead.bbs and msgbody.bbs\n");
  try {
    Slot best;
    std::vector<uint8_t> payload;
    switch (examine_journal(run, best, payload)) {
      case Found::kReady:
        break;
      case Found::kDamaged:
        return refuse(kInPlaceDamaged);
      case Found::kOtherBase:
        return refuse(kInPlaceOtherBase);
    }
    // The next slot goes over the one after `best`, which no longer counts.
    run.seq = best.seq;
    run.at = best.at;
    run.durable = best.at;
    if (!begin_index_files(run)) return fail("");
    // The batch that was running when the pack stopped: its saved bytes go
    // back, so that it can be done again from the start.
    if (best.saved.any() && !put_back(run, best.saved, payload)) return fail("");
  } catch (const std::bad_alloc&) {
    return fail("Error: Unable to allocate memory for the in-place pack!\n");
  }
  return complete(run);
}

JournalState examine(DataDir& dir) {
  Run run;
  run.dir = &dir;
  run.limits = batch_limits();
  run.journal = dir.open_file(kInPlaceJournal, "rb");
  if (!run.journal) return JournalState::kDamaged;
  run.head = dir.open_file("msghead.bbs", "rb");
  run.body = dir.open_file("msgbody.bbs", "rb");
  if (!run.head || !run.body) return JournalState::kOtherBase;
  try {
    Slot best;
    std::vector<uint8_t> payload;
    switch (examine_journal(run, best, payload)) {
      case Found::kReady:
        return JournalState::kFinishable;
      case Found::kDamaged:
        return JournalState::kDamaged;
      case Found::kOtherBase:
        return JournalState::kOtherBase;
    }
  } catch (const std::bad_alloc&) {
  }
  return JournalState::kDamaged;
}

}  // namespace kv::inplace
