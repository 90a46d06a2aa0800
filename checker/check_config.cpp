/*
 * Checks config.bbs by its length alone, never reading its contents: the current record length
 * passes silently, a longer file is a notice, and each older known length or an unknown length is
 * an error with its own menders.
 */
#include "config.h"
#include "findings.h"
#include "frame.h"

namespace kv::check {

// config.bbs: its length tells its layout (class 9).
void check_config(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle f = open_optional(b, r, "config.bbs", Class::kConfiguration,
                                   "config.bbs not found: the configuration check is skipped", length);
  // A missing file ends the check; the handle is kept only for the length that open_optional fills
  // in.
  if (!f) return;
  // n and current are long long copies of the two lengths, for the %lld formats in the findings.
  long long n = length;
  const long long current = static_cast<long long>(kConfigSize);
  if (length == static_cast<int64_t>(kConfigSize)) return;
  // Only the longer case is a notice, since the bytes past the record are ignored and nothing is
  // lost; for example, a file 10 bytes over reports those 10 as ignored.
  if (length > static_cast<int64_t>(kConfigSize))
    notice(r, Class::kConfiguration,
           format("config.bbs: %lld bytes; the %lld after its %lld-byte record are ignored", n, n - current, current),
           kByNone);
  else if (length == static_cast<int64_t>(kConfigSizePre10502))
    error(r, Class::kConfiguration,
          format("config.bbs: %zu bytes, the layout of 1.05 up to 1.05.02", kConfigSizePre10502), kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre105))
    error(r, Class::kConfiguration, format("config.bbs: %zu bytes, the layout of 1.02 up to 1.05", kConfigSizePre105),
          kByConv2 | kByConv3);
  else if (length == static_cast<int64_t>(kConfigSizePre102))
    error(r, Class::kConfiguration, format("config.bbs: %zu bytes, the layout from before 1.02", kConfigSizePre102),
          kByConv1 | kByConv2 | kByConv3);
  else
    error(r, Class::kConfiguration,
          format("config.bbs: %lld byte%s, no known layout (%lld bytes are current)", n, plural(n), current), kByNone);
}

}  // namespace kv::check
