// A realistic sample data directory: areas, users, messages with bodies,
// reply chains, file attaches, lastread pointers, config.bbs and a caller
// record. Used by the demo and the benchmarks.
#pragma once

#include <string>

namespace kvt {

struct SampleOptions {
  int areas = 8;
  int users = 25;
  int messages = 300;
  int attach_percent = 5;    // messages with an attached file
  int deleted_percent = 4;   // messages already deleted
  int received_percent = 30;
  int subjects = 40;         // distinct subjects; 0 = every subject distinct
  int days = 120;            // messages spread over this many days up to today
  bool attach_files = true;  // create the attached files in attach/
  unsigned seed = 1992;
};

// Writes the sample base into `dir` (an existing directory).
void generate_sample_base(const std::string& dir, const SampleOptions& o);

// A base of a few messages for the sweeps that run a program once per
// counted operation: 3 areas, 4 users, 14 messages (about a fifth deleted,
// some with attached files), 5 subjects.
SampleOptions small_sample(unsigned seed = 11);

}  // namespace kvt
