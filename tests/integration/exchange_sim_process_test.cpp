// quorvel-exchange-sim run as a real process and steered from outside: its control routes
// (behind the control token) set prices, fill orders, script faults before or after the
// request is processed, hold an order at the gateway and drop or refuse streams, seen through
// the exchange's own routes; and an ordinary ccxt client loads its spot and futures markets
// with ccxt's default options.

#include <gtest/gtest.h>

#include <cstdint>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/websocket.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/program_client.hpp"
#include "support/process.hpp"

namespace quorvel::testing {
namespace exchange_sim_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fixture starts the simulator with this token and control() sends it, so both sides must keep
// using the same constant. Its 33 characters also set the length of the wrong token that the route
// test sends.
constexpr const char* kToken = "exchange-control-token-0123456789";
constexpr const char* kApiKey = "simprocesskey0123456789";
constexpr const char* kSecret = "simprocesssecret0123456789";

// GoogleTest builds a new fixture for each test, so each test starts its own simulator process.
// Prices, orders, scripted faults and a moved clock therefore do not carry over from one test to
// the next, though they do between the steps of one test.
class ExchangeSimProcess : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, but GoogleTest still calls
  // TearDown, which is why that method copes with a missing client or process.
  void SetUp() override {
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.args = {"--walk-ms", "0",       "--control-token", kToken, "--api-key",
                    kApiKey,     "--secret-key", kSecret};
    sim_ = std::make_unique<ChildProcess>(built_program("tests/quorvel-exchange-sim"), options);
    // The addresses below are parsed from the text printed so far, so the wait for this line has
    // to come before the copy into out_. On a time-out the message shows what the program did
    // print.
    ASSERT_TRUE(sim_->wait_for_output("Ctrl+C stops it.", 30s)) << sim_->out_so_far();
    out_ = sim_->out_so_far();
    rest_ = printed_value(out_, "REST \\(fapi, api, sapi\\)");
    ca_ = printed_value(out_, "CA file");
    futures_stream_ = printed_value(out_, "futures streams");
    // An address that could not be read fails here, together with the whole output, rather than
    // later as an unclear connection error.
    ASSERT_TRUE(rest_.starts_with("https://127.0.0.1:")) << out_;
    client_ = std::make_unique<ProgramClient>(rest_, ca_);
    ASSERT_TRUE(client_->ready());
  }

  // The client is released before the simulator is told to end. sim_ is still null if SetUp ended
  // before creating the process. Every test that got its simulator running also checks here that
  // SIGTERM leads to exit code 0 within the 20 s wait.
  void TearDown() override {
    client_.reset();
    if (!sim_) return;
    sim_->send_signal(SIGTERM);
    ProcessResult r = sim_->wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // Uses EXPECT, because ASSERT cannot be used in a function that returns a value. A wrong status
  // is recorded and the answer is still returned, so callers can read the error text of an
  // expected 400 or 404. When no response arrives the result is JSON null.
  Json control(const std::string& method, const std::string& target, const Json& body = nullptr,
               int expected_status = 200) {
    // Only a JSON null means no body. Json::object() is not null and is sent as "{}", which the
    // last step of the streams test relies on.
    auto r = client_->control(method, target, kToken, body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, expected_status) << method << " " << target << ": " << r->body;
    return ProgramClient::json_of(*r);
  }

  // A signed request, the exchange's recipe, with the timestamp given (the simulator's clock).
  Result<net::HttpResponse> signed_call(const std::string& method, const std::string& path, std::string params,
                                        std::int64_t timestamp = local_now_ms()) {
    // The signature covers the parameter string exactly as it is sent, so it has to be appended
    // last, after the timestamp and the window. Nothing is percent-encoded here: callers must pass
    // values that can stand in a query as they are.
    params += "&timestamp=" + std::to_string(timestamp) + "&recvWindow=60000";
    params += "&signature=" + sim_hmac(kSecret, params);
    return client_->send(method, path + "?" + params, {{"X-MBX-APIKEY", kApiKey}});
  }

  Result<net::HttpResponse> place_limit(const std::string& client_id, double price,
                                        std::int64_t timestamp = local_now_ms()) {
    // The cast keeps std::to_string from writing "60000.000000". It also drops any fraction, so
    // callers pass whole prices. The fixed quantity of 0.010 is what the position check after a
    // fill expects as 0.01.
    return signed_call("POST", "/fapi/v1/order",
                       "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=" +
                           std::to_string(static_cast<int>(price)) + "&newClientOrderId=" + client_id,
                       timestamp);
  }

  // The orders the simulator keeps with this client order id.
  std::vector<Json> orders_with(const std::string& client_id) {
    std::vector<Json> out;
    // The query does not ask for open orders only, so filled orders can be found too. If the
    // control call gets no response, the loop over JSON null runs zero times and the result is
    // empty, but control() has already recorded a failure, so a check for "nothing booked" cannot
    // pass unnoticed.
    for (const Json& o : control("GET", "/control/orders?symbol=BTCUSDT"))
      if (o.value("clientOrderId", "") == client_id) out.push_back(o);
    return out;
  }

  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ProgramClient> client_;
  // out_ is the output as it stood when the simulator had finished starting; later output is not
  // added to it.
  std::string out_, rest_, ca_, futures_stream_;
};

TEST_F(ExchangeSimProcess, EveryControlRouteIsDocumentedAndWantsTheToken) {
  EXPECT_EQ(out_.find(kToken), std::string::npos) << "a given token is not echoed";
  ProcessOptions help_options;
  help_options.args = {"--help"};
  ProcessResult help = run_process(built_program("tests/quorvel-exchange-sim"), help_options);
  ASSERT_EQ(help.exit_code, 0);

  struct Route {
    const char* method;
    const char* path;
  };
  // The list is written by hand and the checks below run over it alone, so a new control route is
  // covered only once it is added here.
  const Route routes[] = {
      {"GET", "/control/state"},           {"POST", "/control/price"},       {"POST", "/control/funding-rate"},
      {"POST", "/control/candles"},        {"POST", "/control/walk"},        {"POST", "/control/clock"},
      {"POST", "/control/balance"},        {"POST", "/control/position"},    {"POST", "/control/hedge-mode"},
      {"POST", "/control/leverage"},       {"POST", "/control/reset-accounts"}, {"POST", "/control/keys"},
      {"GET", "/control/orders"},          {"POST", "/control/order"},       {"POST", "/control/fill"},
      {"POST", "/control/expire"},         {"GET", "/control/positions"},    {"GET", "/control/trades"},
      {"POST", "/control/trade"},          {"POST", "/control/fault"},       {"POST", "/control/clear-faults"},
      {"POST", "/control/ban"},            {"POST", "/control/streams"},     {"GET", "/control/requests"},
      {"POST", "/control/clear-requests"}, {"POST", "/control/reset-weight"},
  };
  // As long as the real token, so the refusal must come from the content and not from a different
  // length.
  const std::string wrong(std::string(kToken).size(), 'x');
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // The help text pads the method to a common width: "GET  /control/state" has two spaces and
    // "POST /control/price" has one.
    const std::string listed = std::string(route.method) + (std::string(route.method) == "GET" ? "  " : " ") + route.path;
    EXPECT_NE(help.out.find(listed), std::string::npos);
    auto bare = client_->send(route.method, route.path, {}, "{}");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->status, 403);
    auto forged = client_->control(route.method, route.path, wrong, "{}");
    ASSERT_TRUE(forged) << forged.error();
    EXPECT_EQ(forged->status, 403);
  }
  // Nothing of the refused asks reached the simulator.
  EXPECT_EQ(control("GET", "/control/state")["pendingFaults"], 0);
}

// The steps share one simulator and build on each other. Each scripted fault has to be used up by
// the request that follows it before the next is scripted, and each order gets its own client id
// so that orders_with can tell them apart.
TEST_F(ExchangeSimProcess, PricesFillsAndFaultsSteerTheRunningSimulator) {
  control("POST", "/control/price", Json{{"symbol", "BTCUSDT"}, {"price", 70000}, {"market", "futures"}});
  auto ticker = client_->send("GET", "/fapi/v1/ticker/price?symbol=BTCUSDT");
  ASSERT_TRUE(ticker) << ticker.error();
  // The price arrives as a JSON string, hence std::stod. A missing field becomes "0" and fails the
  // comparison.
  EXPECT_EQ(std::stod(ProgramClient::json_of(*ticker).value("price", "0")), 70000.0);
  EXPECT_EQ(control("POST", "/control/price", Json{{"symbol", "NOPEUSDT"}, {"price", 1}}, 404)["error"],
            "No market lists NOPEUSDT");
  control("POST", "/control/price", Json{{"symbol", "BTCUSDT"}}, 400);

  // An order the test fills from outside.
  auto placed = place_limit("fill-me", 60000);
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_EQ(placed->status, 200) << placed->body;
  const std::int64_t order_id = ProgramClient::json_of(*placed)["orderId"].get<std::int64_t>();
  const Json open = control("GET", "/control/orders?open=true");
  // The buy limit of 60000 lies below the price of 70000 set above, so the order rests in the book
  // until the test fills it.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["orderId"], order_id);
  // No quantity is given, so the whole order is filled: its status becomes FILLED and the position
  // holds the full 0.01.
  control("POST", "/control/fill", Json{{"orderId", order_id}});
  auto read = signed_call("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(order_id));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(ProgramClient::json_of(*read)["status"], "FILLED") << read->body;
  const Json positions = control("GET", "/control/positions");
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0]["amount"].get<double>(), 0.01);
  // A filled order is no longer open, so a second fill gets a 404 and cannot enlarge the position.
  EXPECT_EQ(control("POST", "/control/fill", Json{{"orderId", order_id}}, 404)["error"],
            "Order " + std::to_string(order_id) + " is not open");

  // A fault before processing: the order never reaches the book.
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/order"}, {"method", "post"}, {"code", -1001}});
  auto refused = place_limit("never-booked", 60000);
  // The fault gave only the code -1001 and wrote the method as "post". It still matches the POST,
  // and the answer carries status 503.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(ProgramClient::json_of(*refused)["code"], -1001);
  EXPECT_TRUE(orders_with("never-booked").empty());

  // The account's order count: 429 -1015 without Retry-After, and nothing booked.
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/order"}, {"method", "POST"}, {"kind", "tooManyOrders"}});
  auto counted = place_limit("over-the-count", 60000);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->status, 429);
  // Compared as raw text, so key order and spacing count as well as the values.
  EXPECT_EQ(counted->body, R"({"code":-1015,"msg":"Too many new orders; current limit is 300 orders per TEN_SECONDS."})");
  EXPECT_FALSE(counted->header("Retry-After").has_value());
  EXPECT_TRUE(orders_with("over-the-count").empty());

  // After processing: the answer is an error, yet the order was placed.
  control("POST", "/control/fault",
          Json{{"path", "/fapi/v1/order"}, {"method", "POST"}, {"status", 503}, {"code", -1007}, {"afterProcessing", true}});
  auto unknown = place_limit("booked-anyway", 60000);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->status, 503);
  EXPECT_EQ(ProgramClient::json_of(*unknown)["code"], -1007);
  EXPECT_EQ(orders_with("booked-anyway").size(), 1u);

  // How many times: the next two reads of the time are refused, the third served.
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/time"}, {"code", -1003}, {"count", 2}});
  // With a count of 2 the fault answers the first two reads with 429 and is then used up, so the
  // third gets 200. The fault names no method and applies to these GET requests.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = client_->send("GET", "/fapi/v1/time");
    ASSERT_TRUE(r) << r.error();
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 429, 200}));
  // A fault that names a path but not what should go wrong is refused, and so is an unknown kind.
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/time"}}, 400);
  control("POST", "/control/fault", Json{{"kind", "teleport"}}, 400);
}

// Once set, the simulator's clock stands still and moves only by control calls. That lets the test
// check the last millisecond before the hold ends without depending on how fast it runs.
TEST_F(ExchangeSimProcess, AnOrderHeldAtTheGatewayReachesTheBookWhenTheClockPassesItsHold) {
  const std::int64_t start = local_now_ms();
  control("POST", "/control/clock", Json{{"timeMs", start}});
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/order"}, {"method", "POST"}, {"holdMs", 5000}});
  // The order is signed with the simulator's time, because the default would take the machine's
  // clock, which has moved on since start was read.
  auto held = place_limit("held-order", 60000, start);
  ASSERT_TRUE(held) << held.error();
  // The futures API's answer for a request handed on whose execution status is unknown.
  EXPECT_EQ(held->status, 503);
  EXPECT_EQ(ProgramClient::json_of(*held)["msg"], "Unknown error, please check your request or try again later.")
      << held->body;
  EXPECT_TRUE(orders_with("held-order").empty());

  // The hold is 5000 ms: at 4999 the order is still absent, and one more millisecond brings it
  // into the book.
  control("POST", "/control/clock", Json{{"advanceMs", 4999}});
  EXPECT_TRUE(orders_with("held-order").empty());
  control("POST", "/control/clock", Json{{"advanceMs", 1}});
  const std::vector<Json> booked = orders_with("held-order");
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0]["status"], "NEW");
  // The order's time is the moment it reached the book, not the timestamp in the request.
  EXPECT_EQ(booked[0]["time"], start + 5000);

  // Held far past its receive window, it still reaches the book: read by a control call alone,
  // with no other request, once its time has come.
  control("POST", "/control/fault", Json{{"path", "/fapi/v1/order"}, {"method", "POST"}, {"holdMs", 60000}});
  ASSERT_TRUE(place_limit("late-order", 60000, start + 5000));
  // The clock stood at start + 5000 when the order was sent, so a hold of 60000 ends at start +
  // 65000. The order is looked for one millisecond before that and then exactly at it.
  control("POST", "/control/clock", Json{{"timeMs", start + 64999}});
  EXPECT_TRUE(orders_with("late-order").empty());
  control("POST", "/control/clock", Json{{"timeMs", start + 65000}});
  const std::vector<Json> late = orders_with("late-order");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["time"], start + 65000);
}

// A clock value that would leave the calendar (or 64 bits) is refused with the field named;
// the clock stays where it was, unbanned, and runs on from there.
TEST_F(ExchangeSimProcess, TheClockRefusesValuesOutOfRangeAndStaysUsable) {
  // A fixed time instead of the current one, so that the largest allowed advance is known:
  // 253402300799999 - 1700000000000 = 251702300799999.
  const std::int64_t start = 1'700'000'000'000;
  control("POST", "/control/clock", Json{{"timeMs", start}});
  const std::int64_t latest = 253'402'300'799'999;  // the end of the year 9999
  struct Case {
    Json body;
    std::string error;  // the whole refusal, or its start (ending in "…")
  };
  // INT64_MAX fits a signed 64-bit number and fails the range check, whereas UINT64_MAX does not
  // fit and gets the "too large" message. The bound for "advanceMs" counts from the clock's
  // present value, so it holds only while the clock stays at start.
  const Case cases[] = {
      {Json{{"advanceMs", INT64_MAX}}, "\"advanceMs\" must lie between 0 and " + std::to_string(latest - start)},
      {Json{{"advanceMs", UINT64_MAX}}, "\"advanceMs\" is too large"},
      {Json{{"advanceMs", -3}}, "\"advanceMs\" must not be below 0"},
      {Json{{"advanceMs", "5"}}, "\"advanceMs\" must be a whole number"},
      {Json{{"timeMs", -1}}, "\"timeMs\" must lie between 0 and " + std::to_string(latest)},
      {Json{{"timeMs", latest + 1}}, "\"timeMs\" must lie between 0 and " + std::to_string(latest)},
      {Json{{"skewMs", INT64_MAX}}, "\"skewMs\" must lie between …"},
      {Json{{"skewMs", INT64_MIN}}, "\"skewMs\" must lie between …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Json refused = control("POST", "/control/clock", c.body, 400);
    const std::string error = refused.value("error", "");
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
      // one. What remains must stand at the very beginning of the error; the bounds after it are
      // not compared.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Checked after each case, so a refused value that moved the clock shows up under the case
    // that caused it. The exact match is possible because a clock that has been set does not run
    // on.
    EXPECT_EQ(control("GET", "/control/state")["nowMs"], start);
  }
  // Bans take no end past the calendar either.
  EXPECT_EQ(control("POST", "/control/ban", Json{{"untilMs", UINT64_MAX}}, 400)["error"], "\"untilMs\" is too large");
  const Json state = control("GET", "/control/state");
  EXPECT_EQ(state["ipBanUntil"]["futures"], 0);
  EXPECT_EQ(state["ipBanUntil"]["spot"], 0);
  // The clock still serves: a signed read at its time is answered, and it moves to its last day.
  auto read = signed_call("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT", start);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->status, 200) << read->body;
  // The limit itself is accepted: advancing by exactly latest - start lands on the last allowed
  // millisecond.
  EXPECT_EQ(control("POST", "/control/clock", Json{{"advanceMs", latest - start}})["nowMs"], latest);
  control("POST", "/control/clock", Json{{"real", true}});
}

TEST_F(ExchangeSimProcess, StreamsAreDroppedAndRefusedFromOutside) {
  runtime::Runtime& rt = client_->runtime();
  net::WebSocketOptions options;
  // The stream uses the simulator's own certificate authority, so the client needs the CA file
  // printed at start.
  options.ca_file = ca_;
  const std::string url = futures_stream_ + "/market/ws/btcusdt@ticker";
  auto first = rt.block_on(net::WebSocket::connect(rt.executor(), url, options));
  ASSERT_TRUE(first) << first.error();
  // The price changes only after the stream is connected, so that there is an update to push to
  // it.
  control("POST", "/control/price", Json{{"symbol", "BTCUSDT"}, {"price", 66000}});
  auto ticker = rt.block_on(first->receive(20s));
  ASSERT_TRUE(ticker) << ticker.error();
  EXPECT_NE(ticker->data.find("\"s\":\"BTCUSDT\""), std::string::npos) << ticker->data;

  control("POST", "/control/streams", Json{{"drop", true}});
  bool ended = false;
  // Tickers sent before the drop may still be waiting to be read, so up to 100 messages are passed
  // over. The end may show as a failed receive or as a close message.
  for (int i = 0; i < 100 && !ended; ++i) {
    auto next = rt.block_on(first->receive(20s));
    ended = !next || next->kind == net::WebSocketMessage::Kind::close;
  }
  EXPECT_TRUE(ended);

  control("POST", "/control/streams", Json{{"refuse", true}});
  auto refused = rt.block_on(net::WebSocket::connect(rt.executor(), url, options));
  // A refusal may show as a failed connect or as a connection that ends at its first read, and
  // both are accepted. The counter below then confirms that the simulator did the refusing.
  if (refused) {
    auto nothing = rt.block_on(refused->receive(20s));
    EXPECT_TRUE(!nothing || nothing->kind == net::WebSocketMessage::Kind::close);
  }
  EXPECT_GE(control("GET", "/control/state")["counters"]["wsRefused"].get<int>(), 1);

  // The refusal lasts until it is switched off, so a new connection can be served only after this
  // call.
  control("POST", "/control/streams", Json{{"refuse", false}});
  auto again = rt.block_on(net::WebSocket::connect(rt.executor(), url, options));
  ASSERT_TRUE(again) << again.error();
  control("POST", "/control/price", Json{{"symbol", "BTCUSDT"}, {"price", 66500}});
  auto served = rt.block_on(again->receive(20s));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->kind, net::WebSocketMessage::Kind::text);
  control("POST", "/control/streams", Json::object(), 400);
}

// Where the build installed ccxt (tests/CMakeLists.txt), and node; empty when either is missing.
std::string ccxt_prefix() {
  const fs::path prefix = fs::path(QUORVEL_BINARY_DIR) / "tests" / "ccxt";
  // Looks for the package's own file rather than the directory, so a directory left without ccxt
  // in it counts as not installed.
  return fs::exists(prefix / "node_modules" / "ccxt" / "package.json") ? prefix.string() : std::string();
}

TEST_F(ExchangeSimProcess, AnOrdinaryCcxtClientLoadsSpotAndFuturesMarketsWithItsDefaults) {
  const std::string prefix = ccxt_prefix();
  // A build machine without npm access or node skips this test instead of failing it.
  if (prefix.empty() || !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "ccxt is not installed in the build (the npm install of tests/support/ccxt found no registry) "
                    "or node is missing";
  }
  ProcessOptions options;
  // Node adds the certificates in NODE_EXTRA_CA_CERTS to its usual roots, which lets the client
  // accept the simulator's HTTPS with certificate checks left on.
  options.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", prefix},
                 {"SIM_REST", rest_},
                 {"SIM_API_KEY", kApiKey},
                 {"SIM_SECRET_KEY", kSecret},
                 {"CCXT_PREFIX", prefix},
                 {"NODE_EXTRA_CA_CERTS", ca_}};
  options.args = {std::string(QUORVEL_SOURCE_DIR) + "/tests/support/ccxt/load_markets.mjs"};
  options.timeout = 120s;
  ProcessResult run = run_process("/usr/bin/node", options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With exceptions turned off, output that is not JSON gives a discarded value, which is no
  // object. The next line then fails with the script's output shown.
  const Json result = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << run.out << run.err;

  const Json& spot = result["spot"];
  ASSERT_TRUE(spot.value("ok", false)) << spot.dump();
  const std::vector<std::string> symbols = spot["symbols"].get<std::vector<std::string>>();
  // In ccxt's symbols the part after the colon is the settlement currency. The client with default
  // options must therefore list spot pairs along with contracts settled in USDT and in BTC.
  for (const char* expected : {"BTC/USDT", "USDT/TRY", "BTC/USDT:USDT", "BTC/USD:BTC"}) {
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), expected), symbols.end()) << expected;
  }
  EXPECT_TRUE(spot["sample"]["BTC/USDT"]["margin"].get<bool>());
  EXPECT_DOUBLE_EQ(spot["sample"]["BTC/USDT"]["precision"]["price"].get<double>(), 0.01);
  EXPECT_GT(spot["currencies"].get<int>(), 0);  // the signed coin list was read

  const Json& futures = result["futures"];
  ASSERT_TRUE(futures.value("ok", false)) << futures.dump();
  // An exact count: if the simulator's futures markets change, this number has to change with
  // them.
  EXPECT_EQ(futures["count"], 6);
  EXPECT_EQ(futures["sample"]["BTC/USDT:USDT"]["type"], "swap");

  // The signed reads went through the simulator's signature check, as on the exchange.
  const Json isolated = control("GET", "/control/requests?path=/sapi/v1/margin/isolated/allPairs");
  // Exactly one request is expected for the whole run, so loading the futures markets must not ask
  // for these pairs a second time.
  ASSERT_EQ(isolated.size(), 1u);
  EXPECT_NE(isolated[0]["query"].get<std::string>().find("signature="), std::string::npos);
  // The signature found above shows only that one was sent; the zero here shows that the simulator
  // rejected none.
  EXPECT_EQ(control("GET", "/control/state")["counters"]["badSignatures"], 0);
}

}  // namespace exchange_sim_process_test
}  // namespace quorvel::testing
