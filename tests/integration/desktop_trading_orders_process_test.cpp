// The desktop program's order entry through quorvel-invoke as a real process, against the
// exchange simulator over TLS, with the users' keys saved by the program's own command: each
// user's orders signed with that user's keys, a user without keys refused, the volume ceiling
// and the minimum value, a refused smart order sent again, the market order's reduce-only
// form and its position side on a hedge account, the clock and market commands and the ban refusal, an order refused for the account's
// order count banning nothing; the smart order's direction words,
// the client order id and badge every order carries, a kept quantity refused rather than
// raised (with the replaced order's fate), an order of unknown outcome settled by its client
// order id, an order the gateway holds past the reads left unknown and never sent twice, and
// keys saved again or removed in the middle of a run reaching the next order.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
namespace desktop_trading_orders_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The two key pairs differ, so the X-MBX-APIKEY header of a recorded request tells whose keys were
// used. The simulator must hold the same pairs that the script saves through the program, which is
// why both sides take them from these constants.
constexpr const char* kKeyA = "aKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefA";
constexpr const char* kSecretA = "aSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abA";
constexpr const char* kKeyB = "bKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefB";
constexpr const char* kSecretB = "bSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abB";
// Bound for a broken run only: the run ends when its script has.
constexpr auto kRunBound = 120s;

// Reads the program's output as one JSON answer per line, in the order of the script's commands.
// The last argument of parse turns off exceptions: a line that is not JSON becomes a discarded
// value and keeps its place, so the indexes used by the tests still match the commands.
std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

// Builds one script line: the command's name, a space, its arguments as JSON and a newline. dump()
// without an indent stays on one line and escapes control characters, so a tab or newline inside
// an argument cannot split the command. A command without arguments gets an empty object.
std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

// Merges the parameters of the query and of the body into one map, since an order's fields may
// travel in either. Values stay as sent, with no percent-decoding. To show that a parameter was
// left out, use count: the [] operator gives an empty string both for an absent name and for an
// empty value.
std::map<std::string, std::string> params_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  // The body is read after the query, so a name present in both ends with the body's value. A
  // piece without an equals sign is dropped, and only the first one splits, so a value may contain
  // more of them.
  for (const std::string& part : {r.query, r.body}) {
    std::istringstream in(part);
    for (std::string pair; std::getline(in, pair, '&');) {
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  return out;
}

// Holds the exchange simulator and the program's directory for one test; GoogleTest builds a new
// fixture for each, so no order, key or fault carries over between tests. Within a test, the
// simulator is prepared first, the program then runs as a separate process, and the checks compare
// its answers with the requests and the book that the simulator recorded.
class TradingOrdersProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_api_key(kKeyA, kSecretA);
    sim_.add_api_key(kKeyB, kSecretB);
  }

  // Each call starts a new process on the same directory and simulator, so keys saved by one run
  // are still there for the next. The exit code is not checked here; the tests assert it before
  // they read the answers.
  ProcessResult run_script(const std::string& text) {
    ProcessOptions o = invoke_options(sim_, dir_.path());
    o.timeout = kRunBound;
    return run_invoke_script(std::move(o), dir_.path(), text);
  }

  // Gives two answers, one per save, so in a script that starts with these lines the answers to
  // the test's own commands begin at index 2.
  static std::string save_keys() {
    return line("save_user_api_credentials", {{"userCode", "USR_A"}, {"apiKey", kKeyA}, {"secretKey", kSecretA}}) +
           line("save_user_api_credentials", {{"userCode", "USR_B"}, {"apiKey", kKeyB}, {"secretKey", kSecretB}});
  }

  // The order requests the exchange received, oldest first.
  std::vector<RecordedRequest> order_posts(const std::string& path = "/fapi/v1/order") const {
    // The size of this list is how the tests prove that an order was not sent, since an answer
    // alone cannot show that. The default path is the futures one; spot orders go to another path
    // and have to be asked for by name.
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : sim_.requests())
      if (r.method == "POST" && r.path == path) out.push_back(std::move(r));
    return out;
  }

  TempDir dir_;
  ExchangeSim sim_;
};

// Answers 0 and 1 are the saves; 2 and 3 are the smart order and its duplicate, 4 is the other
// user's smart order, 5 the plain limit order, 6 the user without keys, 7 the market order.
// Interleaving the users in one process would expose a client that kept signing with the previous
// user's keys.
TEST_F(TradingOrdersProcess, EachUsersOrdersAreSignedWithThatUsersKeys) {
  // The short symbol is part of the case: it has to come back as BTCUSDT. The order is worth 0.1 x
  // 100 = 10 USDT and its price leaves it resting, hence the status NEW expected below.
  json smart_a = {{"userCode", "USR_A"}, {"symbol", "btc"},  {"userDirection", "ALIŞ"}, {"quantity", 0.1},
                  {"price", 100},        {"isSymbolChecked", true}, {"clientOrderId", "A_1"}};
  json smart_b = {{"userCode", "USR_B"}, {"symbol", "ETHUSDT"}, {"userDirection", "sell"}, {"quantity", 0.01},
                  {"price", 9000},       {"marketType", "futures"}, {"isSymbolChecked", true}, {"clientOrderId", "B_1"}};
  json limit_a = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1},
                  {"price", 101},        {"clientOrderId", "A_2"}};
  // A copy of an order that is accepted for USR_A, changed in the user alone, so missing keys are
  // the one reason left for its refusal.
  json limit_z = limit_a;
  limit_z["userCode"] = "USR_Z";
  // Two conversions are tested here: 0.0014 goes out as 0.001, cut down to the quantity step, and
  // a null reduceOnly leaves the parameter out of the request instead of sending it as some value.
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
  // The duplicate gets an answer in the form of a success, with status NEW but order id 0. The
  // zero id is what tells a caller that this answer stands for no new order on the exchange.
  EXPECT_EQ(answers[3]["ok"]["orderId"], 0) << answers[3];
  EXPECT_EQ(answers[3]["ok"]["status"], "NEW") << answers[3];
  EXPECT_EQ(answers[6], (json{{"error", "no exchange keys saved for USR_Z"}}));
  EXPECT_EQ(answers[7]["ok"]["type"], "MARKET") << answers[7];

  const std::vector<RecordedRequest> posts = order_posts();
  // Six order commands give four requests: the duplicate and the order of USR_Z never reach the
  // exchange.
  ASSERT_EQ(posts.size(), 4u);
  const char* expected_keys[] = {kKeyA, kKeyB, kKeyA, kKeyB};
  for (std::size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(posts[i].header("X-MBX-APIKEY"), expected_keys[i]) << i;
  EXPECT_EQ(params_of(posts[3]).count("reduceOnly"), 0u);
  EXPECT_EQ(params_of(posts[3])["quantity"], "0.001");
  // The header checked above shows just which key was named. The signature is made with the
  // secret, so a count of zero bad signatures is needed to show that key and secret came from the
  // same user.
  EXPECT_EQ(sim_.counters().bad_signatures, 0u);
  EXPECT_EQ(r.err.find(kSecretA), std::string::npos);
  EXPECT_EQ(r.err.find(kSecretB), std::string::npos);
}

// Answers: 0 save, 1 and 2 orders, 3 second save, 4 order, 5 delete, 6 the order without keys. The
// second save writes the user code in lower case while the orders use upper case; K_3 must still
// go out with the new key, so both spellings have to reach the same user's entry.
TEST_F(TradingOrdersProcess, KeysSavedAgainSignTheNextOrderOfTheSameRun) {
  // The program keeps a user's opened keys between orders; a save must reach the next order.
  auto smart = [](const char* id, double price) {
    // Every call passes its own price and client order id, so no order here is answered as a
    // duplicate of the one before. That matters because a duplicate would also send nothing and
    // would hide which keys were used.
    return json{{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "buy"}, {"quantity", 0.1},
                {"price", price},      {"isSymbolChecked", true}, {"clientOrderId", id}};
  };
  const ProcessResult r = run_script(
      line("save_user_api_credentials", {{"userCode", "USR_A"}, {"apiKey", kKeyA}, {"secretKey", kSecretA}}) +
      line("create_futures_limit_order_smart", smart("K_1", 100)) +
      line("create_futures_limit_order_smart", smart("K_2", 101)) +
      line("save_user_api_credentials", {{"userCode", "usr_a"}, {"apiKey", kKeyB}, {"secretKey", kSecretB}}) +
      line("create_futures_limit_order_smart", smart("K_3", 102)) +
      line("delete_user_api_credentials", {{"userCode", "USR_A"}}) +
      line("create_futures_limit_order_smart", smart("K_4", 103)));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 7u) << r.out;
  for (std::size_t i : {1u, 2u, 4u}) {
    ASSERT_TRUE(answers[i].contains("ok")) << answers[i];
    EXPECT_NE(answers[i]["ok"]["orderId"], 0) << answers[i];
  }
  // Once the keys are deleted the order must fail, even though the same process has just signed
  // with them. The three requests counted below confirm that it failed before anything was sent.
  ASSERT_TRUE(answers[6].contains("error")) << answers[6];
  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 3u);
  const char* expected_keys[] = {kKeyA, kKeyA, kKeyB};
  for (std::size_t i = 0; i < posts.size(); ++i) EXPECT_EQ(posts[i].header("X-MBX-APIKEY"), expected_keys[i]) << i;
  EXPECT_EQ(sim_.counters().bad_signatures, 0u);
}

// The order of the commands matters. The market type is switched to spot after the futures orders,
// because it applies to the commands that follow, and the ban is set just before the last order,
// because it refuses that order while the ones before it must go out.
TEST_F(TradingOrdersProcess, CeilingMinimumValueRefusalRetryClockMarketAndBan) {
  // The first order POST is refused by the exchange; the same smart order after it is sent.
  sim_.script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  // Worth 0.1 x 70 = 7 USDT, which lies between the least order value of 5 and the ceiling of 16,
  // so neither rule touches it. The scripted fault is the one reason for its first refusal.
  json retried = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "buy"},
                  {"quantity", 0.1},     {"price", 70},         {"isSymbolChecked", true}};
  // Worth 0.01 x 2000 = 20 USDT, above the 16.00 named in the refusal. It carries neither
  // isSymbolChecked nor isManualSource; the smart orders above 16 USDT that other tests expect to
  // be sent carry one of the two.
  json ceiling = {{"userCode", "USR_A"}, {"symbol", "ETHUSDT"}, {"userDirection", "buy"},
                  {"quantity", 0.01},    {"price", 2000}};
  // Worth 0.001 x 600 = 0.6 USDT, too little to place. This order does not ask for its quantity to
  // be kept, so it is raised and goes out as 0.01, worth 6 USDT.
  json small = {{"userCode", "USR_A"}, {"symbol", "BNBUSDT"}, {"userDirection", "buy"},
                {"quantity", 0.001},   {"price", 600},        {"isSymbolChecked", true}};
  // Names no market itself: the set_market_type command before it is what sends it to the spot
  // path.
  json spot_limit = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 100}};
  json market = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.001}};
  // Ten minutes ahead on the simulator's clock, longer than the bound of a run, so the ban cannot
  // expire before the last order is tried.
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
  // A refused order must not be remembered as sent. If it were, this repeat would be taken for a
  // duplicate and answered with order id 0.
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
  // Spot has no position sides, so the field that futures orders can carry must be absent from
  // this request.
  EXPECT_EQ(params_of(order_posts("/api/v3/order")[0]).count("positionSide"), 0u);
}

// An order above the account's order count (429 -1015, no Retry-After) is refused alone: the
// user reads the exchange's refusal, no ban is recorded, and the reduce-only close after it
// is sent and closes the position.
TEST_F(TradingOrdersProcess, AnOrderRefusedForTheOrderCountBansNothingAndTheCloseAfterItFills) {
  // The position is exactly as large as the closing order, so a full execution leaves no position
  // at all, which the empty list below checks.
  sim_.set_futures_position("BTCUSDT", "BOTH", 0.02, 60000);
  // The fault meets one matching request, here the limit order. The close is the second POST on
  // this path and gets the exchange's normal treatment.
  sim_.script_fault(SimFault::too_many_orders().on("/fapi/v1/order", "POST"));
  json limit = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 100}};
  json close = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.02},
                {"reduceOnly", true}};
  const ProcessResult r = run_script(save_keys() + line("create_futures_limit_order", limit) +
                                     line("create_futures_market_order", close));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[2],
            (json{{"error", "Failed to create limit order: Order creation failed: 429 Too Many Requests "
                            R"({"code":-1015,"msg":"Too many new orders; current limit is 300 orders per TEN_SECONDS."})"}}));
  // Past the command's ban guard and the exchange road's gate: no ban is in force.
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3];
  EXPECT_EQ(answers[3]["ok"]["type"], "MARKET") << answers[3];
  EXPECT_EQ(answers[3]["ok"]["reduceOnly"], true) << answers[3];
  EXPECT_EQ(r.err.find("event api-banned "), std::string::npos) << r.err;

  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(params_of(posts[1])["reduceOnly"], "true");
  EXPECT_TRUE(sim_.positions().empty());
  // The order is looked up in the simulator by the id from the answer, so FILLED is what the
  // exchange holds and not merely what the program reported.
  const std::int64_t close_id = answers[3]["ok"]["orderId"].get<std::int64_t>();
  const std::optional<SimOrder> filled = sim_.order(SimMarket::futures, close_id);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->status, "FILLED");
}

TEST_F(TradingOrdersProcess, AHedgeAccountTakesAMarketOrderOnlyWithItsPositionSide) {
  sim_.set_hedge_mode(true);
  sim_.set_futures_position("BTCUSDT", "LONG", 0.005, 60000);
  json bare = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.002}};
  // Copies the refused order and adds the position side, so the different result can come from
  // that field alone.
  json closing = bare;
  closing["positionSide"] = "LONG";
  // The same side, SELL, now with SHORT: on a hedge account this opens or enlarges the short leg,
  // whereas SELL with LONG reduces the long one.
  json opening = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.004},
                  {"positionSide", "SHORT"}};
  const ProcessResult r = run_script(save_keys() + line("create_futures_market_order", bare) +
                                     line("create_futures_market_order", closing) +
                                     line("create_futures_market_order", opening));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[2],
            (json{{"error", "Failed to create market order: Market order failed: 400 Bad Request "
                            R"({"code":-4061,"msg":"Order's position side does not match user's setting."})"}}));
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3];
  EXPECT_EQ(answers[3]["ok"]["positionSide"], "LONG") << answers[3];
  ASSERT_TRUE(answers[4].contains("ok")) << answers[4];
  EXPECT_EQ(answers[4]["ok"]["positionSide"], "SHORT") << answers[4];

  // The refused order changed nothing; the other two took 0.002 off the long leg and opened a short.
  EXPECT_TRUE(sim_.open_orders(SimMarket::futures).empty());
  const std::optional<SimPosition> long_leg = sim_.position("BTCUSDT", "LONG");
  ASSERT_TRUE(long_leg.has_value());
  // 0.005 less 0.002 leaves 0.003. The tolerance is there because a subtraction of doubles need
  // not give the nearest double to 0.003. The short leg below is held as a negative amount.
  EXPECT_NEAR(long_leg->amount, 0.003, 1e-12);
  const std::optional<SimPosition> short_leg = sim_.position("BTCUSDT", "SHORT");
  ASSERT_TRUE(short_leg.has_value());
  EXPECT_NEAR(short_leg->amount, -0.004, 1e-12);
  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 3u);
  // The bare order did reach the exchange, without a position side: the program neither guesses
  // one nor refuses by itself, and the error in the answer is the exchange's.
  EXPECT_EQ(params_of(posts[0]).count("positionSide"), 0u);
  EXPECT_EQ(params_of(posts[1])["positionSide"], "LONG");
  EXPECT_EQ(params_of(posts[2]).count("reduceOnly"), 0u);
}

// Spaces and tabs around a word are ignored, and the English words are taken in any of the cases
// tried here. The Turkish words are not symmetric: "satış" is accepted in small letters while
// "alış" is refused and "alIŞ" is taken. Words that merely suggest a side, such as long and short,
// and near misses such as "sel" are refused, so no order is placed on a guess.
TEST_F(TradingOrdersProcess, OnlyTheBuyAndSellWordsMakeASmartOrder) {
  struct Case {
    const char* direction;
    const char* side;  // sent, or nullptr: refused
  } cases[] = {
      {"buy", "BUY"},    {"BUY", "BUY"},     {" Buy ", "BUY"},  {"ALIŞ", "BUY"},   {"alIŞ", "BUY"},
      {"SELL", "SELL"},  {"sell", "SELL"},   {"\tSell ", "SELL"}, {"SATIŞ", "SELL"}, {"satış", "SELL"},
      {"", nullptr},     {"long", nullptr},  {"short", nullptr}, {"alış", nullptr}, {"BUYY", nullptr},
      {"sel", nullptr},
  };
  std::string script = save_keys();
  double price = 100;
  for (const Case& c : cases) {
    // Prices 2 % apart: no case is the duplicate of another.
    price *= 1.02;
    // The price is rounded to tenths: the first three are 102.0, 104.0 and 106.1. Over the sixteen
    // cases the order value runs from 10.2 to about 13.7 USDT, inside the limits of 5 and 16, so
    // the direction is the one thing that decides.
    script += line("create_futures_limit_order_smart", {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"},
                                                        {"userDirection", c.direction}, {"quantity", 0.1},
                                                        {"price", std::round(price * 10) / 10}, {"isSymbolChecked", true}});
  }
  const ProcessResult r = run_script(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), std::size(cases) + 2) << r.out;
  std::vector<std::string> sent_sides;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json& answer = answers[i + 2];
    SCOPED_TRACE(std::string("direction \"") + c.direction + "\"");
    if (c.side) {
      ASSERT_TRUE(answer.contains("ok")) << answer;
      EXPECT_EQ(answer["ok"]["side"], c.side);
      sent_sides.push_back(c.side);
    } else {
      // The refused word is quoted through a JSON dump, so an empty direction still shows as a
      // pair of quotes in the message.
      EXPECT_EQ(answer.value("error", ""), "Failed to create smart limit order: Invalid direction: " +
                                               json(c.direction).dump() + " (expected buy or ALIŞ, SELL or SATIŞ)");
    }
  }
  // What the exchange took: exactly the orders of the accepted words, on their sides (the
  // sales, far under the market, filled at once).
  std::vector<std::string> held_sides;
  for (const SimOrder& o : sim_.orders(SimMarket::futures, "BTCUSDT")) held_sides.push_back(o.side);
  EXPECT_EQ(held_sides, sent_sides);
  EXPECT_EQ(order_posts().size(), sent_sides.size());
}

TEST_F(TradingOrdersProcess, EveryOrderCarriesAClientOrderIdWithTheBadgeOfWhatItDoes) {
  sim_.set_price("BTCUSDT", 65000);
  // Gives the reduce-only sale at the end something to reduce.
  sim_.set_futures_position("BTCUSDT", "BOTH", 0.004, 64000);
  const json limit = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}, {"price", 60000}};
  // This order and the next differ in what decides the badge: isManualSource gives quor_man, while
  // the automatic one gets quor_ord. Both are worth more than 16 USDT, so each also needs its flag
  // to pass the volume ceiling.
  const json manual_smart = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "buy"}, {"quantity", 0.001},
                             {"price", 59000},      {"isManualSource", true}};
  const json automatic_smart = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "buy"},
                                {"quantity", 0.001},   {"price", 58000},      {"isSymbolChecked", true}};
  // An id given by the caller is used in place of a generated one, with the spaces around it
  // removed: the exchange must see desk-7.
  const json named = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"},  {"quantity", 0.001},
                      {"price", 57000},      {"clientOrderId", "  desk-7  "}};
  const json opening_market = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}};
  const json closing_market = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.002},
                               {"reduceOnly", true}};
  const ProcessResult r = run_script(save_keys() + line("create_futures_limit_order", limit) +
                                     line("create_futures_limit_order_smart", manual_smart) +
                                     line("create_futures_limit_order_smart", automatic_smart) +
                                     line("create_futures_limit_order", named) +
                                     line("create_futures_market_order", opening_market) +
                                     line("create_futures_market_order", closing_market));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 8u) << r.out;
  for (std::size_t i = 2; i < answers.size(); ++i) ASSERT_TRUE(answers[i].contains("ok")) << answers[i];

  // One pattern per order, in script order. Plain limit and opening market orders count as manual,
  // and the reduce-only market order is marked as a close. regex_match requires the whole id to
  // fit, so an extra prefix or suffix fails too.
  const char* patterns[] = {"quor_man_[0-9]{13}_[0-9]+", "quor_man_[0-9]{13}_[0-9]+", "quor_ord_[0-9]{13}_[0-9]+",
                            "desk-7", "quor_man_[0-9]{13}_[0-9]+", "quor_close_[0-9]{13}_[0-9]+"};
  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), std::size(patterns));
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const std::string id = params_of(posts[i])["newClientOrderId"];
    EXPECT_TRUE(std::regex_match(id, std::regex(patterns[i]))) << i << ": " << id;
    // The answer has to name the id that was really sent, or a caller could not find the order on
    // the exchange by it.
    EXPECT_EQ(answers[i + 2]["ok"]["clientOrderId"], id) << i;
  }
  // What the exchange holds: four resting buys, and the position after one buy and one sale.
  EXPECT_EQ(sim_.open_orders(SimMarket::futures, "BTCUSDT").size(), 4u);
  // 0.004 held at the start, plus 0.001 bought and less 0.002 sold, is 0.003. The four buy limits
  // lie under the market and do not add to it.
  EXPECT_NEAR(sim_.position("BTCUSDT", "BOTH").value_or(SimPosition{}).amount, 0.003, 1e-12);
}

TEST_F(TradingOrdersProcess, AKeptQuantityIsRefusedRatherThanRaisedAndTheReplacedOrderIsNamed) {
  sim_.set_price("BTCUSDT", 65000);
  // The resting SELL the desk replaces: it stays open in one case, was cancelled in the other.
  auto resting = [&](const std::string& status) {
    SimOrder o;
    o.symbol = "BTCUSDT";
    o.side = "SELL";
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = 78000;
    o.orig_qty = 0.002;
    o.status = status;
    return sim_.add_order(o);
  };
  const std::int64_t open_one = resting("NEW");
  const std::int64_t cancelled_one = resting("CANCELED");
  // skipQuantityRecalc is what makes the program keep the quantity; without it, a too small order
  // is raised, as the BNBUSDT order in an earlier test is. Without a replaced order the field is
  // left out altogether, and the refusal then says nothing about an original.
  auto replacement = [&](double price, double quantity, std::optional<std::int64_t> replaces) {
    json args = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"userDirection", "SELL"}, {"quantity", quantity},
                 {"price", price},      {"isManualSource", true}, {"skipQuantityRecalc", true}};
    if (replaces) args["replacesOrderId"] = *replaces;
    return line("create_futures_limit_order_smart", args);
  };
  // Each refusal has one cause. At 71.5 the quantity fits its step but is worth 0.143 USDT, under
  // 5. At 71500 the quantity 0.0025 is worth 178.75 USDT but is two and a half steps of 0.001. The
  // last order, 0.002 at 71500, is worth 143 USDT and meets both rules.
  const ProcessResult r = run_script(save_keys() + replacement(71.5, 0.002, cancelled_one) +
                                     replacement(71.5, 0.002, open_one) + replacement(71500, 0.0025, std::nullopt) +
                                     replacement(71500, 0.002, cancelled_one));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 6u) << r.out;
  const std::string under =
      "Failed to create smart limit order: Order value 0.143 USDT (0.002 x 71.5) is under the exchange's least order "
      "value of 5 USDT for BTCUSDT, and its quantity is kept as asked: not sent. ";
  // The fate of the replaced order is part of the refusal because the user has to know whether an
  // order is still working. Here the original is already gone and nothing took its place; in the
  // next answer it is still open.
  EXPECT_EQ(answers[2].value("error", ""), under + "The original order (" + std::to_string(cancelled_one) +
                                               ") is no longer open (status CANCELED); no order was placed in its place.");
  EXPECT_EQ(answers[3].value("error", ""),
            under + "The original order (" + std::to_string(open_one) + ") is still open (status NEW).");
  EXPECT_EQ(answers[4].value("error", ""),
            "Failed to create smart limit order: Quantity 0.0025 of BTCUSDT is not a multiple of its step 0.001, and "
            "it is kept as asked: not sent");
  // At values the exchange takes, the quantity goes out as asked.
  ASSERT_TRUE(answers[5].contains("ok")) << answers[5];
  EXPECT_EQ(answers[5]["ok"]["origQty"], "0.002");

  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(params_of(posts[0])["quantity"], "0.002");
  std::vector<double> held;
  for (const SimOrder& o : sim_.open_orders(SimMarket::futures, "BTCUSDT")) held.push_back(o.orig_qty);
  EXPECT_EQ(held, (std::vector<double>{0.002, 0.002}));  // the untouched original and the one placed
}

TEST_F(TradingOrdersProcess, AMarketOrderOfUnknownOutcomeIsSettledByItsClientOrderId) {
  sim_.set_price("BTCUSDT", 65000);
  const json market = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.002}};
  // The second identical order executes, but its answer says only that the execution status is
  // unknown; the third is refused in one of the forms the exchange calls a failed operation.
  sim_.script_fault(SimFault::error(503, -1000, "Unknown error, please check your request or try again later.")
                        .processed()
                        .after(1)
                        .on("/fapi/v1/order", "POST"));
  // Two identical orders on purpose: the first leaves a twin with the same symbol, side and
  // quantity, so a program that searched by those fields could answer the second with the wrong
  // order.
  const ProcessResult first = run_script(save_keys() + line("create_futures_market_order", market) +
                                         line("create_futures_market_order", market));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Unlike the earlier fault, this one is not marked as processed, so the order is not executed.
  // It is scripted after the first run has ended, so that it meets the third order.
  sim_.script_fault(SimFault::error(503, -1000, "Service Unavailable.").on("/fapi/v1/order", "POST"));
  // No keys are saved in this run: it uses those the first run left in the shared directory. Its
  // one answer is therefore at index 0.
  const ProcessResult second = run_script(line("create_futures_market_order", market));
  ASSERT_EQ(second.exit_code, 0) << second.err;

  const std::vector<json> answers = answers_of(first.out);
  ASSERT_EQ(answers.size(), 4u) << first.out;
  ASSERT_TRUE(answers[2].contains("ok")) << answers[2];
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3] << first.err;
  EXPECT_NE(answers[3]["ok"]["orderId"], answers[2]["ok"]["orderId"]);  // its own order, not the earlier twin
  EXPECT_EQ(answers[3]["ok"]["status"], "FILLED");
  const std::vector<json> refused = answers_of(second.out);
  ASSERT_EQ(refused.size(), 1u) << second.out;
  EXPECT_EQ(refused[0].value("error", "").rfind("Failed to create market order: Market order failed: 503 Service "
                                                "Unavailable {\"code\":-1000,\"msg\":\"Service Unavailable.\"}",
                                                0),
            0u)
      << refused[0];

  // The read went by the client order id the order was sent with; the refused one was not read.
  std::vector<std::string> reads;
  for (const RecordedRequest& q : sim_.requests())
    if (q.method == "GET" && q.path == "/fapi/v1/order") reads.push_back(params_of(q)["origClientOrderId"]);
  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 3u);
  // Checked before the loop, which would pass without testing anything if no read had been made.
  ASSERT_FALSE(reads.empty());
  // Every read must carry the id of the second order. This also shows that the third, refused with
  // a definite failure, was not looked up.
  for (const std::string& id : reads) EXPECT_EQ(id, params_of(posts[1])["newClientOrderId"]);
  // What the exchange holds: both executed buys, nothing of the refused one.
  EXPECT_NEAR(sim_.position("BTCUSDT", "BOTH").value_or(SimPosition{}).amount, 0.004, 1e-12);
}

TEST_F(TradingOrdersProcess, AnOrderTheGatewayHoldsPastTheReadsStaysUnknownAndIsNeverSentTwice) {
  // The gateway takes the order and hands it to the book 25 s later: after the reads have
  // looked for it (its receive window and 10 s more).
  sim_.script_fault(SimFault{}.held(std::chrono::seconds(25)).on("/fapi/v1/order", "POST"));
  const json limit = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}, {"price", 60000}};
  // The script comes from standard input, which stays open, so the test can wait for the held
  // order to land and then give the same process one more command.
  ProcessOptions o = invoke_options(sim_, dir_.path(), {"--script", "-"});
  o.keep_stdin_open = true;
  o.timeout = kRunBound;
  ChildProcess tool(built_program("tests/quorvel-invoke"), o);
  tool.write_input(save_keys() + line("create_futures_limit_order", limit) + line("create_futures_limit_order", limit));
  // Four answers are the two saves and the two orders. They are read while the program is still
  // running, since its input has not been closed.
  ASSERT_TRUE(eventually([&] { return answers_of(tool.out_so_far()).size() >= 4; }, kRunBound)) << tool.err_so_far();
  std::vector<json> answers = answers_of(tool.out_so_far());
  const std::string unknown = answers[2].value("error", "");
  EXPECT_EQ(unknown.rfind("Failed to create limit order: Order creation failed: 503 Service Unavailable ", 0), 0u)
      << answers[2];
  EXPECT_NE(unknown.find("; order outcome unknown: checked order with client order id \"quor_man_"), std::string::npos)
      << unknown;
  EXPECT_NE(unknown.find(": not found on the exchange yet; the exchange may still execute it: check its open orders "
                         "and positions before placing it again"),
            std::string::npos)
      << unknown;
  // The second order is stopped inside the program: with the first one's fate open, sending an
  // identical order could buy twice. The message names the client order id of the earlier order,
  // so the user can look for it.
  EXPECT_EQ(answers[3].value("error", "").rfind("Failed to create limit order: Order not sent: an identical order "
                                                "(client order id \"quor_man_",
                                                0),
            0u)
      << answers[3];
  // The book is still empty here, so the answer rightly left the outcome open instead of calling
  // the order failed.
  EXPECT_TRUE(sim_.open_orders(SimMarket::futures, "BTCUSDT").empty());

  // The held order lands; the same order asked again now answers with it, and nothing more is sent.
  ASSERT_TRUE(eventually([&] { return sim_.open_orders(SimMarket::futures, "BTCUSDT").size() == 1; }, kRunBound));
  const std::int64_t landed = sim_.open_orders(SimMarket::futures, "BTCUSDT")[0].order_id;
  // Has to come after the order is on the book: asked earlier, it would be refused like the second
  // one.
  tool.write_input(line("create_futures_limit_order", limit));
  // Ends the script; the program would otherwise go on waiting for commands and wait would run
  // into its bound.
  tool.close_input();
  const ProcessResult r = tool.wait(kRunBound);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  // The answer must give the id of the order that landed, which ties the repeated request to the
  // first one. Three identical requests thus end with one POST and one open order.
  EXPECT_EQ(answers[4]["ok"]["orderId"], landed) << answers[4];
  EXPECT_EQ(order_posts().size(), 1u);
  EXPECT_EQ(sim_.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

}  // namespace desktop_trading_orders_process_test
}  // namespace quorvel::testing
