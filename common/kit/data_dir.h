// The data directory of a run: the directory the message base and the
// other BBS files are in.
#pragma once

#include "datadir.h"

namespace kv {

// A file the suite makes in the data directory (a journal, a lock file, a
// file still to be made) is owned as the message base is: as msghead.bbs,
// else as config.bbs.
class DataDir : public Directory {
 public:
  DataDir() { own_new_files_like({"msghead.bbs", "config.bbs"}); }
};

}  // namespace kv
