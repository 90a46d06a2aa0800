// kvcrunch2's own parts, shared by the run (kvcrunch2.cpp), the analysis of
// the base (crunch_analysis.cpp) and the backup-file pack (crunch_backup.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base_lock.h"
#include "body.h"
#include "bytes.h"
#include "data_dir.h"
#include "header.h"
#include "journal.h"
#include "msglink.h"
#include "os.h"
#include "pack_rules.h"

namespace kv::crunch {

using packing::available_length;
using packing::renumber_links;

// Backup-file mode reads msgbody.bbs in windows of this size (a longer body
// streams through the window).
constexpr size_t kReadWindow = 1024 * 1024;
// Buffers of the files read or written in one direction.
// msgbody.bbs is read without one: its bytes go straight into the read
// window.
constexpr size_t kFileBuffer = 64 * 1024;

struct Settings {
  bool quiet = false;
  bool kill = false;
  bool pack = false;
  bool in_place = false;
  bool dry_run = false;      // --dry-run: read, print what the run would do, write nothing
  bool json = false;         // --json: the preview as one JSON document on standard output
  bool archive = false;      // --archive DIR: removed messages go to DIR first
  std::string archive_dir;
  bool usage_error = false;  // an argument was refused
};

// A file of the base with its directory, its entry name there and its
// read/write buffer, and where its bytes live (the final file of its
// links): its new file is made and renamed there.
struct DataFile {
  Directory* dir = nullptr;
  std::string path;
  std::vector<char> buffer;
  os::FileHandle file;
  Place place;
};

struct Base {
  DataDir dir;
  RunLock lock;                     // kvbase.lck, held for the whole run
  DataFile head, body, data, link;  // msghead.bbs, msgbody.bbs, msgdata.bbs, msglink.bbs
  // Backup-file mode: the new header and body files (msghead.bak and
  // msgbody.bak, beside the final file of a link "<file>.kvtmp") and the new
  // index files, swapped in together under the journal.
  Replacement head_bak, body_bak, data_new, link_new;
  Journal journal;                  // backup-file mode: the swap of the four new files
  int64_t body_size = 0;            // length of msgbody.bbs when the pack starts
  std::string failure;              // the detail line of a new file that could not be finished
};

struct Totals {
  uint64_t valid_count = 0;
  uint64_t deleted_count = 0;
  uint64_t valid_bytes = 0;
  uint64_t deleted_bytes = 0;
  // The space check: the archive's bytes counted in (when it is on the disk
  // of the data directory), what the pack needs, and what the disk has.
  uint64_t archive_bytes = 0;
  uint64_t needed = 0;
  uint64_t free_bytes = 0;
  bool free_known = false;
};

// The message count array: the entries of msgdata.bbs in file order, with
// their counts rebuilt from the packed headers.
struct Counts {
  Bytes old_file;  // msgdata.bbs as it was, to put it back if the pack is undone
  std::vector<AreaCount> entries;
  std::unordered_map<int16_t, size_t> first_entry;  // area number -> its first entry
};

enum class Analysis { kGo, kStop, kShortOfSpace, kHeadWriteFailed, kLinkWriteFailed };

// Free bytes where the pack writes: the least of the disks holding the data
// directory and the final files of the base's links.
bool free_space_for_pack(Base& b, uint64_t& bytes);

// Counts live and deleted messages and bytes (killing oversized messages
// with -k; a dry run only counts them killed) and checks the free disk
// space, t.archive_bytes counted in; kGo when the pack may run.
Analysis analyse_base(Base& b, const Settings& s, Totals& t);

// In-place mode only: true when every live body starts at or after the end
// of the live body before it, so that moving them down overwrites nothing
// still to be moved.
bool bodies_in_header_order(Base& b);

// Reads msgdata.bbs whole and builds the message count array from its
// entries, all counts 0. False when memory cannot be had.
bool load_count_array(Base& b, Counts& c);

// The old-to-new message number map: entry k is the new number of old
// message k, 0 for a deleted one. Links are 16-bit, so no link can name a
// message past the format's limit and the map stops there.
bool number_messages(Base& b, std::vector<uint16_t>& map);

// Backup-file mode: copies the live headers and bodies into msghead.bak and
// msgbody.bak, renumbered and with their links translated. The old files
// are only read. False when a read or write fails.
bool pack_to_backup(Base& b, const Settings& s, const std::vector<uint16_t>& map, Counts& c);

// Writes the new msgdata.bbs and msglink.bbs beside the old ones: the count
// array with the new total, and one link record per packed header.
bool write_index_files(Base& b, const Settings& s, const Counts& c, os::File& packed_head);

// True when the pack removes this header: a deleted one, and with -k one
// whose body is over the reasonable size.
inline bool removed_by_pack(const HeaderRecord& h, bool kill) {
  return header_deleted(h) || (kill && header_body_length(h) > kMaxReasonableBody);
}

}  // namespace kv::crunch
