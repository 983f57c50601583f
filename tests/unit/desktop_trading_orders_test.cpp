// The trading commands' frame and the order entry commands through the real dispatcher,
// against the exchange simulator over TLS, with real sealed key files in a temporary data
// folder: the ban refusal's text, where the keys come from, two users' orders signed each
// with their own keys, the volume ceiling, the minimum value, the 3 s duplicate filter, the
// exchange's refusals in the user's words, the market order's reduce-only and position-side
// forms, and the clock and market commands.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/order_commands.hpp"
#include "bin/desktop/commands/trading/trading_commands.hpp"
#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "credential_manager.hpp"
#include "desktop_shell_double.hpp"
#include "order_manager/request_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace desktop_trading_orders_test {

using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::RecordedRequest;
using quorvel::testing::SimFault;
using quorvel::testing::SimMarket;
using namespace std::chrono_literals;

constexpr const char* kKeyA = "aKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefA";
constexpr const char* kSecretA = "aSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abA";
constexpr const char* kKeyB = "bKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefB";
constexpr const char* kSecretB = "bSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abB";
constexpr const char* kKeyShared = "sKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefS";
constexpr const char* kSecretShared = "sSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abS";

// The parameters of a recorded request (query and form body), percent-decoding left out:
// the values these tests look at carry no escapes.
std::map<std::string, std::string> params_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  for (const std::string& part : {r.query, r.body}) {
    std::size_t start = 0;
    while (start < part.size()) {
      std::size_t end = part.find('&', start);
      if (end == std::string::npos) end = part.size();
      const std::string pair = part.substr(start, end - start);
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
      start = end + 1;
    }
  }
  return out;
}

class TradingOrdersTest : public quorvel::testing::SecretHome {
 protected:
  static void SetUpTestSuite() {
    suite_ = new ExchangeSimSuite(quorvel::testing::ExchangeSimOptions(), kKeyA, kSecretA);
    suite_->sim.add_api_key(kKeyB, kSecretB);
    suite_->sim.add_api_key(kKeyShared, kSecretShared);
    // get_server_time builds its own HTTP client from the settings.
    ca_env_ = new quorvel::testing::ScopedEnv();
    ca_env_->set("QUORVEL_CA_BUNDLE", suite_->sim.ca_file().string());
  }
  static void TearDownTestSuite() {
    delete ca_env_;
    ca_env_ = nullptr;
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    SecretHome::SetUp();
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    auto http = net::HttpClient::create(rt_.executor());
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);
    set_command_executor(rt_.executor());
    register_trading_commands();
  }

  static ExchangeSim& sim() { return suite_->sim; }

  Result<json> call(std::string name, json args = json::object()) {
    testing::PendingAnswer answer;
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), answer.channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    std::optional<Result<json>> r = answer.wait(60s);
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  json ok(const std::string& name, json args) {
    Result<json> r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::string refused(const std::string& name, json args) {
    Result<json> r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  void save_user(const std::string& code, const char* key, const char* secret) {
    ASSERT_TRUE(credential_manager::save_user_credentials(code, key, secret));
  }
  void save_shared() { ASSERT_TRUE(credential_manager::save_credentials(kKeyShared, kSecretShared)); }

  // The order requests the exchange received, oldest first.
  std::vector<RecordedRequest> order_posts(const std::string& path = "/fapi/v1/order") {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : sim().requests())
      if (r.method == "POST" && r.path == path) out.push_back(std::move(r));
    return out;
  }

  void set_ban(std::int64_t ban_ms, std::int64_t cooldown_ms = 0) {
    auto manager = rt_.block_on(state_->order_manager->lock());
    const std::int64_t now = clock_->now_ms();
    binance::clear_passed_ban(*manager->ban_until, std::numeric_limits<std::int64_t>::max());
    if (ban_ms > 0) binance::store_exchange_ban_end(*manager->ban_until, now + ban_ms, now);
    if (cooldown_ms > 0) manager->post_ban_cooldown_until->set(now + cooldown_ms);
  }

  // Moves the client's clock and the exchange's together.
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    sim().set_time(clock_->now_ms());
  }

  static json smart(const std::string& user, double price, json extra = json::object()) {
    json args = {{"userCode", user},   {"symbol", "BTCUSDT"},       {"userDirection", "buy"},
                 {"quantity", 0.1},    {"price", price},            {"isSymbolChecked", true}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  inline static quorvel::testing::ScopedEnv* ca_env_ = nullptr;
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(quorvel::testing::local_now_ms());
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  std::shared_ptr<AppState> state_;
};

// ---- the frame --------------------------------------------------------------------------------

TEST_F(TradingOrdersTest, BanGuardRefusesWithTheTimeLeftBeforeAnyKeyIsRead) {
  struct Case {
    std::int64_t ban_ms;
    std::int64_t cooldown_ms;
    const char* text;
  } cases[] = {
      {60'000, 0, "API ban aktif. 1 dakika 0 saniye sonra tekrar deneyin."},
      {59'999, 0, "API ban aktif. 0 dakika 59 saniye sonra tekrar deneyin."},
      {999, 0, "API ban aktif. 0 dakika 0 saniye sonra tekrar deneyin."},
      // The cooldown after a ban refuses with the same text; the later end counts.
      {0, 125'000, "API ban aktif. 2 dakika 5 saniye sonra tekrar deneyin."},
      {10'000, 61'500, "API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin."},
  };
  // Keys are saved but the refusal comes first: no key is read, nothing is sent.
  save_user("USR_A", kKeyA, kSecretA);
  const std::pair<const char*, json> commands[] = {
      {"create_futures_limit_order",
       {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 100}}},
      {"create_futures_limit_order_smart", smart("USR_A", 100)},
      {"create_futures_market_order",
       {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}}},
  };
  for (const Case& c : cases) {
    set_ban(c.ban_ms, c.cooldown_ms);
    for (const auto& [name, args] : commands) {
      EXPECT_EQ(refused(name, args), c.text) << name << " " << c.ban_ms << "/" << c.cooldown_ms;
    }
  }
  EXPECT_EQ(sim().requests().size(), 0u);
  EXPECT_EQ(trading::ban_refusal_text(0), "API ban aktif. 0 dakika 0 saniye sonra tekrar deneyin.");

  // An end that has passed lets the command go on.
  set_ban(0);
  advance(200s);
  EXPECT_TRUE(call("create_futures_limit_order_smart", smart("USR_A", 100)));
}

TEST_F(TradingOrdersTest, KeysComeFromTheNamedUsersFileOrTheSharedFileOnlyWhenNoUserIsNamed) {
  save_user("USR_A", kKeyA, kSecretA);
  const json order = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 100}};
  auto limit_for = [&](json user) {
    json args = order;
    if (!user.is_discarded()) args["userCode"] = user;
    return args;
  };

  // Without the shared file: a user's own file, or the refusals.
  struct Case {
    json user;  // discarded: left out
    const char* key;
    const char* error;
  } without_shared[] = {
      {"USR_A", kKeyA, nullptr},
      {" usr_a ", kKeyA, nullptr},  // the file of the trimmed code in upper case
      {json(json::value_t::discarded), nullptr, "API credentials not found. Please set your API keys first."},
      {nullptr, nullptr, "API credentials not found. Please set your API keys first."},
      {"   ", nullptr, "API credentials not found. Please set your API keys first."},
      {"USR_Z", nullptr, "no exchange keys saved for USR_Z"},
  };
  save_shared();
  const Case with_shared[] = {
      {"USR_A", kKeyA, nullptr},
      {nullptr, kKeyShared, nullptr},
      {"   ", kKeyShared, nullptr},
      // A named user without a file is refused; the shared file never stands in.
      {"USR_Z", nullptr, "no exchange keys saved for USR_Z"},
      {" USR_Z ", nullptr, "no exchange keys saved for  USR_Z "},
  };
  ASSERT_TRUE(credential_manager::delete_credentials());
  for (bool shared : {false, true}) {
    if (shared) save_shared();
    for (const Case& c : shared ? std::span<const Case>(with_shared) : std::span<const Case>(without_shared)) {
      const std::size_t before = order_posts().size();
      Result<json> answer = call("create_futures_limit_order", limit_for(c.user));
      if (c.error) {
        ASSERT_FALSE(answer) << c.user.dump();
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(order_posts().size(), before) << "nothing sent for " << c.user.dump();
        continue;
      }
      ASSERT_TRUE(answer) << c.user.dump() << ": " << answer.error();
      ASSERT_EQ(order_posts().size(), before + 1);
      EXPECT_EQ(order_posts().back().header("X-MBX-APIKEY"), c.key) << c.user.dump();
    }
  }

  // A user file's keys as handed on: the alternative secret is the secret, testnet false; the
  // shared client keeps the last command's keys.
  ASSERT_TRUE(call("create_futures_limit_order", limit_for("USR_A")));
  std::optional<records::BinanceCredentials> kept = binance::get_credentials(client_->client);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->apiKey, kKeyA);
  EXPECT_EQ(kept->apiSecret, kSecretA);
  EXPECT_EQ(kept->testnet, std::optional<bool>(false));

  // The "for user" wording of the smart and market orders repeats the code as received.
  for (const char* name : {"create_futures_limit_order_smart", "create_futures_market_order"}) {
    json args = name == std::string("create_futures_market_order")
                    ? json{{"userCode", " USR_Z "}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}}
                    : smart(" USR_Z ", 100);
    EXPECT_EQ(refused(name, args), "API credentials not found for user:  USR_Z . Please set your API keys first.");
  }
}

TEST_F(TradingOrdersTest, TwoUsersOrdersAtOnceAreEachSignedWithTheirOwnKeys) {
  save_user("USR_A", kKeyA, kSecretA);
  save_user("USR_B", kKeyB, kSecretB);
  // Both calls are in flight together; each order carries its user's client order id.
  for (int round = 0; round < 3; ++round) {
    testing::PendingAnswer a, b;
    const std::string id_a = "A_" + std::to_string(round), id_b = "B_" + std::to_string(round);
    CommandCall ca{"create_futures_limit_order_smart", smart("USR_A", 100 + round, {{"clientOrderId", id_a}}),
                   testing::local_origin(), a.channel()};
    CommandCall cb{"create_futures_limit_order_smart",
                   smart("USR_B", 200 + round, {{"clientOrderId", id_b}, {"marketType", "futures"}}),
                   testing::local_origin(), b.channel()};
    ASSERT_TRUE(invoke_handler(*shell_, state_, std::move(ca)));
    ASSERT_TRUE(invoke_handler(*shell_, state_, std::move(cb)));
    for (testing::PendingAnswer* p : {&a, &b}) {
      std::optional<Result<json>> r = p->wait(60s);
      ASSERT_TRUE(r);
      ASSERT_TRUE(*r) << r->error();
      EXPECT_NE((**r)["orderId"], 0);
    }
  }
  // The exchange checked each signature against the key's own secret; each order came with
  // its user's key.
  const std::vector<RecordedRequest> posts = order_posts();
  ASSERT_EQ(posts.size(), 6u);
  for (const RecordedRequest& r : posts) {
    const std::string id = params_of(r)["newClientOrderId"];
    EXPECT_EQ(r.header("X-MBX-APIKEY"), id[0] == 'A' ? kKeyA : kKeyB) << id;
  }
  EXPECT_EQ(sim().counters().bad_signatures, 0u);
}

TEST_F(TradingOrdersTest, ACallKeepsItsKeysAndMarketWhenAnotherCommandSwitchesTheSharedClient) {
  // One call takes its snapshot; a second command then gives the shared client other keys and
  // the spot market before the first signs.
  records::BinanceCredentials a = trading::user_file_credentials(kKeyA, kSecretA);
  records::BinanceCredentials b = trading::user_file_credentials(kKeyB, kSecretB);
  trading::CommandClient first = trading::shared_command_client(*state_, a, std::nullopt);
  trading::CommandClient second = trading::shared_command_client(*state_, b, std::string("spot"));
  EXPECT_EQ(binance::get_market_type(client_->client), "spot");
  EXPECT_EQ(binance::get_credentials(client_->client)->apiKey, kKeyB);

  Result<records::FuturesOrder> order = rt_.block_on(binance::create_futures_limit_order_with_position_side(
      first.client, "BTCUSDT", "BUY", std::nullopt, 0.1, 100, std::nullopt));
  ASSERT_TRUE(order) << order.error();
  ASSERT_EQ(order_posts().size(), 1u);
  EXPECT_EQ(order_posts()[0].header("X-MBX-APIKEY"), kKeyA);
  EXPECT_TRUE(order_posts("/api/v3/order").empty());
  EXPECT_EQ(second.scope.market_type, "spot");
}

// ---- the limit order ------------------------------------------------------------------------

TEST_F(TradingOrdersTest, LimitOrderAnswersTheOrderRecordAndFollowsTheSharedMarket) {
  save_user("USR_A", kKeyA, kSecretA);
  const json args = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "buy"},
                     {"quantity", 1}, {"price", 100.04}, {"clientOrderId", "  web_1  "}};
  json order = ok("create_futures_limit_order", args);
  EXPECT_NE(order["orderId"], 0);
  EXPECT_EQ(order["symbol"], "BTCUSDT");
  EXPECT_EQ(order["status"], "NEW");
  EXPECT_TRUE(order["avgPrice"].is_null() || order["avgPrice"].is_string());
  EXPECT_EQ(order["clientOrderId"], "web_1");
  auto sent = params_of(order_posts().back());
  EXPECT_EQ(sent["side"], "BUY");
  EXPECT_EQ(sent["quantity"], "1");  // the integer 1 taken as 1.0
  EXPECT_EQ(sent["price"], "100");   // to the 0.10 tick
  EXPECT_EQ(sent["newClientOrderId"], "web_1");
  EXPECT_EQ(sent.count("positionSide"), 0u);  // one-way mode

  // Hedge mode: the side's own position side unless one is given.
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "SHORT", -1, 65000);  // a short the last order reduces
  advance(301s);  // past the position-mode cache
  for (auto [side, given, expected] : {std::tuple{"buy", json(nullptr), "LONG"}, std::tuple{"SELL", json(nullptr), "SHORT"},
                                       std::tuple{"BUY", json("short"), "SHORT"}}) {
    json a = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", side}, {"quantity", 0.1},
              {"price", side == std::string("SELL") ? 90000.0 : 100.0}, {"positionSide", given}};
    ASSERT_TRUE(call("create_futures_limit_order", a));
    EXPECT_EQ(params_of(order_posts().back())["positionSide"], expected) << side;
  }
  sim().set_hedge_mode(false);
  advance(301s);

  // set_market_type "spot": the next limit order goes to the spot market, with no position
  // side; the word in upper case is not "spot".
  EXPECT_EQ(ok("set_market_type", {{"marketType", "spot"}}), json(nullptr));
  ASSERT_TRUE(call("create_futures_limit_order", {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"},
                                                  {"quantity", 0.1}, {"price", 100}, {"positionSide", "LONG"}}));
  ASSERT_EQ(order_posts("/api/v3/order").size(), 1u);
  EXPECT_EQ(params_of(order_posts("/api/v3/order")[0]).count("positionSide"), 0u);
  ok("set_market_type", {{"marketType", "SPOT"}});
  const std::size_t futures_before = order_posts().size();
  json again = args;
  again["clientOrderId"] = "web_2";  // web_1 still rests: the exchange refuses a repeated id
  ASSERT_TRUE(call("create_futures_limit_order", again));
  EXPECT_EQ(order_posts().size(), futures_before + 1);
  EXPECT_EQ(binance::get_market_type(client_->client), "SPOT");
}

TEST_F(TradingOrdersTest, LimitOrderRefusalsReadInTheUsersWords) {
  save_user("USR_A", kKeyA, kSecretA);
  const json args = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 100}};
  const SimFault clock_ahead = SimFault::error(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  const SimFault clock_behind = SimFault::exchange_error(-1021);

  // A clock refusal either way is met by one resynchronised repeat.
  for (const SimFault& first : {clock_ahead, clock_behind}) {
    sim().script_fault(first.on("/fapi/v1/order", "POST"));
    const std::size_t before = order_posts().size();
    ASSERT_TRUE(call("create_futures_limit_order", args));
    EXPECT_EQ(order_posts().size(), before + 2);
  }

  // The repeat refused too: the known refusals in the user's words.
  const std::string p = "Failed to create limit order: ";
  struct Case {
    std::optional<SimFault> second;  // none: the account is under the quantitative rules
    std::string starts;
  } cases[] = {
      {SimFault::exchange_error(-1111),
       p + "Precision hatası: Fiyat veya miktar değeri, BTCUSDT asset'i için belirlenen maksimum hassasiyet"},
      {SimFault::exchange_error(-4164), p + "Notional hatası: Emir nominal değeri çok küçük. Minimum $5 gereklidir."},
      {SimFault::exchange_error(-2027), p + "TR: Kaldıraç / Maks Pozisyon Hatası (-2027): Binance hesabınızdaki"},
      {std::nullopt, p + "TR: Binance Kantitatif Kural İhlali (-2010): "},
      {SimFault::exchange_error(-2019), p + "Order creation failed: 400 Bad Request {\"code\":-2019"},
  };
  for (const Case& c : cases) {
    sim().script_fault(clock_behind.on("/fapi/v1/order", "POST"));
    if (c.second) {
      sim().script_fault(c.second->on("/fapi/v1/order", "POST"));
    } else {
      sim().set_quantitative_rules(true);
    }
    const std::string error = refused("create_futures_limit_order", args);
    EXPECT_EQ(error.rfind(c.starts, 0), 0u) << error;
    sim().set_quantitative_rules(false);
  }
  // The four-language text names the symbol in each line.
  sim().script_fault(clock_behind.on("/fapi/v1/order", "POST"));
  sim().script_fault(SimFault::exchange_error(-2027).on("/fapi/v1/order", "POST"));
  const std::string leverage = refused("create_futures_limit_order", args);
  EXPECT_NE(leverage.find("\nEN: Leverage / Max Position Limit Error (-2027): Maximum position limit for BTCUSDT"),
            std::string::npos);
  EXPECT_NE(leverage.find("\nZN: "), std::string::npos);

  // A first refusal that is not the clock keeps the exchange's status and answer.
  sim().set_quantitative_rules(true);
  EXPECT_EQ(refused("create_futures_limit_order", args),
            p + "Order creation failed: 400 Bad Request {\"code\":-2010,\"msg\":\"Futures Trading Quantitative Rules "
                "violated, only reduceOnly order is allowed, please try again later.\"}");
  sim().set_quantitative_rules(false);
}

TEST_F(TradingOrdersTest, SymbolsAndNumbersAreCheckedBeforeAnyRequest) {
  save_user("USR_A", kKeyA, kSecretA);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"create_futures_limit_order", {{"symbol", "BTC/USDT"}, {"quantity", 1}, {"price", 1}},
       "Failed to create limit order: Invalid symbol: \"BTC/USDT\""},
      {"create_futures_limit_order", {{"symbol", "BTCUSDT&side=SELL"}, {"quantity", 1}, {"price", 1}},
       "Failed to create limit order: Invalid symbol: \"BTCUSDT&side=SELL\""},
      {"create_futures_limit_order", {{"symbol", ""}, {"quantity", 1}, {"price", 1}},
       "Failed to create limit order: Invalid symbol: \"\""},
      {"create_futures_limit_order_smart", {{"symbol", std::string(30, 'A')}, {"quantity", 1}, {"price", 1}},
       "Failed to create smart limit order: Invalid symbol: \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\""},
      {"create_futures_market_order", {{"symbol", "btc usdt"}, {"quantity", 1}},
       "Failed to create market order: Invalid symbol: \"btc usdt\""},
      {"create_futures_limit_order", {{"symbol", "BTCUSDT"}, {"quantity", 0}, {"price", 100}},
       "Failed to create limit order: Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=0, price=100"},
      {"create_futures_limit_order", {{"symbol", "BTCUSDT"}, {"quantity", 1}, {"price", -5}},
       "Failed to create limit order: Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=1, price=-5"},
      {"create_futures_limit_order_smart", {{"symbol", "BTCUSDT"}, {"quantity", inf}, {"price", 100}},
       "Failed to create smart limit order: Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=inf, "
       "price=100"},
      {"create_futures_market_order", {{"symbol", "BTCUSDT"}, {"quantity", -0.5}},
       "Failed to create market order: Geçersiz emir miktarı (Infinity/NaN veya <= 0): quantity=-0.5"},
      {"create_futures_market_order", {{"symbol", "BTCUSDT"}, {"quantity", inf}},
       "Failed to create market order: Geçersiz emir miktarı (Infinity/NaN veya <= 0): quantity=inf"},
  };
  for (Case& c : cases) {
    c.args["userCode"] = "USR_A";
    c.args["side"] = "BUY";
    c.args["userDirection"] = "buy";
    c.args["isSymbolChecked"] = true;
    EXPECT_EQ(refused(c.command, c.args), c.error) << c.args.dump();
  }
  EXPECT_TRUE(order_posts().empty());
  // Only a symbol lookup and the clock may have gone out; no order.
  for (const RecordedRequest& r : sim().requests()) EXPECT_NE(r.path, "/fapi/v1/order");

  // A symbol is normalised before the check: "btc" names BTCUSDT for the smart order.
  ASSERT_TRUE(call("create_futures_limit_order_smart", smart("USR_A", 100, {{"symbol", " btc "}})));
  EXPECT_EQ(params_of(order_posts().back())["symbol"], "BTCUSDT");
}

// ---- the smart limit order ------------------------------------------------------------------

TEST_F(TradingOrdersTest, VolumeCeilingOfAutomaticOrders) {
  struct Case {
    const char* direction;
    double quantity, price;
    json extra;
    const char* refusal;  // null: passes the ceiling
  } cases[] = {
      {"buy", 0.01, 2000, {}, "20.00 USDT), 1/10 üst sınırını (16.00 USDT)"},
      {"sell", 0.01, 2000, {}, "20.00 USDT), 1/10 üst sınırını (19.00 USDT)"},
      {"sell", 0.01, 1905, {}, nullptr},  // 19.05 <= 19.1
      {"buy", 1, 100.05, {{"upperVolumeLimit", 1000}}, nullptr},
      {"buy", 1, 100.2, {{"upperVolumeLimit", 1000}}, "100.20 USDT), 1/10 üst sınırını (100.00 USDT)"},
      {"buy", 0.01, 2000, {{"isSymbolChecked", true}}, nullptr},
      {"buy", 0.01, 2000, {{"isManualSource", true}}, nullptr},
      {"sell", 0.01, 2000, {{"positionSide", "long"}}, nullptr},   // closes a long
      {"buy", 0.01, 2000, {{"positionSide", "sHoRt"}}, nullptr},   // closes a short
      {"buy", 0.01, 2000, {{"positionSide", "LONG"}}, "20.00 USDT"},  // opens: the ceiling holds
      {"buy", 0.01, 2000, {{"clientOrderId", "c_close_1"}}, nullptr},
      {"buy", 0.01, 2000, {{"clientOrderId", "C_1"}}, nullptr},
      {"buy", 0.01, 2000, {{"clientOrderId", "c"}}, "20.00 USDT"},
      {"ALIŞ", 0.01, 2000, {}, "(16.00 USDT)"},
      {"alIŞ", 0.01, 2000, {}, "(16.00 USDT)"},
      {" SATIŞ ", 0.01, 2000, {}, "(19.00 USDT)"},
  };
  // A ban does not hide the ceiling: it is tested first.
  set_ban(60'000);
  for (const Case& c : cases) {
    json args = {{"userCode", "USR_NONE"}, {"symbol", "ETHUSDT"}, {"userDirection", c.direction},
                 {"quantity", c.quantity}, {"price", c.price}};
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    const std::string error = refused("create_futures_limit_order_smart", args);
    if (c.refusal) {
      EXPECT_EQ(error.rfind("🚫 STRICT-BLOCK (Desktop Backend): Yakın takip dışı asset (ETHUSDT) otomatik limit emir "
                            "hacmi (",
                            0),
                0u)
          << error;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_TRUE(error.ends_with(" aşıyor.")) << error;
    } else {
      EXPECT_EQ(error, "API ban aktif. 1 dakika 0 saniye sonra tekrar deneyin.") << args.dump();
    }
  }
  // A lower-case final letter names no direction: refused before the ceiling, never a sell.
  EXPECT_EQ(refused("create_futures_limit_order_smart", {{"userCode", "USR_NONE"}, {"symbol", "ETHUSDT"},
                                                          {"userDirection", "ALIş"}, {"quantity", 0.01}, {"price", 2000}}),
            "Failed to create smart limit order: Invalid direction: \"ALIş\" (expected buy or ALIŞ, SELL or SATIŞ)");
  EXPECT_TRUE(sim().requests().empty());
  EXPECT_TRUE(trading::is_buy_direction("BUY"));
  EXPECT_FALSE(trading::is_buy_direction("alış"));  // dotless i is not the ASCII I
}

TEST_F(TradingOrdersTest, SmallOrdersAreRaisedToTheMinimumValue) {
  save_user("USR_A", kKeyA, kSecretA);
  struct Case {
    const char* symbol;
    double quantity, price;
    const char* sent_quantity;
  } cases[] = {
      {"BNBUSDT", 0.001, 600, "0.01"},  // step 0.01: 6 USDT
      {"DOGEUSDT", 3, 0.5, "10"},       // step 1: 5 USDT
      {"BTCUSDT", 0.0001, 100, "0.05"},
      {"ETHUSDT", 0.01, 1000, "0.01"},  // already 10 USDT
  };
  for (const Case& c : cases) {
    json args = smart("USR_A", c.price, {{"symbol", c.symbol}, {"quantity", c.quantity}});
    json order = ok("create_futures_limit_order_smart", args);
    EXPECT_NE(order["orderId"], 0) << c.symbol;
    EXPECT_EQ(params_of(order_posts().back())["quantity"], c.sent_quantity) << c.symbol;
    advance(5s);
  }
}

TEST_F(TradingOrdersTest, DuplicateFilterAnswersARepeatWithinThreeSecondsButNeverARefusedOrder) {
  save_user("USR_A", kKeyA, kSecretA);
  // 100.0 is sent; 100.2 (0.2 %) within 3 s is answered locally; 100.4 (0.4 %) is sent.
  json first = ok("create_futures_limit_order_smart", smart("USR_A", 100.0));
  EXPECT_NE(first["orderId"], 0);
  advance(1000ms);
  json repeat = ok("create_futures_limit_order_smart", smart("USR_A", 100.2, {{"clientOrderId", "w_2"}}));
  EXPECT_EQ(repeat, (json{{"orderId", 0},       {"symbol", "BTCUSDT"},   {"side", "BUY"},      {"origQty", "0.1"},
                          {"executedQty", "0"}, {"avgPrice", nullptr},   {"cumQuote", "0"},     {"price", "100.2"},
                          {"time", clock_->now_ms()}, {"status", "NEW"}, {"type", "LIMIT"},    {"reduceOnly", false},
                          {"closePosition", false}, {"positionSide", nullptr}, {"clientOrderId", "w_2"}}));
  EXPECT_EQ(order_posts().size(), 1u);
  json third = ok("create_futures_limit_order_smart", smart("USR_A", 100.4));
  EXPECT_NE(third["orderId"], 0);
  EXPECT_EQ(order_posts().size(), 2u);

  // With a position side there is no filter.
  advance(5s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call("create_futures_limit_order_smart", smart("USR_A", 50, {{"positionSide", "LONG"}})));
  EXPECT_EQ(order_posts().size(), 4u);

  // A refused order leaves no record: the same order a moment later is sent, and placed.
  advance(5s);
  sim().script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  const std::string error = refused("create_futures_limit_order_smart", smart("USR_A", 70));
  EXPECT_EQ(error.rfind("Failed to create smart limit order: Order creation failed: 400 Bad Request ", 0), 0u) << error;
  advance(500ms);
  json retry = ok("create_futures_limit_order_smart", smart("USR_A", 70));
  EXPECT_NE(retry["orderId"], 0);
  EXPECT_EQ(order_posts().size(), 6u);
  // ... and the order placed by the retry is itself guarded.
  advance(500ms);
  EXPECT_EQ(ok("create_futures_limit_order_smart", smart("USR_A", 70.1))["orderId"], 0);
  EXPECT_EQ(order_posts().size(), 6u);
}

TEST_F(TradingOrdersTest, SmartOrderChoosesThePositionSideFromTheDirectionAndTheMarket) {
  save_user("USR_A", kKeyA, kSecretA);
  sim().set_hedge_mode(true);
  sim().set_futures_position("ETHUSDT", "SHORT", -0.5, 3500);
  // A buy reduces the open short; a sell with no long opens a short.
  ASSERT_TRUE(call("create_futures_limit_order_smart",
                   smart("USR_A", 3000, {{"symbol", "ETHUSDT"}, {"quantity", 0.01}})));
  EXPECT_EQ(params_of(order_posts().back())["positionSide"], "SHORT");
  ASSERT_TRUE(call("create_futures_limit_order_smart",
                   smart("USR_A", 4000, {{"symbol", "ETHUSDT"}, {"quantity", 0.01}, {"userDirection", "SATIŞ"}})));
  EXPECT_EQ(params_of(order_posts().back())["positionSide"], "SHORT");
  EXPECT_EQ(params_of(order_posts().back())["side"], "SELL");

  // marketType "spot": a plain spot order, and the shared client keeps the market.
  ASSERT_TRUE(call("create_futures_limit_order_smart", smart("USR_A", 100, {{"marketType", "spot"}, {"quantity", 0.001}})));
  ASSERT_EQ(order_posts("/api/v3/order").size(), 1u);
  EXPECT_EQ(params_of(order_posts("/api/v3/order")[0]).count("positionSide"), 0u);
  EXPECT_EQ(binance::get_market_type(client_->client), "spot");
}

// ---- the market order -----------------------------------------------------------------------

TEST_F(TradingOrdersTest, MarketOrderSendsReduceOnlyOrThePositionSide) {
  save_user("USR_A", kKeyA, kSecretA);
  // An earlier command left spot on the shared client: the market order goes to futures, and
  // futures stays.
  ok("set_market_type", {{"marketType", "spot"}});
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  struct Case {
    json extra;
    bool hedge;
    std::optional<std::string> position_side;
    bool reduce_only;
  } cases[] = {
      {{{"reduceOnly", true}}, false, std::nullopt, true},
      {{{"reduceOnly", nullptr}}, false, std::nullopt, false},
      {json::object(), false, std::nullopt, false},
      {{{"reduceOnly", true}, {"positionSide", "LONG"}}, true, "LONG", false},
  };
  for (const Case& c : cases) {
    sim().set_hedge_mode(c.hedge);
    json args = {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", c.reduce_only ? "sell" : "buy"},
                 {"quantity", 0.0014}};
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    json answer = ok("create_futures_market_order", args);
    EXPECT_EQ(answer["symbol"], "BTCUSDT") << answer.dump();
    auto sent = params_of(order_posts().back());
    EXPECT_EQ(sent["type"], "MARKET");
    EXPECT_EQ(sent["quantity"], "0.001");
    EXPECT_EQ(sent["side"], c.reduce_only ? "SELL" : "BUY");
    EXPECT_EQ(sent.count("positionSide") ? std::optional<std::string>(sent["positionSide"]) : std::nullopt,
              c.position_side)
        << c.extra.dump();
    EXPECT_EQ(sent.count("reduceOnly") == 1, c.reduce_only) << c.extra.dump();
  }
  EXPECT_EQ(binance::get_market_type(client_->client), "futures");
  EXPECT_TRUE(order_posts("/api/v3/order").empty());

  // A refusal keeps the exchange's status and answer.
  sim().set_hedge_mode(false);
  sim().script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  EXPECT_EQ(refused("create_futures_market_order",
                    {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}}),
            "Failed to create market order: Market order failed: 400 Bad Request "
            "{\"code\":-2019,\"msg\":\"Margin is insufficient.\"}");
}

// ---- clock, market and the exchange's ban ---------------------------------------------------

TEST_F(TradingOrdersTest, ServerTimeCommandsTreatAnExchangeErrorAsAnError) {
  json time = ok("get_server_time", json::object());
  EXPECT_EQ(time, (json{{"serverTime", sim().now_ms()}}));
  EXPECT_EQ(ok("get_binance_server_time", json::object()), sim().now_ms());

  // The exchange's refusal object is no time.
  const std::int64_t until = sim().now_ms() + 120'000;
  sim().script_fault(SimFault::banned(until).on("/fapi/v1/time"));
  const std::string error = refused("get_server_time", json::object());
  EXPECT_EQ(error.rfind("Server time request failed: 418 ", 0), 0u) << error;
  EXPECT_NE(error.find("{\"code\":-1003"), std::string::npos) << error;
  EXPECT_NE(error.find("banned until " + std::to_string(until)), std::string::npos);

  // An order meeting the exchange's ban records it process-wide: the exchange client refuses
  // what follows without sending it; get_server_time still asks (it has no ban check).
  save_user("USR_A", kKeyA, kSecretA);
  sim().set_ip_ban(until);
  const std::string order_error = refused("create_futures_limit_order_smart", smart("USR_A", 100));
  EXPECT_NE(order_error.find("banned until"), std::string::npos) << order_error;
  const std::size_t sent = sim().requests().size();
  const std::string banned = refused("get_binance_server_time", json::object());
  EXPECT_EQ(banned.rfind("Failed to get Binance server time: 🚫 SYSTEM BANNED! Remaining time: ", 0), 0u) << banned;
  // One ban state: the order's ban guard sees the exchange's ban before the gate would.
  EXPECT_EQ(refused("create_futures_limit_order_smart", smart("USR_A", 100)).rfind("API ban aktif. ", 0), 0u);
  EXPECT_EQ(sim().requests().size(), sent);
  EXPECT_FALSE(call("get_server_time", json::object()));
  EXPECT_EQ(sim().requests().size(), sent + 1);
}

TEST_F(TradingOrdersTest, AnExchangeBanMetByAnOrderRefusesEveryLaterOrderUntilItsEnd) {
  save_user("USR_A", kKeyA, kSecretA);
  struct Case {
    SimFault refusal;
    std::int64_t seconds_left;
    const char* answer_holds;
  } cases[] = {
      {SimFault::banned(sim().now_ms() + 120'000), 120, "banned until"},
      {SimFault::rate_limited(30), 30, "Too many requests"},
  };
  for (Case& c : cases) {
    binance::clear_global_ban(client_->client);
    sim().script_fault(c.refusal.on("/fapi/v1/order", "POST"));
    const std::string first = refused("create_futures_limit_order_smart", smart("USR_A", 100));
    EXPECT_EQ(first.rfind("Failed to create smart limit order: Order creation failed: 4", 0), 0u) << first;
    EXPECT_NE(first.find(c.answer_holds), std::string::npos) << first;
    // Every command reads the one process-wide ban: the next orders are refused by their ban
    // guard and never leave.
    const std::size_t sent = sim().requests().size();
    const std::string banned = trading::ban_refusal_text(c.seconds_left * 1000);
    EXPECT_EQ(refused("create_futures_limit_order_smart", smart("USR_A", 200)), banned);
    EXPECT_EQ(refused("create_futures_market_order",
                      {{"userCode", "USR_A"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.001}}),
              banned);
    EXPECT_EQ(sim().requests().size(), sent);
  }
}

}  // namespace desktop_trading_orders_test
}  // namespace quorvel::desktop
