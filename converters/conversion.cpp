#include "conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config.h"
#include "data_dir.h"
#include "exit_status.h"
#include "frame.h"
#include "os.h"

namespace kv::conv {

namespace {

// Notes where a step failed, errno first, before any clean-up changes it.
StepStatus failed(StepStatus status, const std::string& path, StepFailure* failure) {
  int error = errno;
  if (failure) *failure = StepFailure{path, error};
  errno = error;
  return status;
}

}  // namespace

bool install_with_backup(Directory& dir, Replacement& out, const std::string& data, const std::string& backup,
                         bool drop_other_spellings) {
  std::string stale = dir.find(backup);
  if (!out.finish() || !dir.keep_second_name(data, backup) || !out.commit()) return false;
  // A backup under another spelling is the stale one.
  if (drop_other_spellings && stale != backup && dir.exists(stale)) dir.remove_durably(stale);
  return true;
}

std::string converter_detail(const std::string& path, int error) {
  std::string line = file_error_detail(path, error);
  if (std::getenv("KORVANE")) {
    line.pop_back();
    line += " (the converters work in the current directory; KORVANE is not used)\n";
  }
  return line;
}

StepStatus convert_file(const Step& step, Bytes* first_old, StepFailure* failure) {
  say(step.header);
  DataDir dir;
  if (!dir.open(std::string())) return failed(StepStatus::kRenameFailed, ".", failure);  // the current directory
  std::string data = dir.find(step.data_name);
  std::string path = dir.label(data);
  // The old file is read a record at a time: through a buffer, in large reads.
  constexpr size_t kReadBuffer = size_t{1} << 16;
  std::vector<char> in_buffer(kReadBuffer);
  os::FileHandle in = dir.open_file(data, "rb");
  if (!in) return failed(dir.exists(data) ? StepStatus::kOpenFailed : StepStatus::kRenameFailed, path, failure);
  os::use_buffer(*in, in_buffer);
  // An empty configuration file is no configuration of the old layout: it
  // must not take the place of a backup that may hold the real one.
  if (step.one_record && os::length(*in) == 0) return StepStatus::kNotOldLayout;
  // The new file is written whole under a temporary name; the data file and
  // its backup change only once it is complete and on disk.
  Replacement out;
  if (!out.begin(dir, data)) return failed(StepStatus::kCreateFailed, path + std::string(kTempSuffix), failure);

  std::vector<uint8_t> old_rec(step.old_size), new_rec(step.new_size);
  bool wrote = true;
  if (step.one_record) {
    os::read(*in, old_rec.data(), old_rec.size());  // a short file reads as zero-filled
    if (first_old) first_old->assign(old_rec.data(), old_rec.size());
    step.build(old_rec.data(), new_rec.data());
    wrote = os::write(out.file(), new_rec.data(), new_rec.size());
  } else {
    int count = 0;
    while (wrote && os::read_exact(*in, old_rec.data(), old_rec.size())) {
      ++count;
      if (step.progress) say(format(step.progress, count));
      step.build(old_rec.data(), new_rec.data());
      wrote = os::write(out.file(), new_rec.data(), new_rec.size());
    }
  }
  if (wrote && os::read_failed(*in)) return failed(StepStatus::kReadFailed, path, failure);
  in.reset();
  if (!wrote || !install_with_backup(dir, out, data, step.backup_name))
    return failed(StepStatus::kWriteFailed, path, failure);
  return StepStatus::kDone;
}

std::string failure_message(const Step& step, StepStatus status) {
  const char* what = "";
  switch (status) {
    case StepStatus::kDone:
      return "";
    case StepStatus::kRenameFailed:
      what = "find/rename ";
      break;
    case StepStatus::kOpenFailed:
      what = "open old ";
      break;
    case StepStatus::kCreateFailed:
      what = "create new ";
      break;
    case StepStatus::kReadFailed:
      what = "read old ";
      break;
    case StepStatus::kWriteFailed:
      what = "write new ";
      break;
    case StepStatus::kNotOldLayout:
      return std::string("Error: ") + step.data_name + " is empty, not in the layout to convert....Exiting.\n";
  }
  return std::string("Error: Unable to ") + what + step.data_name + "....Exiting.\n";
}

bool done_before(const Step& step) {
  DataDir dir;
  if (!dir.open(std::string())) return false;
  std::string data = dir.find(step.data_name), backup = dir.find(step.backup_name);
  int64_t old_length = dir.length(backup), new_length = dir.length(data);
  if (old_length < 0 || new_length < 0) return false;
  int64_t records = step.one_record ? 1 : old_length / static_cast<int64_t>(step.old_size);
  if (new_length != records * static_cast<int64_t>(step.new_size) || (step.one_record && old_length == 0)) return false;
  Bytes old_file(static_cast<size_t>(old_length), 0), new_file(static_cast<size_t>(new_length), 0);
  os::FileHandle in = dir.open_file(backup, "rb"), now = dir.open_file(data, "rb");
  if (!in || !now || !os::read_exact(*in, old_file.data(), old_file.size()) ||
      !os::read_exact(*now, new_file.data(), new_file.size()))
    return false;
  old_file.resize(static_cast<size_t>(records) * step.old_size, 0);  // a short configuration reads as zero-filled
  Bytes converted(step.new_size, 0);
  for (int64_t k = 0; k < records; ++k) {
    step.build(old_file.data() + k * step.old_size, converted.data());
    if (converted.compare(0, step.new_size, new_file, static_cast<size_t>(k) * step.new_size, step.new_size) != 0)
      return false;
  }
  return true;
}

bool run_step(const Step& step, std::string& failure, Bytes* first_old) {
  if (done_before(step)) {
    say(step.header);
    say(kDoneBeforeText);
    return true;
  }
  StepFailure where;
  StepStatus status = convert_file(step, first_old, &where);
  if (status == StepStatus::kDone) return true;
  failure = failure_message(step, status);
  if (status != StepStatus::kNotOldLayout) failure += converter_detail(where.path, where.error);
  return false;
}

namespace {

// True, with `refusal` saying so, when config.bbs is longer than `old_size`.
bool refuse_newer_config(size_t old_size, std::string& refusal) {
  DataDir dir;
  int64_t length = dir.open(std::string()) ? dir.length(dir.find("config.bbs")) : -1;
  if (length <= static_cast<int64_t>(old_size)) return false;
  refusal = "Error: config.bbs is already in a newer layout (longer than " + std::to_string(old_size) +
            " bytes)....Exiting.\n";
  return true;
}

// True, with `refusal` saying so, when a step's data file is no regular file.
bool refuse_odd_inputs(std::span<const Step> steps, std::string& refusal) {
  DataDir dir;
  if (!dir.open(std::string())) return false;  // the first step reports it
  for (const Step& step : steps) {
    std::string data = dir.find(step.data_name);
    if (!dir.odd_entry(data)) continue;
    os::FileHandle in = dir.open_file(data, "rb");  // fails, and says why
    int error = errno;
    refusal = failure_message(step, StepStatus::kOpenFailed) + converter_detail(dir.label(data), error);
    return true;
  }
  return false;
}

// True, with `refusal` naming the converter to run first, when config.bbs
// is shorter than `old_size`.
bool refuse_older_config(size_t old_size, std::string& refusal) {
  DataDir dir;
  int64_t length = dir.open(std::string()) ? dir.length(dir.find("config.bbs")) : -1;
  if (length < 0 || length >= static_cast<int64_t>(old_size)) return false;
  // The converter that reads the layout the file is in: the largest of the
  // old record sizes it reaches (a shorter file is taken for the oldest).
  const char* first = "kvconv1";
  if (length >= static_cast<int64_t>(kConfigSizePre105)) first = "kvconv2";
  if (length >= static_cast<int64_t>(kConfigSizePre10502)) first = "kvconv3";
  refusal = "Error: config.bbs is in an older layout (" + std::to_string(length) + " bytes); run " + first +
            " first....Exiting.\n";
  return true;
}

}  // namespace

Outcome lock_directory(RunLock& lock, DataDir& here, std::string_view program) {
  if (!here.open(std::string())) {
    int error = errno;
    return Outcome{kExitFatal, "Error: Unable to open the current directory\n" + converter_detail(".", error)};
  }
  return take_base_lock(lock, here, LockMode::Exclusive, program);
}

bool refuse_to_start(std::span<const Step> steps, std::string& refusal) {
  size_t old_size = steps.front().old_size;
  if (!done_before(steps.front())) {
    if (refuse_newer_config(old_size, refusal)) return true;
    if (old_size > kConfigSizePre102 && refuse_older_config(old_size, refusal)) return true;
  }
  return refuse_odd_inputs(steps, refusal);
}

}  // namespace kv::conv
