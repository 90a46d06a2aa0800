// kvconv2: converts the data files of an installation of 1.02 up to 1.05.
//
// Works on the files of the current directory: config.bbs (1567 to 1723
// bytes), userlist.bbs (152 to 256-byte records) and msgarea.bbs (114 to
// 115-byte records). Each converted file keeps its old form as a backup:
// config.bak, userlist.bak, msgarea.bak.
//
// Usage: kvconv2      (no options)
// All output goes to standard error (the help: standard output). Exit
// status 0 when done; 1 when a file could not be converted (it is left as
// it was; files of earlier steps stay converted) or config.bbs is in
// another layout than the one this step reads (nothing is changed then); 2
// for any argument (nothing is opened then).
#include "area.h"
#include "config.h"
#include "config_layouts.h"
#include "conversion.h"
#include "exit_status.h"
#include "frame.h"
#include "layouts.h"
#include "user.h"

namespace {

using namespace kv;

const conv::Step kSteps[] = {
    {"1...Convert CONFIG.BBS.\n", "config.bbs", "config.bak", kConfigSizePre105, kConfigSizePre10502, true, nullptr,
     build_config_pre10502},
    {"\n2...Convert USERLIST.BBS.\n", "userlist.bbs", "userlist.bak", kUserSizePre105, kUserSize, false,
     "Converting user %d\r", build_user_current},
    {"\n3...Convert MSGAREA.BBS.\n", "msgarea.bbs", "msgarea.bak", kAreaSizePre105, kAreaSizePre10502, false,
     "Converting msg area %d\r", build_area_pre10502},
};

const char* const kUsage =
    "Usage is: kvconv2\n"
    "Converts config.bbs, userlist.bbs and msgarea.bbs of an installation of\n"
    "1.02 up to 1.05, in the current directory (KORVANE is not used).\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvconv2", kUsage);
  if (argc > 1) die(stderr, invalid_option_text("kvconv2", argv[1]), kExitUsage);
  print_short_banner("KVCONV2: Converts Korvane Files from pre version 1.05.\n");
  RunLock lock;
  DataDir here;
  die_unless_ok(stdout, conv::lock_directory(lock, here, "kvconv2"));
  std::string failure;
  if (conv::refuse_to_start(kSteps, failure)) die(stderr, failure, kExitFatal);
  for (const conv::Step& step : kSteps)
    if (!conv::run_step(step, failure)) die(stderr, failure, kExitFatal);
  return kExitOk;
}
