/*
 * Reads the config.bbs record from a data directory and turns its DOS directory fields into
 * directories of this host.
 */
#include "config.h"

#include "datadir.h"
#include "dospath.h"
#include "frame.h"
#include "os.h"

namespace kv {

bool config_directory(const uint8_t* rec, size_t off, std::string& dir, std::string& err) {
  // The field is read up to its NUL or all 61 bytes.
  return host_directory(get_string(rec, off, kCfgPathWidth), dir, err);
}

ConfigStatus read_config(const DataDir& dir, const char* mode, ConfigRecord& c) {
  os::FileHandle f = dir.open_file("config.bbs", mode);
  if (!f) return ConfigStatus::OpenFailed;
  // A config.bbs shorter than the current record gives ReadFailed.
  bool ok = os::read_exact(*f, c.data(), c.size());
  f.reset();
  return ok ? ConfigStatus::Ok : ConfigStatus::ReadFailed;
}

}  // namespace kv
