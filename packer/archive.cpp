// kvcrunch2 --archive DIR: the removed messages appended to mbox files in
// DIR before the pack, under the ledger described in archive.h.
#include "archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "area.h"
#include "cp437.h"
#include "dates.h"
#include "exit_status.h"
#include "export.h"
#include "messages.h"

namespace kv::crunch {

namespace {

// First line of every ledger; parse_ledger rejects a ledger whose first line is anything else.
constexpr const char* kLedgerMagic = "kvcrunch2 archive ledger 1";

// A 64-bit checksum (FNV-1a) carried over several pieces.
uint64_t fold(uint64_t h, const uint8_t* p, size_t n) {
  // FNV-1a over 64 bits: each byte is XORed in and then multiplied by the FNV prime. Passing the
  // result back in continues the sum, so folding a piece and then b equals folding them joined.
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}
// The FNV-1a offset basis, the starting value of every sum.
constexpr uint64_t kSeed = 14695981039346656037ull;

// Always 16 lowercase, zero-padded digits: the only form parse_hex accepts.
std::string hex64(uint64_t v) { return format("%016llx", static_cast<unsigned long long>(v)); }

// The ledger's text: its lines, then "sum" and the checksum of the lines.
std::string ledger_text(bool complete, const std::vector<ArchiveFile>& files, const std::vector<uint64_t>& done,
                        const std::vector<uint64_t>& added) {
  // Lines in fixed order: magic, state, file lines, done, new. The closing sum covers every
  // preceding byte, newlines included, and a file line puts the name last, after its length.
  std::string t = std::string(kLedgerMagic) + "\n";
  t += complete ? "state complete\n" : "state incomplete\n";
  for (const ArchiveFile& f : files) t += "file " + std::to_string(f.length_before) + " " + f.name + "\n";
  for (uint64_t d : done) t += "done " + hex64(d) + "\n";
  for (uint64_t d : added) t += "new " + hex64(d) + "\n";
  t += "sum " + hex64(fold(kSeed, reinterpret_cast<const uint8_t*>(t.data()), t.size())) + "\n";
  return t;
}

bool parse_hex(const std::string& s, uint64_t& v) {
  // Accepts exactly 16 lowercase hex digits, so uppercase or a shorter value marks the ledger as
  // damaged.
  if (s.size() != 16) return false;
  v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// An archive file's name as this run writes it: a plain name, no path.
bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Reads the ledger's text; false when it is damaged.
bool parse_ledger(const std::string& text, Ledger& l) {
  // The last "sum " must start a line, its line must be 16 hex digits and a newline ending the
  // text, and the checksum of all bytes before it must match, so any changed or missing byte is
  // rejected.
  size_t sum_at = text.rfind("sum ");
  if (sum_at == std::string::npos || (sum_at > 0 && text[sum_at - 1] != '\n')) return false;
  uint64_t sum = 0;
  std::string sum_line = text.substr(sum_at + 4);
  if (sum_line.size() != 17 || sum_line.back() != '\n' || !parse_hex(sum_line.substr(0, 16), sum)) return false;
  if (fold(kSeed, reinterpret_cast<const uint8_t*>(text.data()), sum_at) != sum) return false;
  size_t at = 0;
  bool first = true, state = false;
  // Since sum_at follows a newline, every find here stops at or before that newline, so the loop
  // never reads the sum line.
  while (at < sum_at) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kLedgerMagic) return false;
      first = false;
    } else if (line == "state complete" || line == "state incomplete") {
      l.complete = line == "state complete";
      state = true;
    } else if (line.starts_with("file ")) {
      // The name is everything after the first space following "file ", and the length must be a
      // whole decimal token; -1 marks a file that did not exist before the run.
      size_t space = line.find(' ', 5);
      if (space == std::string::npos) return false;
      char* stop = nullptr;
      std::string number = line.substr(5, space - 5);
      long long length = std::strtoll(number.c_str(), &stop, 10);
      std::string name = line.substr(space + 1);
      if (number.empty() || *stop != 0 || length < -1 || !plain_name(name)) return false;
      l.files.emplace_back(name, length);
    } else if (line.starts_with("done ") || line.starts_with("new ")) {
      uint64_t v = 0;
      bool done = line[0] == 'd';
      if (!parse_hex(line.substr(done ? 5 : 4), v)) return false;
      (done ? l.done : l.added).push_back(v);
    } else {
      return false;
    }
  }
  // A ledger needs its magic line and at least one state line; when there are several, the last
  // one wins.
  return !first && state;
}

// The names msgarea.bbs gives the areas (the first record of a number);
// none when it is missing, unreadable or not of the current layout.
std::map<int16_t, std::string> area_names(Base& b) {
  std::map<int16_t, std::string> names;
  os::FileHandle f = b.dir.open_file("msgarea.bbs", "rb");
  if (!f) return names;
  int64_t length = os::length(*f);
  // Read only when the length is a positive multiple of kAreaSize; try_emplace keeps the first
  // record of a number.
  if (length <= 0 || length % static_cast<int64_t>(kAreaSize) != 0) return names;
  AreaRecord r;
  while (os::read_exact(*f, r.data(), r.size())) names.try_emplace(area_number(r), area_name(r));
  return names;
}

// The export item of a removed message, its body read from msgbody.bbs
// (and folded into `sum` as it is read, when given).
ExportItem export_item(Base& b, const Removed& m, const std::map<int16_t, std::string>& names, uint64_t* sum) {
  ExportItem item;
  // Message numbers are 1-based positions in msghead.bbs; the header is the copy that
  // list_removals marked deleted for killed messages.
  item.message = static_cast<long>(m.index) + 1;
  item.header = m.header.data();
  auto name = names.find(header_area(m.header));
  item.area_known = name != names.end();
  if (item.area_known) item.area_name = name->second;
  item.body_bytes = m.body_bytes;
  item.body_missing = m.body_missing;
  os::File* body = b.body.file.get();
  int64_t offset = header_body_offset(m.header);
  // Every piece read is folded into *sum in reading order, so the sum continues over the body
  // after the header. The raw body pointer must stay open while the item is used.
  item.read_body = [body, offset, sum](uint64_t at, uint8_t* buf, size_t n) {
    if (!os::read_at(*body, buf, n, offset + static_cast<int64_t>(at))) return false;
    if (sum) *sum = fold(*sum, buf, n);
    return true;
  };
  return item;
}

// Cuts the files a ledger names back to their lengths before its run.
bool cut_back(Archive& a, const std::vector<std::pair<std::string, int64_t>>& files, std::string& detail) {
  for (const auto& [name, length] : files) {
    // A negative length marks a file the run created, so it is removed instead of cut.
    if (length < 0) {
      if (a.dir.exists(name) && !a.dir.remove_durably(name)) {
        detail = file_error_detail(a.dir.label(name), errno);
        return false;
      }
      continue;
    }
    os::FileHandle f = a.dir.open_file(name, "r+b");
    // Only a longer file is truncated and synced; one already at or below its length is left
    // alone.
    bool ok = f && (os::length(*f) <= length || (os::truncate(*f, length) && os::sync(*f)));
    int error = errno;
    // A failed close also fails the cut, with its own errno.
    if (ok && !os::close(f)) ok = false, error = errno;
    if (!ok) {
      detail = file_error_detail(a.dir.label(name), error);
      return false;
    }
  }
  // The directory is synced last, so removals and truncations stay done.
  if (!a.dir.sync()) {
    detail = file_error_detail(a.dir.path(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool list_removals(Base& b, bool kill, int64_t body_size, std::vector<Removed>& out) {
  out.clear();
  HeaderRecord h;
  uint32_t i = 0;
  if (!os::seek(*b.head.file, 0)) return false;
  // i counts every record, removed or not, so index is the message's position in msghead.bbs.
  while (os::read_exact(*b.head.file, h.data(), kHeaderSize)) {
    if (removed_by_pack(h, kill)) {
      Removed m;
      m.index = i;
      // A message the pack removes that was not deleted is killed; its copy is marked deleted, so
      // the archived header carries the flag.
      m.killed = !header_deleted(h);
      m.header = h;
      if (m.killed) set_header_deleted(m.header);
      m.body_bytes = available_length(h, body_size);
      // The declared body length minus what body_size allows for it.
      m.body_missing = header_body_length(h) - m.body_bytes;
      out.push_back(m);
    }
    ++i;
  }
  // False only when a read failed, not at a clean end of file.
  return !os::read_failed(*b.head.file);
}

Outcome open_archive(Archive& a, const std::string& path, const DataDir& data) {
  a.on = true;
  a.path = path;
  auto refuse = [&](const std::string& reason_line) {
    return Outcome{kExitIncomplete, "Error: Unable to write the archive in " + path + "; nothing was packed.\n" +
                                        reason_line};
  };
  if (!a.dir.open(path)) return refuse(file_error_detail(path, errno));
  if (!os::may_write_directory(a.dir.fd())) return refuse(file_error_detail(path, errno));
  uint64_t here = 0, there = 0;
  // True only when both device queries succeed and name the same device.
  a.same_disk = os::device_of_directory(a.dir.fd(), there) && os::device_of_directory(data.fd(), here) &&
                here == there;
  // Files the archive creates are later given this owner of msghead.bbs.
  a.base_owner = os::ownership_at(data.fd(), data.find("msghead.bbs"));
  PackedDate today = today_packed_date();
  DateParts d = unpack_date(today);
  // "YYYY-MM" of today, used in the archive file names.
  a.month = format("%04d-%02d", d.year, d.month);

  // Without a ledger, nothing is known to be in the archive, and the run starts fresh.
  if (!a.dir.exists(kArchiveLedger)) return Outcome{};
  os::FileHandle f = a.dir.open_file(kArchiveLedger, "rb");
  std::string text;
  int64_t length = f ? os::length(*f) : -1;
  // Only ledgers under 64 MiB are read; a larger or unreadable one leaves the text empty and
  // counts as damaged.
  if (length >= 0 && length < (64 << 20)) {
    text.resize(static_cast<size_t>(length));
    if (!os::read_exact(*f, text.data(), text.size())) text.clear();
  }
  a.ledger.present = true;
  if (text.empty() || !parse_ledger(text, a.ledger))
    return Outcome{kExitFatal, "Error: The archive's ledger " + a.dir.label(kArchiveLedger) +
                                   " is damaged; nothing was packed.  Check the archive files it names, then "
                                   "remove it.\n"};
  // in_archive counts each identity's occurrences: done lines always, new lines only from a
  // complete run. If a complete ledger has done {x} and new {x}, x counts twice, so two removed
  // messages with that identity are both skipped.
  for (uint64_t d : a.ledger.done) ++a.in_archive[d];
  if (a.ledger.complete)
    for (uint64_t d : a.ledger.added) ++a.in_archive[d];
  return Outcome{};
}

// Removes a left-over temporary ledger; for an incomplete ledger, cuts its files back and then
// keeps only its done lines, as a complete ledger.
bool undo_unfinished_archive(Archive& a, std::string& detail) {
  // A ledger cut short before its rename never counted.
  std::string temp = std::string(kArchiveLedger) + std::string(kTempSuffix);
  if (a.dir.exists(temp) && !a.dir.remove_durably(temp)) {
    detail = file_error_detail(a.dir.label(temp), errno);
    return false;
  }
  if (!a.ledger.present || a.ledger.complete) return true;
  if (!cut_back(a, a.ledger.files, detail)) return false;
  // The files are as they were before that run: its ledger says what the
  // archive held then.
  a.ledger.complete = true;
  a.ledger.added.clear();
  a.ledger.files.clear();
  return true;
}

bool plan_archive(Archive& a, Base& b, std::vector<Removed>& removed, std::string& detail) {
  Cp437 utf8;
  utf8.convert_to("UTF-8");
  std::map<int16_t, std::string> names = area_names(b);
  std::map<int16_t, std::vector<Removed*>> by_area;
  std::unordered_map<uint64_t, long> left = a.in_archive;
  a.files.clear();
  a.carried.clear();
  a.bytes = 0;
  a.messages = 0;
  for (Removed& m : removed) {
    // Each entry is rendered once into a sink that only counts bytes; the identity is the FNV sum
    // of the header and then the body bytes as read.
    uint64_t sum = fold(kSeed, m.header.data(), kHeaderSize);
    uint64_t bytes = 0;
    ExportItem item = export_item(b, m, names, &sum);
    ExportError e = write_export_entry(ExportFormat::kMbox, item, utf8, [&](std::string_view s) {
      bytes += s.size();
      return true;
    });
    if (e != ExportError::kNone) {
      detail = file_error_detail(b.dir.label(b.body.path), errno);
      return false;
    }
    m.identity = sum;
    m.entry_bytes = bytes;
    auto held = left.find(sum);
    // A match uses up one count from the copy `left`, so duplicates are only skipped as often as
    // the ledger holds them.
    if (held != left.end() && held->second > 0) {
      --held->second;
      m.archived = true;
      a.carried.push_back(sum);
      continue;
    }
    by_area[header_area(m.header)].push_back(&m);
  }
  // One file per area, in area order.
  for (auto& [area, messages] : by_area) {
    ArchiveFile f;
    // One file per area and month, "area<N>-<YYYY-MM>.mbox"; a negative length_before marks a file
    // that does not exist yet, which write_archive creates and cut_back removes.
    f.name = a.dir.find("area" + std::to_string(area) + "-" + a.month + ".mbox");
    f.length_before = a.dir.length(f.name);
    // (A dry run after an interrupted run: the length the real run cuts the file back to.)
    for (const auto& [name, length] : a.ledger.files)
      if (!a.ledger.complete && name == f.name) f.length_before = length;
    for (Removed* m : messages) {
      // Index into a.files, which write_archive uses to pick the messages for each file.
      m->file = a.files.size();
      f.bytes += m->entry_bytes;
      ++f.messages;
    }
    a.bytes += f.bytes;
    a.messages += f.messages;
    a.files.push_back(f);
  }
  return true;
}

bool write_archive(Archive& a, Base& b, const std::vector<Removed>& removed, std::string& detail) {
  // With nothing new to archive, no ledger is written.
  if (a.messages == 0) return true;
  say(format("Archiving %ld message%s in %s....\n", a.messages, a.messages == 1 ? "" : "s", a.path.c_str()));
  std::vector<uint64_t> added;
  for (const Removed& m : removed)
    if (!m.archived) added.push_back(m.identity);
  // The incomplete ledger names each file's length before the run and every new identity; it is
  // written before any mbox byte, so an interrupted run can be undone by undo_unfinished_archive.
  std::string first = ledger_text(false, a.files, a.carried, added);
  if (!write_whole_file(a.dir, kArchiveLedger, first.data(), first.size())) {
    detail = file_error_detail(a.dir.label(kArchiveLedger), errno);
    // Renamed but its directory not synced: it goes again.
    if (a.dir.exists(kArchiveLedger)) a.dir.remove_durably(kArchiveLedger);
    return false;
  }
  std::vector<std::pair<std::string, int64_t>> lengths;
  for (const ArchiveFile& f : a.files) lengths.emplace_back(f.name, f.length_before);
  // The ledger is only removed once the cut back succeeds; otherwise the incomplete ledger stays
  // for the next run to undo.
  auto undo = [&](const std::string& name, int error) {
    detail = file_error_detail(a.dir.label(name), error);
    std::string ignored;
    if (cut_back(a, lengths, ignored)) a.dir.remove_durably(kArchiveLedger);
    return false;
  };

  Cp437 utf8;
  utf8.convert_to("UTF-8");
  std::map<int16_t, std::string> names = area_names(b);
  std::vector<char> buffer(kFileBuffer);
  for (size_t k = 0; k < a.files.size(); ++k) {
    const ArchiveFile& f = a.files[k];
    // New files are created and existing ones opened; both are written at their end.
    os::FileHandle out = f.length_before < 0 ? a.dir.create(f.name) : a.dir.open_file(f.name, "r+b");
    if (!out || !os::seek(*out, 0, SEEK_END)) return undo(f.name, errno);
    if (f.length_before < 0) os::give_ownership(out->fd, a.base_owner);
    os::use_buffer(*out, buffer);
    // Entries keep the order of `removed` within each file.
    for (const Removed& m : removed) {
      if (m.archived || m.file != k) continue;
      ExportItem item = export_item(b, m, names, nullptr);
      ExportError e = write_export_entry(ExportFormat::kMbox, item, utf8, [&](std::string_view s) {
        return os::write(*out, s.data(), s.size());
      });
      if (e == ExportError::kRead) {
        int error = errno;
        // Closed before cut_back opens the same files.
        out.reset();
        detail = file_error_detail(b.dir.label(b.body.path), error);
        std::string ignored;
        if (cut_back(a, lengths, ignored)) a.dir.remove_durably(kArchiveLedger);
        return false;
      }
      if (e == ExportError::kWrite) {
        // The handle's recorded write error is preferred over errno, which later calls may have
        // changed.
        int error = out->write_error != 0 ? out->write_error : errno;
        out.reset();
        return undo(f.name, error);
      }
    }
    int error = 0;
    // Synced before closing; the first error found is kept.
    if (!os::sync(*out)) error = out->write_error != 0 ? out->write_error : errno;
    if (!os::close(out) && error == 0) error = errno;
    if (error != 0) return undo(f.name, error);
  }
  // Syncs the directory so that newly created files stay in it.
  if (!a.dir.sync()) return undo("", errno);
  // Every entry is on disk: the ledger says so, and names them all.
  std::vector<uint64_t> all = a.carried;
  all.insert(all.end(), added.begin(), added.end());
  // The complete ledger names no files, so later runs find nothing to cut back and count every
  // entry as archived.
  std::string second = ledger_text(true, {}, all, {});
  if (!write_whole_file(a.dir, kArchiveLedger, second.data(), second.size())) return undo(kArchiveLedger, errno);
  say(format("   Archive holds the %ld removed message%s (%llu bytes).\n", a.messages, a.messages == 1 ? "" : "s",
             static_cast<unsigned long long>(a.bytes)));
  return true;
}

bool settle_archive(Archive& a, bool packed) {
  // A ledger found at open, or written by this run, needs settling.
  bool present = a.ledger.present || a.dir.exists(kArchiveLedger);
  if (!present) return true;
  // After the pack, or with nothing carried, the ledger is removed; otherwise it is rewritten as
  // complete, naming only the carried identities.
  if (packed || a.carried.empty()) return a.dir.remove_durably(kArchiveLedger);
  std::string text = ledger_text(true, {}, a.carried, {});
  return write_whole_file(a.dir, kArchiveLedger, text.data(), text.size());
}

}  // namespace kv::crunch
