// What kvcheck's checks share: the classes of findings and the programs
// that mend them, the report the findings go into, and what the checks keep
// of the base. Each check is in the file of its classes; main and the report
// are in kvcheck.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "area.h"
#include "data_dir.h"
#include "os.h"
#include "records.h"

namespace kv::check {

// The classes of findings, numbered as the report prints them.
enum class Class {
  kRecordCounts = 1,
  kLinkIndex,
  kMessageCounts,
  kLocalNumbers,
  kAreas,
  kReplyChains,
  kMessageBodies,
  kLastread,
  kConfiguration,
};
constexpr int kClasses = 9;
constexpr size_t kShownPerClass = 10;

// The programs that mend a finding, as a bit set, in the order to run them.
enum Mend : unsigned {
  kByNone = 0,
  kByConv1 = 1u << 0,
  kByConv2 = 1u << 1,
  kByConv3 = 1u << 2,
  kByRepair = 1u << 3,
  kByThread = 1u << 4,
  kByCrunch = 1u << 5,
};
constexpr const char* kMenderNames[] = {"kvconv1", "kvconv2", "kvconv3", "kvrepair", "kvthread2", "kvcrunch2"};

// One row per class, in class order: its name and what mends it as a
// whole, for the summary table.
struct ClassRow {
  Class cls;
  const char* name;
  const char* menders;
};
constexpr ClassRow kClassTable[kClasses] = {
    {Class::kRecordCounts, "record counts", "kvrepair, kvcrunch2"},
    {Class::kLinkIndex, "link index", "kvrepair, kvcrunch2"},
    {Class::kMessageCounts, "message counts", "kvrepair, kvcrunch2"},
    {Class::kLocalNumbers, "local numbers", "kvrepair"},
    {Class::kAreas, "areas", "kvrepair"},
    {Class::kReplyChains, "reply chains", "kvthread2"},
    {Class::kMessageBodies, "message bodies", "kvcrunch2"},
    {Class::kLastread, "lastread pointers", "kvrepair"},
    {Class::kConfiguration, "configuration", "kvconv1, kvconv2, kvconv3"},
};

// The number a class is printed with, and its slot in the tables.
constexpr int class_number(Class cls) { return static_cast<int>(cls); }
constexpr size_t class_slot(Class cls) { return static_cast<size_t>(cls) - 1; }

constexpr bool table_in_class_order() {
  for (size_t i = 0; i < kClasses; ++i)
    if (class_slot(kClassTable[i].cls) != i) return false;
  return true;
}
static_assert(table_in_class_order(), "kClassTable has one row per class, in class order");

enum class Kind { kError, kNotice, kInfo };

struct ClassFindings {
  std::vector<std::string> errors;   // the first kShownPerClass lines
  std::vector<std::string> notices;  // the first kShownPerClass lines
  std::vector<std::string> infos;
  long error_count = 0;
  long notice_count = 0;
};

struct Report {
  std::array<ClassFindings, kClasses> classes;  // by class_slot
  unsigned menders = 0;                         // programs that mend the errors found
  long unmended = 0;                            // errors no program mends
  bool set_aside = false;  // a journal that cannot be applied: restore, then set it aside
};

// What the checks keep of one header: 20 bytes a message.
struct HeaderInfo {
  int16_t area;
  int16_t local;
  int16_t prev;
  int16_t next;
  uint16_t flags;
  uint16_t checksum;
  uint32_t offset;
  uint32_t length;
};

// What the checks keep of an area that has live messages.
struct AreaTally {
  int16_t area = 0;
  int32_t live = 0;               // live messages
  int32_t first_live = 0;         // message number of its first live message
  int32_t misnumbered = 0;        // live messages whose local_number is not the one due
  int32_t first_misnumbered = 0;  // the first of them: its message number,
  int16_t first_had = 0;          // its local_number
  int16_t first_due = 0;          // and the one due
  int32_t future = 0;             // live messages dated after today
  uint16_t latest = 0;            // the latest of those dates
};

struct Base {
  DataDir files;                    // the data directory
  std::vector<HeaderInfo> headers;  // message number n is headers[n - 1]
  long deleted = 0;
  // The areas with live messages, in area number order. A base uses a few
  // of the 65536 area numbers, so the checks keep a row for each of those
  // and one small index over all numbers, not a table of each kind.
  std::vector<AreaTally> areas;
  std::vector<uint16_t> row_of;  // by area_index: the area's row, if areas[row].area is the area
  bool body_referenced = false;  // some header has a body of non-zero length

  // The row of `area` in `areas`, or null when it has no live message.
  const AreaTally* tally(int16_t area) const {
    if (row_of.empty()) return nullptr;
    size_t row = row_of[area_index(area)];
    return row < areas.size() && areas[row].area == area ? &areas[row] : nullptr;
  }
  // Live messages of `area` (0 for an area without a row).
  int32_t live(int16_t area) const {
    const AreaTally* t = tally(area);
    return t ? t->live : 0;
  }
};

// Records one finding of class `cls`: an error, a notice or information.
void error(Report& r, Class cls, const std::string& text, unsigned mend);
void notice(Report& r, Class cls, const std::string& text, unsigned mend);
void info(Report& r, Class cls, const std::string& text);

// Ends the run when the check cannot be made.
[[noreturn]] void cannot_check(const std::string& text);
// The same for a file that cannot be opened or read: the detail line
// (errno of the failing call) follows the message.
[[noreturn]] void cannot_check_file(const std::string& text, const std::string& path);

// Reports bytes after the last whole record of a record file.
void check_tail(Report& r, const char* file, int64_t length, int64_t header, size_t size, const char* what,
                unsigned mend);
// Opens one of the three files without which no check can be made.
os::FileHandle open_required(const DataDir& dir, const char* name, int64_t& length);
// Opens a file the check can do without: null (`length` -1) when it is
// missing, and then `missing`, when given, is a notice of class `cls`. One
// that is there but cannot be opened (a FIFO or a device in its place, say)
// stops the check as a required file does.
os::FileHandle open_optional(const Base& b, Report& r, const char* name, Class cls, const char* missing,
                             int64_t& length);

// Reads `count` records of `size` bytes from `offset` and hands each to
// `use` (index from 0, bytes), in steps of about 64 KiB through one buffer.
// The buffer comes from the heap and is the same memory at every step and
// for every file, where a block per call of 256 KiB would be mapped afresh
// and zeroed for each: on a base at the format's limit that costs more than
// the reads. A step cut short is handed over as far as it is whole by
// read_records. Returns the records handed over.
template <class Use> int64_t read_in_steps(os::File& f, int64_t offset, size_t size, int64_t count, Use use) {
  if (count <= 0) return 0;
  constexpr size_t kStepBytes = size_t{1} << 16;
  const int64_t per_step = std::max<int64_t>(1, static_cast<int64_t>(kStepBytes / size));
  std::vector<uint8_t> step(static_cast<size_t>(std::min(count, per_step)) * size);
  int64_t done = 0;
  while (done < count) {
    const int64_t want = std::min(count - done, per_step);
    const int64_t at = offset + done * static_cast<int64_t>(size);
    if (!os::read_at(f, step.data(), static_cast<size_t>(want) * size, at))
      return done + read_records(f, at, size, want, [&](int64_t k, const uint8_t* p) { use(done + k, p); });
    for (int64_t i = 0; i < want; ++i) use(done + i, step.data() + static_cast<size_t>(i) * size);
    done += want;
  }
  return done;
}

// The checks, in the order main runs them.
// Classes 1 to 3 (check_counts.cpp).
bool check_unfinished_pack(Base& b, Report& r);
void load_headers(os::File& f, int64_t length, Base& b, Report& r);
void check_links(os::File& f, int64_t length, const Base& b, Report& r);
void check_counts(os::File& f, int64_t length, const Base& b, Report& r);
// Classes 4 to 6 (check_numbering.cpp); the dates in the future are notices of class 5.
void check_local_numbers(const Base& b, Report& r);
void check_areas(const Base& b, Report& r);
void check_future_dates(const Base& b, Report& r);
void check_chains(const Base& b, Report& r);
// Class 7 (check_bodies.cpp).
void check_bodies(const Base& b, Report& r);
// Class 8 (check_lastread.cpp).
void check_lastread(const Base& b, Report& r);
// Class 9 (check_config.cpp).
void check_config(const Base& b, Report& r);

}  // namespace kv::check
