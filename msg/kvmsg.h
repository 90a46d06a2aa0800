// kvmsg's own header: the options of a run, the base as the subcommands
// read it, and the routines one part of the program lends another.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "config.h"
#include "data_dir.h"
#include "dates.h"
#include "exit_status.h"
#include "export.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "policy.h"
#include "records.h"
#include "cp437.h"
#include "user.h"

namespace kvmsg {

using namespace kv;
using Json = nlohmann::ordered_json;

// A body is read and written this much at a time.
constexpr size_t kBodyPiece = size_t{1} << 16;

enum class Command { kAreas, kList, kShow, kExport, kLastread, kUndelete, kPost, kDupes, kRestore };
enum class LastreadAction { kShow, kSet, kClamp, kSeed };

struct Options {
  Command command = Command::kAreas;
  bool json = false;
  bool all = false;  // deleted messages too
  bool raw = false;
  long dormant = -1;        // --dormant DAYS, -1 when not given
  std::string policy;       // areas --policy FILE
  bool every_area = false;  // export all
  int16_t area = 0;
  int from = 1, to = 32767;          // list: local numbers
  std::vector<std::string> targets;  // show: local numbers, or #message numbers
  std::string output;                // export -o
  ExportFormat format = ExportFormat::kMbox;
  bool format_given = false;          // restore: --format, else the form is detected
  std::string archive;                // restore FILE ("-": standard input)
  bool area_given = false;            // lastread: AREA given; restore: --area A
  bool to_area_given = false;         // restore --to-area B
  int16_t to_area = 0;
  LastreadAction lastread = LastreadAction::kShow;
  std::string user;         // lastread: a record number, a name, or "all"; empty: all
  long pointer = 0;         // lastread --set: N
  long seed_days = 0;       // lastread --seed-new DAYS
  bool dry_run = false;     // undelete, dupes, restore --dry-run
  bool kill = false;        // dupes --kill
  bool has_from = false, has_subject = false;
  std::string poster, subject, body_file;  // post
};

// One entry of an archive to restore, and what becomes of it.
struct ArchivedMessage {
  long line = 0;     // where it begins in the archive
  long message = 0;  // its message number in the base it came from
  HeaderRecord header{};
  Bytes body;
  uint64_t body_missing = 0;  // bytes its export could not carry
  int16_t area = 0;           // the area it goes to
  long already = 0;           // the message of the base that holds it already; 0: none
};

// What the run keeps of one header: 20 bytes a message.
struct Message {
  int16_t area;
  int16_t local;
  int16_t prev;
  int16_t next;
  uint16_t date;
  uint16_t flags;
  uint32_t offset;
  uint32_t length;
};

struct AreaName {
  std::string name;  // as msgarea.bbs holds it
  bool skip = false;
};

struct Base {
  DataDir files;
  os::FileHandle head;                 // msghead.bbs
  std::vector<Message> messages;       // message number n is messages[n - 1]
  std::map<int16_t, AreaName> listed;  // the areas of msgarea.bbs (the first record of a number)
  os::FileHandle body;                 // msgbody.bbs, null when it is not there
  int64_t body_size = -1;
  std::string body_problem;  // why no body can be read, when none can
  bool damaged = false;      // something could not be read: status 3
};

// msgread.bbs in memory, with the users it holds pointers for.
struct Readers {
  std::string entry;           // msgread.bbs as found
  std::vector<uint8_t> bytes;  // the whole file
  LastreadFile lr;
  int64_t users = 0;               // user blocks in use: no more than userlist.bbs has users
  std::vector<std::string> names;  // the users' names from userlist.bbs, by record
  std::vector<int> slots;          // the slot in use of each area, in slot order (an area's first slot)

  int16_t pointer(int64_t user, int slot) const {
    return get_s16le(bytes.data(), static_cast<size_t>(lastread_pointer_offset(lr.area_count, user, slot)));
  }
  void set_pointer(int64_t user, int slot, int16_t p) {
    put_s16le(bytes.data(), static_cast<size_t>(lastread_pointer_offset(lr.area_count, user, slot)), p);
  }
};

struct NewFile {
  std::string entry;        // the data file as found
  bool copy_first = false;  // the old file's bytes first, then `bytes` after them
  std::vector<uint8_t> bytes;
};

// A warning about what cannot be read; the run goes on and ends with 3.
void warn(Base& b, const std::string& text);
bool parse_number(const std::string& text, long lo, long hi, long& v);

// The base, read (base.cpp)
void open_base(Base& b);
void load_headers(Base& b);
void load_area_names(Base& b);
void require_area(const Base& b, int16_t area);
void open_bodies(Base& b);
void body_extent(const Base& b, const Message& m, uint64_t& held, uint64_t& missing);
// The body of `m` read whole into `body`; false when msgbody.bbs lacks
// `missing` bytes of it (more than 0) or cannot be read.
bool read_whole_body(const Base& b, const Message& m, Bytes& body, uint64_t& missing);
std::string body_gap_text(const Base& b, const Message& m, uint64_t missing);
BodyReader body_reader(Base& b, const Message& m);
void open_base_to_change(Base& b);

// The read-only views (views.cpp)
long days_since(uint16_t date);
std::string padded(const std::string& text, size_t width);
void print_areas(Base& b, const Options& o);
void print_list(Base& b, const Options& o);
int show_messages(Base& b, const Options& o);
void export_messages(Base& b, const Options& o);

// lastread (lastread.cpp)
bool load_readers(Base& b, Readers& r, bool to_change);
void print_lastread(Base& b, const Options& o);
void change_lastread(Base& b, const Options& o);

// A change of several files under the journal (commit.cpp)
void commit_change(Base& b, const std::vector<NewFile>& files);
NewFile read_whole(Base& b, const char* name);

// The mends (mends.cpp)
void undelete_messages(Base& b, const Options& o);
std::vector<uint8_t> read_post_body(const Options& o);
void post_message(Base& b, const Options& o, const std::vector<uint8_t>& body);
void find_dupes(Base& b, const Options& o);

// restore (restore.cpp)
std::vector<ArchivedMessage> read_archive(const Options& o);
void restore_messages(Base& b, const Options& o, std::vector<ArchivedMessage>& entries);

}  // namespace kvmsg
