// quorvel-core as a real process in live mode against the exchange simulator: a fill of one of
// the engine's bot orders told by the simulator's account stream reaches the core's account
// event loop, which answers it with a counter order on the other side at the simulator.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_account_events_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500061";
constexpr const char* kDevice = "QV5061";
constexpr const char* kToken = "core-events-token-0123456789";
constexpr const char* kDeviceSecret = "core-events-device-secret-01";
constexpr const char* kApiKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

class CoreAccountEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    arrange();
    launch();
    ASSERT_TRUE(core_->wait_for_output(kReady, 60s)) << core_->out_so_far();
  }

  void arrange() {
    exchange_.add_api_key(kApiKey, kSecret);
    exchange_.set_price("ETHUSDT", 3500);
    cloud_.add_user(kUser, kToken);
    cloud_.add_device(kDevice, kDeviceSecret, kUser);
    // Automatic (counter) orders on, ETHUSDT checked.
    cloud_.set_settings(kUser, json{{"autoOrderEnabled", true}, {"isAgingOrderPriceCheckEnabled", true}});
    cloud_.set_assets(kUser, json{{"checked", {{"futures", {"ETHUSDT"}}, {"spot", json::array()}}},
                                  {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                                  {"traded", {{"futures", json::array()}, {"spot", json::array()}}}}
                                 .dump());
    for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir_ / sub);
  }

  void launch() {
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["HOME"] = (dir_ / "home").string();
    options.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    options.env["QUORVEL_SECRET_SERVICE"] = "off";
    options.env["AUTH_TOKEN"] = kToken;
    options.env["DEVICE_SECRET"] = kDeviceSecret;
    options.env["BINANCE_API_KEY"] = kApiKey;
    options.env["BINANCE_SECRET_KEY"] = kSecret;
    for (const auto& [name, value] : exchange_.client_environment()) options.env[name] = value;
    for (const auto& [name, value] : cloud_.client_environment()) options.env[name] = value;
    use_offline_public_feeds(options);
    options.cwd = (dir_ / "work").string();
    options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port())};
    core_ = std::make_unique<ChildProcess>(built_program("src/bin/core/quorvel-core"), options);
  }

  void TearDown() override {
    if (!core_) return;
    core_->send_signal(SIGTERM);
    ProcessResult result = core_->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  std::vector<SimOrder> open(const char* side) {
    std::vector<SimOrder> out;
    for (auto& o : exchange_.open_orders(SimMarket::futures, "ETHUSDT"))
      if (o.side == side) out.push_back(o);
    return out;
  }

  // The fast snapshots pushed to the cloud (the pushes without the supervisor's market
  // figures) that carry the order's trade in "executedOrders" under ETHUSDT.
  std::size_t fast_pushes_with_trade(std::int64_t order_id) {
    std::size_t n = 0;
    for (const json& doc : cloud_.pushes(kDevice)) {
      if (doc.contains("btcPrice") || !doc.contains("executedOrders") || !doc["executedOrders"].contains("ETHUSDT"))
        continue;
      for (const json& trade : doc["executedOrders"]["ETHUSDT"])
        if (trade.value("order_id", std::int64_t{0}) == order_id) ++n;
    }
    return n;
  }

  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  std::unique_ptr<ChildProcess> core_;
};

TEST_F(CoreAccountEvents, AFillOnTheAccountStreamIsAnsweredByACounterOrderAtTheExchange) {
  // The engine places its BUY and SELL; the account stream (started before the loop, so its
  // connection line is not the loop's to print) is up.
  ASSERT_TRUE(eventually([&] { return open("BUY").size() == 1 && open("SELL").size() == 1; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return exchange_.stream_connections() >= 1; }, 30s)) << core_->err_so_far();

  const SimOrder buy = open("BUY").at(0);
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, buy.order_id));
  ASSERT_TRUE(core_->wait_for_output("⚡ [WS EVENT] FILLED: ETHUSDT BUY", 30s)) << core_->out_so_far();
  // The counter SELL goes out beside the resting one.
  ASSERT_TRUE(eventually([&] { return open("SELL").size() == 2; }, 30s))
      << core_->out_so_far() << core_->err_so_far();
  EXPECT_TRUE(eventually(
      [&] { return core_->err_so_far().find("[Counter Order Posted] ETHUSDT counter SELL") != std::string::npos; }, 10s))
      << core_->err_so_far();
}

// The account stream drops and the exchange refuses new streams for a while; one of the bot's
// orders fills meanwhile, so no event tells it. Once the stream is back, the core reads the
// order that left the open list and books its fill as the event would have: the fill record
// pushed to the cloud and the counter order at the exchange, once.
TEST_F(CoreAccountEvents, AFillDuringADroppedAccountStreamIsBookedOnceAfterTheResync) {
  ASSERT_TRUE(eventually([&] { return open("BUY").size() == 1 && open("SELL").size() == 1; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return !exchange_.listen_keys(SimMarket::futures).empty(); }, 30s))
      << core_->err_so_far();

  exchange_.set_streams_refuse(true);
  exchange_.drop_stream_connections();
  const SimOrder buy = open("BUY").at(0);
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, buy.order_id));
  exchange_.set_streams_refuse(false);

  const std::string booked =
      "🔄 [WS EVENT] Order " + std::to_string(buy.order_id) + " of ETHUSDT filled during the stream gap";
  ASSERT_TRUE(eventually([&] { return core_->out_so_far().find(booked) != std::string::npos; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return open("SELL").size() == 2; }, 30s)) << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return fast_pushes_with_trade(buy.order_id) > 0; }, 30s)) << core_->err_so_far();

  // Two more supervisor passes: still one booking, one counter order.
  const std::size_t beats = cloud_.heartbeats().size();
  ASSERT_TRUE(eventually([&] {
    core_->err_so_far();
    return cloud_.heartbeats().size() >= beats + 2;
  }, 30s));
  const std::string out = core_->out_so_far();
  EXPECT_EQ(occurrences(out, booked), 1u) << out;
  EXPECT_EQ(occurrences(out, "⚡ [WS EVENT] FILLED: ETHUSDT BUY"), 1u) << out;
  EXPECT_EQ(occurrences(core_->err_so_far(), "[Counter Order Posted] ETHUSDT counter SELL"), 1u) << core_->err_so_far();
  EXPECT_EQ(open("SELL").size(), 2u);
}

// The core started by the test itself, with the exchange and the cloud arranged.
class CoreAccountEventsAtStart : public CoreAccountEvents {
 protected:
  void SetUp() override { arrange(); }
};

// The account stream runs from before the hydration: an order placed by hand fills while the
// start-up still waits for the cloud's settings, before the engine is armed. The account event
// loop still gets the fill once it runs: the fill line, and the counter order at the exchange.
TEST_F(CoreAccountEventsAtStart, AFillDuringTheStartUpReachesTheAccountEventLoop) {
  SimOrder by_hand;
  by_hand.symbol = "ETHUSDT";
  by_hand.side = "BUY";
  by_hand.type = "LIMIT";
  by_hand.time_in_force = "GTC";
  by_hand.price = 3400;
  by_hand.orig_qty = 0.01;
  by_hand.status = "NEW";
  const std::int64_t id = exchange_.add_order_placed_elsewhere(by_hand);
  cloud_.script_fault(CloudFault::delayed(4000ms).on(CloudOp::settings_get));
  launch();
  // The account stream's connection (beside the market stream's) is open.
  ASSERT_TRUE(eventually(
      [&] { return !exchange_.listen_keys(SimMarket::futures).empty() && exchange_.stream_connections() >= 2; }, 30s))
      << core_->err_so_far();
  ASSERT_EQ(core_->out_so_far().find(kReady), std::string::npos) << "the engine was armed before the fill";
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, id));
  ASSERT_TRUE(core_->wait_for_output(kReady, 60s)) << core_->out_so_far();
  ASSERT_TRUE(core_->wait_for_output("⚡ [WS EVENT] FILLED: ETHUSDT BUY", 30s)) << core_->out_so_far();
  // Its counter order is asked for (the engine's own SELL, placed as it was armed, may take
  // its place at the exchange within the duplicate window).
  EXPECT_TRUE(eventually(
      [&] { return core_->err_so_far().find("[Counter Order Trigger] ETHUSDT filled as BUY") != std::string::npos; },
      30s))
      << core_->err_so_far();
}

}  // namespace core_account_events_process_test
}  // namespace quorvel::testing
