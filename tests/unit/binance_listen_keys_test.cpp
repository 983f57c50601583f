// Listen keys against the exchange simulator: the creation's two request forms and its texts
// for refused requests, the renewal's two forms, and the keep-alive task on the manual clock
// (first renewal at once, then every 1200 s; failures counted and reported after three in a
// row; ticks skipped while the request queue reports a ban).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/streams/listen_keys.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "binance_account_support.hpp"
#include "settings.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/eventually.hpp"

namespace quorvel::binance {
namespace binance_listen_keys_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AccountSimTest;
using testing::eventually;
using testing::FakeOrderManager;
using testing::RecordingAppHandle;
using testing::SimFault;
using testing::SimMarket;

// Creation and renewal share one path per market, so the tests tell them apart by method: POST
// creates, PUT renews.
const std::string kFuturesPath = "/fapi/v1/listenKey";
const std::string kSpotPath = "/api/v3/userDataStream";
// The exchange's answer on the withdrawn spot listen-key endpoint (status 410).
constexpr const char* kGone = R"({"code":-1016,"msg":"This service is no longer available."})";

// The full text expected when an answer is taken as an IP restriction. `detail` is the status, a
// space and the body, so an empty body leaves a trailing space, as in "403 ". The comparison is
// exact, line breaks included.
std::string restriction_text(const std::string& detail) {
  return "⚠️ BINANCE IP KISITLAMASI!\n\nMevcut IP adresiniz Binance API ayarlarında yetkilendirilmemiş.\n\n"
         "ÇÖZÜM:\n1. " +
         settings::binance_web_url() +
         " → API Management\n2. API Key ayarlarını aç\n3. IP Kısıtlamasını kaldır (Unrestrict) YA DA\n"
         "4. Yeni IP adresinizi whitelist'e ekle\n\nHata detayı: " +
         detail;
}

// The counterpart for answers taken as a ban, with `detail` built the same way.
std::string ban_text(const std::string& detail) {
  return "🚫 BINANCE IP BAN!\n\nIP adresiniz Binance tarafından yasaklandı.\nÇok fazla istek veya kural ihlali "
         "tespit edildi.\n\nÇÖZÜM:\n- Bir süre bekleyin (genellikle 2-10 dakika)\n- Farklı bir ağ/VPN kullanın\n"
         "- Binance destek ile iletişime geçin\n\nHata detayı: " +
         detail;
}

TEST(ListenKeyTexts, RefusalClassification) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  // The cases fix the order of the checks. Wording about a restricted IP is looked at first, so
  // "IP not allowed" wins even with status 418. The word IP alone is not enough: the 418 body that
  // names an IP as banned stays a ban. "Restricted" without IP falls through to the plain text.
  const Case cases[] = {
      {"403 with an empty body", 403, "", restriction_text("403 ")},
      {"400 naming an IP restriction in any case", 400, R"({"code":-2015,"msg":"iP RESTRICTED"})",
       restriction_text(R"(400 {"code":-2015,"msg":"iP RESTRICTED"})")},
      {"IP not whitelisted", 401, "ip not whitelisted", restriction_text("401 ip not whitelisted")},
      {"IP cannot access", 400, "This IP cannot access", restriction_text("400 This IP cannot access")},
      {"IP not allowed beats the ban", 418, "IP not allowed", restriction_text("418 IP not allowed")},
      {"restricted without ip", 400, "Restricted", "Failed to create listen key: 400 Restricted"},
      {"418 is the ban", 418, R"({"code":-1003,"msg":"Way too many requests; IP(127.0.0.1) banned until 1."})",
       ban_text(R"(418 {"code":-1003,"msg":"Way too many requests; IP(127.0.0.1) banned until 1."})")},
      {"429 is the ban", 429, "slow down", ban_text("429 slow down")},
      {"500 is the plain text", 500, "oops", "Failed to create listen key: 500 oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listen_key_creation_error_text(c.status, c.body), c.expected);
  }
}

TEST(ListenKeyTexts, BanSkipShowsMinutesAndSeconds) {
  // 125,000 ms are 125 s, shown as 2 minutes and 5 seconds. Parts of a second are cut off and not
  // rounded, so 999 ms shows as 0 and 0, and minutes do not roll over into hours.
  EXPECT_EQ(keep_alive_ban_text(125'000), "🚫 BAN AKTİF: Keepalive atlanıyor (2dk 5sn kaldı)");
  EXPECT_EQ(keep_alive_ban_text(999), "🚫 BAN AKTİF: Keepalive atlanıyor (0dk 0sn kaldı)");
  EXPECT_EQ(keep_alive_ban_text(3'600'000), "🚫 BAN AKTİF: Keepalive atlanıyor (60dk 0sn kaldı)");
}

TEST(ListenKeyTexts, RedactionReplacesEveryOccurrence) {
  const std::string key = "pqrsXXXX0123456789abcdef";
  EXPECT_EQ(redact_listen_key("a " + key + " b " + key, key), "a *** b ***");
  EXPECT_EQ(redact_listen_key("nothing", key), "nothing");
  EXPECT_EQ(redact_listen_key("kept", ""), "kept");
  // A short text typed as a key is no exchange key: the words around it stay whole.
  EXPECT_EQ(redact_listen_key("Failed to keep alive listen key", "k"), "Failed to keep alive listen key");
}

// Joins the simulator, a recording application handle and a log capture. The keep-alive runs as a
// task of its own, so the tests follow it through its log lines, the simulator's requests and the
// manual clock's sleepers. The usual pattern is start_keep_alive, then expect_ticks_then_idle,
// then next_tick and expect_ticks_then_idle again for each further tick.
class ListenKeyTest : public AccountSimTest {
 protected:
  void SetUp() override {
    AccountSimTest::SetUp();
    // The futures creation test expects the simulator to list exactly the one key it made, so keys
    // from before must be gone.
    sim().expire_all_listen_keys();
    set_app_handle(client(), app_);
  }

  void TearDown() override {
    handles_.clear();  // every keep-alive of the test ends
    // Dropping the handles only asks the tasks to end. Waiting until as many stop lines are logged
    // as tasks were started keeps a late task from running on past its test; with no task started,
    // 0 equals 0 and this passes at once.
    EXPECT_TRUE(eventually([&] { return count_log("Listen key keepalive task stopped") == started_; }));
  }


  // Matches the whole message, so a count embedded in the text, such as "consecutive failures: 2",
  // tells one line from another.
  std::size_t count_log(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : capture_.records())
      if (r.message == text) ++n;
    return n;
  }
  // For messages whose tail varies, such as an error text or the remaining ban time.
  std::size_t count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : capture_.records())
      if (r.message.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Searches inside messages. The tests use it to prove that a listen key did not reach the log in
  // any line.
  bool logged_anywhere(const std::string& text) const {
    for (const auto& r : capture_.records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

  // A failed creation marks the test as failed but does not stop it; the caller then goes on with
  // an empty key. The creation also leaves one POST in the simulator's request list, which later
  // request counts include.
  std::string create_key() {
    Result<std::string> key = run(create_listen_key(client()));
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error());
    return key.ok() ? *key : std::string();
  }

  // The task gets its own credentials, application handle and market here and does not read them
  // from client(). A spot test must therefore pass the market to this call, and a null `app`
  // silences the task even though SetUp gave the client a handle.
  void start_keep_alive(const std::string& key, AppHandlePtr app, OrderManagerPtr manager = nullptr,
                        std::string market = "futures") {
    ListenKeyKeepAlive keep_alive;
    keep_alive.listen_key = key;
    keep_alive.credentials = credentials();
    keep_alive.app_handle = std::move(app);
    keep_alive.order_manager = std::move(manager);
    keep_alive.market_type = std::move(market);
    // The same shared state as the client's, so a ban recorded through the client also stops the
    // task's requests.
    keep_alive.shared = shared_;
    // TearDown waits for this many stop lines, so a task spawned without passing through here
    // would upset its count.
    ++started_;
    // The handle must be kept: the task ends when its handle is destroyed.
    handles_.push_back(spawn_listen_key_keep_alive(rt_.executor(), std::move(keep_alive)));
  }

  // Ticks handled so far (renewed, failed or skipped).
  std::size_t ticks() const {
    // A handled tick logs one of these three lines: renewed, failed or skipped. If the wording of
    // one changes, the ticks behind it are no longer counted and expect_ticks_then_idle times out.
    return count_log("✅ Listen key keepalive successful") +
           count_prefix("⚠️ Listen key keepalive başarısız (ilk deneme): ") +
           count_log("⏭️ Keepalive atlandı - ban aktif, bir sonraki döngüde tekrar denenecek");
  }
  // The keep-alive has handled `n` ticks and sleeps until the next one, 1200 s ahead.
  void expect_ticks_then_idle(std::size_t n) {
    // The tick count alone is not enough. The outcome is logged before the task goes to sleep, and
    // advancing the clock in that gap would make it compute its next deadline from the later time.
    // So this also waits for exactly one sleeper whose deadline lies a full 1200 s ahead.
    ASSERT_TRUE(eventually([&] {
      auto deadline = clock().next_deadline();
      return ticks() == n && clock().sleepers() == 1 && deadline && *deadline == clock().monotonic() + 1200s;
    })) << "ticks " << ticks() << " of " << n;
  }
  // One second short of the tick nothing happens; then the tick.
  void next_tick(std::size_t handled) {
    // Call this only when the task is idle, with `handled` as the number of ticks so far. 1199 s
    // and then 1 s add up to the 1200 s interval.
    const std::size_t requests = sim().request_count();
    advance(1199s);
    // A pause in real time: a task that woke too early gets the chance to show it before the
    // checks.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks(), handled);
    EXPECT_EQ(sim().request_count(), requests);
    // Returns without waiting for the tick to be handled; the caller follows up with
    // expect_ticks_then_idle.
    advance(1s);
  }

  log::Capture capture_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::vector<KeepAliveHandle> handles_;
  // Keep-alives started by this test, compared with the stop lines in TearDown.
  std::size_t started_ = 0;
};

// --- Creation --------------------------------------------------------------------------------

TEST_F(ListenKeyTest, FuturesCreationIsSignedWithTheLocalClock) {
  set_time_offset(client(), 5000);  // not applied to the listen key
  // Read before the call; the manual clock stands still, so the request must carry exactly this
  // value. Had the offset of 5000 been applied, the timestamp would differ by that much.
  const std::int64_t now = clock().now_ms();
  Result<std::string> key = run(create_listen_key(client()));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(sim().listen_keys(SimMarket::futures), std::vector<std::string>{*key});

  auto sent = requests_to(kFuturesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  const std::string query = "timestamp=" + std::to_string(now);
  // The signature covers the query as it stands before the signature is appended, and comes last.
  EXPECT_EQ(sent[0].query, query + "&signature=" + sign_query(query, credentials().secretKey));
  EXPECT_EQ(sent[0].header("X-MBX-APIKEY"), credentials().apiKey);

  auto created = app_->named("listen-key-created");
  ASSERT_EQ(created.size(), 1u);
  // The event's timestamp is in seconds, while the request's is in milliseconds.
  EXPECT_EQ(created[0].payload, (json{{"listenKey", *key}, {"timestamp", now / 1000}}));
  EXPECT_EQ(count_log("🔑 Listen key oluşturma başlatılıyor..."), 1u);
  EXPECT_EQ(count_log("✅ Listen key başarıyla oluşturuldu"), 1u);
  // The key goes to the application in the event but must not appear in the log.
  EXPECT_FALSE(logged_anywhere(*key));
}

// The exchange has withdrawn the spot listen key (the spot account stream subscribes on the
// WebSocket API instead): the old endpoint answers 410 Gone, which is a refused creation.
TEST_F(ListenKeyTest, SpotCreationMeetsTheWithdrawnEndpoint) {
  set_market_type(client(), "spot");
  Result<std::string> key = run(create_listen_key(client()));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), std::string("Failed to create listen key: 410 ") + kGone);
  EXPECT_TRUE(sim().listen_keys(SimMarket::spot).empty());
  auto sent = requests_to(kSpotPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("X-MBX-APIKEY"), credentials().apiKey);
  auto refused = app_->named("listen-key-error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].payload.at("status"), 410);
  // A refusal on the spot path does not fall back to the futures path.
  EXPECT_TRUE(requests_to(kFuturesPath).empty());
}

TEST_F(ListenKeyTest, RefusedCreationsGiveTheirTextsEventsAndBans) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
    bool ban;
  };
  // `ban` is true for 418 and 429 alone. An IP restriction is a refusal that leaves later requests
  // free to go out.
  const Case cases[] = {
      {"403 with an empty body", 403, "", restriction_text("403 "), false},
      {"400 with IP and Restricted", 400, R"({"code":-2015,"msg":"Ip Restricted"})",
       restriction_text(R"(400 {"code":-2015,"msg":"Ip Restricted"})"), false},
      {"418", 418, R"({"code":-1003,"msg":"Way too many requests"})",
       ban_text(R"(418 {"code":-1003,"msg":"Way too many requests"})"), true},
      {"429", 429, R"({"code":-1003,"msg":"Too many requests"})",
       ban_text(R"(429 {"code":-1003,"msg":"Too many requests"})"), true},
      {"500", 500, "internal", "Failed to create listen key: 500 internal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events of the case before would break the exact count of one below.
    app_->clear();
    sim().script_fault(answer(c.status, c.body).on(kFuturesPath, "POST"));
    const std::int64_t now_s = clock().now_ms() / 1000;
    Result<std::string> key = run(create_listen_key(client()));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), c.expected);
    EXPECT_EQ(count_log(log::escape_for_log(c.expected)), 1u);  // the text's lines on one log line
    // The log keeps the raw status and body next to the long text shown to the user.
    EXPECT_EQ(count_log("❌ Listen key oluşturma hatası: " + std::to_string(c.status) + " - " + c.body), 1u);
    auto errors = app_->named("listen-key-error");
    ASSERT_EQ(errors.size(), 1u);
    // The event carries only status and body, "500 internal" for the last case, without the
    // sentence that the returned error puts before it.
    EXPECT_EQ(errors[0].payload, (json{{"error", std::to_string(c.status) + " " + c.body},
                                       {"status", c.status},
                                       {"timestamp", now_s}}));
    EXPECT_TRUE(app_->named("listen-key-created").empty());
    EXPECT_EQ(shared_->global_ban_active.load(), c.ban);
    // Without this, the ban from the 418 case would refuse the 429 case before its request is
    // sent, and the scripted answer would not be met.
    clear_global_ban(client());
  }
}

TEST_F(ListenKeyTest, AnswersWithoutATextKeyFail) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The status is 200 each time, so only the body decides. The key must be a string under
  // "listenKey" in an object: a number is refused, and so is an array that merely holds the word.
  // Text that is not JSON gets an error of its own.
  const Case cases[] = {
      {R"({"listenKey":12345})", "listenKey not found in response"},
      {R"({"other":"x"})", "listenKey not found in response"},
      {R"(["listenKey"])", "listenKey not found in response"},
      {"not json", "Failed to parse listen key response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sim().script_fault(answer(200, c.body).on(kFuturesPath, "POST"));
    Result<std::string> key = run(create_listen_key(client()));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), c.error);
  }
  // An unusable body in a 200 answer is reported through the result alone; the error event belongs
  // to refused requests.
  EXPECT_TRUE(app_->named("listen-key-created").empty());
  EXPECT_TRUE(app_->named("listen-key-error").empty());
}

TEST_F(ListenKeyTest, WithoutAnApplicationHandleNothingIsPublished) {
  // Takes away the handle that SetUp installed. Both outcomes must still work, and app_ must see
  // nothing of either.
  set_app_handle(client(), nullptr);
  EXPECT_TRUE(run(create_listen_key(client())).ok());
  sim().script_fault(answer(500, "down").on(kFuturesPath, "POST"));
  Result<std::string> refused = run(create_listen_key(client()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to create listen key: 500 down");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ListenKeyTest, NoRequestWithoutCredentialsOrDuringABan) {
  // Built on the same shared state but given no credentials, so this call fails on the missing
  // credentials.
  BinanceClient bare = create_binance_client(shared_);
  Result<std::string> none = run(create_listen_key(bare));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "API credentials not set");

  // Records the ban directly, so that no request is needed to cause it.
  handle_ban_response(client(), 418, R"({"code":-1003,"msg":"banned"})", nullptr);
  Result<std::string> banned = run(create_listen_key(client()));
  ASSERT_FALSE(banned.ok());
  EXPECT_EQ(banned.error().rfind("🚫 SYSTEM BANNED! Remaining time: ", 0), 0u) << banned.error();
  // Both calls were refused before the network, so the simulator has not seen a single creation.
  EXPECT_EQ(requests_to(kFuturesPath).size(), 0u);
}

TEST_F(ListenKeyTest, TransportFailureIsTheSentenceAlone) {
  // Twice: the HTTP client sends once more when a reused connection dies unanswered.
  sim().script_fault(SimFault::dropped().on(kFuturesPath, "POST").times(2));
  Result<std::string> key = run(create_listen_key(client()));
  ASSERT_FALSE(key.ok());
  // No status or body follows, since there was no answer, and the HTTP client's own text is left
  // out.
  EXPECT_EQ(key.error(), "Failed to create listen key");
}

// --- Renewal and the keep-alive --------------------------------------------------------------

TEST_F(ListenKeyTest, RenewalFormsByMarket) {
  const std::string key = create_key();
  const std::int64_t now = clock().now_ms();
  // The counter is compared with this starting value, so only renewals made from here on matter.
  const std::uint64_t renewed = sim().counters().listen_key_keepalives;
  ASSERT_TRUE(run(renew_listen_key(client(), key)).ok());
  auto sent = requests_to(kFuturesPath);
  // The first is the POST from create_key, the second the renewal.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PUT");
  // On futures the key comes before the timestamp, and the signature covers both.
  const std::string query = "listenKey=" + key + "&timestamp=" + std::to_string(now);
  EXPECT_EQ(sent[1].query, query + "&signature=" + sign_query(query, credentials().secretKey));
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewed + 1);

  // Spot renews with the key header alone, on the withdrawn endpoint: 410.
  set_market_type(client(), "spot");
  // A made-up key, since the spot creation endpoint answers 410 and gives none out.
  const std::string spot_key = "spotKeyOfBefore0123456789";
  Status gone = run(renew_listen_key(client(), spot_key));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), std::string("Failed to keep alive listen key: 410 ") + kGone);
  auto spot = requests_to(kSpotPath);
  ASSERT_EQ(spot.size(), 1u);
  EXPECT_EQ(spot[0].method, "PUT");
  // Neither timestamp nor signature: the whole query is the key.
  EXPECT_EQ(spot[0].query, "listenKey=" + spot_key);
  EXPECT_EQ(spot[0].header("X-MBX-APIKEY"), credentials().apiKey);

  // A refused renewal: its status and body, never the key.
  sim().script_fault(answer(400, R"({"code":-1125,"msg":"This listenKey does not exist."})").on(kSpotPath, "PUT"));
  Status refused = run(renew_listen_key(client(), spot_key));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), R"(Failed to keep alive listen key: 400 {"code":-1125,"msg":"This listenKey does not exist."})");
  // The HTTP client sends once more on a fresh connection when a reused one dies unanswered.
  sim().script_fault(SimFault::dropped().on(kSpotPath, "PUT").times(2));
  Status dropped = run(renew_listen_key(client(), spot_key));
  // Removes a dropped-connection fault that may be left over if the client did not send a second
  // time.
  sim().clear_faults();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "Failed to keep alive listen key");
}

TEST_F(ListenKeyTest, FirstRenewalAtOnceThenEvery1200Seconds) {
  const std::string key = create_key();
  const std::uint64_t renewed = sim().counters().listen_key_keepalives;
  start_keep_alive(key, app_);
  // The clock has not been advanced yet, so this first tick can only come from the start itself.
  expect_ticks_then_idle(1);
  EXPECT_EQ(count_log("✅ Listen key keepalive task başlatıldı (her 1200 saniyede bir)"), 1u);
  EXPECT_EQ(count_log("✅ Listen key keepalive task spawned (visibility-aware, retry mekanizmalı)"), 1u);
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewed + 1);

  next_tick(1);
  expect_ticks_then_idle(2);
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewed + 2);
  auto renewals = requests_to(kFuturesPath);
  ASSERT_EQ(renewals.size(), 3u);  // the creation and two renewals
  // Each renewal is stamped when it is sent: this one carries the time after the 1200 s step, not
  // the time the task started.
  EXPECT_EQ(int_param(renewals[2].query, "timestamp"), clock().now_ms());
  EXPECT_EQ(param(renewals[2].query, "listenKey"), key);
  EXPECT_EQ(count_log("✅ Listen key keepalive successful"), 2u);
  EXPECT_TRUE(app_->named("listen-key-error").empty());
  EXPECT_FALSE(logged_anywhere(key));

  // Stopped through its channel: at once, and nothing more is sent.
  handles_.clear();
  ASSERT_TRUE(eventually([&] { return count_log("Listen key keepalive task stopped") == 1; }));
  // The stopped task has also left the clock and does not linger until its old deadline.
  EXPECT_EQ(clock().sleepers(), 0u);
  // Goes past the deadline the task was sleeping towards; a task still alive would renew now and
  // raise the counter.
  advance(1200s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewed + 2);
}

TEST_F(ListenKeyTest, SpotKeyGetsTheSpotRenewalWhichIsGone) {
  set_market_type(client(), "spot");
  const std::string key = "spotKeyOfBefore0123456789";
  // The market is given to the task as well, because it does not take it from the client.
  start_keep_alive(key, app_, nullptr, "spot");
  expect_ticks_then_idle(1);
  auto spot = requests_to(kSpotPath);
  ASSERT_EQ(spot.size(), 1u);
  EXPECT_EQ(spot[0].method, "PUT");
  EXPECT_EQ(spot[0].query, "listenKey=" + key);
  EXPECT_TRUE(requests_to(kFuturesPath).empty());
  EXPECT_EQ(count_log("✅ Listen key keepalive successful"), 0u);
  // A 410 counts as an ordinary failure: the task stays alive and tries again at the next tick.
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: 1)"), 1u);
}

TEST_F(ListenKeyTest, ThreeFailuresInARowAreReportedAndTheCountStartsOver) {
  const std::string key = create_key();
  const std::string body = R"({"code":-1000,"msg":"An unknown error occured."})";
  const std::string error = "Failed to keep alive listen key: 400 " + body;
  // Four failures, one more than the report needs, so that the fourth shows where the count goes
  // on.
  sim().script_fault(answer(400, body).on(kFuturesPath, "PUT").times(4));
  start_keep_alive(key, app_);
  for (std::size_t n = 1; n <= 4; ++n) {
    expect_ticks_then_idle(n);
    // No step after the last tick; a fifth renewal would find no fault left and succeed.
    if (n < 4) next_tick(n);
  }
  // The count runs 1, 2, 3, 1 over the four ticks. The no-retry line is logged at each of them, so
  // it shows 1 twice and 2 and 3 once. The line about carrying on appears at ticks 1, 2 and 4
  // only, because the third tick logs the report instead.
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız (ilk deneme): " + error), 4u);
  EXPECT_EQ(count_log("⏭️ Retry yapılmıyor - API çağrı sayısını azaltmak için (consecutive failures: 1)"), 2u);
  EXPECT_EQ(count_log("⏭️ Retry yapılmıyor - API çağrı sayısını azaltmak için (consecutive failures: 2)"), 1u);
  EXPECT_EQ(count_log("⏭️ Retry yapılmıyor - API çağrı sayısını azaltmak için (consecutive failures: 3)"), 1u);
  EXPECT_EQ(count_log("🚨 Listen key keepalive 3 kez başarısız oldu, frontend'e bildiriliyor..."), 1u);
  EXPECT_EQ(count_log("⚠️ Keepalive task devam ediyor, frontend reconnect bekleniyor..."), 1u);
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: 1)"), 2u);
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: 2)"), 1u);

  std::vector<std::string> names;
  // Gathers the failure events in the order they were published; the creation event from
  // create_key is left out. Comparing the whole list proves one event of each kind, in this order,
  // for four failures.
  for (const auto& e : app_->events())
    if (e.name.rfind("listen-key-", 0) == 0 && e.name != "listen-key-created") names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"listen-key-error", "listen-key-keepalive-error"}));
  // Unlike the event of a refused creation, this one has neither status nor timestamp.
  EXPECT_EQ(app_->named("listen-key-error")[0].payload, (json{{"error", error}}));
  EXPECT_EQ(app_->named("listen-key-keepalive-error")[0].payload,
            (json{{"error", error}, {"consecutive_failures", 3}}));
}

TEST_F(ListenKeyTest, WithoutAHandleTheThirdFailureIsOnlyLogged) {
  const std::string key = create_key();
  sim().script_fault(answer(500, "down").on(kFuturesPath, "PUT").times(3));
  start_keep_alive(key, nullptr);
  for (std::size_t n = 1; n <= 3; ++n) {
    expect_ticks_then_idle(n);
    if (n < 3) next_tick(n);
  }
  EXPECT_EQ(count_log("🚨 Listen key keepalive 3 kez başarısız oldu, frontend'e bildiriliyor..."), 1u);
  // The client still has app_ from SetUp, but the task was given a null handle and publishes
  // nothing.
  EXPECT_TRUE(app_->named("listen-key-error").empty());
  EXPECT_TRUE(app_->named("listen-key-keepalive-error").empty());
}

TEST_F(ListenKeyTest, FailFailSucceedFailLeavesTheCountAtOne) {
  const std::string key = create_key();
  // Faults for two renewals; the third finds none and succeeds.
  sim().script_fault(answer(503, "busy").on(kFuturesPath, "PUT").times(2));
  start_keep_alive(key, app_);
  expect_ticks_then_idle(1);
  next_tick(1);
  expect_ticks_then_idle(2);
  next_tick(2);
  expect_ticks_then_idle(3);
  EXPECT_EQ(count_log("✅ Listen key keepalive successful"), 1u);
  // Scripted while the task sleeps, so it meets the fourth renewal.
  sim().script_fault(answer(503, "busy").on(kFuturesPath, "PUT"));
  next_tick(3);
  expect_ticks_then_idle(4);
  // The count runs 1, 2, back to 0 on the success, then 1: the line with 1 appears twice and the
  // line with 2 once. Had the success not reset it, the fourth tick would have made 3 and set off
  // the report.
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: 1)"), 2u);
  EXPECT_EQ(count_log("⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: 2)"), 1u);
  EXPECT_EQ(count_prefix("🚨 Listen key keepalive"), 0u);
  EXPECT_TRUE(app_->named("listen-key-keepalive-error").empty());
}

TEST_F(ListenKeyTest, BanOfTheRequestQueueSkipsTicksWithoutARequest) {
  const std::string key = create_key();
  auto manager = std::make_shared<FakeOrderManager>();
  // The first value is the end of the ban, the second the end of the cooldown, absent here.
  // 125,000 ms ahead gives the 2 minutes and 5 seconds expected below.
  manager->set(clock().now_ms() + 125'000, std::nullopt);
  const std::size_t before = sim().request_count();
  const std::uint64_t renewed = sim().counters().listen_key_keepalives;
  start_keep_alive(key, app_, manager);
  expect_ticks_then_idle(1);
  EXPECT_EQ(count_log("🚫 BAN AKTİF: Keepalive atlanıyor (2dk 5sn kaldı)"), 1u);
  EXPECT_EQ(count_log("⏭️ Keepalive atlandı - ban aktif, bir sonraki döngüde tekrar denenecek"), 1u);
  EXPECT_EQ(sim().request_count(), before);

  // The cooldown after the ban counts too, the later end wins; 999 ms shows as 0 and 0.
  manager->set(clock().now_ms() + 1200'000 + 500, clock().now_ms() + 1200'000 + 999);
  // Both ends were set while the task slept and lie just past its next tick: after 1200 s, 500 and
  // 999 ms remain, so this tick is still skipped.
  next_tick(1);
  expect_ticks_then_idle(2);
  EXPECT_EQ(count_log("🚫 BAN AKTİF: Keepalive atlanıyor (0dk 0sn kaldı)"), 1u);
  EXPECT_EQ(sim().request_count(), before);
  // A skipped tick is no failure, so it does not bring the report after three failures any closer.
  EXPECT_EQ(count_prefix("⚠️ Listen key keepalive başarısız"), 0u);

  // Ends passed: the renewal goes out.
  next_tick(2);
  expect_ticks_then_idle(3);
  EXPECT_EQ(count_log("✅ Listen key keepalive successful"), 1u);
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewed + 1);
}

TEST_F(ListenKeyTest, WithoutAnOrderManagerTheExchangeBanIsAFailure) {
  const std::string key = create_key();
  // The ban sits in the shared state and no order manager is passed, so the task does not skip the
  // tick. It tries to renew and is refused.
  handle_ban_response(client(), 418, R"({"code":-1003,"msg":"banned"})", nullptr);
  const std::size_t before = sim().request_count();
  start_keep_alive(key, app_);
  expect_ticks_then_idle(1);
  EXPECT_EQ(count_prefix("⚠️ Listen key keepalive başarısız (ilk deneme): 🚫 SYSTEM BANNED! Remaining time: "), 1u);
  EXPECT_EQ(count_log("⏭️ Retry yapılmıyor - API çağrı sayısını azaltmak için (consecutive failures: 1)"), 1u);
  // The attempt counts as a failure although nothing reached the exchange.
  EXPECT_EQ(sim().request_count(), before);
}

}  // namespace binance_listen_keys_test
}  // namespace quorvel::binance
