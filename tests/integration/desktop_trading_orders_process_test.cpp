// The desktop program's order entry through quorvel-invoke as a real process, against the
// exchange simulator over TLS, with the users' keys saved by the program's own command: each
// user's orders signed with that user's keys, a user without keys refused, the volume ceiling
// and the minimum value, a refused smart order sent again, the market order's reduce-only
// form, the clock and market commands and the ban refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

constexpr const char* kKeyA = "aKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefA";
constexpr const char* kSecretA = "aSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abA";
constexpr const char* kKeyB = "bKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefB";
constexpr const char* kSecretB = "bSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abB";
// Bound for a broken run only: the run ends when its script has.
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

std::map<std::string, std::string> params_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  for (const std::string& part : {r.query, r.body}) {
    std::istringstream in(part);
    for (std::string pair; std::getline(in, pair, '&');) {
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  return out;
}

class TradingOrdersProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_api_key(kKeyA, kSecretA);
    sim_.add_api_key(kKeyB, kSecretB);
  }

  ProcessResult run_script(const std::string& text) {
    ProcessOptions o = invoke_options(sim_, dir_.path());
    o.timeout = kRunBound;
    return run_invoke_script(std::move(o), dir_.path(), text);
  }

  static std::string save_keys() {
    return line("save_user_api_credentials", {{"userCode", "USR_A"}, {"apiKey", kKeyA}, {"secretKey", kSecretA}}) +
           line("save_user_api_credentials", {{"userCode", "USR_B"}, {"apiKey", kKeyB}, {"secretKey", kSecretB}});
  }

  // The order requests the exchange received, oldest first.
  std::vector<RecordedRequest> order_posts(const std::string& path = "/fapi/v1/order") const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : sim_.requests())
      if (r.method == "POST" && r.path == path) out.push_back(std::move(r));
    return out;
  }

  TempDir dir_;
  ExchangeSim sim_;
};

TEST_F(TradingOrdersProcess, EachUsersOrdersAreSignedWithThatUsersKeys) {
  json smart_a = {{"userCode", "USR_A"}, {"symbol", "btc"},  {"userDirection", "ALIŞ"}, {"quantity", 0.1},
                  {"price", 100},        {"isSymbolChecked", true}, {"clientOrderId", "A_1"}};
  json smart_b = {{"userCode", "USR_B"}, {"symbol", "ETHUSDT"}, {"userDirection", "sell"}, {"quantity", 0.01},
                  {"price", 9000},       {"marketType", "futures"}, {"isSymbolChecked", true}, {"clientOrderId", "B_1"}};
  json limit_a = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1},
                  {"price", 101},        {"clientOrderId", "A_2"}};
  json limit_z = limit_a;
  limit_z["userCode"] = "USR_Z";
  json market_b = {{"userCode", "USR_B"}, {"symbol", "BTCUSDT"}, {"side", "buy"}, {"quantity", 0.0014},
                   {"reduceOnly", nullptr}};
  // The same smart order again right after the first (well within 3 s) is the duplicate:
  // answered, not sent.
  const ProcessResult r = run_script(save_keys() + line("create_futures_limit_order_smart", smart_a) +
                                     line("create_futures_limit_order_smart", smart_a) +
                                     line("create_futures_limit_order_smart", smart_b) +
                                     line("create_futures_limit_order", limit_a) +
                                     line("create_futures_limit_order", limit_z) +
                                     line("create_futures_market_order", market_b));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 8u) << r.out;
  EXPECT_EQ(answers[0], (json{{"ok", "User API credentials saved"}})) << r.err;
  for (std::size_t i : {2u, 4u, 5u}) {
    ASSERT_TRUE(answers[i].contains("ok")) << answers[i];
    EXPECT_NE(answers[i]["ok"]["orderId"], 0) << answers[i];
    EXPECT_EQ(answers[i]["ok"]["status"], "NEW") << answers[i];
  }
  EXPECT_EQ(answers[2]["ok"]["symbol"], "BTCUSDT");
  EXPECT_EQ(answers[3]["ok"]["orderId"], 0) << answers[3];
  EXPECT_EQ(answers[3]["ok"]["status"], "NEW") << answers[3];
  EXPECT_EQ(answers[6], (json{{"error", "no exchange keys saved for USR_Z"}}));
  EXPECT_EQ(answers[7]["ok"]["type"], "MARKET") << answers[7];

  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 4u);
  const char* expected_keys[] = {kKeyA, kKeyB, kKeyA, kKeyB};
  for (std::size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(posts[i].header("X-MBX-APIKEY"), expected_keys[i]) << i;
  EXPECT_EQ(params_of(posts[3]).count("reduceOnly"), 0u);
  EXPECT_EQ(params_of(posts[3])["quantity"], "0.001");
  EXPECT_EQ(sim_.counters().bad_signatures, 0u);
  EXPECT_EQ(r.err.find(kSecretA), std::string::npos);
  EXPECT_EQ(r.err.find(kSecretB), std::string::npos);
}

TEST_F(TradingOrdersProcess, CeilingMinimumValueRefusalRetryClockMarketAndBan) {
  // The first order POST is refused by the exchange; the same smart order after it is sent.
  sim_.script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  json retried = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "buy"},
                  {"quantity", 0.1},     {"price", 70},         {"isSymbolChecked", true}};
  json ceiling = {{"userCode", "USR_A"}, {"symbol", "ETHUSDT"}, {"userDirection", "buy"},
                  {"quantity", 0.01},    {"price", 2000}};
  json small = {{"userCode", "USR_A"}, {"symbol", "BNBUSDT"}, {"userDirection", "buy"},
                {"quantity", 0.001},   {"price", 600},        {"isSymbolChecked", true}};
  json spot_limit = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 100}};
  json market = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.001}};
  const std::int64_t ban_end = sim_.now_ms() + 600'000;
  const ProcessResult r = run_script(
      save_keys() + line("create_futures_limit_order_smart", retried) + line("create_futures_limit_order_smart", retried) +
      line("create_futures_limit_order_smart", ceiling) + line("create_futures_limit_order_smart", small) +
      line("get_server_time") + line("get_binance_server_time") + line("set_market_type", {{"marketType", "spot"}}) +
      line("create_futures_limit_order", spot_limit) + line("set_backend_ban_until", {{"banUntil", ban_end}}) +
      line("create_futures_market_order", market));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 12u) << r.out;
  const std::string refused = answers[2].value("error", "");
  EXPECT_EQ(refused.rfind("Failed to create smart limit order: Order creation failed: 400 Bad Request ", 0), 0u)
      << answers[2];
  EXPECT_NE(answers[3]["ok"]["orderId"], 0) << answers[3];
  EXPECT_EQ(answers[4], (json{{"error",
                               "🚫 STRICT-BLOCK (Desktop Backend): Yakın takip dışı asset (ETHUSDT) otomatik limit emir "
                               "hacmi (20.00 USDT), 1/10 üst sınırını (16.00 USDT) aşıyor."}}));
  EXPECT_NE(answers[5]["ok"]["orderId"], 0) << answers[5];
  EXPECT_TRUE(answers[6]["ok"]["serverTime"].is_number_integer()) << answers[6];
  EXPECT_TRUE(answers[7]["ok"].is_number_integer()) << answers[7];
  EXPECT_EQ(answers[8], (json{{"ok", nullptr}}));
  EXPECT_NE(answers[9]["ok"]["orderId"], 0) << answers[9];
  const std::string banned = answers[11].value("error", "");
  EXPECT_EQ(banned.rfind("API ban aktif. ", 0), 0u) << answers[11];

  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 3u);  // the refused one, its retry, the raised small order
  EXPECT_EQ(params_of(posts[2])["quantity"], "0.01");
  ASSERT_EQ(order_posts("/api/v3/order").size(), 1u);
  EXPECT_EQ(params_of(order_posts("/api/v3/order")[0]).count("positionSide"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
