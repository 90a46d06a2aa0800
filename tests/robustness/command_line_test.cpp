// The command line every program shares: help and version that touch
// nothing, the suite's exit statuses, kvrepair -y and -q, kvthread2 -q, the
// detail line after an "Unable to ..." message, the converters' refusal of
// an older config.bbs, and the directory fields of config.bbs read as the
// DOS installation wrote them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "dospath.h"
#include "fixtures.h"
#include "runner.h"
#include "sample_base.h"

namespace {

using kvt::Bytes;
using kvt::RunOptions;
using kvt::RunResult;
using kvt::TempDir;

const char* const kPrograms[] = {"kvprune2", "kvcrunch2", "kvthread2", "kvrepair", "kvcalls",  "kvhours", "kvquips",
                                 "kvconv1",  "kvconv2",   "kvconv3",   "kvcheck",  "kvmsg",    "kvsample", "kvdump"};

// A small base with the files of every program: the screens, the usage
// file and a quote source.
void small_base(const std::string& dir) {
  kvt::SampleOptions o;
  o.messages = 30;
  o.areas = 3;
  o.users = 4;
  kvt::generate_sample_base(dir, o);
  kvt::write_text(dir + "quotes.q", "A quotation.\n");
  kvt::run_tool("kvcalls", dir, {"5"});
  kvt::run_tool("kvhours", dir, {"-G"});
}

// Every regular file of a directory tree with its bytes and modification time.
struct Snapshot {
  std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>> files;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".lck")  // a lock file is no data
      s.files[e.path().string()] = {kvt::read_file(e.path().string()), e.last_write_time()};
  return s;
}

RunResult run(const std::string& program, const std::string& dir, std::vector<std::string> args,
              const std::string& input = "", std::map<std::string, std::string> env = {}) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.input = input;
  opts.env = std::move(env);
  return kvt::run_tool(program, dir, opts);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// -h, -?, --help and --version answer on standard output with status 0, and
// an unknown option ends with status 2; none of them touches a file (bytes
// and modification times), and help and version print no banner.
TEST(CommandLine, HelpVersionAndUnknownOptionTouchNothing) {
  TempDir tmp;
  small_base(tmp.dir());
  const Snapshot before = snapshot(tmp.path);
  for (const char* program : kPrograms) {
    for (const char* arg : {"-h", "--help", "-?", "--version", "--bogus"}) {
      std::string what = std::string(program) + " " + arg;
      std::string a(arg);
      if (a == "--bogus" && (std::string(program) == "kvsample" || std::string(program) == "kvdump")) continue;
      RunResult r = run(program, tmp.dir(), {a}, "y");
      if (a == "--version") {
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, std::string(program) + " (Korvane BBS maintenance suite) 1.3.0\n") << what;
        EXPECT_EQ(r.err, "") << what;
      } else if (a == "--bogus") {
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_TRUE(has(r.out + r.err, "\"--bogus\"")) << what << "\n" << r.out << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << what;
        bool test_tool = std::string(program) == "kvsample" || std::string(program) == "kvdump";
        if (!test_tool) {
          EXPECT_TRUE(r.out.ends_with(std::string("See the manual page: man ") + program + "\n")) << what << r.out;
        }
        EXPECT_TRUE(has(r.out, "--version")) << what;
        EXPECT_EQ(r.err, "") << what;
      }
      EXPECT_TRUE(snapshot(tmp.path) == before) << what << ": a file changed";
    }
  }
  // The help of a program with a usage text begins with that text.
  EXPECT_TRUE(run("kvprune2", tmp.dir(), {"-h"}).out.starts_with("Usage is: kvprune2 -options\n\n"));
  EXPECT_TRUE(run("kvhours", tmp.dir(), {"-?"}).out.starts_with("Usage is: KVHOURS -G [-I]\n"));
}

// The statuses of the suite, case by case; each case says what it shows.
TEST(CommandLine, ExitStatuses) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* input;
    int status;
    const char* shown;  // a line the run prints
  } cases[] = {
      // A space too many: "60" is refused, -d has no number; nothing is pruned.
      {"kvprune2", {"-q", "-d", "60", "-kd1"}, "", 2, "Error: Invalid command line argument \"60\"\n"},
      {"kvcrunch2", {"-q"}, "", 2, "Error: Nothing done since -P option wasn't on command line!\n"},
      {"kvcrunch2", {"-p", "-q"}, "", 0, ""},
      {"kvrepair", {}, "", 3, "Error: Standard input ended before an answer"},
      {"kvrepair", {}, "n", 0, "No\n\n"},
      {"kvrepair", {"-y"}, "", 0, "Yes\n\n"},
      {"kvrepair", {"-date", "extra"}, "y", 2, "Error: Invalid command line argument \"extra\"\n"},
      {"kvthread2", {"all"}, "", 2, "Error: Invalid command line argument \"all\"\n"},
      {"kvcalls", {"abc"}, "", 2, "Error: Invalid number of entries \"abc\"; the list keeps 26.\n"},
      {"kvcalls", {"10", "20"}, "", 2, "Warning: Argument \"20\" ignored.\n"},
      {"kvcalls", {"-x"}, "", 2, "Error: Invalid command line argument \"-x\"\n"},
      {"kvhours", {"-G", "-x"}, "", 2, "Error: Invalid command line option \"-x\"!\n"},
      {"kvquips", {"missing"}, "", 1, "Fatal Error: Unable to open source file \"missing.q\"\n"},
      {"kvquips", {"quotes", "other"}, "", 2, "Error: Invalid command line argument \"other\"\n"},
      {"kvcheck", {"-q", "x"}, "", 2, "Error: Invalid command line argument \"x\"\n"},
      {"kvconv1", {"now"}, "", 2, "Error: Invalid command line argument \"now\"\n"},
  };
  for (const Case& c : cases) {
    std::string what = c.program;
    for (const auto& a : c.args) what += " " + a;
    TempDir tmp;
    small_base(tmp.dir());
    const Snapshot before = snapshot(tmp.path);
    RunResult r = run(c.program, tmp.dir(), c.args, c.input);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.shown)) << what << "\n" << r.out << r.err;
    // A run that stops at its command line, or is not confirmed, changes nothing.
    if (c.status == 2 && std::string(c.program) != "kvcalls" && std::string(c.program) != "kvhours") {
      EXPECT_TRUE(snapshot(tmp.path) == before) << what;
    }
    if (std::string(c.program) == "kvrepair" && c.status != 0) {
      EXPECT_TRUE(snapshot(tmp.path) == before) << what;
    }
  }
}

// kvrepair -y needs no input; -q leaves out the per-message lines of
// kvrepair and the per-area count line of kvthread2, and changes nothing else.
TEST(CommandLine, ConfirmAndQuiet) {
  TempDir loud, quiet;
  small_base(loud.dir());
  // The same bytes in both: a base made a moment later may carry another
  // time of day.
  std::filesystem::copy(loud.path, quiet.path, std::filesystem::copy_options::recursive);
  RunResult l = run("kvrepair", loud.dir(), {}, "y");
  RunResult q = run("kvrepair", quiet.dir(), {"-Y", "/q"});
  ASSERT_EQ(l.status, 0) << l.err;
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.files, l.files);
  EXPECT_TRUE(has(l.err, "    System message #0: Area"));
  EXPECT_FALSE(has(q.err, "System message #"));
  for (const char* kept :
       {"Are you SURE that you want to run this program now? Yes\n\n",
        "\n2....Opening MSGHEAD.BBS and renumbering messages...\n", "    Total Messages in Database: 30\n",
        "\aFinished....Please run KVTHREAD to rebuild message links!\n"})
    EXPECT_TRUE(has(q.err, kept)) << kept;

  l = run("kvthread2", loud.dir(), {});
  q = run("kvthread2", quiet.dir(), {"-q"});
  ASSERT_EQ(l.status, 0);
  ASSERT_EQ(q.status, 0);
  EXPECT_EQ(q.files, l.files);
  EXPECT_TRUE(has(l.err, "  * Message base has 30 messages.\n"));
  EXPECT_FALSE(has(q.err, "Message base has"));
  EXPECT_TRUE(has(q.err, "Building reply links for area 1: \""));
  EXPECT_TRUE(has(q.err, "  * Found "));
}

// The line after an "Unable to ..." message names the absolute path tried
// and the system's reason: a missing data directory (through a relative
// KORVANE), a directory in the way, and a file that cannot be read.
TEST(CommandLine, DetailLineNamesThePathAndTheReason) {
  TempDir tmp;
  small_base(tmp.dir());
  RunOptions relative;
  relative.args = {"-ka1"};
  relative.korvane = "elsewhere/";
  RunResult r = kvt::run_tool("kvprune2", tmp.dir(), relative);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Unable to find/open config.bbs\n  " + tmp.dir() +
                       "elsewhere/: the data directory does not exist (named by KORVANE)\n");

  std::filesystem::remove(tmp.dir() + "msghead.bbs");
  std::filesystem::create_directory(tmp.dir() + "msghead.bbs");
  r = run("kvthread2", tmp.dir(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: Unable to open msghead.bbs.\n  " + tmp.dir() + "msghead.bbs: Is a directory\n"))
      << r.err;

  std::filesystem::remove(tmp.dir() + "msghead.bbs");
  kvt::write_file(tmp.dir() + "msghead.bbs", Bytes(189, 0));
  ::chmod((tmp.dir() + "msghead.bbs").c_str(), 0);
  kvt::give_to_unprivileged_user(tmp.path);  // root could read it
  if (!kvt::unprivileged_run_possible("kvcheck", tmp.path)) GTEST_SKIP() << "user nobody cannot run the programs here";
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  r = kvt::run_tool("kvcheck", tmp.dir(), unprivileged);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.out, "Error: Unable to find/open msghead.bbs\n  " + tmp.dir() + "msghead.bbs: Permission denied\n"))
      << r.out;
}

// A converter run before the one for the installation's layout refuses,
// naming the converter to run first, and changes nothing.
TEST(CommandLine, ConverterRunOutOfOrderRefuses) {
  struct Case {
    const char* program;
    size_t config_size;
    const char* first;
  } cases[] = {{"kvconv3", 1565, "kvconv1"}, {"kvconv3", 1567, "kvconv2"}, {"kvconv2", 1565, "kvconv1"}};
  for (const Case& c : cases) {
    TempDir tmp;
    kvt::write_file(tmp.dir() + "config.bbs", Bytes(c.config_size, 'c'));
    for (const char* other : {"userlist.bbs", "msgarea.bbs", "msgcomb.bbs", "filearea.bbs"})
      kvt::write_file(tmp.dir() + other, Bytes(1254, 'd'));
    const Snapshot before = snapshot(tmp.path);
    RunResult r = kvt::run_tool(c.program, tmp.dir());
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_TRUE(has(r.err, "Error: config.bbs is in an older layout (" + std::to_string(c.config_size) +
                               " bytes); run " + c.first + " first....Exiting.\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "Finished!"));
    EXPECT_TRUE(snapshot(tmp.path) == before) << c.program;
  }
}

// Directory fields: backslashes separate, each component is found in any
// letter case, a drive maps through KORVANE_DRIVES, an unmapped drive is an
// error naming it, and a relative path stays relative.
TEST(CommandLine, DosDirectoryFields) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.dir() + "c/Bbs/screens");
  ::setenv("KORVANE_DRIVES", ("x=/nowhere;C=" + tmp.dir() + "c").c_str(), 1);
  struct Case {
    const char* field;
    std::string dir;  // empty with `error`
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"C:\\BBS\\SCREENS\\", tmp.dir() + "c/Bbs/screens/", nullptr},
      {"c:\\bbs\\Screens", tmp.dir() + "c/Bbs/screens/", nullptr},
      {"C:\\BBS\\NEW\\", tmp.dir() + "c/Bbs/NEW/", nullptr},  // not there: kept as written
      {"C:", tmp.dir() + "c/", nullptr},
      {"SCREENS\\", "SCREENS/", nullptr},
      {"D:\\BBS\\", "", "drive D: is not mapped"},
  };
  for (const Case& c : cases) {
    std::string dir, err;
    bool ok = kv::host_directory(c.field, dir, err);
    EXPECT_EQ(ok, c.error == nullptr) << c.field;
    if (c.error) {
      EXPECT_TRUE(has(err, c.error)) << c.field << ": " << err;
    } else {
      EXPECT_EQ(dir, c.dir) << c.field;
    }
  }
  ::unsetenv("KORVANE_DRIVES");
  std::string dir, err;
  EXPECT_FALSE(kv::host_directory("C:\\BBS", dir, err));
}

// End to end: the screens of kvcalls land in a directory written the DOS
// way, and kvprune2 with an unmapped drive keeps the attached files, says
// so once even when quiet, and ends with status 3.
TEST(CommandLine, ProgramsReadDosDirectories) {
  TempDir tmp;
  small_base(tmp.dir());
  std::filesystem::create_directories(tmp.dir() + "dos/c/bbs/screens");
  Bytes config = kvt::read_file(tmp.dir() + "config.bbs");
  auto set_field = [&](size_t off, const std::string& text) {
    for (size_t i = 0; i < kv::kCfgPathWidth; ++i) config[off + i] = i < text.size() ? text[i] : 0;
  };
  set_field(kv::kCfgScreenPath, "C:\\BBS\\SCREENS\\");
  set_field(kv::kCfgAttachPath, "D:\\FILES");
  kvt::write_file(tmp.dir() + "config.bbs", config);
  std::map<std::string, std::string> drives = {{"KORVANE_DRIVES", "C=" + tmp.dir() + "dos/c"}};

  RunResult r = run("kvcalls", tmp.dir(), {"5"}, "", drives);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(kvt::file_exists(tmp.dir() + "dos/c/bbs/screens/kvcalls.asc"));

  r = run("kvhours", tmp.dir(), {"-G"});  // no KORVANE_DRIVES
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(r.out, "Error: Unable to open kvhours.ans file.\n  C:\\BBS\\SCREENS\\: drive C: is not mapped"))
      << r.out;

  r = run("kvprune2", tmp.dir(), {"-q", "-ka1", "-ka2", "-ka3"}, "", drives);
  EXPECT_EQ(r.status, 3);
  std::string warning =
      "Warning: The directory of attached files (attach_path of config.bbs) cannot be found; "
      "attached files are kept.\n  D:\\FILES: drive D: is not mapped";
  EXPECT_TRUE(has(r.out, warning)) << r.out;
  EXPECT_EQ(r.out.find(warning), r.out.rfind(warning)) << "reported once";
  EXPECT_FALSE(kvt::read_all_files(tmp.dir() + "attach").empty());
}
