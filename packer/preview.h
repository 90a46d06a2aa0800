// kvcrunch2 --dry-run [--json]: the preview of a pack, printed instead of
// the pack (preview.cpp).
#pragma once

#include <vector>

#include "archive.h"
#include "crunch.h"

namespace kv::crunch {

// How the run would end: it packs, or why it would pack nothing.
enum class PackEnd { kPacks, kNoMessages, kNothingDeleted, kShortOfSpace, kFreeSpaceUnknown, kOutOfOrder };

// Prints what the run would do: the messages it kills and removes, the new
// sizes of the four files, the space it needs and has, what it archives.
// As text on standard output, or as one JSON document there with --json.
void print_preview(Base& b, const Settings& s, const Totals& t, const std::vector<Removed>& removed,
                   const Archive& a, PackEnd outcome, int status);

}  // namespace kv::crunch
