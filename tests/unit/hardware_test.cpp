/*
 * Exercises get_machine_id with files in a temporary directory and once on the running machine.
 * The function takes candidate paths, trims the text it finds, hashes it with SHA-256 and returns
 * the hex digest or an error text. One test also captures the log to check that the GUID and the
 * full digest stay out of it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "hardware.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::hardware {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(MachineId, HashOfTheTrimmedGuid) {
  quorvel::testing::TempDir dir;
  // Reference: hashlib.sha256(b"3d1219c7c4c5404aaa1f6d2a48adfda4").hexdigest()
  const std::string expected = "0035969ec53f6e7f0fb40f08cc9ed4783aa99c2000cf1ebe4187c10dd0d8370f";
  // The contents differ only in surrounding white space, so one digest for all three proves that
  // trimming comes before hashing.
  for (const char* content : {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
                              " 3d1219c7c4c5404aaa1f6d2a48adfda4 \r\n"}) {
    write_file(dir / "machine-id", content);
    auto id = get_machine_id({dir / "machine-id"});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, expected);
  }
}

TEST(MachineId, LogsOnlyThePrefixAndLengths) {
  quorvel::testing::TempDir dir;
  const std::string guid = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  write_file(dir / "machine-id", guid + "\n");
  log::Capture capture;
  // The missing first path is passed over silently: the three records all describe the second
  // file.
  auto id = get_machine_id({dir / "missing", dir / "machine-id"});
  ASSERT_TRUE(id);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "✅ Machine ID hash created: 0035969e...");
  // Counted after trimming; the file itself holds 33 bytes.
  EXPECT_EQ(records[1].message, "   Raw UUID length: 32 bytes");
  EXPECT_EQ(records[2].message, "   Hash length: 64 chars");
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "quorvel_lib::hardware");
    EXPECT_EQ(r.level, log::Level::info);
    EXPECT_EQ(r.message.find(guid), std::string::npos);
    // The first eight digits are logged, so the search covers the remaining 56.
    EXPECT_EQ(r.message.find(id->substr(8)), std::string::npos);
  }
}

TEST(MachineId, NoGuidNoId) {
  quorvel::testing::TempDir dir;
  auto id = get_machine_id({dir / "missing"});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to get machine UUID: No such file or directory (os error 2)");
}

TEST(MachineId, ThisMachineIsStable) {
  auto a = get_machine_id(), b = get_machine_id();
  if (!a) GTEST_SKIP() << a.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->size(), 64u);
}

}  // namespace
}  // namespace quorvel::hardware
