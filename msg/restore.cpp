// kvmsg: restore, archived or exported messages brought back into the base.
//
// The archive (an export of kvmsg, or the archive a pack writes: mbox or
// JSON lines) is read whole and checked before the base is opened. Each
// entry becomes a live message appended after the last header: in its own
// area or the one --to-area names, numbered after the area's highest live
// number, its body appended to msgbody.bbs. Every header byte the board
// owns is as archived; the suite's own fields are set anew: the area, the
// local number, the deleted flag (cleared), the reply links (cleared: they
// point into the numbering of the base the message came from) and the
// body's place. A message the target area already holds live (the same
// header text and the same body) is not restored again, so a rerun of the
// same restore changes nothing. The four files change together under the
// journal kvmsg.jnl.

#include "kvmsg.h"

namespace kvmsg {

namespace {

// The header bytes that make a message the same message: all but the
// area, the local number, the flags, the reply links and the body's place.
std::string same_message_key(int16_t area, const uint8_t* h) {
  std::string key(reinterpret_cast<const char*>(&area), sizeof area);
  key.append(reinterpret_cast<const char*>(h) + kHdrName, kHdrFlags - kHdrName);
  key.append(reinterpret_cast<const char*>(h) + kHdrFlags + 2, kHdrPrevReply - (kHdrFlags + 2));
  return key;
}

// The archive's form: by --format, else by its first line that is not
// empty (a From line: mbox; an object: JSON lines).
ExportFormat detect_format(const std::string& start, const std::string& name) {
  size_t i = start.find_first_not_of("\r\n");
  if (i != std::string::npos && start.compare(i, 5, "From ") == 0) return ExportFormat::kMbox;
  if (i != std::string::npos && start[i] == '{') return ExportFormat::kJson;
  if (i == std::string::npos) return ExportFormat::kMbox;  // empty: no entry either way
  die(stderr,
      format("Error: %s is neither an mbox (its first line a From line) nor JSON lines; nothing was changed\n",
             name.c_str()),
      kExitFatal);
}

// Reads every entry of the archive, those of --area kept; an entry that
// cannot be read refuses the whole restore, naming its line.
}  // namespace

std::vector<ArchivedMessage> read_archive(const Options& o) {
  bool from_stdin = o.archive == "-";
  const std::string name = from_stdin ? std::string("standard input") : o.archive;
  os::FileHandle f;
  if (!from_stdin) {
    f = os::open_file(o.archive, "rb");
    if (!f) {
      int error = errno;
      die(stderr, format("Error: Unable to find/open %s\n", o.archive.c_str()) + file_error_detail(o.archive, error),
          kExitFatal);
    }
  }
  bool failed = false;
  auto read_some = [&](char* buf, size_t n) -> size_t {
    size_t got = f ? os::read(*f, buf, n) : std::fread(buf, 1, n, stdin);
    if (got == 0 && (f ? os::read_failed(*f) : std::ferror(stdin) != 0)) failed = true;
    return got;
  };
  // The first piece tells the form; the reader then takes it before the rest.
  std::string start(kBodyPiece, '\0');
  start.resize(read_some(start.data(), start.size()));
  ExportFormat form = o.format_given ? o.format : detect_format(start, name);
  size_t served = 0;
  ExportReader reader(form, [&](char* buf, size_t n) -> size_t {
    if (served < start.size()) {
      size_t k = std::min(n, start.size() - served);
      std::copy_n(start.data() + served, k, buf);
      served += k;
      return k;
    }
    return read_some(buf, n);
  });
  std::vector<ArchivedMessage> entries;
  ExportedMessage m;
  std::string err;
  for (;;) {
    bool got = reader.next(m, &err);
    if (failed) {
      int error = errno;
      die(stderr,
          format("Error: Unable to read %s; nothing was changed\n", name.c_str()) +
              (from_stdin ? std::string() : file_error_detail(o.archive, error)),
          kExitFatal);
    }
    if (!got && !err.empty())
      die(stderr, format("Error: %s cannot be restored: ", name.c_str()) + err + "; nothing was changed\n",
          kExitFatal);
    if (!got) break;
    if (header_body_length(m.header.data()) != m.body.size() + m.body_missing)
      die(stderr,
          format("Error: %s cannot be restored: line %ld: the header names a body of %lu bytes, the entry carries "
                 "%zu; nothing was changed\n",
                 name.c_str(), reader.entry_line(), static_cast<unsigned long>(header_body_length(m.header.data())),
                 m.body.size()),
          kExitFatal);
    if (o.area_given && header_area(m.header.data()) != o.area) continue;
    ArchivedMessage e;
    e.line = reader.entry_line();
    e.message = m.message;
    e.header = m.header;
    e.body = std::move(m.body);
    e.body_missing = m.body_missing;
    e.area = o.to_area_given ? o.to_area : header_area(e.header.data());
    entries.push_back(std::move(e));
    m.body = Bytes();
  }
  if (o.area_given && entries.empty())
    die(stderr, format("Error: %s holds no message of area %d; nothing was changed\n", name.c_str(), o.area),
        kExitUsage);
  return entries;
}

namespace {

// Every area a message goes to must be one msgarea.bbs lists and does not
// mark to be skipped (kvrepair would delete its messages again).
void require_target_areas(const Base& b, const Options& o, const std::vector<ArchivedMessage>& entries) {
  std::map<int16_t, long> per_area;
  for (const ArchivedMessage& e : entries) ++per_area[e.area];
  for (const auto& [area, count] : per_area) {
    auto listed = b.listed.find(area);
    if (listed != b.listed.end() && !listed->second.skip) continue;
    const char* why = listed == b.listed.end() ? "no longer lists" : "marks to be skipped";
    if (o.to_area_given)
      die(stderr, format("Error: Area %d, which --to-area names, is one msgarea.bbs %s; nothing was changed\n", area,
                         listed == b.listed.end() ? "does not list" : "marks to be skipped"),
          kExitUsage);
    die(stderr,
        format("Error: The archive holds %ld message%s of area %d, which msgarea.bbs %s; name the area for them "
               "with --to-area; nothing was changed\n",
               count, plural(count), area, why),
        kExitUsage);
  }
}

// Marks each entry that the base already holds live in its target area:
// one live copy in the base answers for one entry.
void find_those_already_there(Base& b, const std::vector<uint8_t>& head, std::vector<ArchivedMessage>& entries) {
  std::map<std::string, std::vector<size_t>> wanted;  // key: the entries that have it
  for (size_t i = 0; i < entries.size(); ++i)
    wanted[same_message_key(entries[i].area, entries[i].header.data())].push_back(i);
  std::vector<bool> taken(entries.size(), false);
  for (size_t k = 0; k < b.messages.size(); ++k) {
    const Message& m = b.messages[k];
    if (m.flags & kFlagDeleted) continue;
    auto it = wanted.find(same_message_key(m.area, head.data() + k * kHeaderSize));
    if (it == wanted.end()) continue;
    Bytes body;
    uint64_t missing = 0;
    if (!read_whole_body(b, m, body, missing)) continue;
    for (size_t i : it->second) {
      if (taken[i] || entries[i].body != body) continue;
      taken[i] = true;
      entries[i].already = static_cast<long>(k + 1);
      break;
    }
  }
}

}  // namespace

void restore_messages(Base& b, const Options& o, std::vector<ArchivedMessage>& entries) {
  const std::string name = o.archive == "-" ? std::string("standard input") : o.archive;
  if (entries.empty()) {
    say(format("%s holds no message; the base is left as it was\n", name.c_str()));
    return;
  }
  require_target_areas(b, o, entries);
  open_bodies(b);
  if (!b.body) die(stderr, "Error: Unable to read msgbody.bbs; nothing was changed: " + b.body_problem + "\n", kExitFatal);
  NewFile head = read_whole(b, "msghead.bbs");
  if (head.bytes.size() < b.messages.size() * kHeaderSize)
    die(stderr, "Error: msghead.bbs changed while it was read; nothing was changed\n", kExitFatal);
  head.bytes.resize(b.messages.size() * kHeaderSize);  // a partial header after the last is not kept
  find_those_already_there(b, head.bytes, entries);

  // Numbers: after the last header, and after each area's highest live number.
  std::map<int16_t, long> highest, live;
  for (const Message& m : b.messages)
    if (!(m.flags & kFlagDeleted)) {
      highest[m.area] = std::max<long>(highest[m.area], m.local);
      ++live[m.area];
    }
  long fresh = 0;
  uint64_t body_bytes = 0;
  std::map<int16_t, long> added;
  for (const ArchivedMessage& e : entries)
    if (!e.already) {
      ++fresh;
      ++added[e.area];
      body_bytes += e.body.size();
    }
  long headers = static_cast<long>(b.messages.size());
  if (headers + fresh > kMaxHeaders)
    die(stderr,
        format("Error: The message base holds %ld headers; %ld more would pass the 32767 it can hold; pack it first "
               "(or restore one area at a time with --area); nothing was changed\n",
               headers, fresh),
        kExitFatal);
  for (const auto& [area, n] : added)
    if (highest[area] + n > 32767)
      die(stderr,
          format("Error: Area %d is numbered up to %ld; %ld more messages would pass 32767; run kvrepair or pack "
                 "first; nothing was changed\n",
                 area, highest[area], n),
          kExitFatal);
  // Body offsets stay below 2 GiB: the packer seeks with signed 32-bit positions.
  if (static_cast<uint64_t>(b.body_size) + body_bytes > static_cast<uint64_t>(INT32_MAX))
    die(stderr, "Error: msgbody.bbs would grow past 2 GiB; pack it first; nothing was changed\n", kExitFatal);

  // The new headers, and what the run says of every entry.
  Cp437 to;
  to.convert_for_terminal();
  std::string out;
  HeaderRecord h;
  std::vector<uint8_t> new_bodies;  // what goes after the old msgbody.bbs
  new_bodies.reserve(static_cast<size_t>(body_bytes));
  std::vector<HeaderRecord> made;
  long number = headers;
  for (ArchivedMessage& e : entries) {
    std::string who = "from " + display_field(to, header_name(e.header.data())) + ", subject " +
                      display_field(to, header_subject(e.header.data())) + ", " +
                      date_text(header_msg_date(e.header.data()));
    if (e.already) {
      const Message& there = b.messages[static_cast<size_t>(e.already - 1)];
      out += format("%s line %ld: already in the base as #%ld (area %d, number %d), ",
                    o.dry_run ? "Would skip" : "Skipped", e.line, e.already, there.area, there.local) +
             who + "\n";
      continue;
    }
    h = e.header;
    int16_t local = static_cast<int16_t>(++highest[e.area]);
    set_header_area(h.data(), e.area);
    set_header_local_number(h.data(), local);
    set_header_flags(h.data(), static_cast<uint16_t>(header_flags(h.data()) & ~kFlagDeleted));
    set_header_prev_reply(h.data(), 0);
    set_header_next_reply(h.data(), 0);
    set_header_body_offset(h.data(), static_cast<uint32_t>(static_cast<uint64_t>(b.body_size) + new_bodies.size()));
    set_header_body_length(h.data(), static_cast<uint32_t>(e.body.size()));
    new_bodies.insert(new_bodies.end(), e.body.begin(), e.body.end());
    made.push_back(h);
    out += format("%s line %ld as #%ld: area %d, number %d, ", o.dry_run ? "Would restore" : "Restored", e.line,
                  ++number, e.area, local) +
           who + "\n";
    if (e.body_missing > 0)
      out += format("  its export lacks %llu of the body's %llu bytes: restored with the %zu it carries\n",
                    static_cast<unsigned long long>(e.body_missing),
                    static_cast<unsigned long long>(e.body_missing + e.body.size()), e.body.size());
    e.body = Bytes();  // held once: in the new bytes of msgbody.bbs
  }
  long skipped = static_cast<long>(entries.size()) - fresh;
  std::string summary = format("%ld message%s %s, %ld already in the base %s", fresh, plural(fresh),
                               o.dry_run ? "to restore" : "restored", skipped, o.dry_run ? "to skip" : "skipped");
  if (o.dry_run) {
    tell(out);
    say(summary + "\nDry run: nothing was changed\n");
    return;
  }
  if (fresh == 0) {
    tell(out);
    say(summary + "; the base is left as it was\n");
    return;
  }

  // msglink.bbs and msgdata.bbs follow the headers; the bodies go after the old ones.
  NewFile link = read_whole(b, "msglink.bbs"), data = read_whole(b, "msgdata.bbs");
  if (link.bytes.size() != b.messages.size() * kLinkSize || data.bytes.size() < kDataHeaderSize)
    die(stderr,
        "Error: msglink.bbs or msgdata.bbs does not match msghead.bbs; run kvrepair first; nothing was changed\n",
        kExitFatal);
  for (const HeaderRecord& r : made) {
    head.bytes.insert(head.bytes.end(), r.begin(), r.end());
    LinkRecord l = link_from_header(r);
    link.bytes.insert(link.bytes.end(), l.begin(), l.end());
  }
  put_s16le(data.bytes.data(), kDatTotalMessages, static_cast<int16_t>(headers + fresh));
  for (const auto& [area, n] : added) {
    size_t at = kDataHeaderSize;
    while (at + kAreaCountSize <= data.bytes.size() && count_area(data.bytes.data() + at) != area) at += kAreaCountSize;
    if (at + kAreaCountSize > data.bytes.size()) {
      // An area without an entry gets one, after the last whole entry.
      data.bytes.resize(at + kAreaCountSize);
      put_s16le(data.bytes.data(), at + kCntAreaNumber, area);
    }
    put_s16le(data.bytes.data(), at + kCntMessageCount, static_cast<int16_t>(live[area] + n));
  }
  NewFile bodies;
  bodies.entry = b.files.find("msgbody.bbs");
  bodies.copy_first = true;
  bodies.bytes = std::move(new_bodies);
  std::vector<NewFile> files;
  files.push_back(std::move(bodies));
  files.push_back(std::move(head));
  files.push_back(std::move(link));
  files.push_back(std::move(data));
  commit_change(b, files);
  tell(out);
  say(summary + "; their reply links are cleared: kvthread2 links them again\n");
}

}  // namespace kvmsg
