// The history commands of the trading family through quorvel-invoke as a real process,
// against the exchange simulator over TLS, with the user's key file in the run's data folder:
// one order, orders since a point, merged trades, the bulk statistics, discovery and the
// traded symbols, a ban from the exchange in the middle of a bulk walk, and the clock offset
// one command learned serving the next.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credential_manager.hpp"
#include "platform/user_seal.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_trading_history_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr std::int64_t kDayMs = 86'400'000;
// Bound for a broken run only: every run ends when its script has.
constexpr auto kRunBound = 120s;

std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

std::string line(const std::string& command, const json& args) { return command + " " + args.dump() + "\n"; }

class TradingHistoryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_api_key(kApiKey, kSecret);
    // The user's key file where the run will look: the same data folders in this process.
    const fs::path data = dir_ / "data";
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
                                           std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                           std::pair{"XDG_STATE_HOME", "state"}}) {
      fs::create_directories(data / folder);
      fs::permissions(data / folder, fs::perms::owner_all, fs::perm_options::replace);
      env_.set(variable, (data / folder).string());
    }
    env_.set("QUORVEL_SECRET_SERVICE", "off");
    platform::set_user_seal(nullptr);
    ASSERT_TRUE(credential_manager::save_user_credentials("U1", kApiKey, kSecret));
  }

  ProcessResult run_script(const std::string& text) {
    ProcessOptions o = invoke_options(sim_, dir_.path());
    o.timeout = kRunBound;
    return run_invoke_script(std::move(o), dir_.path(), text);
  }

  void add_fill(const std::string& symbol, std::int64_t order_id, const std::string& side, double qty, double price,
                std::int64_t time) {
    SimTrade t;
    t.symbol = symbol;
    t.order_id = order_id;
    t.side = side;
    t.qty = qty;
    t.price = price;
    t.time = time;
    sim_.add_trade(t);
  }

  TempDir dir_;
  ScopedEnv env_;
  ExchangeSim sim_;
};

TEST_F(TradingHistoryProcess, HistoryCommandsAnswerThroughTheProgramsDispatcher) {
  const std::int64_t now = sim_.now_ms();
  add_fill("BTCUSDT", 501, "BUY", 1, 10, now - kDayMs);
  add_fill("BTCUSDT", 501, "BUY", 1, 10, now - kDayMs + 1);
  add_fill("BTCUSDT", 501, "BUY", 2, 13, now - kDayMs + 2);
  add_fill("BTCUSDT", 502, "SELL", 1, 12, now - 30 * kDayMs);  // outside the 28 days
  SimOrder order;
  order.symbol = "BTCUSDT";
  order.side = "SELL";
  order.status = "FILLED";
  order.price = 100;
  order.orig_qty = 1;
  order.executed_qty = 1;
  order.cum_quote = 100;
  order.reduce_only = true;
  order.time = now - 1000;
  const std::int64_t id = sim_.add_order(order);
  sim_.add_income({"ETHUSDT", "REALIZED_PNL", 1.0, "USDT", now - kDayMs, 0});
  sim_.set_spot_balance("BNB", 1);

  const ProcessResult r = run_script(
      line("get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", id}}) +
      line("get_futures_all_orders_with_start_time", {{"userCode", "U1"}, {"symbols", {"BTCUSDT"}}}) +
      line("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}}) +
      line("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT"}}}) +
      line("discover_traded_symbols", {{"userCode", "U1"}}) +
      line("get_traded_symbols", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbolContains", "BTC"}}) +
      line("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "btc"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 7u) << r.out;

  const json& single = answers[0]["ok"];
  EXPECT_EQ(single["orderId"], id);
  EXPECT_EQ(single["reduceOnly"], true);

  ASSERT_EQ(answers[1]["ok"].size(), 1u) << answers[1];
  EXPECT_EQ(answers[1]["ok"][0]["orderId"], id);

  const json& merged = answers[2]["ok"];
  ASSERT_EQ(merged.size(), 1u) << merged;
  EXPECT_EQ(merged[0]["quantity"], 4.0);
  EXPECT_EQ(merged[0]["price"], 11.5);
  EXPECT_EQ(merged[0]["trade_count"], 3);

  EXPECT_EQ(answers[3]["ok"]["BTCUSDT"]["avgBuyPrice"], 11.5);
  EXPECT_EQ(answers[3]["ok"]["BTCUSDT"]["sellQtyTotal"], nullptr);

  EXPECT_EQ(answers[4]["ok"]["futures"], json({"ETHUSDT"}));
  EXPECT_EQ(answers[4]["ok"]["spot"], json({"BNBUSDT"}));
  EXPECT_EQ(answers[5]["ok"], json({"BTCUSDT"}));
  EXPECT_EQ(answers[6]["ok"].size(), 1u) << answers[6];
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
}

TEST_F(TradingHistoryProcess, AnExchangeBanInTheBulkWalkIsTheAnswerNotEmptyStatistics) {
  add_fill("BTCUSDT", 501, "BUY", 1, 10, sim_.now_ms() - kDayMs);
  sim_.script_fault(SimFault::banned(sim_.now_ms() + 120'000).on("/fapi/v1/userTrades").after(2));
  const ProcessResult r = run_script(
      line("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT"}}}) +
      line("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "ETHUSDT"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 2u) << r.out;
  const std::string first = answers[0].value("error", "");
  EXPECT_EQ(first.rfind("Failed to get filled order stats for BTCUSDT: API request failed: {\"code\":-1003", 0), 0u)
      << answers[0];
  // The ban the first call met reached the order manager: the next command is refused by
  // its ban guard before any request.
  const std::string second = answers[1].value("error", "");
  EXPECT_EQ(second.rfind("🚫 API ban aktif. 1 dakika ", 0), 0u) << answers[1];
  EXPECT_NE(r.err.find("event api-banned "), std::string::npos) << r.err;
}

// A symbol the exchange does not know (-1121: delisted, or never listed) is left out and named
// in the log, so one delisted asset among the sessions does not keep the history unreadable;
// any other refusal makes the answer a failure naming the symbol (the history would otherwise
// look whole without it). Every symbol is still asked, and a symbol that carries query text is
// sent as one symbol.
TEST_F(TradingHistoryProcess, AnOrderListTheExchangeRefusesFailsTheCallButAnUnknownSymbolIsLeftOut) {
  SimOrder order;
  order.symbol = "BTCUSDT";
  order.side = "BUY";
  order.status = "FILLED";
  order.price = 100;
  order.orig_qty = 1;
  order.executed_qty = 1;
  order.time = sim_.now_ms() - 1000;
  sim_.add_order(order);
  const std::string no_key = R"(401 Unauthorized {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})";
  const struct {
    std::vector<std::string> symbols;
    std::optional<SimFault> fault;  // on the first allOrders request
    std::size_t orders;             // when the answer is a list
    std::string error;              // when it is a failure
    std::string left_out;           // the warning naming the symbols the exchange does not know
  } cases[] = {
      {{"BTCUSDT", "NOPEUSDT"}, std::nullopt, 1, "", R"(1 of 2 symbols unknown to the exchange left out: ["NOPEUSDT"])"},
      {{"NOPEUSDT", "BTC&limit=1"}, std::nullopt, 0, "",
       R"(2 of 2 symbols unknown to the exchange left out: ["NOPEUSDT","BTC&limit=1"])"},
      // The exchange no longer lists a symbol it still holds orders of (delisted).
      {{"BTCUSDT", "ETHUSDT"}, SimFault::exchange_error(-1121), 0, "",
       R"(1 of 2 symbols unknown to the exchange left out: ["BTCUSDT"])"},
      {{"BTCUSDT", "NOPEUSDT"}, SimFault::exchange_error(-2015), 0,
       "Failed to get all orders: allOrders API request refused for 1 of 2 symbols: BTCUSDT: " + no_key,
       R"(1 of 2 symbols unknown to the exchange left out: ["NOPEUSDT"])"},
  };
  for (const auto& c : cases) {
    sim_.rest_server().clear_requests();
    if (c.fault) sim_.script_fault(c.fault->on("/fapi/v1/allOrders"));
    const ProcessResult r = run_script(
        line("get_futures_all_orders_with_start_time", {{"userCode", "U1"}, {"symbols", c.symbols}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> answers = answers_of(r.out);
    ASSERT_EQ(answers.size(), 1u) << r.out;
    if (c.error.empty()) {
      ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
      EXPECT_EQ(answers[0]["ok"].size(), c.orders) << answers[0];
    } else {
      EXPECT_EQ(answers[0], (json{{"error", c.error}})) << answers[0];
    }
    EXPECT_NE(r.err.find(c.left_out), std::string::npos) << r.err;
    EXPECT_EQ(sim_.request_count("/fapi/v1/allOrders"), c.symbols.size());
  }
}

// The machine's clock 3 s ahead of the exchange's (beyond the 1 s the exchange allows): the
// first command meets the timestamp refusal, resynchronises and retries; the commands after it
// sign with the offset it learned, with no server time request and no refusal of their own.
TEST_F(TradingHistoryProcess, AClockLearnedInOneCommandSignsTheNextCommands) {
  sim_.set_clock_skew(-3s);
  add_fill("BTCUSDT", 501, "BUY", 1, 10, sim_.now_ms() - kDayMs);
  sim_.rest_server().clear_requests();
  const json orders_args = {{"userCode", "U1"}, {"symbols", {"BTCUSDT"}}};
  const ProcessResult r = run_script(line("get_futures_all_orders_with_start_time", orders_args) +
                                     line("get_futures_all_orders_with_start_time", orders_args) +
                                     line("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 3u) << r.out;
  for (const json& answer : answers) EXPECT_TRUE(answer.contains("ok")) << answer;
  ASSERT_EQ(answers[2]["ok"].size(), 1u) << answers[2];

  EXPECT_EQ(sim_.counters().timestamp_errors, 1u);
  EXPECT_EQ(sim_.request_count("/fapi/v1/time"), 1u);
  // The first command's refused request and its retry, then one request of the second.
  EXPECT_EQ(sim_.request_count("/fapi/v1/allOrders"), 3u);
  std::size_t time_at = 0;
  const std::vector<RecordedRequest> requests = sim_.requests();
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i].path == "/fapi/v1/time") time_at = i;
  // Only the first command's first request came before the resynchronisation.
  EXPECT_EQ(time_at, 1u);
  EXPECT_EQ(requests.front().path, "/fapi/v1/allOrders");
}

// A user the commands name without a key file of their own, while another account's keys
// lie in the shared file and in another user's file: every command that names a user refuses
// with a clear error, and nothing signed with another account's key reaches the exchange.
TEST_F(TradingHistoryProcess, ANamedUserWithoutKeysIsRefusedByEveryCommandAndNoOtherKeySigns) {
  constexpr const char* kOtherKey = "oKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
  constexpr const char* kOtherSecret = "oSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
  sim_.add_api_key(kOtherKey, kOtherSecret);
  ASSERT_TRUE(credential_manager::save_credentials(kOtherKey, kOtherSecret));
  add_fill("BTCUSDT", 501, "BUY", 1, 10, sim_.now_ms() - kDayMs);
  const json u2 = {{"userCode", "U2"}};
  auto with = [&](json extra) {
    json a = u2;
    a.update(extra);
    return a;
  };
  const std::string out = (dir_ / "out").string();
  fs::create_directories(dir_ / "out");
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"get_futures_order_history", with({{"symbol", "BTCUSDT"}})},
      {"get_futures_order_history", with({{"symbol", "BTCUSDT"}, {"marketType", "spot"}})},
      {"get_filled_order_history", with({{"symbol", "BTCUSDT"}})},
      {"get_futures_all_orders_with_start_time", with({{"symbols", {"BTCUSDT"}}})},
      {"get_futures_order", with({{"symbol", "BTCUSDT"}, {"orderId", 1}})},
      {"get_merged_user_trades", with({{"symbol", "BTCUSDT"}})},
      {"get_user_trades_all_from_id", with({{"marketType", "futures"}, {"symbol", "BTCUSDT"}})},
      {"get_filled_order_stats_bulk", with({{"symbols", {"BTCUSDT"}}})},
      {"get_filled_orders_and_stats_bulk", with({{"symbols", {"BTCUSDT"}}})},
      {"discover_traded_symbols", u2},
      {"get_traded_symbols", with({{"marketType", "futures"}})},
      {"export_trades_to_xlsx",
       with({{"selections", {{{"marketType", "futures"}, {"symbol", "BTCUSDT"}}}}, {"outputPath", out}})},
      {"create_futures_limit_order", with({{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 100}})},
      {"create_futures_limit_order_smart",
       with({{"symbol", "BTCUSDT"}, {"userDirection", "BUY"}, {"quantity", 0.01}, {"price", 100}})},
      {"create_futures_market_order", with({{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}})},
      {"modify_futures_order",
       with({{"symbol", "BTCUSDT"}, {"orderId", 1}, {"side", "BUY"}, {"price", 100}, {"quantity", 0.01}})},
      {"cancel_futures_order", with({{"symbol", "BTCUSDT"}, {"orderId", 1}})},
      {"cancel_futures_orders_bulk", with({{"orders", {{{"symbol", "BTCUSDT"}, {"orderId", 1}}}}})},
      {"panic_close_all_orders", with({{"marketType", "futures"}})},
      {"panic_close_all_positions", with({{"marketType", "futures"}})},
      {"get_futures_orders", u2},
      {"get_futures_positions", u2},
      {"get_futures_account_balance_summary", u2},
      {"get_futures_position_mode", u2},
      {"set_futures_position_mode", with({{"dual", true}})},
      {"create_binance_listen_key", u2},
      {"keepalive_binance_listen_key", with({{"listenKey", "lk"}})},
      {"close_binance_listen_key", with({{"listenKey", "lk"}})},
      {"connect_account_websocket", u2},
      {"fetch_binance_trc20_deposit_address", u2},
  };
  std::string script;
  for (const Case& c : cases) script += line(c.command, c.args);
  sim_.clear_request_log();
  const ProcessResult r = run_script(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), std::size(cases)) << r.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    ASSERT_TRUE(answers[i].contains("error")) << answers[i];
    const std::string error = answers[i]["error"].get<std::string>();
    // Said in words: the keys are missing (naming the user where the command's text does).
    const bool says_so = error.find("credentials not found") != std::string::npos ||
                         error.find("no exchange keys saved for U2") != std::string::npos ||
                         error.find("API credentials not set") != std::string::npos ||
                         error.find("API key bilgisi yok") != std::string::npos ||
                         error.find("No credentials found") != std::string::npos;
    EXPECT_TRUE(says_so) << error;
  }
  for (const RecordedRequest& q : sim_.requests()) {
    const std::optional<std::string> key = q.header("X-MBX-APIKEY");
    EXPECT_FALSE(key) << q.method << " " << q.target << " went out signed";
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_TRUE(sim_.orders(SimMarket::futures).empty());
}

}  // namespace desktop_trading_history_process_test
}  // namespace quorvel::testing
