// The conversion frame that kvconv1, kvconv2 and kvconv3 share.
//
// Each converter runs a fixed list of steps in the current directory; a step
// converts one data file and keeps the old file as its backup:
//   1. header; 2. rename the data file to the backup name (a stale backup
//   is replaced by it); 3. open the backup; 4. create the data file under
//   the spelling it was found under; 5. read old records, build and write
//   new ones; 6. sync and close the new file, close the backup.
// A failure restores the data file from its backup (close and delete the
// new file, rename the backup back) and the converter ends with status 1.
// All output goes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.h"

namespace kv::conv {

using BuildRecord = void (*)(const uint8_t* old_rec, uint8_t* new_rec);

struct Step {
  const char* header;       // printed when the step begins
  const char* data_name;    // lower case, e.g. "config.bbs"
  const char* backup_name;  // lower case, e.g. "config.bak"
  size_t old_size;
  size_t new_size;
  bool one_record;       // config.bbs: a single record; a short file reads as zero-filled
  const char* progress;  // "...%d\r" with the running record count, or null
  BuildRecord build;
};

enum class StepStatus { Done, RenameFailed, OpenFailed, CreateFailed, ReadFailed, WriteFailed };

// Where a step failed: the file and errno of the failing call.
struct StepFailure {
  std::string path;
  int error = 0;
};

// Runs one conversion step. `first_old`, when given, receives the first old
// record as read (zero-filled to its size). Anything but Done has restored
// the data file (as far as the restoring rename succeeded) and, when
// `failure` is given, filled it.
StepStatus convert_file(const Step& step, Bytes* first_old = nullptr, StepFailure* failure = nullptr);

// The detail line after a converter's "Unable to ..." message: the absolute
// path and the system's reason; when KORVANE is set, it adds that the
// converters work in the current directory.
std::string converter_detail(const std::string& path, int error);

// The message for a failed step: "Error: Unable to ... <data file>....Exiting.\n".
std::string failure_message(const Step& step, StepStatus status);

// Runs one step; false, after its failure message, when it failed and the
// run must end.
bool run_step(const Step& step, Bytes* first_old = nullptr);

// True, after saying so, when config.bbs of the current directory is longer
// than `old_size`: it is already in a newer layout, and converting it again
// would lose the original with its backup.
bool refuse_newer_config(size_t old_size);

// True, after saying so, when config.bbs of the current directory is shorter
// than `old_size`: it is in an older layout, and an earlier converter must
// run first (the record sizes of config.h tell which).
bool refuse_older_config(size_t old_size);

// Renames `backup` back to `path`; when that fails, says so, naming the
// file the old data is left under.
bool put_back(const std::string& backup, const std::string& path);

}  // namespace kv::conv
