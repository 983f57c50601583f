// quorvel-core as a real process taking the panel's order commands: a createOrder queued at
// the cloud stand-in becomes the manual limit order on the exchange simulator, and its
// acknowledgement, with the order's id, arrives back at the stand-in; an editOrder of that
// order cancels it and places its replacement. Orders queued together each get a client order
// id of their own; a side that is neither buy nor sell is refused on every order road, live
// and on the paper account.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_order_jobs_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-order-jobs-token-0123456789";
constexpr const char* kDeviceSecret = "core-order-jobs-device-secret-01";
constexpr const char* kApiKey = "orderJobsApiKey0123456789";
constexpr const char* kSecretKey = "orderJobsSecretKey0123456789";

class CoreRemoteOrderJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("XRPUSDT", 0.6);
    start_core(identity, {"--mode", "vds"});
  }

  std::optional<json> ack_of(const std::string& id) const {
    auto acks = cloud_.command_acks(kDevice);
    auto it = acks.find(id);
    if (it == acks.end()) return std::nullopt;
    return it->second;
  }

  // The manual orders the core placed on XRPUSDT (the engine's own carry other ids).
  std::vector<SimOrder> manual_orders() const {
    std::vector<SimOrder> out;
    for (const SimOrder& o : exchange_.orders(SimMarket::futures, "XRPUSDT"))
      if (o.client_order_id.rfind("quor_man_", 0) == 0) out.push_back(o);
    return out;
  }
};

TEST_F(CoreRemoteOrderJobs, ACreateOrderQueuedAtTheCloudBecomesTheLimitOrderAndItsAcknowledgementComesBack) {
  queue(json::array({{{"cmd", "createOrder"},
                      {"cmdId", "order-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "xrp"}, {"side", "buy"}, {"quantity", "20"}, {"price", 0.5}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("order-1").has_value(); }, 30s)) << core_->out_so_far()
                                                                              << core_->err_so_far();
  const json ack = *ack_of("order-1");
  ASSERT_EQ(ack["ok"], true) << ack.dump() << core_->err_so_far();
  EXPECT_EQ(ack["success"], true);

  std::vector<SimOrder> placed = manual_orders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(ack["orderId"], placed[0].order_id);
  EXPECT_EQ(placed[0].type, "LIMIT");
  EXPECT_EQ(placed[0].side, "BUY");
  EXPECT_EQ(placed[0].price, 0.5);
  EXPECT_EQ(placed[0].orig_qty, 20);
  EXPECT_EQ(placed[0].status, "NEW");
  EXPECT_NE(core_->out_so_far().find("[Core] Remote createOrder successful: order_id=" +
                                     std::to_string(placed[0].order_id)),
            std::string::npos)
      << core_->out_so_far();

  // The replacement: the old order cancelled on the exchange, the new one in its place.
  queue(json::array({{{"cmd", "editOrder"},
                      {"cmdId", "edit-1"},
                      {"timestamp", wall_ms()},
                      {"payload",
                       {{"symbol", "XRPUSDT"},
                        {"orderId", std::to_string(placed[0].order_id)},
                        {"side", "buy"},
                        {"quantity", 30},
                        {"price", 0.45}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("edit-1").has_value(); }, 30s)) << core_->out_so_far();
  const json edited = *ack_of("edit-1");
  ASSERT_EQ(edited["ok"], true) << edited.dump() << core_->err_so_far();
  std::optional<SimOrder> old = exchange_.order(SimMarket::futures, placed[0].order_id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "CANCELED");
  std::optional<SimOrder> fresh = exchange_.order(SimMarket::futures, edited["orderId"].get<std::int64_t>());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "NEW");
  EXPECT_EQ(fresh->price, 0.45);
  EXPECT_EQ(fresh->orig_qty, 30);
}

// Orders handled within one millisecond shared "quor_man_<ms>" and the exchange refused the
// second as a duplicate (-4116): commands queued together are handled back to back.
TEST_F(CoreRemoteOrderJobs, OrdersQueuedTogetherEachGetTheirOwnClientOrderIdAndAreAllPlaced) {
  json commands = json::array();
  const double prices[] = {0.5, 0.49, 0.48, 0.47, 0.46};
  for (int i = 0; i < 5; ++i) {
    commands.push_back({{"cmd", "createOrder"},
                        {"cmdId", "burst-" + std::to_string(i)},
                        {"timestamp", wall_ms()},
                        {"payload", {{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", prices[i]}}}});
  }
  queue(commands);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    ASSERT_TRUE(eventually([&] { return ack_of(id).has_value(); }, 30s)) << core_->out_so_far() << core_->err_so_far();
    EXPECT_EQ((*ack_of(id))["ok"], true) << ack_of(id)->dump();
  }
  const std::vector<SimOrder> placed = manual_orders();
  ASSERT_EQ(placed.size(), 5u);
  std::set<std::string> ids;
  for (const SimOrder& o : placed) {
    ids.insert(o.client_order_id);
    EXPECT_TRUE(std::regex_match(o.client_order_id, std::regex("quor_man_[0-9]{13}_[0-9]+"))) << o.client_order_id;
    EXPECT_LE(o.client_order_id.size(), 36u);
    EXPECT_EQ(o.status, "NEW");
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(core_->err_so_far().find("-4116"), std::string::npos) << core_->err_so_far();
}

// "long", "LONG" or "hold" placed a SELL (a real short on the exchange). Every order road that
// takes a side now refuses any side that names neither a buy nor a sell.
TEST_F(CoreRemoteOrderJobs, ASideThatIsNeitherBuyNorSellIsRefusedOnEveryOrderRoad) {
  const json order = {{"symbol", "XRPUSDT"}, {"quantity", 20}, {"price", 0.31}};
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  queue(json::array({
      {{"cmd", "createOrder"}, {"cmdId", "side-1"}, {"timestamp", wall_ms()}, {"payload", with(order, {{"side", "long"}})}},
      {{"cmd", "createOrder"},
       {"cmdId", "side-2"},
       {"timestamp", wall_ms()},
       {"payload", with(order, {{"direction", "LONG"}, {"side", "buy"}})}},
      {{"cmd", "editOrder"},
       {"cmdId", "side-3"},
       {"timestamp", wall_ms()},
       {"payload", with(order, {{"side", "hold"}, {"orderId", 12345}})}},
      {{"cmd", "batchClosePositions"},
       {"cmdId", "side-4"},
       {"timestamp", wall_ms()},
       {"payload", {{"items", json::array({with(order, {{"side", "LONG"}})})}, {"cancelOppositeOrders", false}}}},
      {{"cmd", "closePosition"}, {"cmdId", "side-5"}, {"timestamp", wall_ms()}, {"payload", {{"symbol", "XRPUSDT"}, {"side", "hold"}}}},
      {{"cmd", "reversePosition"},
       {"cmdId", "side-6"},
       {"timestamp", wall_ms()},
       {"payload", {{"symbol", "XRPUSDT"}, {"targetSide", "hold"}, {"orderQty", 20}}}},
  }));
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "side-" + std::to_string(i);
    ASSERT_TRUE(eventually([&] { return ack_of(id).has_value(); }, 30s)) << id << core_->out_so_far();
    EXPECT_EQ((*ack_of(id))["ok"], false) << ack_of(id)->dump();
  }
  for (const char* id : {"side-1", "side-2", "side-3"})
    EXPECT_EQ((*ack_of(id))["error"], "Geçersiz emir yönü (BUY veya SELL olmalı)") << id;
  const json batch = *ack_of("side-4");
  EXPECT_EQ(batch["count"], 0);
  EXPECT_EQ(batch["failedCount"], 1);
  EXPECT_EQ(batch["failures"][0]["error"], "Invalid side for XRPUSDT: \"LONG\" (expected BUY or SELL)");
  EXPECT_EQ((*ack_of("side-5"))["error"], "Geçersiz sembol veya pozisyon yönü");
  EXPECT_EQ((*ack_of("side-6"))["error"], "Geçersiz pozisyon yönü (LONG veya SHORT olmalı)");

  // Nothing reached the exchange: no order of any kind on the symbol, no position.
  EXPECT_TRUE(exchange_.orders(SimMarket::futures, "XRPUSDT").empty());
  EXPECT_TRUE(exchange_.positions().empty());
  const std::string err = core_->err_so_far();
  EXPECT_NE(err.find("[Core] Remote createOrder invalid side: 'LONG' (expected BUY or SELL)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[Core] Remote editOrder invalid side: 'HOLD' (expected BUY or SELL)"), std::string::npos) << err;
}

// The same refusal on the paper account (where "long" opened a simulated short); a buy placed
// after it is booked as a buy.
class CoreRemotePaperOrders : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("XRPUSDT", 0.6);
    start_core(identity, {"--paper"});
  }

  std::optional<json> ack_of(const std::string& id) const {
    auto acks = cloud_.command_acks(kDevice);
    auto it = acks.find(id);
    if (it == acks.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(CoreRemotePaperOrders, ASideThatIsNeitherBuyNorSellIsRefusedAndABuyIsBookedAsABuy) {
  const json order = {{"symbol", "XRPUSDT"}, {"quantity", 20}, {"isPaperTrading", true}};
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  queue(json::array({
      {{"cmd", "createOrder"},
       {"cmdId", "paper-side-1"},
       {"timestamp", wall_ms()},
       {"payload", with(order, {{"side", "long"}, {"price", 0.31}})}},
      {{"cmd", "editOrder"},
       {"cmdId", "paper-side-2"},
       {"timestamp", wall_ms()},
       {"payload", with(order, {{"side", "LONG"}, {"price", 0.32}, {"orderId", 1}})}},
      {{"cmd", "createOrder"},
       {"cmdId", "paper-buy"},
       {"timestamp", wall_ms()},
       {"payload", with(order, {{"side", " buy "}, {"price", 0.33}})}},
  }));
  for (const char* id : {"paper-side-1", "paper-side-2", "paper-buy"})
    ASSERT_TRUE(eventually([&] { return ack_of(id).has_value(); }, 30s)) << id << core_->out_so_far();
  for (const char* id : {"paper-side-1", "paper-side-2"}) {
    EXPECT_EQ(*ack_of(id), (json{{"at", (*ack_of(id))["at"]},
                                 {"error", "Geçersiz emir yönü (BUY veya SELL olmalı)"},
                                 {"ok", false}}))
        << id;
  }
  ASSERT_EQ((*ack_of("paper-buy"))["ok"], true) << ack_of("paper-buy")->dump() << core_->err_so_far();

  // The buy's push carries the open orders: the buy, and nothing at the refused prices.
  std::optional<json> orders;
  for (const json& doc : cloud_.pushes(kDevice))
    if (doc.contains("commandAcks") && doc["commandAcks"].contains("paper-buy") && doc.contains("orders"))
      orders = doc["orders"];
  ASSERT_TRUE(orders);
  bool buy_seen = false;
  for (const json& o : *orders) {
    if (o.value("symbol", "") != "XRPUSDT") continue;
    const std::string price = o.value("price", "");
    EXPECT_NE(price, "0.31");
    EXPECT_NE(price, "0.32");
    if (price == "0.33") {
      buy_seen = true;
      EXPECT_EQ(o["side"], "BUY");
      EXPECT_EQ(o["orderId"], (*ack_of("paper-buy"))["orderId"]);
    }
  }
  EXPECT_TRUE(buy_seen) << orders->dump();
  EXPECT_EQ(core_->out_so_far().find("Executing remote createOrder for XRPUSDT LONG"), std::string::npos);
}

}  // namespace core_remote_order_jobs_process_test
}  // namespace quorvel::testing
