/*
 * Test helpers that make and clean up temporary directories, read and write whole files, take
 * snapshots of a directory's files with their modification times, and build zeroed fixed-size
 * records with chosen fields set. write_base ties the record builders together. It numbers and
 * fills each message, turns it into a header and a matching link record, counts live messages per
 * area, and writes the message base as five files.
 */
#include "fixtures.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kvt {

// TMPDIR is used unless it is unset or empty. mkdtemp rewrites the XXXXXX in place, so it needs a
// writable, NUL-terminated copy. On failure it throws, so path always names a directory that was
// made.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

// Errors go into ec instead of being thrown, so destruction never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The trailing slash lets callers append a file name directly, as in tmp.dir() + "msghead.bbs".
std::string TempDir::dir() const { return path + "/"; }

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A file that is missing or cannot be opened gives empty Bytes, the same as an empty file.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bytes();
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Only the top level is read, keyed by bare file name, so two snapshots compare in name order
// whatever order the directory lists them in.
std::map<std::string, Bytes> read_all_files(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // A lock file holds no data: only the name of the last run that locked.
    if (e.path().extension() == ".lck") continue;
    files[e.path().filename().string()] = read_file(e.path().string());
  }
  return files;
}

// The leading empty entry stands for dir itself. Keys are sub + name as given, so a subdir given
// as "screens/" gives keys like "screens/x". A missing subdir, or a file gone before its stat, is
// skipped. The time is in nanoseconds: 2 s and 5 ns give 2000000005.
std::map<std::string, FileState> file_states(const std::string& dir, const std::vector<std::string>& subdirs) {
  std::map<std::string, FileState> out;
  std::vector<std::string> places = {std::string()};
  places.insert(places.end(), subdirs.begin(), subdirs.end());
  for (const std::string& sub : places) {
    std::filesystem::path where = std::filesystem::path(dir) / sub;
    if (!std::filesystem::is_directory(where)) continue;
    for (auto& [name, bytes] : read_all_files(where.string())) {
      struct stat st;
      if (::stat((where / name).c_str(), &st) != 0) continue;
      out[sub + name] = FileState{std::move(bytes), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
  }
  return out;
}

// Each word goes out little-endian, low byte first: 0x1234 gives 34 12, and -1 gives FF FF.
Bytes u16s(const std::vector<int>& words) {
  Bytes out;
  for (int w : words) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
  }
  return out;
}

std::tm local_days_ago(int days) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
kv::PackedDate days_ago(int days) {
  std::tm tm = local_days_ago(days);
  return kv::pack_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

kv::HeaderRecord make_header(const Msg& m) {
  kv::HeaderRecord h{};
  if (m.pattern) fill_pattern(h, m.pattern);
  kv::set_header_area(h, m.area);
  kv::set_header_local_number(h, m.local);
  // The name is written over the pattern up to its NUL only, so the rest of
  // the 82 bytes keeps the BBS's own bytes.
  std::memcpy(h.data() + kv::kHdrName, m.name.data(), std::min(m.name.size(), kv::kHdrNameWidth - 1));
  // The name is cut to width-1 bytes, so the terminating NUL always lands inside the field.
  h[kv::kHdrName + std::min(m.name.size(), kv::kHdrNameWidth - 1)] = 0;
  kv::put_string(h, kv::kHdrSubject, kv::kHdrSubjectWidth, m.subject);
  kv::set_header_msg_date(h, m.date);
  kv::set_header_flags(h, m.flags);
  kv::set_header_prev_reply(h, m.prev);
  kv::set_header_next_reply(h, m.next);
  kv::set_header_body_offset(h, m.offset);
  kv::set_header_body_length(h, m.length);
  return h;
}

kv::AreaRecord make_area(int16_t number, const std::string& name, uint8_t skip_flag) {
  kv::AreaRecord a{};
  kv::put_s16le(a, kv::kAreAreaNumber, number);
  kv::put_string(a, kv::kAreAreaName, kv::kAreAreaNameWidth, name);
  a[kv::kAreSkipFlag] = skip_flag;
  return a;
}

kv::ConfigRecord make_config(const std::string& bbs_name, const std::string& screen_path,
                             const std::string& attach_path, const std::string& menu_path) {
  kv::ConfigRecord c{};
  kv::put_string(c, kv::kCfgBbsName, kv::kCfgBbsNameWidth, bbs_name);
  kv::put_string(c, kv::kCfgScreenPath, kv::kCfgPathWidth, screen_path);
  kv::put_string(c, kv::kCfgAttachPath, kv::kCfgPathWidth, attach_path);
  kv::put_string(c, kv::kCfgMenuPath, kv::kCfgPathWidth, menu_path);
  return c;
}

kv::CallerRecord make_caller(const std::string& name, uint16_t date, uint16_t time, int16_t minutes) {
  kv::CallerRecord r{};
  kv::put_string(r, kv::kCalCallerName, kv::kCalCallerNameWidth, name);
  kv::put_u16le(r, kv::kCalCallDate, date);
  kv::put_u16le(r, kv::kCalCallTime, time);
  kv::put_s16le(r, kv::kCalMinutesUsed, minutes);
  return r;
}

std::array<uint8_t, 256> make_user(const std::string& name) {
  std::array<uint8_t, 256> u{};
  kv::put_string(u, 0, 41, name);
  return u;
}

// The caller gives the record size. Only the number and the name go in, at the old offsets, and
// every other byte stays 0.
Bytes make_old_area(size_t size, int16_t number, const std::string& name) {
  Bytes rec(size, 0);
  kv::put_s16le(rec.data(), kv::kAreOldAreaNumber, number);
  kv::put_string(rec.data(), kv::kAreOldAreaName, kv::kAreAreaNameWidth, name);
  return rec;
}

// The words are the area count, the area numbers, then each user's pointers in turn: areas {1,2}
// with pointers {{5,6}} give 2,1,2,5,6.
Bytes make_lastread(const std::vector<int>& areas, const std::vector<std::vector<int>>& pointers) {
  std::vector<int> words;
  words.push_back(static_cast<int>(areas.size()));
  words.insert(words.end(), areas.begin(), areas.end());
  for (const auto& user : pointers) words.insert(words.end(), user.begin(), user.end());
  return u16s(words);
}

void write_base(const std::string& dir, Base base) {
  // An empty dir stays empty, so the files land in the working directory.
  std::string d = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::map<int, int> counts;
  Bytes body;
  std::vector<kv::HeaderRecord> headers;
  int deleted = 0;
  for (size_t i = 0; i < base.messages.size(); ++i) {
    Msg m = base.messages[i];
    bool dead = (m.flags & kv::kFlagDeleted) != 0;
    // With renumber, live messages get 1, 2, 3… per area in input order and deleted ones get 0:
    // area 1 live, deleted, live gives 1, 0, 2, with a count of 2. Without it, numbers are kept
    // but only live messages are counted.
    if (base.renumber) m.local = dead ? 0 : static_cast<int16_t>(++counts[m.area]);
    else if (!dead) ++counts[m.area];
    if (dead) ++deleted;
    // Only a zero length gets generated text, placed at the current end of the body. A message
    // with a length keeps its offset and length as given.
    if (base.body_fill && m.length == 0) {
      std::string text = "Body of message " + std::to_string(i + 1) + " in area " + std::to_string(m.area) + ".\r\n";
      m.offset = static_cast<uint32_t>(body.size());
      m.length = static_cast<uint32_t>(text.size());
      body.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    headers.push_back(make_header(m));
  }
  Bytes head, link, data;
  for (const auto& h : headers) {
    head += to_bytes(h);
    // Each link record is taken from the finished header, so the two files agree record for
    // record.
    link += to_bytes(kv::link_from_header(h));
  }
  // The first two words are the header count, deleted ones included, and the number deleted. Then
  // comes one (number, live count) pair for each area entry.
  data = u16s({static_cast<int>(headers.size()), deleted});
  for (const auto& a : base.areas) {
    int n = kv::area_number(a);
    data += u16s({n, counts[n]});
    counts[n] = 0;  // a later duplicate entry holds 0
  }
  write_file(d + "msghead.bbs", head);
  write_file(d + "msglink.bbs", link);
  write_file(d + "msgdata.bbs", data);
  write_file(d + "msgbody.bbs", body);
  write_file(d + "msgarea.bbs", concat(base.areas));
}

std::vector<kv::HeaderRecord> read_headers(const std::string& path) { return headers_in(read_file(path)); }

// The division floors, so a trailing partial record is ignored.
std::vector<kv::HeaderRecord> headers_in(const Bytes& b) {
  std::vector<kv::HeaderRecord> out(b.size() / kv::kHeaderSize);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), b.data() + i * kv::kHeaderSize, kv::kHeaderSize);
  return out;
}

std::vector<kv::LinkRecord> read_links(const std::string& path) {
  Bytes b = read_file(path);
  std::vector<kv::LinkRecord> out(b.size() / kv::kLinkSize);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), b.data() + i * kv::kLinkSize, kv::kLinkSize);
  return out;
}

}  // namespace kvt
