// A journal of a swap of several files: which temporary file becomes which
// data file, how long it is and the checksum of its bytes, and which file
// it replaces (length, inode number and time of last change). Written and
// synced (with its directory) before the first rename, it is the commit
// point of the swap; it is removed once every rename is done and the
// directory synced. A run that finds one finishes the renames it names
// before it touches anything else; the journal is applied only to the files
// it was written for, in the state it expects.
//
// A data file that is a symbolic link keeps its temporary file beside the
// link's final file: the entry's temporary name is taken in that file's
// directory, and the rename goes over that file, so the link stays a link.
//
// The file is text, one entry a line:
//   KVJOURNAL 2
//   <temporary name> <data file name> <length> <checksum> <old length> <old inode> <old change time>
//   ...
//   END <checksum of every byte before this line, FNV-1a 32, hex>
// A data file may be only one of the files its reader allows (SwapNames),
// and its temporary file only the name this suite gives it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "datadir.h"

namespace kv {

// The names a journal may use, given by its reader: the data files a swap
// may replace (matched without regard to case), and, besides the usual
// "<data file>.kvtmp" (or "<final file of its link>.kvtmp"), other names
// the new file of a data file may have.
struct SwapNames {
  std::vector<std::string> files;
  struct OtherTemp {
    std::string file, temp;
  };
  std::vector<OtherTemp> other_temps;
};

struct JournalEntry {
  std::string temp;
  std::string final_name;
  int64_t length = 0;
  uint64_t sum = 0;         // checksum of the new file's bytes
  int64_t old_length = -1;  // the file it replaces; -1: there was none
  uint64_t old_inode = 0;
  int64_t old_modified = 0;
};

// What the files on disk make of a journal found in the data directory.
enum class SwapState {
  kRollForward,  // every new file complete (or renamed already): finish the swap
  kRollBack,     // nothing renamed, the files replaced intact, a new file missing or incomplete
  kIncomplete,   // some files renamed, and a new file of the others missing or damaged
  kOtherBase,    // a data file is neither the one the journal replaces nor its new file
};

struct Journal {
  std::vector<JournalEntry> entries;
  SwapNames names;  // what find_journal allowed

  void add(const std::string& temp, const std::string& final_name, int64_t length);
  // Writes journal `name` through a temporary file, then syncs the
  // directory: the commit point. The checksum of each new file and the
  // stamp of the file it replaces are taken first. A journal renamed into
  // place whose directory sync failed commits nothing and is removed again:
  // false always leaves no journal (as far as the removal goes).
  bool write(Directory& dir, const std::string& name);
  // What the files on disk allow (see SwapState).
  SwapState examine(Directory& dir) const;
  // True when every entry is either still its temporary file, complete, or
  // already renamed (no temporary file, the data file complete).
  bool complete(Directory& dir) const { return examine(dir) == SwapState::kRollForward; }
  // Removes the new files still there and the journal `name`, syncing the
  // directories: the swap undone before any rename.
  bool roll_back(Directory& dir, const std::string& name) const;
  // Renames every temporary file still there over its data file, in the
  // journal's order, syncing each directory renamed in, then the data
  // directory. On failure, `failed` (when given) is the index of the entry
  // whose rename failed (errno set), or the number of entries when a link
  // could not be resolved or a sync failed.
  bool roll_forward(Directory& dir, size_t* failed = nullptr) const;
  // The swap that journal `name` commits, carried out: roll_forward, then
  // the journal removed and the directory synced. `failed` as above.
  bool carry_out(Directory& dir, const std::string& name, size_t* failed = nullptr) const;
};

enum class JournalFound { kNone, kFound, kDamaged };
// Looks for journal `name` in the directory and reads it.
// A journal that names a file `names` does not allow, or a temporary name
// it does not allow, is damaged.
JournalFound find_journal(const Directory& dir, const std::string& name, const SwapNames& names, Journal* j);
// Removes journal `name` and syncs the directory.
bool remove_journal(Directory& dir, const std::string& name);

// The name a journal set aside gets: "<journal>.aside".
std::string aside_name(const std::string& journal);
// Sets journal `name` aside (renamed to aside_name, over an older one) and
// syncs the directory: what the operator does, through kvcrunch2
// --set-aside-journal, once the base is restored from a backup.
bool set_journal_aside(Directory& dir, const std::string& name);

// Removes the temporary files ("<name>.kvtmp") that runs cut short left of
// the files `names` (matched without regard to case), then syncs the
// directory. Only for a caller that knows no change of those files is under
// way: nothing names such a file, so it goes.
void remove_leftovers(Directory& dir, std::initializer_list<std::string_view> names);

}  // namespace kv
