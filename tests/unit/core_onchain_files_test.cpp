// The on-chain analyzer's kept files in a temporary folder: the snapshot and the alarm
// settings written whole (compact, one replacing step) and read back, the fallback to the copy
// beside the program, and the keys that may be missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <limits>
#include <string>

#include "base/files.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "records/onchain.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

using records::OnChainData;

OnChainData full_snapshot() {
  OnChainData d = records::neutral_onchain_data(1'700'000'000'000, core::compute_trend_outlook(72, 0, 0));
  d.unifiedIndex = 72;
  d.whaleAccumulationRatio = 61.5;
  d.stablecoinInflow = 90000000.0;
  d.ethGasPrice = 12.25;
  d.activeAddresses = 190;
  d.txCount24h = 200;
  records::OnChainAlert with_params{"0123456789ab", "10:13:22 PM", "gas", "sell", "t", "m",
                                    std::vector<std::string>{"12.25", "1.00"}};
  records::OnChainAlert bare{"ba9876543210", "10:13:22 PM", "fear", "buy", "t", "m", std::nullopt};
  d.alertsLog = {with_params, bare};
  records::WhaleTx tx{"31", "10:13:22 PM", "sol", "SOL", 300.0, 30000.0, "a", "b", "outflow", true};
  records::WhaleTx untagged = tx;
  untagged.id = "32";
  untagged.isNew = std::nullopt;
  d.whaleTxs = {tx, untagged};
  d.fngData = {records::FnGData{62, "Greed", "1700000000"}};
  d.outlook.missing = std::vector<std::string>{"defiTvl"};
  d.feedsUpdatedAt = std::map<std::string, std::int64_t>{{"fngData", 1'700'000'000'000}, {"defiTvl", 1'699'000'000'000}};
  return d;
}

TEST(CoreOnchainFiles, SnapshotRoundTripsThroughTheFile) {
  TempDir dir;
  const OnChainData d = full_snapshot();
  ASSERT_TRUE(core::save_onchain_data(d, dir.path()));
  auto back = core::load_onchain_data(dir.path(), std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  auto text = files::read_all(dir / core::kOnChainDataFile);
  ASSERT_TRUE(text);
  std::string outside_texts = *text;
  for (std::size_t at; (at = outside_texts.find(" PM")) != std::string::npos;) outside_texts.erase(at, 3);
  EXPECT_EQ(outside_texts.find_first_of(" \n\t"), std::string::npos);  // compact
  EXPECT_NE(text->find(R"("defiTvl":null)"), std::string::npos);  // an absent number as null
  EXPECT_EQ(text->find(R"("id":"ba9876543210","time":"10:13:22 PM","type":"fear","category":"buy","title":"t","message":"m","params")"),
            std::string::npos);  // an alert without params has no params key
  EXPECT_NE(text->find(R"("flowType":"outflow"}],"fngData")"), std::string::npos);  // nor isNew
  EXPECT_NE(text->find(R"("stablecoinInflow":90000000.0)"), std::string::npos);
  EXPECT_NE(text->find(R"("missing":["defiTvl"])"), std::string::npos);
}

TEST(CoreOnchainFiles, AFigureThatIsNotFiniteNeverReachesTheFile) {
  TempDir dir;
  OnChainData d = full_snapshot();
  d.lsDiff = std::numeric_limits<double>::infinity();
  d.btcLongRatio = -std::numeric_limits<double>::infinity();
  d.whaleTxs[1].amount = std::nan("");
  ASSERT_TRUE(core::save_onchain_data(d, dir.path()));
  auto text = files::read_all(dir / core::kOnChainDataFile);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("lsDiff":0.0)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("btcLongRatio":50.0)"), std::string::npos) << *text;
  auto back = core::load_onchain_data(dir.path(), std::nullopt);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->whaleTxs.size(), 1u);  // the trade without a finite amount is left out
  EXPECT_EQ(back->whaleTxs[0].id, "31");
  EXPECT_EQ(back->stablecoinInflow, 90000000.0);
}

TEST(CoreOnchainFiles, AFreshSnapshotHasNoAgeOrMissingKeys) {
  TempDir dir;
  const OnChainData d = records::neutral_onchain_data(5, core::compute_trend_outlook(50, 0, 0));
  ASSERT_TRUE(core::save_onchain_data(d, dir.path()));
  auto text = files::read_all(dir / core::kOnChainDataFile);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("missing"), std::string::npos);
  EXPECT_EQ(text->find("feedsUpdatedAt"), std::string::npos);
  EXPECT_EQ(core::load_onchain_data(dir.path(), std::nullopt), d);
}

TEST(CoreOnchainFiles, SavingReplacesTheFileWholeAndLeavesNothingBeside) {
  TempDir dir;
  OnChainData d = full_snapshot();
  ASSERT_TRUE(core::save_onchain_data(d, dir.path()));
  d.unifiedIndex = 12;
  d.whaleTxs.clear();
  ASSERT_TRUE(core::save_onchain_data(d, dir.path()));
  EXPECT_EQ(core::load_onchain_data(dir.path(), std::nullopt), d);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(CoreOnchainFiles, ABrokenSnapshotFallsBackToTheProgramFolder) {
  TempDir data;
  TempDir program;
  {
    std::ofstream(data / core::kOnChainDataFile) << R"({"unifiedIndex":50})";
  }
  const OnChainData d = full_snapshot();
  ASSERT_TRUE(core::save_onchain_data(d, program.path()));
  EXPECT_EQ(core::load_onchain_data(data.path(), program.path()), d);
  EXPECT_EQ(core::load_onchain_data(std::nullopt, std::nullopt), std::nullopt);
}

TEST(CoreOnchainFiles, AlarmSettingsRoundTripAndAreReadOnlyFromTheDataFolder) {
  TempDir data;
  TempDir program;
  records::OnChainAlarmSettings s;
  s.alertsMuted = true;
  s.alertMinFng = 40;
  s.alertMaxGas = 2.5;
  ASSERT_TRUE(core::save_onchain_alarm_settings(s, program.path()));
  EXPECT_EQ(core::load_onchain_alarm_settings(data.path()), std::nullopt);  // beside the program: not read
  ASSERT_TRUE(core::save_onchain_alarm_settings(s, data.path()));
  EXPECT_EQ(core::load_onchain_alarm_settings(data.path()), s);
  auto text = files::read_all(data / core::kOnChainSettingsFile);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"alertsEnabled":true,"alertsMuted":true,"alertMinFng":40,"alertMaxFng":75,"alertWhaleValue":100000.0,"alertMaxGas":2.5,"alertMinTakerBuy":49.0})");
}

}  // namespace
}  // namespace quorvel::testing
