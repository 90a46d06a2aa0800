#include "journal.h"

#include <cinttypes>
#include <cstdio>

#include "bytes.h"

namespace kv {

namespace {

constexpr const char* kMagic = "KVJOURNAL 2\n";
// A journal is a few short lines; anything longer is not one of ours.
constexpr int64_t kMaxJournal = 64 * 1024;
constexpr uint64_t kSeed = 14695981039346656037ull;

uint32_t fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// `v` as `digits` lower-case hexadecimal digits.
std::string hex(uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  return out;
}

// The last line of a journal whose lines before it are `text`.
std::string closing_line(const std::string& text) { return "END " + hex(fnv1a(text), 8) + "\n"; }

// A 64-bit checksum taken eight bytes at a time; pieces whose lengths are
// multiples of 8 chain into the checksum of the whole.
uint64_t sum_bytes(const uint8_t* p, size_t n, uint64_t h) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(p[k + b]) << (8 * b);
    h = (h ^ word) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}

// The checksum of the bytes of file `name`; false when it cannot be read.
bool file_sum(const Directory& dir, const std::string& name, uint64_t& sum) {
  os::FileHandle f = dir.open_file(name, "rb");
  if (!f) return false;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  uint64_t h = kSeed;
  while (size_t got = os::read(*f, buffer.data(), buffer.size())) h = sum_bytes(buffer.data(), got, h);
  if (os::read_failed(*f)) return false;
  sum = h;
  return true;
}

// A name of the journal's own making: no spaces, no separators, not empty.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == ' ' || c == '/' || c == '\n' || c == '\0') return false;
  return true;
}

bool allowed_file(const SwapNames& names, const std::string& name) {
  for (const std::string& ours : names.files)
    if (equal_ignore_case(name, ours)) return true;
  return false;
}

bool ends_with_ignore_case(const std::string& name, std::string_view tail) {
  return name.size() > tail.size() && equal_ignore_case(std::string_view(name).substr(name.size() - tail.size()), tail);
}

// Whether `temp` is a name the suite gives the new file of `final_name`,
// whose bytes live in `target` (the final file of its links): the
// temporary name of either, or another name `names` allows it.
bool temp_name_of(const SwapNames& names, const std::string& temp, const std::string& final_name,
                  const std::string& target) {
  std::string suffix(kTempSuffix);
  if (equal_ignore_case(temp, final_name + suffix) || equal_ignore_case(temp, target + suffix)) return true;
  for (const SwapNames::OtherTemp& other : names.other_temps)
    if (equal_ignore_case(final_name, other.file) && equal_ignore_case(temp, other.temp)) return true;
  return false;
}

// A decimal field of a journal line; false unless it is one.
bool number_field(const std::string& digits, bool may_be_negative, int64_t& v) {
  std::string d = digits;
  bool negative = may_be_negative && d.size() > 1 && d[0] == '-';
  if (negative) d.erase(0, 1);
  if (d.empty() || d.size() > 19 || d.find_first_not_of("0123456789") != std::string::npos) return false;
  if (d.size() == 19 && d > "9223372036854775807") return false;
  v = static_cast<int64_t>(std::stoll(d));
  if (negative) v = -v;
  return true;
}

bool hex_field(const std::string& digits, uint64_t& v) {
  if (digits.size() != 16 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  v = std::stoull(digits, nullptr, 16);
  return true;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

bool parse(const std::string& text, Journal* j) {
  if (text.compare(0, std::string(kMagic).size(), kMagic) != 0) return false;
  size_t end_line = text.rfind("END ");
  if (end_line == std::string::npos || text.back() != '\n') return false;
  if (text.substr(end_line) != closing_line(text.substr(0, end_line))) return false;
  size_t at = std::string(kMagic).size();
  while (at < end_line) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> f = split(line);
    if (f.size() != 7) return false;
    JournalEntry e{f[0], f[1]};
    int64_t inode = 0;
    if (!number_field(f[2], false, e.length) || !hex_field(f[3], e.sum) || !number_field(f[4], true, e.old_length) ||
        !number_field(f[5], false, inode) || !number_field(f[6], true, e.old_modified) || e.old_length < -1)
      return false;
    e.old_inode = static_cast<uint64_t>(inode);
    // Only the files allowed, each once, and names the suite gives their
    // new files.
    const SwapNames& names = j->names;
    if (!plain_name(e.temp) || !plain_name(e.final_name) || !allowed_file(names, e.final_name)) return false;
    if (!temp_name_of(names, e.temp, e.final_name, e.final_name)) {
      // Else only the temporary name of a linked file's final target, which
      // is none of the files allowed.
      if (!ends_with_ignore_case(e.temp, kTempSuffix) ||
          allowed_file(names, e.temp.substr(0, e.temp.size() - kTempSuffix.size())))
        return false;
    }
    for (const JournalEntry& other : j->entries)
      if (equal_ignore_case(other.final_name, e.final_name)) return false;
    j->entries.push_back(e);
  }
  return !j->entries.empty();
}

// Whether `name` in `dir` is the file an entry replaces, as it was when the
// journal was written.
bool is_old_file(const Directory& dir, const std::string& name, const JournalEntry& e) {
  if (e.old_length < 0) return !dir.exists(name);
  uint64_t inode = 0;
  int64_t modified = 0;
  return dir.length(name) == e.old_length && dir.stamp(name, inode, modified) && inode == e.old_inode &&
         modified == e.old_modified;
}

// Whether `name` in `dir` is an entry's new file, whole.
bool is_new_file(const Directory& dir, const std::string& name, const JournalEntry& e) {
  uint64_t sum = 0;
  return dir.length(name) == e.length && file_sum(dir, name, sum) && sum == e.sum;
}

}  // namespace

void Journal::add(const std::string& temp, const std::string& final_name, int64_t length) {
  entries.push_back(JournalEntry{temp, final_name, length});
}

bool Journal::write(Directory& dir, const std::string& name) {
  std::string text = kMagic;
  for (JournalEntry& e : entries) {
    Place p;
    if (!p.resolve(dir, e.final_name)) return false;
    // A new file that is not there gets the checksum of no bytes (only
    // journals made by hand name one).
    e.sum = kSeed;
    if (p.dir().exists(e.temp) && !file_sum(p.dir(), e.temp, e.sum)) return false;
    e.old_length = p.dir().exists(p.name()) ? p.dir().length(p.name()) : -1;
    if (e.old_length >= 0 && !p.dir().stamp(p.name(), e.old_inode, e.old_modified)) return false;
    text += e.temp + " " + e.final_name + " " + std::to_string(e.length) + " " + hex(e.sum, 16) + " " +
            std::to_string(e.old_length) + " " + std::to_string(e.old_inode) + " " + std::to_string(e.old_modified) +
            "\n";
  }
  text += closing_line(text);
  if (write_whole_file(dir, name, text.data(), text.size())) return true;
  int error = errno;
  if (dir.exists(name)) dir.remove_durably(name);
  errno = error;
  return false;
}

SwapState Journal::examine(Directory& dir) const {
  size_t renamed = 0, ready = 0, undone = 0;
  for (const JournalEntry& e : entries) {
    Place p;
    if (!p.resolve(dir, e.final_name) || !temp_name_of(names, e.temp, e.final_name, p.name()))
      return SwapState::kOtherBase;
    Directory& d = p.dir();
    bool old_file = is_old_file(d, p.name(), e);
    if (d.exists(e.temp)) {
      if (!old_file) return SwapState::kOtherBase;
      if (is_new_file(d, e.temp, e))
        ++ready;
      else
        ++undone;
    } else if (is_new_file(d, p.name(), e)) {
      ++renamed;
    } else if (old_file) {
      ++undone;
    } else {
      return SwapState::kOtherBase;
    }
  }
  if (undone == 0) return SwapState::kRollForward;
  return renamed == 0 ? SwapState::kRollBack : SwapState::kIncomplete;
}

bool Journal::roll_back(Directory& dir, const std::string& name) const {
  bool ok = true;
  for (const JournalEntry& e : entries) {
    Place p;
    if (!p.resolve(dir, e.final_name)) return false;
    if (p.dir().exists(e.temp) && !p.dir().remove(e.temp)) ok = false;
    if (!p.dir().sync()) ok = false;
  }
  return ok && dir.sync() && remove_journal(dir, name);
}

bool Journal::roll_forward(Directory& dir, size_t* failed) const {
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

bool Journal::carry_out(Directory& dir, const std::string& name, size_t* failed) const {
  if (!roll_forward(dir, failed)) return false;
  if (failed) *failed = entries.size();
  // The removal is synced although a journal that came back would only
  // name a swap that is done: the next program may change a data file in
  // place and sync only that file, and a journal
  // that then came back with the directory would no longer match the files
  // and stop every program until the operator set it aside.
  return remove_journal(dir, name);
}

JournalFound find_journal(const Directory& dir, const std::string& name, const SwapNames& names, Journal* j) {
  if (!dir.exists(name)) return JournalFound::kNone;
  int64_t length = dir.length(name);
  if (length <= 0 || length > kMaxJournal) return JournalFound::kDamaged;
  os::FileHandle f = dir.open_file(name, "rb");
  if (!f) return JournalFound::kDamaged;
  std::string text(static_cast<size_t>(length), '\0');
  if (!os::read_exact(*f, text.data(), text.size())) return JournalFound::kDamaged;
  *j = Journal{};
  j->names = names;
  return parse(text, j) ? JournalFound::kFound : JournalFound::kDamaged;
}

bool remove_journal(Directory& dir, const std::string& name) { return dir.remove_durably(name); }

std::string aside_name(const std::string& journal) { return journal + ".aside"; }

bool set_journal_aside(Directory& dir, const std::string& name) {
  return dir.rename(name, aside_name(name)) && dir.sync();
}

void remove_leftovers(Directory& dir, std::initializer_list<std::string_view> names) {
  for (const std::string& left : dir.find_all(std::string("*") + std::string(kTempSuffix))) {
    std::string_view name = std::string_view(left).substr(0, left.size() - kTempSuffix.size());
    for (std::string_view ours : names)
      if (equal_ignore_case(name, ours)) dir.remove(left);
  }
  dir.sync();
}

}  // namespace kv
