// The pessimistic model of a power cut, for the crash tests of a program
// that changes files through new files, renames and syncs: a file's data is
// on disk only as of its last sync, a directory's names only as of the
// directory's last sync. Names changed since (created, renamed, removed)
// reach the disk in any subset, applied in their order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace kvt {

// Files by name relative to the data directory ("msghead.bbs",
// "attach/notes.zip").
using FileSet = std::map<std::string, Bytes>;

// The disk images a power cut can leave when it strikes just before
// operation `n` (from 1) of a run. `operations` is the run's operation log
// ("N op path" lines, paths beginning with `prefix` or relative to the data
// directory); `states[k]` holds the files as they stood before operation k
// (`states[1]` before the run, one past the last operation: after it). A
// temporary file "<name>.kvtmp" is renamed to <name>.
std::vector<FileSet> power_cut_images(const std::vector<std::string>& operations, const std::vector<FileSet>& states,
                                      long n, const std::string& prefix);

}  // namespace kvt
