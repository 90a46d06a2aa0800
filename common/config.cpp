#include "config.h"

#include "dospath.h"
#include "frame.h"
#include "os.h"

namespace kv {

bool config_directory(const uint8_t* rec, size_t off, std::string& dir, std::string& err) {
  return host_directory(get_string(rec, off, kCfgPathWidth), dir, err);
}

ConfigStatus read_config(const std::string& data_dir, const char* mode, ConfigRecord& c) {
  os::FileHandle f = os::open_file(data_path(data_dir, "config.bbs"), mode);
  if (!f) return ConfigStatus::OpenFailed;
  bool ok = os::read_exact(*f, c.data(), c.size());
  f.reset();
  return ok ? ConfigStatus::Ok : ConfigStatus::ReadFailed;
}

}  // namespace kv
