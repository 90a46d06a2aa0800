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
// Usage: kvconv3      (no options; arguments are ignored)
// All output goes to standard error. Exit status 0 when done, 1 when a file
// could not be converted (it is left as it was; files of earlier steps stay
// converted) or config.bbs is already in the current layout.
#include "area.h"
#include "config.h"
#include "config_layouts.h"
#include "conversion.h"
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

}  // namespace

int main() {
  print_short_banner("KVCONV3: Converts Korvane Files from pre-version 1.05.02.\n");
  if (conv::refuse_newer_config(kConfigSizePre10502)) return 1;
  for (const conv::Step& step : kSteps)
    if (!conv::run_step(step)) return 1;
  say("\aFinished!\n\n");
  return 0;
}
