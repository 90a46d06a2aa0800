// kvcrunch2 -w: the in-place pack, which a crash cannot break.
//
// The live headers and bodies move down inside msghead.bbs and msgbody.bbs
// in batches. A journal in the data directory (kvinplace.jnl) holds the
// old-to-new message number map and the progress of the pack; before a
// batch overwrites bytes that a redo of the batch would still have to read
// (a body moved down by less than its own length overlaps its old place),
// those bytes are copied into the journal and synced. A run that finds the
// journal puts the saved bytes back and carries on from the last batch on
// disk, so a pack stopped at any point is finished by the next run. The
// extra disk space is the journal: one batch of bytes and headers, a few
// MiB, whatever the size of msgbody.bbs.
#pragma once

#include <cstdint>
#include <string>

#include "data_dir.h"

namespace kv::inplace {

// Bytes of disk space an in-place pack needs: the journal at its largest
// and the new msgdata.bbs and msglink.bbs.
uint64_t space_needed(int64_t headers, uint64_t live_count, uint64_t live_bytes, int64_t data_length);

// A fresh in-place pack of the base in `dir`, whose bodies are in header
// order, through `head` and `body`: msghead.bbs and msgbody.bbs as the
// caller opened them for update (the pack takes them over). Prints the
// progress and the result line; returns the exit status.
int pack(DataDir& dir, os::FileHandle head, os::FileHandle body, bool quiet);

// Finishes the in-place pack whose journal stands in `dir`. Prints the
// progress and the result line; returns the exit status. A journal that is
// damaged, or that does not match the files, is refused with nothing
// changed.
int finish(DataDir& dir, bool quiet);

// What the journal of an unfinished pack in `dir` allows, read only: the
// pack can be finished; the journal is damaged; or the files are not those
// it packs, in the state it recorded (a base restored from a backup with
// the journal left, or another base's journal).
enum class JournalState { kFinishable, kDamaged, kOtherBase };
JournalState examine(DataDir& dir);

}  // namespace kv::inplace
