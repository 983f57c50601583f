// One fill end to end: quorvel-core as a real process in live mode against the exchange
// simulator and the cloud stand-in. The simulator fills the engine's BUY and tells the core on
// its account stream; the core's position and balance follow once (read back through the local
// interface), the cloud receives the fill once in a state push, the counter SELL goes out at
// the simulator, the supervisor's next balance history point carries the new balance and
// position, and its next periodic state push shows the new position once.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "net/http_client.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_fill_round_trip_process_test {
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

  // The fast snapshots: the pushes without the supervisor's market figures.
  std::vector<json> fast_pushes() {
    std::vector<json> out;
    for (json& doc : cloud_.pushes(device_))
      if (!doc.contains("btcPrice")) out.push_back(std::move(doc));
    return out;
  }

  // The fast snapshots that carry the order's trade in "executedOrders" under ETHUSDT.
  std::size_t pushes_with_trade(std::int64_t order_id) {
    std::size_t n = 0;
    for (const json& doc : fast_pushes()) {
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

  // The supervisor's periodic pushes: the ones with the market figures at the top level (the
  // fast snapshots have none).
  std::vector<json> supervisor_pushes() {
    std::vector<json> out;
    for (json& doc : cloud_.pushes(device_))
      if (doc.contains("btcPrice") && doc.contains("miniState")) out.push_back(std::move(doc));
    return out;
  }

  // The balance history file's points ([time, balance, net position]); none while it is absent.
  std::vector<json> history_points() {
    std::vector<json> out;
    const std::string name = "balance_history_" + kIdentity.user + ".json";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != name) continue;
      auto text = files::read_all(it->path());
      if (!text) return out;
      const json points = json::parse(*text, nullptr, false);
      if (points.is_array())
        for (const json& p : points) out.push_back(p);
      return out;
    }
    return out;
  }

  std::string port_;
  std::unique_ptr<net::HttpClient> local_;
};

TEST_F(CoreFillRoundTrip, AFillOfABotOrderReachesPositionsBalanceHistoryPushesAndTheCounterOrderOnce) {
  ASSERT_TRUE(eventually([&] { return open("BUY").size() == 1 && open("SELL").size() == 1; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return exchange_.stream_connections() >= 1; }, 30s)) << core_->err_so_far();
  EXPECT_EQ(local_get("/api/status").value("openPositionsCount", -1), 0);
  const double wallet_before = exchange_.futures_wallet_balance();
  // The supervisor's first pass has pushed and written the first history point, flat.
  ASSERT_TRUE(eventually([&] { return !supervisor_pushes().empty() && !history_points().empty(); }, 30s))
      << core_->err_so_far();
  const std::size_t points_before = history_points().size();
  for (const json& p : history_points()) EXPECT_EQ(p.at(2).get<double>(), 0.0) << p.dump();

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

  // The cloud: the trade in one fast snapshot, and a snapshot that shows the new position once.
  ASSERT_TRUE(eventually([&] { return pushes_with_trade(buy.order_id) >= 1; }, 30s)) << core_->err_so_far();
  ASSERT_TRUE(eventually(
      [&] {
        const auto pushes = fast_pushes();
        return !pushes.empty() && long_eth_holdings(pushes.back()).size() == 1;
      },
      30s))
      << fast_pushes().size() << " fast snapshots";
  EXPECT_DOUBLE_EQ(long_eth_holdings(fast_pushes().back()).at(0).value("amount", 0.0), buy.orig_qty);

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

  // The supervisor's periodic push shows the new position once, at the top level and in
  // "miniState"; no push shows it twice.
  ASSERT_TRUE(eventually(
      [&] {
        const auto pushes = supervisor_pushes();
        return !pushes.empty() && long_eth_holdings(pushes.back()).size() == 1 &&
               long_eth_holdings(pushes.back()["miniState"]).size() == 1;
      },
      30s))
      << supervisor_pushes().size() << " periodic pushes";
  for (const json& doc : supervisor_pushes()) {
    EXPECT_LE(long_eth_holdings(doc).size(), 1u);
    EXPECT_LE(long_eth_holdings(doc["miniState"]).size(), 1u);
  }
  EXPECT_DOUBLE_EQ(long_eth_holdings(supervisor_pushes().back()).at(0).value("amount", 0.0), buy.orig_qty);

  // The balance history: the next point (25 s after the last) carries the position's net value
  // and the core's balance after the fill; the points before it stay flat.
  std::optional<json> point;
  ASSERT_TRUE(eventually(
      [&] {
        for (const json& p : history_points())
          if (p.at(2).get<double>() != 0) {
            point = p;
            return true;
          }
        return false;
      },
      60s))
      << core_->err_so_far();
  const auto points = history_points();
  ASSERT_GT(points.size(), points_before);
  for (std::size_t i = 0; i < points_before; ++i) EXPECT_EQ(points[i].at(2).get<double>(), 0.0);
  EXPECT_EQ(points[points_before], *point);
  EXPECT_NEAR(point->at(2).get<double>(), buy.orig_qty * 3500, 1e-6);
  const json balance = local_get("/api/balance");
  EXPECT_NEAR(point->at(1).get<double>(), balance.value("total_margin_balance", 0.0), 1e-6) << balance.dump();
  EXPECT_NE(point->at(1).get<double>(), points.front().at(1).get<double>());
}

}  // namespace core_fill_round_trip_process_test
}  // namespace quorvel::testing
