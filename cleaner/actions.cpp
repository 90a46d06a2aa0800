// kvprune2: the actions of the command line, applied to the base in
// memory: the kills of each policy, the renumbering of the survivors and
// of the lastread pointers.
#include "run.h"

namespace kvprune2 {

// ---------------------------------------------------------------------------
// The actions, applied to the files in memory.

// The reason a dry run gives for a kill by the policy.
const char* policy_reason(Policy p) {
  switch (p) {
    case Policy::kKillAll:
      return "all";
    case Policy::kAge:
      return "age";
    case Policy::kKeepNewest:
      return "count";
    case Policy::kReceived:
      return "received";
  }
  return "";
}

// State of one policy run on one area.
struct AreaRun {
  Policy policy = Policy::kKillAll;
  int16_t area = 0;
  DataHeader counts;
  bool has_entry = false;
  int64_t entry_pos = 0;
  AreaCount entry;
  uint16_t killed = 0;
  bool renumbered = false;  // some survivor's number changed
  int next_number = 1;      // the next survivor's new number
  int64_t to_kill = 0;      // keep newest: the first messages of the area to kill
  int64_t position = 0;     // position of the current message within the area
  uint16_t today = 0;       // age: today's day number
  bool attachers_ready = false;
  std::unordered_map<std::string, int> attachers;  // live attachers per lower-case name
  // A policy file's protections, by header (from 0): a protected message is
  // kept, and noted in `spared` when the policy would have killed it.
  const std::vector<Guard>* guards = nullptr;
  std::vector<uint8_t>* spared = nullptr;
};

void set_header(Run& run, long n, const HeaderRecord& h) {
  put_header(run.head.bytes, n, h);
  run.head.changed = true;
}

// Notes the attached file `name` for deletion when no other live message
// of the area attaches it. Unsafe names are refused; a missing file says
// nothing.
void remove_attachment(Run& run, AreaRun& ar, const std::string& name) {
  if (!ar.attachers_ready) {
    ar.attachers = count_attachers(run, ar.area);
    ar.attachers_ready = true;
  }
  if (ar.attachers[ascii_lower(name)] >= 2) return;
  if (!plain_file_name(name)) {
    if (!run.quiet) progress(run, "and file-attach file " + name + " - Refused!\n");
    return;
  }
  std::string found = find_attached_file(run, name);
  if (found.empty()) return;
  forget_attached_file(run, found);
  run.deletions.push_back(Deletion{ar.area, name, found, ""});
  if (!run.quiet)
    run.console.push_back(Line{false, "and file-attach file " + name + " ", static_cast<int>(run.deletions.size() - 1)});
}

// Takes header `h` out of its reply chain: its neighbours are joined
// around it. Links outside 1..total_messages (or past the end of the header
// file) are reported and not followed.
void unlink_reply_chain(Run& run, const AreaRun& ar, const HeaderRecord& h) {
  int16_t prev = header_prev_reply(h), next = header_next_reply(h);
  int64_t limit = std::min<int64_t>(ar.counts.total_messages, static_cast<int64_t>(run.areas.size()));
  HeaderRecord other;
  if (prev != 0) {
    if (prev >= 1 && prev <= limit && get_header(run.head.bytes, prev, other)) {
      set_header_next_reply(other, next);
      set_header(run, prev, other);
    } else {
      announce(run, "\n  * Warning: Invalid prev message " + num(prev) + " during delete.");
    }
  }
  if (next != 0) {
    if (next >= 1 && next <= limit && get_header(run.head.bytes, next, other)) {
      set_header_prev_reply(other, prev);
      set_header(run, next, other);
    } else {
      announce(run, "\n  * Warning: Invalid next message " + num(next) + " during delete.");
    }
  }
}

// The kill step for header `r` (from 0) of the area: deleted flag, reply
// chain, attached file, link record, DataHeader and the area's count.
void kill_message(Run& run, AreaRun& ar, size_t r, HeaderRecord& h) {
  long n = static_cast<long>(r + 1);
  if (run.preview.on)
    run.preview.killed.push_back(
        Preview::Kill{ar.area, n, run.preview.old_local[r], policy_reason(ar.policy)});
  if (!run.quiet) progress(run, "\r  Killing " + num(n) + " ");
  bool attached = (header_flags(h) & kFlagFileAttach) != 0;
  std::string subject = header_subject(h);
  if (attached) remove_attachment(run, ar, subject);
  set_header_deleted(h);
  unlink_reply_chain(run, ar, h);

  set_header_local_number(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
  set_header(run, n, h);

  LinkRecord l;
  if (get_link(run.link.bytes, n, l)) {
    set_link_flags(l, link_flags(l) | kFlagDeleted);
    put_link(run.link.bytes, n, l);
    run.link.changed = true;
  }

  ar.counts.deleted_messages = static_cast<int16_t>(ar.counts.deleted_messages + 1);
  put_data_header(run.data.bytes, ar.counts);
  run.data.changed = true;

  run.areas[r] = 0;
  if (attached && ar.attachers_ready) --ar.attachers[ascii_lower(subject)];
  if (ar.entry.message_count > 0) ar.entry.message_count = static_cast<int16_t>(ar.entry.message_count - 1);
  if (ar.has_entry) put_area_count(run.data.bytes, ar.entry_pos, ar.entry);
}

// Prepares the policy run; false when there is nothing to do (keep newest
// on an area that holds no more than the keep count).
bool prepare_policy(Run& run, AreaRun& ar) {
  if (ar.policy == Policy::kAge) ar.today = day_number(run.today);
  if (ar.policy == Policy::kKeepNewest) {
    int64_t m = std::count(run.areas.begin(), run.areas.end(), ar.area);
    if (m <= run.keep_count) return false;
    ar.to_kill = m - run.keep_count;
  }
  return true;
}

// The policy's one decision: kill this message of the area? Survivors are
// numbered 1, 2, 3, ... in file order under every policy.
bool policy_kills(const Run& run, const AreaRun& ar, const HeaderRecord& h) {
  switch (ar.policy) {
    case Policy::kKillAll:
      return true;
    case Policy::kAge:
      return static_cast<int16_t>(ar.today - day_number(header_msg_date(h))) > run.kill_period;
    case Policy::kReceived:
      return (header_flags(h) & kFlagReceived) != 0;
    case Policy::kKeepNewest:
      return ar.position < ar.to_kill;
  }
  return false;
}

// Keeps header `n` (from 1): notes its new number, the next in file order,
// and sets it when it differs from the old one.
void keep_message(Run& run, AreaRun& ar, long n, HeaderRecord& h) {
  if (!run.quiet) progress(run, "\r  Keeping " + num(n) + " ");
  int16_t old_local = header_local_number(h);
  int16_t new_local = static_cast<int16_t>(ar.next_number++);
  note_survivor(run.renumber, old_local, new_local);
  if (new_local == old_local) return;
  ar.renumbered = true;
  set_header_local_number(h, new_local);
  set_header(run, n, h);
}

// Moves every user's pointer for the area into the new numbering through
// the area's number map.
void renumber_lastread(Run& run, AreaRun& ar) {
  int slot = lastread_slot(run.lastread_areas, ar.area);
  if (slot < 0) return;
  finish_number_map(run.renumber);
  int64_t n = run.lastread_areas.area_count;
  for (int64_t u = 0; u < run.users; ++u) {
    int64_t offset = lastread_pointer_offset(n, u, slot);
    int16_t p = 0;
    if (!get_lastread_pointer(run.lastread.bytes, offset, p)) break;
    int16_t mapped = map_pointer(run.renumber, p);
    if (mapped == p) continue;
    put_lastread_pointer(run.lastread.bytes, offset, mapped);
    run.lastread.changed = true;
  }
}

// A message of the area whose link record and header name different areas
// would be cleaned by the wrong area's rule (or escape its own): the run
// stops before anything is written.
void refuse_areas_out_of_step(Run& run, int16_t area) {
  for (size_t k = 0; k < run.areas.size(); ++k) {
    const uint8_t* h = run.head.bytes.data() + k * kHeaderSize;
    const uint8_t* l = run.link.bytes.data() + k * kLinkSize;
    int16_t by_link = link_area(l), by_header = header_area(h);
    if (by_link == by_header || (by_link != area && by_header != area)) continue;
    if (link_deleted(l) && header_deleted(h)) continue;
    fatal(run, "Error: Message " + num(static_cast<long long>(k + 1)) + " is in area " + num(by_header) +
                   " by msghead.bbs but in area " + num(by_link) +
                   " by msglink.bbs.  Run kvrepair to mend the base first; nothing was changed.\n");
  }
}

// One policy run on one area: kills what the policy selects, renumbers the
// survivors, fixes the lastread pointers and notes the summary.
void clean_area(Run& run, Policy policy, int16_t area, const std::vector<Guard>* guards,
                std::vector<uint8_t>* spared) {
  refuse_areas_out_of_step(run, area);
  run.preview.areas.insert(area);
  AreaRun ar;
  ar.policy = policy;
  ar.guards = guards;
  ar.spared = spared;
  ar.area = area;
  if (!get_data_header(run.data.bytes, ar.counts)) ar.counts = DataHeader{};
  ar.has_entry = find_area_count(run.data.bytes, area, ar.entry_pos, ar.entry);
  if (!prepare_policy(run, ar)) return;
  start_number_map(run.renumber, static_cast<int64_t>(run.areas.size()));

  HeaderRecord h;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    long n = static_cast<long>(r + 1);
    if (run.areas[r] != area) {
      if (!run.quiet) progress(run, "\r  Skipping " + num(n));
      continue;
    }
    get_header(run.head.bytes, n, h);
    if (ar.guards != nullptr && (*ar.guards)[r] != Guard::kNone) {
      // Protected: kept in its place. It does not advance the position, so
      // the keep count's kills fall on the unprotected messages.
      if (policy_kills(run, ar, h)) (*ar.spared)[r] = 1;
      keep_message(run, ar, n, h);
      continue;
    }
    if (policy_kills(run, ar, h)) {
      note_old_number(run.renumber, header_local_number(h));
      kill_message(run, ar, r, h);
      ++ar.killed;
    } else {
      keep_message(run, ar, n, h);
    }
    ++ar.position;
  }
  if (run.areas.empty()) return;
  // Pointers move whenever numbers did: after kills, and after a run that
  // only closed the gaps the BBS left.
  if (ar.killed > 0 || ar.renumbered) renumber_lastread(run, ar);
  progress(run, "\r  * Killed " + num(ar.killed) + " message" + plural(ar.killed) + " in area " + num(area) +
                    ".....\n");
}

// Notes the areas msgarea.bbs lists, read once, at the first action.
void load_listed_areas(Run& run) {
  run.listed_loaded = true;
  std::string path = run.base.label(run.base.find("msgarea.bbs"));
  os::FileHandle f = run.base.open_file("msgarea.bbs", "rb");
  int error = errno;
  int64_t length = f ? os::length(*f) : -1;
  Bytes bytes(static_cast<size_t>(std::max<int64_t>(length, 0)), 0);
  if (!f || length < 0 || !os::read_at(*f, bytes.data(), bytes.size(), 0)) {
    if (f) error = errno;
    run.areas_unchecked = true;
    announce(run, "Warning: msgarea.bbs cannot be read; the areas of the command line are not checked against it.\n" +
                      file_error_detail(path, error));
    return;
  }
  for (size_t at = 0; at + kAreaSize <= bytes.size(); at += kAreaSize) run.listed.insert(area_number(bytes.data() + at));
}

// An action on an area msgarea.bbs does not list still runs (a base may
// hold areas the area file has lost), with a warning; the run ends with
// status 3.
void warn_unlisted_area(Run& run, int16_t area) {
  if (!run.listed_loaded) load_listed_areas(run);
  if (run.areas_unchecked || run.listed.count(area)) return;
  run.areas_unchecked = true;
  announce(run, "Warning: Message area " + num(area) +
                    " is not listed in msgarea.bbs; its messages are cleaned all the same.\n");
}

// Second pass over the arguments: the actions, in command-line order. Run
// first with `perform` false, before the base is touched, it only reports
// the errors of the line; with `perform`, each action runs.
void run_actions(Run& run, int argc, char** argv, bool perform) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_option(arg)) continue;
    char letter = ascii_lower(arg[1]);
    if (letter == 'd' || letter == 'n' || letter == 'q') continue;
    if (letter != 'k') {
      invalid_argument(run, arg);
      continue;
    }
    char kind = ascii_lower(arg[2]);
    if ((kind != 'a' && kind != 'd' && kind != 'n' && kind != 'r') || !is_digit(arg[3])) {
      invalid_argument(run, arg);
      continue;
    }
    int64_t value = read_number(arg + 3);
    if (value == 0 || value >= kAreaLimit) {
      refuse(run, "Error: Message area " + typed_number(arg + 3) + " cannot exist!\n");
      continue;
    }
    if ((kind == 'd' && run.kill_period == 0) || (kind == 'n' && run.keep_count == 0)) {
      refuse(run, "Error: A kill period has not been specified!\n");
      continue;
    }
    if (!perform) continue;
    int16_t area = static_cast<int16_t>(value);
    Policy policy = Policy::kReceived;
    switch (kind) {
      case 'a':
        announce(run, "Killing ALL messages in message area " + num(area) + "\n");
        policy = Policy::kKillAll;
        break;
      case 'd':
        announce(run, "Killing messages older than " + num(run.kill_period) + " days in message area " + num(area) +
                          "\n");
        policy = Policy::kAge;
        break;
      case 'n':
        announce(run, "Killing messages keeping " + num(run.keep_count) + " messages in message area " + num(area) +
                          "\n");
        policy = Policy::kKeepNewest;
        break;
      case 'r':
        announce(run, "Killing all received messages in message area " + num(area) + "\n");
        break;
    }
    warn_unlisted_area(run, area);
    clean_area(run, policy, area);
  }
}

}  // namespace kvprune2
