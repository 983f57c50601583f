// The trade guard's cache files: saved after fills, loaded at start-up and on mode switches,
// unreadable files moved aside, saves that wait for a busy store instead of skipping.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "records/trade_price.hpp"
#include "support/eventually.hpp"
#include "trade_guard_support.hpp"

namespace quorvel::trade_guard::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the cache with real files in the fixture's temporary data folder. A recorded fill is
// written to a file named after the cache user and the mode, and a load or a mode switch brings it
// back into that mode's store. Tests that record set the user first, because the file name depends
// on it. Emptying the store between save and load is what shows that the values came from disk.
std::string read_text(const fs::path& path) {
  auto text = files::read_all(path);
  return text ? *text : std::string();
}

class TradeGuardCacheTest : public TradeGuardTest {};

TEST_F(TradeGuardCacheTest, AFillIsSavedForTheCacheUserAndLoadsBack) {
  set_cache_user_id("U42");
  record("BTCUSDT", "BUY", 100.0, 1.0, 10);
  const fs::path live = data_dir() / "trade_guard_cache_U42.json";
  ASSERT_TRUE(fs::exists(live));
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions that let only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto parsed = records::parse_realized_trade_prices(read_text(live));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->at("BTC").last_buy_price, 100.0);
  EXPECT_EQ(read_text(live).find(' '), std::string::npos);  // compact

  // A restart: empty stores, then the start-up load of both files.
  rt.block_on(reset());
  ::testing::internal::CaptureStdout();
  rt.block_on(load_trade_guard_caches("U42"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("💾 [TradeGuard] Loaded 1 REAL symbols from local disk cache (" + live.string() + ")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("PAPER"), std::string::npos);  // no paper file yet
  EXPECT_EQ(record_of(live_trade_guard_store(), "BTC")->last_buy_price, 100.0);
}

TEST_F(TradeGuardCacheTest, PaperModeHasItsOwnFileAndSwitchingLoadsItOnce) {
  set_cache_user_id("U7");
  rt.block_on(set_trade_guard_paper_mode(true));
  record("ETHUSDT", "SELL", 2000.0, 1.0, 10);
  const fs::path paper = data_dir() / "trade_guard_cache_paper_U7.json";
  ASSERT_TRUE(fs::exists(paper));
  EXPECT_FALSE(fs::exists(data_dir() / "trade_guard_cache_U7.json"));

  // Leaving paper mode and emptying its store gives the next switch something to load. Output is
  // captured only after this, so earlier loads are not counted.
  rt.block_on(set_trade_guard_paper_mode(false));
  { auto r = paper_trade_guard_store().records.try_lock(); r->clear(); }
  ::testing::internal::CaptureStdout();
  rt.block_on(set_trade_guard_paper_mode(true));
  // The mode is already paper, so this call must not load the file again.
  rt.block_on(set_trade_guard_paper_mode(true));
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t loads = 0;
  for (std::size_t at = out.find("Loaded 1 PAPER"); at != std::string::npos; at = out.find("Loaded 1 PAPER", at + 1))
    ++loads;
  EXPECT_EQ(loads, 1u) << out;
  EXPECT_EQ(record_of(paper_trade_guard_store(), "ETH")->last_sell_price, 2000.0);
}

TEST_F(TradeGuardCacheTest, AnUnreadableFileIsMovedAsideAndTheStoreKept) {
  set_cache_user_id("U1");
  record("BTCUSDT", "BUY", 100.0, 1.0, 10);
  const fs::path live = data_dir() / "trade_guard_cache_U1.json";
  // Replaces the saved cache with JSON cut off inside a record, while the good record stays in
  // memory.
  ASSERT_TRUE(files::write_atomic(live, "{\"BTC\": {\"last_buy_time\": ", files::Mode::secret));

  log::Capture logs;
  ::testing::internal::CaptureStdout();
  rt.block_on(load_trade_guard_cache("U1", false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(record_of(live_trade_guard_store(), "BTC")->last_buy_price, 100.0);
  EXPECT_FALSE(fs::exists(live));
  bool moved = false;
  // The test does not fix what follows the corrupt- mark, so it searches the folder by prefix;
  // rfind from position 0 is a starts-with test.
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.path().filename().string().rfind("trade_guard_cache_U1.json.corrupt-", 0) == 0) moved = true;
  EXPECT_TRUE(moved);
  EXPECT_TRUE(logs.contains("moved aside"));
}

TEST_F(TradeGuardCacheTest, ASaveWaitsForABusyStoreInsteadOfSkipping) {
  set_cache_user_id("U9");
  const fs::path live = data_dir() / "trade_guard_cache_U9.json";
  // The lock is taken before the thread starts, so the recorder finds the store busy from its
  // first attempt.
  auto held = live_trade_guard_store().records.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread recorder([&] {
    rt.block_on(record_realized_trade("SOLUSDT", "BUY", 150.0, 1.0, 10));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  // An ASSERT here would return while the thread is still joinable, and destroying it would
  // terminate the process.
  EXPECT_FALSE(done);
  (*held)["XRP"].last_trade_price = 0.5;
  // This has to precede the join: the recorder waits for the lock, and the join waits for the
  // recorder.
  held = {};  // release
  recorder.join();
  auto parsed = records::parse_realized_trade_prices(read_text(live));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->count("SOL"), 1u);
  // XRP was added under the held lock, so finding it in the file shows that the save read the
  // store after the release.
  EXPECT_EQ(parsed->count("XRP"), 1u);
}

TEST_F(TradeGuardCacheTest, UserIdsNeverLeaveTheDataFolder) {
  // Dots and slashes are dropped rather than replaced, so no path separator from the id reaches
  // the file name.
  EXPECT_EQ(cache_file_user_part("../../etc/x"), "etcx");
  EXPECT_EQ(trade_guard_cache_path("../u", true), data_dir() / "trade_guard_cache_paper_u.json");
  EXPECT_EQ(trade_guard_cache_path("AB-c_1", false), data_dir() / "trade_guard_cache_AB-c_1.json");
}

TEST_F(TradeGuardCacheTest, ClearingPaperEmptiesTheStoreAndDeletesItsFile) {
  set_cache_user_id("U3");
  rt.block_on(set_trade_guard_paper_mode(true));
  record("BNBUSDT", "BUY", 300.0, 1.0, 10);
  const fs::path paper = data_dir() / "trade_guard_cache_paper_U3.json";
  ASSERT_TRUE(fs::exists(paper));
  rt.block_on(clear_paper_trade_guard());
  EXPECT_FALSE(fs::exists(paper));
  // Once block_on has returned, no task of this test holds the lock, so try_lock gets it.
  EXPECT_TRUE(paper_trade_guard_store().records.try_lock()->empty());
}

}  // namespace
}  // namespace quorvel::trade_guard::test
