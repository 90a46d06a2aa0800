// kvdump: prints the records of a data file field by field, for reading
// damaged files and failed tests.
//   kvdump FILE      the layout is chosen by the file's name, any case:
//                    msghead.bbs, msglink.bbs, msgdata.bbs, msgread.bbs, msgarea.bbs
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "area.h"
#include "bytes.h"
#include "dates.h"
#include "exit_status.h"
#include "header.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "version.h"

using namespace kv;

namespace {

const char kUsage[] =
    "Usage: kvdump FILE\n"
    "Prints the records of msghead.bbs, msglink.bbs, msgdata.bbs, msgread.bbs or msgarea.bbs\n"
    "field by field; the layout is chosen by the file's name, any case.\n"
    "  -h, -?, --help   this text     --version   the suite version\n";

// The whole file; false (with errno set) when it cannot be opened or read.
bool load(const std::string& path, std::vector<uint8_t>& data) {
  os::FileHandle f = os::open_file(path, "rb");
  if (!f) return false;
  int64_t n = os::length(*f);
  if (n < 0) return false;
  data.resize(static_cast<size_t>(n));
  return os::read_exact(*f, data.data(), data.size());
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 32 || c == 127) ? '.' : static_cast<char>(c);
  return out;
}

void dump_headers(const std::vector<uint8_t>& d) {
  for (size_t i = 0; (i + 1) * kHeaderSize <= d.size(); ++i) {
    HeaderRecord h;
    std::copy(d.begin() + static_cast<long>(i * kHeaderSize), d.begin() + static_cast<long>((i + 1) * kHeaderSize), h.begin());
    DateParts dt = unpack_date(header_msg_date(h));
    std::printf("#%zu @%zu area=%d local=%d flags=0x%04X date=%04d-%02d-%02d prev=%d next=%d body=%u+%u name=\"%s\" subject=\"%s\"\n",
                i + 1, i * kHeaderSize, header_area(h), header_local_number(h), header_flags(h), dt.year, dt.month,
                dt.day, header_prev_reply(h), header_next_reply(h), header_body_offset(h), header_body_length(h),
                printable(header_name(h)).c_str(), printable(header_subject(h)).c_str());
  }
  if (d.size() % kHeaderSize) std::printf("trailing %zu bytes\n", d.size() % kHeaderSize);
}

void dump_links(const std::vector<uint8_t>& d) {
  for (size_t i = 0; (i + 1) * kLinkSize <= d.size(); ++i) {
    const uint8_t* r = d.data() + i * kLinkSize;
    std::printf("#%zu area=%d local=%d flags=0x%04X checksum=0x%04X\n", i + 1, get_s16le(r, kLnkAreaNumber),
                get_s16le(r, kLnkLocalNumber), get_u16le(r, kLnkFlags), get_u16le(r, kLnkNameChecksum));
  }
  if (d.size() % kLinkSize) std::printf("trailing %zu bytes\n", d.size() % kLinkSize);
}

void dump_counts(const std::vector<uint8_t>& d) {
  if (d.size() < kDataHeaderSize) {
    std::printf("short file: %zu bytes\n", d.size());
    return;
  }
  std::printf("total_messages=%d deleted_messages=%d\n", get_s16le(d.data(), 0), get_s16le(d.data(), 2));
  for (size_t at = kDataHeaderSize; at + kAreaCountSize <= d.size(); at += kAreaCountSize)
    std::printf("@%zu area=%d count=%d\n", at, get_s16le(d.data(), at), get_s16le(d.data(), at + 2));
}

void dump_lastread(const std::vector<uint8_t>& d) {
  if (d.size() < 2) return;
  int n = get_s16le(d.data(), 0);
  std::printf("area_count=%d\nslots:", n);
  for (int i = 0; i < n && 2 + 2 * static_cast<size_t>(i) + 2 <= d.size(); ++i) std::printf(" %d", get_s16le(d.data(), 2 + 2 * i));
  std::printf("\n");
  if (n <= 0) return;
  for (size_t u = 0;; ++u) {
    size_t at = static_cast<size_t>(lastread_pointer_offset(n, static_cast<int64_t>(u), 0));
    if (at + 2 * static_cast<size_t>(n) > d.size()) break;
    std::printf("user %zu:", u);
    for (int i = 0; i < n; ++i) std::printf(" %d", get_s16le(d.data(), at + 2 * i));
    std::printf("\n");
  }
}

void dump_areas(const std::vector<uint8_t>& d) {
  for (size_t i = 0; (i + 1) * kAreaSize <= d.size(); ++i) {
    const uint8_t* r = d.data() + i * kAreaSize;
    std::printf("#%zu area=%d name=\"%s\" skip=%d\n", i, get_s16le(r, kAreAreaNumber),
                printable(get_string(r, kAreAreaName, kAreAreaNameWidth)).c_str(), r[kAreSkipFlag]);
  }
  if (d.size() % kAreaSize) std::printf("trailing %zu bytes\n", d.size() % kAreaSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string arg = argv[1];
    if (arg == "-h" || arg == "-?" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("kvdump (Korvane BBS maintenance suite) %s\n", kSuiteVersion);
      return kExitOk;
    }
  }
  if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != 0)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::string path = argv[1];
  size_t slash = path.find_last_of('/');
  std::string name = ascii_lower(path.substr(slash == std::string::npos ? 0 : slash + 1));
  void (*dump)(const std::vector<uint8_t>&) = name == "msghead.bbs"   ? dump_headers
                                              : name == "msglink.bbs" ? dump_links
                                              : name == "msgdata.bbs" ? dump_counts
                                              : name == "msgread.bbs" ? dump_lastread
                                              : name == "msgarea.bbs" ? dump_areas
                                                                      : nullptr;
  if (!dump) {
    std::fputs(
        "kvdump: no layout for this file name (msghead.bbs, msglink.bbs, msgdata.bbs, msgread.bbs, "
        "msgarea.bbs)\n",
        stderr);
    std::fprintf(stderr, "  %s: unknown file name\n", path.c_str());
    return kExitUsage;
  }
  std::vector<uint8_t> d;
  errno = 0;
  if (!load(path, d)) {
    int err = errno;
    std::fputs("kvdump: cannot read the file\n", stderr);
    std::fprintf(stderr, "  %s: %s\n", path.c_str(), err ? std::strerror(err) : "read failed");
    return kExitFatal;
  }
  dump(d);
  return kExitOk;
}
