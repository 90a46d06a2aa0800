// kvcrunch2: the analysis of the base before a pack.
#include <algorithm>
#include <string>

#include "body.h"
#include "crunch.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "inplace.h"

namespace kv::crunch {

// Free bytes where the pack writes: the least of the disks holding the data
// directory and the final files of the base's links.
bool free_space_for_pack(Base& b, uint64_t& bytes) {
  if (!b.dir.free_space(bytes)) return false;
  for (DataFile* f : {&b.head, &b.body, &b.data, &b.link}) {
    uint64_t there = 0;
    if (&f->place.dir() == &b.dir) continue;  // not linked elsewhere
    if (!f->place.dir().free_space(there)) return false;
    bytes = std::min(bytes, there);
  }
  return true;
}

namespace {

// Marks an oversized message deleted in msghead.bbs and in its link record.
Analysis kill_message(Base& b, long index, HeaderRecord& h) {
  set_header_deleted(h);
  if (!write_header(*b.head.file, index + 1, h) || !os::flush(*b.head.file)) return Analysis::kHeadWriteFailed;
  LinkRecord l;
  if (read_link(*b.link.file, index + 1, l)) {
    set_link_flags(l, header_flags(h));
    if (!write_link(*b.link.file, index + 1, l) || !os::flush(*b.link.file)) return Analysis::kLinkWriteFailed;
  }
  return Analysis::kGo;
}

}  // namespace

// Counts live and deleted messages and bytes (killing oversized messages
// with -k) and checks the free disk space; kGo when the pack may run.
Analysis analyse_base(Base& b, const Settings& s, Totals& t) {
  say("Analyzing message base usage....\n");
  HeaderRecord h;
  long i = 0;
  os::seek(*b.head.file, 0);
  while (os::read_exact(*b.head.file, h.data(), kHeaderSize)) {
    if (s.kill && !header_deleted(h) && header_body_length(h) > kMaxReasonableBody) {
      if (s.dry_run) {
        set_header_deleted(h);
      } else {
        Analysis a = kill_message(b, i, h);
        if (a != Analysis::kGo) return a;
        os::seek(*b.head.file, static_cast<int64_t>(i + 1) * kHeaderSize);
      }
    }
    if (!s.quiet) say(format("\r  Message %ld - %s ", i + 1, header_deleted(h) ? "Deleted" : "Active"));
    if (header_deleted(h)) {
      ++t.deleted_count;
      t.deleted_bytes += header_body_length(h);
    } else {
      ++t.valid_count;
      t.valid_bytes += header_body_length(h);
    }
    ++i;
  }
  if (i == 0) {
    say("   Message base has no messages.  Exiting!\n\n");
    return Analysis::kStop;
  }
  say(format("\r   Message base should contain %llu bytes.\n",
             static_cast<unsigned long long>(t.valid_bytes + t.deleted_bytes)));
  say(format("   Message base contains %llu bytes in %llu valid messages.\n",
             static_cast<unsigned long long>(t.valid_bytes), static_cast<unsigned long long>(t.valid_count)));
  say(format("   Message base contains %llu bytes in %llu deleted messages.\n",
             static_cast<unsigned long long>(t.deleted_bytes), static_cast<unsigned long long>(t.deleted_count)));
  if (t.deleted_count == 0) {
    say("   Message base does not need packing.  Exiting.\n\n");
    return Analysis::kStop;
  }
  // The new header and body files are written beside the old ones; in
  // place, the journal of the pack and the new index files. An archive on
  // the same disk takes its part too.
  uint64_t needed = s.in_place ? inplace::space_needed(static_cast<int64_t>(t.valid_count + t.deleted_count),
                                                       t.valid_count, t.valid_bytes, os::length(*b.data.file))
                               : kHeaderSize * t.valid_count + t.valid_bytes;
  needed += t.archive_bytes;
  t.needed = needed;
  say(format("   Message base pack needs %llu bytes of disk space.\n", static_cast<unsigned long long>(needed)));
  uint64_t free_bytes = 0;
  t.free_known = free_space_for_pack(b, free_bytes);
  t.free_bytes = free_bytes;
  if (!t.free_known) {
    tell("Error: Unable to find the free space of the disk that holds the message base; nothing packed.\n");
    return Analysis::kShortOfSpace;
  }
  if (free_bytes >= needed) {
    say(format("   Disk has %llu bytes available, enough for packing.\n", static_cast<unsigned long long>(free_bytes)));
    return Analysis::kGo;
  }
  say(format("   Disk has %llu bytes available, not enough for packing.\n",
             static_cast<unsigned long long>(free_bytes)));
  return Analysis::kShortOfSpace;
}

// In-place mode only: true when every live body starts at or after the end
// of the live body before it, so that moving them down overwrites nothing
// still to be moved.
bool bodies_in_header_order(Base& b) {
  b.body_size = os::length(*b.body.file);
  HeaderRecord h;
  int64_t end = 0;
  os::seek(*b.head.file, 0);
  while (os::read_exact(*b.head.file, h.data(), kHeaderSize)) {
    if (header_deleted(h)) continue;
    uint32_t length = available_length(h, b.body_size);
    if (length == 0) continue;
    if (header_body_offset(h) < end) return false;
    end = static_cast<int64_t>(header_body_offset(h)) + length;
  }
  return true;
}

}  // namespace kv::crunch
