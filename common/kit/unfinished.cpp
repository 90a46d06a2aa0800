/*
 * Both overloads ask whether the in-place pack's journal stands in the data directory.
 */
#include "unfinished.h"

#include "frame.h"
#include "os.h"

namespace kv {

bool in_place_pack_unfinished(const std::string& dir) { return os::exists(data_path(dir, kInPlaceJournal)); }

bool in_place_pack_unfinished(const DataDir& dir) { return dir.exists(kInPlaceJournal); }

}  // namespace kv
