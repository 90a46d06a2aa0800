/*
 * Reads the current record from the file's current position; nothing seeks first.
 */
#include "config.h"

#include "os.h"

namespace kv {

bool read_config(os::File& f, ConfigRecord& c) { return os::read_exact(f, c.data(), c.size()); }

}  // namespace kv
