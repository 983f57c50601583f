// quorvel-core as a real process in live mode against the exchange simulator: once its open
// orders, positions and balance have been read in the account stream's connection, the
// stream's events keep them (an order placed at the exchange, a fill, the position and the
// wallet balance it moves) and the core reads none of them back, only the account figures no
// event carries; when the stream drops and comes back, the core reads the account once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_account_sync_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500131";
constexpr const char* kDevice = "QV5131";
constexpr const char* kToken = "core-sync-token-0123456789abcdef";
constexpr const char* kDeviceSecret = "core-sync-device-secret-012345";
constexpr const char* kApiKey = "syncApiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789";
constexpr const char* kSecret = "syncSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
constexpr const char* kIpcSecret = "core-sync-ipc-secret-0123456789abcdef";
constexpr const char* kKept = "✅ [Core] Account kept by the account stream";
constexpr const char* kResyncRead = "✅ [WS EVENT] Account re-read after the stream gap";
// The end of the engine's one reconciliation at start-up (half a second after it is armed),
// which reads the open orders from the exchange once, whether the stream keeps them or not.
constexpr const char* kStartupReconciled = "🎯 [Reconciliation] Fast return.";

class CoreAccountSync : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.set_price("ETHUSDT", 3500);
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecret};
    register_core(identity, exchange_, cloud_);
    // A long position and a resting sell order the core meets at its start.
    exchange_.set_futures_position("ETHUSDT", "BOTH", 0.5, 3400);
    SimOrder resting;
    resting.symbol = "ETHUSDT";
    resting.side = "SELL";
    resting.position_side = "BOTH";
    resting.type = "LIMIT";
    resting.time_in_force = "GTC";
    resting.price = 3600;
    resting.orig_qty = 0.1;
    resting.status = "NEW";
    resting_id_ = exchange_.add_order(resting);
    cloud_.set_assets(kUser, json{{"checked", {{"futures", {"ETHUSDT"}}, {"spot", json::array()}}},
                                  {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                                  {"traded", {{"futures", json::array()}, {"spot", json::array()}}}}
                                 .dump());
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_);
    options.env["CORE_IPC_SECRET"] = kIpcSecret;
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--port") port_ = options.args[i + 1];
    core_ = launch_core(options);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    auto client = net::HttpClient::create(rt_.executor());
    ASSERT_TRUE(client) << client.error();
    http_ = std::make_unique<net::HttpClient>(std::move(*client));
  }

  void TearDown() override {
    if (!core_) return;
    core_->send_signal(SIGTERM);
    ProcessResult result = core_->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  json local(const std::string& path) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    auto answer = rt_.block_on(http_->send(std::move(request)));
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
  }

  // GET requests of the path, without a symbol (the whole account's).
  std::size_t account_reads(const std::string& path) {
    std::size_t n = 0;
    for (const RecordedRequest& r : exchange_.requests())
      if (r.method == "GET" && r.path == path && r.query.find("symbol=") == std::string::npos) ++n;
    return n;
  }
  std::size_t heartbeats() { return cloud_.requests(CloudOp::heartbeat).size(); }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{1};
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<ChildProcess> core_;
  std::string port_;
  std::int64_t resting_id_ = 0;
};

TEST_F(CoreAccountSync, TheStreamKeepsTheAccountAndAReconnectReadsItOnce) {
  ASSERT_TRUE(core_->wait_for_output(kKept, 60s)) << core_->out_so_far();
  // The start-up's reads of the open orders (the hydration's and the engine's first
  // reconciliation, half a second after it is armed) are behind us too.
  ASSERT_TRUE(eventually([&] { return account_reads("/fapi/v1/openOrders") >= 2; }, 30s));
  exchange_.rest_server().clear_requests();

  // An order the user places at the exchange, then the fill of the resting one, which moves
  // the position and the wallet balance: all told by the account stream.
  SimClient user;
  auto placed = user.signed_request(
      "POST", exchange_.rest_url() + "/fapi/v1/order",
      "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.1&price=3000", kApiKey, kSecret);
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_EQ(placed->status, 200) << placed->body;
  const std::uint64_t placed_id = json::parse(placed->body).at("orderId").get<std::uint64_t>();
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, resting_id_));
  const double wallet = exchange_.futures_wallet_balance();

  auto orders_are = [&] {
    const json orders = local("/api/orders");
    return orders.is_array() && orders.size() == 1 && orders[0].value("orderId", std::uint64_t{0}) == placed_id;
  };
  EXPECT_TRUE(eventually(orders_are, 30s)) << local("/api/orders").dump();
  auto eth_long = [&] {
    for (const json& p : local("/api/positions"))
      if (p.value("symbol", "") == "ETHUSDT") return p.value("long_qty", -1.0);
    return -1.0;
  };
  EXPECT_TRUE(eventually([&] { return std::fabs(eth_long() - 0.4) < 1e-9; }, 30s)) << local("/api/positions").dump();
  EXPECT_TRUE(eventually(
      [&] { return std::fabs(local("/api/balance").value("total_wallet_balance", 0.0) - wallet) < 1e-6; }, 30s))
      << local("/api/balance").dump();
  // A few supervisor passes on, still nothing read back but the account figures no event
  // carries (the available balance): once after the burst of events, twice when one of its
  // events came while the first re-read was out.
  const std::size_t beats = heartbeats();
  EXPECT_TRUE(eventually([&] { return heartbeats() >= beats + 3; }, 30s));
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 0u);
  EXPECT_EQ(account_reads("/fapi/v2/positionRisk"), 0u);
  EXPECT_LE(account_reads("/fapi/v2/account"), 2u);

  // The stream drops and comes back: one read of each.
  exchange_.rest_server().clear_requests();
  exchange_.drop_stream_connections();
  ASSERT_TRUE(core_->wait_for_output(kResyncRead, 60s)) << core_->out_so_far();
  // Beyond the grace the supervisor gives a reconnect's own read (10 s): it reads nothing more.
  const std::size_t after = heartbeats();
  EXPECT_TRUE(eventually([&] { return heartbeats() >= after + 4; }, 40s));
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 1u);
  EXPECT_EQ(account_reads("/fapi/v2/positionRisk"), 1u);
  // The resync's own read, and on a slow machine at most one more: the available-balance read
  // an account event asks for once its 20 s spacing has passed.
  EXPECT_GE(account_reads("/fapi/v2/account"), 1u);
  EXPECT_LE(account_reads("/fapi/v2/account"), 2u);
}

// The desktop's launcher asks the core for its status about once a second and the desk for
// the open orders: once the last order is gone and the stream keeps the account, those polls
// read nothing from the exchange (each read of all open orders costs 40 of its 2,400 a minute).
// The polls begin after the start-up's reads: when the stream was up before the start-up's
// read of the account, it keeps the account from then on, and the engine's reconciliation
// half a second after the start still reads the open orders once.
TEST_F(CoreAccountSync, PollsOfAnAccountWithNothingOpenReadNothingFromTheExchange) {
  ASSERT_TRUE(core_->wait_for_output(kKept, 60s)) << core_->out_so_far();
  ASSERT_TRUE(core_->wait_for_error_output(kStartupReconciled, 60s)) << core_->err_so_far();
  SimClient user;
  auto cancelled = user.signed_request("DELETE", exchange_.rest_url() + "/fapi/v1/order",
                                       "symbol=ETHUSDT&orderId=" + std::to_string(resting_id_), kApiKey, kSecret);
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_EQ(cancelled->status, 200) << cancelled->body;
  EXPECT_TRUE(eventually([&] { return local("/api/orders") == json::array(); }, 30s)) << local("/api/orders").dump();
  EXPECT_TRUE(eventually([&] { return local("/api/status").value("openOrdersCount", -1) == 0; }, 30s));
  exchange_.rest_server().clear_requests();

  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(local("/api/status").value("openOrdersCount", -1), 0);
    if (i % 3 == 0) {
      EXPECT_EQ(local("/api/orders"), json::array());
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 0u);
}

}  // namespace core_account_sync_process_test
}  // namespace quorvel::testing
