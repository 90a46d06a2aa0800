// A data directory still in the record layouts of an older installation,
// told by the size of config.bbs: the programs that read the area or user
// records refuse it until the converters have run (the records would be
// read at the wrong offsets).
#pragma once

#include <string>

#include "data_dir.h"

namespace kv {

// The refusal of a base in an older layout, naming the converter to run
// first; empty when config.bbs is in the current layout or not there.
std::string older_layout_refusal(const DataDir& dir);

}  // namespace kv
