// kvmsg: the message base opened and read, for every subcommand.

#include "kvmsg.h"
#include "older_layout.h"

namespace kvmsg {

// A warning about what cannot be read; the run goes on and ends with 3.
void warn(Base& b, const std::string& text) {
  std::fflush(stdout);
  say("Warning: " + text + "\n");
  b.damaged = true;
}

// Opens the data directory under the shared lock and says so when a pack
// or repair was cut short: the files are then not the base as it will be.
void open_base(Base& b) {
  if (!b.files.open(data_directory())) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label("msghead.bbs"), error),
        kExitFatal);
  }
  static RunLock lock;
  die_unless_ok(stderr, take_base_lock(lock, b.files, LockMode::Shared, "kvmsg"));
  for (const SwapJournal& kind : kSwapJournals) {
    Journal j;
    if (find_base_journal(b.files, kind.name, &j) != JournalFound::kNone)
      warn(b, format("%s: a %s was cut short; the files shown may change when it is finished", kind.name, kind.job));
  }
  if (in_place_pack_unfinished(b.files))
    warn(b, format("%s: an in-place pack is unfinished; msghead.bbs and msgbody.bbs are part packed", kInPlaceJournal));
}

// Reads every header once and keeps its numbers.
void load_headers(Base& b) {
  std::string name = b.files.find("msghead.bbs");
  b.head = b.files.open_file(name, "rb");
  if (!b.head) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label(name), error), kExitFatal);
  }
  int64_t length = os::length(*b.head);
  if (length < 0) {
    int error = errno;
    die(stderr, "Error: Unable to read msghead.bbs\n" + file_error_detail(b.files.label(name), error), kExitFatal);
  }
  int64_t count = record_count(length, kHeaderSize);
  b.messages.reserve(static_cast<size_t>(count));
  int64_t read = read_records(*b.head, 0, kHeaderSize, count, [&](int64_t, const uint8_t* p) {
    b.messages.push_back(Message{header_area(p), header_local_number(p), header_prev_reply(p), header_next_reply(p),
                                 header_msg_date(p), header_flags(p), header_body_offset(p), header_body_length(p)});
  });
  if (read != count)
    warn(b, format("msghead.bbs cannot be read past message %lld; the %lld header%s after it are left out",
                   static_cast<long long>(read), static_cast<long long>(count - read), plural(count - read)));
  int64_t rest = length - count * static_cast<int64_t>(kHeaderSize);
  if (rest > 0)
    warn(b, format("msghead.bbs: %lld byte%s after the last whole header are left out", static_cast<long long>(rest),
                   plural(rest)));
}

// The names of msgarea.bbs; without it every area is unknown.
void load_area_names(Base& b) {
  std::string name = b.files.find("msgarea.bbs");
  os::FileHandle f = b.files.open_file(name, "rb");
  if (!f) {
    int error = errno;
    if (b.files.exists(name))
      warn(b, "msgarea.bbs cannot be opened (" + os::reason_text(error) + "); every area is shown as unknown");
    else
      say("Note: msgarea.bbs not found; every area is shown as unknown\n");
    return;
  }
  int64_t length = os::length(*f);
  int64_t count = record_count(length, kAreaSize);
  int64_t read = read_records(*f, 0, kAreaSize, count, [&](int64_t, const uint8_t* p) {
    b.listed.try_emplace(area_number(p), AreaName{area_name(p), area_skip_flag(p) != 0});
  });
  if (read != count) warn(b, format("msgarea.bbs cannot be read past area record %lld", static_cast<long long>(read)));
  if (length > count * static_cast<int64_t>(kAreaSize))
    warn(b, format("msgarea.bbs: %lld bytes after the last whole record are left out",
                   static_cast<long long>(length - count * static_cast<int64_t>(kAreaSize))));
}

bool area_in_headers(const Base& b, int16_t area) {
  for (const Message& m : b.messages)
    if (m.area == area) return true;
  return false;
}

// An area must be in msgarea.bbs or in some header.
void require_area(const Base& b, int16_t area) {
  if (b.listed.count(area) || area_in_headers(b, area)) return;
  die(stderr, format("Error: Area %d is not in msgarea.bbs and holds no message\n", area), kExitUsage);
}

// msgbody.bbs, for the commands that read bodies.
void open_bodies(Base& b) {
  std::string name = b.files.find("msgbody.bbs");
  b.body = b.files.open_file(name, "rb");
  if (b.body) b.body_size = os::length(*b.body);
  if (!b.body || b.body_size < 0) {
    int error = errno;
    b.body.reset();
    b.body_size = -1;
    b.body_problem =
        b.files.exists(name) ? "msgbody.bbs cannot be read (" + os::reason_text(error) + ")" : "msgbody.bbs not found";
  }
}

// The bytes of a message's body that msgbody.bbs holds, and those it lacks.
void body_extent(const Base& b, const Message& m, uint64_t& held, uint64_t& missing) {
  uint64_t size = b.body_size < 0 ? 0 : static_cast<uint64_t>(b.body_size);
  held = m.offset >= size ? 0 : std::min<uint64_t>(m.length, size - m.offset);
  missing = m.length - held;
}

bool read_whole_body(const Base& b, const Message& m, Bytes& body, uint64_t& missing) {
  uint64_t held = 0;
  body_extent(b, m, held, missing);
  body.assign(static_cast<size_t>(held), 0);
  return missing == 0 && (held == 0 || os::read_at(*b.body, body.data(), body.size(), m.offset));
}

// What is missing of a body, in words; empty when nothing is.
std::string body_gap_text(const Base& b, const Message& m, uint64_t missing) {
  if (missing == 0) return "";
  if (b.body_size < 0)
    return format("the body of %lu byte%s cannot be read: ", static_cast<unsigned long>(m.length), plural(m.length)) +
           b.body_problem;
  return format("%llu of the body's %lu bytes lie past the end of msgbody.bbs (%lld bytes)",
                static_cast<unsigned long long>(missing), static_cast<unsigned long>(m.length),
                static_cast<long long>(b.body_size));
}

BodyReader body_reader(Base& b, const Message& m) {
  return [&b, offset = m.offset](uint64_t at, uint8_t* buf, size_t n) {
    return os::read_at(*b.body, buf, n, static_cast<int64_t>(offset + at));
  };
}

// -------------------------------------------------------------------------
// The mending subcommands: opening the base to change it

// Opens the data directory under the exclusive lock for a change: a pack
// or repair cut short is finished first (as every program that writes the
// base does); an in-place pack not finished, a damaged journal or a base in
// an older layout is refused with nothing changed. Then reads the headers
// and the areas; a base that cannot be read whole is refused as well.
void open_base_to_change(Base& b) {
  if (!b.files.open(data_directory())) {
    int error = errno;
    die(stderr, "Error: Unable to find/open msghead.bbs\n" + file_error_detail(b.files.label("msghead.bbs"), error),
        kExitFatal);
  }
  static RunLock lock;
  die_unless_ok(stderr, take_base_lock(lock, b.files, LockMode::Exclusive, "kvmsg"));
  std::string said, err;
  if (!finish_unfinished_swap(b.files, &said, &err)) die(stderr, err, kExitFatal);
  say(said);
  if (in_place_pack_unfinished(b.files)) die(stderr, kUnfinishedPackRefusal, kExitFatal);
  std::string older = older_layout_refusal(b.files);
  if (!older.empty()) die(stderr, older, kExitFatal);
  load_headers(b);
  load_area_names(b);
  if (b.damaged) die(stderr, "Error: The message base cannot be read whole; nothing was changed.\n", kExitFatal);
}

}  // namespace kvmsg
