// Durability checks over what a run did: the fault hooks' operation log
// ("N op path" lines, RunResult::operations) and the files left behind.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace kvt {

// What a clean run must have done for its changes to be on disk, one line
// per breach (empty when there is none):
//   - each file it created, wrote or truncated, and did not remove, is
//     synced after its last change;
//   - a file renamed into place is synced before its rename.
std::vector<std::string> durability_faults(const std::vector<std::string>& operations);

// Names of the temporary files (*.kvtmp) among `files`.
std::vector<std::string> temporary_files(const std::map<std::string, Bytes>& files);

// The step of a crash sweep over a run's write points: 1 (every point) in
// the normal build, `under_sanitizers` under AddressSanitizer, so that the
// slow build keeps to its time.
long sweep_stride(long under_sanitizers);

}  // namespace kvt
