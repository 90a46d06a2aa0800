// An in-place pack of kvcrunch2 that has not finished: while its journal
// stands in the data directory, msghead.bbs and msgbody.bbs are part
// packed and only kvcrunch2 may change the message base.
#pragma once

#include <string>

#include "datadir.h"

namespace kv {

// The in-place pack's journal in the data directory.
constexpr const char* kInPlaceJournal = "kvinplace.jnl";

// The refusal of a program that writes the message base.
constexpr const char* kUnfinishedPackRefusal =
    "Error: An in-place pack of the message base is unfinished.  Run kvcrunch2 -p to finish it first; "
    "nothing was changed.\n";

// True when an in-place pack is unfinished in data directory `dir`.
bool in_place_pack_unfinished(const std::string& dir);
bool in_place_pack_unfinished(const DataDir& dir);

}  // namespace kv
