// The in-place pack's journal: its checksums, the progress slots the
// batches write, and the reading and checking of an unfinished pack's
// journal against the files it packs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "body.h"
#include "inplace_run.h"
#include "pack_rules.h"

namespace kv::inplace {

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
uint64_t checksum(const uint8_t* p, size_t n, uint64_t h) {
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

bool write_slot(Run& run, const Cursor& at, const Saved& saved, const Buffer* payload) {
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

namespace {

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

}  // namespace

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

}  // namespace kv::inplace
