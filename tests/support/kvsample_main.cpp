// kvsample: writes a sample data directory for the demo, the tests and the
// benchmarks (docs/kvsample.md).
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "exit_status.h"
#include "os.h"
#include "sample_base.h"
#include "version.h"

namespace {

const char kUsage[] =
    "Usage: kvsample [options] DIR\n"
    "Writes a sample data directory into DIR (created with its parents when missing).\n"
    "  -m N      messages (0 to 32767, default 300)\n"
    "  -a N      areas (1 to 9999, default 8)\n"
    "  -u N      users (0 to 65535, default 25)\n"
    "  -p N      percent of messages with an attached file (0 to 100, default 5)\n"
    "  -d N      percent of messages already deleted (0 to 100, default 4)\n"
    "  -s N      distinct subjects, 0: every subject distinct (0 to 32767, default 40)\n"
    "  -r N      seed (0 to 4294967295, default 1992)\n"
    "  -n        do not create the attached files\n"
    "  --force   write over an existing message base in DIR\n"
    "  -h, -?, --help   this text     --version   the suite version\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "kvsample: %s\n", text.c_str());
  std::fputs("Try 'kvsample --help'.\n", stderr);
  return kv::kExitUsage;
}

// A whole decimal number from `low` to `high`; false for anything else.
bool parse_number(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  kvt::SampleOptions o;
  std::string dir;
  bool force = false;
  struct NumberOption {
    const char* name;
    long long low, high;
  };
  const NumberOption numbers[] = {{"-m", 0, 32767}, {"-a", 1, 9999},  {"-u", 0, 65535},       {"-p", 0, 100},
                                  {"-d", 0, 100},   {"-s", 0, 32767}, {"-r", 0, 4294967295LL}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-?" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kv::kExitOk;
    }
    if (arg == "--version") {
      std::printf("kvsample (Korvane BBS maintenance suite) %s\n", kv::kSuiteVersion);
      return kv::kExitOk;
    }
    if (arg == "-n") {
      o.attach_files = false;
      continue;
    }
    if (arg == "--force") {
      force = true;
      continue;
    }
    const NumberOption* number = nullptr;
    for (const NumberOption& n : numbers)
      if (arg == n.name) number = &n;
    if (number) {
      if (i + 1 >= argc) return usage_error(arg + " needs a number");
      long long v = 0;
      std::string text = argv[++i];
      if (!parse_number(text, number->low, number->high, v))
        return usage_error("invalid number \"" + text + "\" for " + arg + " (" + std::to_string(number->low) + " to " +
                           std::to_string(number->high) + ")");
      if (arg == "-m")
        o.messages = static_cast<int>(v);
      else if (arg == "-a")
        o.areas = static_cast<int>(v);
      else if (arg == "-u")
        o.users = static_cast<int>(v);
      else if (arg == "-p")
        o.attach_percent = static_cast<int>(v);
      else if (arg == "-d")
        o.deleted_percent = static_cast<int>(v);
      else if (arg == "-s")
        o.subjects = static_cast<int>(v);
      else
        o.seed = static_cast<unsigned>(v);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option \"" + arg + "\"");
    if (!dir.empty()) return usage_error("one data directory only (\"" + dir + "\" and \"" + arg + "\")");
    dir = arg;
  }
  if (dir.empty()) return usage_error("no data directory given");

  std::string slashed = dir.back() == '/' ? dir : dir + "/";
  if (!force && kv::os::is_directory(dir) && kv::os::exists(kv::os::find_file(slashed, "msghead.bbs"))) {
    std::fputs("kvsample: the directory already holds a message base; nothing written (--force writes over it)\n",
               stderr);
    std::fprintf(stderr, "  %s: msghead.bbs exists\n", dir.c_str());
    return kv::kExitUsage;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !kv::os::is_directory(dir)) {
    std::fputs("kvsample: cannot create the data directory\n", stderr);
    std::fprintf(stderr, "  %s: %s\n", dir.c_str(), ec ? ec.message().c_str() : "not a directory");
    return kv::kExitFatal;
  }
  try {
    kvt::generate_sample_base(dir, o);
  } catch (const std::exception& e) {
    int err = errno;
    std::string what = e.what();
    std::fputs("kvsample: cannot write the sample base\n", stderr);
    const std::string prefix = "cannot write ";
    if (what.starts_with(prefix))
      std::fprintf(stderr, "  %s: %s\n", what.substr(prefix.size()).c_str(), std::strerror(err));
    else
      std::fprintf(stderr, "  %s: %s\n", dir.c_str(), what.c_str());
    return kv::kExitFatal;
  }
  return kv::kExitOk;
}
