// The order replacement, the panic actions and the precision reads through quorvel-invoke
// as a real process, against the exchange simulator over TLS, with the user's keys saved by
// the program's own command: a replacement and a refused one, the panic cancel and close of
// a hedge account with their reports, a spot sale floored to the step, a filter the exchange
// changed between two runs, and a ban under which no replacement leaves the program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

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
  EXPECT_EQ(answers[2], (json{{"ok", {{"cancelled", 2}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"symbols", 2}}}}));
  EXPECT_TRUE(sim_.open_orders(SimMarket::futures).empty());
  // The panic close: both legs with their position side.
  EXPECT_EQ(answers[3], (json{{"ok", {{"closed", 2}, {"errors", json::array()}, {"failed", 0}, {"ok", true}}}}));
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
  EXPECT_EQ(answers[0], (json{{"ok", {{"closed", 1}, {"errors", json::array()}, {"failed", 0}, {"ok", true}}}}));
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

}  // namespace
}  // namespace quorvel::testing
