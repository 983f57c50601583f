// The market a cancel or an order read names for itself, through quorvel-invoke as a real
// process against the exchange simulator over TLS: each call reaches the market it names
// whatever market the shared client holds, without switching it; a call that names none
// keeps its old road; a misspelt market is refused before any request; the bulk cancel
// takes each item's market.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_order_market_process_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
// Bound for a broken run only: every run ends when its script has.
constexpr auto kRunBound = 120s;

std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

class OrderMarketProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_api_key(kApiKey, kSecret);
    spot_open_ = add_order(SimMarket::spot, "NEW");
    spot_filled_ = add_order(SimMarket::spot, "FILLED");
    futures_open_ = add_order(SimMarket::futures, "NEW");
    futures_filled_ = add_order(SimMarket::futures, "FILLED");
  }

  std::int64_t add_order(SimMarket market, const std::string& status) {
    SimOrder o;
    o.market = market;
    o.symbol = "BTCUSDT";
    o.side = "BUY";
    o.position_side = market == SimMarket::futures ? "BOTH" : "";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = market == SimMarket::spot ? 100 : 200;
    o.orig_qty = 1;
    o.status = status;
    if (status == "FILLED") {
      o.executed_qty = 1;
      o.cum_quote = o.price;
    }
    o.time = sim_.now_ms() - 1000;
    return sim_.add_order(o);
  }

  // The core's port holds no core: every cancel takes the exchange road.
  ProcessResult run_script(const std::string& text) {
    ProcessOptions o = invoke_options(sim_, dir_.path());
    o.env["QUORVEL_PORT"] = std::to_string(free_loopback_port());
    o.timeout = kRunBound;
    return run_invoke_script(std::move(o), dir_.path(), text);
  }

  // "METHOD path" of the order routes the exchange received, oldest first.
  std::vector<std::string> order_routes() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : sim_.requests())
      if (r.path == "/api/v3/order" || r.path == "/fapi/v1/order" || r.path == "/api/v3/allOrders" ||
          r.path == "/fapi/v1/allOrders")
        out.push_back(r.method + " " + r.path);
    return out;
  }

  bool open(SimMarket market, std::int64_t id) const {
    auto o = sim_.order(market, id);
    return o && o->is_open();
  }

  static std::string save_keys() {
    return line("save_user_api_credentials", {{"userCode", "U1"}, {"apiKey", kApiKey}, {"secretKey", kSecret}});
  }

  TempDir dir_;
  ExchangeSim sim_;
  std::int64_t spot_open_ = 0;
  std::int64_t spot_filled_ = 0;
  std::int64_t futures_open_ = 0;
  std::int64_t futures_filled_ = 0;
};

TEST_F(OrderMarketProcess, EachCallReachesTheMarketItNamesWithoutSwitchingTheSharedOne) {
  const json spot = {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"marketType", "spot"}};
  const json futures = {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"marketType", "futures"}};
  auto with = [](json args, const char* key, std::int64_t value) {
    args[key] = value;
    return args;
  };
  const json unnamed = {{"userCode", "U1"}, {"symbol", "BTCUSDT"}};
  const ProcessResult r = run_script(
      save_keys() + line("set_market_type", {{"marketType", "futures"}}) +
      // The shared market is futures: spot calls.
      line("get_futures_order", with(spot, "orderId", spot_filled_)) +
      line("get_futures_order_history", spot) +
      line("cancel_futures_order", with(spot, "orderId", spot_open_)) +
      // Still futures for a call that names no market.
      line("get_futures_order", with(unnamed, "orderId", futures_filled_)) +
      // The reverse: the shared market is spot, futures calls.
      line("set_market_type", {{"marketType", "spot"}}) +
      line("get_futures_order", with(futures, "orderId", futures_filled_)) +
      line("get_futures_order_history", futures) +
      line("cancel_futures_order", with(futures, "orderId", futures_open_)) +
      // Still spot for a read that names no market.
      line("get_futures_order", with(unnamed, "orderId", spot_filled_)));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 11u) << r.out;

  EXPECT_EQ(answers[2]["ok"]["orderId"], spot_filled_) << answers[2];
  EXPECT_EQ(answers[2]["ok"]["status"], "FILLED");
  ASSERT_EQ(answers[3]["ok"].size(), 1u) << answers[3];
  EXPECT_EQ(answers[3]["ok"][0]["orderId"], spot_filled_);
  EXPECT_EQ(answers[4]["ok"]["status"], "CANCELED") << answers[4];
  EXPECT_EQ(answers[5]["ok"]["orderId"], futures_filled_) << answers[5];
  EXPECT_EQ(answers[7]["ok"]["orderId"], futures_filled_) << answers[7];
  ASSERT_EQ(answers[8]["ok"].size(), 1u) << answers[8];
  EXPECT_EQ(answers[8]["ok"][0]["orderId"], futures_filled_);
  EXPECT_EQ(answers[9]["ok"]["status"], "CANCELED") << answers[9];
  EXPECT_EQ(answers[10]["ok"]["orderId"], spot_filled_) << answers[10];

  EXPECT_FALSE(open(SimMarket::spot, spot_open_));
  EXPECT_FALSE(open(SimMarket::futures, futures_open_));
  // Each history walk asks a second page, before the first order's time, which is empty.
  const std::vector<std::string> expected = {
      "GET /api/v3/order",      "GET /api/v3/allOrders",  "GET /api/v3/allOrders", "DELETE /api/v3/order",
      "GET /fapi/v1/order",     "GET /fapi/v1/order",     "GET /fapi/v1/allOrders", "GET /fapi/v1/allOrders",
      "DELETE /fapi/v1/order",  "GET /api/v3/order"};
  EXPECT_EQ(order_routes(), expected);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
}

TEST_F(OrderMarketProcess, AMisspeltMarketIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  auto refusal = [](const std::string& value) {
    return "Invalid market type: \"" + value + "\" (expected \"futures\" or \"spot\")";
  };
  const Case cases[] = {
      {"cancel_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", 0}, {"marketType", "SPOT"}},
       refusal("SPOT")},
      {"get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", 0}, {"marketType", " spot"}},
       refusal(" spot")},
      {"get_futures_order_history", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"marketType", ""}}, refusal("")},
      {"cancel_futures_orders_bulk",
       {{"userCode", "U1"},
        {"orders", json::array({{{"symbol", "BTCUSDT"}, {"orderId", 0}, {"marketType", "futures"}},
                                {{"symbol", "BTCUSDT"}, {"orderId", 0}, {"marketType", "margin"}}})}},
       refusal("margin")},
      // Of the wrong kind: the dispatcher's own text.
      {"cancel_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", 0}, {"marketType", 1}},
       "invalid args `marketType` for command `cancel_futures_order`: invalid type: integer `1`, expected a string"},
  };
  std::string script = save_keys();
  for (const Case& c : cases) {
    json args = c.args;
    // The order ids that would be cancelled were the market not refused.
    if (args.contains("orderId")) args["orderId"] = futures_open_;
    if (args.contains("orders"))
      for (json& item : args["orders"]) item["orderId"] = futures_open_;
    script += line(c.command, args);
  }
  const ProcessResult r = run_script(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), std::size(cases) + 1) << r.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(answers[i + 1].value("error", ""), cases[i].error) << answers[i + 1];
  }
  EXPECT_TRUE(open(SimMarket::futures, futures_open_));
  EXPECT_EQ(order_routes(), std::vector<std::string>{});
}

TEST_F(OrderMarketProcess, TheBulkCancelTakesEachItemsMarket) {
  const std::int64_t second_spot = add_order(SimMarket::spot, "NEW");
  const json orders = json::array({{{"symbol", "BTCUSDT"}, {"orderId", spot_open_}, {"marketType", "spot"}},
                                   {{"symbol", "BTCUSDT"}, {"orderId", futures_open_}},
                                   {{"symbol", "BTCUSDT"}, {"orderId", second_spot}, {"marketType", "futures"}}});
  const ProcessResult r = run_script(save_keys() + line("set_market_type", {{"marketType", "spot"}}) +
                                     line("cancel_futures_orders_bulk", {{"userCode", "U1"}, {"orders", orders}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 3u) << r.out;
  const json& result = answers[2]["ok"];
  EXPECT_EQ(result["deletedCount"], 2) << answers[2];
  EXPECT_EQ(result["total"], 3);
  // The spot order named as a futures one is looked for on futures, and not found there.
  ASSERT_EQ(result["failures"].size(), 1u) << result;
  EXPECT_EQ(result["failures"][0]["orderId"], second_spot);
  EXPECT_FALSE(open(SimMarket::spot, spot_open_));
  EXPECT_FALSE(open(SimMarket::futures, futures_open_));
  EXPECT_TRUE(open(SimMarket::spot, second_spot));
  const std::vector<std::string> expected = {"DELETE /api/v3/order", "DELETE /fapi/v1/order", "DELETE /fapi/v1/order"};
  EXPECT_EQ(order_routes(), expected);
}

}  // namespace desktop_order_market_process_test
}  // namespace quorvel::testing
