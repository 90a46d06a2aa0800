// kvrepair's run: the state its steps share (kvrepair.cpp) and the dry
// run's preview of it (preview.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "data_dir.h"
#include "dates.h"
#include "datadir.h"
#include "header.h"

namespace kv::repair {

struct AreaEntry {
  int16_t area_number;
  int16_t count;
};

// A new file of the run: the entry it replaces and its temporary file (in
// a dry run: the content it would have).
struct NewFile {
  std::string entry;
  Replacement out;
  Bytes planned;
};

// A header the run deletes: its place (from 1), area, old local number and
// why ("unknown area", "skipped area", "date").
struct Deletion {
  long message;
  int area, number;
  const char* reason;
};

// A read pointer the run moves: user (from 1), area, old and new value.
struct PointerMove {
  int64_t user;
  int area, from, to;
};

struct Run {
  DataDir base;                    // the data directory
  NewFile head, read, data, link;  // msghead.bbs, msgread.bbs, msgdata.bbs, msglink.bbs
  bool date_check = false;
  bool quiet = false;  // -q: no per-message progress lines
  bool dry_run = false;  // --dry-run: nothing is written
  bool json = false;     // --json: the preview as one JSON document
  PackedDate today = 0;
  std::vector<AreaEntry> areas;
  std::unordered_map<int16_t, size_t> first_entry;  // area number -> its counting entry
  std::vector<int16_t> skipped_areas;               // areas left out by their skip flag
  std::vector<HeaderRecord> headers;
  std::vector<int16_t> old_locals;   // local number of every header before the run
  std::vector<bool> deleted_before;  // headers that were deleted before the run
  std::string progress;              // progress lines not yet handed to standard error
  long seen = 0;
  int16_t total_messages = 0;
  int16_t deleted_messages = 0;
  std::vector<Deletion> deletions;  // what a dry run shows
  std::vector<PointerMove> moves;
  int64_t head_length = 0;  // msghead.bbs as read
  std::string no_room;      // the real run's refusal for want of disk space (a dry run shows it)
};

// The dry run: a refusal of a change of the base left unfinished (a dry run
// finishes nothing), and the preview of what the swap would put in place.
void refuse_pending_change(const Run& run);
void print_preview(const Run& run);

}  // namespace kv::repair
