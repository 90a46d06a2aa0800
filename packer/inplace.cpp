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
#include "msglink.h"
#include "os.h"
#include "pack_rules.h"

namespace kv::inplace {

namespace {

// A batch moves at most this many body bytes and passes at most this many
// headers; the bytes it saves in the journal are bounded by the same figures.
constexpr uint64_t kBatchBytes = 8 * 1024 * 1024;
constexpr uint32_t kBatchHeaders = 4096;

// The journal:
//   0  8  magic "KVINPL02"
//   8  4  headers of msghead.bbs when the pack began
//   12 4  entries of the message number map
//   16 8  length of msgbody.bbs when the pack began
//   24 8  checksum of bytes 0-23 and the map
//   32    the map: the new number of each old message, 0 for a deleted one
// then, from the next multiple of 512, two progress slots 512 bytes apart,
// both valid from the start and written in turn (slot k holds the sequence
// numbers of parity k), and after them the bytes saved for the running batch.
// Every count, offset and length of the journal is checked against its
// header and the files' sizes before it is used; a rerun also checks that
// the files are the ones the journal packs, in the state its slot records.
constexpr char kMagic[8] = {'K', 'V', 'I', 'N', 'P', 'L', '0', '2'};
constexpr size_t kFixedSize = 32;
constexpr int64_t kSlotSpacing = 512;
// A progress slot:
//   0  8  sequence number (the valid slot with the higher one counts)
//   8  4  next old header to pack      12 4  bytes of its body already moved
//   16 4  headers packed so far        24 8  where the next body byte goes
//   32 4  first saved header           36 4  saved headers
//   40 8  offset of the saved body bytes in msgbody.bbs
//   48 4  saved body bytes             56 8  checksum of the saved bytes
//   64 8  mark of the packed part: checksum of the packed headers before
//         the slot's point and of the last packed body bytes (at most
//         kMarkTail of them), which ties the journal to the files it packs
//   72 8  checksum of bytes 0-71
constexpr size_t kSlotSize = 80;
constexpr int64_t kMarkTail = 4096;
constexpr uint64_t kSeed = 14695981039346656037ull;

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

struct Limits {
  uint64_t bytes = kBatchBytes;
  uint32_t headers = kBatchHeaders;
};

// Test builds can make the batches small ("bytes[,headers]").
Limits batch_limits() {
  Limits l;
#ifdef KV_FAULT_HOOKS
  if (const char* figure = std::getenv("KV_TEST_PACK_BATCH")) {
    char* end = nullptr;
    l.bytes = std::max<uint64_t>(1, std::strtoull(figure, &end, 10));
    if (end && *end == ',') l.headers = static_cast<uint32_t>(std::max(1L, std::strtol(end + 1, nullptr, 10)));
  }
#endif
  return l;
}

// A 64-bit checksum taken eight bytes at a time (in the byte order of this
// machine: a journal is only read where it was written).
uint64_t checksum(const uint8_t* p, size_t n, uint64_t h = kSeed) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, p + k, 8);
    h = (h ^ word) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}

// The checksum of `count` headers, taken one header at a time, so that
// the sum of the packed headers can be carried from batch to batch.
uint64_t sum_headers(const uint8_t* p, size_t count, uint64_t h) {
  for (size_t k = 0; k < count; ++k) h = checksum(p + k * kHeaderSize, kHeaderSize, h);
  return h;
}

// A byte buffer that grows without clearing: a batch writes its bytes
// before it reads them.
struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t length = 0, capacity = 0;
  void resize(size_t n) {
    if (n > capacity) {
      bytes.reset(new uint8_t[n]);
      capacity = n;
    }
    length = n;
  }
  uint8_t* data() const { return bytes.get(); }
  size_t size() const { return length; }
};

void put_u64le(uint8_t* p, size_t off, uint64_t v) {
  put_u32le(p, off, static_cast<uint32_t>(v));
  put_u32le(p, off + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t get_u64le(const uint8_t* p, size_t off) {
  return get_u32le(p, off) | (static_cast<uint64_t>(get_u32le(p, off + 4)) << 32);
}

// Where the pack stands: everything before it is packed and on disk.
struct Cursor {
  uint32_t index = 0;      // next old header
  uint32_t body_done = 0;  // bytes of its body already moved (a long body spans batches)
  uint32_t packed = 0;     // headers packed so far
  int64_t write = 0;       // where the next body byte goes
};

// Old bytes a batch overwrites that a redo of the batch would read again.
struct Saved {
  uint32_t head_from = 0, head_count = 0;
  int64_t body_from = 0;
  uint32_t body_length = 0;
  uint64_t sum = 0;
  bool any() const { return head_count != 0 || body_length != 0; }
  size_t size() const { return head_count * kHeaderSize + body_length; }
};

struct Slot {
  uint64_t seq = 0;
  Cursor at;
  Saved saved;
  uint64_t mark = 0;
};

std::array<uint8_t, kSlotSize> encode_slot(const Slot& s) {
  std::array<uint8_t, kSlotSize> b{};
  put_u64le(b.data(), 0, s.seq);
  put_u32le(b.data(), 8, s.at.index);
  put_u32le(b.data(), 12, s.at.body_done);
  put_u32le(b.data(), 16, s.at.packed);
  put_u64le(b.data(), 24, static_cast<uint64_t>(s.at.write));
  put_u32le(b.data(), 32, s.saved.head_from);
  put_u32le(b.data(), 36, s.saved.head_count);
  put_u64le(b.data(), 40, static_cast<uint64_t>(s.saved.body_from));
  put_u32le(b.data(), 48, s.saved.body_length);
  put_u64le(b.data(), 56, s.saved.sum);
  put_u64le(b.data(), 64, s.mark);
  put_u64le(b.data(), 72, checksum(b.data(), 72));
  return b;
}

// False when the slot's checksum is wrong.
bool decode_slot(const uint8_t* b, Slot& s) {
  s = Slot{};
  if (get_u64le(b, 72) != checksum(b, 72)) return false;
  s.seq = get_u64le(b, 0);
  s.at.index = get_u32le(b, 8);
  s.at.body_done = get_u32le(b, 12);
  s.at.packed = get_u32le(b, 16);
  s.at.write = static_cast<int64_t>(get_u64le(b, 24));
  s.saved.head_from = get_u32le(b, 32);
  s.saved.head_count = get_u32le(b, 36);
  s.saved.body_from = static_cast<int64_t>(get_u64le(b, 40));
  s.saved.body_length = get_u32le(b, 48);
  s.saved.sum = get_u64le(b, 56);
  s.mark = get_u64le(b, 64);
  return true;
}

struct Run {
  DataDir* dir = nullptr;
  bool quiet = false;
  Limits limits;
  os::FileHandle head, body, journal;
  uint32_t headers = 0;   // of msghead.bbs when the pack began
  int64_t body_size = 0;  // of msgbody.bbs when the pack began
  std::vector<uint16_t> map;
  int64_t slot_base = 0;  // offset of the first progress slot
  uint64_t seq = 0;       // of the last slot written
  Cursor at;
  uint64_t head_sum = kSeed;  // checksum of the packed headers before `at`
  // The point a rerun would start from, the first body byte such a rerun
  // reads (-1: none yet), and what was written since without a sync.
  Cursor durable;
  int64_t durable_src = -1;
  bool body_dirty = false, head_dirty = false;
  bool last_slot_saved = false;  // the last slot names the saved bytes in the journal
  bool journal_on_disk = false;  // from here on a failure leaves the pack unfinished
  // The new msgdata.bbs and msglink.bbs, created before the first byte moves.
  Replacement new_data, new_link;
  // The buffers of a batch, kept from one batch to the next. `block` holds
  // old headers from number block_from + 1 on, as read: a batch writes
  // packed headers only before the next old header it reads, so those
  // after it are still as on disk, and the next batch reads only the ones
  // it lacks.
  std::vector<uint8_t> block, packed;
  uint32_t block_from = 0;
  Buffer dest, payload;
  // The link records and areas of the headers packed by this run's batches
  // (those packed before it began are read back at the end).
  uint32_t first_packed = 0;
  std::vector<LinkRecord> links;
  std::vector<int16_t> areas;
};

int64_t payload_offset(const Run& run) { return run.slot_base + 2 * kSlotSpacing; }

int64_t slots_start(size_t map_entries) {
  int64_t end = static_cast<int64_t>(kFixedSize + 2 * map_entries);
  return (end + kSlotSpacing - 1) / kSlotSpacing * kSlotSpacing;
}

// Writes the next progress slot and syncs the journal. A slot with saved
// bytes is written with them and synced in the same go: should the slot
// reach the disk without them, its checksum of the saved bytes tells, and
// as nothing of its batch was written yet the slot before it counts.
// The mark of the packed part before `at` (run.head_sum covers its headers).
bool packed_mark(Run& run, const Cursor& at, uint64_t& mark) {
  int64_t n = std::min(at.write, kMarkTail);
  uint8_t tail[kMarkTail];
  if (n > 0 && !os::read_at(*run.body, tail, static_cast<size_t>(n), at.write - n)) return false;
  mark = checksum(tail, static_cast<size_t>(n), run.head_sum);
  return true;
}

bool write_slot(Run& run, const Cursor& at, const Saved& saved, const Buffer* payload = nullptr) {
  Slot s{run.seq + 1, at, saved, 0};
  if (!packed_mark(run, at, s.mark)) return false;
  auto bytes = encode_slot(s);
  int64_t where = run.slot_base + static_cast<int64_t>(s.seq % 2) * kSlotSpacing;
  if (payload && !os::write_at(*run.journal, payload->data(), payload->size(), payload_offset(run))) return false;
  if (!os::write_at(*run.journal, bytes.data(), bytes.size(), where) || !os::sync_file(*run.journal)) return false;
  run.seq = s.seq;
  run.last_slot_saved = saved.any();
  return true;
}

// Syncs what was written so far and records `at` as the point a rerun
// starts from, with the bytes it must put back first.
bool checkpoint(Run& run, const Cursor& at, const Saved& saved, const Buffer* payload) {
  if (run.body_dirty && !os::sync_file(*run.body)) return false;
  if (run.head_dirty && !os::sync_file(*run.head)) return false;
  run.body_dirty = run.head_dirty = false;
  // The journal has room for one batch's saved bytes: the slot that names
  // the old ones gives way before they are overwritten.
  if (saved.any() && run.last_slot_saved && !write_slot(run, at, Saved{})) return false;
  if (!write_slot(run, at, saved, payload)) return false;
  run.durable = at;
  run.durable_src = -1;
  return true;
}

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

// The journal's bytes: the fixed part, the map with its checksum and the
// first progress slot.
void fill_journal(Run& run, std::vector<uint8_t>& journal) {
  std::memcpy(journal.data(), kMagic, sizeof kMagic);
  put_u32le(journal.data(), 8, run.headers);
  put_u32le(journal.data(), 12, static_cast<uint32_t>(run.map.size()));
  put_u64le(journal.data(), 16, static_cast<uint64_t>(run.body_size));
  for (size_t k = 0; k < run.map.size(); ++k) put_u16le(journal.data(), kFixedSize + 2 * k, run.map[k]);
  uint64_t sum = checksum(journal.data(), 24);
  put_u64le(journal.data(), 24, checksum(journal.data() + kFixedSize, 2 * run.map.size(), sum));
  // Both slots are written from the start (the first with number 0), so
  // that a slot never holds anything but a valid record.
  run.seq = 1;
  for (uint64_t seq : {0, 1}) {
    auto slot = encode_slot(Slot{seq, Cursor{}, Saved{}, kSeed});
    std::memcpy(journal.data() + run.slot_base + static_cast<int64_t>(seq) * kSlotSpacing, slot.data(), slot.size());
  }
}

// What an unfinished pack's journal says about the base it stands beside.
enum class Found { kReady, kDamaged, kOtherBase };

// The fixed part and the number map of an unfinished pack's journal: the
// magic, the checksum, and a map that numbers the live messages 1, 2, ...
// in order. False when they are damaged.
bool read_journal_map(Run& run) {
  uint8_t fixed[kFixedSize];
  if (!os::read_at(*run.journal, fixed, kFixedSize, 0) || std::memcmp(fixed, kMagic, sizeof kMagic) != 0) return false;
  run.headers = get_u32le(fixed, 8);
  uint32_t entries = get_u32le(fixed, 12);
  run.body_size = static_cast<int64_t>(get_u64le(fixed, 16));
  if (entries != std::min<uint32_t>(run.headers, kMaxHeaders) + 1 || run.body_size < 0) return false;
  std::vector<uint8_t> map_bytes(2 * static_cast<size_t>(entries));
  if (!os::read_at(*run.journal, map_bytes.data(), map_bytes.size(), kFixedSize) ||
      checksum(map_bytes.data(), map_bytes.size(), checksum(fixed, 24)) != get_u64le(fixed, 24))
    return false;
  run.map.resize(entries);
  uint16_t next = 1;
  for (size_t k = 0; k < entries; ++k) {
    run.map[k] = get_u16le(map_bytes.data(), 2 * k);
    if (run.map[k] == 0) continue;
    if (k == 0 || run.map[k] != next) return false;
    ++next;
  }
  run.slot_base = slots_start(entries);
  return true;
}

// The fields of a progress slot against the journal's own header: a
// checksum makes no field valid.
bool slot_in_range(const Run& run, const Slot& s) {
  const Cursor& c = s.at;
  const Saved& v = s.saved;
  if (c.index > run.headers || c.packed > c.index || c.write < 0 || c.write > run.body_size) return false;
  if (c.body_done > c.write || (c.body_done != 0 && c.index >= run.headers)) return false;
  if (c.write > static_cast<int64_t>(kMaxBodyOffset) + 1) return false;
  if (c.index >= run.headers && v.any()) return false;  // the last slot saves nothing
  if (v.head_count != 0 &&
      (v.head_from < c.index || v.head_from > run.headers || v.head_count > run.headers - v.head_from))
    return false;
  if (v.body_length != 0 &&
      (v.body_from < c.write || v.body_from > run.body_size || v.body_length > run.body_size - v.body_from))
    return false;
  return v.size() <= (64u << 20);
}

// The last progress slot that counts, in `best`. Both slots hold a valid
// record from the start, each written inside one sector of its own: a slot
// whose checksum is wrong was damaged after it was written, and the slot
// before it cannot be trusted in its place.
Found read_last_slot(Run& run, Slot& best) {
  if (os::length(*run.journal) < payload_offset(run)) return Found::kDamaged;
  Slot slots[2];
  for (int k = 0; k < 2; ++k) {
    uint8_t bytes[kSlotSize];
    if (!os::read_at(*run.journal, bytes, kSlotSize, run.slot_base + k * kSlotSpacing) ||
        !decode_slot(bytes, slots[k]) || slots[k].seq % 2 != static_cast<uint64_t>(k))
      return Found::kDamaged;
  }
  best = slots[0].seq > slots[1].seq ? slots[0] : slots[1];
  const Slot& other = slots[0].seq > slots[1].seq ? slots[1] : slots[0];
  if (other.seq + 1 != best.seq) return Found::kDamaged;
  return slot_in_range(run, best) ? Found::kReady : Found::kDamaged;
}

// The saved bytes `best` names, in `payload`: from the journal, or, where
// they are not there whole (the slot reached the disk before them), from
// the files, which then still hold them: their batch wrote nothing before
// they were synced. Neither: the journal is damaged.
Found read_saved(Run& run, const Slot& best, std::vector<uint8_t>& payload) {
  const Saved& v = best.saved;
  payload.resize(v.size());
  if (!v.any()) return Found::kReady;
  if (os::read_at(*run.journal, payload.data(), payload.size(), payload_offset(run)) &&
      checksum(payload.data(), payload.size()) == v.sum)
    return Found::kReady;
  size_t head_bytes = v.head_count * kHeaderSize;
  bool read = (head_bytes == 0 ||
               os::read_at(*run.head, payload.data(), head_bytes, static_cast<int64_t>(v.head_from) * kHeaderSize)) &&
              (v.body_length == 0 || os::read_at(*run.body, payload.data() + head_bytes, v.body_length, v.body_from));
  return read && checksum(payload.data(), payload.size()) == v.sum ? Found::kReady : Found::kDamaged;
}

// Whether the files are the ones the journal packs, in the state its slot
// records: their lengths (cut to the packed length only once the last slot
// is written), the mark of the packed part, and the old headers still to
// pack (with the saved ones in `payload`) against the number map.
Found match_files(Run& run, const Slot& best, const std::vector<uint8_t>& payload) {
  const Cursor& c = best.at;
  bool ended = c.index >= run.headers;
  int64_t head_length = os::length(*run.head), body_length = os::length(*run.body);
  bool head_ok = record_count(head_length, kHeaderSize) == static_cast<int64_t>(run.headers) ||
                 (ended && head_length == static_cast<int64_t>(c.packed) * static_cast<int64_t>(kHeaderSize));
  bool body_ok = body_length == run.body_size || (ended && body_length == c.write);
  if (head_length < 0 || body_length < 0 || !head_ok || !body_ok) return Found::kOtherBase;

  // The packed part.
  std::vector<uint8_t> block;
  uint64_t sum = kSeed;
  for (uint32_t done = 0; done < c.packed;) {
    uint32_t count = std::min(c.packed - done, kBatchHeaders);
    block.resize(static_cast<size_t>(count) * kHeaderSize);
    if (!os::read_at(*run.head, block.data(), block.size(), static_cast<int64_t>(done) * kHeaderSize))
      return Found::kOtherBase;
    sum = sum_headers(block.data(), count, sum);
    done += count;
  }
  run.head_sum = sum;
  uint64_t mark = 0;
  if (!packed_mark(run, c, mark) || mark != best.mark) return Found::kOtherBase;

  // The headers still to pack.
  uint16_t next = static_cast<uint16_t>(c.packed + 1);
  const Saved& v = best.saved;
  for (uint32_t done = c.index; done < run.headers;) {
    uint32_t count = std::min(run.headers - done, kBatchHeaders);
    block.resize(static_cast<size_t>(count) * kHeaderSize);
    if (!os::read_at(*run.head, block.data(), block.size(), static_cast<int64_t>(done) * kHeaderSize))
      return Found::kOtherBase;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t index = done + k;
      HeaderRecord h;
      const uint8_t* from = block.data() + static_cast<size_t>(k) * kHeaderSize;
      if (index >= v.head_from && index - v.head_from < v.head_count)
        from = payload.data() + static_cast<size_t>(index - v.head_from) * kHeaderSize;
      std::memcpy(h.data(), from, kHeaderSize);
      if (index == c.index && c.body_done != 0) {
        // A body part moved: its message is live, and the rest of it lies at
        // or after the place the next byte goes.
        uint32_t length = packing::available_length(h, run.body_size);
        if (header_deleted(h) || c.body_done >= length ||
            static_cast<int64_t>(header_body_offset(h)) + c.body_done < c.write)
          return Found::kOtherBase;
      }
      size_t number = static_cast<size_t>(index) + 1;
      if (number >= run.map.size()) continue;
      if (header_deleted(h) ? run.map[number] != 0 : run.map[number] != next++) return Found::kOtherBase;
    }
    done += count;
  }
  return Found::kReady;
}

// Reads the journal of an unfinished pack and checks it against the files
// (run.journal, run.head and run.body open): the slot a rerun starts from,
// in `best`, and the saved bytes it puts back first, in `payload`.
Found examine_journal(Run& run, Slot& best, std::vector<uint8_t>& payload) {
  if (!read_journal_map(run)) return Found::kDamaged;
  Found found = read_last_slot(run, best);
  if (found == Found::kReady) found = read_saved(run, best, payload);
  if (found == Found::kReady) found = match_files(run, best, payload);
  return found;
}

// Writes the saved bytes of the batch that was running back where they
// came from, syncs both files and records that nothing is saved any more.
bool put_back(Run& run, const Saved& saved, const std::vector<uint8_t>& payload) {
  size_t head_bytes = saved.head_count * kHeaderSize;
  return (head_bytes == 0 ||
          os::write_at(*run.head, payload.data(), head_bytes, static_cast<int64_t>(saved.head_from) * kHeaderSize)) &&
         (saved.body_length == 0 ||
          os::write_at(*run.body, payload.data() + head_bytes, saved.body_length, saved.body_from)) &&
         os::sync_file(*run.head) && os::sync_file(*run.body) && write_slot(run, run.at, Saved{});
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
