/*
 * Recovers the message base from interrupted changes before a run writes to it. Each swap journal
 * in kSwapJournals is settled in turn: finished, rolled back, or refused with an error that stops
 * the run. Leftover temporary files are removed only after every journal is settled. The in-place
 * pack's journal is only detected here, and a dry run is refused while any journal stands.
 */
#include "base_journals.h"

#include "journal.h"
#include "messages.h"
#include "os.h"

namespace kv {

bool in_place_pack_unfinished(const std::string& dir) { return os::exists(os::find_file(dir, kInPlaceJournal)); }

bool in_place_pack_unfinished(const DataDir& dir) { return dir.exists(kInPlaceJournal); }

const SwapNames& base_swap_names() {
  static const SwapNames names{{"msghead.bbs", "msgbody.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs"},
                               {{"msghead.bbs", "msghead.bak"}, {"msgbody.bbs", "msgbody.bak"}}};
  return names;
}

namespace {

// The way on from a journal that cannot be applied.
const char* const kSetAsideHint = "Restore the message base from a backup, then run kvcrunch2 --set-aside-journal.\n";

bool finish_swap(DataDir& dir, const SwapJournal& kind, std::string* said, std::string* err) {
  Journal j;
  // No journal means nothing to finish. A damaged one stops the run before any file is touched.
  switch (find_base_journal(dir, kind.name, &j)) {
    case JournalFound::kNone:
      return true;
    case JournalFound::kDamaged:
      *err = format("Error: %s is damaged; the interrupted %s it names is left for the operator, nothing changed.\n",
                    kind.name, kind.job) +
             kSetAsideHint;
      return false;
    case JournalFound::kFound:
      break;
  }
  // Only kRollForward falls through to carry_out. A roll-back reports success on its own, and the
  // remaining states refuse.
  switch (j.examine(dir)) {
    case SwapState::kRollForward:
      break;
    case SwapState::kRollBack:
      if (!j.roll_back(dir, kind.name)) {
        *err = format("Error: Unable to undo the interrupted %s named in %s.\n", kind.job, kind.name);
        return false;
      }
      *said += format(
          "Notice: %s named an interrupted %s whose new files never all reached the disk; nothing of it was put in "
          "place, and it is undone.\n",
          kind.name, kind.job);
      return true;
    case SwapState::kIncomplete:
      *err = format(
                 "Error: %s names an interrupted %s whose new files are incomplete or missing; it is left for the "
                 "operator, nothing changed.\n",
                 kind.name, kind.job) +
             kSetAsideHint;
      return false;
    case SwapState::kOtherBase:
      *err = format(
          "Error: %s does not match the message base (the base was restored from a backup, or the journal is "
          "another base's); nothing changed.  With the base restored, run kvcrunch2 --set-aside-journal.\n",
          kind.name);
      return false;
  }
  if (!j.carry_out(dir, kind.name)) {
    *err = format("Error: Unable to finish the interrupted %s named in %s.\n", kind.job, kind.name);
    return false;
  }
  *said += format("Finished the interrupted %s named in %s.\n", kind.job, kind.name);
  return true;
}

}  // namespace

bool finish_unfinished_swap(DataDir& dir, std::string* said, std::string* err) {
  said->clear();
  // The first journal that cannot be settled ends the loop and leaves later journals untouched;
  // said keeps the lines of those already finished.
  for (const SwapJournal& kind : kSwapJournals)
    if (!finish_swap(dir, kind, said, err)) return false;
  // With no change under way, a temporary file of a message base file or
  // journal is what a run cut short before its commit point left: nothing
  // names it, so it goes. (Only those: kvcalls and kvhours replace their
  // files under locks of their own, and may be at work right now.)
  if (!in_place_pack_unfinished(dir))
    remove_leftovers(dir, {"msghead.bbs", "msgbody.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs", kPackJournal,
                           kRepairJournal, kPruneJournal, kPruneDeletions, kMsgJournal, kInPlaceJournal});
  return true;
}

std::string dry_run_refusal(const DataDir& dir, std::string_view command) {
  // Only the journal file's presence is tested, not its content, and the first one in
  // kSwapJournals order names the refusal.
  for (const SwapJournal& j : kSwapJournals)
    if (dir.exists(j.name))
      return std::string("Error: An interrupted ") + j.job + " of the message base is recorded in " + j.name +
             "; a dry run does not finish it.  Run " + std::string(command) +
             " without --dry-run to finish it first; nothing was changed.\n";
  if (in_place_pack_unfinished(dir)) return kUnfinishedPackRefusal;
  // An empty string tells the caller the dry run may go on.
  return std::string();
}

}  // namespace kv
