// One fill end to end: quorvel-core as a real process in live mode against the exchange
// simulator and the cloud stand-in. The simulator fills the engine's BUY and tells the core on
// its account stream; the core's position and balance follow once (read back through the local
// interface), the cloud receives the fill once in a state push, and the counter SELL goes out
// at the simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

const CoreIdentity kIdentity{"USR500071", "QV5071", "core-fill-token-0123456789", "core-fill-device-secret-01",
                             "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd",
                             "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678"};

class CoreFillRoundTrip : public CoreProcessTest {
 protected:
  void SetUp() override {
    register_core(kIdentity, exchange_, cloud_);
    exchange_.set_price("ETHUSDT", 3500);
    // Automatic (counter) orders on, ETHUSDT checked.
    cloud_.set_settings(kIdentity.user, json{{"autoOrderEnabled", true}, {"isAgingOrderPriceCheckEnabled", true}});
    cloud_.set_assets(kIdentity.user, json{{"checked", {{"futures", {"ETHUSDT"}}, {"spot", json::array()}}},
                                           {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                                           {"traded", {{"futures", json::array()}, {"spot", json::array()}}}}
                                          .dump());
    ProcessOptions options = core_process_options(dir_.path(), kIdentity, exchange_, cloud_);
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--port") port_ = options.args[i + 1];
    ASSERT_FALSE(port_.empty());
    device_ = kIdentity.device;
    core_ = launch_core(options);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    auto local = net::HttpClient::create(rt_.executor(), net::HttpClientOptions{});
    ASSERT_TRUE(local) << local.error();
    local_ = std::make_unique<net::HttpClient>(std::move(*local));
  }

  // A read route of the core's local interface, with the user's sign-in token.
  json local_get(const std::string& path) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers = {{"Authorization", "Bearer " + kIdentity.token}};
    auto answer = rt_.block_on(local_->send(std::move(request)));
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return json();
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  std::vector<SimOrder> open(const char* side) {
    std::vector<SimOrder> out;
    for (auto& o : exchange_.open_orders(SimMarket::futures, "ETHUSDT"))
      if (o.side == side) out.push_back(o);
    return out;
  }

  // The pushes that carry the order's trade in "executedOrders" under ETHUSDT.
  std::size_t pushes_with_trade(std::int64_t order_id) {
    std::size_t n = 0;
    for (const json& doc : cloud_.pushes(device_)) {
      const json* list = doc.contains("executedOrders") ? &doc["executedOrders"] : nullptr;
      if (!list || !list->contains("ETHUSDT")) continue;
      for (const json& trade : (*list)["ETHUSDT"])
        if (trade.value("order_id", std::int64_t{0}) == order_id) ++n;
    }
    return n;
  }

  // The document's long ETH holdings (named by the base asset).
  static std::vector<json> long_eth_holdings(const json& doc) {
    std::vector<json> out;
    if (!doc.contains("portfolioHoldings") || !doc["portfolioHoldings"].is_array()) return out;
    for (const json& h : doc["portfolioHoldings"])
      if (h.value("symbol", "") == "ETH" && h.value("type", "") == "long") out.push_back(h);
    return out;
  }

  std::string port_;
  std::unique_ptr<net::HttpClient> local_;
};

TEST_F(CoreFillRoundTrip, AFillOfABotOrderReachesPositionsBalanceCloudAndTheCounterOrderOnce) {
  ASSERT_TRUE(eventually([&] { return open("BUY").size() == 1 && open("SELL").size() == 1; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return exchange_.stream_connections() >= 1; }, 30s)) << core_->err_so_far();
  EXPECT_EQ(local_get("/api/status").value("openPositionsCount", -1), 0);
  const double wallet_before = exchange_.futures_wallet_balance();

  const SimOrder buy = open("BUY").at(0);
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, buy.order_id));
  ASSERT_TRUE(core_->wait_for_output("⚡ [WS EVENT] FILLED: ETHUSDT BUY", 30s)) << core_->out_so_far();

  // The position: one open position, ETHUSDT long by the filled quantity at the fill price.
  ASSERT_TRUE(eventually([&] { return local_get("/api/status").value("openPositionsCount", -1) == 1; }, 30s))
      << core_->out_so_far();
  const json positions = local_get("/api/positions");
  ASSERT_TRUE(positions.is_array()) << positions.dump();
  std::vector<json> eth;
  for (const json& p : positions)
    if (p.value("symbol", "") == "ETHUSDT") eth.push_back(p);
  ASSERT_EQ(eth.size(), 1u) << positions.dump();
  EXPECT_DOUBLE_EQ(eth[0].value("long_qty", 0.0), buy.orig_qty);
  EXPECT_DOUBLE_EQ(eth[0].value("long_entry_price", 0.0), buy.price);
  EXPECT_DOUBLE_EQ(eth[0].value("short_qty", -1.0), 0.0);

  // The balance: the exchange's wallet after the fill's commission, as the core now holds it.
  const double wallet_after = exchange_.futures_wallet_balance();
  EXPECT_LT(wallet_after, wallet_before);
  ASSERT_TRUE(eventually(
      [&] { return std::abs(local_get("/api/balance").value("total_wallet_balance", 0.0) - wallet_after) < 1e-6; },
      30s))
      << local_get("/api/balance").dump();

  // The cloud: the trade in one state push, and a push that shows the new position once.
  ASSERT_TRUE(eventually([&] { return pushes_with_trade(buy.order_id) >= 1; }, 30s)) << core_->err_so_far();
  ASSERT_TRUE(eventually(
      [&] {
        const auto pushes = cloud_.pushes(device_);
        return !pushes.empty() && long_eth_holdings(pushes.back()).size() == 1;
      },
      30s))
      << cloud_.pushes(device_).back().dump();
  EXPECT_DOUBLE_EQ(long_eth_holdings(cloud_.pushes(device_).back()).at(0).value("amount", 0.0), buy.orig_qty);

  // The counter SELL beside the resting one, once.
  ASSERT_TRUE(eventually([&] { return open("SELL").size() == 2; }, 30s)) << core_->out_so_far() << core_->err_so_far();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(open("SELL").size(), 2u);
  EXPECT_EQ(pushes_with_trade(buy.order_id), 1u);
  const std::string err = core_->err_so_far();
  std::size_t posted = 0;
  for (auto at = err.find("[Counter Order Posted] ETHUSDT counter SELL"); at != std::string::npos;
       at = err.find("[Counter Order Posted] ETHUSDT counter SELL", at + 1))
    ++posted;
  EXPECT_EQ(posted, 1u) << err;
  EXPECT_EQ(local_get("/api/status").value("openPositionsCount", -1), 1);
}

}  // namespace
}  // namespace quorvel::testing
