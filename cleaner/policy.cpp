// The retention policy file: reading it, and its decisions for one area.
#include "policy.h"

#include <algorithm>

namespace kv {

namespace {

// Folds only the ASCII capitals A to Z; every other byte, including non-ASCII ones, comes back
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Newline is not among these because parse_policy cuts the text at each '\n' before any line
// reaches split_line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into words and quoted strings up to a `#` outside quotes.
// False (with `error`) for a quoted string left open.
bool split_line(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    // A `#` inside a quoted string never gets here, since the whole quoted string is consumed
    // below at once.
    if (c == '#') break;
    Token t;
    if (c == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) {
        error = "quoted string not closed";
        return false;
      }
      // The quotes are dropped and nothing inside is escaped, so `""` gives an empty token that is
      // still marked quoted.
      t.text = std::string(line.substr(i + 1, end - i - 1));
      t.quoted = true;
      i = end + 1;
    } else {
      size_t start = i;
      while (i < line.size() && !is_space(line[i]) && line[i] != '#' && line[i] != '"') ++i;
      // A bare word also stops at a quote or a `#`, so `ab"cd"` yields the two tokens ab and cd.
      t.text = std::string(line.substr(start, i - start));
    }
    tokens.push_back(std::move(t));
  }
  return true;
}

// A number of 1 to `limit` written in digits; the error says what is wrong.
bool read_count(const std::string& word, int limit, int& value, std::string& error, const std::string& after) {
  // A sign, a space or an empty word counts as a missing number, not as one out of range, so "-5"
  // reads as missing.
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "missing number after \"" + after + "\"";
    return false;
  }
  // Leading zeros are skipped before the range test: "007" reads as 7, and "0" or "000" have no
  // significant digit and are refused as out of range.
  size_t digits = word.find_first_not_of('0');
  // More than five significant digits are refused before std::stol runs, so the conversion cannot
  // overflow whatever the limit.
  if (digits == std::string::npos || word.size() - digits > 5 || std::stol(word.substr(digits)) > limit) {
    error = "number " + word + " out of range (1 to " + std::to_string(limit) + ")";
    return false;
  }
  value = static_cast<int>(std::stol(word.substr(digits)));
  return true;
}

// The areas of `area N` or `area N-M`.
bool read_areas(const std::string& word, int16_t& first, int16_t& last, std::string& error) {
  // Only the first dash splits: "3-" leaves an empty second part, reported as a missing number
  // after "area".
  size_t dash = word.find('-');
  int a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!read_count(word, kPolicyMaxArea, a, error, "area")) return false;
    b = a;
  } else {
    if (!read_count(word.substr(0, dash), kPolicyMaxArea, a, error, "area") ||
        !read_count(word.substr(dash + 1), kPolicyMaxArea, b, error, "area"))
      return false;
    if (b < a) {
      error = "area range " + word + " runs backwards";
      return false;
    }
  }
  first = static_cast<int16_t>(a);
  last = static_cast<int16_t>(b);
  return true;
}

// The rules and protections of a line, from token `i` on.
bool read_rules(const std::vector<Token>& tokens, size_t i, PolicyRules& rules, std::string& error) {
  auto twice = [&](const std::string& what) {
    error = "\"" + what + "\" given twice";
    return false;
  };
  auto number_after = [&](const std::string& what, int& value) {
    // A nonzero value means the word came before; this holds because read_count never accepts 0.
    if (value != 0) return twice(what);
    if (i >= tokens.size()) {
      error = "missing number after \"" + what + "\"";
      return false;
    }
    return read_count(tokens[i++].text, kPolicyMaxNumber, value, error, what);
  };
  bool any = false;
  while (i < tokens.size()) {
    const Token& t = tokens[i++];
    std::string word = lowered(t.text);
    // A quoted token is compared with its quotes around it, so a quoted "keep" never matches a
    // keyword and ends as an unknown word.
    if (t.quoted) word = "\"" + t.text + "\"";
    any = true;
    if (word == "maxdays") {
      if (!number_after("maxdays", rules.max_days)) return false;
    } else if (word == "keep") {
      if (!number_after("keep", rules.keep)) return false;
    } else if (word == "kill-received") {
      if (rules.kill_received) return twice(word);
      rules.kill_received = true;
    } else if (word == "kill-all") {
      if (rules.kill_all) return twice(word);
      rules.kill_all = true;
    } else if (word == "none") {
      if (rules.none) return twice(word);
      rules.none = true;
    } else if (word == "protect") {
      if (i >= tokens.size()) {
        error = "\"protect\" needs first N, unread, subject GLOB or from GLOB";
        return false;
      }
      const Token& what = tokens[i++];
      std::string kind = what.quoted ? "\"" + what.text + "\"" : lowered(what.text);
      if (kind == "first") {
        if (!number_after("protect first", rules.protect_first)) return false;
      } else if (kind == "unread") {
        if (rules.protect_unread) return twice("protect unread");
        rules.protect_unread = true;
      } else if (kind == "subject" || kind == "from") {
        if (i >= tokens.size()) {
          error = "missing pattern after \"protect " + kind + "\"";
          return false;
        }
        (kind == "subject" ? rules.subject_globs : rules.from_globs).push_back(tokens[i++].text);
      } else {
        error = "unknown word \"" + what.text + "\" after \"protect\"";
        return false;
      }
    } else {
      error = "unknown word \"" + t.text + "\"";
      return false;
    }
  }
  // A line holding only "default" or "area N" reaches here with nothing read after its head.
  if (!any) {
    error = "no rule (write \"none\" for an area that is never cleaned)";
    return false;
  }
  if (rules.none && (rules.has_rules() || rules.has_protections())) {
    error = "\"none\" goes alone on its line";
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_policy(const std::string& name, std::string_view text, PolicyFile& out) {
  // The output is reset first, so the fields of an earlier parse never leak into this one.
  out = PolicyFile{};
  out.name = name;
  std::vector<std::string> errors;
  // The line that names each area, 0 for none.
  std::vector<int> named(kPolicyMaxArea + 1, 0);
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A text ending in '\n' puts pos at its size and the loop stops, so the trailing newline adds
    // no empty line.
    pos = end + 1;
    ++number;
    // Each bad line adds one error and parsing goes on, so a single pass reports every bad line of
    // the file.
    auto fail = [&](const std::string& what) { errors.push_back(name + ":" + std::to_string(number) + ": " + what); };
    std::vector<Token> tokens;
    std::string error;
    if (line.find('\0') != std::string_view::npos) {
      fail("not a line of text");
      continue;
    }
    if (!split_line(line, tokens, error)) {
      fail(error);
      continue;
    }
    if (tokens.empty()) continue;
    // A quoted first word becomes a lone quote, which matches neither head and is reported as an
    // unknown word.
    std::string head = tokens[0].quoted ? "\"" : lowered(tokens[0].text);
    if (head == "default") {
      if (out.default_line != 0) {
        fail("a second default line (the first is line " + std::to_string(out.default_line) + ")");
        continue;
      }
      PolicyRules rules;
      if (!read_rules(tokens, 1, rules, error)) {
        fail(error);
        continue;
      }
      out.default_line = number;
      out.default_rules = std::move(rules);
    } else if (head == "area") {
      PolicyLine pl;
      pl.line = number;
      if (tokens.size() < 2) {
        fail("missing number after \"area\"");
        continue;
      }
      if (!read_areas(tokens[1].text, pl.first, pl.last, error) || !read_rules(tokens, 2, pl.rules, error)) {
        fail(error);
        continue;
      }
      int clash = 0, clash_area = 0;
      for (int a = pl.first; a <= pl.last && clash == 0; ++a)
        if (named[static_cast<size_t>(a)] != 0) clash = named[static_cast<size_t>(a)], clash_area = a;
      if (clash != 0) {
        fail("area " + std::to_string(clash_area) + " named twice (also on line " + std::to_string(clash) + ")");
        continue;
      }
      for (int a = pl.first; a <= pl.last; ++a) named[static_cast<size_t>(a)] = number;
      out.areas.push_back(std::move(pl));
    } else {
      fail("unknown word \"" + tokens[0].text + "\" (a line starts with \"default\" or \"area\")");
    }
  }
  return errors;
}

// Because parse_policy refuses overlapping areas, at most one area line can cover `area`, and the
// loop returns at it.
bool policy_for(const PolicyFile& file, int16_t area, PolicyRules& rules, int& line) {
  for (const PolicyLine& pl : file.areas) {
    if (area < pl.first || area > pl.last) continue;
    line = pl.line;
    // A line that has rules of its own, or says none, or has no default line to lean on, stands
    // alone and is used as written.
    if (pl.rules.has_rules() || pl.rules.none || file.default_line == 0) {
      rules = pl.rules;
      return true;
    }
    // Protections only: the default's rules and protections, and these.
    rules = file.default_rules;
    const PolicyRules& own = pl.rules;
    rules.protect_first = std::max(rules.protect_first, own.protect_first);
    rules.protect_unread = rules.protect_unread || own.protect_unread;
    rules.subject_globs.insert(rules.subject_globs.end(), own.subject_globs.begin(), own.subject_globs.end());
    rules.from_globs.insert(rules.from_globs.end(), own.from_globs.begin(), own.from_globs.end());
    return true;
  }
  // Without an area line or a default there is no policy; `rules` and `line` are left untouched.
  if (file.default_line == 0) return false;
  line = 0;
  rules = file.default_rules;
  return true;
}

// Words come out in a fixed order, not the order of the file; empty rules read "no rule".
std::string describe_rules(const PolicyRules& r) {
  if (r.none) return "none";
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  if (r.kill_all) add("kill-all");
  if (r.max_days > 0) add("maxdays " + std::to_string(r.max_days));
  if (r.kill_received) add("kill-received");
  if (r.keep > 0) add("keep " + std::to_string(r.keep));
  if (r.protect_first > 0) add("protect first " + std::to_string(r.protect_first));
  if (r.protect_unread) add("protect unread");
  for (const std::string& g : r.subject_globs) add("protect subject \"" + g + "\"");
  for (const std::string& g : r.from_globs) add("protect from \"" + g + "\"");
  if (out.empty()) out = "no rule";
  return out;
}

// `*` matches any run of characters, `?` any single one, and ASCII case is ignored; a mismatch
// after a star retries with that star taking one more character.
bool glob_match(std::string_view glob, std::string_view text) {
  // Iterative match with one backtrack point: the last `*`.
  size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (g < glob.size() && (glob[g] == '?' || lower(glob[g]) == lower(text[t]))) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

const char* guard_name(Guard g) {
  switch (g) {
    case Guard::kNone:
      return "none";
    case Guard::kFirst:
      return "protect first";
    case Guard::kUnread:
      return "protect unread";
    case Guard::kSubject:
      return "protect subject";
    case Guard::kFrom:
      return "protect from";
  }
  // Reached only for a value outside the named enumerators.
  return "";
}

// One guard per message, by priority first, unread, subject, from; "first" counts positions in
// `messages`, and a negative read_up_to turns unread protection off.
std::vector<Guard> guards_for(const PolicyRules& rules, const std::vector<MessageFacts>& messages, int read_up_to) {
  std::vector<Guard> guards(messages.size(), Guard::kNone);
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageFacts& m = messages[i];
    auto any_glob = [](const std::vector<std::string>& globs, const std::string& text) {
      return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return glob_match(g, text); });
    };
    if (i < static_cast<size_t>(rules.protect_first))
      guards[i] = Guard::kFirst;
    else if (rules.protect_unread && read_up_to >= 0 && m.local > read_up_to)
      guards[i] = Guard::kUnread;
    else if (any_glob(rules.subject_globs, m.subject))
      guards[i] = Guard::kSubject;
    else if (any_glob(rules.from_globs, m.from))
      guards[i] = Guard::kFrom;
  }
  return guards;
}

// The order is fixed whatever the file says: kill-all, age, received, then keep, which therefore
// counts what the earlier steps left alive.
std::vector<Step> steps_of(const PolicyRules& rules) {
  std::vector<Step> steps;
  if (rules.none) return steps;
  if (rules.kill_all) steps.push_back(Step::kKillAll);
  if (rules.max_days > 0) steps.push_back(Step::kAge);
  if (rules.kill_received) steps.push_back(Step::kReceived);
  if (rules.keep > 0) steps.push_back(Step::kKeepNewest);
  return steps;
}

const char* step_name(Step s) {
  switch (s) {
    case Step::kKillAll:
      return "kill-all";
    case Step::kAge:
      return "maxdays";
    case Step::kReceived:
      return "kill-received";
    case Step::kKeepNewest:
      return "keep";
  }
  return "";
}

std::vector<Fate> evaluate_policy(const PolicyRules& rules, const std::vector<MessageFacts>& messages,
                                  const std::vector<Guard>& guards) {
  std::vector<Fate> fates(messages.size());
  // Guards shorter than the message list leave the messages past their end unguarded.
  auto guarded = [&](size_t i) { return i < guards.size() && guards[i] != Guard::kNone; };
  // A guarded message keeps the first guard and step that spared it; later steps do not overwrite
  // them.
  auto spare_or_kill = [&](size_t i, Step s) {
    if (!guarded(i)) {
      fates[i].killed = true;
      fates[i].step = s;
    } else if (fates[i].guard == Guard::kNone) {
      fates[i].guard = guards[i];
      fates[i].step = s;
    }
  };
  for (Step s : steps_of(rules)) {
    if (s == Step::kKeepNewest) {
      // Guarded messages count as live and are kept: with 10 live, keep 3 and messages 0 and 1
      // guarded, to_kill is 7, 0 and 1 are spared, 2 to 8 die and 0, 1 and 9 remain.
      int64_t live = std::count_if(fates.begin(), fates.end(), [](const Fate& f) { return !f.killed; });
      int64_t to_kill = live - rules.keep;
      for (size_t i = 0; i < messages.size() && to_kill > 0; ++i) {
        if (fates[i].killed) continue;
        if (!guarded(i)) --to_kill;
        spare_or_kill(i, s);
      }
      continue;
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      if (fates[i].killed) continue;
      const MessageFacts& m = messages[i];
      // The age test is strict: with maxdays 30, a message 30 days old survives this step.
      bool hit =
          s == Step::kKillAll || (s == Step::kAge && m.age > rules.max_days) || (s == Step::kReceived && m.received);
      if (hit) spare_or_kill(i, s);
    }
  }
  return fates;
}

}  // namespace kv
