// Every field move of the converters, checked with patterned records whose
// bytes show where each one went, against the field tables of the layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

using namespace ct;
using kvt::run_tool;

namespace {

// Files that a converter needs besides the one under test, empty, so that
// the run completes.
const std::map<std::string, std::vector<std::string>> kOtherFiles = {
    {"kvconv1", {"config.bbs", "userlist.bbs"}},
    {"kvconv2", {"config.bbs", "userlist.bbs", "msgarea.bbs"}},
    {"kvconv3", {"config.bbs", "msgcomb.bbs", "msgarea.bbs", "filearea.bbs"}},
};

// Runs `program` in a directory holding `name` with `content` (and the
// other files of the program, empty); returns the run.
kvt::RunResult convert_one(const std::string& program, const std::string& name, const Bytes& content,
                           kvt::TempDir& tmp) {
  // An empty config.bbs would be refused as an older layout: the other
  // files get the size of the layout the program reads, zero-filled.
  const size_t config_size = program == "kvconv1" ? 1565 : program == "kvconv2" ? 1567 : 1723;
  for (const std::string& other : kOtherFiles.at(program))
    kvt::write_file(tmp.dir() + other, other == "config.bbs" ? Bytes(config_size, 0) : Bytes());
  kvt::write_file(tmp.dir() + name, content);
  return run_tool(program, tmp.path);
}

enum class Variant { kPattern, kShortStrings, kShortFile };

struct ConfigCase {
  const char* program;
  size_t from, to;  // layouts: 0 = 1565, 1 = 1567, 2 = 1723, 3 = 2043 bytes
  Variant variant;
};

const size_t kConfigSizes[] = {1565, 1567, 1723, 2043};

}  // namespace

TEST(Moves, ConfigRecordOfEveryStep) {
  const ConfigCase cases[] = {
      {"kvconv1", 0, 1, Variant::kPattern},      {"kvconv1", 0, 1, Variant::kShortStrings},
      {"kvconv2", 1, 2, Variant::kPattern},      {"kvconv2", 1, 2, Variant::kShortStrings},
      {"kvconv2", 1, 2, Variant::kShortFile},    {"kvconv3", 2, 3, Variant::kPattern},
      {"kvconv3", 2, 3, Variant::kShortStrings}, {"kvconv3", 2, 3, Variant::kShortFile},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " variant " + std::to_string(int(c.variant)));
    size_t old_size = kConfigSizes[c.from];
    Bytes old = pattern(old_size, 5);
    if (c.variant == Variant::kShortStrings) shorten_strings(old, config_fields(), c.from);
    Bytes file = old;
    kvt::TempDir tmp;
    if (c.variant == Variant::kShortFile) {
      // A file shorter than the record the step reads is refused, untouched.
      file.resize(1000);
      kvt::RunResult r = convert_one(c.program, "config.bbs", file, tmp);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Error: config.bbs is in an older layout (1000 bytes); run kvconv1 first....Exiting.\n"),
                std::string::npos);
      EXPECT_EQ(r.files["config.bbs"], file);
      EXPECT_FALSE(r.files.count("config.bak"));
      continue;
    }
    kvt::RunResult r = convert_one(c.program, "config.bbs", file, tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    // kvconv1 copies the first 1548 bytes as one block, bytes after a NUL included.
    Bytes want = moved(old, kConfigSizes[c.to], config_fields(), c.from, c.to, c.from == 0);
    if (c.to == 3) apply_current_defaults(want, old);
    EXPECT_TRUE(same_bytes(r.files["config.bbs"], want));
    EXPECT_TRUE(same_bytes(r.files["config.bak"], file));
  }
}

TEST(Moves, CurrentConfigDefaultsAndFlagBits) {
  struct FlagCase {
    uint8_t byte1709, byte1710;
    uint16_t flags_before, flags_after;
  };
  const FlagCase cases[] = {
      {0, 0, 0x0000, 0x0000}, {0, 0, 0xFFFF, 0xFFFF}, {0, 5, 0x0000, 0x0020},
      {0, 5, 0x0010, 0x0030}, {9, 0, 0x8001, 0x8011}, {1, 1, 0x0000, 0x0030},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.byte1709) << "," << int(c.byte1710) << " " << c.flags_before);
    Bytes old(1723, 0);
    old[317] = static_cast<uint8_t>(c.flags_before);
    old[318] = static_cast<uint8_t>(c.flags_before >> 8);
    old[1709] = c.byte1709;
    old[1710] = c.byte1710;
    kvt::TempDir tmp;
    kvt::RunResult r = convert_one("kvconv3", "config.bbs", old, tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes& got = r.files["config.bbs"];
    ASSERT_EQ(got.size(), 2043u);
    EXPECT_EQ(got[506] | got[507] << 8, c.flags_after);
    // Only the defaults are not zero: "ATDT" at 86, "|" at 107, 1 at 1907.
    Bytes want(2043, 0);
    std::memcpy(want.data() + 86, "ATDT", 4);
    want[107] = '|';
    want[1907] = 1;
    want[506] = got[506];
    want[507] = got[507];
    EXPECT_TRUE(same_bytes(got, want));
  }
}

TEST(Moves, RecordFilesOfEveryStep) {
  struct RecordCase {
    const char* program;
    const char* name;
    const char* backup;
    const std::vector<Field>& fields;
    size_t from, to, old_size, new_size;
  };
  const RecordCase cases[] = {
      {"kvconv1", "userlist.bbs", "userlist.bak", user_fields(), 0, 1, 152, 152},
      {"kvconv2", "userlist.bbs", "userlist.bak", user_fields(), 1, 2, 152, 256},
      {"kvconv2", "msgarea.bbs", "msgarea.bak", area_fields(), 0, 1, 114, 115},
      {"kvconv3", "msgarea.bbs", "msgarea.bak", area_fields(), 1, 2, 115, 119},
      {"kvconv3", "msgcomb.bbs", "msgcomb.bak", msgcomb_fields(), 0, 1, 1252, 1254},
      {"kvconv3", "filearea.bbs", "filearea.bak", filearea_fields(), 0, 1, 167, 169},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.name);
    // Three whole records, the second with short strings, and 10 bytes of
    // a fourth that is not converted.
    Bytes r1 = pattern(c.old_size, 1), r2 = pattern(c.old_size, 2), r3 = pattern(c.old_size, 3);
    shorten_strings(r2, c.fields, c.from);
    Bytes file = concat({r1, r2, r3, pattern(10, 4)});
    kvt::TempDir tmp;
    kvt::RunResult r = convert_one(c.program, c.name, file, tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes want = concat({moved(r1, c.new_size, c.fields, c.from, c.to), moved(r2, c.new_size, c.fields, c.from, c.to),
                         moved(r3, c.new_size, c.fields, c.from, c.to)});
    EXPECT_TRUE(same_bytes(r.files[c.name], want));
    EXPECT_TRUE(same_bytes(r.files[c.backup], file));
  }
}
