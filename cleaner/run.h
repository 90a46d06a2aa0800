// The inside of kvprune2: the state of one run, held in memory, and the
// steps its source files share (see kvprune2.cpp for what a run does).
#pragma once

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "area.h"
#include "base_journals.h"
#include "base_lock.h"
#include "config.h"
#include "data_dir.h"
#include "dates.h"
#include "exit_status.h"
#include "frame.h"
#include "header.h"
#include "journal.h"
#include "lastread.h"
#include "msglink.h"
#include "os.h"
#include "policy.h"
#include "records.h"
#include "user.h"

namespace kvprune2 {

using namespace kv;

// The largest kill period or keep count a 16-bit field can hold.
constexpr int64_t kMaxSetting = 32767;
// Areas are numbered 1 to 9999.
constexpr int64_t kAreaLimit = 10000;

enum class Policy { kKillAll, kAge, kKeepNewest, kReceived };

// The attached files of attach_path, listed once per run and looked up
// without regard to case (the exact spelling wins).
struct AttachIndex {
  bool loaded = false;
  std::map<std::string, std::set<std::string>> by_lower;  // lower-case name -> spellings
};

// One of the four files, held whole, and its new file once written.
struct BaseFile {
  const char* name = "";
  std::string entry;  // the directory entry, in its own letter case
  Bytes bytes;
  bool changed = false;
  Replacement out;
};

// An attached file to delete once the change is on disk.
struct Deletion {
  int16_t area = 0;
  std::string subject;  // as the messages name it
  std::string found;    // the name it has in attach_path
  std::string result;   // "- Ok!\n" or "- Error!\n", once tried
};

// A stretch of console text held until the change is on disk; `deletion`
// >= 0 marks the line of that deletion, whose result is known only then.
struct Line {
  bool to_stdout = false;
  std::string text;
  int deletion = -1;
};

// What a dry run (--dry-run) shows: gathered while the actions run in
// memory as for the real run, printed instead of the commit.
struct Preview {
  bool on = false;    // --dry-run: nothing is written
  bool json = false;  // --json: the preview is one JSON document on standard output
  std::string no_room;  // the real run's refusal for want of disk space, if any
  std::vector<int16_t> old_local;  // the local number of every header before the run
  Bytes old_lastread;              // msgread.bbs before the run
  struct Kill {
    int16_t area;
    long message;    // header number (from 1)
    int16_t number;  // local number before the run
    const char* reason;
  };
  std::vector<Kill> killed;
  struct Kept {
    int16_t area;
    long message;
    int16_t number;
    const char* protection;
  };
  std::vector<Kept> kept;     // messages a protection kept from a rule that would kill them
  std::set<int16_t> areas;    // the areas an action ran on
};

struct Run {
  Preview preview;
  DataDir base;          // the data directory
  DataDir attach_files;  // attach_path, opened when a file is first looked for
  std::string attach_dir;
  BaseFile head, data, link, lastread;
  std::vector<int16_t> areas;  // area of every live message (by msglink.bbs), 0 for deleted ones
  NumberMap renumber;          // the area's old numbers to new ones, for the pointers
  LastreadFile lastread_areas;
  int64_t users = 0;  // users with a whole pointer block
  PackedDate today = 0;
  int kill_period = 0;
  int keep_count = 0;
  bool quiet = false;
  AttachIndex attach;
  std::string attach_error;  // why attach_path names no directory of this host
  std::vector<Deletion> deletions;
  std::vector<Line> console;
  std::set<int16_t> listed;       // the areas of msgarea.bbs
  bool listed_loaded = false;
  bool areas_unchecked = false;   // an action on an area msgarea.bbs does not list (or cannot tell)
  bool usage_error = false;       // an argument was refused
  bool attachments_kept = false;  // the attachment directory could not be found
};

// The policy form of the command line (--policy FILE [--check]) and its file.
struct PolicyArgs {
  bool given = false;  // --policy was named
  bool check = false;
  std::string path;
  PolicyFile file;
  std::vector<std::string> refusals;  // the whole command line is checked before anything is read
};

// The console lines, the command line and its numbers (kvprune2.cpp).
void progress(Run& run, const std::string& text);
void announce(Run& run, const std::string& text);
[[noreturn]] void fatal(Run& run, const std::string& text);
std::string write_error(const Run& run, const std::string& name, int error);
void invalid_argument(Run& run, const char* arg);
void refuse(Run& run, const std::string& text);
bool is_digit(char c);
std::string typed_number(const char* text);
uint16_t day_number(PackedDate date);
std::string num(long long v);

// The base in memory, the attached files and the change on disk (base.cpp).
void read_configuration(Run& run);
void load_area_table(Run& run);
void load_lastread(Run& run);
std::string find_attached_file(Run& run, const std::string& name);
void forget_attached_file(Run& run, const std::string& name);
bool plain_file_name(const std::string& name);
std::unordered_map<std::string, int> count_attachers(const Run& run, int16_t area);
void finish_deletion_list(Run& run);
// The refusal of a change whose new files would not fit on the data
// directory's disk beside the old ones (nothing is written then); empty
// when they fit or the free space is not known.
std::string space_refusal(Run& run);
void commit_change(Run& run);
void delete_attachments(Run& run);

// The actions (actions.cpp).
void set_header(Run& run, long n, const HeaderRecord& h);
void clean_area(Run& run, Policy policy, int16_t area, const std::vector<Guard>* guards = nullptr,
                std::vector<uint8_t>* spared = nullptr);
void warn_unlisted_area(Run& run, int16_t area);
void run_actions(Run& run, int argc, char** argv, bool perform);

// The retention policy file (policy_run.cpp).
bool read_policy_arguments(int argc, char** argv, PolicyArgs& pa);
void load_policy_file(PolicyArgs& pa);
int check_policy(Run& run, const PolicyArgs& pa);
void run_policy(Run& run, const PolicyArgs& pa);

// The dry run (preview.cpp).
void refuse_pending_change(Run& run);
void start_preview(Run& run);
void print_preview(const Run& run, int status);

}  // namespace kvprune2
