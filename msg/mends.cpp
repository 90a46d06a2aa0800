// kvmsg: the mends (undelete, post, dupes).

#include "kvmsg.h"

namespace kvmsg {

namespace {

// The link records of the headers `changed` (message numbers from 1) made
// anew from the new msghead.bbs `head`, in `link` as read; msglink.bbs or
// msgdata.bbs not in step with the headers is refused, nothing changed.
void relink(const Base& b, const NewFile& head, const std::vector<long>& changed, NewFile& link, const NewFile& data) {
  // Each header must have exactly one link record, counted by the headers loaded at open, and
  // msgdata.bbs must hold at least its fixed header; otherwise the run ends before anything is
  // written.
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was changed\n",
        kExitFatal);
  // Only the listed headers get new link records; every other record in `link` keeps its bytes as
  // read.
  for (long n : changed) {
    HeaderRecord h;
    // Header n starts at (n-1)*kHeaderSize: n = 3 starts two records in.
    std::copy_n(head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize, kHeaderSize, h.data());
    LinkRecord l = link_from_header(h);
    std::copy(l.begin(), l.end(), link.bytes.data() + static_cast<size_t>(n - 1) * kLinkSize);
  }
}

}  // namespace

// -------------------------------------------------------------------------
// undelete

// The messages (from 1) an undelete names. Messages that are not deleted
// are noted and left out; an unknown one ends the run with status 2.
std::vector<long> undelete_targets(const Base& b, const Options& o) {
  std::vector<long> chosen;
  long count = static_cast<long>(b.messages.size());
  // Takes a message number from 1 and tests the deleted bit of the header as loaded.
  auto deleted = [&](long n) { return (b.messages[static_cast<size_t>(n - 1)].flags & kFlagDeleted) != 0; };
  // With --all, the area is checked and every deleted message of it is taken in file order, so the
  // list is already sorted and has no repeats.
  if (o.all) {
    require_area(b, o.area);
    for (long n = 1; n <= count; ++n)
      if (b.messages[static_cast<size_t>(n - 1)].area == o.area && deleted(n)) chosen.push_back(n);
    return chosen;
  }
  // Whether the area must exist is decided by the first target alone: a leading "#" target skips
  // the check.
  if (!o.targets.front().starts_with("#")) require_area(b, o.area);
  for (const std::string& target : o.targets) {
    // The "#" is skipped before parsing, so "#12" and "12" both give 12; the prefix then picks the
    // meaning.
    long v = std::strtol(target.c_str() + (target.starts_with("#") ? 1 : 0), nullptr, 10);
    if (target.starts_with("#")) {
      // "#N" is a header number across the whole base; one past the header count ends the run with
      // the usage status.
      if (v > count)
        die(stderr, format("Error: There is no message #%ld; msghead.bbs holds %ld\n", v, count), kExitUsage);
      if (deleted(v))
        chosen.push_back(v);
      else
        say(format("Note: #%ld is not deleted\n", v));
      continue;
    }
    // A plain number is a local number in o.area; holders collects the deleted headers that carry
    // it, and live records whether a live header carries it.
    std::vector<long> holders;
    bool live = false;
    for (long n = 1; n <= count; ++n) {
      const Message& m = b.messages[static_cast<size_t>(n - 1)];
      if (m.area != o.area || m.local != v) continue;
      if (deleted(n))
        holders.push_back(n);
      else
        live = true;
    }
    // Example: if deleted #4 and #9 of area 3 are both numbered 2, the run stops and lists "#4,
    // #9" so the user can pick one.
    if (holders.size() > 1) {
      std::string list;
      for (long n : holders) list += format("%s#%ld", list.empty() ? "" : ", ", n);
      die(stderr,
          format("Error: Area %d has %zu deleted messages numbered %ld (%s); name the one meant by its message "
                 "number\n",
                 o.area, holders.size(), v, list.c_str()),
          kExitUsage);
    }
    // A number held only by a live message is a note, not an error; the other targets still run.
    if (holders.empty() && live) {
      say(format("Note: Number %ld of area %d is not deleted\n", v, o.area));
      continue;
    }
    // Neither a live nor a deleted holder: the number is unknown in the area.
    if (holders.empty())
      die(stderr, format("Error: Area %d has no deleted message numbered %ld\n", o.area, v), kExitUsage);
    chosen.push_back(holders.front());
  }
  // Sorting and removing repeats means "#5 #5", or "#5" plus a local number that resolves to #5,
  // counts once; the size of chosen later lowers the deleted count.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

// Every check runs before any file is read for writing, so a refused target leaves the base
// untouched.
void undelete_messages(Base& b, const Options& o) {
  std::vector<long> chosen = undelete_targets(b, o);
  // The bodies must be open before body_extent can measure what each chosen message still holds.
  open_bodies(b);
  // Every message must be whole and of an area the base still has.
  for (long n : chosen) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto listed = b.listed.find(m.area);
    // An area that msgarea.bbs drops or marks to skip cannot take the message back.
    if (listed == b.listed.end() || listed->second.skip)
      die(stderr,
          format("Error: #%ld is of area %d, which msgarea.bbs %s; nothing was changed\n", n, m.area,
                 listed == b.listed.end() ? "no longer lists" : "marks to be skipped"),
          kExitUsage);
    uint64_t held, missing;
    body_extent(b, m, held, missing);
    // A body with any bytes missing is refused rather than restored in part.
    if (missing > 0)
      die(stderr,
          format("Error: #%ld cannot be given back: ", n) + body_gap_text(b, m, missing) + "; nothing was changed\n",
          kExitUsage);
  }
  if (chosen.empty()) {
    say("Nothing to undelete; the base is left as it was\n");
    return;
  }

  NewFile head = read_whole(b, "msghead.bbs");
  // Indexed by message number from 1; slot 0 is unused, hence the size plus one.
  std::vector<bool> undeleted(b.messages.size() + 1, false);
  for (long n : chosen) undeleted[static_cast<size_t>(n)] = true;
  std::map<int16_t, NumberMap> maps;  // the areas that change, with their number maps
  std::map<int16_t, long> live;       // their live messages afterwards
  // Only areas that gain a message are renumbered; maps[...] creates each area's map on first use.
  for (long n : chosen)
    start_number_map(maps[b.messages[static_cast<size_t>(n - 1)].area], static_cast<int64_t>(b.messages.size()));
  std::vector<long> changed;  // headers whose bytes change
  Cp437 to;
  to.convert_for_terminal();
  std::string out;
  // Each affected area is numbered 1, 2, 3 in file order over its live and undeleted messages.
  // Example: live #1 (number 1), undeleted #2, live #3 (number 2) become 1, 2, 3, so #3 moves from
  // 2 to 3.
  for (long n = 1; n <= static_cast<long>(b.messages.size()); ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto map = maps.find(m.area);
    if (map == maps.end()) continue;
    bool was_live = !(m.flags & kFlagDeleted);
    // Messages that stay deleted keep their header untouched and take no number.
    if (!was_live && !undeleted[static_cast<size_t>(n)]) continue;
    uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    // The running count both gives this message its number and ends as the area's live total.
    int16_t number = static_cast<int16_t>(++live[m.area]);
    // Only messages that were already live have an old number that read pointers can point at, so
    // only they go into the number map.
    if (was_live) note_survivor(map->second, m.local, number);
    if (!was_live) {
      // Only the deleted bit is cleared; every other flag bit stays as stored.
      set_header_flags(h, static_cast<uint16_t>(m.flags & ~kFlagDeleted));
      out +=
          format("%s #%ld: area %d, number %d, from ", o.dry_run ? "Would undelete" : "Undeleted", n, m.area, number) +
          display_field(to, header_name(h)) + ", subject " + display_field(to, header_subject(h)) + "\n";
    }
    // A live message whose number stays the same needs no new header bytes; an undeleted one
    // always changes because its flags did.
    if (number == m.local && was_live) continue;
    set_header_local_number(h, number);
    changed.push_back(n);
  }
  // The maps are finished here, before any map_pointer call below.
  for (auto& [area, map] : maps) finish_number_map(map);

  // The lastread pointers of the areas, moved as the cleaner moves them.
  std::map<int16_t, long> moved;
  Readers r;
  // msgread.bbs is optional; when it is absent or does not load, no pointer moves.
  bool readers = b.files.exists(b.files.find("msgread.bbs")) && load_readers(b, r, true);
  long moved_total = 0;
  if (readers) {
    for (auto& [area, map] : maps) {
      int slot = lastread_slot(r.lr, area);
      if (slot < 0) continue;
      for (int64_t u = 0; u < r.users; ++u) {
        // A pointer that the map leaves the same is not counted or rewritten.
        int16_t p = r.pointer(u, slot), q = map_pointer(map, p);
        if (q == p) continue;
        r.set_pointer(u, slot, q);
        ++moved[area];
        ++moved_total;
      }
    }
  }
  // moved[area] inserts zero for an area whose pointers did not move, so the report always has a
  // number.
  for (const auto& [area, n] : live)
    out += format("Area %d: %ld live message%s, numbered 1 to %ld in file order; %ld read pointer%s %s\n", area, n,
                  plural(n), n, moved[area], plural(moved[area]), o.dry_run ? "to move" : "moved");
  // The dry run stops before msglink.bbs and msgdata.bbs are read, so no file is written.
  if (o.dry_run) {
    tell(out);
    say("Dry run: nothing was changed\n");
    return;
  }

  // msglink.bbs and msgdata.bbs follow the headers.
  NewFile link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  // relink refuses mismatched files here, still before any commit.
  relink(b, head, changed, link, data);
  int16_t deleted = data_deleted_messages(data.bytes.data());
  // The stored deleted count drops by the number undeleted, but not below zero: a stored 1 with 3
  // undeleted becomes 0.
  put_s16le(data.bytes.data(), kDatDeletedMessages,
            static_cast<int16_t>(std::max<long>(0, deleted - static_cast<long>(chosen.size()))));
  // Area count entries follow the data header, kAreaCountSize bytes each; the loop stops at the
  // matching area or where no whole entry fits.
  for (const auto& [area, n] : live) {
    size_t at = kDataHeaderSize;
    while (at + kAreaCountSize <= data.bytes.size() && count_area(data.bytes.data() + at) != area) at += kAreaCountSize;
    if (at + kAreaCountSize > data.bytes.size()) {
      // An area without an entry gets one, after the last whole entry.
      data.bytes.resize(at + kAreaCountSize);
      put_s16le(data.bytes.data(), at + kCntAreaNumber, area);
    }
    // The count is set to the area's live total rather than raised, so a wrong stored count is
    // corrected too.
    put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(n));
  }
  // The headers, links and data are handed to commit_change together as one change.
  std::vector<NewFile> files = {std::move(head), std::move(link), std::move(data)};
  // msgread.bbs is written only when at least one pointer moved.
  if (moved_total > 0) files.push_back(NewFile{r.entry, false, std::move(r.bytes)});
  commit_change(b, files);
  // The report is printed only after commit_change returns.
  tell(out);
  say(
      format("%zu message%s undeleted; their reply links were closed when they were deleted: kvthread2 links "
             "them again\n",
             chosen.size(), plural(static_cast<long long>(chosen.size()))));
}

// -------------------------------------------------------------------------
// post

// The body of a post, read whole before the base is opened: from the file
// BODY or from standard input. A lone LF becomes CR LF, the board's line
// end; every other byte is kept as it is.
std::vector<uint8_t> read_post_body(const Options& o) {
  std::vector<uint8_t> raw;
  os::FileHandle f;
  // Without a body file, the loop reads standard input instead.
  if (!o.body_file.empty()) {
    f = os::open_file(o.body_file, "rb");
    if (!f) {
      int error = errno;
      die(stderr,
          format("Error: Unable to find/open %s\n", o.body_file.c_str()) + file_error_detail(o.body_file, error),
          kExitFatal);
    }
  }
  std::vector<uint8_t> piece(kBodyPiece);
  for (;;) {
    // An empty handle means standard input; a read of 0 bytes ends the loop, whether from end of
    // input or an error.
    size_t n = f ? os::read(*f, piece.data(), piece.size()) : std::fread(piece.data(), 1, piece.size(), stdin);
    if (n == 0) break;
    raw.insert(raw.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // The size is checked while reading, so oversized input stops early instead of being read
    // whole.
    if (raw.size() > UINT32_MAX) die(stderr, "Error: The body is larger than a message can be (4 GiB)\n", kExitUsage);
  }
  // After the loop, the error state tells a failed read apart from a normal end of input.
  if (f ? os::read_failed(*f) : std::ferror(stdin) != 0) {
    int error = errno;
    die(stderr,
        f ? format("Error: Unable to read %s\n", o.body_file.c_str()) + file_error_detail(o.body_file, error)
          : std::string("Error: Unable to read the body from standard input\n"),
        kExitFatal);
  }
  std::vector<uint8_t> body;
  body.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A LF not after a CR gets a CR first: "a\nb\r\n" becomes "a\r\nb\r\n"; a lone CR is kept as
    // it is.
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) body.push_back('\r');
    body.push_back(raw[i]);
  }
  // Checked again because the added CRs can at most double the size.
  if (body.size() > UINT32_MAX) die(stderr, "Error: The body is larger than a message can be (4 GiB)\n", kExitUsage);
  return body;
}

void post_message(Base& b, const Options& o, const std::vector<uint8_t>& body) {
  auto listed = b.listed.find(o.area);
  if (listed == b.listed.end() || listed->second.skip)
    die(stderr,
        format("Error: Area %d is %s; nothing was posted\n", o.area,
               listed == b.listed.end() ? "not in msgarea.bbs" : "marked in msgarea.bbs to be skipped"),
        kExitUsage);
  // Counts the area's live messages and finds its highest live local number.
  long live = 0;
  int highest = 0;
  for (const Message& m : b.messages)
    if (m.area == o.area && !(m.flags & kFlagDeleted)) {
      ++live;
      highest = std::max<int>(highest, m.local);
    }
  // A highest number of 32767 would make the next one overflow the signed 16-bit field.
  if (b.messages.size() >= static_cast<size_t>(kMaxHeaders) || highest >= 32767)
    die(stderr, "Error: The message base holds as many messages as it can; pack it first; nothing was posted\n",
        kExitFatal);
  open_bodies(b);
  if (!b.body) {
    errno = ENOENT;
    die(stderr, "Error: Unable to read msgbody.bbs; nothing was posted: " + b.body_problem + "\n", kExitFatal);
  }
  // The new body's offset and end must fit the header's 32-bit offset field.
  if (static_cast<uint64_t>(b.body_size) + body.size() > UINT32_MAX)
    die(stderr, "Error: msgbody.bbs would grow past 4 GiB; nothing was posted\n", kExitFatal);

  NewFile head = read_whole(b, "msghead.bbs"), link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  // Checked before the new header is built, so a mismatch leaves the base as it was.
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was posted\n",
        kExitFatal);
  // Zero-initialised, so every field not set below, including flags and reply links, is 0.
  HeaderRecord h{};
  // The number follows the highest live number, not the live count: live numbers 1, 2 and 5 give
  // 6.
  int16_t number = static_cast<int16_t>(highest + 1);
  set_header_area(h.data(), o.area);
  set_header_local_number(h.data(), number);
  put_string(h, kHdrName, kHdrNameWidth, o.poster);
  put_string(h, kHdrSubject, kHdrSubjectWidth, o.subject);
  set_header_msg_date(h.data(), today_packed_date());
  // The body goes at the old end of msgbody.bbs, which holds only because copy_first below keeps
  // the old bytes in front.
  set_header_body_offset(h.data(), static_cast<uint32_t>(b.body_size));
  set_header_body_length(h.data(), static_cast<uint32_t>(body.size()));
  head.bytes.insert(head.bytes.end(), h.begin(), h.end());
  LinkRecord l = link_from_header(h);
  link.bytes.insert(link.bytes.end(), l.begin(), l.end());
  // The total becomes the header count plus the one new header.
  put_s16le(data.bytes.data(), kDatTotalMessages, static_cast<int16_t>(b.messages.size() + 1));
  size_t at = kDataHeaderSize;
  while (at + kAreaCountSize <= data.bytes.size() && count_area(data.bytes.data() + at) != o.area) at += kAreaCountSize;
  if (at + kAreaCountSize > data.bytes.size()) {
    data.bytes.resize(at + kAreaCountSize);
    put_s16le(data.bytes.data(), at + kCntAreaNumber, o.area);
  }
  // The area's count becomes its live messages plus the new one.
  put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(live + 1));

  // The body file: the old bytes copied, the new body after them.
  NewFile bodies;
  bodies.entry = b.files.find("msgbody.bbs");
  // copy_first keeps the old msgbody.bbs bytes and writes the new body after them, where the
  // header's offset points.
  bodies.copy_first = true;
  bodies.bytes = body;
  std::vector<NewFile> files;
  files.push_back(std::move(bodies));
  files.push_back(std::move(head));
  files.push_back(std::move(link));
  files.push_back(std::move(data));
  commit_change(b, files);
  // The new message's number is the old header count plus one.
  long n = static_cast<long>(b.messages.size() + 1);
  tell(format("Posted #%ld: area %d, number %d, %zu byte%s of body\n", n, o.area, number, body.size(),
              plural(static_cast<long long>(body.size()))));
}

// -------------------------------------------------------------------------
// dupes

// A body with the lines that routing adds set aside (those that begin with
// the byte 0x01, and the SEEN-BY: and PATH: lines): the other lines, each
// ended by LF whatever its line end was.
std::string without_routing_lines(const Bytes& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = i;
    while (j < body.size() && body[j] != '\r' && body[j] != '\n') ++j;
    std::string_view line(reinterpret_cast<const char*>(body.data()) + i, j - i);
    // Example: "Hi\r\nSEEN-BY: 1\r\n" becomes "Hi\n"; lines starting with byte 0x01 or "PATH:" are
    // dropped the same way.
    bool routing = (!line.empty() && line[0] == '\x01') || line.starts_with("SEEN-BY:") || line.starts_with("PATH:");
    if (!routing) {
      out += line;
      out += '\n';
    }
    // CR LF, a lone CR or a lone LF each end one line; "\n\r" counts as two ends and gives an
    // empty line.
    if (j < body.size() && body[j] == '\r') ++j;
    if (j < body.size() && body[j] == '\n') ++j;
    i = j;
  }
  return out;
}

// Takes header n (from 1) out of its reply chain and deletes it, as the
// cleaner's kill step does: its neighbours are joined around it, its
// number and links become 0. Links outside the headers are not followed.
void kill_header(std::vector<uint8_t>& head, long count, long n) {
  uint8_t* h = head.data() + static_cast<size_t>(n - 1) * kHeaderSize;
  int16_t prev = header_prev_reply(h), next = header_next_reply(h);
  // The neighbours' links are read before this header's own links are cleared; numbers outside
  // 1..count are left alone.
  if (prev >= 1 && prev <= count)
    set_header_next_reply(head.data() + static_cast<size_t>(prev - 1) * kHeaderSize, next);
  if (next >= 1 && next <= count)
    set_header_prev_reply(head.data() + static_cast<size_t>(next - 1) * kHeaderSize, prev);
  // The order matters: prev and next were read above, before they are set to 0 here.
  set_header_deleted(h);
  set_header_local_number(h, 0);
  set_header_prev_reply(h, 0);
  set_header_next_reply(h, 0);
}

void find_dupes(Base& b, const Options& o) {
  if (!o.every_area) require_area(b, o.area);
  // --kill under a dry run only reports what it would delete.
  bool kill = o.kill && !o.dry_run;
  open_bodies(b);
  NewFile head = read_whole(b, "msghead.bbs");
  long count = static_cast<long>(b.messages.size());
  // Candidates first by the header: area, name, subject and date.
  std::map<std::tuple<int16_t, std::string, std::string, uint16_t>, std::vector<long>> same_header;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    if ((m.flags & kFlagDeleted) || (!o.every_area && m.area != o.area)) continue;
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    same_header[{m.area, header_name(h), header_subject(h), m.date}].push_back(n);
  }
  // Then by the body, the routing lines set aside.
  std::vector<std::vector<long>> groups;
  for (const auto& [key, numbers] : same_header) {
    // A key held by one message cannot be a copy, so its body is never read.
    if (numbers.size() < 2) continue;
    std::map<std::string, std::vector<long>> same_body;
    for (long n : numbers) {
      const Message& m = b.messages[static_cast<size_t>(n - 1)];
      Bytes body;
      uint64_t missing = 0;
      // With --kill an unreadable body stops the run, since a copy might be missed; otherwise it
      // is warned about and left out.
      if (!read_whole_body(b, m, body, missing)) {
        if (kill)
          die(stderr, format("Error: #%ld: its body cannot be read whole; nothing was changed\n", n), kExitFatal);
        warn(b, format("message #%ld: ", n) +
                    (missing > 0 ? body_gap_text(b, m, missing) : std::string("msgbody.bbs cannot be read")) +
                    "; it is left out of the comparison");
        continue;
      }
      // The filtered text is the map key, so two bodies match only if all their non-routing lines
      // match.
      same_body[without_routing_lines(body)].push_back(n);
    }
    for (auto& [text, copies] : same_body)
      if (copies.size() > 1) groups.push_back(copies);
  }
  // Each group lists its messages in file order, so sorting the groups orders them by their first
  // message.
  std::sort(groups.begin(), groups.end());

  Cp437 to;
  to.convert_for_terminal();
  std::string out;
  long extra = 0;
  std::set<int16_t> areas;
  // Every copy after the first in each group is marked to be deleted; the first is kept.
  std::vector<bool> doomed(static_cast<size_t>(count) + 1, false);
  for (const std::vector<long>& g : groups) {
    const Message& m = b.messages[static_cast<size_t>(g.front() - 1)];
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(g.front() - 1) * kHeaderSize;
    out += format("Area %d: %zu copies from ", m.area, g.size()) + display_field(to, header_name(h)) + ", subject " +
           display_field(to, header_subject(h)) + ", " + date_text(m.date) + ":";
    for (long n : g) out += format(" #%ld", n);
    out += "\n";
    // Counts the copies beyond the first, as the deleted count grows by this later.
    extra += static_cast<long>(g.size()) - 1;
    areas.insert(m.area);
    for (size_t k = 1; k < g.size(); ++k) doomed[static_cast<size_t>(g[k])] = true;
  }
  if (groups.empty()) out += "No duplicates found\n";
  if (!kill) {
    tell(out);
    say(format("%zu group%s of copies; %ld cop%s %s\n", groups.size(), plural(static_cast<long long>(groups.size())),
               extra, extra == 1 ? "y" : "ies",
               o.kill ? "would be deleted (dry run: nothing was changed)" : "beyond the first (--kill deletes them)"));
    return;
  }
  if (groups.empty()) {
    tell(out);
    say("Nothing to delete; the base is left as it was\n");
    return;
  }

  // The kill: every copy but the first of each group deleted by flag, its
  // area numbered anew in file order and the pointers moved along.
  std::map<int16_t, NumberMap> maps;
  std::map<int16_t, long> live;
  // Only areas with a group of copies are renumbered.
  for (int16_t area : areas) start_number_map(maps[area], count);
  // All kills run before renumbering, so a chain 4→5→6 with 5 killed becomes 4→6 even when
  // neighbours are killed too.
  for (long n = 1; n <= count; ++n)
    if (doomed[static_cast<size_t>(n)]) kill_header(head.bytes, count, n);
  std::vector<long> changed;
  for (long n = 1; n <= count; ++n) {
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    auto map = maps.find(m.area);
    // The flag tested is from the loaded messages, so this skips messages that were already
    // deleted, not those being killed.
    if (map == maps.end() || (m.flags & kFlagDeleted)) continue;
    uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    // A killed copy's old number goes into the map so pointers at it can be moved; its header
    // changed.
    if (doomed[static_cast<size_t>(n)]) {
      note_old_number(map->second, m.local);
      changed.push_back(n);
      continue;
    }
    // Survivors are numbered 1, 2, 3 in file order.
    int16_t number = static_cast<int16_t>(++live[m.area]);
    note_survivor(map->second, m.local, number);
    set_header_local_number(h, number);
    changed.push_back(n);
  }
  // Neighbours whose reply links changed.
  for (long n = 1; n <= count; ++n) {
    const uint8_t* h = head.bytes.data() + static_cast<size_t>(n - 1) * kHeaderSize;
    const Message& m = b.messages[static_cast<size_t>(n - 1)];
    // Reply links are compared with the values loaded at open; a header may be listed twice, which
    // only rewrites the same link record again.
    if (header_prev_reply(h) != m.prev || header_next_reply(h) != m.next) changed.push_back(n);
  }
  for (auto& [area, map] : maps) finish_number_map(map);
  Readers r;
  long moved_total = 0;
  // Read pointers move as in undelete, through the finished maps.
  if (b.files.exists(b.files.find("msgread.bbs")) && load_readers(b, r, true)) {
    for (auto& [area, map] : maps) {
      int slot = lastread_slot(r.lr, area);
      if (slot < 0) continue;
      for (int64_t u = 0; u < r.users; ++u) {
        int16_t p = r.pointer(u, slot), q = map_pointer(map, p);
        if (q == p) continue;
        r.set_pointer(u, slot, q);
        ++moved_total;
      }
    }
  }
  NewFile link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  relink(b, head, changed, link, data);
  // The stored deleted count grows by the number of copies killed.
  put_s16le(data.bytes.data(), kDatDeletedMessages,
            static_cast<int16_t>(data_deleted_messages(data.bytes.data()) + extra));
  for (int16_t area : areas) {
    // Only an existing entry is updated; if the area has none, no entry is added.
    for (size_t at = kDataHeaderSize; at + kAreaCountSize <= data.bytes.size(); at += kAreaCountSize)
      if (count_area(data.bytes.data() + at) == area) {
        put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(live[area]));
        break;
      }
  }
  std::vector<NewFile> files;
  files.push_back(std::move(head));
  files.push_back(std::move(link));
  files.push_back(std::move(data));
  // msgread.bbs is written only when a pointer moved.
  if (moved_total > 0) files.push_back(NewFile{r.entry, false, std::move(r.bytes)});
  commit_change(b, files);
  tell(out);
  say(format("%ld cop%s deleted in %zu group%s; %ld read pointer%s moved; kvcrunch2 removes them for good\n", extra,
             extra == 1 ? "y" : "ies", groups.size(), plural(static_cast<long long>(groups.size())), moved_total,
             plural(moved_total)));
}

}  // namespace kvmsg
