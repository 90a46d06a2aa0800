#include "journal.h"

#include <cinttypes>
#include <cstdio>

#include "bytes.h"
#include "frame.h"
#include "unfinished.h"

namespace kv {

namespace {

constexpr const char* kMagic = "KVJOURNAL 1\n";
// A journal is a few short lines; anything longer is not one of ours.
constexpr int64_t kMaxJournal = 64 * 1024;

uint32_t fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// A name of the journal's own making: no spaces, no separators, not empty.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == ' ' || c == '/' || c == '\n' || c == '\0') return false;
  return true;
}

bool parse(const std::string& text, Journal* j) {
  if (text.compare(0, std::string(kMagic).size(), kMagic) != 0) return false;
  size_t end_line = text.rfind("END ");
  if (end_line == std::string::npos || text.back() != '\n') return false;
  if (text.substr(end_line) != format("END %08x\n", fnv1a(text.substr(0, end_line)))) return false;
  size_t at = std::string(kMagic).size();
  while (at < end_line) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b) return false;
    JournalEntry e{line.substr(0, a), line.substr(a + 1, b - a - 1), 0};
    std::string digits = line.substr(b + 1);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    e.length = static_cast<int64_t>(std::stoll(digits));
    if (!plain_name(e.temp) || !plain_name(e.final_name)) return false;
    j->entries.push_back(e);
  }
  return !j->entries.empty();
}

}  // namespace

void Journal::add(const std::string& temp, const std::string& final_name, int64_t length) {
  entries.push_back(JournalEntry{temp, final_name, length});
}

bool Journal::write(DataDir& dir, const std::string& name) const {
  std::string text = kMagic;
  for (const JournalEntry& e : entries) text += e.temp + " " + e.final_name + " " + std::to_string(e.length) + "\n";
  text += format("END %08x\n", fnv1a(text));
  if (write_whole_file(dir, name, text.data(), text.size())) return true;
  int error = errno;
  if (dir.exists(name)) dir.remove_durably(name);
  errno = error;
  return false;
}

bool Journal::complete(DataDir& dir) const {
  for (const JournalEntry& e : entries) {
    Place p;
    if (!p.resolve(dir, e.final_name)) return false;
    if (p.dir().exists(e.temp)) {
      if (p.dir().length(e.temp) != e.length) return false;
    } else if (p.dir().length(p.name()) != e.length) {
      return false;
    }
  }
  return true;
}

bool Journal::roll_forward(DataDir& dir, size_t* failed) const {
  size_t unused;
  size_t& at = failed ? *failed : unused;
  at = entries.size();
  std::vector<Place> places(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const JournalEntry& e = entries[k];
    Place& p = places[k];
    if (!p.resolve(dir, e.final_name)) return false;
    if (p.dir().exists(e.temp) && !p.dir().rename(e.temp, p.name())) {
      at = k;
      return false;
    }
  }
  for (Place& p : places)
    if (!p.dir().sync()) return false;
  return dir.sync();
}

bool Journal::carry_out(DataDir& dir, const std::string& name, size_t* failed) const {
  if (!roll_forward(dir, failed)) return false;
  if (failed) *failed = entries.size();
  return remove_journal(dir, name);
}

JournalFound find_journal(const DataDir& dir, const std::string& name, Journal* j) {
  if (!dir.exists(name)) return JournalFound::kNone;
  int64_t length = dir.length(name);
  if (length <= 0 || length > kMaxJournal) return JournalFound::kDamaged;
  os::FileHandle f = dir.open_file(name, "rb");
  if (!f) return JournalFound::kDamaged;
  std::string text(static_cast<size_t>(length), '\0');
  if (!os::read_exact(*f, text.data(), text.size())) return JournalFound::kDamaged;
  *j = Journal{};
  return parse(text, j) ? JournalFound::kFound : JournalFound::kDamaged;
}

bool remove_journal(DataDir& dir, const std::string& name) { return dir.remove_durably(name); }

namespace {

bool finish_swap(DataDir& dir, const SwapJournal& kind, std::string* said, std::string* err) {
  Journal j;
  switch (find_journal(dir, kind.name, &j)) {
    case JournalFound::kNone:
      return true;
    case JournalFound::kDamaged:
      *err = format("Error: %s is damaged; the interrupted %s it names is left for the operator, nothing changed.\n",
                    kind.name, kind.job);
      return false;
    case JournalFound::kFound:
      break;
  }
  if (!j.complete(dir)) {
    *err = format(
        "Error: %s names an interrupted %s whose new files are incomplete or missing; it is left for the operator, "
        "nothing changed.\n",
        kind.name, kind.job);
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
  for (const SwapJournal& kind : kSwapJournals)
    if (!finish_swap(dir, kind, said, err)) return false;
  // With no change under way, a temporary file of a message base file or
  // journal is what a run cut short before its commit point left: nothing
  // names it, so it goes. (Only those: kvcalls and kvhours replace their
  // files under locks of their own, and may be at work right now.)
  if (!dir.exists(kInPlaceJournal)) {
    for (const std::string& left : dir.find_all(std::string("*") + std::string(kTempSuffix))) {
      std::string_view name = std::string_view(left).substr(0, left.size() - kTempSuffix.size());
      for (const char* ours :
           {"msghead.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs", kPackJournal, kRepairJournal, kMsgJournal, kInPlaceJournal})
        if (equal_ignore_case(name, ours)) dir.remove(left);
    }
    dir.sync();
  }
  return true;
}

}  // namespace kv
