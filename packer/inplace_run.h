// The in-place pack's own parts, shared by the batches (inplace.cpp) and
// the journal they keep (inplace_journal.cpp); not for other programs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bytes.h"
#include "data_dir.h"
#include "header.h"
#include "msglink.h"
#include "os.h"

namespace kv::inplace {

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

struct Limits {
  uint64_t bytes = kBatchBytes;
  uint32_t headers = kBatchHeaders;
};

// Test builds can make the batches small ("bytes[,headers]").
Limits batch_limits();

// A 64-bit checksum taken eight bytes at a time (in the byte order of this
// machine: a journal is only read where it was written).
uint64_t checksum(const uint8_t* p, size_t n, uint64_t h = kSeed);

// The checksum of `count` headers, taken one header at a time, so that
// the sum of the packed headers can be carried from batch to batch.
uint64_t sum_headers(const uint8_t* p, size_t count, uint64_t h);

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

inline void put_u64le(uint8_t* p, size_t off, uint64_t v) {
  put_u32le(p, off, static_cast<uint32_t>(v));
  put_u32le(p, off + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t get_u64le(const uint8_t* p, size_t off) {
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

std::array<uint8_t, kSlotSize> encode_slot(const Slot& s);

// False when the slot's checksum is wrong.
bool decode_slot(const uint8_t* b, Slot& s);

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

inline int64_t payload_offset(const Run& run) { return run.slot_base + 2 * kSlotSpacing; }

int64_t slots_start(size_t map_entries);

// The mark of the packed part before `at` (run.head_sum covers its headers).
bool packed_mark(Run& run, const Cursor& at, uint64_t& mark);

// Writes the next progress slot and syncs the journal. A slot with saved
// bytes is written with them and synced in the same go: should the slot
// reach the disk without them, its checksum of the saved bytes tells, and
// as nothing of its batch was written yet the slot before it counts.
bool write_slot(Run& run, const Cursor& at, const Saved& saved, const Buffer* payload = nullptr);

// Syncs what was written so far and records `at` as the point a rerun
// starts from, with the bytes it must put back first.
bool checkpoint(Run& run, const Cursor& at, const Saved& saved, const Buffer* payload);

// What an unfinished pack's journal says about the base it stands beside.
enum class Found { kReady, kDamaged, kOtherBase };

// The journal's bytes: the fixed part, the map with its checksum and the
// first progress slot.
void fill_journal(Run& run, std::vector<uint8_t>& journal);

// Reads the journal of an unfinished pack and checks it against the files
// (run.journal, run.head and run.body open): the slot a rerun starts from,
// in `best`, and the saved bytes it puts back first, in `payload`.
Found examine_journal(Run& run, Slot& best, std::vector<uint8_t>& payload);

// Writes the saved bytes of the batch that was running back where they
// came from, syncs both files and records that nothing is saved any more.
bool put_back(Run& run, const Saved& saved, const std::vector<uint8_t>& payload);

}  // namespace kv::inplace
