// kvmsg: the read-only views (areas, list, show, export).

#include "kvmsg.h"

namespace kvmsg {

// -------------------------------------------------------------------------
// areas

struct AreaRow {
  // One row of the areas view: area_rows fills the counts, bytes, dates and highest, then
  // count_readers sets lastread and read_to_end. The field repeats the map key so that a row still
  // names its area when copied out, and the total row leaves it at 0.
  int16_t area = 0;
  // Each message lands in exactly one of these, chosen by its deleted flag.
  long live = 0, deleted = 0;
  uint64_t live_bytes = 0, deleted_bytes = 0;
  // Only dates that real_date accepts move these, so an area whose live messages all lack a real
  // date keeps 0 here and shows "-".
  uint16_t oldest = 0, newest = 0;  // valid dates of live messages, 0: none
  int16_t highest = 0;              // highest local number of a live message
  // True when msgread.bbs lists this area in its header, even if no user has read it.
  bool lastread = false;
  // Number of user pointer blocks whose pointer for this area is at or above highest; it is only
  // counted while the area has live messages.
  long read_to_end = 0;
};

// Converts both packed dates into std::chrono calendar days and subtracts them, so a newest date
// of yesterday gives 1 and a date after today gives a negative count. The month and day are cast
// because the chrono month and day types take unsigned values.
long days_since(uint16_t date) {
  using namespace std::chrono;
  DateParts t = unpack_date(today_packed_date()), d = unpack_date(date);
  sys_days today{year(t.year) / month(static_cast<unsigned>(t.month)) / day(static_cast<unsigned>(t.day))};
  sys_days then{year(d.year) / month(static_cast<unsigned>(d.month)) / day(static_cast<unsigned>(d.day))};
  return static_cast<long>((today - then).count());
}

// Users of the lastread file: the pointer blocks, no more than userlist.bbs has users.
void count_readers(Base& b, std::map<int16_t, AreaRow>& rows) {
  // A missing msgread.bbs leaves every row with lastread false and read_to_end 0.
  os::FileHandle f = b.files.open_file(b.files.find("msgread.bbs"), "rb");
  if (!f) return;
  int64_t length = os::length(*f);
  LastreadFile lr;
  // The file's header supplies area_count and the area order of the pointer blocks; an unknown
  // length, an unreadable header or no areas ends the count here.
  if (length < 0 || !read_lastread_areas(*f, lr) || lr.area_count <= 0) return;
  int64_t users = lastread_users_in_file(length, lr.area_count);
  int64_t listed = b.files.length(b.files.find("userlist.bbs"));
  // A negative length means userlist.bbs gives no limit, and the block count from msgread.bbs
  // stands.
  if (listed >= 0) users = std::min(users, record_count(listed, kUserSize));
  // Maps each position in a pointer block to the row of the area at that position, or null where
  // the area has no row or was already taken.
  std::vector<AreaRow*> slot(lr.areas.size(), nullptr);
  std::map<int16_t, bool> seen;
  for (size_t i = 0; i < lr.areas.size(); ++i) {
    auto it = rows.find(lr.areas[i]);
    if (it == rows.end() || seen[lr.areas[i]]) continue;  // only an area's first slot is used
    seen[lr.areas[i]] = true;
    it->second.lastread = true;
    slot[i] = &it->second;
  }
  // Every user block holds one 16-bit pointer per area, so 50 areas give blocks of 100 bytes.
  size_t block = 2 * static_cast<size_t>(lr.area_count);
  // Reads up to `users` blocks from the first user's first pointer, calling the lambda once per
  // block, and returns the number of blocks read. A pointer (signed, little-endian, at byte 2*i)
  // counts as read to the end when it is at least the area's highest live number: with highest
  // 120, a pointer of 120 counts and 119 does not.
  int64_t read =
      read_records(*f, lastread_pointer_offset(lr.area_count, 0, 0), block, users, [&](int64_t, const uint8_t* p) {
        for (size_t i = 0; i < slot.size(); ++i)
          if (slot[i] && slot[i]->live > 0 && get_s16le(p, 2 * i) >= slot[i]->highest) ++slot[i]->read_to_end;
      });
  if (read != users) warn(b, "msgread.bbs cannot be read to its end; the readers are counted in part");
}

// Seeds a row for every area in msgarea.bbs, so areas without messages show with zeros, then adds
// each message to the area it names, listed or not.
std::map<int16_t, AreaRow> area_rows(Base& b) {
  std::map<int16_t, AreaRow> rows;
  for (const auto& [area, name] : b.listed) rows[area].area = area;
  for (const Message& m : b.messages) {
    AreaRow& r = rows[m.area];
    // Needed because rows[m.area] default-constructs a row with area 0 for an area that
    // msgarea.bbs does not list.
    r.area = m.area;
    // Deleted messages only add to the deleted columns; they never move highest or the dates.
    if (m.flags & kFlagDeleted) {
      ++r.deleted;
      r.deleted_bytes += m.length;
      continue;
    }
    ++r.live;
    r.live_bytes += m.length;
    r.highest = std::max(r.highest, m.local);
    // A message without a real date still counts in live and live_bytes.
    if (!real_date(m.date)) continue;
    // 0 means unset, so the first real date is always taken.
    if (r.oldest == 0 || m.date < r.oldest) r.oldest = m.date;
    if (r.newest == 0 || m.date > r.newest) r.newest = m.date;
  }
  // Runs last, because read_to_end compares against the final highest and needs live to be
  // complete.
  count_readers(b, rows);
  return rows;
}

std::string area_label(Cp437& to, const Base& b, int16_t area) {
  auto it = b.listed.find(area);
  if (it == b.listed.end()) return "(unknown: not in msgarea.bbs)";
  return display_field(to, it->second.name) + (it->second.skip ? " (skip flag set)" : "");
}

// The retention policy file at hand: --policy FILE, else kvpolicy.cfg of
// the data directory when there is one. False when there is none, or when
// it cannot be read or has a wrong line: then a warning (each wrong line
// with its file and line number), and the areas are shown without rules.
bool load_policy(Base& b, const Options& o, PolicyFile& policy) {
  std::string label;
  os::FileHandle f;
  if (!o.policy.empty()) {
    label = o.policy;
    f = os::open_file(o.policy, "rb");
  } else {
    std::string name = b.files.find("kvpolicy.cfg");
    if (!b.files.exists(name)) return false;
    label = b.files.label(name);
    f = b.files.open_file(name, "rb");
  }
  // Saved right after the open attempt, so that a failed open reports its own cause.
  int error = errno;
  std::string text;
  // No handle gives -1; an empty file skips the read below and parses as empty text.
  int64_t length = f ? os::length(*f) : -1;
  if (f && length > 0) text.assign(static_cast<size_t>(length), '\0');
  if (f && length >= 0) {
    // Cleared so that a short read that sets no errno does not report an earlier cause.
    errno = 0;
    if (length == 0 || os::read_exact(*f, text.data(), text.size())) {
      std::vector<std::string> errors = parse_policy(label, text, policy);
      if (errors.empty()) return true;
      // Flushed first so that the warnings follow anything already written to stdout.
      std::fflush(stdout);
      for (const std::string& e : errors) say("Warning: " + e + "\n");
      warn(b, "the policy file " + label + " was not used; the areas are shown without their rules");
      return false;
    }
    error = errno;
  }
  std::fflush(stdout);
  // Whether the handle exists chooses between "read" and "find/open"; the detail comes from the
  // errno saved at the failing step.
  say(format("Warning: Unable to %s the policy file %s\n", f ? "read" : "find/open", label.c_str()) +
      file_error_detail(label, error));
  warn(b, "the areas are shown without their rules");
  return false;
}

// The rule set in force for an area, in the words of the policy file; empty
// when no line applies. An area missing from msgarea.bbs is not cleaned by
// the default line, as the clean has it.
std::string rule_in_force(const Base& b, const PolicyFile& policy, int16_t area) {
  PolicyRules rules;
  int line = 0;
  if (area < 1 || area > kPolicyMaxArea || !policy_for(policy, area, rules, line)) return "";
  if (line == 0 && !b.listed.empty() && !b.listed.contains(area)) return "";
  return describe_rules(rules);
}

void print_areas(Base& b, const Options& o) {
  std::map<int16_t, AreaRow> rows = area_rows(b);
  PolicyFile policy;
  bool with_policy = load_policy(b, o, policy);
  // `to` converts names for the terminal and `utf8` converts them for the JSON output.
  Cp437 to, utf8;
  to.convert_for_terminal();
  utf8.convert_to("UTF-8");
  Json array = Json::array();
  std::string out;
  if (!o.json)
    out +=
        "  Area   Live  Deleted   Live bytes  Deleted bytes  Oldest      Newest       Days  Lastread  Read to end  "
        "Name\n";
  // Reused as an accumulator; only the count, byte and date fields are filled.
  AreaRow total;
  long areas = 0;
  for (const auto& [area, r] : rows) {
    bool has_days = r.newest != 0;
    long days = has_days ? days_since(r.newest) : 0;
    // With --dormant N (o.dormant >= 0), an area is kept only when it has no live messages, or
    // when its newest real date is more than N days old. With N=30, an area last written 31 days
    // ago is shown, one from 30 days ago is skipped, and an area with live messages but no real
    // date is skipped.
    if (o.dormant >= 0 && r.live > 0 && (!has_days || days <= o.dormant)) continue;
    ++areas;
    total.live += r.live;
    total.deleted += r.deleted;
    total.live_bytes += r.live_bytes;
    total.deleted_bytes += r.deleted_bytes;
    // The total's oldest is the smallest nonzero date and its newest the largest, so 0 never wins
    // either.
    if (r.oldest && (total.oldest == 0 || r.oldest < total.oldest)) total.oldest = r.oldest;
    if (r.newest > total.newest) total.newest = r.newest;
    auto listed = b.listed.find(area);
    if (o.json) {
      Json row;
      row["area"] = area;
      row["name"] = listed == b.listed.end() ? Json(nullptr) : Json(utf8.convert(listed->second.name));
      row["known"] = listed != b.listed.end();
      row["live"] = r.live;
      row["deleted"] = r.deleted;
      row["live_bytes"] = r.live_bytes;
      row["deleted_bytes"] = r.deleted_bytes;
      row["oldest"] = r.oldest ? Json(date_text(r.oldest)) : Json(nullptr);
      row["newest"] = r.newest ? Json(date_text(r.newest)) : Json(nullptr);
      row["days"] = has_days ? Json(days) : Json(nullptr);
      row["lastread"] = r.lastread;
      // Null unless msgread.bbs lists the area and the area has live messages, the same cases
      // count_readers counts.
      row["read_to_end"] = r.lastread && r.live > 0 ? Json(r.read_to_end) : Json(nullptr);
      // The "policy" key is only present when a policy file was loaded.
      if (with_policy) {
        std::string rule = rule_in_force(b, policy, area);
        row["policy"] = rule.empty() ? Json(nullptr) : Json(rule);
      }
      array.push_back(std::move(row));
      continue;
    }
    // The c_str pointers of the temporary strings stay valid until the end of this full
    // expression, so format reads them safely.
    out += format("%6d %6ld  %7ld  %11llu  %13llu  %-10s  %-10s  %5s  %-8s  %11s  ", area, r.live, r.deleted,
                  static_cast<unsigned long long>(r.live_bytes), static_cast<unsigned long long>(r.deleted_bytes),
                  r.oldest ? date_text(r.oldest).c_str() : "-", r.newest ? date_text(r.newest).c_str() : "-",
                  has_days ? std::to_string(days).c_str() : "-", r.lastread ? "yes" : "no",
                  r.lastread && r.live > 0 ? std::to_string(r.read_to_end).c_str() : "-");
    out += area_label(to, b, area);
    if (with_policy) {
      std::string rule = rule_in_force(b, policy, area);
      // With a policy loaded, an area with no applying rule says so, instead of staying blank.
      out += "  policy: " + (rule.empty() ? std::string("not cleaned (no line)") : rule);
    }
    out += "\n";
  }
  if (o.json) {
    // Indented by 2; invalid UTF-8 inside a string is replaced rather than stopping the dump with
    // an error.
    out = array.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } else {
    // The days, lastread and read-to-end columns are blank here, and the count is of areas shown
    // after the dormant filter.
    out += format(" Total %6ld  %7ld  %11llu  %13llu  %-10s  %-10s  %5s  %-8s  %11s  %ld area%s\n", total.live,
                  total.deleted, static_cast<unsigned long long>(total.live_bytes),
                  static_cast<unsigned long long>(total.deleted_bytes),
                  total.oldest ? date_text(total.oldest).c_str() : "-",
                  total.newest ? date_text(total.newest).c_str() : "-", "", "", "", areas, plural(areas));
  }
  tell(out);
}

// -------------------------------------------------------------------------
// list

// `text` padded with spaces to `width` characters (of UTF-8 or any one-byte set).
std::string padded(const std::string& text, size_t width) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "Zoë" in UTF-8 is 4 bytes
  // and 3 characters, so a width of 5 adds two spaces; text already at or over the width is
  // returned uncut.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Three fixed positions, each a letter or '-': a deleted message with an attachment gives "D-A".
std::string flag_letters(uint16_t flags) {
  std::string s;
  s += flags & kFlagDeleted ? 'D' : '-';
  s += flags & kFlagReceived ? 'R' : '-';
  s += flags & kFlagFileAttach ? 'A' : '-';
  return s;
}

// 0 means no reply link and shows as "-".
std::string link_text(int16_t n) { return n == 0 ? "-" : format("#%d", n); }

void print_list(Base& b, const Options& o) {
  require_area(b, o.area);
  Cp437 to, utf8;
  to.convert_for_terminal();
  utf8.convert_to("UTF-8");
  Json array = Json::array();
  std::string out;
  if (!o.json) out += "Number  Message  Date        Flags   Length    Prev    Next  From                  Subject\n";
  long shown = 0;
  // msghead.bbs is read straight from its records, so k is a record index and k + 1 is the message
  // number that show accepts as #N.
  int64_t count = static_cast<int64_t>(b.messages.size());
  int64_t read = read_records(*b.head, 0, kHeaderSize, count, [&](int64_t k, const uint8_t* p) {
    // Skips other areas, and skips deleted messages unless --all is given.
    if (header_area(p) != o.area || (header_deleted(p) && !o.all)) return;
    int16_t local = header_local_number(p);
    // The range only filters when from or to differ from the full 1..32767.
    bool ranged = o.from != 1 || o.to != 32767;
    if (ranged && (local < o.from || local > o.to)) return;
    ++shown;
    uint16_t date = header_msg_date(p), flags = header_flags(p);
    if (o.json) {
      Json row;
      row["message"] = k + 1;
      row["number"] = local;
      row["area"] = header_area(p);
      // JSON gets null for a date that is not real, while the table prints date_text regardless.
      row["date"] = real_date(date) ? Json(date_text(date)) : Json(nullptr);
      row["name"] = utf8.convert(header_name(p));
      row["subject"] = utf8.convert(header_subject(p));
      row["deleted"] = (flags & kFlagDeleted) != 0;
      row["received"] = (flags & kFlagReceived) != 0;
      row["attached"] = (flags & kFlagFileAttach) != 0;
      row["flags"] = flags;
      row["length"] = header_body_length(p);
      row["prev_reply"] = header_prev_reply(p);
      row["next_reply"] = header_next_reply(p);
      array.push_back(std::move(row));
      return;
    }
    out +=
        format("%6d  %7lld  %-10s  %-5s  %7lu  %6s  %6s  ", local, static_cast<long long>(k + 1),
               date_text(date).c_str(), flag_letters(flags).c_str(), static_cast<unsigned long>(header_body_length(p)),
               link_text(header_prev_reply(p)).c_str(), link_text(header_next_reply(p)).c_str());
    // The name is padded to 20 characters after terminal conversion so that subjects line up; a
    // longer name pushes its subject to the right.
    out += padded(display_field(to, header_name(p)), 20) + "  " + display_field(to, header_subject(p)) + "\n";
  });
  // read_records returns the number of records read, so a short msghead.bbs shows the messages
  // before the break and warns.
  if (read != count) warn(b, "msghead.bbs cannot be read to its end; the list stops there");
  if (o.json)
    out = array.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  else if (shown == 0)
    out += "(no messages)\n";
  tell(out);
}

// -------------------------------------------------------------------------
// show

// The message numbers a show argument names: the first live message with
// that local number in the area, else a deleted one; or #N itself.
long find_target(const Base& b, const Options& o, const std::string& target, std::string& error) {
  // "#N" names a position in msghead.bbs in any area; a number above the count sets the error and
  // returns 0, which show_messages treats as a failed target.
  long count = static_cast<long>(b.messages.size());
  if (target.starts_with("#")) {
    long n = std::strtol(target.c_str() + 1, nullptr, 10);
    if (n <= count) return n;
    error = format("Error: There is no message #%ld; msghead.bbs holds %ld\n", n, count);
    return 0;
  }
  // Otherwise the number is a local number in o.area. If area 3 holds #10 (deleted, number 5) and
  // #14 (live, number 5), then "5" gives 14; with only #10, it gives 10.
  long local = std::strtol(target.c_str(), nullptr, 10), deleted = 0;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    if (m.area != o.area || m.local != local) continue;
    if (!(m.flags & kFlagDeleted)) return n;
    if (deleted == 0) deleted = n;
  }
  if (deleted) return deleted;
  error = format("Error: Area %d has no message numbered %ld\n", o.area, local);
  return 0;
}

// Writes the body of message n: as text for the terminal, or its bytes.
void show_body(Base& b, long n, bool raw, Cp437& to) {
  const Message& m = b.messages[static_cast<size_t>(n - 1)];
  uint64_t held, missing;
  // Splits the message's length into held bytes that msgbody.bbs holds and missing bytes past its
  // end.
  body_extent(b, m, held, missing);
  DisplayText text(to);
  // The body is read in pieces of at most kBodyPiece bytes, so the buffer never grows past that,
  // whatever the length.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(held, kBodyPiece)));
  for (uint64_t at = 0; at < held;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(held - at, kBodyPiece));
    if (!os::read_at(*b.body, piece.data(), want, static_cast<int64_t>(m.offset + at))) {
      // Bytes not yet read join the missing ones, so the gap note below also covers the failed
      // part.
      missing = held - at + missing;
      held = at;
      warn(b, format("message #%ld: msgbody.bbs cannot be read at %llu", n,
                     static_cast<unsigned long long>(m.offset + at)));
      break;
    }
    // Raw mode writes bytes unconverted; otherwise DisplayText is fed piece by piece and tracks
    // whether its output ended at a line start.
    if (raw)
      put_text(stdout, std::string_view(reinterpret_cast<const char*>(piece.data()), want));
    else
      put_text(stdout, text.feed(piece.data(), want));
    at += want;
  }
  // Ends an unterminated last line, so the next message's fields start on a line of their own.
  if (!raw && !text.at_line_start()) put_text(stdout, "\n");
  if (missing > 0) {
    std::string gap = body_gap_text(b, m, missing);
    // Raw output gets no bracketed note, so its bytes remain the body alone; the warning is given
    // in both modes.
    if (!raw) put_text(stdout, "[" + gap + "]\n");
    warn(b, format("message #%ld: ", n) + gap);
  }
}

void show_fields(const Base& b, long n, Cp437& to) {
  HeaderRecord h;
  const Message& m = b.messages[static_cast<size_t>(n - 1)];
  // Number, area, date, flags, links and body place come from b.messages; only the name and
  // subject need the full record, which shows as "?" when it cannot be read.
  bool have = read_header(*b.head, n, h);
  std::string s = format("Message:  #%ld, area %d ", n, m.area);
  auto listed = b.listed.find(m.area);
  s += '(';
  s += listed == b.listed.end() ? std::string("unknown: not in msgarea.bbs") : display_field(to, listed->second.name);
  s += ')';
  s += format(", number %d\n", m.local);
  s += "From:     " + (have ? display_field(to, header_name(h)) : std::string("?")) + "\n";
  s += "Subject:  " + (have ? display_field(to, header_subject(h)) : std::string("?")) + "\n";
  s += "Date:     " + date_text(m.date) + (real_date(m.date) ? "" : " (no date of the calendar)") + "\n";
  std::string flags;
  if (m.flags & kFlagDeleted) flags += ", deleted";
  if (m.flags & kFlagReceived) flags += ", received";
  if (m.flags & kFlagFileAttach) flags += ", file attached";
  // Each set flag adds ", word", and substr(2) drops the first separator; the raw value follows in
  // hex.
  s += "Flags:    " + (flags.empty() ? std::string("none") : flags.substr(2)) + format(" (0x%04X)\n", m.flags);
  s += "Replies:  previous " + link_text(m.prev) + ", next " + link_text(m.next) + "\n";
  s += format("Body:     %lu byte%s at %lu of msgbody.bbs\n\n", static_cast<unsigned long>(m.length), plural(m.length),
              static_cast<unsigned long>(m.offset));
  put_text(stdout, s);
}

int show_messages(Base& b, const Options& o) {
  if (!o.targets.front().starts_with("#")) require_area(b, o.area);
  // Opens msgbody.bbs before any body is read.
  open_bodies(b);
  Cp437 to;
  to.convert_for_terminal();
  int status = kExitOk;
  bool first = true;
  for (const std::string& target : o.targets) {
    std::string error;
    long n = find_target(b, o, target, error);
    // A failed target prints its error to stderr after flushing stdout, so the order holds; the
    // exit status becomes kExitUsage and the remaining targets are still shown.
    if (n == 0) {
      std::fflush(stdout);
      put_text(stderr, error);
      status = kExitUsage;
      continue;
    }
    // Raw output has no fields and no blank line between messages, so the bodies follow one
    // another directly.
    if (!o.raw) {
      if (!first) put_text(stdout, "\n");
      show_fields(b, n, to);
    }
    // Set only after a target is found, so blank lines fall between shown messages and never
    // before the first one.
    first = false;
    show_body(b, n, o.raw, to);
  }
  std::fflush(stdout);
  return status;
}

// -------------------------------------------------------------------------
// export

// The export's file must not be one of the base's own: not the same file,
// nor a file of that name in any letter case (which a later run might take
// for the base's).
void refuse_base_file(const Base& b, const DataDir& dir, const std::string& name, const std::string& output) {
  // Opens the output name in its directory; when it exists, each base file that opens is compared
  // by file identity, which catches links and other paths to the same file.
  os::FileHandle target = os::open_at(dir.fd(), name, "rb", output);
  for (const char* base_file : {"msghead.bbs", "msgbody.bbs", "msglink.bbs", "msgdata.bbs", "msgarea.bbs",
                                "msgread.bbs", "userlist.bbs", "config.bbs"}) {
    os::FileHandle f = target ? b.files.open_file(b.files.find(base_file), "rb") : nullptr;
    if (f && os::same_file(f->fd, target->fd))
      die(stderr, format("Error: %s is the base's %s; the export goes to another file\n", output.c_str(), base_file),
          kExitUsage);
    // The name check needs no open file, so it also refuses an output that does not exist yet.
    if (equal_ignore_case(name, base_file))
      die(stderr,
          format("Error: %s has the name of the base's %s; the export goes to another file\n", output.c_str(),
                 base_file),
          kExitUsage);
  }
}

void export_messages(Base& b, const Options& o) {
  // With every area selected, no area needs to exist.
  if (!o.every_area) require_area(b, o.area);
  open_bodies(b);
  Cp437 utf8;
  utf8.convert_to("UTF-8");

  // A file is written whole beside itself and renamed into place; a device
  // or a FIFO (-o /dev/null, a pipe) is written straight into.
  DataDir out_dir;
  Replacement file;
  os::FileHandle device;
  std::vector<char> device_buffer;
  std::string out_label = o.output;
  if (!o.output.empty()) {
    // Splits at the last '/': "out/a.mbox" gives directory "out/" and name "a.mbox", "a.mbox"
    // gives an empty directory, and a trailing '/' gives an empty name, which fails below.
    size_t slash = o.output.rfind('/');
    std::string dir = slash == std::string::npos ? "" : o.output.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? o.output : o.output.substr(slash + 1);
    bool opened = !name.empty() && out_dir.open(dir);
    // Refused before anything is created or opened for writing.
    if (opened) refuse_base_file(b, out_dir, name, o.output);
    // A device or FIFO is opened directly and given its own kBodyPiece buffer; any other entry
    // goes through the Replacement.
    if (opened && out_dir.odd_entry(name) && !os::is_directory_at(out_dir.fd(), name)) {
      device = os::open_file(o.output, "wb");
      opened = device != nullptr;
      if (opened) {
        device_buffer.resize(kBodyPiece);
        os::use_buffer(*device, device_buffer);
      }
    } else if (opened) {
      opened = file.begin(out_dir, name);
    }
    // Every failure to set up the output dies with the errno of the step that failed.
    if (!opened) {
      int error = errno;
      die(stderr, format("Error: Unable to create %s\n", o.output.c_str()) + file_error_detail(o.output, error),
          kExitFatal);
    }
  }
  // Returns false on a short write, so write_export_entry can report kWrite; with no -o, output
  // goes to stdout.
  ExportSink sink = [&](std::string_view text) {
    if (o.output.empty()) return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return os::write(device ? *device : file.file(), text.data(), text.size());
  };
  // Saves errno before anything else can change it, then abandons the unfinished replacement so
  // the target is left untouched.
  auto unable_to_write = [&]() {
    int error = errno;
    if (!device) file.abandon();
    die(stderr,
        o.output.empty() ? std::string("Error: Unable to write the export to standard output\n")
                         : format("Error: Unable to write %s\n", o.output.c_str()) + file_error_detail(o.output, error),
        kExitFatal);
  };

  long exported = 0;
  HeaderRecord h;
  for (size_t k = 0; k < b.messages.size(); ++k) {
    const Message& m = b.messages[k];
    if ((!o.every_area && m.area != o.area) || ((m.flags & kFlagDeleted) && !o.all)) continue;
    long n = static_cast<long>(k + 1);
    // Each header is read again from msghead.bbs; a message whose record fails to read is left
    // out, warned about and not counted.
    if (!read_header(*b.head, n, h)) {
      warn(b, format("message #%ld: msghead.bbs cannot be read there; the message is left out", n));
      continue;
    }
    ExportItem item;
    item.message = n;
    // Points into h, which the next message overwrites; the item is finished with before then.
    item.header = h.data();
    auto listed = b.listed.find(m.area);
    item.area_known = listed != b.listed.end();
    if (item.area_known) item.area_name = listed->second.name;
    body_extent(b, m, item.body_bytes, item.body_missing);
    // The body is read on demand while the entry is written, and never held whole.
    item.read_body = body_reader(b, m);
    // A body with a gap is still exported, with what msgbody.bbs holds.
    if (item.body_missing > 0) warn(b, format("message #%ld: ", n) + body_gap_text(b, m, item.body_missing));
    ExportError e = write_export_entry(o.format, item, utf8, sink);
    if (e == ExportError::kWrite) unable_to_write();
    if (e == ExportError::kRead) {
      // Half an entry is already out: a body that cannot be read ends the export.
      if (!device) file.abandon();
      die(stderr,
          format("Error: Unable to read msgbody.bbs for message #%ld\n", n) +
              file_error_detail(b.files.label(b.files.find("msgbody.bbs")), errno),
          kExitFatal);
    }
    ++exported;
  }
  // Buffered data can still fail at the flush, close or commit, so each of these is checked as a
  // write; the replacement only takes the target's place at commit.
  if (o.output.empty()) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) unable_to_write();
  } else if (device) {
    if (!os::close(device)) unable_to_write();
  } else if (!file.commit()) {
    unable_to_write();
  }
  say(format("%ld message%s exported%s\n", exported, plural(exported),
             o.output.empty() ? "" : (" to " + out_label).c_str()));
}

}  // namespace kvmsg
