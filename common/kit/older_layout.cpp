/*
 * Recognises an older installation's data directory by the length of config.bbs: each of three
 * older layouts has its own record size, and a match gives the refusal naming the converter to run
 * first.
 */
#include "older_layout.h"

#include "config.h"
#include "messages.h"

namespace kv {

std::string older_layout_refusal(const DataDir& dir) {
  struct Older {
    size_t size;
    const char* versions;
    const char* converter;
  };
  static const Older kOlder[] = {{kConfigSizePre10502, "1.05 up to 1.05.02", "kvconv3"},
                                 {kConfigSizePre105, "1.02 up to 1.05", "kvconv2"},
                                 {kConfigSizePre102, "before 1.02", "kvconv1"}};
  // Any length matching none of the three gives the empty string.
  int64_t length = dir.length(dir.find("config.bbs"));
  for (const Older& o : kOlder)
    if (length == static_cast<int64_t>(o.size))
      return format(
          "Error: config.bbs is in the layout of %s; convert the installation with %s (and the converters "
          "after it) first; nothing was changed.\n",
          o.versions, o.converter);
  return std::string();
}

}  // namespace kv
