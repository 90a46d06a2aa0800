// kvprune2: the run by the retention policy file (--policy FILE [--check]).
#include "run.h"

namespace kvprune2 {

// ---------------------------------------------------------------------------
// The retention policy file (--policy FILE [--check]): every area it covers
// cleaned in the one change of the run, or, with --check, the rules in force
// per area listed and nothing of the base touched.

// The policy form of the command line: --policy FILE (or --policy=FILE),
// --check and -q. True when it is the policy form (or --check alone).
bool read_policy_arguments(int argc, char** argv, PolicyArgs& pa) {
  bool check_alone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--policy" || arg.rfind("--policy=", 0) == 0) {
      if (pa.given) pa.refusals.push_back("Error: --policy is given twice\n");
      pa.given = true;
      if (arg != "--policy") {
        pa.path = arg.substr(9);
      } else if (i + 1 < argc) {
        pa.path = argv[++i];
      }
      if (pa.path.empty()) pa.refusals.push_back("Error: --policy needs the name of a policy file\n");
    } else if (arg == "--check") {
      pa.check = check_alone = true;
    }
  }
  if (!pa.given) {
    if (check_alone) pa.refusals.push_back("Error: --check goes with --policy FILE\n");
    return check_alone;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--policy") {
      ++i;
    } else if (arg == "--check" || arg.rfind("--policy=", 0) == 0) {
    } else if (is_option(arg.c_str()) && ascii_lower(arg[1]) == 'q' && arg.size() == 2) {
    } else if (is_option(arg.c_str()) && std::string("dnk").find(ascii_lower(arg[1])) != std::string::npos &&
               arg.size() > 2) {
      pa.refusals.push_back("Error: \"" + arg + "\" cannot go with --policy; the policy file names the actions\n");
    } else {
      pa.refusals.push_back("Error: Invalid command line argument \"" + arg + "\"\n");
    }
  }
  return true;
}

// Reads and checks the policy file; a wrong line ends the run with status 2
// before the base is opened, a file that cannot be read with status 1.
void load_policy_file(PolicyArgs& pa) {
  if (!pa.refusals.empty()) {
    std::string all;
    for (const std::string& r : pa.refusals) all += r;
    die(stdout, all + "Nothing was changed.\n", kExitUsage);
  }
  os::FileHandle f = os::open_file(pa.path, "rb");
  int error = errno;
  if (!f) die(stdout, "Error: Unable to find/open " + pa.path + "\n" + file_error_detail(pa.path, error), kExitFatal);
  std::string text;
  int64_t length = os::length(*f);
  if (length > 0) text.assign(static_cast<size_t>(length), '\0');
  errno = 0;
  if (length < 0 || (length > 0 && !os::read_exact(*f, text.data(), text.size()))) {
    error = errno;
    die(stdout, "Error: Unable to read from " + pa.path + "\n" + file_error_detail(pa.path, error), kExitFatal);
  }
  std::vector<std::string> errors = parse_policy(pa.path, text, pa.file);
  if (errors.empty()) return;
  std::string all;
  for (const std::string& e : errors) all += "Error: " + e + "\n";
  die(stdout, all + "Error: The policy file was refused; nothing was changed.\n", kExitUsage);
}

// What the run knows of each area for the policy.
struct PolicyArea {
  bool listed = false;   // in msgarea.bbs
  int64_t messages = 0;  // live messages
  int64_t future = 0;    // live messages dated after today
};

// The areas of msgarea.bbs and of the live messages (1 to 9999). False when
// msgarea.bbs cannot be read.
bool policy_areas(Run& run, std::map<int16_t, PolicyArea>& areas) {
  uint16_t today = day_number(run.today);
  for (size_t r = 0; r < run.areas.size(); ++r) {
    int16_t a = run.areas[r];
    if (a < 1 || a > kPolicyMaxArea) continue;
    PolicyArea& pa = areas[a];
    ++pa.messages;
    uint16_t day = day_number(header_msg_date(run.head.bytes.data() + r * kHeaderSize));
    if (static_cast<int16_t>(today - day) < 0) ++pa.future;
  }
  os::FileHandle f = run.base.open_file("msgarea.bbs", "rb");
  if (!f) return false;
  AreaRecord rec;
  while (os::read_exact(*f, rec.data(), rec.size())) {
    int16_t a = area_number(rec);
    if (a >= 1 && a <= kPolicyMaxArea) areas[a].listed = true;
  }
  return !os::read_failed(*f);
}

// The highest lastread pointer of any user for the area; -1 when the area
// has no pointers.
int highest_pointer(const Run& run, int16_t area) {
  int slot = lastread_slot(run.lastread_areas, area);
  if (slot < 0 || run.users == 0) return -1;
  int highest = -1;
  for (int64_t u = 0; u < run.users; ++u) {
    int16_t p = 0;
    if (!get_lastread_pointer(run.lastread.bytes, lastread_pointer_offset(run.lastread_areas.area_count, u, slot), p))
      break;
    highest = std::max<int>(highest, std::max<int16_t>(p, 0));
  }
  return highest;
}

// "area 7" or "area 3-5", with its line.
std::string policy_line_name(const PolicyLine& pl) {
  std::string name = "area ";
  name += num(pl.first);
  if (pl.last != pl.first) {
    name += '-';
    name += num(pl.last);
  }
  name += " (line ";
  name += num(pl.line);
  return name + ")";
}

// The warnings about the file against the base; true when every area the
// file names is in msgarea.bbs (a range: at least one of its areas).
bool policy_warnings(Run& run, const PolicyArgs& pa, const std::map<int16_t, PolicyArea>& areas, bool listed) {
  bool sound = listed;
  if (!listed && pa.check)
    announce(run, "Warning: msgarea.bbs cannot be read; the policy covers the areas that hold messages.\n");
  for (const PolicyLine& pl : pa.file.areas) {
    bool any = false;
    for (auto it = areas.lower_bound(pl.first); it != areas.end() && it->first <= pl.last; ++it)
      any = any || it->second.listed;
    if (listed && !any) {
      sound = false;
      announce(run, "Warning: " + pa.path + ": " + policy_line_name(pl) + " names no area of msgarea.bbs.\n");
    }
  }
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    if (!policy_for(pa.file, area, rules, line)) continue;
    if (rules.protect_unread && !rules.none && highest_pointer(run, area) < 0)
      announce(run, "Warning: Area " + num(area) +
                        " has no lastread pointers: nothing in it is unread, protect unread keeps nothing.\n");
    if (info.future > 0)
      announce(run, "Warning: Area " + num(area) + " holds " + num(info.future) + " message" + plural(info.future) +
                        " dated in the future" +
                        (rules.max_days > 0 && !rules.none ? "; maxdays ages them from today.\n" : ".\n"));
  }
  return sound;
}

// --check: the rules in force per area, the areas of msgarea.bbs no line
// names, the warnings. Status 0 when the file is sound, 2 otherwise.
int check_policy(Run& run, const PolicyArgs& pa) {
  std::map<int16_t, PolicyArea> areas;
  bool listed = policy_areas(run, areas);
  announce(run, "Policy file " + pa.path + ":\n");
  std::string unnamed;
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    bool in_force = policy_for(pa.file, area, rules, line);
    if (line == 0 && info.listed) unnamed += (unnamed.empty() ? "" : ", ") + num(area);
    std::string where = line > 0 ? "line " + num(line) : in_force ? "default, line " + num(pa.file.default_line) : "";
    std::string what = in_force ? describe_rules(rules) : "not cleaned (no line)";
    if (listed && !info.listed && line == 0 && in_force) {
      what = "not cleaned (not in msgarea.bbs: the default line does not apply)";
      where.clear();
    } else if (!info.listed) {
      what += "  [not in msgarea.bbs]";
    }
    announce(run, "  area " + num(area) + ": " + what + (where.empty() ? "" : "  (" + where + ")") + "\n");
  }
  if (!unnamed.empty())
    announce(run, std::string("Areas of msgarea.bbs no line names: ") + unnamed +
                      (pa.file.default_line != 0 ? " (the default applies).\n" : " (not cleaned).\n"));
  bool sound = policy_warnings(run, pa, areas, listed);
  announce(run, sound ? "The policy file is sound.\n" : "The policy file does not fit the base.\n");
  return sound ? kExitOk : kExitUsage;
}

// A maxdays area: the messages dated in the future get today's date, so
// that they age from today instead of being kept for ever.
void restamp_future_dates(Run& run, int16_t area) {
  uint16_t today = day_number(run.today);
  HeaderRecord h;
  for (size_t r = 0; r < run.areas.size(); ++r) {
    if (run.areas[r] != area) continue;
    get_header(run.head.bytes, static_cast<long>(r + 1), h);
    if (static_cast<int16_t>(today - day_number(header_msg_date(h))) >= 0) continue;
    set_header_msg_date(h, run.today);
    set_header(run, static_cast<long>(r + 1), h);
  }
}

// Cleans one area by its rules: the protections found first, then each rule
// as the command line's action for it, in the order of the policy file's
// page; a line of what each protection kept.
void apply_area_policy(Run& run, int16_t area, const PolicyRules& rules) {
  std::vector<Guard> guards;
  std::vector<uint8_t> spared;
  bool guarded = rules.has_protections();
  if (guarded) {
    std::vector<MessageFacts> facts;
    std::vector<size_t> where;
    HeaderRecord h;
    for (size_t r = 0; r < run.areas.size(); ++r) {
      if (run.areas[r] != area) continue;
      get_header(run.head.bytes, static_cast<long>(r + 1), h);
      MessageFacts m;
      m.local = header_local_number(h);
      m.subject = header_subject(h);
      m.from = header_name(h);
      facts.push_back(std::move(m));
      where.push_back(r);
    }
    std::vector<Guard> by_message = guards_for(rules, facts, rules.protect_unread ? highest_pointer(run, area) : -1);
    guards.assign(run.areas.size(), Guard::kNone);
    spared.assign(run.areas.size(), 0);
    for (size_t i = 0; i < where.size(); ++i) guards[where[i]] = by_message[i];
  }
  for (Step step : steps_of(rules)) {
    switch (step) {
      case Step::kKillAll:
        announce(run, "Killing ALL messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kKillAll, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kAge:
        run.kill_period = rules.max_days;
        restamp_future_dates(run, area);
        announce(run,
                 "Killing messages older than " + num(run.kill_period) + " days in message area " + num(area) + "\n");
        clean_area(run, Policy::kAge, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kReceived:
        announce(run, "Killing all received messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kReceived, area, guarded ? &guards : nullptr, &spared);
        break;
      case Step::kKeepNewest:
        run.keep_count = rules.keep;
        announce(run,
                 "Killing messages keeping " + num(run.keep_count) + " messages in message area " + num(area) + "\n");
        clean_area(run, Policy::kKeepNewest, area, guarded ? &guards : nullptr, &spared);
        break;
    }
  }
  if (!guarded) return;
  std::map<Guard, int64_t> kept;
  for (size_t r = 0; r < spared.size(); ++r) {
    if (!spared[r]) continue;
    ++kept[guards[r]];
    if (run.preview.on)
      run.preview.kept.push_back(
          Preview::Kept{area, static_cast<long>(r + 1), run.preview.old_local[r], guard_name(guards[r])});
  }
  if (kept.empty()) return;
  int64_t total = 0;
  std::string detail;
  for (const auto& [guard, count] : kept) {
    total += count;
    detail += (detail.empty() ? "" : ", ") + std::string(guard_name(guard)) + " " + num(count);
  }
  announce(run, "Protected " + num(total) + " message" + plural(total) + " in message area " + num(area) + " (" +
                    detail + ")\n");
}

// --policy FILE: every area the file covers (in msgarea.bbs or holding
// messages), in ascending order.
void run_policy(Run& run, const PolicyArgs& pa) {
  std::map<int16_t, PolicyArea> areas;
  bool listed = policy_areas(run, areas);
  announce(run, "Applying the retention policy of " + pa.path + ".\n");
  policy_warnings(run, pa, areas, listed);
  for (const auto& [area, info] : areas) {
    PolicyRules rules;
    int line = 0;
    if (info.messages == 0 || !policy_for(pa.file, area, rules, line)) continue;
    if (listed && !info.listed && line == 0) {
      // Messages of an area the area file has lost: only a line naming the
      // area cleans them.
      announce(run, "Warning: Message area " + num(area) +
                        " is not listed in msgarea.bbs; the default line does not apply to it.\n");
      continue;
    }
    if (!steps_of(rules).empty()) warn_unlisted_area(run, area);
    apply_area_policy(run, area, rules);
  }
}

}  // namespace kvprune2
