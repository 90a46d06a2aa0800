// kvprune2: the base held in memory (the four files read whole, the
// configuration, the area table, the lastread pointers), the attached files
// of attach_path and their deletion list, and the change put on disk under
// kvprune2.jnl.
#include "older_layout.h"
#include "run.h"

namespace kvprune2 {

// Reads file `f` of the base whole; a missing or unreadable one ends the run.
void read_base_file(Run& run, BaseFile& f, const char* name) {
  f.name = name;
  f.entry = run.base.find(name);
  std::string path = run.base.label(f.entry);
  os::FileHandle file = run.base.open_file(name, "rb");
  int error = errno;
  if (!file) fatal(run, std::string("Error: Unable to find/open ") + name + "\n" + file_error_detail(path, error));
  int64_t length = os::length(*file);
  try {
    f.bytes.assign(static_cast<size_t>(std::max<int64_t>(length, 0)), 0);
  } catch (const std::bad_alloc&) {
    fatal(run, std::string("Error: Unable to allocate memory for ") + name + "\n");
  }
  errno = 0;
  if (length < 0 || !os::read_at(*file, f.bytes.data(), f.bytes.size(), 0)) {
    error = errno;
    fatal(run, std::string("Error: Unable to read from ") + name + "\n" + file_error_detail(path, error));
  }
}

// Reads config.bbs whole; only attach_path is used.
void read_configuration(Run& run) {
  ConfigRecord config{};
  std::string path = run.base.label(run.base.find("config.bbs"));
  errno = 0;
  os::FileHandle f = run.base.open_file("config.bbs", "r+b");
  if (!f) {
    int error = errno;
    fatal(run, "Error: Unable to find/open config.bbs\n" + file_error_detail(path, error));
  }
  errno = 0;
  if (!read_config(*f, config)) {
    int error = errno;
    // A config.bbs of an older installation's length: the way on is a converter.
    fatal(run, "Error: Unable to read from config.bbs\n" + file_error_detail(path, error) +
                   older_layout_refusal(run.base));
  }
  f.reset();
  std::string err;
  if (!config_attach_dir(config, run.attach_dir, err))
    run.attach_error = detail_line(get_string(config, kCfgAttachPath, kCfgPathWidth), err);
}

// Reads the header file, the count file and the link index, checks that
// the index is in step with the headers and makes the area table from it.
void load_area_table(Run& run) {
  read_base_file(run, run.head, "msghead.bbs");
  read_base_file(run, run.data, "msgdata.bbs");
  read_base_file(run, run.link, "msglink.bbs");
  int64_t headers = record_count(static_cast<int64_t>(run.head.bytes.size()), kHeaderSize);
  int64_t links = record_count(static_cast<int64_t>(run.link.bytes.size()), kLinkSize);
  if (links != headers) fatal(run, "Error: msglink.bbs and msghead.bbs are not synchronized\n");
  try {
    run.areas.assign(static_cast<size_t>(links), 0);
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate memory for " + num(links) + " messages\n");
  }
  say("There are " + num(links) + " message" + plural(links) + " in the message base.\n");
  for (size_t k = 0; k < run.areas.size(); ++k) {
    const uint8_t* rec = run.link.bytes.data() + k * kLinkSize;
    run.areas[k] = link_deleted(rec) ? 0 : link_area(rec);
  }
}

// Reads msgread.bbs whole, its area list, and counts the users that have a
// whole pointer block (userlist.bbs gives the users; a shorter msgread.bbs
// is never extended). Creates the renumber table.
void load_lastread(Run& run) {
  int64_t user_bytes;
  {
    std::string path = run.base.label(run.base.find("userlist.bbs"));
    os::FileHandle users = run.base.open_file("userlist.bbs", "rb");
    int error = errno;
    if (!users) fatal(run, "Error: Unable to find/open userlist.bbs\n" + file_error_detail(path, error));
    user_bytes = os::length(*users);
  }
  read_base_file(run, run.lastread, "msgread.bbs");
  bool listed = false;
  try {
    listed = read_lastread_areas(run.lastread.bytes, run.lastread_areas);
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate lastread areas array!\n");
  }
  if (listed && run.lastread_areas.area_count > 0) {
    int64_t blocks = lastread_users_in_file(static_cast<int64_t>(run.lastread.bytes.size()),
                                            run.lastread_areas.area_count);
    run.users = std::min(record_count(user_bytes, kUserSize), blocks);
  } else {
    run.lastread_areas.areas.clear();  // no slots: no pointer is ever touched
  }
  try {
    run.renumber.survivors.reserve(run.areas.size());
  } catch (const std::bad_alloc&) {
    fatal(run, "Error: Unable to allocate renumbering array!\n");
  }
}

// Lists attach_path once; later look-ups use the list. A directory that
// cannot be found is reported once (even when quiet) and every attached
// file is kept.
void load_attach_index(Run& run) {
  AttachIndex& index = run.attach;
  index.loaded = true;
  std::string dir = run.attach_dir.empty() ? std::string(".") : run.attach_dir;
  std::string detail = run.attach_error;
  if (detail.empty() && !run.attach_files.open(run.attach_dir)) {
    int error = errno;
    struct stat st;
    detail = file_error_detail(dir, ::stat(dir.c_str(), &st) == 0 ? ENOTDIR : error);
  }
  if (!detail.empty()) {
    run.attachments_kept = true;
    announce(run,
             "Warning: The directory of attached files (attach_path of config.bbs) cannot be found; "
             "attached files are kept.\n" +
                 detail);
    return;
  }
  for (const std::string& name : run.attach_files.find_all("*")) index.by_lower[ascii_lower(name)].insert(name);
}

// The name under which file `name` exists in attach_path, "" when none does.
std::string find_attached_file(Run& run, const std::string& name) {
  if (!run.attach.loaded) load_attach_index(run);
  auto it = run.attach.by_lower.find(ascii_lower(name));
  if (it == run.attach.by_lower.end() || it->second.empty()) return std::string();
  return it->second.count(name) ? name : *it->second.begin();
}

// Drops a file to be deleted from the listing.
void forget_attached_file(Run& run, const std::string& name) {
  auto it = run.attach.by_lower.find(ascii_lower(name));
  if (it != run.attach.by_lower.end()) it->second.erase(name);
}

// A subject is deleted as a file only when it is a plain name: it comes
// from whoever wrote the message.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The live messages of `area` that attach each file name (ASCII case
// ignored), as the headers stand now.
std::unordered_map<std::string, int> count_attachers(const Run& run, int16_t area) {
  std::unordered_map<std::string, int> attachers;
  for (size_t k = 0; k < run.areas.size(); ++k) {
    if (run.areas[k] != area) continue;
    const uint8_t* h = run.head.bytes.data() + k * kHeaderSize;
    if (header_flags(h) & kFlagFileAttach) ++attachers[ascii_lower(header_subject(h))];
  }
  return attachers;
}

// ---------------------------------------------------------------------------
// The deletion list: "<area> <file name>" records, each ended by a NUL (a
// subject may hold any other byte).

Bytes deletion_list(const Run& run) {
  std::string text;
  for (const Deletion& d : run.deletions) {
    text += num(d.area) + " " + d.subject;
    text += '\0';
  }
  return Bytes(text.begin(), text.end());
}

// The records of a list; one that does not parse is left out (the file is
// written whole through a temporary file, so only a hand can damage it).
std::vector<Deletion> parse_deletion_list(const Bytes& bytes) {
  std::vector<Deletion> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    std::string rec(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
    size_t space = rec.find(' ');
    if (space == std::string::npos || space == 0 || space > 4) continue;
    std::string digits = rec.substr(0, space);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    int64_t area = read_number(digits.c_str());
    if (area < 1 || area >= kAreaLimit) continue;
    out.push_back(Deletion{static_cast<int16_t>(area), rec.substr(space + 1), "", ""});
  }
  return out;
}

// A deleted attached file whose directory could not be synced ends the run.
void attach_sync_failed(Run& run) {
  int error = errno;
  fatal(run, "Error: Unable to write to the file-attach directory\n" +
                 file_error_detail(run.attach_files.path(), error));
}

// A run cut short left kvprune2.del: each file on it whose area has no live
// message attaching it any more is deleted (its messages were killed by a
// committed change), the others are kept; then the list goes.
void finish_deletion_list(Run& run) {
  if (!run.base.exists(kPruneDeletions)) return;
  Bytes bytes;
  {
    os::FileHandle f = run.base.open_file(kPruneDeletions, "rb");
    int64_t length = f ? os::length(*f) : -1;
    if (length > 0 && length <= (int64_t{1} << 24)) {
      bytes.assign(static_cast<size_t>(length), 0);
      if (!os::read_at(*f, bytes.data(), bytes.size(), 0)) bytes.clear();
    }
  }
  long deleted = 0;
  std::map<int16_t, std::unordered_map<std::string, int>> attachers;
  for (const Deletion& d : parse_deletion_list(bytes)) {
    if (!plain_file_name(d.subject)) continue;
    if (!attachers.count(d.area)) attachers[d.area] = count_attachers(run, d.area);
    if (attachers[d.area][ascii_lower(d.subject)] > 0) continue;
    std::string found = find_attached_file(run, d.subject);
    if (found.empty()) continue;
    bool unlinked = false;
    if (!run.attach_files.remove_durably(found, &unlinked) && unlinked) attach_sync_failed(run);
    if (unlinked) ++deleted;
    forget_attached_file(run, found);
  }
  if (run.attach_files.is_open() && !run.attach_files.sync()) {
    int error = errno;
    fatal(run, "Error: Unable to write to the file-attach directory\n" +
                   file_error_detail(run.attach_files.path(), error));
  }
  if (!run.base.remove_durably(kPruneDeletions)) fatal(run, write_error(run, kPruneDeletions, errno));
  if (deleted > 0)
    announce(run, "Deleted " + num(deleted) + " attached file" + plural(deleted) +
                      " of messages killed by an interrupted clean.\n");
}

// ---------------------------------------------------------------------------
// The change, on disk.

// Writes the new file of a changed file of the base beside it, synced.
void write_new_file(Run& run, BaseFile& f) {
  if (!f.out.begin(run.base, f.entry)) fatal(run, write_error(run, f.entry + std::string(kTempSuffix), errno));
  if (!os::write(f.out.file(), f.bytes.data(), f.bytes.size()) || !f.out.finish())
    fatal(run, write_error(run, f.entry, errno));
}

std::string space_refusal(Run& run) {
  // Room for the journal and the deletion list's records besides the files.
  constexpr uint64_t kJournalRoom = 4096;
  uint64_t needed = 0;
  for (BaseFile* f : {&run.head, &run.data, &run.link, &run.lastread})
    if (f->changed) needed += f->bytes.size();
  if (needed == 0) return std::string();
  needed += kJournalRoom;
  for (const Deletion& d : run.deletions) needed += d.subject.size() + 8;
  uint64_t available = 0;
  if (!run.base.free_space(available) || needed <= available) return std::string();
  return format(
      "Error: The clean needs %llu bytes of disk space for its new files; the disk has %llu bytes available.  "
      "Nothing was changed.\n",
      static_cast<unsigned long long>(needed), static_cast<unsigned long long>(available));
}

// The commit: the new files, the deletion list, the journal (the commit
// point), the renames. A failure before the journal is on disk leaves the
// base as it was (the new files are removed on the way out); after it,
// the next run of a program that writes the base finishes the swap.
void commit_change(Run& run) {
  std::vector<BaseFile*> changed;
  for (BaseFile* f : {&run.head, &run.data, &run.link, &run.lastread})
    if (f->changed) changed.push_back(f);
  if (changed.empty()) return;
  for (BaseFile* f : changed) write_new_file(run, *f);
  if (!run.deletions.empty()) {
    Bytes list = deletion_list(run);
    if (!write_whole_file(run.base, kPruneDeletions, list.data(), list.size()))
      fatal(run, write_error(run, kPruneDeletions, errno));
  }
  Journal j;
  for (BaseFile* f : changed) j.add(f->out.temp_name(), f->entry, f->out.length());
  if (!j.write(run.base, kPruneJournal)) fatal(run, write_error(run, kPruneJournal, errno));
  for (BaseFile* f : changed) f->out.keep();
  if (!j.carry_out(run.base, kPruneJournal)) {
    int error = errno;
    fatal(run, "Error: Unable to rename the cleaned files into place\n" +
                   file_error_detail(run.base.label(kPruneJournal), error) + "Error: The clean is recorded in " +
                   kPruneJournal + "; the next run of kvprune2, kvrepair, kvcrunch2 or kvthread2 finishes it.\n");
  }
}

// Deletes the attached files of the killed messages, now that the change
// is on disk, syncs their directory and removes the list.
void delete_attachments(Run& run) {
  if (run.deletions.empty()) return;
  for (Deletion& d : run.deletions) {
    bool unlinked = false;
    bool durable = run.attach_files.remove_durably(d.found, &unlinked);
    d.result = unlinked || !run.attach_files.exists(d.found) ? "- Ok!\n" : "- Error!\n";
    if (unlinked && !durable) attach_sync_failed(run);
  }
  if (!run.attach_files.sync()) {
    int error = errno;
    fatal(run, "Error: Unable to write to the file-attach directory\n" +
                   file_error_detail(run.attach_files.path(), error));
  }
  if (!run.base.remove_durably(kPruneDeletions)) fatal(run, write_error(run, kPruneDeletions, errno));
}

}  // namespace kvprune2
