// quorvel-core as a real paper process taking the panel's order commands from the cloud
// stand-in: a limit order placed across the market fills at once at the market's price (a BUY
// far above the last price opens a long at that price, not at its limit), one below the market
// rests, and a market item of a batch is executed at the market's price; a paper order cancelled
// on the local interface leaves the core's open orders at once. The paper account is read back
// from the state file the core writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "net/http_client.hpp"
#include "paper_trading/account.hpp"
#include "records/paper_account.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::testing {
namespace core_paper_orders_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500071";
constexpr const char* kDevice = "QV5071";
constexpr const char* kToken = "core-paper-orders-token-0123456789";
constexpr const char* kDeviceSecret = "core-paper-orders-device-secret-1";

class CorePaperOrders : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("SOLUSDT", 149.86);
    exchange_.set_price("ETHUSDT", 3000);
    const ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_);
    ScopedEnv env;
    env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
    state_path_ = paper_trading::paper_state_path(kUser);
    start_core(identity, {"--paper"});
  }

  json ack_of(const std::string& id) {
    std::optional<json> found = wait_for_ack(cloud_, kDevice, id, 30s);
    EXPECT_TRUE(found) << core_->out_so_far();
    return found.value_or(json{});
  }

  // The account as the core last wrote it (read only: a missing or torn file is none).
  std::optional<records::PaperAccountState> saved() const {
    auto text = files::read_all(state_path_);
    if (!text) return std::nullopt;
    auto state = records::parse_paper_account_state(*text);
    if (!state) return std::nullopt;
    return *state;
  }

  // The saved account once `ready` holds for it (none when it never does).
  template <class Ready>
  std::optional<records::PaperAccountState> saved_when(Ready ready) {
    std::optional<records::PaperAccountState> found;
    eventually([&] {
      found = saved();
      return found && ready(*found);
    }, 30s);
    if (found && !ready(*found)) found.reset();
    return found;
  }

  static const records::FuturesOrder* order_of(const records::PaperAccountState& state, const json& id) {
    for (const records::FuturesOrder& o : state.orders)
      if (id.is_number_unsigned() && o.orderId == id.get<std::uint64_t>()) return &o;
    return nullptr;
  }

  static records::FuturesSymbolPosition position_of(const records::PaperAccountState& state,
                                                    const std::string& symbol) {
    auto it = state.positions.find(symbol);
    return it == state.positions.end() ? records::FuturesSymbolPosition() : it->second;
  }

  // A route of the core's local interface, with the user's sign-in token.
  json local_get(const std::string& path, const std::string& method = "GET") {
    auto local = net::HttpClient::create(rt_.executor(), net::HttpClientOptions{});
    EXPECT_TRUE(local) << local.error();
    if (!local) return json();
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + core_port_ + path;
    request.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    auto answer = rt_.block_on(local->send(std::move(request)));
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return json();
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  // Whether the document lists an open order of that id.
  static bool lists_order(const json& doc, const json& id) {
    if (!doc.contains("orders") || !doc["orders"].is_array()) return false;
    for (const json& o : doc["orders"])
      if (o.value("orderId", json()) == id) return true;
    return false;
  }

  // The fast snapshots: the pushes without the supervisor's market figures.
  std::vector<json> fast_pushes() {
    std::vector<json> out;
    for (json& doc : cloud_.pushes(kDevice))
      if (!doc.contains("btcPrice")) out.push_back(std::move(doc));
    return out;
  }

  std::filesystem::path state_path_;
};

TEST_F(CorePaperOrders, ABuyAboveTheMarketOpensALongAtTheMarketPriceAndOneBelowItRests) {
  queue(json::array({{{"cmd", "createOrder"},
                      {"cmdId", "paper-cross-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "SOLUSDT"}, {"side", "BUY"}, {"quantity", 1}, {"price", 400},
                                   {"isPaperTrading", true}}}},
                     {{"cmd", "createOrder"},
                      {"cmdId", "paper-rest-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "SOLUSDT"}, {"side", "BUY"}, {"quantity", 2}, {"price", 120},
                                   {"isPaperTrading", true}}}}}));
  const json crossed = ack_of("paper-cross-1");
  EXPECT_EQ(crossed["ok"], true) << crossed.dump();
  const json rested = ack_of("paper-rest-1");
  EXPECT_EQ(rested["ok"], true) << rested.dump();

  const auto state = saved_when([&](const records::PaperAccountState& s) {
    return order_of(s, crossed["orderId"]) && order_of(s, rested["orderId"]) && position_of(s, "SOLUSDT").long_qty > 0;
  });
  ASSERT_TRUE(state) << core_->out_so_far();
  const records::FuturesSymbolPosition sol = position_of(*state, "SOLUSDT");
  EXPECT_DOUBLE_EQ(sol.long_qty, 1);
  EXPECT_DOUBLE_EQ(sol.long_entry_price, 149.86);  // the market's price, not the limit of 400
  EXPECT_DOUBLE_EQ(sol.short_qty, 0);
  EXPECT_DOUBLE_EQ(state->balance, 1000);  // an opening fill books nothing

  const records::FuturesOrder* filled = order_of(*state, crossed["orderId"]);
  EXPECT_EQ(filled->status, "FILLED");
  EXPECT_EQ(filled->price, "400");
  EXPECT_EQ(filled->avgPrice, "149.86");
  EXPECT_EQ(order_of(*state, rested["orderId"])->status, "NEW");  // below the market: it waits for it
  ASSERT_EQ(state->trades.size(), 1u);
  EXPECT_EQ(state->trades[0].order_id, filled->orderId);
  EXPECT_DOUBLE_EQ(state->trades[0].price, 149.86);
  EXPECT_FALSE(state->trades[0].is_maker);

  // The fill is announced like any paper fill, at the price it was made at.
  EXPECT_TRUE(core_->wait_for_output("🎉 [Paper Trading Matcher] FILLED: SOLUSDT BUY 1 @ 149.8600", 30s))
      << core_->out_so_far();
}

TEST_F(CorePaperOrders, APaperBatchMarketItemIsExecutedAtTheMarketPrice) {
  const json items = json::array({
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"type", "market"}},
      json{{"symbol", "SOLUSDT"}, {"side", "SELL"}, {"quantity", 1}, {"price", 200}},  // a limit above: rests
  });
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "paper-batch-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"isPaperTrading", true}, {"cancelOppositeOrders", false}}}}}));
  const json ack = ack_of("paper-batch-1");
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["count"], 2) << ack.dump();
  EXPECT_EQ(ack["failedCount"], 0) << ack.dump();
  ASSERT_EQ(ack["placedOrders"].size(), 2u) << ack.dump();
  EXPECT_EQ(ack["placedOrders"][0]["symbol"], "ETHUSDT");

  // The market item was executed at once at the simulator's price; the limit item rests.
  auto trade_of = [](const records::PaperAccountState& s, const json& id) -> const records::MergedTrade* {
    for (const records::MergedTrade& t : s.trades)
      if (id.is_number_unsigned() && t.order_id == id.get<std::uint64_t>()) return &t;
    return nullptr;
  };
  const auto state = saved_when([&](const records::PaperAccountState& s) {
    return trade_of(s, ack["placedOrders"][0]["orderId"]) && order_of(s, ack["placedOrders"][1]["orderId"]);
  });
  ASSERT_TRUE(state) << core_->out_so_far();
  const records::MergedTrade* bought = trade_of(*state, ack["placedOrders"][0]["orderId"]);
  EXPECT_EQ(bought->symbol, "ETHUSDT");
  EXPECT_EQ(bought->side, "BUY");
  EXPECT_DOUBLE_EQ(bought->quantity, 0.1);
  EXPECT_DOUBLE_EQ(bought->price, 3000);
  EXPECT_FALSE(bought->is_maker);
  EXPECT_EQ(bought->clientOrderId, ack["placedOrders"][0]["clientOrderId"].get<std::string>());
  const records::FuturesSymbolPosition eth = position_of(*state, "ETHUSDT");
  EXPECT_DOUBLE_EQ(eth.long_qty, 0.1);
  EXPECT_DOUBLE_EQ(eth.long_entry_price, 3000);
  EXPECT_EQ(order_of(*state, ack["placedOrders"][1]["orderId"])->status, "NEW");
  EXPECT_DOUBLE_EQ(position_of(*state, "SOLUSDT").short_qty, 0);
  // Nothing reached the exchange.
  EXPECT_TRUE(exchange_.orders(SimMarket::futures).empty());
}

// A market fill is badged from its client order id as a limit fill is: a hand-placed order,
// an order of the autonomous management and an order that closes each show as such in the
// executed orders the core answers and in the account's file, whichever way they filled.
TEST_F(CorePaperOrders, MarketFillsCarryTheBadgesOfTheirClientOrderIdAsLimitFillsDo) {
  struct Case {
    const char* symbol;
    const char* side;
    double quantity;
    double limit;  // 0: a market item; else a limit across the market, filled at once
    const char* id;
    bool manual, tp_hunt, closing;
  } cases[] = {
      {"ETHUSDT", "BUY", 0.2, 0, "quor_man_71001", true, false, false},     // opens a long
      {"ETHUSDT", "SELL", 0.1, 0, "QUOR_CLOSE_71002", false, false, true},  // reduces it
      {"SOLUSDT", "BUY", 2, 0, "tp_71003", false, true, false},
      {"SOLUSDT", "SELL", 0.5, 0, "grid_71004", false, false, false},       // no badge
      {"SOLUSDT", "BUY", 1, 400, "m_71005", true, false, false},
      {"ETHUSDT", "SELL", 0.05, 10, "c_71006", false, false, true},
  };
  json items = json::array();
  for (const Case& c : cases) {
    json item{{"symbol", c.symbol}, {"side", c.side}, {"quantity", c.quantity}, {"clientOrderId", c.id}};
    if (c.limit > 0) item["price"] = c.limit;
    else item["type"] = "market";
    items.push_back(std::move(item));
  }
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "paper-badges-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"isPaperTrading", true}, {"cancelOppositeOrders", false}}}}}));
  const json ack = ack_of("paper-badges-1");
  ASSERT_EQ(ack["placedOrders"].size(), std::size(cases)) << ack.dump();
  EXPECT_EQ(ack["failedCount"], 0) << ack.dump();

  // Every item filled: the account's file holds a trade of each id.
  auto trade_of = [](const records::PaperAccountState& s, const std::string& id) -> const records::MergedTrade* {
    for (const records::MergedTrade& t : s.trades)
      if (t.clientOrderId == id) return &t;
    return nullptr;
  };
  const auto state = saved_when([&](const records::PaperAccountState& s) {
    for (const Case& c : cases)
      if (!trade_of(s, c.id)) return false;
    return true;
  });
  ASSERT_TRUE(state) << core_->out_so_far();
  const json shown = local_get("/api/refresh-executed-orders?symbols=ETHUSDT,SOLUSDT");
  ASSERT_TRUE(shown.contains("executedOrders")) << shown.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const records::MergedTrade* kept = trade_of(*state, c.id);
    EXPECT_EQ(kept->isManual, c.manual);
    EXPECT_EQ(kept->isTpHunt, c.tp_hunt);
    EXPECT_EQ(kept->isCloseOrder, c.closing);
    json found;
    for (const json& t : shown["executedOrders"].value(c.symbol, json::array()))
      if (t.value("clientOrderId", "") == c.id) found = t;
    ASSERT_TRUE(found.is_object()) << shown.dump();
    EXPECT_EQ(found["isManual"], c.manual) << found.dump();
    EXPECT_EQ(found["isTpHunt"], c.tp_hunt) << found.dump();
    EXPECT_EQ(found["isCloseOrder"], c.closing) << found.dump();
  }
  // Nothing reached the exchange.
  EXPECT_TRUE(exchange_.orders(SimMarket::futures).empty());
}

// A resting paper order cancelled on the local interface leaves the core's open orders with the
// cancellation's own event: the snapshot pushed for it no longer lists the order, without
// waiting for the supervisor's next read of the paper account, and the cancellation is not
// taken for one of the live account stream.
TEST_F(CorePaperOrders, ALocalCancelOfAPaperOrderTakesItOffTheOpenOrdersAtOnce) {
  queue(json::array({{{"cmd", "createOrder"},
                      {"cmdId", "paper-cancel-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "SOLUSDT"}, {"side", "BUY"}, {"quantity", 2}, {"price", 120},
                                   {"isPaperTrading", true}}}}}));
  const json placed = ack_of("paper-cancel-1");
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  const json id = placed["orderId"];
  ASSERT_TRUE(id.is_number_unsigned()) << placed.dump();
  // The core's open orders hold it (a push lists it).
  ASSERT_TRUE(eventually([&] {
    for (const json& doc : cloud_.pushes(kDevice))
      if (lists_order(doc, id)) return true;
    return false;
  }, 30s)) << core_->out_so_far();

  const std::size_t fast_before = fast_pushes().size();
  const std::string path = "/api/orders?symbol=SOLUSDT&orderId=" + std::to_string(id.get<std::uint64_t>());
  const json cancelled = local_get(path, "DELETE");
  EXPECT_EQ(cancelled.value("status", ""), "CANCELED") << cancelled.dump();

  const std::string line = "⚡ [WS EVENT] CANCELED: SOLUSDT (orderId: " + std::to_string(id.get<std::uint64_t>()) + ")";
  EXPECT_TRUE(core_->wait_for_output(line, 10s)) << core_->out_so_far();
  // Only the event's own snapshot push follows the cancel (the supervisor's carry the market figures).
  std::optional<json> after;
  EXPECT_TRUE(eventually([&] {
    const std::vector<json> fast = fast_pushes();
    if (fast.size() <= fast_before) return false;
    after = fast.back();
    return true;
  }, 10s)) << core_->out_so_far();
  ASSERT_TRUE(after);
  EXPECT_FALSE(lists_order(*after, id)) << after->dump();
  EXPECT_EQ(core_->out_so_far().find("Ignoring live backend-order-canceled"), std::string::npos)
      << core_->out_so_far();
  const json listed = local_get("/api/orders");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  for (const json& o : listed) EXPECT_NE(o.value("orderId", json()), id) << listed.dump();
}

}  // namespace core_paper_orders_process_test
}  // namespace quorvel::testing
