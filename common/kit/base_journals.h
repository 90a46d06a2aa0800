// The journals of the message base: the swaps a crash may leave half done
// (a pack through new files, a repair, a change by kvmsg) and an in-place pack of kvcrunch2
// that has not finished. While the in-place pack's journal stands in the
// data directory, msghead.bbs and msgbody.bbs are part packed and only
// kvcrunch2 may change the message base.
#pragma once

#include <string>
#include <string_view>

#include "data_dir.h"
#include "journal.h"

namespace kv {

// The journal of a pack of the message base.
constexpr const char* kPackJournal = "kvcrunch2.jnl";
// The journal of a repair: kvrepair's four new files swapped in together.
constexpr const char* kRepairJournal = "kvrepair.jnl";
// The journal of a clean: kvprune2's changed files swapped in together.
constexpr const char* kPruneJournal = "kvprune2.jnl";
// The attached files a clean deletes once its change is on disk (kvprune2
// reads and removes it; see cleaner/base.cpp).
constexpr const char* kPruneDeletions = "kvprune2.del";
// The journal of a change made by hand with kvmsg (undelete, post, ...).
constexpr const char* kMsgJournal = "kvmsg.jnl";

// The journals of swaps, each with the job it finishes (for messages).
struct SwapJournal {
  const char* name;
  const char* job;
};
constexpr SwapJournal kSwapJournals[] = {
    {kPackJournal, "pack"}, {kRepairJournal, "repair"}, {kPruneJournal, "clean"}, {kMsgJournal, "kvmsg change"}};

// What a swap journal of the message base may name: the base's files and
// msgread.bbs, the new header and body files of a pack also under their
// old names msghead.bak and msgbody.bak.
const SwapNames& base_swap_names();
// Looks for swap journal `name` of the message base and reads it.
inline JournalFound find_base_journal(const Directory& dir, const std::string& name, Journal* j) {
  return find_journal(dir, name, base_swap_names(), j);
}

// The in-place pack's journal in the data directory.
constexpr const char* kInPlaceJournal = "kvinplace.jnl";

// The refusal of a program that writes the message base.
constexpr const char* kUnfinishedPackRefusal =
    "Error: An in-place pack of the message base is unfinished.  Run kvcrunch2 -p to finish it first; "
    "nothing was changed.\n";

// True when an in-place pack is unfinished in data directory `dir`.
bool in_place_pack_unfinished(const std::string& dir);
bool in_place_pack_unfinished(const DataDir& dir);

// What a program that writes the message base does first: finishes the
// pack, repair or clean a journal names, then, with no change under way, removes
// the temporary files (<name>.kvtmp) of the message base's files and
// journals that runs cut short left. Fills `said` with the console line that
// tells of a finished swap, or of one undone before any rename (empty when
// there was none). False, with `err` set, when a journal is damaged or does
// not match the files (nothing was changed) or the swap could not be
// finished.
bool finish_unfinished_swap(DataDir& dir, std::string* said, std::string* err);

// The refusal of a dry run that finds a change of the base under way (a
// journal of a swap, an unfinished in-place pack): the real run would
// finish it first, and a dry run writes nothing. `command` is how the
// operator runs the real run ("kvcrunch2 -p"). Empty when there is none.
std::string dry_run_refusal(const DataDir& dir, std::string_view command);

}  // namespace kv
