// kvcheck: the read-only message base checker.
//
// Checks the whole message base (msghead.bbs and the files tied to it, the
// area list, the lastread file and config.bbs) and reports every fault it
// finds, with the program of the suite that mends it. It opens every data
// file read-only and never writes, renames or deletes one, so a batch file
// can run it before and after maintenance; the one file it may create is
// its lock, kvbase.lck.
//
// Usage: kvcheck [-q] [-m]  -q: the summary and the verdict only
//                           -m: a line "Mend: ..." after the verdict, for
//                               scripts (kvnightly reads it)
// Any other argument stops the run with status 2 before a file is opened;
// -h, -?, --help and --version answer without touching a file.
//
// Findings, one a line, the summary table and the verdict go to standard
// output, the banner to standard error. A finding is an error, a notice
// (allowed: the base works, but something is stale or odd) or information.
// Classes:
//   1 record counts     msghead.bbs against msglink.bbs; partial records
//   2 link index        every LinkRecord against its header
//   3 message counts    msgdata.bbs against the headers
//   4 local numbers     1, 2, 3, ... per area in file order
//   5 areas             live messages of areas msgarea.bbs does not list
//   6 reply chains      links of live messages
//   7 message bodies    ranges in msgbody.bbs, overlaps, order, totals
//   8 lastread pointers msgread.bbs against userlist.bbs and the counts
//   9 configuration     the layout of config.bbs
// Exit status: 0 no error found (notices allowed), 1 errors found, 2 the
// check could not be made (msghead.bbs, msglink.bbs or msgdata.bbs missing
// or unreadable, or memory short).
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "base_journals.h"
#include "base_lock.h"
#include "exit_status.h"
#include "findings.h"
#include "frame.h"
#include "header.h"
#include "inplace.h"
#include "os.h"

namespace kv::check {

namespace {

std::string mend_text(unsigned mend) {
  std::string text;
  for (size_t i = 0; i < std::size(kMenderNames); ++i) {
    if (!(mend & (1u << i))) continue;
    if (!text.empty()) text += ", then ";
    text += kMenderNames[i];
  }
  return text.empty() ? "none" : text;
}

// Records one finding of class `cls`.
void add(Report& r, Class cls, Kind kind, const std::string& text, unsigned mend) {
  ClassFindings& c = r.classes[class_slot(cls)];
  std::string line = (kind == Kind::kError ? "error " : kind == Kind::kNotice ? "notice " : "info ");
  line += std::to_string(class_number(cls)) + ": " + text;
  if (kind != Kind::kInfo) line += " [mend: " + mend_text(mend) + "]";
  line += "\n";
  if (kind == Kind::kError) {
    if (c.errors.size() < kShownPerClass) c.errors.push_back(line);
    ++c.error_count;
    if (mend == kByNone) ++r.unmended;
    r.menders |= mend;
  } else if (kind == Kind::kNotice) {
    if (c.notices.size() < kShownPerClass) c.notices.push_back(line);
    ++c.notice_count;
  } else {
    c.infos.push_back(line);
  }
}

}  // namespace

void error(Report& r, Class cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kError, text, mend); }
void notice(Report& r, Class cls, const std::string& text, unsigned mend) { add(r, cls, Kind::kNotice, text, mend); }
void info(Report& r, Class cls, const std::string& text) { add(r, cls, Kind::kInfo, text, kByNone); }

// Ends the run when the check cannot be made.
[[noreturn]] void cannot_check(const std::string& text) {
  die(stdout, text + "Verdict: the check could not be made.\n", kExitCannotCheck);
}

// The same for a file that cannot be opened or read: the detail line
// (errno of the failing call) follows the message.
[[noreturn]] void cannot_check_file(const std::string& text, const std::string& path) {
  int error = errno;
  cannot_check(text + file_error_detail(path, error));
}

// Reports bytes after the last whole record of a record file.
void check_tail(Report& r, const char* file, int64_t length, int64_t header, size_t size, const char* what,
                unsigned mend) {
  int64_t rest = length < header ? 0 : (length - header) % static_cast<int64_t>(size);
  if (rest != 0)
    error(r, Class::kRecordCounts,
          format("%s: %lld byte%s after the last whole %s", file, static_cast<long long>(rest), plural(rest), what),
          mend);
}

// Opens one of the three files without which no check can be made.
os::FileHandle open_required(const DataDir& dir, const char* name, int64_t& length) {
  std::string path = dir.label(dir.find(name));
  os::FileHandle f = dir.open_file(name, "rb");
  if (!f) cannot_check_file(format("Error: Unable to find/open %s\n", name), path);
  length = os::length(*f);
  if (length < 0) cannot_check_file(format("Error: Unable to read %s\n", name), path);
  return f;
}

// Opens a file the check can do without: null (`length` -1) when it is
// missing, and then `missing`, when given, is a notice of class `cls`. One
// that is there but cannot be opened (a FIFO or a device in its place, say)
// stops the check as a required file does.
os::FileHandle open_optional(const Base& b, Report& r, const char* name, Class cls, const char* missing,
                             int64_t& length) {
  std::string found = b.files.find(name);
  os::FileHandle f = b.files.open_file(found, "rb");
  if (!f && b.files.exists(found))
    cannot_check_file(format("Error: Unable to find/open %s\n", name), b.files.label(found));
  length = f ? os::length(*f) : -1;
  if (f && length < 0) cannot_check_file(format("Error: Unable to read %s\n", name), b.files.label(found));
  if (!f && missing) notice(r, cls, missing, kByNone);
  return f;
}

namespace {

const char* const kUsage =
    "Usage is: kvcheck [-q] [-m]\n"
    "\t-q   Quiet...show the summary and the verdict only.\n"
    "\t-m   Mend line...after the verdict, name the programs that mend\n"
    "\t     what was found, for scripts (\"Mend: kvrepair kvthread2\").\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

// The findings class by class, errors first, at most kShownPerClass lines a class.
void print_findings(const Report& r) {
  for (const ClassRow& row : kClassTable) {
    const ClassFindings& c = r.classes[class_slot(row.cls)];
    for (const std::string& line : c.infos) put_text(stdout, line);
    size_t shown = 0;
    for (const std::string& line : c.errors) {
      put_text(stdout, line);
      ++shown;
    }
    size_t notices_shown = 0;
    for (const std::string& line : c.notices) {
      if (shown >= kShownPerClass) break;
      put_text(stdout, line);
      ++shown;
      ++notices_shown;
    }
    long more_errors = c.error_count - static_cast<long>(c.errors.size());
    long more_notices = c.notice_count - static_cast<long>(notices_shown);
    std::string more;
    if (more_errors > 0) more = format("%ld more error%s", more_errors, plural(more_errors));
    if (more_notices > 0)
      more += (more.empty() ? "" : " and ") + format("%ld more notice%s", more_notices, plural(more_notices));
    if (!more.empty()) put_text(stdout, format("more %d: ", class_number(row.cls)) + more + " not listed\n");
  }
}

// The line of -m: the programs that mend the errors found, in the order to
// run them, one word each, or "none". Scripts read it instead of the
// verdict's wording.
std::string mend_line(unsigned menders) {
  std::string line = "Mend:";
  for (size_t i = 0; i < std::size(kMenderNames); ++i)
    if (menders & (1u << i)) line += std::string(" ") + kMenderNames[i];
  return line + (menders == 0 ? " none\n" : "\n");
}

// The summary table and the verdict (and with -m the mend line); returns
// the exit status.
int print_summary(const Report& r, bool quiet, bool mend) {
  if (!quiet) put_text(stdout, "\n");
  put_text(stdout, "Class                  Errors  Notices  Mended by\n");
  long errors = 0, notices = 0;
  for (const ClassRow& row : kClassTable) {
    const ClassFindings& c = r.classes[class_slot(row.cls)];
    put_text(stdout, format("%d %-19s %7ld  %7ld  %s\n", class_number(row.cls), row.name, c.error_count, c.notice_count,
                            row.menders));
    errors += c.error_count;
    notices += c.notice_count;
  }
  std::string verdict = format("Verdict: %ld error%s, %ld notice%s", errors, plural(errors), notices, plural(notices));
  unsigned menders = 0;
  if (errors == 0) {
    verdict += ": the message base is sound.\n";
  } else {
    menders = r.menders;
    // Deleting the messages of unknown areas breaks their chains: kvrepair asks for kvthread2 after it.
    if (r.classes[class_slot(Class::kAreas)].error_count > 0) menders |= kByThread;
    if (menders != 0) verdict += "; run " + mend_text(menders);
    if (r.unmended > 0)
      verdict += format("; %ld error%s no program of the suite mends", r.unmended, plural(r.unmended));
    if (r.set_aside)
      verdict += ": restore the message base from a backup if it is not, then run kvcrunch2 --set-aside-journal";
    verdict += ".\n";
  }
  if (mend) verdict += mend_line(menders);
  put_text(stdout, verdict);
  return errors == 0 ? 0 : 1;
}

}  // namespace

}  // namespace kv::check

int main(int argc, char** argv) {
  using namespace kv;
  using namespace kv::check;
  handle_help_and_version(argc, argv, "kvcheck", kUsage);
  bool quiet = false, mend = false;
  for (int i = 1; i < argc; ++i) {
    if (option_is(argv[i], "q"))
      quiet = true;
    else if (option_is(argv[i], "m"))
      mend = true;
    else
      die(stderr, invalid_option_text("kvcheck", argv[i]), kExitUsage);
  }
  print_banner("KVCHECK", 1, 0, "Dec 12 2026", "Korvane BBS Message Base Checker");

  try {
    Base base;
    Report report;
    if (!base.files.open(data_directory()))
      cannot_check_file("Error: Unable to find/open msghead.bbs\n", base.files.label("msghead.bbs"));
    // Shared: other checks may read along, a run that changes the base may not.
    RunLock lock;
    die_unless_ok(stdout, take_base_lock(lock, base.files, LockMode::Shared, "kvcheck"));
    // A pack cut short leaves a half-swapped base: that is the one finding
    // until it is finished.
    if (check_unfinished_pack(base, report)) {
      if (!quiet) print_findings(report);
      int status = print_summary(report, quiet, mend);
      std::fflush(stdout);
      return status;
    }
    // Halfway through a pack in place, the files are the pack's, not the
    // base's: the one finding is the pack, and kvcrunch2 finishes it.
    if (in_place_pack_unfinished(base.files)) {
      switch (inplace::examine(base.files)) {
        case inplace::JournalState::kFinishable:
          error(report, Class::kRecordCounts,
                format("%s: an in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed and the other "
                       "checks are skipped",
                       kInPlaceJournal),
                kByCrunch);
          break;
        case inplace::JournalState::kDamaged:
          error(report, Class::kRecordCounts,
                format("%s: the journal of an unfinished in-place pack is damaged; the other checks are skipped",
                       kInPlaceJournal),
                kByNone);
          report.set_aside = true;
          break;
        case inplace::JournalState::kOtherBase:
          error(report, Class::kRecordCounts,
                format("%s: the journal of an unfinished in-place pack does not match the message base; the other "
                       "checks are skipped",
                       kInPlaceJournal),
                kByNone);
          report.set_aside = true;
          break;
      }
      if (!quiet) print_findings(report);
      int status = print_summary(report, quiet, mend);
      std::fflush(stdout);
      return status;
    }
    int64_t head_length = 0, link_length = 0, data_length = 0;
    os::FileHandle head = open_required(base.files, "msghead.bbs", head_length);
    os::FileHandle link = open_required(base.files, "msglink.bbs", link_length);
    os::FileHandle data = open_required(base.files, "msgdata.bbs", data_length);

    load_headers(*head, head_length, base, report);
    check_links(*link, link_length, base, report);
    check_counts(*data, data_length, base, report);
    head.reset();
    link.reset();
    data.reset();
    check_local_numbers(base, report);
    check_areas(base, report);
    check_chains(base, report);
    check_bodies(base, report);
    check_lastread(base, report);
    check_config(base, report);

    if (!quiet) print_findings(report);
    int status = print_summary(report, quiet, mend);
    std::fflush(stdout);
    return status;
  } catch (const std::bad_alloc&) {
    cannot_check("Error: Out of memory.\n");
  }
}
