/*
 * Checks how saved state files are loaded from disk, and above all what becomes of a file that
 * can't be read. A load ends in one of three ways: a value, an empty result for a file that is
 * missing or was moved aside, or an error when the bad file can't be moved. Each test works in its
 * own temporary folder and inspects the folder afterwards, because the file's fate matters as much
 * as the returned value. Log capture starts before the load so that its warnings are recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "records/paper_account.hpp"
#include "records/trade_price.hpp"
#include "support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::records;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so compare the result directly only when at most one
// file is expected.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

const char* kState =
    R"({"balance":990.5,"initial_balance":1000.0,"realized_pnl":-9.5,"win_count":0,)"
    R"("loss_count":1,"orders":[],"positions":{},"trades":[],"last_order_id":100001})";

}  // namespace

TEST(StateFiles, MissingFileGivesNoneAndNoWarning) {
  quorvel::testing::TempDir dir;
  log::Capture capture;
  auto r = load_paper_account_state_file(dir / "paper_trading_state_USR1.json");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(StateFiles, ReadableFileIsLoadedAndLeftInPlace) {
  quorvel::testing::TempDir dir;
  const fs::path path = dir / "paper_trading_state_USR1.json";
  ASSERT_TRUE(files::write_atomic(path, kState).ok());
  auto r = load_paper_account_state_file(path);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->balance, 990.5);
  EXPECT_EQ((*r)->last_order_id, 100001u);
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"paper_trading_state_USR1.json"});
}

TEST(StateFiles, UnreadablePaperStateIsMovedAsideWithAWarning) {
  quorvel::testing::TempDir dir;
  const fs::path path = dir / "paper_trading_state_USR1.json";
  // The first 60 characters end at `-9.`, in the middle of the realized_pnl number, which is why
  // the warning must mention EOF.
  const std::string broken = std::string(kState).substr(0, 60);  // cut off mid-way
  ASSERT_TRUE(files::write_atomic(path, broken).ok());

  log::Capture capture;
  auto r = load_paper_account_state_file(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(path));

  auto names = files_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // rfind with position 0 works as a starts-with test. The rest of the name isn't fixed, so the
  // test takes it from the folder listing and later looks for it in the warning.
  EXPECT_EQ(names[0].string().rfind("paper_trading_state_USR1.json.corrupt-", 0), 0u) << names[0];
  auto kept = files::read_all(dir.path() / names[0]);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, broken);  // the user's data survives byte for byte

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec.level, log::Level::warn);
  EXPECT_EQ(rec.target, "quorvel_lib::paper_trading");
  EXPECT_NE(rec.message.find("[PaperTrading]"), std::string::npos) << rec.message;
  EXPECT_NE(rec.message.find(names[0].string()), std::string::npos) << rec.message;
  EXPECT_NE(rec.message.find("EOF while parsing"), std::string::npos) << rec.message;
}

TEST(StateFiles, UnreadableTradeGuardCacheIsMovedAside) {
  quorvel::testing::TempDir dir;
  const fs::path path = dir / "trade_guard_cache_USR1.json";
  // This is valid JSON that lacks a required field, so a file of the wrong shape is moved aside
  // just like one with broken syntax.
  ASSERT_TRUE(files::write_atomic(path, R"({"ETHUSDT":{"last_buy_time":1}})").ok());
  log::Capture capture;
  auto r = load_trade_guard_cache_file(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(files_in(dir.path()).size(), 1u);
  EXPECT_TRUE(capture.contains("missing field `last_sell_time`"));

  // A good cache reads whole.
  ASSERT_TRUE(files::write_atomic(
                  path, R"({"ETHUSDT":{"last_buy_time":1,"last_sell_time":2,"last_trade_time":3}})")
                  .ok());
  auto good = load_trade_guard_cache_file(path);
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->at("ETHUSDT").last_trade_time, 3);
}

TEST(StateFiles, FileThatCannotBeMovedIsReportedAndKept) {
  // Root can rename files in a read-only folder, so the move would succeed and the expected error
  // would not appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  quorvel::testing::TempDir dir;
  const fs::path sub = dir / "locked";
  fs::create_directory(sub);
  const fs::path path = sub / "trade_guard_cache_paper_USR1.json";
  ASSERT_TRUE(files::write_atomic(path, "not json").ok());
  // Without write permission on the folder a rename inside it fails, while read and execute still
  // let the file be opened.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = load_trade_guard_cache_file(path);
  // Permissions go back before the assertions, because a failing ASSERT returns at once and would
  // leave the folder locked against cleanup.
  fs::permissions(sub, fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(path));
}
