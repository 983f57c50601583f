#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {
using testing::TempDir;

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("Invalid value: must be positive");
  return v;
}

TEST(Result, ValueAndError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid value: must be positive");
  Result<std::string> passed = bad.take_error();
  EXPECT_EQ(passed.error(), "Invalid value: must be positive");
  Status s = fail("x: y");
  EXPECT_EQ(s.error(), "x: y");
  EXPECT_TRUE(Status{});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(files::write_atomic(target, "first"));
  ASSERT_TRUE(files::write_atomic(target, "second, longer"));
  EXPECT_EQ(*files::read_all(target), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(Files, SecretModeIs0600In0700Folder) {
  TempDir dir;
  auto folder = dir / "quorvel_config";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ::chmod(folder.c_str(), 0755);
  auto target = folder / "core_ipc.key";
  ASSERT_TRUE(files::write_atomic(target, "k", files::Mode::secret));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  auto nested = dir / "x" / "y" / "secret";
  ASSERT_TRUE(files::write_atomic(nested, "k", files::Mode::secret));
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
}

TEST(Files, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  auto target = dir / "f";
  const std::string a(100000, 'a'), b(150000, 'b');
  std::atomic<bool> stop{false};
  std::thread wa([&] { while (!stop) (void)files::write_atomic(target, a); });
  std::thread wb([&] { while (!stop) (void)files::write_atomic(target, b); });
  for (int i = 0; i < 200; ++i) {
    auto r = files::read_all(target);
    if (r) EXPECT_TRUE(*r == a || *r == b);
  }
  stop = true;
  wa.join();
  wb.join();
}

TEST(Files, ErrorsNameThePath) {
  TempDir dir;
  auto r = files::read_all(dir / "missing.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.json"), std::string::npos);
  std::ofstream(dir / "plainfile") << "x";
  auto w = files::write_atomic(dir / "plainfile" / "child", "x");
  ASSERT_FALSE(w);
}

TEST(Files, MoveAsideCorruptKeepsEveryCopy) {
  TempDir dir;
  auto target = dir / "paper_trading_state_u1.json";
  std::ofstream(target) << "{broken";
  auto first = files::move_aside_corrupt(target);
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(first->filename().string().find("paper_trading_state_u1.json.corrupt-"), std::string::npos);
  std::ofstream(target) << "{broken again";
  auto second = files::move_aside_corrupt(target);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*files::read_all(*first), "{broken");
}

TEST(Log, CaptureSeesTargetAndLevel) {
  log::Capture cap;
  log::warn("quorvel_lib::binance", "[Binance] weight {} of {}", 2300, 2400);
  log::set_max_level(log::Level::info);
  log::debug("quorvel_core", "hidden");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_EQ(recs[0].target, "quorvel_lib::binance");
  EXPECT_EQ(recs[0].message, "[Binance] weight 2300 of 2400");
}

}  // namespace
}  // namespace quorvel
