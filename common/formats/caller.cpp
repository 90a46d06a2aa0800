/*
 * Defines the month and day name tables and the caller-record read and same-call test that
 * caller.h declares.
 */
#include "caller.h"

#include "os.h"

namespace kv {

// The tables are indexed from 0: January and Sunday are both at index 0.
const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const day_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The read starts at the file's current position, because nothing seeks first.
bool read_caller_record(os::File& f, CallerRecord& r) { return os::read_exact(f, r.data(), r.size()); }

bool same_login(const uint8_t* a, const uint8_t* b) {
  return equal_ignore_case(caller_name(a), caller_name(b)) && caller_date(a) == caller_date(b) &&
         caller_time(a) == caller_time(b);
}

}  // namespace kv
