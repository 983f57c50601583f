// Open orders and the IP restriction of the API key.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "binance/transport/ip_alerts.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "binance_body_faults.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::binance {
namespace binance_open_orders_test {

using namespace std::chrono_literals;
using nlohmann::json;
using records::FuturesOrder;
using testing::MarketSimTest;
using testing::eventually;
using testing::RecordingAppHandle;
using testing::ScriptedResponse;
using testing::ScriptServer;
using testing::SimFault;
using testing::SimMarket;

// Checks get_futures_orders end to end against the exchange simulator: the request it signs, the
// list it returns, and what it records and reports when the exchange refuses, bans or does not
// finish an answer. Each test starts with a fresh shared state and client on a manual clock, while
// the simulator and the environment variables last for the whole suite. Failures come from faults
// scripted for a path and used up in order, so the sequence of script_fault calls decides what the
// first attempt and the retry receive. Results are judged by the returned text, the simulator's
// request counts, the captured log and the flags in the shared state.
constexpr const char* kFuturesPath = "/fapi/v1/openOrders";

// The answer is examined as plain text, so a marker counts without any JSON around it and with
// other words on either side. The -1021 and -2011 rows show that an exchange error as such is not
// a restriction, and an empty body is none either.
TEST(IpRestrictionMarkers, AnyMarkerAnywhereCaseSensitive) {
  struct Case {
    const char* body;
    bool restricted;
  } cases[] = {
      {R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})", true},
      {R"({"code":-2014,"msg":"API-key format invalid."})", true},
      {"IP_NOT_WHITELISTED", true},
      {"prefix IP_RESTRICTED suffix", true},
      {"IP_NOT_ALLOWED", true},
      {"IP_WHITELIST_REQUIRED", true},
      {"ip_not_whitelisted", false},
      {R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})", false},
      {R"({"code":-2011,"msg":"Unknown order sent."})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_restriction_answer(c.body), c.restricted) << c.body;
}

// Adds to the market fixture a private environment for the suite, a way to place orders without
// the client under test, and the slots a desktop program would fill. Tests that leave those slots
// empty see the behaviour of the core.
class OpenOrdersTest : public MarketSimTest {
 protected:
  // This static hides the base's function of the same name, and gtest calls just the one it finds
  // here, so the base must be called explicitly or there would be no simulator.
  static void SetUpTestSuite() {
    MarketSimTest::SetUpTestSuite();
    home_ = new testing::TempDir();
    env_ = new testing::ScopedEnv();
    // Data and home directories point into the temporary directory, away from the user's own. The
    // token and the phone number come back later, in the mail's Authorization header and the
    // payload of the WhatsApp event.
    env_->set("XDG_DATA_HOME", (home_->path() / "share").string())
        .set("HOME", (home_->path() / "home").string())
        .set("AUTH_TOKEN", "tok-123")
        .unset("DEVICE_SECRET")
        .set("QUORVEL_SECRET_SERVICE", "off")
        .set("QUORVEL_IP_ALERT_PHONE_NUMBER", "+905550000000");
  }
  static void TearDownTestSuite() {
    // Reverse order of the set-up: the environment that names the temporary directory goes before
    // the directory itself.
    delete env_;
    delete home_;
    MarketSimTest::TearDownTestSuite();
  }

  // Blocks the calling thread until the task ends. Without a symbol the query carries no symbol
  // parameter and asks for the orders of every symbol.
  Result<std::vector<FuturesOrder>> open_orders(std::optional<std::string> symbol = std::nullopt) {
    return run(get_futures_orders(client(), std::move(symbol)));
  }

  // A resting order placed the exchange's way.
  std::int64_t place_limit_buy(const std::string& symbol, const std::string& qty, const std::string& price) {
    // A separate HTTP client with the same key places the order, so the client under test plays no
    // part in it. The time comes from the manual clock because the simulator's clock follows that
    // one, not real time.
    testing::SimClient http;
    auto reply = http.signed_request("POST", sim().rest_url() + "/fapi/v1/order",
                                     "symbol=" + symbol + "&side=BUY&type=LIMIT&timeInForce=GTC&quantity=" + qty +
                                         "&price=" + price,
                                     testing::kMarketApiKey, testing::kMarketSecret, clock().now_ms());
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body).at("orderId").get<std::int64_t>();
  }

  // The desktop program's slots: application handle, e-mail service, IPs, user address.
  struct Desktop {
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::unique_ptr<ScriptServer> cloud = std::make_unique<ScriptServer>();
  };
  // Fills the slots whose presence makes a restriction raise alerts. The caller must keep the
  // returned value for as long as alerts may go out, since it owns the server that the e-mail
  // service posts to.
  Desktop fill_desktop_slots(bool with_email = true) {
    Desktop d;
    d.cloud->route("POST", "/api/email", ScriptedResponse{});
    net::HttpClientOptions o;
    // The mail server presents a certificate of the test CA, which the HTTP client has to be told
    // to accept.
    o.ca_file = testing::TestCa::shared().ca_file();
    auto http = net::HttpClient::create(runtime().executor(), o);
    EXPECT_TRUE(http.ok());
    set_app_handle(client(), d.app);
    set_email_service(client(), std::make_shared<EmailService>(d.cloud->base_url() + "/api/email?op=send", *http));
    // The current address is reported as newIp and the previous one as oldIp, in the recorded
    // state as well as in the mail.
    client()->current_ip.set(std::string("203.0.113.7"));
    client()->previous_ip.set(std::string("198.51.100.4"));
    if (with_email) client()->user_email.set(std::string("trader@example.com"));
    return d;
  }

  inline static testing::TempDir* home_ = nullptr;
  inline static testing::ScopedEnv* env_ = nullptr;
};

TEST_F(OpenOrdersTest, QueryTextsPathsAndTimestamps) {
  // lowered_by is how many milliseconds the sent timestamp lies behind get_timestamp. With a clock
  // at 1700000000000 a futures query sends that number, and a spot query sends 1699999998500 with
  // the wider window of 10000.
  struct Case {
    const char* market;
    std::optional<std::string> symbol;
    const char* path;
    const char* prefix;
    std::int64_t lowered_by;
    const char* window;
  } cases[] = {
      {"futures", std::nullopt, "/fapi/v1/openOrders", "timestamp=", 0, "&recvWindow=5000&signature="},
      {"futures", "BTCUSDT", "/fapi/v1/openOrders", "symbol=BTCUSDT&timestamp=", 0, "&recvWindow=5000&signature="},
      {"spot", "BTCUSDT", "/api/v3/openOrders", "symbol=BTCUSDT&timestamp=", 1500, "&recvWindow=10000&signature="},
      {"spot", std::nullopt, "/api/v3/openOrders", "timestamp=", 1500, "&recvWindow=10000&signature="},
  };
  for (const auto& c : cases) {
    set_market_type(client(), c.market);
    // Forgets the previous row's request, so the size check below proves that one call makes
    // exactly one request.
    sim().rest_server().clear_requests();
    Result<std::vector<FuturesOrder>> orders = open_orders(c.symbol);
    ASSERT_TRUE(orders.ok()) << c.market << ": " << orders.error();
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].header("X-MBX-APIKEY"), std::string(testing::kMarketApiKey));
    // Computing the expected timestamp after the call works because the manual clock stands still
    // between the two.
    const std::string expected =
        std::string(c.prefix) + std::to_string(get_timestamp(client()) - c.lowered_by) + c.window;
    // rfind with position 0 tests for a prefix. The signature's value follows the expected text
    // and is left out of the comparison.
    EXPECT_EQ(requests[0].query.rfind(expected, 0), 0u) << requests[0].query;
  }
}

TEST_F(OpenOrdersTest, ListsTheRestingOrdersWhole) {
  // No resting orders is a success with an empty list, not an error.
  Result<std::vector<FuturesOrder>> none = open_orders("BTCUSDT");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  const std::int64_t id = place_limit_buy("BTCUSDT", "0.010", "30000.0");
  log::Capture capture;
  Result<std::vector<FuturesOrder>> orders = open_orders("BTCUSDT");
  ASSERT_TRUE(orders.ok()) << orders.error();
  ASSERT_EQ(orders->size(), 1u);
  const FuturesOrder& o = orders->front();
  EXPECT_EQ(o.orderId, static_cast<std::uint64_t>(id));
  // The id does not fit in 32 bits, so a narrower type anywhere on the way would fail the equality
  // above.
  EXPECT_GT(o.orderId, 0xFFFFFFFFull);
  EXPECT_EQ(o.symbol, "BTCUSDT");
  EXPECT_EQ(o.side, "BUY");
  EXPECT_EQ(o.type, "LIMIT");
  EXPECT_EQ(o.status, "NEW");
  // Price and quantity are strings in the order; comparing them as numbers keeps the test
  // independent of trailing zeros.
  EXPECT_EQ(std::stod(o.price), 30000.0);
  EXPECT_EQ(std::stod(o.origQty), 0.01);
  EXPECT_TRUE(capture.contains("🎯🎯🎯 get_futures_orders: market_type=futures, base_url=" + sim().rest_url() +
                               ", api_version=fapi/v1"));
  EXPECT_TRUE(capture.contains("📡 get_futures_orders - response.text() çağrısı başlıyor..."));
  // The URL in the log never carries the signature.
  for (const auto& r : capture.records()) {
    if (r.message.find("Final URL=") == std::string::npos) continue;
    EXPECT_NE(r.message.find("signature=***"), std::string::npos) << r.message;
  }

  // The same resting order is hidden by another symbol and shown again when no symbol is given.
  Result<std::vector<FuturesOrder>> other = open_orders("ETHUSDT");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  Result<std::vector<FuturesOrder>> all = open_orders();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(OpenOrdersTest, InTheCoreARestrictionRecordsTheStateAndAlertsNobody) {
  // Unlike a scripted fault, this setting stays in force for each request with the key until it is
  // switched off.
  sim().set_api_key_ip_restricted(testing::kMarketApiKey, true);
  log::Capture capture;
  Result<std::vector<FuturesOrder>> refused = open_orders("BTCUSDT");
  ASSERT_FALSE(refused.ok());
  const std::string body = R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})";
  EXPECT_EQ(refused.error(), "IP kısıtlaması hatası: " + body);
  EXPECT_TRUE(ip_restriction_active(client()));
  EXPECT_EQ(ip_restriction_message(client()), body);
  // With the address slots empty, both addresses are recorded as "Unknown".
  EXPECT_EQ(ip_restriction_info(client()), json::parse(R"({"newIp":"Unknown","oldIp":"Unknown"})"));
  EXPECT_TRUE(capture.contains("🚨 IP kısıtlaması hatası tespit edildi: " + body));
  // This word is part of the log line about an unsent mail, so its absence shows that the mail
  // step was not even tried.
  EXPECT_FALSE(capture.contains("e-postası"));
  EXPECT_EQ(requests_to(kFuturesPath), 1u);  // no retry

  // Another client of the process sees the same state; a new process-wide state does not.
  EXPECT_TRUE(ip_restriction_active(create_binance_client(shared_)));
  EXPECT_FALSE(ip_restriction_active(create_binance_client(make_shared_state())));

  // The flag stays set after the exchange accepts the key again.
  sim().set_api_key_ip_restricted(testing::kMarketApiKey, false);
  ASSERT_TRUE(open_orders("BTCUSDT").ok());
  EXPECT_TRUE(ip_restriction_active(client()));
}

// The clock decides which detections alert: the one at 0 minutes does, the one at 1 minute does
// not, and the one at 10 minutes does again. The recorded state follows each detection regardless.
TEST_F(OpenOrdersTest, OnTheDesktopARestrictionAlertsOncePerTenMinutesPerKind) {
  Desktop desktop = fill_desktop_slots();
  sim().set_api_key_ip_restricted(testing::kMarketApiKey, true);
  const std::string body = R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})";

  ASSERT_FALSE(open_orders().ok());
  EXPECT_EQ(ip_restriction_info(client()), json::parse(R"({"newIp":"203.0.113.7","oldIp":"198.51.100.4"})"));
  // Alerts go out in detached tasks, so they may still be under way when the call returns. One
  // detection gives two application events and one mail.
  ASSERT_TRUE(eventually([&] { return desktop.app->events().size() == 2 && desktop.cloud->request_count() == 1; }));

  auto whatsapp = desktop.app->named("whatsapp-ip-alert");
  ASSERT_EQ(whatsapp.size(), 1u);
  EXPECT_EQ(whatsapp[0].payload,
            json({{"phoneNumber", "+905550000000"}, {"errorMessage", "Binance API IP Kısıtlaması: " + body}}));
  auto detected = desktop.app->named("ip-restriction-detected");
  ASSERT_EQ(detected.size(), 1u);
  // The event carries the manual clock's time, which makes the exact comparison possible.
  EXPECT_EQ(detected[0].payload, json({{"error", body}, {"timestamp", clock().now_ms()}}));

  auto mail = desktop.cloud->requests().at(0);
  EXPECT_EQ(mail.target, "/api/email?op=send");
  EXPECT_EQ(mail.header("Content-Type"), std::string("application/json"));
  EXPECT_EQ(mail.header("Authorization"), std::string("Bearer tok-123"));
  json message = json::parse(mail.body);
  EXPECT_EQ(message["to"], "trader@example.com");
  EXPECT_EQ(message["subject"], "⚠️ QuorVel - IP Address Change Notification");
  EXPECT_EQ(message["body"], build_ip_change_email_body("198.51.100.4", "203.0.113.7"));
  EXPECT_EQ(message["isHtml"], false);

  // A second detection a minute later replaces the state but alerts nobody again.
  advance(1min);
  client()->current_ip.set(std::string("203.0.113.8"));
  // The fault answers one request in place of the simulator's own refusal. Its different message
  // makes the replaced state recognisable.
  sim().script_fault(SimFault::error(401, -2015, "IP_NOT_WHITELISTED").on(kFuturesPath));
  ASSERT_FALSE(open_orders().ok());
  EXPECT_EQ(ip_restriction_message(client()), R"({"code":-2015,"msg":"IP_NOT_WHITELISTED"})");
  EXPECT_EQ(ip_restriction_info(client())->at("newIp"), "203.0.113.8");

  // Ten minutes after the first alerts they go out again.
  advance(9min);
  ASSERT_FALSE(open_orders().ok());
  ASSERT_TRUE(eventually([&] { return desktop.app->events().size() == 4 && desktop.cloud->request_count() == 2; }));
  EXPECT_EQ(desktop.app->named("ip-restriction-detected").size(), 2u);
  EXPECT_EQ(desktop.app->named("whatsapp-ip-alert").size(), 2u);
  EXPECT_EQ(json::parse(desktop.cloud->requests().at(1).body)["body"],
            build_ip_change_email_body("198.51.100.4", "203.0.113.8"));
}

TEST_F(OpenOrdersTest, WithoutTheUsersAddressNoMailGoesOut) {
  log::Capture capture;
  Desktop desktop = fill_desktop_slots(/*with_email=*/false);
  sim().set_api_key_ip_restricted(testing::kMarketApiKey, true);
  ASSERT_FALSE(open_orders().ok());
  EXPECT_TRUE(capture.contains(
      "⚠️ IP değişikliği e-postası gönderilemedi: Kullanıcı e-posta adresi bulunamadı"));
  // Both application events still go out; just the mail depends on the user's address.
  ASSERT_TRUE(eventually([&] { return desktop.app->events().size() == 2; }));
  EXPECT_EQ(desktop.cloud->request_count(), 0u);
}

TEST_F(OpenOrdersTest, ATimestampErrorIsRetriedOnceAndTheRetryIsNotExaminedForMarkers) {
  // The faults are used in order: -1021 meets the first request, and -2015 the retry that follows
  // the time query. The second body would count as a restriction in a first answer, yet here it
  // gives the plain "API request failed" text and leaves the flag unset.
  sim().script_fault(SimFault::exchange_error(-1021).on(kFuturesPath));
  sim().script_fault(SimFault::exchange_error(-2015).on(kFuturesPath));
  Result<std::vector<FuturesOrder>> r = open_orders("BTCUSDT");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(API request failed: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})");
  EXPECT_FALSE(ip_restriction_active(client()));
  EXPECT_EQ(requests_to("/fapi/v1/time"), 1u);
  EXPECT_EQ(requests_to(kFuturesPath), 2u);

  // A resynchronised retry that succeeds gives the list.
  sim().script_fault(SimFault::exchange_error(-1021).on(kFuturesPath));
  Result<std::vector<FuturesOrder>> ok = open_orders("BTCUSDT");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The count runs through the whole test: one time query for each of the two timestamp errors.
  EXPECT_EQ(requests_to("/fapi/v1/time"), 2u);
}

TEST_F(OpenOrdersTest, BanAnswersAreRecordedOnTheFirstAnswerToo) {
  sim().script_fault(SimFault::rate_limited(90).on(kFuturesPath));
  Result<std::vector<FuturesOrder>> r = open_orders();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("API request failed: {\"code\":-1003", 0), 0u) << r.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  // The 90 seconds of the answer become an absolute end time in milliseconds on the manual clock,
  // now + 90000.
  EXPECT_EQ(shared_->global_ban_until_ms.load(), clock().now_ms() + 90'000);

  Result<std::vector<FuturesOrder>> refused = open_orders();
  ASSERT_FALSE(refused.ok());
  // The clock has not moved, so the full 90 seconds remain. The refusal is made locally, which is
  // why the request count stays at 1.
  EXPECT_EQ(refused.error(), "🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.");
  EXPECT_EQ(requests_to(kFuturesPath), 1u);

  // On the retry after a timestamp error as well.
  clear_global_ban(client());
  sim().script_fault(SimFault::exchange_error(-1021).on(kFuturesPath));
  sim().script_fault(SimFault::banned(clock().now_ms() + 30'000).on(kFuturesPath));
  ASSERT_FALSE(open_orders().ok());
  EXPECT_TRUE(shared_->global_ban_active.load());
}

TEST_F(OpenOrdersTest, OtherFailures) {
  {
    // It shares the state of the fixture's client but has no credentials, because these belong to
    // a client and not to the shared state.
    BinanceClient bare = create_binance_client(shared_);
    Result<std::vector<FuturesOrder>> r = run(get_futures_orders(bare, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "API credentials not set");
  }
  {
    // The body is valid JSON, but an object where a list of orders is expected, so it ends as a
    // parse failure and not as a refusal by the exchange.
    SimFault f;
    f.response = ScriptedResponse{};
    f.response->body = R"({"orderId":1})";
    sim().script_fault(f.on(kFuturesPath));
    Result<std::vector<FuturesOrder>> r = open_orders();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to parse response JSON: ", 0), 0u) << r.error();
  }
  {
    sim().script_fault(SimFault::exchange_error(-1121).on(kFuturesPath));
    Result<std::vector<FuturesOrder>> r = open_orders("NOPE");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), R"(API request failed: {"code":-1121,"msg":"Invalid symbol."})");
  }
  {
    // Two drops are scripted so that a second attempt would fail as well; clear_faults removes any
    // that was not used, before it can reach the next block.
    sim().script_fault(SimFault::dropped().on(kFuturesPath).times(2));
    Result<std::vector<FuturesOrder>> r = open_orders();
    sim().clear_faults();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to send request: ", 0), 0u) << r.error();
  }
  {
    // An answer whose body does not arrive within the time limit (the client's shorter one).
    BinanceClient impatient = create_binance_client(make_shared_state(800ms));
    set_credentials(impatient, credentials());
    sim().script_fault(SimFault::slow_body(1, 1500ms).on(kFuturesPath));
    Result<std::vector<FuturesOrder>> r = run(get_futures_orders(impatient, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Response text read timeout");
  }
}

// Once an answer's head has arrived the request was sent: a body that never comes whole is
// a read failure with its own texts, and for a refusal its own error lines (first answer and
// retried one apart), never "Failed to send request".
TEST_F(OpenOrdersTest, BodiesThatDoNotArriveAreReadFailuresNotSendFailures) {
  BinanceClient impatient = create_binance_client(make_shared_state(800ms));
  set_credentials(impatient, credentials());
  // Both are const, so cut() yields a changed copy and the same refusal can serve several rows.
  const SimFault refusal = SimFault::exchange_error(-1121);
  const SimFault clock_refusal = SimFault::exchange_error(-1021);
  // One row is a queue of faults with the texts they must lead to. In "retried refusal cut off"
  // the first request gets a complete -1021, which causes the retry; the retry's body breaks off,
  // and the log line therefore carries "(2nd check)".
  struct Case {
    const char* what;
    std::vector<SimFault> faults;
    std::string error;  // the whole text, or its start when it ends in ": "
    std::string line;   // the error-level line it logs, or none
  } cases[] = {
      {"good answer cut off", {SimFault().cut()}, "Failed to read response text: ", ""},
      {"good answer too slow", {testing::slowly(SimFault())}, "Response text read timeout", ""},
      {"refusal cut off", {refusal.cut()}, "Failed to read response text: ", "❌ Failed to read response text: "},
      {"refusal too slow", {testing::slowly(refusal)}, "Response text read timeout", "❌ Response text read timeout (5s)"},
      {"retried refusal cut off", {clock_refusal, refusal.cut()}, "Failed to read response text: ",
       "❌ Failed to read response text (2nd check): "},
      {"retried refusal too slow", {clock_refusal, testing::slowly(refusal)}, "Response text read timeout",
       "❌ Response text read timeout (5s) (2nd check)"},
      {"no answer at all", {SimFault::dropped().times(2)}, "Failed to send request: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row may leave faults unused, and they would otherwise answer the next row's request first.
    sim().clear_faults();
    for (const auto& f : c.faults) sim().script_fault(f.on(kFuturesPath));
    // Created anew for each row, so the line counts below cover that row alone.
    log::Capture capture;
    Result<std::vector<FuturesOrder>> r = run(get_futures_orders(impatient, std::nullopt));
    ASSERT_FALSE(r.ok());
    // A text ending in ": " is a prefix with a variable cause behind it, so the error must start
    // with it and be longer. Other texts must match whole.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << "the cause follows";
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Both kinds of error line are counted in each row: 1 for the kind the row names, 0 for the
    // other. A row without a line, such as "good answer too slow", must give 0 for both.
    for (const char* line : {"❌ Failed to read response text", "❌ Response text read timeout"}) {
      const bool expected = !c.line.empty() && c.line.rfind(line, 0) == 0;
      EXPECT_EQ(testing::error_lines_starting(capture, line), expected ? 1u : 0u) << line;
    }
    if (!c.line.empty()) {
      EXPECT_EQ(testing::error_lines_starting(capture, c.line), 1u) << c.line;
    }
  }
  sim().clear_faults();
}

TEST_F(OpenOrdersTest, AtMostFourHeavyReadsHoldARequestSlot) {
  // Every slot taken: the read waits for one and then runs.
  std::vector<ApiSemaphore::Permit> held;
  // Takes all four permits of the fresh state without waiting. Each is held until its Permit is
  // destroyed.
  for (int i = 0; i < 4; ++i) held.push_back(*shared_->api_semaphore.try_acquire());
  std::atomic<bool> finished{false};
  // open_orders blocks its caller, so it needs a thread of its own while this one watches the
  // queue and frees a slot.
  std::thread reader([&] {
    Result<std::vector<FuturesOrder>> r = open_orders();
    EXPECT_TRUE(r.ok());
    finished = true;
  });
  // Waiting until the reader is in the queue gives the next two checks their meaning; before that,
  // nothing would have been sent in any case.
  ASSERT_TRUE(eventually([&] { return shared_->api_semaphore.waiting() == 1; }));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(requests_to(kFuturesPath), 0u);
  // Destroying one permit frees one slot, which lets the queued read go on.
  held.pop_back();
  reader.join();
  EXPECT_TRUE(finished.load());
  // Three permits are still held here, so 4 - 3 = 1 shows that the finished read gave its own
  // back.
  EXPECT_EQ(shared_->api_semaphore.available(), 1u);
}

}  // namespace binance_open_orders_test
}  // namespace quorvel::binance
