/*
 * Builds the expected output of the record converters from tables of field positions. Each table
 * lists a field's offset and width in every layout. `moved` walks a table to turn an old record
 * into the zero-filled new one. `pattern` and `shorten_strings` make inputs whose bytes show both
 * displacement and where a string's copy stops. `apply_current_defaults` writes kvconv3's own
 * values over a record that `moved` has already built for layout 3. `same_bytes` reports where two
 * results differ.
 */
#include "support.h"

#include <algorithm>
#include <cstring>

namespace ct {

Bytes moved(const Bytes& old, size_t new_size, const std::vector<Field>& fields, size_t from, size_t to,
            bool as_bytes) {
  // Bytes that no field lands on stay zero, so any gap between fields in the new layout must come
  // out zero.
  Bytes out(new_size, 0);
  for (const Field& f : fields) {
    auto [o, ow] = f.at[from];
    auto [n, nw] = f.at[to];
    // A field missing from either layout is neither read nor written, so dropped fields vanish and
    // new fields stay zero.
    if (o < 0 || n < 0) continue;
    size_t len = static_cast<size_t>(ow);
    // A string is cut just after its first NUL, with the NUL counted: "Ii6" plus NUL at old offset
    // 86 gives len 4, so new bytes 128..131 are set and 132..169 stay zero. A string with no NUL
    // inside its width is copied whole.
    if (f.string && !as_bytes) {
      for (size_t i = 0; i < len; ++i)
        if (old[static_cast<size_t>(o) + i] == 0) {
          len = i + 1;
          break;
        }
    }
    // Taking the new width caps the copy when a field shrinks, and the cut string may then lack a
    // NUL.
    len = std::min(len, static_cast<size_t>(nw));
    std::memcpy(out.data() + n, old.data() + o, len);
  }
  return out;
}

Bytes pattern(size_t size, unsigned seed) {
  Bytes b(size, 0);
  // 7 is odd, so consecutive bytes differ and a byte repeats only 256 positions later. With seed
  // 5, byte 0 is 66 and byte 1 is 73.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed * 13 + 1) & 0xFF);
  return b;
}

// Needs every string width in `layout` to be at least 4, which all widths in these tables are.
void shorten_strings(Bytes& rec, const std::vector<Field>& fields, size_t layout) {
  for (const Field& f : fields) {
    auto [o, w] = f.at[layout];
    if (!f.string || o < 0) continue;
    size_t at = static_cast<size_t>(o);
    // The text depends on the field's offset, so strings that land in each other's place show up.
    // At offset 86 it is "Ii6".
    rec[at] = static_cast<uint8_t>('A' + o % 26);
    rec[at + 1] = static_cast<uint8_t>('a' + o % 26);
    rec[at + 2] = static_cast<uint8_t>('0' + o % 10);
    rec[at + 3] = 0;
    (void)w;
  }
}

::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure();
  // The sizes are always shown, because bytes past the shorter record are never compared one by
  // one.
  r << "sizes " << actual.size() << " and " << expected.size();
  int shown = 0;
  // At most 8 differing offsets are listed, so a shifted block does not flood the message.
  for (size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 8; ++i)
    if (actual[i] != expected[i]) {
      r << "; offset " << i << ": " << int(actual[i]) << " instead of " << int(expected[i]);
      ++shown;
    }
  return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out += p;
  return out;
}

// clang-format off
const std::vector<Field>& config_fields() {
  // Layouts: 0 = 1565 bytes, 1 = 1567, 2 = 1723, 3 = 2043.
  static const std::vector<Field> fields = [] {
    // Rows are in offset order only by pattern, not strictly. The fields at old 298..304 move to
    // the tail in layout 2, so a row's place in the table says nothing about its order in the
    // record.
    std::vector<Field> f = {
        {N, {{0, 2}, {0, 2}, {0, 2}, {0, 2}}},
        {N, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}},
        {S, {{4, 61}, {4, 61}, {4, 61}, {4, 61}}},
        {S, {{65, 21}, {65, 21}, {65, 21}, {65, 21}}},
        {S, {{86, 21}, {86, 21}, {86, 21}, {128, 42}}},
        {S, {{107, 21}, {107, 21}, {107, 21}, {170, 42}}},
        {S, {{128, 21}, {128, 21}, {128, 21}, {212, 42}}},
        {S, {{149, 21}, {149, 21}, {149, 21}, {254, 42}}},
        {S, {{170, 21}, {170, 21}, {170, 21}, {296, 42}}},
        {S, {{191, 21}, {191, 21}, {191, 21}, {338, 42}}},
        {S, {{-1, 0}, {-1, 0}, {212, 21}, {380, 42}}},
        {S, {{212, 21}, {212, 21}, {233, 21}, {422, 21}}},
        {S, {{233, 21}, {233, 21}, {254, 21}, {443, 21}}},
        {S, {{254, 21}, {254, 21}, {275, 21}, {464, 21}}},
        {S, {{275, 21}, {275, 21}, {296, 21}, {485, 21}}},
        {N, {{296, 2}, {296, 2}, {317, 2}, {506, 2}}},  // system_flags
        {N, {{306, 2}, {306, 2}, {319, 2}, {508, 2}}},
        {N, {{308, 2}, {308, 2}, {321, 2}, {510, 2}}},
        {N, {{310, 2}, {310, 2}, {323, 2}, {512, 2}}},
        {N, {{-1, 0}, {-1, 0}, {325, 2}, {-1, 0}}},
        {N, {{312, 10}, {312, 10}, {327, 10}, {516, 10}}},
        {N, {{322, 10}, {322, 10}, {337, 10}, {526, 10}}},
        {N, {{332, 10}, {332, 10}, {347, 10}, {536, 10}}},
        {N, {{-1, 0}, {-1, 0}, {357, 10}, {-1, 0}}},
        {S, {{342, 41}, {342, 41}, {367, 41}, {556, 41}}},
        {S, {{383, 61}, {383, 61}, {408, 61}, {597, 61}}},  // bbs_name
        {S, {{444, 66}, {444, 66}, {469, 66}, {658, 75}}},
    };
    // Thirteen 61-byte strings (menu_path first), one new in 1.05, four more, one new in 1.05.
    for (int k = 0; k < 13; ++k) f.push_back({S, {{510 + 61 * k, 61}, {510 + 61 * k, 61}, {535 + 61 * k, 61}, {733 + 61 * k, 61}}});
    // A string that layouts 0 and 1 lack, at 1328 in layout 2, right after the thirteenth string
    // (535 + 61·12 + 61 = 1328).
    f.push_back({S, {{-1, 0}, {-1, 0}, {1328, 61}, {1526, 61}}});
    for (int k = 0; k < 4; ++k)
      f.push_back({S, {{1303 + 61 * k, 61}, {1303 + 61 * k, 61}, {1389 + 61 * k, 61}, {1587 + 61 * k, 61}}});
    // The fifth string that layouts 0 and 1 lack, at 1633 = 1389 + 61·4 in layout 2.
    f.push_back({S, {{-1, 0}, {-1, 0}, {1633, 61}, {1831, 61}}});
    std::vector<Field> tail = {
        {N, {{1547, 1}, {1547, 1}, {1694, 1}, {1892, 1}}},
        {N, {{-1, 0}, {1548, 2}, {1695, 2}, {1893, 2}}},
        {N, {{1548, 2}, {1550, 2}, {1697, 2}, {1895, 2}}},
        {N, {{1550, 2}, {1552, 2}, {1699, 2}, {1897, 2}}},
        {N, {{-1, 0}, {-1, 0}, {1701, 1}, {1899, 1}}},
        {N, {{1552, 1}, {1554, 1}, {1702, 1}, {1900, 1}}},
        {N, {{1553, 1}, {1555, 1}, {1703, 1}, {1901, 1}}},
        {N, {{298, 2}, {298, 2}, {1704, 2}, {1902, 2}}},
        {N, {{300, 2}, {300, 2}, {1706, 2}, {1904, 2}}},
        {N, {{1554, 1}, {1556, 1}, {1708, 1}, {-1, 0}}},
        {N, {{1555, 1}, {1557, 1}, {1709, 1}, {-1, 0}}},  // becomes bit 0x10
        {N, {{1556, 1}, {1558, 1}, {1710, 1}, {-1, 0}}},  // becomes bit 0x20
        {N, {{1557, 1}, {1559, 1}, {1711, 1}, {1909, 1}}},
        {N, {{1558, 1}, {1560, 1}, {-1, 0}, {-1, 0}}},
        {N, {{-1, 0}, {-1, 0}, {1712, 1}, {1910, 1}}},
        {N, {{1559, 1}, {1561, 1}, {1713, 1}, {1911, 1}}},
        {N, {{1560, 1}, {1562, 1}, {1714, 1}, {1912, 1}}},
        {N, {{1561, 2}, {1563, 2}, {1715, 2}, {1913, 2}}},
        {N, {{1563, 2}, {1565, 2}, {1717, 2}, {1915, 2}}},
        {N, {{302, 2}, {302, 2}, {1719, 2}, {1917, 2}}},
        {N, {{304, 2}, {304, 2}, {1721, 2}, {1919, 2}}},
    };
    // Static and built once on first call, so every caller shares the same table.
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  }();
  return fields;
}

const std::vector<Field>& user_fields() {
  // Layouts: 0 = before 1.02 (152 bytes), 1 = 1.02 (152), 2 = 1.05 (256).
  static const std::vector<Field> fields = [] {
    std::vector<Field> f = {
        {S, {{0, 41}, {0, 41}, {0, 103}}},
        {S, {{57, 31}, {57, 31}, {103, 63}}},
        {S, {{41, 16}, {41, 16}, {166, 16}}},
        {S, {{88, 15}, {88, 15}, {182, 15}}},
        {S, {{103, 15}, {103, 15}, {197, 15}}},
        {N, {{118, 1}, {118, 1}, {212, 1}}},
        {N, {{-1, 0}, {119, 2}, {213, 2}}},
        {N, {{119, 1}, {121, 1}, {220, 1}}},
    };
    // These shift by 2 from layout 0 to layout 1 because of the 2-byte field that layout 1 adds at
    // 119.
    for (int k = 0; k < 8; ++k) f.push_back({N, {{120 + 2 * k, 2}, {122 + 2 * k, 2}, {221 + 2 * k, 2}}});
    f.push_back({N, {{136, 4}, {138, 4}, {237, 4}}});
    f.push_back({N, {{140, 2}, {142, 2}, {241, 2}}});
    f.push_back({N, {{142, 4}, {144, 4}, {243, 4}}});
    return f;
  }();
  return fields;
}

const std::vector<Field>& area_fields() {
  // Layouts: 0 = 114 bytes, 1 = 115, 2 = 119.
  static const std::vector<Field> fields = {
      {N, {{0, 2}, {0, 2}, {0, 2}}},      {S, {{2, 41}, {2, 41}, {2, 41}}},
      {N, {{43, 1}, {43, 1}, {43, 1}}},   {N, {{44, 1}, {44, 1}, {44, 1}}},
      {N, {{45, 1}, {45, 1}, {47, 1}}},   {N, {{46, 1}, {46, 1}, {50, 1}}},
      {S, {{47, 66}, {47, 66}, {51, 66}}}, {N, {{-1, 0}, {113, 1}, {117, 1}}},
      {N, {{113, 1}, {114, 1}, {-1, 0}}},
  };
  // The last byte of layouts 0 and 1 has no place in layout 2 and is dropped.
  return fields;
}

const std::vector<Field>& msgcomb_fields() {
  // The 1250-byte block moves 2 bytes later, leaving new bytes 2..3 zero.
  static const std::vector<Field> fields = {{N, {{0, 2}, {0, 2}}}, {N, {{2, 1250}, {4, 1250}}}};
  return fields;
}

const std::vector<Field>& filearea_fields() {
  static const std::vector<Field> fields = {
      {N, {{0, 2}, {0, 2}}},     {S, {{2, 41}, {2, 41}}},     {S, {{43, 61}, {43, 61}}},
      {S, {{104, 61}, {104, 61}}}, {N, {{165, 1}, {165, 1}}},
  };
  return fields;
}

const std::vector<Field>& menu_item_fields() {
  static const std::vector<Field> fields = {
      {N, {{0, 2}, {0, 2}}},   {N, {{2, 1}, {2, 1}}},   {N, {{3, 1}, {3, 1}}},     {N, {{4, 1}, {4, 1}}},
      {N, {{5, 1}, {7, 1}}},   {N, {{6, 1}, {8, 1}}},   {N, {{7, 1}, {9, 1}}},     {N, {{8, 1}, {10, 1}}},
      {S, {{9, 71}, {11, 71}}}, {S, {{80, 71}, {82, 71}}}, {N, {{151, 1}, {153, 1}}},
  };
  return fields;
}

// clang-format on

void apply_current_defaults(Bytes& rec, const Bytes& old) {
  // 5 bytes copy the NUL with the text, and 2 bytes do the same for "|". Both land in gaps of
  // layout 3 that `moved` left zero.
  std::memcpy(rec.data() + 86, "ATDT", 5);
  std::memcpy(rec.data() + 107, "|", 2);
  // The flags are little-endian and already hold system_flags moved from old offset 317, so the
  // new bits are ORed onto them. For example, 0x8001 with old byte 1709 = 9 gives 0x8011.
  uint16_t flags = static_cast<uint16_t>(rec[506] | rec[507] << 8);
  // Any nonzero old byte sets the bit, so values 1 and 9 act alike. `old` must have at least 1711
  // bytes.
  if (old[1709]) flags |= 0x10;
  if (old[1710]) flags |= 0x20;
  rec[506] = static_cast<uint8_t>(flags);
  rec[507] = static_cast<uint8_t>(flags >> 8);
  // 1907 falls in a gap of layout 3 that no field covers.
  rec[1907] = 1;
}

}  // namespace ct
