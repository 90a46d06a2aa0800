// prune_baseline: the least a cleaner of one area can do, kvprune2's
// baseline in bench/cases/kvprune2.sh. It makes the same record reads and
// writes as kvprune2 with pread/pwrite and nothing else: the link index read
// whole, the area's headers read in blocks to count the attachers of each
// file, then per message of the area in file order one header read, and for
// a kill the neighbours' reads and writes of the reply chain, the deletion
// of the attached file when no other live message attaches it, the header,
// the link record (read and written), the DataHeader and the area's count,
// each written at once; for a survivor whose number changes, the header.
// Then every user's pointer for the area is read and the changed ones are
// written, and the four files and the attachment directory are synced.
// No console output, no checks beyond what the I/O needs: a bench tool,
// not a program of the suite.
//   prune_baseline DIR ATTACH_DIR AREA all
//   prune_baseline DIR ATTACH_DIR AREA age DAYS
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kHead = 189, kLink = 8;
constexpr size_t kLocal = 2, kSubject = 86, kDate = 157, kFlags = 161, kPrev = 177, kNext = 179;
constexpr size_t kLinkArea = 0, kLinkFlags = 4;
constexpr uint16_t kDeleted = 0x0001, kAttach = 0x0080;

int16_t get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, int v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int open_rw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) fail(path.c_str());
  return fd;
}

bool pread_all(int fd, void* buf, size_t n, off_t at) { return ::pread(fd, buf, n, at) == static_cast<ssize_t>(n); }

void pwrite_all(int fd, const void* buf, size_t n, off_t at) {
  if (::pwrite(fd, buf, n, at) != static_cast<ssize_t>(n)) fail("pwrite");
}

std::string subject(const uint8_t* h) {
  size_t len = 0;
  while (len < 71 && h[kSubject + len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(h + kSubject), len);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

uint16_t day_number(uint16_t date) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = (date >> 9) & 0x7F, month = (date >> 5) & 0x0F, day = date & 0x1F;
  if (month > 12) month = 12;
  long days = 0;
  for (int y = 0; y < year; ++y) days += (y % 4 == 0) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += kMonthDays[m - 1];
  if (month > 2 && year % 4 == 0) days += 1;
  return static_cast<uint16_t>(days + day);
}

uint16_t today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The open files of the base and what the run keeps of them.
struct Run {
  std::string attach;
  int attach_fd = -1;  // the attachment directory, synced after each deletion
  int16_t area = 0;
  int head = -1, link = -1, data = -1, lastread = -1;
  size_t total = 0;            // link records
  std::vector<int16_t> areas;  // of each link record, 0 for a deleted one
  uint8_t counts[4] = {};      // the DataHeader
  int16_t deleted = 0;         // its count of deleted messages
  off_t entry_pos = -1;        // the area's entry of msgdata.bbs
  int16_t entry_count = 0;
  std::unordered_map<std::string, int> attachers;
  std::vector<int16_t> renumber = std::vector<int16_t>(32768, 0);  // old number -> new number of a survivor
  int next_number = 1, limit = 0;
};

// The link index, read whole: the area of every message.
void read_links(Run& run) {
  off_t link_bytes = ::lseek(run.link, 0, SEEK_END);
  run.total = static_cast<size_t>(link_bytes) / kLink;
  std::vector<uint8_t> links(run.total * kLink);
  if (!pread_all(run.link, links.data(), links.size(), 0)) fail("msglink.bbs");
  run.areas.resize(run.total);
  for (size_t k = 0; k < run.total; ++k)
    run.areas[k] = (get16(&links[k * kLink + kLinkFlags]) & kDeleted) ? 0 : get16(&links[k * kLink + kLinkArea]);
}

// The DataHeader and the area's entry of msgdata.bbs.
void read_counts(Run& run) {
  if (!pread_all(run.data, run.counts, 4, 0)) fail("msgdata.bbs");
  run.deleted = get16(run.counts + 2);
  off_t data_bytes = ::lseek(run.data, 0, SEEK_END);
  std::vector<uint8_t> table(static_cast<size_t>(data_bytes) - 4);
  if (!pread_all(run.data, table.data(), table.size(), 4)) fail("msgdata.bbs");
  for (size_t i = 0; i + 4 <= table.size(); i += 4)
    if (get16(&table[i]) == run.area) {
      run.entry_pos = static_cast<off_t>(4 + i), run.entry_count = get16(&table[i + 2]);
      break;
    }
}

// The attachers of every file name, counted from headers read in blocks.
void count_attachers(Run& run) {
  std::vector<uint8_t> block(1024 * kHead);
  for (size_t first = 0; first < run.total; first += 1024) {
    size_t count = std::min<size_t>(1024, run.total - first);
    if (!pread_all(run.head, block.data(), count * kHead, static_cast<off_t>(first * kHead))) fail("msghead.bbs");
    for (size_t i = 0; i < count; ++i)
      if (run.areas[first + i] == run.area && (get16(&block[i * kHead + kFlags]) & kAttach))
        ++run.attachers[lower(subject(&block[i * kHead]))];
  }
}

// Points the neighbour `number` of a killed message past it: its link
// field at `field` becomes `value`.
void relink(Run& run, int16_t number, size_t field, int16_t value) {
  uint8_t other[kHead];
  if (number >= 1 && static_cast<size_t>(number) <= run.total &&
      pread_all(run.head, other, kHead, static_cast<off_t>((number - 1) * kHead))) {
    put16(other + field, value);
    pwrite_all(run.head, other, kHead, static_cast<off_t>((number - 1) * kHead));
  }
}

// Kills message `r` (header `h`, read from `at`): its attached file, its
// reply chain, header, link record, the DataHeader and the area's count.
void kill_message(Run& run, size_t r, uint8_t* h, off_t at) {
  uint8_t l[kLink], word[4];
  uint16_t flags = static_cast<uint16_t>(get16(h + kFlags));
  std::string name = subject(h), key = lower(name);
  // A deletion lasts once its directory is synced.
  if ((flags & kAttach) && run.attachers[key] < 2 && ::unlinkat(run.attach_fd, name.c_str(), 0) == 0 &&
      ::fsync(run.attach_fd) != 0)
    fail("attach directory");
  int16_t prev = get16(h + kPrev), next = get16(h + kNext);
  relink(run, prev, kNext, next);
  relink(run, next, kPrev, prev);
  put16(h + kFlags, flags | kDeleted);
  put16(h + kLocal, 0), put16(h + kPrev, 0), put16(h + kNext, 0);
  pwrite_all(run.head, h, kHead, at);
  if (pread_all(run.link, l, kLink, static_cast<off_t>(r * kLink))) {
    put16(l + kLinkFlags, get16(l + kLinkFlags) | kDeleted);
    pwrite_all(run.link, l, kLink, static_cast<off_t>(r * kLink));
  }
  put16(run.counts + 2, ++run.deleted);
  pwrite_all(run.data, run.counts, 4, 0);
  run.areas[r] = 0;
  if (flags & kAttach) --run.attachers[key];
  if (run.entry_pos >= 0) {
    if (run.entry_count > 0) --run.entry_count;
    put16(word, run.area), put16(word + 2, run.entry_count);
    pwrite_all(run.data, word, 4, run.entry_pos);
  }
}

// Every message of the area in file order: killed, or renumbered.
void prune_area(Run& run, bool age, int period, uint16_t now) {
  uint8_t h[kHead];
  for (size_t r = 0; r < run.total; ++r) {
    if (run.areas[r] != run.area) continue;
    off_t at = static_cast<off_t>(r * kHead);
    if (!pread_all(run.head, h, kHead, at)) fail("msghead.bbs");
    int16_t old_local = get16(h + kLocal);
    run.limit = std::max<int>(run.limit, old_local);
    bool kill = !age || static_cast<int16_t>(now - day_number(static_cast<uint16_t>(get16(h + kDate)))) > period;
    if (kill) {
      kill_message(run, r, h, at);
      continue;
    }
    int16_t new_local = static_cast<int16_t>(run.next_number++);
    if (old_local > 0) run.renumber[static_cast<size_t>(old_local)] = new_local;
    if (new_local != old_local) {
      put16(h + kLocal, new_local);
      pwrite_all(run.head, h, kHead, at);
    }
  }
}

// Every user's pointer for the area into the new numbering: the newest
// survivor whose old number is not above it, 0 above the limit.
void renumber_pointers(Run& run) {
  uint8_t n_areas[2], word[2];
  if (!pread_all(run.lastread, n_areas, 2, 0)) fail("msgread.bbs");
  int n = get16(n_areas);
  std::vector<uint8_t> slots(static_cast<size_t>(std::max(n, 0)) * 2);
  if (!slots.empty() && !pread_all(run.lastread, slots.data(), slots.size(), 2)) fail("msgread.bbs");
  int slot = -1;
  for (int i = 0; i < n && slot < 0; ++i)
    if (get16(&slots[static_cast<size_t>(2 * i)]) == run.area) slot = i;
  int16_t newest = 0;
  for (int16_t& v : run.renumber) v = newest = std::max(newest, v);
  off_t read_bytes = ::lseek(run.lastread, 0, SEEK_END);
  int64_t users = n > 0 ? (read_bytes - 2 - 2 * n) / (2 * n) : 0;
  for (int64_t u = 0; slot >= 0 && u < users; ++u) {
    off_t at = 2 + 2 * n + 2 * (u * n + slot);
    if (!pread_all(run.lastread, word, 2, at)) break;
    int16_t p = get16(word);
    int16_t mapped = (p <= 0 || p > run.limit) ? 0 : run.renumber[static_cast<size_t>(p)];
    if (mapped == p) continue;
    put16(word, mapped);
    pwrite_all(run.lastread, word, 2, at);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: prune_baseline DIR ATTACH_DIR AREA all|age DAYS\n", stderr);
    return 2;
  }
  Run run;
  std::string dir = argv[1];
  run.attach = argv[2];
  run.area = static_cast<int16_t>(std::atoi(argv[3]));
  bool age = std::string(argv[4]) == "age";
  int period = age && argc > 5 ? std::atoi(argv[5]) : 0;
  uint16_t now = day_number(today());

  run.attach_fd = ::open(run.attach.c_str(), O_RDONLY | O_DIRECTORY);
  if (run.attach_fd < 0) fail("attach directory");
  run.head = open_rw(dir + "msghead.bbs"), run.link = open_rw(dir + "msglink.bbs");
  run.data = open_rw(dir + "msgdata.bbs"), run.lastread = open_rw(dir + "msgread.bbs");
  read_links(run);
  read_counts(run);
  count_attachers(run);
  run.limit = static_cast<int>(run.total);
  prune_area(run, age, period, now);
  renumber_pointers(run);
  for (int fd : {run.head, run.link, run.data, run.lastread})
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail("fsync");
  ::close(run.attach_fd);
  return 0;
}
