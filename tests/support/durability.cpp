/*
 * Checks a run's operation log, given as "N op path" lines, for changes a crash could lose, lists
 * the temporary files a run left behind, and sets the step of a crash sweep. durability_faults
 * reads the log once, in order. For each path it keeps the number of the first change since that
 * path's last sync. A sync or a remove drops the path. Renaming a path that is still held is a
 * fault, and so is any path still held at the end.
 */
#include "durability.h"

#include <cstdlib>

namespace kvt {

namespace {

struct Operation {
  long number = 0;
  std::string op;
  std::string path;
};

// One "N op path" line; the path may hold spaces.
bool parse_operation(const std::string& line, Operation& o) {
  // A line needs two spaces: "12 write a b.bbs" gives 12, "write" and "a b.bbs", while "12 sync"
  // fails. A number with no digits reads as 0.
  size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  o.number = std::strtol(line.substr(0, first).c_str(), nullptr, 10);
  o.op = line.substr(first + 1, second - first - 1);
  o.path = line.substr(second + 1);
  return true;
}

}  // namespace

std::vector<std::string> durability_faults(const std::vector<std::string>& operations) {
  std::vector<std::string> faults;
  std::map<std::string, long> unsynced;  // path -> number of its first change since its last sync
  for (const std::string& line : operations) {
    Operation o;
    if (!parse_operation(line, o)) {
      faults.push_back("unreadable operation line \"" + line + "\"");
      continue;
    }
    if (o.op == "create" || o.op == "write" || o.op == "truncate") {
      // emplace keeps an entry that is already there, so after writes at 3 and 5 to one path, the
      // fault names 3.
      unsynced.emplace(o.path, o.number);
    } else if (o.op == "sync") {
      unsynced.erase(o.path);
    } else if (o.op == "rename") {
      auto it = unsynced.find(o.path);
      if (it != unsynced.end()) {
        faults.push_back(o.path + ": renamed at " + std::to_string(o.number) + ", changed at " +
                         std::to_string(it->second) + " and not synced since");
        // The entry is dropped so that the final loop does not report the same path a second time.
        unsynced.erase(it);
      }
    } else if (o.op == "remove") {
      unsynced.erase(o.path);
    }
  }
  for (const auto& [path, since] : unsynced)
    faults.push_back(path + ": changed at " + std::to_string(since) + " and never synced after");
  return faults;
}

std::vector<std::string> temporary_files(const std::map<std::string, Bytes>& files) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files)
    if (name.ends_with(".kvtmp")) out.push_back(name);
  return out;
}

// GCC names AddressSanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KV_SWEEP_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_SWEEP_UNDER_ASAN 1
#endif
#endif

long sweep_stride(long under_sanitizers) {
#ifdef KV_SWEEP_UNDER_ASAN
  return under_sanitizers;
#else
  (void)under_sanitizers;
  return 1;
#endif
}

}  // namespace kvt
