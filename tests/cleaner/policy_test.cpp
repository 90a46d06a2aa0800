// The retention policy file in memory: reading it, the rules in force per
// area, the patterns, the protections and the decisions for one area.
#include "policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kv;

// Parses `text` under the file name "p.cfg" and fails the current test, showing the first error,
// when parsing reports any. The PolicyFile is returned even then, so the caller's own expectations
// still run.
PolicyFile parse_ok(const std::string& text) {
  PolicyFile f;
  std::vector<std::string> errors = parse_policy("p.cfg", text, f);
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
  return f;
}

// Gives "-" when policy_for finds no rules for the area, else the line the rules came from and
// their text. The reported line is 0 when the area fell back to the default, whatever line the
// default sits on: the sample's default is on its second line yet reports 0.
std::string rules_of(const PolicyFile& f, int area) {
  PolicyRules r;
  int line = -1;
  if (!policy_for(f, static_cast<int16_t>(area), r, line)) return "-";
  return std::to_string(line) + ": " + describe_rules(r);
}

TEST(PolicyFile, TheSampleFileGivesEachAreaItsRules) {
  PolicyFile f = parse_ok(
      "# kvprune2 retention policy\n"
      "default      maxdays 365\n"
      "area 1       keep 500                      # main echo: newest 500\n"
      "area 7       maxdays 30  kill-received\n"
      "area 12      maxdays 90  protect first 3   # the rules posts stay\n"
      "area 20      protect unread                # private mail: keep what no one has read\n"
      "area 3-5     protect subject \"RULES*\"  protect from \"Sysop\"\n"
      "area 9       none                          # never cleaned\n");
  // One area number and the "line: rules" text rules_of must give for it.
  struct Case {
    int area;
    const char* rules;
  } cases[] = {
      {1, "3: keep 500"},
      {2, "0: maxdays 365"},
      {7, "4: maxdays 30 kill-received"},
      {12, "5: maxdays 90 protect first 3"},
      {20, "6: maxdays 365 protect unread"},  // protections only: the default's rules
      {3, "7: maxdays 365 protect subject \"RULES*\" protect from \"Sysop\""},
      {5, "7: maxdays 365 protect subject \"RULES*\" protect from \"Sysop\""},
      {6, "0: maxdays 365"},
      {9, "8: none"},
      {9999, "0: maxdays 365"},
  };
  for (const Case& c : cases) EXPECT_EQ(rules_of(f, c.area), c.rules) << "area " << c.area;
}

// Without a default line, an area that no line names gets no rules at all ("-"). So does every
// area of an empty file, or of one holding only comments and blank lines.
TEST(PolicyFile, WithoutDefaultUnnamedAreasAreLeftAlone) {
  PolicyFile f = parse_ok("area 2 kill-all\narea 4 protect first 1\n");
  EXPECT_EQ(rules_of(f, 1), "-");
  EXPECT_EQ(rules_of(f, 2), "1: kill-all");
  EXPECT_EQ(rules_of(f, 4), "2: protect first 1");  // nothing to protect from
  EXPECT_EQ(rules_of(parse_ok(""), 1), "-");
  EXPECT_EQ(rules_of(parse_ok("# only\n\n   \n"), 1), "-");
}

// Keywords match in any case, a tab separates words and a trailing CR is dropped. Leading zeros
// are read away, so 010 is 10 and 0003-0004 is 3 to 4. An unquoted pattern keeps the case it was
// written in. A quoted pattern may hold spaces and '#', which does not start a comment there.
// describe_rules writes every pattern back in quotes.
TEST(PolicyFile, WordsInAnyCaseTabsCrlfAndUnquotedPatterns) {
  PolicyFile f =
      parse_ok("DEFAULT\tMaxDays 010\r\nArea 0003-0004 KEEP 5 Protect Subject rules* PROTECT FROM \"A B#\"\r\n");
  EXPECT_EQ(rules_of(f, 3), "2: keep 5 protect subject \"rules*\" protect from \"A B#\"");
  EXPECT_EQ(rules_of(f, 8), "0: maxdays 10");
}

// Each bad text must give exactly one error of the form "file:line: reason". Blank lines still
// count, so the third line reports 3. A sign makes "-5" no number at all, and an overlong number
// is echoed as written rather than wrapped. Counts run 1 to 32767 and areas 1 to 9999. An overlap
// names the first area the two lines share: 3 for 3-6 and 1-4.
TEST(PolicyFile, WrongLinesAreRefusedWithFileLineAndReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"area 1 maxday 30\n", "p.cfg:1: unknown word \"maxday\""},
      {"\n\narea 1 maxdays\n", "p.cfg:3: missing number after \"maxdays\""},
      {"area 1 maxdays x\n", "p.cfg:1: missing number after \"maxdays\""},
      {"area 1 keep -5\n", "p.cfg:1: missing number after \"keep\""},
      {"area 1 keep 0\n", "p.cfg:1: number 0 out of range (1 to 32767)"},
      {"area 1 maxdays 32768\n", "p.cfg:1: number 32768 out of range (1 to 32767)"},
      {"area 1 maxdays 99999999999999999999\n", "p.cfg:1: number 99999999999999999999 out of range (1 to 32767)"},
      {"area 0 none\n", "p.cfg:1: number 0 out of range (1 to 9999)"},
      {"area 10000 none\n", "p.cfg:1: number 10000 out of range (1 to 9999)"},
      {"area 5-3 none\n", "p.cfg:1: area range 5-3 runs backwards"},
      {"area\n", "p.cfg:1: missing number after \"area\""},
      {"area x none\n", "p.cfg:1: missing number after \"area\""},
      {"area 1 none\narea 1 keep 3\n", "p.cfg:2: area 1 named twice (also on line 1)"},
      {"area 3-6 none\narea 1-4 keep 3\n", "p.cfg:2: area 3 named twice (also on line 1)"},
      {"default none\ndefault keep 1\n", "p.cfg:2: a second default line (the first is line 1)"},
      {"area 1\n", "p.cfg:1: no rule (write \"none\" for an area that is never cleaned)"},
      {"area 1 none keep 4\n", "p.cfg:1: \"none\" goes alone on its line"},
      {"area 1 keep 4 keep 5\n", "p.cfg:1: \"keep\" given twice"},
      {"area 1 protect\n", "p.cfg:1: \"protect\" needs first N, unread, subject GLOB or from GLOB"},
      {"area 1 protect all\n", "p.cfg:1: unknown word \"all\" after \"protect\""},
      {"area 1 protect subject\n", "p.cfg:1: missing pattern after \"protect subject\""},
      {"area 1 protect from \"Sys\n", "p.cfg:1: quoted string not closed"},
      {"keep 5\n", "p.cfg:1: unknown word \"keep\" (a line starts with \"default\" or \"area\")"},
  };
  // Each text gets a fresh PolicyFile. The ASSERT ends the whole test at the first text that gives
  // no error or more than one.
  for (const Case& c : cases) {
    PolicyFile f;
    std::vector<std::string> errors = parse_policy("p.cfg", c.text, f);
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0], c.error) << c.text;
  }
}

TEST(PolicyFile, EveryWrongLineIsReported) {
  PolicyFile f;
  std::vector<std::string> errors = parse_policy("x", "area 1 kep 3\narea 2 keep 3\narea 2 none\nfoo\n", f);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].substr(0, 4), "x:1:");
  EXPECT_EQ(errors[1].substr(0, 4), "x:3:");
  EXPECT_EQ(errors[2].substr(0, 4), "x:4:");
}

// "*" takes any run of characters, empty included, and "?" takes exactly one. The whole text must
// match, not just a prefix. Case is folded for ASCII letters only, so the two bytes above 0x7F in
// the last case count as different.
TEST(PolicyGlob, MatchesWholeTextIgnoringAsciiCase) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  } cases[] = {
      {"RULES*", "rules of the echo", true},
      {"RULES*", "The rules", false},
      {"*rules*", "The RULES!", true},
      {"Sysop", "sysop", true},
      {"Sysop", "Sysop2", false},
      {"S?sop", "SYSOP", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"\xC4*", "\xE4x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.glob, c.text), c.match) << c.glob << " / " << c.text;
}

// An area of messages: local numbers 1.., ages, received flags, subjects.
std::vector<MessageFacts> area_of(const std::vector<int>& ages, const std::string& received = "",
                                  const std::vector<std::string>& subjects = {}) {
  std::vector<MessageFacts> out;
  for (size_t i = 0; i < ages.size(); ++i) {
    MessageFacts m;
    // Local numbers follow position from 1, so the first age belongs to message 1. A received
    // string or subject list shorter than the ages leaves the rest unreceived and with the subject
    // "Hello".
    m.local = static_cast<int16_t>(i + 1);
    m.age = ages[i];
    m.received = i < received.size() && received[i] == 'r';
    m.subject = i < subjects.size() ? subjects[i] : "Hello";
    // Senders alternate from message 1: odd local numbers are "Anna" and even ones "Sysop", which
    // the protect from cases rely on.
    m.from = i % 2 ? "Sysop" : "Anna";
    out.push_back(m);
  }
  return out;
}

// The fates as one letter per message: k killed, . kept, P kept by a protection.
std::string fates_of(const std::string& line, const std::vector<MessageFacts>& area, int read_up_to = -1) {
  // The rule text becomes area 1's line of a one-line file, so policy_for always finds it and its
  // return value is not checked.
  PolicyFile f = parse_ok("area 1 " + line + "\n");
  PolicyRules r;
  int n = 0;
  policy_for(f, 1, r, n);
  // guards_for works out which messages each protection covers, given how far messages are read
  // (-1 for no pointers). evaluate_policy then gives one Fate per message, in area order.
  std::vector<Fate> fates = evaluate_policy(r, area, guards_for(r, area, read_up_to));
  std::string out;
  // A killed message shows 'k'. A kept one shows 'P' only when a guard is recorded, which happens
  // only if a protection actually stood between it and a rule: "keep 2 protect unread" read up to
  // 4 leaves the unread 5 and 6 as '.'.
  for (const Fate& fate : fates) out += fate.killed ? 'k' : fate.guard != Guard::kNone ? 'P' : '.';
  return out;
}

// With ages 50, 40, 31, 30, 10, 0, maxdays 30 kills only ages above 30, so message 4 at exactly 30
// stays. keep N keeps the last N. Protected messages count toward N first, and only the newest N
// minus that count of the rest survive. So keep 3 with the first 2 protected keeps messages 1, 2
// and 6, while keep 2 with Anna's three messages protected keeps no other. read_up_to k leaves the
// messages above k unread.
TEST(PolicyEvaluation, EachRuleAloneAndEachProtectionAgainstEachRule) {
  std::vector<MessageFacts> area =
      area_of({50, 40, 31, 30, 10, 0}, "r..r.r", {"Rules", "Hi", "Hi", "rules 2", "Hi", "Hi"});
  struct Case {
    const char* line;
    int read_up_to;
    const char* fates;
  } cases[] = {
      {"maxdays 30", -1, "kkk..."},
      {"keep 2", -1, "kkkk.."},
      {"keep 6", -1, "......"},
      {"kill-received", -1, "k..k.k"},
      {"kill-all", -1, "kkkkkk"},
      {"none", -1, "......"},
      {"maxdays 30 kill-received", -1, "kkkk.k"},
      {"kill-received keep 2", -1, "kk.k.k"},  // keep counts what the rules before it left
      {"maxdays 30 protect first 2", -1, "PPk..."},
      {"keep 2 protect first 2", -1, "PPkkkk"},  // the protected count: 2 kept in all
      {"keep 3 protect first 2", -1, "PPkkk."},
      {"keep 1 protect first 2", -1, "PPkkkk"},  // more protected than the count: every other one goes
      {"kill-received protect first 1", -1, "P..k.k"},
      {"kill-all protect first 2", -1, "PPkkkk"},
      {"kill-all protect unread", 3, "kkkPPP"},
      {"kill-all protect unread", 0, "PPPPPP"},
      {"kill-all protect unread", -1, "kkkkkk"},  // no pointers: nothing unread
      {"maxdays 30 protect unread", 1, "kPP..."},
      {"keep 2 protect unread", 4, "kkkk.."},  // nothing unread was in the way
      {"kill-received protect unread", 2, "k..P.P"},
      {"kill-all protect subject RULES*", -1, "PkkPkk"},
      {"kill-all protect subject \"?ULES 2\"", -1, "kkkPkk"},
      {"maxdays 30 protect subject \"rules\"", -1, "Pkk..."},
      {"keep 1 protect subject \"Rules*\"", -1, "PkkPkk"},
      {"kill-received protect subject \"rules*\"", -1, "P..P.k"},
      {"kill-all protect from sysop", -1, "kPkPkP"},
      {"maxdays 30 protect from SYSOP", -1, "kPk..."},
      {"keep 2 protect from \"Anna\"", -1, "PkPkPk"},
      {"kill-received protect from \"s*\"", -1, "k..P.P"},
  };
  for (const Case& c : cases) EXPECT_EQ(fates_of(c.line, area, c.read_up_to), c.fates) << c.line;
}

// Message 1 (age 50, subject "Rules") is caught by maxdays and matched by both protections.
// subject is written before first, yet the guard reported is kFirst. Message 2 goes on age.
// Message 3 is only 10 days old and goes on kill-received. keep 1 is never a reason here, because
// the earlier steps leave only the protected message 1.
TEST(PolicyEvaluation, SaysWhichRuleAndWhichProtection) {
  std::vector<MessageFacts> area = area_of({50, 40, 10}, "..r", {"Rules", "x", "x"});
  PolicyFile f = parse_ok("area 1 maxdays 30 kill-received keep 1 protect subject rules protect first 1\n");
  PolicyRules r;
  int n = 0;
  policy_for(f, 1, r, n);
  std::vector<Fate> fates = evaluate_policy(r, area, guards_for(r, area, -1));
  ASSERT_EQ(fates.size(), 3u);
  EXPECT_FALSE(fates[0].killed);
  EXPECT_EQ(fates[0].guard, Guard::kFirst);  // the first protection that applies
  EXPECT_EQ(fates[0].step, Step::kAge);      // the first rule it was kept from
  EXPECT_TRUE(fates[1].killed);
  EXPECT_EQ(fates[1].step, Step::kAge);
  EXPECT_TRUE(fates[2].killed);
  EXPECT_EQ(fates[2].step, Step::kReceived);
}

// An empty area gives no fates, whatever the rules. steps_of returns the steps in a fixed order
// regardless of how the line lists them: kill-all, age, received, keep-newest. Keep comes last,
// counting only what the earlier steps left.
TEST(PolicyEvaluation, AnEmptyAreaAndTheStepOrder) {
  EXPECT_TRUE(fates_of("kill-all protect first 3", {}).empty());
  PolicyFile f = parse_ok("area 1 keep 4 kill-received maxdays 9 kill-all\n");
  PolicyRules r;
  int n = 0;
  policy_for(f, 1, r, n);
  std::vector<Step> steps = steps_of(r);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], Step::kKillAll);
  EXPECT_EQ(steps[1], Step::kAge);
  EXPECT_EQ(steps[2], Step::kReceived);
  EXPECT_EQ(steps[3], Step::kKeepNewest);
}

}  // namespace
