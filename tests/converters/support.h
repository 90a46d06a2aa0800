// Helpers of the converter tests: fields of a record across its layouts,
// the record a move must produce, patterned records and old installations.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "runner.h"

namespace ct {

using kvt::Bytes;

// One field of a record: its (offset, width) in each layout, oldest first;
// offset -1 where the layout does not have it.
struct Field {
  bool string;
  std::vector<std::pair<int, int>> at;
};
constexpr bool S = true, N = false;

// The record of layout `to` that the moves along `fields` make from `old`
// of layout `from`: zero-filled, strings copied up to their NUL (or their
// whole old width), other fields byte for byte. With `as_bytes`, strings
// are copied whole too.
Bytes moved(const Bytes& old, size_t new_size, const std::vector<Field>& fields, size_t from, size_t to,
            bool as_bytes = false);

// `size` bytes, byte i = (7 i + 13 seed + 1) mod 256: a byte moved by
// anything but a multiple of 256 positions shows.
Bytes pattern(size_t size, unsigned seed);

// Gives every string field of layout `layout` a 3-character text followed
// by a NUL, leaving the pattern after it.
void shorten_strings(Bytes& rec, const std::vector<Field>& fields, size_t layout);

// Compares two records, naming the first differing offsets.
::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected);

Bytes concat(std::initializer_list<Bytes> parts);

// The field tables of the layouts, transcribed from the record layout
// descriptions: config.bbs (1565, 1567, 1723, 2043), userlist.bbs (pre-1.02,
// pre-1.05, current), msgarea.bbs (114, 115, 119), msgcomb.bbs, filearea.bbs
// and the menu entry (152, 154).
const std::vector<Field>& config_fields();
const std::vector<Field>& user_fields();
const std::vector<Field>& area_fields();
const std::vector<Field>& msgcomb_fields();
const std::vector<Field>& filearea_fields();
const std::vector<Field>& menu_item_fields();

// The converted config record's values that kvconv3 sets itself.
void apply_current_defaults(Bytes& rec, const Bytes& old);

}  // namespace ct
