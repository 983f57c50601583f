// The order replacement, the panic actions and the precision reads through quorvel-invoke
// as a real process, against the exchange simulator over TLS, with the user's keys saved by
// the program's own command: a replacement and a refused one, the panic cancel and close of
// a hedge account with their reports, a spot sale floored to the step, a filter the exchange
// changed between two runs, and a ban under which no replacement leaves the program; a cancel
// whose answer failed read back and the original's fate said, a replacement under the least
// order value refused before the cancel, and a panic that acts on the positions as they are
// now and reports what is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_trading_modify_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kUser = "TRADER7";
// Bounds for a broken run only: every wait below ends on an answer or the exit.
constexpr auto kRunBound = 90s;

std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

class TradingModifyProcess : public ::testing::Test {
 protected:
  void SetUp() override { sim_.add_api_key(kApiKey, kSecret); }

  ProcessOptions options(const std::vector<std::string>& args) const {
    ProcessOptions o = invoke_options(sim_, dir_.path(), args);
    o.env["XDG_DATA_HOME"] = (dir_ / "share").string();
    o.env["HOME"] = (dir_ / "home").string();
    o.timeout = kRunBound;
    return o;
  }

  // The user's keys are saved first; the answers after that line are returned.
  std::vector<json> run_script(const std::string& text) {
    const fs::path file = dir_ / "script.txt";
    std::ofstream(file, std::ios::trunc)
        << line("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecret}}) << text;
    const ProcessResult r = run_process(built_program("tests/quorvel-invoke"), options({"--script", file.string()}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    std::vector<json> answers = answers_of(r.out);
    EXPECT_FALSE(answers.empty()) << r.err;
    if (answers.empty()) return answers;
    EXPECT_EQ(answers[0], (json{{"ok", "User API credentials saved"}})) << r.err;
    answers.erase(answers.begin());
    last_err_ = r.err;
    return answers;
  }

  std::int64_t resting(const std::string& symbol, const std::string& side, double qty, double price) {
    SimOrder o;
    o.symbol = symbol;
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    return sim_.add_order(o);
  }

  static json modify(std::int64_t order_id, double quantity, double price) {
    return {{"userCode", kUser}, {"symbol", "BTCUSDT"}, {"orderId", order_id}, {"side", "BUY"},
            {"price", price},    {"quantity", quantity}, {"newClientOrderId", "desk-replace-1"}};
  }

  std::size_t sent(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : sim_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  TempDir dir_;
  ExchangeSim sim_;
  std::string last_err_;
};

TEST_F(TradingModifyProcess, ReplacementAndPanicActionsAnswerWhatTheExchangeDid) {
  sim_.set_price("BTCUSDT", 65000);
  sim_.set_price("ETHUSDT", 3500);
  const std::int64_t kept = resting("BTCUSDT", "BUY", 0.002, 59000);
  const std::int64_t filled = resting("BTCUSDT", "BUY", 0.002, 58000);
  ASSERT_TRUE(sim_.fill_order(SimMarket::futures, filled));
  resting("ETHUSDT", "SELL", 0.01, 4000);
  sim_.set_hedge_mode(true);
  sim_.set_futures_position("BTCUSDT", "LONG", 0.5, 60000);
  sim_.set_futures_position("BTCUSDT", "SHORT", -0.2, 61000);

  const std::vector<json> answers = run_script(
      line("modify_futures_order", modify(kept, 0.003, 60000)) +
      line("modify_futures_order", modify(filled, 0.003, 60000)) +
      line("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}}) +
      line("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}}) +
      line("panic_close_all_positions", {{"userCode", "SOMEONE"}, {"marketType", "futures"}}));
  ASSERT_EQ(answers.size(), 5u) << last_err_;

  // The replacement: cancelled first, then the new order in hedge form (a buy opens LONG).
  const json& replaced = answers[0]["ok"];
  ASSERT_TRUE(replaced.is_object()) << answers[0];
  EXPECT_EQ(replaced["clientOrderId"], "desk-replace-1");
  EXPECT_EQ(replaced["positionSide"], "LONG");
  EXPECT_EQ(sim_.order(SimMarket::futures, kept)->status, "CANCELED");

  // A filled order cannot be cancelled: nothing is posted for it.
  const std::string refused = answers[1].value("error", "");
  EXPECT_EQ(refused.rfind("Failed to modify order: Orijinal emir (" + std::to_string(filled) +
                              ") Binance üzerinde iptal edilemedi: Order cancellation failed: 400 Bad Request",
                          0),
            0u)
      << answers[1];
  EXPECT_NE(refused.find("Yeni emir kesinlikle post edilmedi."), std::string::npos);
  EXPECT_EQ(sent("POST", "/fapi/v1/order"), 3u);  // the replacement and the two closes

  // The panic cancel: the replacement and the ETH order, one cancel-all per symbol.
  EXPECT_EQ(answers[2], (json{{"ok",
                               {{"cancelled", 2}, {"errors", json::array()}, {"failed", 0}, {"ok", true},
                                {"remaining", json::array()}, {"symbols", 2}}}}));
  EXPECT_TRUE(sim_.open_orders(SimMarket::futures).empty());
  // The panic close: both legs with their position side.
  EXPECT_EQ(answers[3],
            (json{{"ok", {{"closed", 2}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}}}}));
  for (const char* leg : {"LONG", "SHORT"}) EXPECT_DOUBLE_EQ(sim_.position("BTCUSDT", leg).value_or(SimPosition{}).amount, 0) << leg;
  EXPECT_EQ(answers[4], (json{{"error", "API credentials not found. Please set your API keys first."}}));
}

TEST_F(TradingModifyProcess, SpotSaleAndPrecisionFollowTheExchangesFilters) {
  sim_.set_spot_balance("BTC", 0.0123456);
  sim_.set_spot_balance("ETH", 0.000005);
  ASSERT_TRUE(sim_.set_symbol_filters(SimMarket::spot, "BTCUSDT", "0.01", "0.0001"));
  std::vector<json> answers = run_script(
      line("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "spot"}}) +
      line("get_asset_precision", {{"symbol", "btcusdt"}}) +
      line("preload_asset_precisions", {{"symbols", {"BTCUSDT", "ZZZUSDT"}}}) +
      line("get_asset_precision", {{"symbol", "ZZZUSDT"}}));
  ASSERT_EQ(answers.size(), 4u) << last_err_;
  EXPECT_EQ(answers[0],
            (json{{"ok", {{"closed", 1}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}}}}));
  const auto sales = sim_.orders(SimMarket::spot);
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_DOUBLE_EQ(sales[0].orig_qty, 0.0123);
  // The shared client keeps the market the last command named: the spot rules.
  EXPECT_EQ(answers[1], (json{{"ok", {0.01, 0.0001}}}));
  EXPECT_EQ(answers[2], (json{{"ok", nullptr}}));
  EXPECT_EQ(answers[3], (json{{"error", "Symbol ZZZUSDT not found in exchange info"}}));
  EXPECT_NE(last_err_.find("✅ Precision preload tamamlandı: 0/2 asset"), std::string::npos) << last_err_;

  // The exchange changes the step; the next run's orders and reads use the new one.
  ASSERT_TRUE(sim_.set_symbol_filters(SimMarket::futures, "BTCUSDT", "0.10", "0.01"));
  const std::int64_t kept = resting("BTCUSDT", "BUY", 0.01, 59000);
  answers = run_script(line("get_asset_precision", {{"symbol", "BTCUSDT"}}) +
                       line("modify_futures_order", modify(kept, 0.123, 60000)));
  ASSERT_EQ(answers.size(), 2u) << last_err_;
  EXPECT_EQ(answers[0], (json{{"ok", {0.1, 0.01}}}));
  EXPECT_EQ(answers[1]["ok"]["origQty"], "0.12") << answers[1];
}

TEST_F(TradingModifyProcess, UnderABanNoReplacementLeavesTheProgram) {
  const std::int64_t kept = resting("BTCUSDT", "BUY", 0.002, 59000);
  sim_.set_ip_ban(sim_.now_ms() + 600'000);
  const std::vector<json> answers = run_script(line("get_asset_precision", {{"symbol", "BTCUSDT"}}) +
                                               line("modify_futures_order", modify(kept, 0.003, 60000)));
  ASSERT_EQ(answers.size(), 2u) << last_err_;
  EXPECT_EQ(answers[0].value("error", "").rfind("Exchange info API request failed: 418 ", 0), 0u) << answers[0];
  EXPECT_EQ(answers[1].value("error", "").rfind("Failed to modify order: 🚫 SYSTEM BANNED! Remaining time: ", 0), 0u)
      << answers[1];
  EXPECT_EQ(sent("DELETE", "/fapi/v1/order"), 0u);
  EXPECT_EQ(sim_.order(SimMarket::futures, kept)->status, "NEW");
}

TEST_F(TradingModifyProcess, ACancelThatFailedIsReadBackAndTheAnswerSaysWhatTheExchangeHolds) {
  sim_.set_price("BTCUSDT", 65000);
  const std::int64_t lost_answer = resting("BTCUSDT", "BUY", 0.002, 59000);
  const std::int64_t refused_cancel = resting("BTCUSDT", "BUY", 0.002, 58000);
  const std::int64_t too_small = resting("BTCUSDT", "BUY", 0.002, 57000);
  // The first cancel is done but answered with a 5xx; the second is refused with one.
  sim_.script_fault(SimFault::error(503, -1000, "Unknown error, please check your request or try again later.")
                        .processed()
                        .on("/fapi/v1/order", "DELETE"));
  std::vector<json> answers = run_script(line("modify_futures_order", modify(lost_answer, 0.002, 60000)));
  sim_.script_fault(SimFault::error(503, -1000, "Internal error; unable to process your request. Please try again.")
                        .on("/fapi/v1/order", "DELETE"));
  const std::vector<json> second = run_script(line("modify_futures_order", modify(refused_cancel, 0.002, 60100)) +
                                              line("modify_futures_order", modify(too_small, 0.002, 71.5)));
  answers.insert(answers.end(), second.begin(), second.end());
  ASSERT_EQ(answers.size(), 3u) << last_err_;

  // Cancelled after all (the read shows it): replaced at the new price.
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_EQ(answers[0]["ok"]["price"], "60000.00");
  EXPECT_EQ(sim_.order(SimMarket::futures, lost_answer)->status, "CANCELED");
  // Not cancelled: nothing posted, and the answer says it is still open.
  EXPECT_EQ(answers[1].value("error", ""),
            "Failed to modify order: Orijinal emir (" + std::to_string(refused_cancel) +
                ") Binance üzerinde iptal edilemedi: Order cancellation failed: 503 Service Unavailable "
                "{\"code\":-1000,\"msg\":\"Internal error; unable to process your request. Please try again.\"}. Yeni "
                "emir kesinlikle post edilmedi. The original order (" +
                std::to_string(refused_cancel) + ") is still open (status NEW).")
      << answers[1];
  // Under the least order value: refused before the cancel, the original untouched.
  EXPECT_EQ(answers[2].value("error", ""),
            "Failed to modify order: The new order's value 0.143 USDT (0.002 x 71.5) is under the exchange's least "
            "order value of 5 USDT, and its quantity is not raised: nothing was cancelled, the original order (" +
                std::to_string(too_small) + ") is still open")
      << answers[2];

  // What the exchange holds: the two originals not replaced, and one new order at 60000.
  std::vector<std::pair<double, double>> open;
  for (const SimOrder& o : sim_.open_orders(SimMarket::futures, "BTCUSDT")) open.emplace_back(o.price, o.orig_qty);
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::pair<double, double>>{{57000, 0.002}, {58000, 0.002}, {60000, 0.002}}));
  EXPECT_EQ(sent("POST", "/fapi/v1/order"), 1u);
  EXPECT_EQ(sent("DELETE", "/fapi/v1/order"), 2u);
}

TEST_F(TradingModifyProcess, APanicClosesThePositionsAsTheyAreNowAndReportsWhatIsLeft) {
  sim_.set_price("BTCUSDT", 65000);
  sim_.set_price("ETHUSDT", 3500);
  sim_.set_futures_position("BTCUSDT", "BOTH", 0.002, 64000);
  ProcessOptions o = options({"--script", "-"});
  o.keep_stdin_open = true;
  ChildProcess tool(built_program("tests/quorvel-invoke"), o);
  // A smart order reads the positions, which the client keeps for a moment.
  tool.write_input(line("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecret}}) +
                   line("create_futures_limit_order_smart", {{"userCode", kUser}, {"symbol", "ETHUSDT"},
                                                             {"userDirection", "buy"}, {"quantity", 0.01},
                                                             {"price", 3000}, {"isSymbolChecked", true}}));
  ASSERT_TRUE(eventually([&] { return answers_of(tool.out_so_far()).size() >= 2; }, kRunBound)) << tool.err_so_far();
  // Right after, the position grows, and an ETH position appears whose close is executed but
  // answered as refused.
  sim_.set_futures_position("BTCUSDT", "BOTH", 0.007, 64000);
  sim_.set_futures_position("ETHUSDT", "BOTH", 0.05, 3400);
  sim_.script_fault(SimFault::exchange_error(-2022).processed().after(1).on("/fapi/v1/order", "POST"));
  tool.write_input(line("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}}));
  tool.close_input();
  const ProcessResult r = tool.wait(kRunBound);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 3u) << r.out;
  const json& report = answers[2]["ok"];
  ASSERT_TRUE(report.is_object()) << answers[2];
  EXPECT_EQ(report["closed"], 1);
  EXPECT_EQ(report["failed"], 1);
  ASSERT_EQ(report["errors"].size(), 1u) << report;
  EXPECT_NE(report["errors"][0].get<std::string>().find(" LONG: Market order failed: 400 Bad Request "),
            std::string::npos)
      << report;
  // Nothing is left, so the panic did what it was for.
  EXPECT_EQ(report["remaining"], json::array());
  EXPECT_EQ(report["ok"], true);
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"})
    EXPECT_DOUBLE_EQ(sim_.position(symbol, "BOTH").value_or(SimPosition{}).amount, 0) << symbol;
  EXPECT_EQ(sent("POST", "/fapi/v1/order"), 3u);  // the smart order and one close per position
}

TEST_F(TradingModifyProcess, APanicThatCannotCloseEverythingSaysWhatIsLeft) {
  sim_.set_price("BTCUSDT", 65000);
  sim_.set_futures_position("BTCUSDT", "BOTH", 0.003, 64000);
  sim_.script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  const std::vector<json> answers =
      run_script(line("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}}));
  ASSERT_EQ(answers.size(), 1u) << last_err_;
  const json& report = answers[0]["ok"];
  ASSERT_TRUE(report.is_object()) << answers[0];
  EXPECT_EQ(report["closed"], 0);
  EXPECT_EQ(report["failed"], 1);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["remaining"],
            (json::array({{{"positionSide", "LONG"}, {"quantity", 0.003}, {"symbol", "BTCUSDT"}}})));
  EXPECT_DOUBLE_EQ(sim_.position("BTCUSDT", "BOTH").value_or(SimPosition{}).amount, 0.003);
}

}  // namespace desktop_trading_modify_process_test
}  // namespace quorvel::testing
