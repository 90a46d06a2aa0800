// kvconv2: converts the data files of an installation of 1.02 up to 1.05.
//
// Works on the files of the current directory: config.bbs (1567 to 1723
// bytes), userlist.bbs (152 to 256-byte records) and msgarea.bbs (114 to
// 115-byte records). Each converted file keeps its old form as a backup:
// config.bak, userlist.bak, msgarea.bak.
//
// Usage: kvconv2      (no options; arguments are ignored)
// All output goes to standard error. Exit status 0 when done, 1 when a file
// could not be converted (it is left as it was; files of earlier steps stay
// converted) or config.bbs is already in a newer layout.
#include "area.h"
#include "config.h"
#include "config_layouts.h"
#include "conversion.h"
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

}  // namespace

int main() {
  print_short_banner("KVCONV2: Converts Korvane Files from pre version 1.05.\n");
  if (conv::refuse_newer_config(kConfigSizePre105)) return 1;
  for (const conv::Step& step : kSteps)
    if (!conv::run_step(step)) return 1;
  return 0;
}
