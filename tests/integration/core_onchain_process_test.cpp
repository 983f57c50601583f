// quorvel-core as a real process with the on-chain analyzer's public services on loopback:
// the analysis cycle runs once the core is up, its snapshot shows at GET /api/onchain, is
// kept in onchain_data.json of the data folder and reaches the cloud stand-in. A huge ratio
// never reaches that file as null, and a file with one bad figure loses only that figure; a
// large trade on the exchange's aggregate-trade stream becomes a whale trade with its alert,
// and the whale watch reads no trade list of the exchange for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "records/onchain.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_onchain_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR500091";
constexpr const char* kDevice = "QV5091";
constexpr const char* kToken = "core-onchain-token-0123456789abc";
constexpr const char* kDeviceSecret = "core-onchain-device-secret-0123";
constexpr const char* kIpcSecret = "core-onchain-ipc-secret-0123456789abcdef";

TEST(CoreOnchainProcess, TheRunningCoreShowsItsAnalysisAtTheLocalApi) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  PublicFeedsSim feeds;
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange, cloud);
  ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
  for (const auto& [name, value] : feeds.client_environment()) options.env[name] = value;
  options.env["CORE_IPC_SECRET"] = kIpcSecret;
  std::string port;
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
    if (options.args[i] == "--port") port = options.args[i + 1];
  ASSERT_FALSE(port.empty());

  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(core->wait_for_output("📊 [Core OnChain] Cycle updated: Index=", 30s)) << core->out_so_far();
  EXPECT_NE(core->out_so_far().find("🌐 [Core OnChain Engine] Starting autonomous background analyzer"),
            std::string::npos);
  EXPECT_GE(feeds.request_count(PublicFeed::fear_greed), 1u);

  runtime::Runtime rt(1);
  auto client = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(client) << client.error();
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + port + "/api/onchain";
  request.headers.emplace_back("X-Core-Secret", kIpcSecret);
  auto answer = rt.block_on(client->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto data = records::parse_onchain_data(answer->body);
  ASSERT_TRUE(data) << data.error() << answer->body;
  EXPECT_EQ(data->currentFng, 58);  // the stand-in's three newest points: 62, 58, 55
  EXPECT_EQ(data->ethGasPrice, std::optional<double>(30.0));
  EXPECT_EQ(data->defiTvl, std::optional<double>(181500000000.5));
  EXPECT_EQ(data->txCount24h, std::optional<std::int64_t>(400000));
  EXPECT_EQ(data->outlook.missing, std::nullopt);

  // Kept in the data folder and pushed to the cloud.
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "data"))
    if (e.path().filename() == "onchain_data.json") kept = true;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(eventually([&] {
    for (const nlohmann::json& p : cloud.pushes(kDevice))
      if (p.contains("miniState") && p["miniState"].contains("onchainData")) return true;
    return false;
  }, 20s));

  stop_core(*core);
}

TEST(CoreOnchainProcess, AHugeRatioIsKeptFiniteAndABadFigureInTheFileCostsOnlyItself) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  PublicFeedsSim feeds;
  // A long share of 1e305 (finite; x 100 still finite, x 10,000 no longer) among ordinary ones.
  ScriptedResponse huge;
  huge.headers.emplace_back("Content-Type", "application/json");
  huge.body = R"([{"symbol":"BTCUSDT","longAccount":"0.5500","shortAccount":"0.4500","longShortRatio":"1.2222",)"
              R"("timestamp":1700000000000},{"symbol":"BTCUSDT","longAccount":"1e305","shortAccount":"0.4500",)"
              R"("longShortRatio":"1e305","timestamp":1700014400000}])";
  exchange.rest_server().route("GET", "/futures/data/globalLongShortAccountRatio", huge);

  // A kept snapshot as an earlier version wrote it: btcLongRatio and a whale trade's value
  // were not finite and became null; the rest is good.
  records::OnChainData kept = records::neutral_onchain_data(1700000000000, records::TrendOutlook{
      "onchain_outlook_neutral_flat_lbl", "#FFD93D", "neutral", "onchain_outlook_neutral_flat_desc", std::nullopt});
  kept.stablecoinInflow = 90000000.0;  // no task refreshes it: it shows whether the file was read
  kept.alertsLog = {records::OnChainAlert{"a0a0a0a0a0a0", "01:02:03 AM", "fear", "buy", "onchain_alert_index_low_title",
                                          "onchain_alert_index_low_msg", std::nullopt}};
  kept.whaleTxs = {records::WhaleTx{"good-1", "01:02:03 AM", "btc", "BTC", 1.0, 65000.0, "a", "b", "outflow", false},
                   records::WhaleTx{"bad-2", "01:02:04 AM", "btc", "BTC", 2.0, 1.0, "a", "b", "inflow", false}};
  std::string text = records::serialize_onchain_data(kept);
  auto swap = [&text](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  swap(R"("btcLongRatio":50.0)", R"("btcLongRatio":null)");
  swap(R"("valueUsd":1.0)", R"("valueUsd":null)");
  const fs::path data_dir = dir.path() / "data" / "QUORVEL";
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(files::write_atomic(data_dir / "onchain_data.json", text));

  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange, cloud);
  ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
  for (const auto& [name, value] : feeds.client_environment()) options.env[name] = value;
  options.env["CORE_IPC_SECRET"] = kIpcSecret;
  std::string port;
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
    if (options.args[i] == "--port") port = options.args[i + 1];
  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(core->wait_for_output("📊 [Core OnChain] Cycle updated: Index=", 30s)) << core->out_so_far();

  // The snapshot kept its good figures: the file was read, not thrown away.
  runtime::Runtime rt(1);
  auto client = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(client) << client.error();
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + port + "/api/onchain";
  request.headers.emplace_back("X-Core-Secret", kIpcSecret);
  auto answer = rt.block_on(client->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error();
  auto shown = records::parse_onchain_data(answer->body);
  ASSERT_TRUE(shown) << shown.error() << answer->body;
  EXPECT_EQ(shown->stablecoinInflow, 90000000.0);
  EXPECT_TRUE(std::any_of(shown->alertsLog.begin(), shown->alertsLog.end(),
                          [](const records::OnChainAlert& a) { return a.id == "a0a0a0a0a0a0"; }));
  std::vector<std::string> trades;
  for (const records::WhaleTx& tx : shown->whaleTxs) trades.push_back(tx.id);
  EXPECT_NE(std::find(trades.begin(), trades.end(), "good-1"), trades.end());
  EXPECT_EQ(std::find(trades.begin(), trades.end(), "bad-2"), trades.end());
  EXPECT_EQ(shown->btcLongRatio, 1e307);  // the huge share, finite

  // The file the cycle wrote holds a number for every figure, and reads back whole.
  auto written = files::read_all(data_dir / "onchain_data.json");
  ASSERT_TRUE(written);
  const nlohmann::json doc = nlohmann::json::parse(*written, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *written;
  for (const char* key : {"whaleAccumulationRatio", "binanceTakerBuyRatio", "btcLongRatio", "stablecoinInflow",
                          "whaleDiff", "takerDiff", "fngDiff", "lsDiff"}) {
    EXPECT_TRUE(doc[key].is_number()) << key << ": " << doc[key].dump();
  }
  for (const nlohmann::json& tx : doc["whaleTxs"]) EXPECT_TRUE(tx["valueUsd"].is_number()) << tx.dump();
  auto reread = records::parse_onchain_data(*written);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->btcLongRatio, 1e307);
  EXPECT_EQ(reread->stablecoinInflow, 90000000.0);

  stop_core(*core);
}

TEST(CoreOnchainProcess, AWhaleTradeOnTheAggregateTradeStreamRaisesItsAlert) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange, cloud);
  ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
  use_offline_public_feeds(options);
  options.env["CORE_IPC_SECRET"] = kIpcSecret;
  std::string port;
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
    if (options.args[i] == "--port") port = options.args[i + 1];
  ASSERT_FALSE(port.empty());

  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  // The market stream and the whale watch's aggregate-trade stream (paper: no account stream).
  ASSERT_TRUE(eventually([&] { return exchange.stream_connections() >= 2; }, 30s));
  // The first cycle seeds from the exchange's lists once, before the stream's trades come.
  ASSERT_TRUE(core->wait_for_output("📊 [Core OnChain] Cycle updated: Index=", 30s)) << core->out_so_far();
  const std::size_t listed = exchange.request_count("/fapi/v1/aggTrades");
  EXPECT_LE(listed, 4u);

  const std::optional<std::int64_t> id = exchange.add_market_trade(SimMarket::futures, "BTCUSDT", 50000, 3, true);
  ASSERT_TRUE(id);
  runtime::Runtime rt(1);
  auto client = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(client) << client.error();
  auto onchain = [&]() -> std::optional<records::OnChainData> {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + port + "/api/onchain";
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    auto answer = rt.block_on(client->send(std::move(request)));
    if (!answer || answer->status != 200) return std::nullopt;
    auto data = records::parse_onchain_data(answer->body);
    if (!data) return std::nullopt;
    return std::move(*data);
  };
  std::optional<records::OnChainData> data;
  auto holds_whale = [&] {
    data = onchain();
    if (!data) return false;
    for (const records::WhaleTx& tx : data->whaleTxs)
      if (tx.id == std::to_string(*id)) return true;
    return false;
  };
  // The whale watch's next pass (every 15 s).
  ASSERT_TRUE(eventually(holds_whale, 40s)) << core->out_so_far();
  const records::WhaleTx& tx = data->whaleTxs.front();
  EXPECT_EQ(tx.id, std::to_string(*id));
  EXPECT_EQ(tx.flowType, "inflow");  // the buyer was the maker: the taker sold
  EXPECT_EQ(tx.blockchain, "btc");
  EXPECT_EQ(tx.valueUsd, 150000.0);
  std::size_t whale_alerts = 0;
  for (const records::OnChainAlert& a : data->alertsLog) {
    if (a.title != "onchain_alert_hyper_whale_title") continue;
    ++whale_alerts;
    EXPECT_EQ(a.category, "sell");
  }
  EXPECT_EQ(whale_alerts, 1u);
  EXPECT_EQ(exchange.request_count("/fapi/v1/aggTrades"), listed);

  stop_core(*core);
}

}  // namespace core_onchain_process_test
}  // namespace quorvel::testing
