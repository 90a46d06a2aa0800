// Fixture builders: records of every layout from a few named fields, and
// whole data directories built from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "area.h"
#include "bytes.h"
#include "caller.h"
#include "config.h"
#include "dates.h"
#include "header.h"
#include "msglink.h"

namespace kvt {

using kv::Bytes;

// A temporary directory, removed with everything in it at the end of scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;         // without a trailing separator
  std::string dir() const;  // with a trailing separator, as a data directory
};

void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);
// Every regular file of a directory (not recursive), by name.
std::map<std::string, Bytes> read_all_files(const std::string& dir);  // lock files (*.lck) left out
// A file's bytes and the time of the last change of them: what a run that
// writes nothing (a dry run) must leave as it found.
struct FileState {
  Bytes bytes;
  long long mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
// Every regular file of `dir` and of its subdirectories `subdirs` (such as
// "attach/"), lock files left out, by name (a subdirectory's file with the
// subdirectory before it).
std::map<std::string, FileState> file_states(const std::string& dir, const std::vector<std::string>& subdirs = {});

template <size_t N> Bytes to_bytes(const std::array<uint8_t, N>& rec) { return Bytes(rec.data(), N); }
template <size_t N> Bytes concat(const std::vector<std::array<uint8_t, N>>& recs) {
  Bytes out;
  for (const auto& r : recs) out += to_bytes(r);
  return out;
}
Bytes u16s(const std::vector<int>& words);  // little-endian 16-bit words

// Fills every byte of a record with a pattern derived from `seed`, so that
// a test can see whether bytes nobody names survive a rewrite.
template <size_t N> void fill_pattern(std::array<uint8_t, N>& rec, unsigned seed) {
  for (size_t i = 0; i < N; ++i) rec[i] = static_cast<uint8_t>((i * 7 + seed * 13 + 1) & 0xFF);
}

// Local calendar time `days` days before now, and its PackedDate.
std::tm local_days_ago(int days);
kv::PackedDate days_ago(int days);

struct Msg {
  int16_t area = 1;
  int16_t local = 0;
  std::string name = "Sysop";
  std::string subject = "Hello";
  uint16_t date = 0x1A6F;  // 15 March 1993
  uint16_t flags = 0;
  int16_t prev = 0;
  int16_t next = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  unsigned pattern = 0;  // non-zero: fill the BBS's own bytes with a pattern
};
kv::HeaderRecord make_header(const Msg& m);

kv::AreaRecord make_area(int16_t number, const std::string& name, uint8_t skip_flag = 0);
kv::ConfigRecord make_config(const std::string& bbs_name = "Test BBS", const std::string& screen_path = "",
                             const std::string& attach_path = "", const std::string& menu_path = "");
kv::CallerRecord make_caller(const std::string& name, uint16_t date, uint16_t time, int16_t minutes = 0);
// Older layouts and user records: a record of N bytes filled with a pattern
// (every byte distinct from its neighbours), so a conversion test can see
// where each source byte went.
template <size_t N> std::array<uint8_t, N> patterned(unsigned seed) {
  std::array<uint8_t, N> rec{};
  fill_pattern(rec, seed);
  return rec;
}
// A current user record with its first string set; the rest zero.
std::array<uint8_t, 256> make_user(const std::string& name);
// An area record of the 115- or 114-byte layout.
Bytes make_old_area(size_t size, int16_t number, const std::string& name);
Bytes make_lastread(const std::vector<int>& areas, const std::vector<std::vector<int>>& pointers);

// A consistent message base: msghead.bbs, msglink.bbs, msgdata.bbs (one
// entry per area of `areas`, counting live messages) and msgbody.bbs. With
// `body_fill`, each message whose length is 0 gets a generated body laid out
// back to back; otherwise offsets and lengths are taken as given.
struct Base {
  std::vector<Msg> messages;
  std::vector<kv::AreaRecord> areas;
  bool renumber = true;   // assign local numbers 1, 2, ... per area to live messages
  bool body_fill = true;  // generate bodies for messages of length 0
};
void write_base(const std::string& dir, Base base);
std::vector<kv::HeaderRecord> read_headers(const std::string& path);
// The header records held in the bytes of a msghead.bbs.
std::vector<kv::HeaderRecord> headers_in(const Bytes& b);
std::vector<kv::LinkRecord> read_links(const std::string& path);

}  // namespace kvt
