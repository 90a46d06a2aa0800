// What kvcheck's checks share: the classes of findings and the programs
// that mend them, the report the findings go into, and what the checks keep
// of the base. Each check is in the file of its classes; main and the report
// are in kvcheck.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data_dir.h"
#include "os.h"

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

struct Base {
  DataDir files;                    // the data directory
  std::vector<HeaderInfo> headers;  // message number n is headers[n - 1]
  long deleted = 0;
  std::vector<int32_t> live;        // live messages per area
  std::vector<int32_t> first_live;  // message number of each area's first live message
  std::vector<int32_t> future;      // live messages per area dated after today
  std::vector<uint16_t> latest;     // the latest of those dates per area
  bool body_referenced = false;     // some header has a body of non-zero length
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
