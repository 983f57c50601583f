// The client object (bases, shared and per-client state, events, the HTTP client and its
// proxy) and the request road against the exchange simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using testing::ExchangeHostsEnv;
using testing::ExchangeSim;
using testing::hosts_env_for;
using testing::test_credentials;
using testing::trusting_http_options;
using testing::RecordingAppHandle;
using testing::ScopedEnv;
using testing::SimFault;
using testing::SimMarket;

class DefaultHostsEnv {
 public:
  DefaultHostsEnv() {
    env_.unset("QUORVEL_BINANCE_FUTURES_REST_HOST")
        .unset("QUORVEL_BINANCE_SPOT_REST_HOST")
        .unset("QUORVEL_BINANCE_FUTURES_STREAM_HOST")
        .unset("QUORVEL_BINANCE_SPOT_STREAM_HOST");
  }

 private:
  ScopedEnv env_;
};

TEST(BinanceClient, BasesByMarketType) {
  DefaultHostsEnv env;
  BinanceClient client = create_binance_client(make_exchange_shared());
  EXPECT_EQ(get_market_type(client), "futures");
  struct Case {
    const char* market;
    const char* base;
    const char* version;
  } cases[] = {
      {"spot", "https://api.binance.com", "api/v3"},
      {"futures", "https://fapi.binance.com", "fapi/v1"},
      {"", "https://fapi.binance.com", "fapi/v1"},
      {"SPOT", "https://fapi.binance.com", "fapi/v1"},
  };
  for (const auto& c : cases) {
    set_market_type(client, c.market);
    EXPECT_EQ(get_base_url(client), c.base) << c.market;
    EXPECT_EQ(get_api_version(client), c.version) << c.market;
  }
}

TEST(BinanceClient, WebSocketBases) {
  DefaultHostsEnv env;
  struct Case {
    const char* market;
    const char* kind;
    const char* url;
  } cases[] = {
      {"futures", "public", "wss://fstream.binance.com/public"},
      {"futures", "private", "wss://fstream.binance.com/private"},
      {"futures", "market", "wss://fstream.binance.com/market"},
      {"futures", "anything", "wss://fstream.binance.com/market"},
      {"spot", "market", "wss://stream.binance.com:9443"},
      {"spot", "private", "wss://stream.binance.com:9443"},
      {"other", "public", "wss://fstream.binance.com/public"},
  };
  BinanceClient client = create_binance_client(make_exchange_shared());
  for (const auto& c : cases) {
    set_market_type(client, c.market);
    EXPECT_EQ(get_ws_base_url(client, c.kind), c.url) << c.market << " " << c.kind;
  }
}

TEST(BinanceClient, HostsAreSettings) {
  ScopedEnv env;
  env.set("QUORVEL_BINANCE_FUTURES_REST_HOST", "127.0.0.1:4001")
      .set("QUORVEL_BINANCE_SPOT_REST_HOST", "127.0.0.1:4002")
      .set("QUORVEL_BINANCE_SPOT_STREAM_HOST", "127.0.0.1:4003");
  BinanceClient client = create_binance_client(make_exchange_shared());
  EXPECT_EQ(get_base_url(client), "https://127.0.0.1:4001");
  set_market_type(client, "spot");
  EXPECT_EQ(get_base_url(client), "https://127.0.0.1:4002");
  EXPECT_EQ(get_ws_base_url(client, "market"), "wss://127.0.0.1:4003");
}

TEST(BinanceClient, ProcessWideAndPerClientState) {
  auto shared = make_exchange_shared();
  BinanceClient a = create_binance_client(shared);
  BinanceClient b = create_binance_client(shared);
  BinanceClient a_copy = a;

  BinanceCredentials creds;
  creds.apiKey = "key-a";
  creds.secretKey = "secret-a";
  set_credentials(a, creds);
  set_market_type(a, "spot");
  set_time_offset(a, 1500);
  a->ticker_cache.with([](auto& m) { m["BTCUSDT"].price = 1; });
  handle_ban_response(a, 429, "", nullptr);
  record_used_weight(a, 321);

  // Process-wide: seen by every client.
  EXPECT_TRUE(b.shared().global_ban_active.load());
  EXPECT_EQ(b.shared().used_weight.load(), 321u);
  EXPECT_EQ(&a.shared(), &b.shared());
  // Per client: b has its own.
  EXPECT_FALSE(get_credentials(b).has_value());
  EXPECT_EQ(get_market_type(b), "futures");
  EXPECT_EQ(get_time_offset(b), 0);
  EXPECT_TRUE(b->ticker_cache.get().empty());
  // A copy shares everything.
  EXPECT_TRUE(a_copy.same_as(a));
  EXPECT_EQ(get_credentials(a_copy), creds);
  EXPECT_EQ(get_market_type(a_copy), "spot");
  EXPECT_EQ(get_time_offset(a_copy), 1500);
  EXPECT_EQ(a_copy->ticker_cache.get().size(), 1u);

  // The default constructor uses the one process-wide state.
  EXPECT_EQ(&create_binance_client().shared(), &create_binance_client().shared());
  EXPECT_EQ(create_binance_client().shared_handle(), shared_exchange());
}

TEST(BinanceClient, CreationLogLine) {
  log::Capture capture;
  (void)create_binance_client(make_exchange_shared());
  EXPECT_TRUE(capture.contains("✅ BinanceClient created with optimized HTTP client (connection pool enabled)"));
}

TEST(BinanceClient, EmitReachesBothAudiences) {
  auto clock = std::make_shared<runtime::ManualClock>(1'700'000'123'456);
  BinanceClient client = create_binance_client(make_exchange_shared({clock, std::nullopt}));

  // Neither audience: nothing happens.
  emit(get_event_emitters(client), "market-ticker", nlohmann::json::object());

  EventSender channel(2048);
  auto rx = channel.subscribe();
  set_event_sender(client, channel);
  nlohmann::json payload = {{"symbol", "BTCUSDT"}, {"price", 1.5}};
  emit(get_event_emitters(client), "market-ticker", payload);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->event_type, "market-ticker");
  EXPECT_EQ(got->payload, payload);
  EXPECT_EQ(got->timestamp, 1'700'000'123'456);
  EXPECT_TRUE(rx.try_recv().empty());  // once

  auto app = std::make_shared<RecordingAppHandle>();
  app->refuse("ws-connected");
  set_app_handle(client, app);
  EventEmitters both = get_event_emitters(client);
  emit(both, "ws-connected", payload);  // refused by the shell: still sent to the channel
  EXPECT_EQ(app->names(), std::vector<std::string>{"ws-connected"});
  EXPECT_TRUE(rx.try_recv().ok());

  // The request path's events go to the application handle alone.
  emit_to_app(client, "api-ban-lifted", nlohmann::json::object());
  EXPECT_EQ(app->names().back(), "api-ban-lifted");
  EXPECT_TRUE(rx.try_recv().empty());

  // A channel without receivers drops the event silently.
  rx = runtime::BroadcastReceiver<records::CoreEvent>();
  emit(both, "ws-disconnected", payload);
}

TEST(BinanceClient, PoolLineAtMostHourly) {
  auto clock = std::make_shared<runtime::ManualClock>();
  BinanceClient client = create_binance_client(make_exchange_shared({clock, net::HttpClientOptions{}}));
  log::Capture capture;
  (void)get_http_client(client);
  clock->advance(3600s);
  (void)get_http_client(client);
  EXPECT_FALSE(capture.contains("🧹 Connection pool cleanup"));
  clock->advance(1s);
  (void)get_http_client(client);
  (void)get_http_client(client);
  int lines = 0;
  for (const auto& r : capture.records())
    if (r.message == "🧹 Connection pool cleanup: Periyodik temizlik yapılıyor...") ++lines;
  EXPECT_EQ(lines, 1);
}

TEST(BinanceClient, ProxySetting) {
  struct Case {
    std::optional<std::string> value;
    const char* logged;  // nullptr: no proxy line
    bool error_line;
  } cases[] = {
      {std::nullopt, nullptr, false},
      {std::string("   "), nullptr, false},
      {std::string("http://user:s3cret@127.0.0.1:3128"), "🌐 Proxy altyapısı aktif: http://***:***@127.0.0.1:3128", false},
      {std::string("ftp://proxy.example:21"), "❌ Geçersiz proxy adresi: ftp://proxy.example:21", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUORVEL_PROXY", c.value);
    log::Capture capture;
    net::HttpClient http = build_http_client(std::nullopt);
    bool any_proxy_line = capture.contains("Proxy altyapısı") || capture.contains("proxy adresi");
    EXPECT_EQ(any_proxy_line, c.logged != nullptr);
    if (c.logged) {
      EXPECT_TRUE(capture.contains(c.logged));
    }
    EXPECT_FALSE(capture.contains("s3cret"));
    if (c.error_line) {
      EXPECT_FALSE(http.options().proxy.has_value());
    }
    // Built-in settings.
    EXPECT_EQ(http.options().total_timeout, 30s);
    EXPECT_EQ(http.options().connect_timeout, 10s);
    EXPECT_EQ(http.options().idle_timeout, 90s);
    EXPECT_EQ(http.options().max_idle_connections, 10u);
    EXPECT_EQ(http.options().tcp_keepalive, 60s);
  }
}

// --- the request road against the simulator ---------------------------------------------

constexpr const char* kApiKey = "roadKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab";
constexpr const char* kSecret = "roadSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";

class RoadTest : public ::testing::Test {
 protected:
  ExchangeSim sim;
  ExchangeHostsEnv env = hosts_env_for(sim);
  std::shared_ptr<ExchangeShared> shared =
      make_exchange_shared({runtime::system_clock(), trusting_http_options(sim.ca_file())});
  BinanceClient client = create_binance_client(shared);
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  runtime::Runtime rt{2};


  void SetUp() override {
    sim.add_api_key(kApiKey, kSecret);
    set_app_handle(client, app);
  }
  void use_credentials() {
    set_credentials(client, test_credentials(kApiKey, kSecret));
  }
  Result<ApiResponse> call(ApiRequest request) { return rt.block_on(call_api(client, std::move(request))); }
  static ApiRequest open_orders() {
    ApiRequest r;
    r.path = "/fapi/v1/openOrders";
    return r;
  }
};

TEST_F(RoadTest, NoCredentialsSendsNothing) {
  Result<ApiResponse> answer = call(open_orders());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "API credentials not set");
  EXPECT_EQ(sim.request_count(), 0u);
}

TEST_F(RoadTest, UnsignedAndKeyOnlyRequests) {
  ApiRequest ticker;
  ticker.path = "/fapi/v1/ticker/24hr";
  ticker.auth = Auth::none;
  ticker.params.add("symbol", "BTCUSDT");
  Result<ApiResponse> answer = call(ticker);  // no credentials needed
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  auto r = sim.requests().back();
  EXPECT_EQ(r.query, "symbol=BTCUSDT");
  EXPECT_FALSE(r.header("X-MBX-APIKEY").has_value());
  // The answer's used weight reached the estimate.
  EXPECT_GT(get_current_weight(client), 0u);

  use_credentials();
  ApiRequest listen_key;
  listen_key.method = "POST";
  listen_key.base = spot_base_url();
  listen_key.path = "/api/v3/userDataStream";
  listen_key.auth = Auth::api_key;
  Result<ApiResponse> created = call(listen_key);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->status, 410) << created->body;  // the withdrawn spot listen key
  auto p = sim.requests().back();
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.query, "");
  EXPECT_EQ(p.header("X-MBX-APIKEY"), std::string(kApiKey));
}

TEST_F(RoadTest, HostileValueCannotAddAParameter) {
  use_credentials();
  ApiRequest request = open_orders();
  request.params.add("symbol", "BTCUSDT&symbol=ETHUSDT");
  Result<ApiResponse> answer = call(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto r = sim.requests().back();
  EXPECT_EQ(r.query.rfind("symbol=BTCUSDT%26symbol%3DETHUSDT&timestamp=", 0), 0u) << r.query;
  // Signed as sent: the exchange accepts the signature and judges the symbol as one value.
  EXPECT_EQ(sim.counters().bad_signatures, 0u);
  EXPECT_NE(answer->status, 200);
}

TEST_F(RoadTest, EveryBanAnswerIsRecordedAndLaterRequestsStayHome) {
  use_credentials();
  sim.script_fault(SimFault::rate_limited(120).on("/fapi/v1/openOrders"));
  Result<ApiResponse> answer = call(open_orders());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 429);
  EXPECT_TRUE(shared->global_ban_active.load());
  std::optional<std::int64_t> left = ban_remaining_seconds(client);
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 100);  // Retry-After 120 s, read from the headers the road passes
  EXPECT_LE(*left, 120);
  EXPECT_EQ(app->named("api-banned").size(), 1u);

  const std::size_t sent = sim.request_count();
  Result<ApiResponse> refused = call(open_orders());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("🚫 SYSTEM BANNED! Remaining time: ", 0), 0u);
  // Requests that skip the weight gate meet the ban too.
  ApiRequest ungated = open_orders();
  ungated.pass_gate = false;
  EXPECT_FALSE(call(ungated).ok());
  ApiRequest order;
  order.method = "POST";
  order.path = "/fapi/v1/order";
  EXPECT_FALSE(call(order).ok());
  EXPECT_EQ(sim.request_count(), sent);
}

TEST_F(RoadTest, BanFromA418BodyOnAnyEndpoint) {
  use_credentials();
  const std::int64_t until = runtime::system_clock()->now_ms() + 600'000;
  sim.script_fault(SimFault::banned(until).on("/fapi/v1/order"));
  ApiRequest order;
  order.method = "POST";
  order.path = "/fapi/v1/order";
  order.params.add("symbol", "BTCUSDT").add("side", "BUY").add("type", "MARKET").add("quantity", "0.001");
  order.weight_1m_header_only = true;
  Result<ApiResponse> answer = call(order);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(shared->global_ban_until_ms.load(), until);
}

TEST_F(RoadTest, TransportFailuresUseTheEndpointTexts) {
  use_credentials();
  sim.script_fault(SimFault::dropped().on("/fapi/v1/openOrders"));
  ApiRequest request = open_orders();
  request.send_error = "Failed to send order request";
  Result<ApiResponse> dropped = call(request);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind("Failed to send order request: ", 0), 0u) << dropped.error();

  sim.script_fault(SimFault::slow_body(64, 200ms).on("/fapi/v1/exchangeInfo"));
  ApiRequest slow;
  slow.path = "/fapi/v1/exchangeInfo";
  slow.auth = Auth::none;
  slow.timeout = 300ms;
  slow.timeout_error = "Response text read timeout";
  Result<ApiResponse> timed_out = call(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Response text read timeout");
}

TEST_F(RoadTest, SecretsNeverReachLogsOrErrors) {
  use_credentials();
  log::Capture capture;
  std::vector<std::string> errors;
  std::vector<std::string> signatures;
  sim.script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/openOrders").times(2));
  sim.script_fault(SimFault::banned(runtime::system_clock()->now_ms() + 1000).on("/fapi/v1/allOpenOrders"));
  ApiRequest retried = open_orders();
  retried.clock_retry = ClockRetry::resync;
  auto a = call(retried);
  ApiRequest banned;
  banned.method = "DELETE";
  banned.path = "/fapi/v1/allOpenOrders";
  banned.params.add("symbol", "BTCUSDT");
  auto b = call(banned);
  for (auto* r : {&a, &b}) {
    if (r->ok()) {
      errors.push_back((*r)->url_for_log);
      errors.push_back((*r)->body);
    } else {
      errors.push_back(r->error());
    }
  }
  for (const auto& req : sim.requests()) {
    auto pos = req.query.find("signature=");
    if (pos != std::string::npos) signatures.push_back(req.query.substr(pos + 10));
  }
  ASSERT_GE(signatures.size(), 3u);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(kApiKey), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    for (const auto& s : signatures) EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(kApiKey), std::string::npos) << e;
    EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
    for (const auto& s : signatures) EXPECT_EQ(e.find(s), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace quorvel::binance
