#include "conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config.h"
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

// Undoes a step whose new file could not be completed: the new file closed
// and deleted, the backup closed and renamed back.
void restore(os::FileHandle& out, os::FileHandle& in, const std::string& path, const std::string& backup) {
  out.reset();
  os::remove_file(path);
  in.reset();
  put_back(backup, path);
}

}  // namespace

std::string converter_detail(const std::string& path, int error) {
  std::string line = file_error_detail(path, error);
  if (std::getenv("KORVANE")) {
    line.pop_back();
    line += " (the converters work in the current directory; KORVANE is not used)\n";
  }
  return line;
}

bool put_back(const std::string& backup, const std::string& path) {
  if (os::rename_file(backup, path)) return true;
  int error = errno;
  say("Error: Unable to rename " + backup + " back to " + path + ": the old file is left as " + backup + ".\n" +
      converter_detail(backup, error));
  return false;
}

StepStatus convert_file(const Step& step, Bytes* first_old, StepFailure* failure) {
  say(step.header);
  const std::string here;  // the current directory
  std::string path = data_path(here, step.data_name);
  std::string backup = step.backup_name;
  // The rename replaces a stale backup of the same spelling; one of another
  // spelling goes once the rename has succeeded, so that a missing data
  // file leaves every backup where it was.
  std::string stale = data_path(here, step.backup_name);
  if (!os::rename_file(path, backup)) return failed(StepStatus::RenameFailed, path, failure);
  if (stale != backup && os::exists(stale)) os::remove_file(stale);

  os::FileHandle in = os::open_file(backup, "rb");
  if (!in) {
    StepStatus status = failed(StepStatus::OpenFailed, backup, failure);
    put_back(backup, path);
    return status;
  }
  os::FileHandle out = os::open_file(path, "wb");
  if (!out) {
    StepStatus status = failed(StepStatus::CreateFailed, path, failure);
    in.reset();
    put_back(backup, path);
    return status;
  }

  std::vector<uint8_t> old_rec(step.old_size), new_rec(step.new_size);
  bool wrote = true;
  if (step.one_record) {
    os::read(*in, old_rec.data(), old_rec.size());  // a short file reads as zero-filled
    if (first_old) first_old->assign(old_rec.data(), old_rec.size());
    step.build(old_rec.data(), new_rec.data());
    wrote = os::write(*out, new_rec.data(), new_rec.size());
  } else {
    int count = 0;
    while (wrote && os::read_exact(*in, old_rec.data(), old_rec.size())) {
      ++count;
      if (step.progress) say(format(step.progress, count));
      step.build(old_rec.data(), new_rec.data());
      wrote = os::write(*out, new_rec.data(), new_rec.size());
    }
  }
  if (wrote && std::ferror(in->fp)) {
    StepStatus status = failed(StepStatus::ReadFailed, backup, failure);
    restore(out, in, path, backup);
    return status;
  }
  if (wrote) wrote = os::sync(*out);
  int error = errno;
  if (!os::close(out) && wrote) {
    wrote = false;
    error = errno;
  }
  if (!wrote) {
    errno = error;
    StepStatus status = failed(StepStatus::WriteFailed, path, failure);
    restore(out, in, path, backup);
    return status;
  }
  in.reset();
  return StepStatus::Done;
}

std::string failure_message(const Step& step, StepStatus status) {
  const char* what = "";
  switch (status) {
    case StepStatus::Done:
      return "";
    case StepStatus::RenameFailed:
      what = "find/rename ";
      break;
    case StepStatus::OpenFailed:
      what = "open old ";
      break;
    case StepStatus::CreateFailed:
      what = "create new ";
      break;
    case StepStatus::ReadFailed:
      what = "read old ";
      break;
    case StepStatus::WriteFailed:
      what = "write new ";
      break;
  }
  return std::string("Error: Unable to ") + what + step.data_name + "....Exiting.\n";
}

bool run_step(const Step& step, Bytes* first_old) {
  StepFailure failure;
  StepStatus status = convert_file(step, first_old, &failure);
  if (status == StepStatus::Done) return true;
  say(failure_message(step, status) + converter_detail(failure.path, failure.error));
  return false;
}

bool refuse_newer_config(size_t old_size) {
  int64_t length = os::file_length(data_path(std::string(), "config.bbs"));
  if (length <= static_cast<int64_t>(old_size)) return false;
  say("Error: config.bbs is already in a newer layout (longer than " + std::to_string(old_size) +
      " bytes)....Exiting.\n");
  return true;
}

bool refuse_older_config(size_t old_size) {
  int64_t length = os::file_length(data_path(std::string(), "config.bbs"));
  if (length < 0 || length >= static_cast<int64_t>(old_size)) return false;
  // The converter that reads the layout the file is in: the largest of the
  // old record sizes it reaches (a shorter file is taken for the oldest).
  const char* first = "kvconv1";
  if (length >= static_cast<int64_t>(kConfigSizePre105)) first = "kvconv2";
  if (length >= static_cast<int64_t>(kConfigSizePre10502)) first = "kvconv3";
  say("Error: config.bbs is in an older layout (" + std::to_string(length) + " bytes); run " + first +
      " first....Exiting.\n");
  return true;
}

}  // namespace kv::conv
