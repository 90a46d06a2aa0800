#include "conversion.h"

#include <cstdio>
#include <vector>

#include "datadir.h"
#include "frame.h"
#include "os.h"

namespace kv::conv {

namespace {

// Copies the bytes of `from` into a new file `to`, replaced as a whole.
bool copy_file(DataDir& dir, const std::string& from, const std::string& to) {
  os::FileHandle in = dir.open_file(from, "rb");
  Replacement out;
  if (!in || !out.begin(dir, to)) return false;
  // Buffer of the copy: the files are small, a few pages each pass is plenty.
  std::vector<uint8_t> buffer(64 * 1024);
  while (size_t got = os::read(*in, buffer.data(), buffer.size()))
    if (!os::write(out.file(), buffer.data(), got)) return false;
  return !std::ferror(in->fp) && out.commit();
}

// The old data file becomes the backup as well: a second name for it (a
// copy where the file system has no such names), put over a stale backup
// at once and synced with the directory.
bool keep_backup(DataDir& dir, const std::string& data, const std::string& backup) {
  std::string temp = backup + std::string(kTempSuffix);
  if (dir.exists(temp)) dir.remove(temp);  // left by a run cut short
  if (!dir.link(data, temp)) return copy_file(dir, data, backup);
  if (dir.rename(temp, backup)) return dir.sync();
  dir.remove(temp);
  return false;
}

}  // namespace

bool install_with_backup(DataDir& dir, Replacement& out, const std::string& data, const std::string& backup,
                         bool drop_other_spellings) {
  std::string stale = dir.find(backup);
  if (!out.finish() || !keep_backup(dir, data, backup)) return false;
  if (!dir.rename(out.temp_name(), data)) return false;
  out.release();
  if (!dir.sync()) return false;
  // A backup under another spelling is the stale one.
  if (drop_other_spellings && stale != backup && dir.exists(stale) && dir.remove(stale)) dir.sync();
  return true;
}

StepStatus convert_file(const Step& step, Bytes* first_old) {
  say(step.header);
  DataDir dir;
  if (!dir.open(std::string())) return StepStatus::RenameFailed;  // the current directory
  std::string data = dir.find(step.data_name);
  os::FileHandle in = dir.open_file(data, "rb");
  if (!in) return dir.exists(data) ? StepStatus::OpenFailed : StepStatus::RenameFailed;
  // An empty configuration file is no configuration of the old layout: it
  // must not take the place of a backup that may hold the real one.
  if (step.one_record && os::length(*in) == 0) return StepStatus::NotOldLayout;
  // The new file is written whole under a temporary name; the data file and
  // its backup change only once it is complete and on disk.
  Replacement out;
  if (!out.begin(dir, data)) return StepStatus::CreateFailed;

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
  if (wrote && std::ferror(in->fp)) return StepStatus::ReadFailed;
  in.reset();
  if (!wrote) return StepStatus::WriteFailed;
  if (!install_with_backup(dir, out, data, step.backup_name)) return StepStatus::WriteFailed;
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
    case StepStatus::NotOldLayout:
      return std::string("Error: ") + step.data_name + " is empty, not in the layout to convert....Exiting.\n";
  }
  return std::string("Error: Unable to ") + what + step.data_name + "....Exiting.\n";
}

bool run_step(const Step& step, Bytes* first_old) {
  StepStatus status = convert_file(step, first_old);
  if (status == StepStatus::Done) return true;
  say(failure_message(step, status));
  return false;
}

bool refuse_newer_config(size_t old_size) {
  DataDir dir;
  int64_t length = dir.open(std::string()) ? dir.length(dir.find("config.bbs")) : -1;
  if (length <= static_cast<int64_t>(old_size)) return false;
  say("Error: config.bbs is already in a newer layout (longer than " + std::to_string(old_size) +
      " bytes)....Exiting.\n");
  return true;
}

}  // namespace kv::conv
