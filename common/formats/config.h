// config.bbs: the system configuration, one record at offset 0.
//
// Layouts by record size:
//   ConfigRecord          2043 bytes  1.05.02 and later (current)
//   ConfigRecordPre10502  1723 bytes  1.05 up to 1.05.02
//   ConfigRecordPre105    1567 bytes  1.02 up to 1.05
//   ConfigRecordPre102    1565 bytes  before 1.02
//
// Named fields of the current layout (offset in the older layouts after it):
//   OFFSET  SIZE  FIELD          1723  1567  1565
//       86    21  dial_prefix       -     -     -   "ATDT" when created
//      107    21  dial_suffix       -     -     -   "|" when created
//      506     2  system_flags    317   296   296
//      597    61  bbs_name        408   383   383
//      733    61  menu_path       535   510   510
//      794    61  screen_path     596   571   571
//      916    61  attach_path     718   693   693
// The field-by-field moves between the layouts, and the offsets of the older
// layouts, live with the converters (converters/config_layouts.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"

namespace kv {

namespace os {
struct File;
}

constexpr size_t kConfigSize = 2043;
constexpr size_t kConfigSizePre10502 = 1723;
constexpr size_t kConfigSizePre105 = 1567;
constexpr size_t kConfigSizePre102 = 1565;

constexpr size_t kCfgDialPrefix = 86, kCfgDialPrefixWidth = 21;
constexpr size_t kCfgDialSuffix = 107, kCfgDialSuffixWidth = 21;
constexpr size_t kCfgSystemFlags = 506;
constexpr size_t kCfgBbsName = 597, kCfgBbsNameWidth = 61;
constexpr size_t kCfgMenuPath = 733;
constexpr size_t kCfgScreenPath = 794;
constexpr size_t kCfgAttachPath = 916;
constexpr size_t kCfgPathWidth = 61;

using ConfigRecord = std::array<uint8_t, kConfigSize>;

inline std::string config_bbs_name(const ConfigRecord& c) { return get_string(c, kCfgBbsName, kCfgBbsNameWidth); }
// The directory fields as the DOS installation wrote them ("C:\BBS\SCREENS\");
// dospath.h makes directories of this host of them.
inline std::string config_attach_path(const ConfigRecord& c) { return get_string(c, kCfgAttachPath, kCfgPathWidth); }
inline std::string config_screen_path(const ConfigRecord& c) { return get_string(c, kCfgScreenPath, kCfgPathWidth); }
inline std::string config_menu_path(const ConfigRecord& c) { return get_string(c, kCfgMenuPath, kCfgPathWidth); }

// Reads the whole current record from the start of an open config.bbs;
// anything after it is ignored. False (errno set, or 0 when the file ends
// early) when the record cannot be read.
bool read_config(os::File& f, ConfigRecord& c);

}  // namespace kv
