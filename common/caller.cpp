/*
 * Reads the caller record from userinfo.bbs in a data directory and compares two records for the
 * same call. read_caller_record returns a status, and caller_failure_text turns that status into
 * its fatal message.
 */
#include "caller.h"

#include <cstdio>

#include "datadir.h"
#include "frame.h"
#include "os.h"

namespace kv {

const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const day_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

CallerStatus read_caller_record(const DataDir& dir, CallerRecord& r) {
  os::FileHandle f = dir.open_file("userinfo.bbs", "rb");
  if (!f) return CallerStatus::OpenFailed;
  // This line is printed only after the file has opened.
  put_text(stderr, "Reading userinfo.bbs....\n");
  // Only the first 65 bytes are read; a shorter file gives ReadFailed.
  bool ok = os::read_exact(*f, r.data(), r.size());
  // The handle is released before the status is returned.
  f.reset();
  return ok ? CallerStatus::Ok : CallerStatus::ReadFailed;
}

const char* caller_failure_text(CallerStatus s) {
  switch (s) {
    case CallerStatus::OpenFailed:
      return "Fatal Error: Unable to find/open userinfo.bbs!\n";
    case CallerStatus::ReadFailed:
      return "Fatal Error: Unable to read from userinfo.bbs!\n";
    case CallerStatus::Ok:
      break;
  }
  // Ok has no failure text and yields the empty string.
  return "";
}

bool same_login(const uint8_t* a, const uint8_t* b) {
  return equal_ignore_case(caller_name(a), caller_name(b)) && caller_date(a) == caller_date(b) &&
         caller_time(a) == caller_time(b);
}

}  // namespace kv
