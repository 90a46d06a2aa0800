// kvcrunch2: the backup-file pack, which copies the live messages into
// msghead.bak and msgbody.bak and writes the new index files beside the old ones.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "body.h"
#include "crunch.h"
#include "frame.h"
#include "header.h"

namespace kv::crunch {

// Reads msgdata.bbs whole and builds the message count array from its
// entries, all counts 0. False when memory cannot be had.
bool load_count_array(Base& b, Counts& c) {
  try {
    int64_t length = os::length(*b.data.file);
    c.old_file.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
    os::seek(*b.data.file, 0);
    c.old_file.resize(os::read(*b.data.file, c.old_file.data(), c.old_file.size()));
    for (size_t at = kDataHeaderSize; at + kAreaCountSize <= c.old_file.size(); at += kAreaCountSize) {
      int16_t area = count_area(c.old_file.data() + at);
      c.first_entry.emplace(area, c.entries.size());
      c.entries.push_back(AreaCount{area, 0});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The old-to-new message number map: entry k is the new number of old
// message k, 0 for a deleted one. Links are 16-bit, so no link can name a
// message past the format's limit and the map stops there.
bool number_messages(Base& b, std::vector<uint16_t>& map) {
  try {
    int64_t count = std::min<int64_t>(record_count(os::length(*b.head.file), kHeaderSize), kMaxHeaders);
    map.assign(static_cast<size_t>(count) + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  HeaderRecord h;
  uint16_t next = 1;
  os::seek(*b.head.file, 0);
  for (size_t k = 1; k < map.size() && os::read_exact(*b.head.file, h.data(), kHeaderSize); ++k)
    if (!header_deleted(h)) map[k] = next++;
  return true;
}

namespace {

// Adds a live message to the first entry of its area, if it has one.
void count_message(Counts& c, const HeaderRecord& h) {
  auto entry = c.first_entry.find(header_area(h));
  if (entry == c.first_entry.end()) return;
  AreaCount& e = c.entries[entry->second];
  e.message_count = static_cast<int16_t>(e.message_count + 1);
}

// A body that runs past the end of msgbody.bbs keeps the bytes that exist.
void warn_short_body(long number, uint32_t kept, uint32_t length) {
  tell(format("Warning: Message %ld runs past the end of msgbody.bbs; %lu of its %lu bytes are kept.\n", number,
              static_cast<unsigned long>(kept), static_cast<unsigned long>(length)));
}

// Gives a live header its body's new place; false (with the reason told)
// when the packed bodies would pass the format's limit.
bool place_body(HeaderRecord& h, long number, int64_t body_size, uint32_t& length, int64_t position) {
  length = available_length(h, body_size);
  if (length < header_body_length(h)) warn_short_body(number, length, header_body_length(h));
  if (position + length > kMaxBodyOffset) {
    tell("Error: The packed message bodies would pass 2147483647 bytes.\n");
    return false;
  }
  return true;
}

// A read window over msgbody.bbs: one read of up to a mebibyte serves every
// body that lies inside it, so bodies stored one after the other cost one
// system call per window rather than a seek and a read each.
struct BodyWindow {
  std::vector<uint8_t> data = std::vector<uint8_t>(kReadWindow);
  int64_t start = 0;
  size_t size = 0;
};

// Copies `length` bytes at `offset` of msgbody.bbs to the end of
// msgbody.bak; false when a read or write fails.
bool copy_body(os::File& in, os::File& out, BodyWindow& win, int64_t offset, uint32_t length) {
  if (length == 0) return true;
  int64_t end = offset + static_cast<int64_t>(length);
  if (offset >= win.start && end <= win.start + static_cast<int64_t>(win.size))
    return os::write(out, win.data.data() + (offset - win.start), length);
  win.size = 0;
  if (!os::seek(in, offset)) return false;
  if (length > win.data.size()) {  // a long body streams through the window
    for (uint32_t done = 0; done < length;) {
      size_t chunk = std::min<size_t>(win.data.size(), length - done);
      if (!os::read_exact(in, win.data.data(), chunk) || !os::write(out, win.data.data(), chunk)) return false;
      done += static_cast<uint32_t>(chunk);
    }
    return true;
  }
  win.start = offset;
  win.size = os::read(in, win.data.data(), win.data.size());
  if (win.size < length) return false;
  return os::write(out, win.data.data(), length);
}

}  // namespace

// Backup-file mode: copies the live headers and bodies into msghead.bak and
// msgbody.bak, renumbered and with their links translated. The old files
// are only read. False when a read or write fails.
bool pack_to_backup(Base& b, const Settings& s, const std::vector<uint16_t>& map, Counts& c) {
  BodyWindow window;
  HeaderRecord h;
  long i = 0, n = 1;
  int64_t w = 0;  // write position in msgbody.bak
  if (!os::seek(*b.head.file, 0)) return false;
  while (os::read_exact(*b.head.file, h.data(), kHeaderSize)) {
    if (!s.quiet) say(format("\r   Packing %ld -> %ld....", i + 1, n));
    if (header_deleted(h)) {
      ++i;
      continue;
    }
    uint32_t length = 0;
    if (!place_body(h, i + 1, b.body_size, length, w)) return false;
    if (!copy_body(*b.body.file, b.body_bak.file(), window, header_body_offset(h), length)) return false;
    set_header_body_offset(h, static_cast<uint32_t>(w));
    set_header_body_length(h, length);
    w += length;
    renumber_links(h, i + 1, map);
    if (!os::write(b.head_bak.file(), h.data(), kHeaderSize)) return false;
    count_message(c, h);
    ++n;
    ++i;
  }
  return os::flush(b.head_bak.file()) && os::flush(b.body_bak.file());
}

// Writes the new msgdata.bbs and msglink.bbs beside the old ones: the count
// array with the new total, and one link record per packed header.
bool write_index_files(Base& b, const Settings& s, const Counts& c, os::File& packed_head) {
  if (!s.quiet) say("\r                            \r");
  say("Updating message data file....\n");
  if (!b.data_new.is_open()) return false;
  int64_t headers = record_count(os::length(packed_head), kHeaderSize);
  if (!write_data_header(b.data_new.file(), DataHeader{static_cast<int16_t>(headers), 0})) return false;
  for (const AreaCount& entry : c.entries)
    if (!append_area_count(b.data_new.file(), entry)) return false;

  say("Updating message links file....\n");
  if (!b.link_new.is_open()) return false;
  if (!os::seek(packed_head, 0)) return false;
  HeaderRecord h;
  while (os::read_exact(packed_head, h.data(), kHeaderSize)) {
    LinkRecord l = link_from_header(h);
    if (!os::write(b.link_new.file(), l.data(), kLinkSize)) return false;
  }
  return true;
}

}  // namespace kv::crunch
