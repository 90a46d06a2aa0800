// kvconv3: converts the data files of an installation of 1.05 up to 1.05.02
// to the current layouts.
//
// Works on the files of the current directory: config.bbs (1723 to 2043
// bytes; new dialling strings "ATDT" and "|", two yes/no bytes become bits
// 0x10 and 0x20 of system_flags), msgcomb.bbs (1252 to 1254-byte records),
// msgarea.bbs (115 to 119-byte records) and filearea.bbs (167 to 169-byte
// records). Each converted file keeps its old form as a backup: config.bak,
// msgcomb.bak, msgarea.bak, filearea.bak.
//
// Usage: kvconv3      (no options)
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

namespace {

using namespace kv;

const conv::Step kSteps[] = {
    {"Converting CONFIG.BBS.\n", "config.bbs", "config.bak", kConfigSizePre10502, kConfigSize, true, nullptr,
     build_config_current},
    {"Converting MSGCOMB.BBS.\n", "msgcomb.bbs", "msgcomb.bak", kMsgCombSizePre10502, kMsgCombSize, false, nullptr,
     build_msgcomb_current},
    {"Converting MSGAREA.BBS.\n", "msgarea.bbs", "msgarea.bak", kAreaSizePre10502, kAreaSize, false, nullptr,
     build_area_current},
    {"Converting FILEAREA.BBS.\n", "filearea.bbs", "filearea.bak", kFileAreaSizePre10502, kFileAreaSize, false, nullptr,
     build_filearea_current},
};

const char* const kUsage =
    "Usage is: kvconv3\n"
    "Converts config.bbs, msgcomb.bbs, msgarea.bbs and filearea.bbs of an\n"
    "installation of 1.05 up to 1.05.02, in the current directory (KORVANE is not used).\n"
    "\t-h   Show this help (also -? and --help).\n"
    "\t--version  Show the version of the suite.\n";

}  // namespace

int main(int argc, char** argv) {
  handle_help_and_version(argc, argv, "kvconv3", kUsage);
  if (argc > 1) die(stderr, invalid_option_text("kvconv3", argv[1]), kExitUsage);
  print_short_banner("KVCONV3: Converts Korvane Files from pre-version 1.05.02.\n");
  RunLock lock;
  DataDir here;
  die_unless_ok(stdout, conv::lock_directory(lock, here, "kvconv3"));
  std::string failure;
  if (conv::refuse_to_start(kSteps, failure)) die(stderr, failure, kExitFatal);
  for (const conv::Step& step : kSteps)
    if (!conv::run_step(step, failure)) die(stderr, failure, kExitFatal);
  say("\aFinished!\n\n");
  return kExitOk;
}
