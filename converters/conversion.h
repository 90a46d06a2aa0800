// The conversion frame that kvconv1, kvconv2 and kvconv3 share.
//
// Each converter runs a fixed list of steps in the current directory; a step
// converts one data file and keeps the old file as its backup:
//   1. header; 2. open the data file; 3. create "<data file>.kvtmp";
//   4. read old records, build and write new ones; 5. sync and close the
//   new file; 6. the old file becomes the backup (a second name for it, or
//   a copy; a stale backup is replaced at once), directory synced; 7. the
//   new file is renamed over the data file, directory synced.
// A failure before 7 leaves the data file as it was (and removes the
// temporary file); the converter ends with status 1. A crash at any point
// leaves the data file either as it was or converted with its backup
// holding the old bytes; never a backup without the original.
// All output goes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base_lock.h"
#include "bytes.h"
#include "data_dir.h"
#include "frame.h"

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

enum class StepStatus { kDone, kRenameFailed, kOpenFailed, kCreateFailed, kReadFailed, kWriteFailed, kNotOldLayout };

// Where a step failed: the file and errno of the failing call.
struct StepFailure {
  std::string path;
  int error = 0;
};

// Runs one conversion step. `first_old`, when given, receives the first old
// record as read (zero-filled to its size). Anything but Done has left the
// data file as it was and, when `failure` is given, filled it.
StepStatus convert_file(const Step& step, Bytes* first_old = nullptr, StepFailure* failure = nullptr);

// The detail line after a converter's "Unable to ..." message: the absolute
// path and the system's reason; when KORVANE is set, it adds that the
// converters work in the current directory.
std::string converter_detail(const std::string& path, int error);

// The message for a failed step: "Error: Unable to ... <data file>....Exiting.\n".
std::string failure_message(const Step& step, StepStatus status);

// Runs one step; false, with `failure` holding its failure message, when it
// failed and the run must end. A step that an earlier run of the converter
// did (see done_before) is not done again: its header and a line saying so
// are printed instead.
bool run_step(const Step& step, std::string& failure, Bytes* first_old = nullptr);

// True when an earlier run did the step: its data file is exactly what
// converting its backup gives, so the backup holds the old file. A run cut
// short after some steps is thus finished by running it again.
bool done_before(const Step& step);

// The line printed for a step done before.
constexpr const char* kDoneBeforeText = "Converted by an earlier run; its backup holds the old file.\n";

// Puts the completed new file of `out` in place of data file `data`, the
// old file kept as `backup`: finish (sync, close) the new file, make the
// backup, rename the new file over the data file, sync the directory. False
// when any of it fails (the data file is then as it was, unless the final
// directory sync failed). With `drop_other_spellings`, a backup whose name
// differs from `backup` only in case is removed afterwards as stale.
bool install_with_backup(Directory& dir, Replacement& out, const std::string& data, const std::string& backup,
                         bool drop_other_spellings = true);

// True, with `refusal` saying why, when a converter whose steps are
// `steps` (config.bbs first) must not start, before any file is touched:
// - config.bbs is longer than the first step's old record, a newer layout
//   (converting it again would lose the original with its backup), unless
//   an earlier run of this converter made it (done_before);
// - config.bbs is shorter than that record, an older layout: an earlier
//   converter must run first (the record sizes of config.h tell which;
//   nothing is older than the layout of the first converter);
// - the data file of a step is there but is no regular file (a FIFO, a
//   device, a directory, a link that leads nowhere), so that such a file
//   stops the run with nothing converted rather than half way.
bool refuse_to_start(std::span<const Step> steps, std::string& refusal);

// Takes the base lock of the directory converted (the current one), held
// in `lock` for the whole run; anything but go on ends the run (kExitLocked
// when another run holds it). `here` is opened on the current directory for
// it.
Outcome lock_directory(RunLock& lock, DataDir& here, std::string_view program);

}  // namespace kv::conv
