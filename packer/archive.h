// kvcrunch2 --archive DIR: every message a pack removes is appended to an
// mbox file in DIR (the export format of kvmsg), one file per area and
// month of the pack, "area<N>-<YYYY>-<MM>.mbox", before the pack commits.
//
// The ledger "kvcrunch2.ledger" in DIR makes a crash harmless. Before the
// first byte is appended it names each archive file of the run with its
// length before the run ("incomplete"); once every file and DIR are synced
// it is rewritten "complete", with a checksum of each archived message
// (its header bytes and body); the pack's end removes it. A run that finds
// an incomplete ledger cuts the files back to those lengths (the appends
// of a run cut short); one that finds a complete ledger archives again only
// the messages whose checksums it does not list, so a pack stopped after
// its archive was written, committed or not, never archives a message
// twice. The ledger lives beside the archive, not in the data directory:
// the other programs of the suite and kvcheck never meet it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "crunch.h"
#include "data_dir.h"
#include "frame.h"
#include "header.h"

namespace kv::crunch {

constexpr const char* kArchiveLedger = "kvcrunch2.ledger";

// One message the pack removes.
struct Removed {
  uint32_t index = 0;      // its place in msghead.bbs, from 0
  HeaderRecord header{};   // as the archive holds it (with -k: flagged deleted)
  bool killed = false;     // killed by -k in this run
  uint32_t body_bytes = 0;    // bytes of its body that msgbody.bbs holds
  uint32_t body_missing = 0;  // bytes its header names past the end of msgbody.bbs
  // Filled by plan_archive:
  uint64_t identity = 0;     // checksum of its header bytes and body
  size_t file = 0;           // its archive file (Archive::files)
  uint64_t entry_bytes = 0;  // bytes of its mbox entry
  bool archived = false;     // an earlier run archived it already
};

// The messages the pack removes, in message order: read from msghead.bbs
// (`body_size` the length of msgbody.bbs). False when it cannot be read.
bool list_removals(Base& b, bool kill, int64_t body_size, std::vector<Removed>& out);

// What an archive file gets from this run.
struct ArchiveFile {
  std::string name;
  int64_t length_before = -1;  // -1: the run creates it
  uint64_t bytes = 0;
  long messages = 0;
};

// The ledger of an earlier run, as read.
struct Ledger {
  bool present = false;
  bool complete = false;
  std::vector<std::pair<std::string, int64_t>> files;  // name, length before that run (-1: none)
  std::vector<uint64_t> done;                          // archived before that run's appends
  std::vector<uint64_t> added;                         // appended by that run
};

struct Archive {
  bool on = false;
  std::string path;  // as given on the command line
  Directory dir;
  bool same_disk = false;  // on the file system of the data directory
  os::Ownership base_owner;  // of msghead.bbs: a new archive file is no more open than the base
  Ledger ledger;
  std::unordered_map<uint64_t, long> in_archive;  // checksums already archived, with their counts
  std::vector<ArchiveFile> files;
  std::vector<uint64_t> carried;  // removed messages an earlier run archived
  uint64_t bytes = 0;             // this run appends
  long messages = 0;
  std::string month;  // "YYYY-MM" of the run
};

// Opens DIR and checks that it can be written, before anything of the base
// changes; reads a ledger left there. kExitOk, or the status (3; 1 for a
// damaged ledger) and text of the refusal.
Outcome open_archive(Archive& a, const std::string& path, const DataDir& data);

// A run cut short while it appended: its appends are cut off (the files
// back to the lengths the ledger names, a file it created removed), so the
// archive is as it was before that run. Nothing to do after a complete
// ledger. False, with the detail line, when a file cannot be cut back.
bool undo_unfinished_archive(Archive& a, std::string& detail);

// Gives each removed message its archive file, its entry's size and its
// checksum, and marks those an earlier run archived; a.files, a.bytes and
// a.messages say what this run appends. False with the detail line when a
// body cannot be read.
bool plan_archive(Archive& a, Base& b, std::vector<Removed>& removed, std::string& detail);

// Writes the archive: the ledger, the entries appended to their files, the
// files and DIR synced, the ledger complete. On a failure the appends are
// cut off again and `detail` names the file and the reason.
bool write_archive(Archive& a, Base& b, const std::vector<Removed>& removed, std::string& detail);

// After the pack: the ledger goes. A run that packed nothing keeps in it
// only the messages still in the base that the archive holds (none: it
// goes). False when it cannot be written or removed.
bool settle_archive(Archive& a, bool packed);

}  // namespace kv::crunch
