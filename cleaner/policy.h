// The retention policy file of the clean (kvpolicy.cfg): one rule set per
// area and a default for the areas not named, read into memory, and the
// decisions it takes for the messages of one area.
//
//   # comment
//   default      maxdays 365
//   area 1       keep 500
//   area 3-5     maxdays 90  protect first 3  protect subject "RULES*"
//   area 9       none
//
// Rules: maxdays N, keep N, kill-received, kill-all. Protections: protect
// first N, protect unread, protect subject GLOB, protect from GLOB. `none`
// leaves the area alone. Words are read without regard to ASCII case; a
// GLOB is one word or a double-quoted string, with * and ? as wildcards,
// matched without regard to ASCII case.
//
// An area's line with rules replaces the default line for that area; a line
// with protections only keeps the default's rules (and protections) and adds
// its own. Within a rule set the rules run in one fixed order: kill-all,
// maxdays, kill-received, keep, each seeing the kills of the one before, as
// the actions of a command line do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Numbers of the file: days, counts and areas.
constexpr int kPolicyMaxNumber = 32767;
constexpr int kPolicyMaxArea = 9999;

struct PolicyRules {
  bool none = false;
  int max_days = 0;  // 0: no age rule
  int keep = 0;      // 0: no keep-newest rule
  bool kill_received = false;
  bool kill_all = false;
  int protect_first = 0;
  bool protect_unread = false;
  std::vector<std::string> subject_globs;
  std::vector<std::string> from_globs;

  bool has_rules() const { return max_days > 0 || keep > 0 || kill_received || kill_all; }
  bool has_protections() const {
    return protect_first > 0 || protect_unread || !subject_globs.empty() || !from_globs.empty();
  }
};

// One `area` line: areas first to last.
struct PolicyLine {
  int line = 0;
  int16_t first = 0;
  int16_t last = 0;
  PolicyRules rules;
};

struct PolicyFile {
  std::string name;      // as given, for the messages
  int default_line = 0;  // 0: no default line
  PolicyRules default_rules;
  std::vector<PolicyLine> areas;  // in file order
};

// Reads the text of a policy file. Returns the errors, each "NAME:LINE: what
// is wrong"; the file is usable only when there are none.
std::vector<std::string> parse_policy(const std::string& name, std::string_view text, PolicyFile& out);

// The rules in force for `area`: its line (combined with the default as
// above), else the default. `line` is the line that names the area, 0 for
// the default. False when no line applies (no default, area not named).
bool policy_for(const PolicyFile& file, int16_t area, PolicyRules& rules, int& line);

// The rule set in the words of the file ("maxdays 30 kill-received protect first 3").
std::string describe_rules(const PolicyRules& rules);

// `*` any run of characters, `?` any one; ASCII case ignored.
bool glob_match(std::string_view glob, std::string_view text);

// Why a message is protected.
enum class Guard : uint8_t { kNone, kFirst, kUnread, kSubject, kFrom };
const char* guard_name(Guard g);  // "protect first", ...

// What the policy needs of one live message of the area.
struct MessageFacts {
  int16_t local = 0;  // local number
  std::string subject;
  std::string from;
  int age = 0;  // days since its date (today's day number minus its own, as the clean computes it)
  bool received = false;
};

// The protection of each message of the area (in file order), the first
// that applies in the order first, unread, subject, from. `read_up_to` is
// the highest lastread pointer of any user for the area (a message whose
// local number is above it is unread by all), negative when the area has
// no lastread pointers (nothing is unread then).
std::vector<Guard> guards_for(const PolicyRules& rules, const std::vector<MessageFacts>& messages, int read_up_to);

// The rule steps of a rule set, in the order they run.
enum class Step : uint8_t { kKillAll, kAge, kReceived, kKeepNewest };
std::vector<Step> steps_of(const PolicyRules& rules);
const char* step_name(Step s);  // "kill-all", "maxdays", "kill-received", "keep"

// The fate of one message: killed by a step, or kept (with the protection
// that saved it from a step, if one did).
struct Fate {
  bool killed = false;
  Step step = Step::kKillAll;  // the step that killed it, or that it was protected from
  Guard guard = Guard::kNone;  // set when a protection kept it from `step`
};

// Applies the rule set to the messages of one area (in file order) in memory.
// A protected message is never killed; the keep-newest count counts it: the
// oldest unprotected messages go until no more than `keep` remain (or none
// unprotected is left).
std::vector<Fate> evaluate_policy(const PolicyRules& rules, const std::vector<MessageFacts>& messages,
                                  const std::vector<Guard>& guards);

}  // namespace kv
