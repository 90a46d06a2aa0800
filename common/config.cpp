#include "config.h"

#include "datadir.h"
#include "frame.h"
#include "os.h"

namespace kv {

std::string config_directory(const uint8_t* rec, size_t off) {
  return with_separator(get_string(rec, off, kCfgPathWidth));
}

ConfigStatus read_config(const DataDir& dir, const char* mode, ConfigRecord& c) {
  os::FileHandle f = dir.open_file("config.bbs", mode);
  if (!f) return ConfigStatus::OpenFailed;
  bool ok = os::read_exact(*f, c.data(), c.size());
  f.reset();
  return ok ? ConfigStatus::Ok : ConfigStatus::ReadFailed;
}

}  // namespace kv
