#include "config.h"

#include "dospath.h"
#include "os.h"

namespace kv {

bool config_directory(const uint8_t* rec, size_t off, std::string& dir, std::string& err) {
  return host_directory(get_string(rec, off, kCfgPathWidth), dir, err);
}

bool read_config(os::File& f, ConfigRecord& c) { return os::read_exact(f, c.data(), c.size()); }

}  // namespace kv
