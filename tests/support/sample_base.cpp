/*
 * Builds a reproducible sample message base on disk from a SampleOptions. Every random choice
 * comes from one mt19937 seeded with o.seed, so the same options always give the same files, and
 * adding, removing or reordering any pick or chance call shifts every value drawn after it.
 * Messages are made in order with rising dates and are linked into reply chains per area and
 * topic. A second pass deletes some of them and splices them out of their chains, and a third
 * gives every message a body in one shared buffer. Users with lastread pointers, config.bbs, a
 * caller record and a quip file are written last.
 */
#include "sample_base.h"

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "dates.h"
#include "fixtures.h"
#include "user.h"

namespace kvt {

namespace {

// Twelve names; area numbers above 12 wrap around this list and get their own number appended, so
// names stay distinct.
const char* const kAreaNames[] = {"General Chat",   "Sysop Corner",  "Programming",  "Hardware Help",
                                  "For Sale",       "Games",         "Ham Radio",    "Announcements",
                                  "Modems",         "Music",         "Science",      "Movies"};
// Fifteen names, shared by message authors, user names and the caller record; every index into it
// is taken modulo 15.
const char* const kPeople[] = {"John Smith",  "Mary Jones",   "Ed Harris",   "Sue Miller",  "Bob Clark",
                               "Ann Lewis",   "Tom Walker",   "Kim Young",   "Joe Allen",   "Liz King",
                               "Dan Wright",  "Pat Scott",    "Ray Green",   "Amy Baker",   "Ken Adams"};
// Exactly sixteen topics; subject_for depends on that count.
const char* const kTopics[] = {"Lunch",          "New modem",      "Help with config", "Weekend plans",
                               "Disk full",      "Best editor",    "Baud rates",       "Echo rules",
                               "Lost password",  "Upgrades",       "Pascal vs C",      "Swap meet",
                               "Door games",     "Power supply",   "Sysop meeting",    "Virus scan"};

// Maps a topic number to a distinct subject: topic 37 gives kTopics[37 % 16], "Best editor", plus
// " 2" from 37 / 16. Topics below 16 get no suffix. This keeps subjects unique when o.subjects is
// 0 or above 16.
std::string subject_for(int k) {
  std::string s = kTopics[k % 16];
  if (k >= 16) s += " " + std::to_string(k / 16);
  return s;
}

}  // namespace

// Only the counts, percents and seed are set; received_percent, days and attach_files keep their
// SampleOptions defaults.
SampleOptions small_sample(unsigned seed) {
  SampleOptions o;
  o.areas = 3;
  o.users = 4;
  o.messages = 14;
  o.deleted_percent = 20;
  o.attach_percent = 15;
  o.subjects = 5;
  o.seed = seed;
  return o;
}

void generate_sample_base(const std::string& dir_in, const SampleOptions& o) {
  // An empty dir stays empty, so every path below is relative to the current directory; any other
  // dir gets a trailing '/'.
  std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
  std::mt19937 rng(o.seed);
  // pick(n) returns 0 to n-1 by modulo, so n must be positive (o.areas at least 1). chance(p) is
  // true for p values out of 100: 0 never, 100 or more always.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };

  Base base;
  for (int a = 1; a <= o.areas; ++a) {
    std::string name = kAreaNames[(a - 1) % 12];
    if (a > 12) name += " " + std::to_string(a);
    base.areas.push_back(make_area(static_cast<int16_t>(a), name));
  }

  // Taken once, so every message date and the caller record are measured from the same instant.
  std::time_t now = std::time(nullptr);
  std::string attach_dir = dir + "attach/";
  ::mkdir(attach_dir.c_str(), 0755);  // the directory of an installation, with or without files
  ::mkdir((dir + "screens").c_str(), 0755);

  std::map<std::pair<int, int>, int> last_of_topic;  // (area, topic) -> index of the chain's last message
  int total = o.messages;
  for (int i = 0; i < total; ++i) {
    Msg m;
    m.area = static_cast<int16_t>(1 + pick(o.areas));
    m.name = kPeople[pick(15)];
    // Dates rise with the message number, as a BBS appends them.
    std::time_t when = now - static_cast<std::time_t>(o.days) * 86400 +
                       static_cast<std::time_t>((static_cast<double>(i) / total) * o.days * 86400);
    // localtime_r gives years since 1900 and months from 0, which is why 1900 and 1 are added for
    // pack_date.
    std::tm t{};
    localtime_r(&when, &t);
    m.date = kv::pack_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    // The 1-based message number, the same numbering prev and next use.
    m.pattern = static_cast<unsigned>(i + 1);
    // With subjects 0 each message gets topic i. No (area, topic) key repeats, so no reply chain
    // forms.
    int topic = o.subjects > 0 ? pick(o.subjects) : i;
    // chance is drawn for every message, attach or not, so it always consumes one value of the
    // sequence.
    bool attach = chance(o.attach_percent);
    if (attach) {
      m.flags |= kv::kFlagFileAttach;
      // Attached names repeat every 997 messages: indices 3 and 1000 both give FILE3.ZIP, and the
      // later write replaces the file.
      m.subject = "FILE" + std::to_string(i % 997) + ".ZIP";
      if (o.attach_files) write_text(attach_dir + m.subject, "attached file " + m.subject + "\n");
    } else {
      // Keying on the area too keeps the same topic in two areas as two separate chains.
      auto key = std::make_pair(static_cast<int>(m.area), topic);
      auto it = last_of_topic.find(key);
      m.subject = (it != last_of_topic.end() ? "Re: " : "") + subject_for(topic);
      if (it != last_of_topic.end()) {
        // it->second is a 0-based index, and prev and next hold 1-based numbers with 0 for none.
        // If index 4 replies to index 1, it gets prev 2 and message 1 gets next 5. The earlier
        // message is already in base.messages because its index is below i.
        m.prev = static_cast<int16_t>(it->second + 1);
        base.messages[static_cast<size_t>(it->second)].next = static_cast<int16_t>(i + 1);
      }
      last_of_topic[key] = i;
    }
    // Received is drawn independently of attach and chain membership.
    if (chance(o.received_percent)) m.flags |= kv::kFlagReceived;
    base.messages.push_back(m);
  }
  // Deleted messages: unlinked from their chains first, as the cleaner does.
  for (size_t i = 0; i < base.messages.size(); ++i) {
    // This runs only after every chain is complete. Splicing uses the links as they stand after
    // earlier deletions. With A, B and C chained and B deleted, A.next becomes C and C.prev
    // becomes A.
    if (!chance(o.deleted_percent)) continue;
    Msg& m = base.messages[i];
    if (m.prev) base.messages[static_cast<size_t>(m.prev - 1)].next = m.next;
    if (m.next) base.messages[static_cast<size_t>(m.next - 1)].prev = m.prev;
    m.prev = m.next = 0;
    m.flags |= kv::kFlagDeleted;
  }
  // Bodies of varied length.
  Bytes body;
  // Every message gets a body, deleted ones too. Bodies lie back to back in msgbody.bbs, so each
  // offset equals the sum of the lengths before it, starting at 0.
  for (size_t i = 0; i < base.messages.size(); ++i) {
    Msg& m = base.messages[i];
    std::string text = "From " + m.name + " to All, about " + m.subject + "\r\n";
    // Between 1 and 15 body lines, each ended with CRLF.
    int lines = 1 + pick(15);
    for (int l = 0; l < lines; ++l) text += "Line " + std::to_string(l + 1) + " of message " + std::to_string(i + 1) + ".\r\n";
    m.offset = static_cast<uint32_t>(body.size());
    m.length = static_cast<uint32_t>(text.size());
    body.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  base.body_fill = false;
  write_base(dir, base);
  write_file(dir + "msgbody.bbs", body);

  // Users and their lastread pointers, one slot per area.
  Bytes users;
  // Counts the live messages in each area; live[a] yields 0 for an area with none.
  std::map<int, int> live;
  for (const Msg& m : base.messages)
    if (!(m.flags & kv::kFlagDeleted)) ++live[m.area];
  // One lastread slot per area, in area order 1 to o.areas.
  std::vector<int> slots;
  for (int a = 1; a <= o.areas; ++a) slots.push_back(a);
  std::vector<std::vector<int>> pointers;
  for (int u = 0; u < o.users; ++u) {
    std::array<uint8_t, kv::kUserSize> rec{};
    // User 0 is always the sysop. Others take kPeople[u % 15], and from u = 15 on the number is
    // appended ("John Smith 15").
    std::string name = u == 0 ? "Sysop" : std::string(kPeople[u % 15]) + (u >= 15 ? " " + std::to_string(u) : "");
    kv::put_string(rec, kv::kUsrString0, 41, name);
    kv::put_string(rec, kv::kUsrString103, 31, "Springfield");
    // Records are concatenated at kUserSize bytes each, so user u starts at u * kUserSize.
    users += to_bytes(rec);
    std::vector<int> row;
    // Each pointer is drawn from 0 to the area's live count inclusive. An area with no live
    // messages gets 0 without a pick, so the live counts also change the random sequence from here
    // on.
    for (int a : slots) row.push_back(live[a] ? pick(live[a] + 1) : 0);
    pointers.push_back(row);
  }
  write_file(dir + "userlist.bbs", users);
  write_file(dir + "msgread.bbs", make_lastread(slots, pointers));

  // The screen and attach paths are given relative to the base, matching the two directories made
  // at the start.
  write_file(dir + "config.bbs", to_bytes(make_config("The Sample Board", "screens", "attach", "")));
  std::tm t{};
  localtime_r(&now, &t);
  // The caller is a random person at the present date and time, with a last argument drawn from 5
  // to 59.
  write_file(dir + "userinfo.bbs",
             to_bytes(make_caller(kPeople[pick(15)], kv::pack_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday),
                                  kv::pack_time(t.tm_hour, t.tm_min, t.tm_sec), static_cast<int16_t>(5 + pick(55)))));
  // Four fixed lines, each ending in LF only.
  write_text(dir + "quips.q",
             "The best way to predict the future is to invent it.\n"
             "A computer lets you make more mistakes faster than any invention in history.\n"
             "There are 10 kinds of people: those who read binary and those who don't.\n"
             "Backups: you only need them once.\n");
}

}  // namespace kvt
