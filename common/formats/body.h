// msgbody.bbs: the bodies of all messages, a plain run of bytes with no
// structure of its own. A body is body_length bytes at body_offset of its
// header (see header.h).
#pragma once

#include <cstdint>

namespace kv {

// A body longer than this is unreasonably sized (this length itself is not).
constexpr uint32_t kMaxReasonableBody = 100000;
// Offsets and lengths stay below 2^31.
constexpr uint32_t kMaxBodyOffset = 0x7FFFFFFF;

}  // namespace kv
