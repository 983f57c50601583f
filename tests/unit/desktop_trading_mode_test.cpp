// The position mode commands, the connection test and the deposit address through the real
// dispatcher, against the exchange simulator over TLS: the switch's answers as the exchange
// words them (success body, -4059, -1021 with its one retry, error objects, bodies that only
// look like success), the mode cache per API key and its 300 s, the probes on the manual
// clock (a ping that never answers), the ban answered by the connection test, and the deposit
// address of two users asked at once, each signed with that user's own keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/mode_commands.hpp"
#include "bin/desktop/commands/trading/trading_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "binance/transport/rate_gate.hpp"
#include "core_client/key_handover.hpp"
#include "credential_manager.hpp"
#include "desktop_shell_double.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::ScriptedResponse;
using quorvel::testing::SimFault;
using namespace std::chrono_literals;

// Two accounts' key pairs. The simulator is built with pair A and is given pair B afterwards, so a
// signed request from either is accepted, and the API key header shows whose keys a command used.
constexpr const char* kKeyA = "aKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecretA = "aSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kKeyB = "bKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecretB = "bSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kDual = "/fapi/v1/positionSide/dual";

ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A scripted reply with a fixed status and body, for words the simulator would not send by itself.
// It names no path: the caller narrows it with on() before handing it to script_fault.
SimFault scripted(int status, std::string body) {
  SimFault f;
  f.response = answer(status, std::move(body));
  return f;
}

// One simulator serves the whole suite, while the runtime, manual clock, shell, client and app
// state are made anew for each test. What a test leaves in the simulator (faults, requests, hedge
// mode, time) therefore has to be reset in SetUp, and a mode held by the program cannot pass from
// one test to the next through the client or the state.
class TradingModeCommands : public quorvel::testing::SecretHome {
 protected:
  static void SetUpTestSuite() {
    suite_ = new ExchangeSimSuite(quorvel::testing::ExchangeSimOptions(), kKeyA, kSecretA);
    suite_->sim.add_api_key(kKeyB, kSecretB);
    // The last probe of the connection test: a page of the simulator's host, before any
    // runtime thread reads the settings.
    ::setenv("QUORVEL_CONNECTIVITY_PROBE_URL", (suite_->sim.rest_url() + "/site").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("QUORVEL_CONNECTIVITY_PROBE_URL");
    // The pointer is owned by hand because a static fixture member outlives each test object. It
    // is deleted once here, after the last test of the suite, and cleared.
    delete suite_;
    suite_ = nullptr;
  }

  // Puts the simulator back to a known state first, then builds the client on top of it. The
  // client trusts the simulator's CA file, which the TLS handshake needs, and shares the manual
  // clock with the app state, so advancing that one clock moves both.
  void SetUp() override {
    SecretHome::SetUp();
    // The exchange's time starts at the client's manual time. Signed requests carry a timestamp
    // and a recvWindow of 5000 ms, so two clocks that started apart would bring -1021 answers no
    // test asked for.
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    // The probe address in the environment ends in /site, but the request is expected at /site/
    // with the final slash, so the page is routed there.
    sim().rest_server().route("GET", "/site/", answer(200, "<html>a public site</html>"));
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    auto http = net::HttpClient::create(rt_.executor());
    // A failed ASSERT returns from SetUp at once, so http.value() below is not reached without a
    // client.
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);
    set_command_executor(rt_.executor());
    register_trading_commands();
  }

  static ExchangeSim& sim() { return suite_->sim; }

  // Sends a command through the dispatcher and returns without waiting, which lets a test move the
  // clock or start other commands while this one is under way. The answer arrives through the
  // channel of the returned object. A refusal by the dispatcher is recorded as a test failure, but
  // the object is still returned.
  std::shared_ptr<testing::PendingAnswer> start(std::string name, json args = json::object()) {
    auto pending = std::make_shared<testing::PendingAnswer>();
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), pending->channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    return pending;
  }
  // Sends a command and blocks until it answers. If wait() gives nothing, the result is the error
  // "no answer", so a hung command shows up as a failed Result and not as an empty optional that
  // the tests would have to check.
  Result<json> call(std::string name, json args = json::object()) {
    std::optional<Result<json>> r = start(std::move(name), std::move(args))->wait();
    if (!r) return fail("no answer");
    return std::move(*r);
  }

  // The ASSERT leaves only this helper when saving fails: the test is marked as failed but goes on
  // running after the call.
  static void save_user_keys(const std::string& user, const std::string& key, const std::string& secret) {
    ASSERT_TRUE(credential_manager::save_user_credentials(user, key, secret));
  }

  // Counts requests recorded since the last clear. Path and method must both match exactly, and
  // the default is GET, so reads of the position mode are counted apart from switches, which POST
  // to the same path.
  std::size_t requests_to(const std::string& path, const std::string& method = "GET") {
    std::size_t n = 0;
    for (const auto& r : sim().rest_server().requests())
      if (r.path == path && r.method == method) ++n;
    return n;
  }
  // Keys in the order the requests arrived, whatever the method. A request without the header
  // gives an empty string and still takes its place in the list, so an unsigned call cannot go
  // unnoticed in a comparison.
  std::vector<std::string> keys_sent_to(const std::string& path) {
    std::vector<std::string> keys;
    for (const auto& r : sim().rest_server().requests())
      if (r.path == path) keys.push_back(r.header("X-MBX-APIKEY").value_or(""));
    return keys;
  }

  // Moves the client's clock and the exchange's together.
  void advance(std::chrono::milliseconds by) {
    // The exchange's new time is worked out from the client's clock before that clock moves: at
    // 1000 ms with a step of 300 ms both end at 1300. With the two lines swapped the step would
    // count twice for the exchange, which would then run ahead.
    sim().set_time(clock_->now_ms() + by.count());
    clock_->advance(by);
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  runtime::Runtime rt_{2};
  // Time stands still unless a test advances it, so cache ages and ban remainders come out as
  // exact numbers however slowly the test runs.
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(quorvel::testing::local_now_ms());
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  std::shared_ptr<AppState> state_;
};

// ---- the position mode ----

TEST_F(TradingModeCommands, SwitchToHedgeIsKeptSoTheNextReadAsksNothing) {
  save_user_keys("alice", kKeyA, kSecretA);
  // value_or(json()) turns an error into JSON null, which equals neither true nor false, so a
  // failed command cannot pass for a mode in these comparisons.
  ASSERT_EQ(call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", true}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual, "POST"), 1u);
  const auto posted = sim().rest_server().requests().back();
  // rfind with position 0 is a prefix test. Together with the next check it fixes the parameter
  // order: the mode, then the timestamp, then recvWindow, and the signature after them.
  EXPECT_EQ(posted.query.rfind("dualSidePosition=true&timestamp=", 0), 0u) << posted.query;
  EXPECT_NE(posted.query.find("&recvWindow=5000&signature="), std::string::npos) << posted.query;

  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual), 0u) << "answered from the mode the switch stored";

  // Switching back while already there: the exchange's -4059 is success, and stored too.
  sim().set_hedge_mode(false);
  ASSERT_EQ(call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", false}}).value_or(json()), true);
  // The mode held before this switch was true, so false here can only come from the -4059 answer
  // having replaced it. The count below confirms that no GET was needed.
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), false);
  EXPECT_EQ(requests_to(kDual), 0u);
}

TEST_F(TradingModeCommands, AnOrderRefusedForItsPositionSideLeavesNoModeHeldSoTheNextReadAsksTheExchange) {
  save_user_keys("alice", kKeyA, kSecretA);
  // This order names no position side, which the exchange accepts in one-way mode and refuses with
  // -4061 in hedge mode. The limit order is a copy with a price; the smart order is the opposite
  // case, with a LONG side that one-way mode refuses.
  const json order = {{"userCode", "alice"}, {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.002}};
  json limit = order;
  limit["price"] = 29000;
  json smart = {{"userCode", "alice"}, {"symbol", "BTCUSDT"}, {"userDirection", "BUY"}, {"quantity", 0.002},
                {"price", 29000}, {"isManualSource", true}, {"positionSide", "LONG"}};
  struct Case {
    const char* name;
    const char* command;
    json args;
    bool hedge_after;  // the mode the user switches the account to on the exchange
  } cases[] = {
      {"a market order without a side, now in hedge mode", "create_futures_market_order", order, true},
      {"a limit order made for one-way mode, now in hedge mode", "create_futures_limit_order", limit, true},
      {"a smart order with a hedge side, now in one-way mode", "create_futures_limit_order_smart", smart, false},
  };
  // Each round makes the program hold a mode that has gone stale. For the market order: the
  // account is one-way, a read stores false, the account changes to hedge, the order is refused
  // with -4061, and the next read must bring true from the exchange.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_faults();
    // Modes are held for 300 s, so without this step the read below could be answered from the
    // previous case and the ASSERT on it would fail.
    advance(300s);  // nothing held from the case before
    sim().set_hedge_mode(!c.hedge_after);
    ASSERT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), !c.hedge_after);

    // The user switches the account's mode on the exchange's site; the program still holds the old one.
    sim().set_hedge_mode(c.hedge_after);
    Result<json> refused = call(c.command, c.args);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("-4061"), std::string::npos) << refused.error();
    EXPECT_TRUE(sim().open_orders(quorvel::testing::SimMarket::futures, "BTCUSDT").empty());

    // Drops the first read and the refused order from the record, so the count of 1 below stands
    // for the read after the refusal alone.
    sim().rest_server().clear_requests();
    EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), c.hedge_after);
    EXPECT_EQ(requests_to(kDual), 1u) << "read from the exchange, not from the mode held before the refusal";
  }
}

TEST_F(TradingModeCommands, SwitchAnswersAsTheExchangeWordsThem) {
  save_user_keys("alice", kKeyA, kSecretA);
  // Two wordings are possible behind the outer prefix. This one goes with a status 200 body that
  // is not taken as success, and with a retry that fails again. An error status that is not
  // retried, such as -2015, is worded "Set position mode failed: " instead.
  const std::string failed = "Failed to set position mode: Failed to change position mode: ";
  const std::string error_object = R"({"code":-1000,"msg":"An unknown error occured while processing the request."})";
  // The table fixes that the body is matched as text. "code": 200 passes with or without the
  // blank, while "200" in quotes passes only when msg is success. -10215 contains the characters
  // -1021 and is therefore retried: its fault is used up by the first POST, the second gets the
  // simulator's usual success, hence 2 posts.
  struct Case {
    const char* name;
    std::vector<SimFault> faults;  // on the switch, in order
    std::string expected;          // "" for success
    std::size_t posts;
    bool already_dual = false;     // the account is in hedge mode already
  } cases[] = {
      {"the usual success body", {}, "", 1},
      {"code 200 with a blank after the colon", {scripted(200, R"({"code": 200, "msg": "done"})")}, "", 1},
      {"code 200 as a text", {scripted(200, R"({"code":"200","msg":"done"})")}, failed + R"({"code":"200","msg":"done"})", 1},
      {"code 200 as a text, msg success", {scripted(200, R"({"code":"200","msg": "success"})")}, "", 1},
      {"code 200.0, read as JSON", {scripted(200, R"({"code": 200.0})")}, failed + R"({"code": 200.0})", 1},
      {"an empty body", {scripted(200, "")}, failed, 1},
      {"a body that is not JSON", {scripted(200, "switched, probably")}, failed + "switched, probably", 1},
      {"the exchange's error object with status 200", {scripted(200, error_object)}, failed + error_object, 1},
      {"-4059 with status 400", {SimFault::error(400, -4059, "No need to change position side.")}, "", 1},
      {"a refusal", {SimFault::exchange_error(-2015)},
       "Failed to set position mode: Set position mode failed: "
       R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})",
       1},
      {"-1021, then the retry succeeds", {SimFault::exchange_error(-1021)}, "", 2},
      {"-1021 twice", {SimFault::exchange_error(-1021).times(2)},
       failed + R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})", 2},
      {"-1021 inside a longer number", {SimFault::error(400, -10215, "Something else.")}, "", 2},
      {"-1021, then the exchange's -4059", {SimFault::exchange_error(-1021)}, "", 2, true},
      {"the exchange's own -4059", {}, "", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_faults();
    sim().rest_server().clear_requests();
    // With the account already in hedge mode, a switch to dual makes the simulator answer -4059 by
    // itself. In the other cases the account starts one-way, so an unscripted POST really changes
    // it.
    sim().set_hedge_mode(c.already_dual);
    // Faults are used up in the order they are scripted, one request each unless times() says
    // more. When the list runs out, the simulator answers normally, which is what lets a retry
    // succeed.
    for (const SimFault& f : c.faults) sim().script_fault(f.on(kDual, "POST"));
    // The switch posts even when an earlier case has already stored hedge mode for alice's key:
    // the stored mode spares reads, not switches. The count below would otherwise be 0 after the
    // first success.
    Result<json> r = call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", true}});
    if (c.expected.empty()) {
      EXPECT_TRUE(r && *r == true) << (r ? r->dump() : r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_EQ(requests_to(kDual, "POST"), c.posts);
  }
}

TEST_F(TradingModeCommands, AFailedSwitchLeavesTheStoredModeAndASpotMarketSendsNothing) {
  save_user_keys("alice", kKeyA, kSecretA);
  sim().set_hedge_mode(true);
  ASSERT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), true);
  // The refusal comes before the account changes, so hedge mode stays both on the exchange and in
  // the program. The read that follows must still say true, and the single GET counted below is
  // the one made before the switch.
  sim().script_fault(SimFault::exchange_error(-2015).on(kDual, "POST"));
  EXPECT_FALSE(call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", false}}));
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual), 1u);

  sim().rest_server().clear_requests();
  binance::set_client_market_type(client_->client, "spot");
  Result<json> spot = call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", false}});
  ASSERT_FALSE(spot);
  EXPECT_EQ(spot.error(), "Failed to set position mode: Position mode cannot be changed for Spot market");
  // In the spot market a read answers false without asking, although true is still held for
  // alice's key from the futures reads above.
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), false);
  EXPECT_TRUE(sim().rest_server().requests().empty());

  // Only the exact lower-case text is the spot market.
  binance::set_client_market_type(client_->client, "Spot");
  // "Spot" with a capital is treated as futures, so the switch goes out. The account was still in
  // hedge mode, which makes this a real change and not a -4059.
  EXPECT_EQ(call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", false}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual, "POST"), 1u);
}

TEST_F(TradingModeCommands, ModeIsKeptPerApiKeyForFiveMinutes) {
  save_user_keys("alice", kKeyA, kSecretA);
  save_user_keys("bob", kKeyB, kSecretB);
  sim().set_hedge_mode(true);
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), true);
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "alice"}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual), 1u);
  // Other keys are asked for themselves.
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "bob"}}).value_or(json()), true);
  // Alice read twice but appears once, because her second read came from the held mode. Bob has
  // another key, so his first read goes to the exchange although it is the same simulator with the
  // same mode.
  EXPECT_EQ(keys_sent_to(kDual), (std::vector<std::string>{kKeyA, kKeyB}));

  sim().rest_server().clear_requests();
  // Checks both sides of the limit for bob's mode: at 299 s it is still held, and one second
  // later, at 300 s exactly, it has expired. The limit itself therefore counts as too old.
  advance(299s);
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "bob"}}).value_or(json()), true);
  EXPECT_EQ(requests_to(kDual), 0u);
  advance(1s);
  // The account changes just before the read, so the value tells the two sources apart as well: a
  // held mode would answer true, the exchange answers false.
  sim().set_hedge_mode(false);
  EXPECT_EQ(call("get_futures_position_mode", {{"userCode", "bob"}}).value_or(json()), false);
  EXPECT_EQ(requests_to(kDual), 1u) << "300 s after it was stored the mode is asked again";
}

TEST_F(TradingModeCommands, ReadsRefuseWhatIsNotAMode) {
  save_user_keys("alice", kKeyA, kSecretA);
  // The first two rows fail before any request, as no keys can be loaded. The other two get the
  // same error body, once with status 200 and once as a scripted refusal, and must give the same
  // text, so the status alone does not decide whether a read succeeded.
  struct Case {
    const char* name;
    std::string user;
    std::optional<SimFault> fault;
    std::string expected;
  } cases[] = {
      {"no key file", "nobody", std::nullopt, "API credentials not found. Please set your API keys first."},
      {"a user code no file can be named by", "///", std::nullopt,
       "API credentials not found. Please set your API keys first."},
      {"the exchange's error object with status 200",
       "alice", scripted(200, R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"),
       R"(Failed to get position mode: Position mode API request failed: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"},
      {"a refusal", "alice", SimFault::exchange_error(-2015),
       R"(Failed to get position mode: Position mode API request failed: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_faults();
    if (c.fault) sim().script_fault(c.fault->on(kDual, "GET"));
    Result<json> r = call("get_futures_position_mode", {{"userCode", c.user}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  Result<json> missing = call("get_futures_position_mode");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("userCode"), std::string::npos) << missing.error();
}

// This command takes no user: it reads the keys saved by save_credentials, which are kept apart
// from those saved per user. With nothing stored it fails before asking the exchange.
TEST_F(TradingModeCommands, DebugAsksTheFuturesExchangeWithTheStoredKeysWhateverTheMarket) {
  Result<json> none = call("debug_position_mode");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to load credentials");

  ASSERT_TRUE(credential_manager::save_credentials(kKeyB, kSecretB));
  sim().set_hedge_mode(true);
  // On a spot client the ordinary read answers false without a request. The debug command must
  // still reach the futures path, and must do so without changing the market of the client it
  // shares with other commands.
  binance::set_client_market_type(client_->client, "spot");
  EXPECT_EQ(call("debug_position_mode").value_or(json()), "Position mode: Hedge (Dual) (dual: true)");
  EXPECT_EQ(keys_sent_to(kDual), std::vector<std::string>{kKeyB});
  EXPECT_EQ(binance::get_market_type(client_->client), "spot") << "the shared client keeps its market";

  // Cached for the stored key like any read.
  sim().rest_server().clear_requests();
  sim().set_hedge_mode(false);
  advance(300s);
  EXPECT_EQ(call("debug_position_mode").value_or(json()), "Position mode: One-way (dual: false)");
  sim().script_fault(SimFault::exchange_error(-2015).on(kDual, "GET"));
  // The one-way mode stored by the previous call has to expire first. Otherwise the held mode
  // would answer and the scripted refusal would never be met.
  advance(300s);
  Result<json> refused = call("debug_position_mode");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Position mode check failed: Position mode API request failed: ", 0), 0u)
      << refused.error();
}

// ---- the connection test ----

TEST_F(TradingModeCommands, ConnectionTestStopsAtTheFirstAddressThatAnswers) {
  const std::string futures_ping = "/fapi/v1/ping";
  const std::string spot_ping = "/api/v3/ping";
  // Faults here carry their own paths, since a case may fail several probes. The asked list is
  // compared whole and in order, so it also proves that no later address is tried once one has
  // answered. 204 counts as an answer, while 503, 404 and a dropped connection move on to the next
  // address.
  struct Case {
    const char* name;
    std::vector<SimFault> faults;
    int site_status;
    bool expected;
    std::vector<std::string> asked;
  } cases[] = {
      {"the futures ping answers", {}, 200, true, {futures_ping}},
      {"204 is an answer", {scripted(204, "").on(futures_ping)}, 200, true, {futures_ping}},
      {"futures refused, spot answers", {scripted(503, "").on(futures_ping)}, 200, true, {futures_ping, spot_ping}},
      {"both pings fail, the site answers", {scripted(503, "").on(futures_ping), SimFault::dropped().on(spot_ping)},
       200, true, {futures_ping, spot_ping, "/site/"}},
      {"404 everywhere", {scripted(404, "").on(futures_ping), scripted(404, "").on(spot_ping)}, 404, false,
       {futures_ping, spot_ping, "/site/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_faults();
    sim().rest_server().clear_requests();
    for (const SimFault& f : c.faults) sim().script_fault(f);
    sim().rest_server().route("GET", "/site/", answer(c.site_status, "<html></html>"));
    EXPECT_EQ(call("test_binance_connection").value_or(json()), c.expected);
    std::vector<std::string> asked;
    for (const auto& r : sim().rest_server().requests()) asked.push_back(r.path);
    EXPECT_EQ(asked, c.asked);
  }
}

// Probes run in turn: the first is left hanging, the second is refused with 503, and the site page
// answers, so the command still ends with true.
TEST_F(TradingModeCommands, APingThatNeverAnswersIsLeftAfterFiveSecondsOfTheClock) {
  sim().script_fault(SimFault::delayed(24h).on("/fapi/v1/ping"));
  sim().script_fault(scripted(503, "").on("/api/v3/ping"));
  log::Capture capture;
  auto pending = start("test_binance_connection");
  // The first probe is at the exchange, and its limit is waiting on the clock.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return !sim().rest_server().requests().empty(); }));
  // Advancing the manual clock wakes only what is already waiting on it. If the clock moved before
  // the probe's limit was set, the limit would be counted from the later time and the 5 s step
  // would not reach it, leaving the command hanging.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_FALSE(pending->answered_now());
  // 4999 ms plus the 1 ms below makes exactly 5000 ms, so the limit is tested from both sides.
  clock_->advance(4999ms);
  EXPECT_FALSE(pending->answered_now());
  clock_->advance(1ms);
  std::optional<Result<json>> r = pending->wait();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, true);
  std::vector<std::string> asked;
  for (const auto& req : sim().rest_server().requests()) asked.push_back(req.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/fapi/v1/ping", "/api/v3/ping", "/site/"}));
  EXPECT_TRUE(capture.contains("⚠️ Endpoint 1 timeout (5s)"));
  EXPECT_FALSE(capture.contains("Endpoint 2")) << "a refusal is an answer, not a failure";
  EXPECT_TRUE(capture.contains("✅ Internet bağlantısı OK (endpoint 3)"));
}

// A ban met by one command holds for the others too, because its state lives in the data shared
// through the client.
TEST_F(TradingModeCommands, DuringABanTheConnectionTestAnswersTrueAndSendsNothing) {
  save_user_keys("alice", kKeyA, kSecretA);
  // The exchange bans the program on a request of another command.
  sim().script_fault(SimFault::banned(sim().now_ms() + 120'000).on(kDual, "POST"));
  Result<json> switched = call("set_futures_position_mode", {{"userCode", "alice"}, {"dual", true}});
  ASSERT_FALSE(switched);
  EXPECT_NE(switched.error().find("banned until"), std::string::npos) << switched.error();

  // The machine is online (the exchange answered with the ban): the page must not be told
  // otherwise, and nothing is sent while the ban lasts.
  sim().rest_server().clear_requests();
  log::Capture capture;
  Result<json> during = call("test_binance_connection");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(*during, json(true));
  EXPECT_TRUE(capture.contains("🚫 test_connection blocked: ban is active (120 remaining)"));
  // 120,000 ms less 61,500 ms leaves 58,500 ms, which is reported as 58: the part of a second is
  // dropped, not rounded up.
  advance(61'500ms);
  during = call("test_binance_connection");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(*during, json(true));
  EXPECT_TRUE(capture.contains("🚫 test_connection blocked: ban is active (58 remaining)"));
  EXPECT_TRUE(sim().rest_server().requests().empty());

  // A ban with no usable end counts as five minutes.
  client_->client.shared().global_ban_until_ms.store(0);
  during = call("test_binance_connection");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(*during, json(true));
  EXPECT_TRUE(capture.contains("🚫 test_connection blocked: ban is active (300 remaining)"));
  EXPECT_TRUE(sim().rest_server().requests().empty());
}

// ---- the deposit address ----

TEST_F(TradingModeCommands, TwoUsersAskingAtOnceEachGetTheirOwnAddress) {
  save_user_keys("alice", kKeyA, kSecretA);
  save_user_keys("bob", kKeyB, kSecretB);
  const std::string path = "/sapi/v1/capital/deposit/address";
  // Another command left alice's keys on the shared client.
  ASSERT_TRUE(call("get_futures_position_mode", {{"userCode", "alice"}}));

  std::vector<std::shared_ptr<testing::PendingAnswer>> pending;
  // Starts four commands before waiting for one: bob for i = 0 and 2, alice for 1 and 3. Their
  // requests can overlap, so if the keys were put on the shared client, one user's request could
  // be signed with the other's.
  for (int i = 0; i < 4; ++i) pending.push_back(start("fetch_binance_trc20_deposit_address", {{"userCode", i % 2 ? "alice" : "bob"}}));
  for (int i = 0; i < 4; ++i) {
    std::optional<Result<json>> r = pending[i]->wait();
    ASSERT_TRUE(r && *r) << (r ? r->error() : "no answer");
    // The expected address is worked out from the API key, coin and network, so an answer made
    // with the wrong user's keys gives a different address and fails here.
    EXPECT_EQ(**r, quorvel::testing::sim_deposit_address(i % 2 ? kKeyA : kKeyB, "USDT", "TRX"));
  }
  std::vector<std::string> keys = keys_sent_to(path);
  // Requests running side by side may arrive in any order, so the keys are sorted before the
  // comparison. What matters is two requests for each key.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{kKeyA, kKeyA, kKeyB, kKeyB}));
  for (const auto& r : sim().rest_server().requests())
    if (r.path == path) { EXPECT_EQ(r.query.rfind("coin=USDT&network=TRX&timestamp=", 0), 0u) << r.query; }
}

TEST_F(TradingModeCommands, DepositAddressKeysAreTheFormsTheNamedUsersOrTheStoredOnes) {
  save_user_keys("alice", kKeyA, kSecretA);
  const std::string a = quorvel::testing::sim_deposit_address(kKeyA, "USDT", "TRX");
  const std::string b = quorvel::testing::sim_deposit_address(kKeyB, "USDT", "TRX");
  // The masked secret is 32 bullets of three UTF-8 bytes each, so masked.substr(3) in the table
  // cuts off exactly one and leaves 31. That no longer counts as the mask: it is used as a real
  // secret with key B, and the exchange answers -1022.
  const std::string masked(core_client::kMaskedSecret);
  // The order of choice: typed keys count only when both are present and the secret is not a keep
  // marker; otherwise the named user's keys are used; with no user, or a blank one, the program's
  // stored keys. A named user without keys is an error and does not fall back to the stored ones.
  struct Case {
    const char* name;
    json args;
    std::string address;  // or the error
    bool ok;
  } cases[] = {
      {"typed keys, with blanks around", {{"userCode", "alice"}, {"apiKey", std::string(" ") + kKeyB + "\t"}, {"secretKey", std::string(" ") + kSecretB + " "}}, b, true},
      {"the masked secret keeps the user's keys", {{"userCode", "alice"}, {"apiKey", kKeyB}, {"secretKey", masked}}, a, true},
      {"the keep marker", {{"userCode", "alice"}, {"apiKey", kKeyB}, {"secretKey", " __KEEP_EXISTING__ "}}, a, true},
      {"a blank secret", {{"userCode", "alice"}, {"apiKey", kKeyB}, {"secretKey", "  "}}, a, true},
      {"a blank API key", {{"userCode", "alice"}, {"apiKey", " "}, {"secretKey", kSecretB}}, a, true},
      {"31 bullets are a secret", {{"userCode", "alice"}, {"apiKey", kKeyB}, {"secretKey", masked.substr(3)}}, R"(Binance SAPI deposit address error (400 Bad Request): {"code":-1022,"msg":"Signature for this request is not valid."})", false},
      {"a named user without keys", {{"userCode", "carol"}}, "no exchange keys saved for carol", false},
      {"no user, no stored keys", {{"userCode", nullptr}}, "Binance API credentials not found", false},
      {"a blank user, no stored keys", {{"userCode", "  "}}, "Binance API credentials not found", false},
      {"keys the exchange does not know", {{"apiKey", "zKey0123456789abcdef"}, {"secretKey", "zSecret0123456789abcdef"}},
       R"(Binance SAPI deposit address error (401 Unauthorized): {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})", false},
  };
  // The shared client holds keys a command left there: never the deposit address's.
  binance::set_credentials(client_->client, binance::BinanceCredentials{kKeyA, kSecretA, kSecretA, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> r = call("fetch_binance_trc20_deposit_address", c.args);
    if (c.ok) {
      EXPECT_TRUE(r && *r == c.address) << (r ? r->dump() : r.error());
    } else {
      ASSERT_FALSE(r);
      // Only the start of the error is compared, so text after the expected part does not fail the
      // case.
      EXPECT_EQ(r.error().rfind(c.address, 0), 0u) << r.error();
    }
  }
  // With no user named, the program's stored keys.
  ASSERT_TRUE(credential_manager::save_credentials(kKeyB, kSecretB));
  EXPECT_EQ(call("fetch_binance_trc20_deposit_address").value_or(json()), b);
}

// Blanks are trimmed first, including the wide U+3000 and the no-break U+00A0. What remains means
// "keep" if it is empty, exactly 32 bullets, or the marker in its exact letters; 31 or 33 bullets,
// a longer text or a lower-case marker are taken as a real secret.
TEST(KeepExistingSecret, MarkersAndRealSecrets) {
  const std::string bullet = "\u2022";
  std::string b32, b31, b33;
  for (int i = 0; i < 32; ++i) b32 += bullet;
  // The cut is made in bytes, so it uses the bullet's full length. Taking off a single byte would
  // leave a broken UTF-8 sequence, not 31 bullets.
  b31 = b32.substr(bullet.size());
  b33 = b32 + bullet;
  struct Case {
    std::string text;
    bool keep;
  } cases[] = {
      {"", true}, {" \t\n", true}, {"\u3000", true}, {b32, true}, {" " + b32 + "\u00a0", true},
      {"__KEEP_EXISTING__", true}, {"\t__KEEP_EXISTING__ ", true}, {b31, false}, {b33, false},
      {"x__KEEP_EXISTING__", false}, {"__keep_existing__", false}, {"s3cret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trading::is_keep_existing_secret(c.text), c.keep) << c.text;
}

}  // namespace
}  // namespace quorvel::desktop
