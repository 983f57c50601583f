// The user data stream against the exchange simulator (real WSS on loopback, the test CA, the
// manual clock): listen key, connection and pings, account events on both audiences, the
// back-off after failed creations and ended connections, the ban wait, one stream and one
// keep-alive per client (a second start replaces the first, fills arrive once), the stops,
// and the keep-alive following the stream's key; and the spot stream's signed subscription on
// the WebSocket API, taken up again after a lost connection or its termination.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "binance_account_support.hpp"
#include "records/core_event.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/eventually.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AccountSimTest;
using testing::eventually;
using testing::RecordingAppHandle;
using testing::SimMarket;
using testing::WsPeer;

const std::string kFuturesPath = "/fapi/v1/listenKey";
const std::string kSpotPath = "/api/v3/userDataStream";
const std::string kSpawned = "✅ Listen key keepalive task spawned (visibility-aware, retry mekanizmalı)";
const std::string kKeepAliveStopped = "Listen key keepalive task stopped";
const std::string kTerminated = "✅ Account WebSocket retry loop terminated: Manual disconnect detected.";
const std::string kPong = "🏓 PONG received - WebSocket is ALIVE";
const std::string kTerminatedAfterClose =
    "✅ Account WebSocket retry loop terminated: Manual disconnect detected after socket closure.";

TEST(AccountStreamPieces, BackoffDoublesUpToThirtySeconds) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 1}, {1, 2},  {2, 4},  {3, 8},
                                                          {4, 16}, {5, 30}, {6, 30}, {4000000000u, 30}};
  for (const auto& [attempt, seconds] : cases) EXPECT_EQ(account_reconnect_delay(attempt).count(), seconds) << attempt;
}

TEST(AccountStreamPieces, BanWait) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::int64_t stored;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"end 90 s ahead", now + 90'000, 92},
      {"fraction dropped", now + 90'999, 92},
      {"end in seconds", now / 1000 + 90, 92},
      {"end reached", now, 30},
      {"end passed", now - 5'000, 30},
      {"no end", 0, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(account_ban_wait_seconds(c.stored, now), c.seconds) << c.name;
}

class AccountStreamTest : public AccountSimTest {
 protected:
  void SetUp() override {
    AccountSimTest::SetUp();
    sim().expire_all_listen_keys();
    set_app_handle(client(), app_);
    set_event_sender(client(), events_);
  }

  void TearDown() override {
    EXPECT_TRUE(run(stop_account_stream(client())).ok());
    for (const auto& task : tasks_) EXPECT_TRUE(eventually([&] { return task->ended.load(); }));
    EXPECT_TRUE(eventually([&] { return count_log(kKeepAliveStopped) == count_log(kSpawned); }));
    EXPECT_TRUE(eventually([&] { return sim().stream_connections() == 0; }));
  }


  static runtime::Task<std::shared_ptr<AccountStreamTask>> task_in_slot(BinanceClient c) {
    auto slot = co_await c->account_ws_task.lock();
    co_return *slot;
  }

  std::shared_ptr<AccountStreamTask> start(OrderManagerPtr manager = nullptr) {
    Status st = run(start_account_stream(client(), std::move(manager)));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
    std::shared_ptr<AccountStreamTask> task = run(task_in_slot(client()));
    EXPECT_TRUE(task);
    if (task) tasks_.push_back(task);
    return task;
  }

  std::size_t count_log(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : capture_.records())
      if (r.message == text) ++n;
    return n;
  }
  bool logged_anywhere(const std::string& text) const {
    for (const auto& r : capture_.records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<json> payloads(std::string_view name) const {
    std::vector<json> out;
    for (const auto& e : app_->named(name)) out.push_back(e.payload);
    return out;
  }
  std::size_t count_events(std::string_view name) const { return app_->named(name).size(); }
  bool connected(std::size_t n) {
    return eventually([&] { return count_events("account-ws-connected") == n; });
  }

  // Everything the core event channel carried so far.
  const std::vector<records::CoreEvent>& core_events() {
    for (;;) {
      auto r = receiver_.try_recv();
      if (!r) break;
      core_.push_back(std::move(*r));
    }
    return core_;
  }
  std::size_t count_core(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : core_events())
      if (e.event_type == name) ++n;
    return n;
  }

  // The earliest sleeper on the clock is due `ahead` from now.
  bool next_wait_is(std::chrono::milliseconds ahead) {
    return eventually([&] {
      auto deadline = clock().next_deadline();
      return deadline && *deadline == clock().monotonic() + ahead;
    });
  }
  // The new connection settles for 100 ms; then the first ping, due since the connection
  // was made, goes out at once and is answered, and the connection idles until the next one,
  // due 30 s after the connection was made (a ping still unanswered then ends it).
  void settle(const std::shared_ptr<WsPeer>& peer, std::size_t pings_before = 0) {
    const std::size_t pongs = count_log(kPong);
    ASSERT_TRUE(next_wait_is(100ms));
    advance(100ms);
    ASSERT_TRUE(eventually([&] { return peer->pings_received() == pings_before + 1; }));
    ASSERT_TRUE(eventually([&] { return count_log(kPong) == pongs + 1; }));
    ASSERT_TRUE(next_wait_is(30s - 100ms));
  }
  // The task logged `line` and sleeps for `delay`: one millisecond short nothing happens,
  // then the delay ends.
  void expect_wait_then_advance(const std::string& line, std::chrono::seconds delay, std::size_t occurrence = 1) {
    ASSERT_TRUE(eventually([&] { return count_log(line) >= occurrence; })) << line;
    ASSERT_TRUE(next_wait_is(delay)) << line;
    const std::size_t requests = sim().request_count();
    advance(delay - 1ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim().request_count(), requests) << line;
    advance(1ms);
  }

  // The open stream connection that is not `old`.
  std::shared_ptr<WsPeer> open_peer(SimMarket market = SimMarket::futures, std::shared_ptr<WsPeer> old = nullptr) {
    std::shared_ptr<WsPeer> found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : sim().stream_server(market).ws_peers())
        if (p != old && p->is_open()) found = p;
      return found != nullptr;
    }));
    return found;
  }

  // The open WebSocket API connection that is not `old`.
  std::shared_ptr<WsPeer> open_api_peer(std::shared_ptr<WsPeer> old = nullptr) {
    std::shared_ptr<WsPeer> found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : sim().ws_api_server().ws_peers())
        if (p != old && p->is_open()) found = p;
      return found != nullptr;
    }));
    return found;
  }

  // A resting spot buy of ETHUSDT, filled by the exchange; its id.
  std::int64_t place_and_fill_spot() {
    EXPECT_TRUE(sim().set_price(SimMarket::spot, "ETHUSDT", 3500));
    Result<records::FuturesOrder> order = run(create_futures_limit_order(client(), "ETHUSDT", "BUY", 0.1, 3000.0));
    EXPECT_TRUE(order.ok()) << (order.ok() ? "" : order.error());
    if (!order.ok()) return 0;
    const auto id = static_cast<std::int64_t>(order->orderId);
    EXPECT_TRUE(sim().fill_order(SimMarket::spot, id));
    return id;
  }

  std::string stored_key() const {
    std::optional<std::string> key = client_->state().listen_key.get();
    return key ? *key : std::string();
  }

  std::vector<std::string> renewed_keys(const std::string& path) const {
    std::vector<std::string> keys;
    for (const auto& r : requests_to(path))
      if (r.method == "PUT") keys.push_back(param(r.query, "listenKey").value_or(""));
    return keys;
  }

  // A resting buy on `symbol`, filled by the exchange; its id.
  std::int64_t place_and_fill(const std::string& symbol) {
    Result<records::FuturesOrder> order = run(create_futures_limit_order(client(), symbol, "BUY", 1.0, 90.0));
    EXPECT_TRUE(order.ok()) << (order.ok() ? "" : order.error());
    if (!order.ok()) return 0;
    const auto id = static_cast<std::int64_t>(order->orderId);
    EXPECT_TRUE(sim().fill_order(SimMarket::futures, id));
    return id;
  }
  std::size_t fills_of(std::int64_t id) const {
    std::size_t n = 0;
    for (const auto& p : payloads("order-update"))
      if (p.at("orderId") == id && p.at("orderStatus") == "FILLED") ++n;
    return n;
  }

  log::Capture capture_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  EventSender events_{2048};
  runtime::BroadcastReceiver<records::CoreEvent> receiver_ = events_.subscribe();
  std::vector<records::CoreEvent> core_;
  std::vector<std::shared_ptr<AccountStreamTask>> tasks_;
};

TEST_F(AccountStreamTest, WithoutCredentialsNothingStarts) {
  BinanceClient bare = create_binance_client(shared_);
  Status st = run(start_account_stream(bare, nullptr));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "API credentials not set");
  EXPECT_FALSE(run(task_in_slot(bare)));
  EXPECT_FALSE(bare->listen_key.get());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(requests_to(kFuturesPath).empty());
  EXPECT_EQ(count_log("Account WebSocket connection initiated"), 0u);
  EXPECT_EQ(count_log(kSpawned), 0u);
}

TEST_F(AccountStreamTest, FollowsTheAccountAndAFillArrivesOnceAfterASecondStart) {
  auto first = start();
  EXPECT_EQ(count_log("Account WebSocket connection initiated"), 1u);
  ASSERT_TRUE(connected(1));
  const std::string key = stored_key();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(sim().listen_keys(SimMarket::futures), std::vector<std::string>{key});
  EXPECT_EQ(payloads("account-ws-connected")[0], (json{{"url", sim().stream_url() + "/private/ws/***"}}));
  EXPECT_EQ(count_log("🔌 Connecting to account WebSocket (Attempt #1): " + sim().stream_url() + "/private/ws/"), 1u);
  EXPECT_EQ(count_log("🔌 Account WebSocket task başlatıldı: " + sim().stream_url() + "/private/ws/"), 1u);
  EXPECT_EQ(count_events("account-ws-reconnecting"), 0u);
  EXPECT_EQ(payloads("listen-key-created").size(), 1u);

  auto peer = open_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/private/ws/" + key);
  settle(peer);
  EXPECT_TRUE(eventually([&] { return count_log("🏓 PONG received - WebSocket is ALIVE") == 1; }));
  advance(30s);
  EXPECT_TRUE(eventually([&] { return peer->pings_received() == 2; }));
  EXPECT_EQ(count_log("🏓 Sending ping to keep connection alive"), 2u);

  // The key stored by the stream gets its keep-alive at once.
  EXPECT_TRUE(eventually([&] { return renewed_keys(kFuturesPath) == std::vector<std::string>{key}; }));
  EXPECT_EQ(count_log(kSpawned), 1u);

  // A fill reaches both audiences, once.
  ASSERT_TRUE(eventually([&] { return sim().stream_connections() == 1; }));
  const std::int64_t id = place_and_fill("T1USDT");
  ASSERT_TRUE(eventually([&] { return fills_of(id) == 1; }));
  EXPECT_TRUE(eventually([&] { return count_core("backend-order-filled") == 1; }));
  EXPECT_GE(count_core("order-update"), 2u);  // NEW and FILLED
  EXPECT_EQ(count_core("account-ws-connected"), 1u);
  EXPECT_TRUE(logged_anywhere("📨 Text message received ("));

  // A second start ends the first stream's connection and keep-alive at once.
  auto second = start();
  ASSERT_TRUE(eventually([&] { return first->ended.load(); }));
  EXPECT_EQ(payloads("account-ws-disconnected").back(), (json{{"reason", "manual"}}));
  EXPECT_EQ(count_log(kTerminatedAfterClose), 1u);
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(stored_key(), key);  // the exchange hands out the live key again
  EXPECT_TRUE(eventually([&] { return count_log(kKeepAliveStopped) == 1; }));
  EXPECT_EQ(count_log(kSpawned), 2u);  // the stored key's, at the start; the task keeps it
  EXPECT_EQ(count_log("Account WebSocket connection initiated"), 2u);
  auto peer2 = open_peer(SimMarket::futures, peer);
  ASSERT_TRUE(peer2);
  settle(peer2);
  ASSERT_TRUE(eventually([&] { return sim().stream_connections() == 1; }));

  const std::int64_t id2 = place_and_fill("T2USDT");
  ASSERT_TRUE(eventually([&] { return fills_of(id2) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fills_of(id2), 1u);
  EXPECT_EQ(fills_of(id), 1u);
  EXPECT_EQ(count_events("account-ws-connected"), 2u);
  EXPECT_FALSE(logged_anywhere(key));
}

TEST_F(AccountStreamTest, CloseFrameGivesClosedThenErrorReconnectingAndBackoff) {
  start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);

  sim().close_stream_connections(1000);
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  EXPECT_EQ(payloads("account-ws-disconnected"),
            (std::vector<json>{json{{"reason", "closed"}}, json{{"reason", "error_reconnecting"}, {"attempt", 1}}}));
  EXPECT_EQ(count_log("✅ Account WebSocket connection closed cleanly."), 1u);
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);

  ASSERT_TRUE(connected(2));
  EXPECT_EQ(payloads("account-ws-reconnecting"), (std::vector<json>{json{{"attempt", 2}}}));
  EXPECT_EQ(count_log("🔌 Connecting to account WebSocket (Attempt #2): " + sim().stream_url() + "/private/ws/"), 1u);
  auto peer2 = open_peer(SimMarket::futures, peer);
  ASSERT_TRUE(peer2);
  settle(peer2);

  sim().close_stream_connections(1000);
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 4; }));
  EXPECT_EQ(payloads("account-ws-disconnected")[3], (json{{"reason", "error_reconnecting"}, {"attempt", 2}}));
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 2 seconds...", 2s);
  ASSERT_TRUE(connected(3));
  EXPECT_EQ(payloads("account-ws-reconnecting").back(), (json{{"attempt", 3}}));
  EXPECT_EQ(count_core("account-ws-reconnecting"), 2u);
  EXPECT_EQ(count_core("account-ws-disconnected"), 4u);
}

TEST_F(AccountStreamTest, DroppedConnectionIsAReadError) {
  start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);

  sim().drop_stream_connections();
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  auto disconnected = payloads("account-ws-disconnected");
  EXPECT_EQ(disconnected[0].at("reason"), "error");
  ASSERT_TRUE(disconnected[0].at("error").is_string());
  const std::string error = disconnected[0].at("error").get<std::string>();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(count_log("Account WebSocket error: " + error), 1u);
  EXPECT_EQ(disconnected[1], (json{{"reason", "error_reconnecting"}, {"attempt", 1}}));
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);
  ASSERT_TRUE(connected(2));
}

// What the account's keepers read of the stream: up while a connection is, the epoch moving
// at every connection that comes up or ends, and down after a stop.
TEST_F(AccountStreamTest, TheLinkIsUpWhileAConnectionIsAndMovesOnAtEveryChange) {
  EXPECT_FALSE(account_stream_live(client()));
  const std::uint64_t before = account_stream_epoch(client());
  start();
  ASSERT_TRUE(connected(1));
  EXPECT_TRUE(account_stream_live(client()));
  EXPECT_EQ(account_stream_epoch(client()), before + 1);
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);

  sim().drop_stream_connections();
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  EXPECT_FALSE(account_stream_live(client()));
  EXPECT_EQ(account_stream_epoch(client()), before + 2);
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(account_stream_live(client()));
  EXPECT_EQ(account_stream_epoch(client()), before + 3);

  ASSERT_TRUE(run(stop_account_stream(client())).ok());
  EXPECT_TRUE(eventually([&] { return !account_stream_live(client()); }));
  EXPECT_EQ(account_stream_epoch(client()), before + 4);
}

// A half-open connection fails no read and takes its pings; only the missing pong tells. The
// stream gives it up when the next ping is due, connects anew and reports the gap in which
// account events (here a fill) were lost.
TEST_F(AccountStreamTest, AnUnansweredPingEndsTheConnectionAndTheReconnectReportsTheGap) {
  start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);
  const std::int64_t last_heard = clock().now_ms();

  // The connection goes half-open: it stays up, but nothing comes through any more, pongs
  // included. A fill meanwhile is lost.
  sim().set_streams_half_open(true);
  const std::int64_t lost = place_and_fill("T5USDT");
  advance(30s - 100ms);  // the first ping was answered: the second goes out
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 2; }));
  ASSERT_TRUE(next_wait_is(30s));
  EXPECT_EQ(count_events("account-ws-disconnected"), 0u);
  EXPECT_TRUE(peer->is_open());

  advance(30s);  // the second ping is still unanswered: the connection is given up
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  EXPECT_EQ(payloads("account-ws-disconnected"),
            (std::vector<json>{json{{"reason", "timeout"}}, json{{"reason", "error_reconnecting"}, {"attempt", 1}}}));
  EXPECT_EQ(count_log("⏱️ Account WebSocket timeout: 30s içinde pong gelmedi, bağlantı kapatılıyor"), 1u);
  EXPECT_EQ(peer->pings_received(), 2u);
  EXPECT_TRUE(eventually([&] { return !peer->is_open(); }));
  EXPECT_EQ(count_events(kAccountResyncedEvent), 0u);

  sim().set_streams_half_open(false);
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);
  ASSERT_TRUE(connected(2));
  const std::int64_t reconnected = clock().now_ms();
  // Both audiences learn that account events between the last frame heard and the new
  // connection may be missing.
  ASSERT_TRUE(eventually([&] { return count_events(kAccountResyncedEvent) == 1; }));
  EXPECT_EQ(payloads(kAccountResyncedEvent)[0], (json{{"gapStart", last_heard}, {"gapEnd", reconnected}}));
  EXPECT_TRUE(eventually([&] { return count_core(kAccountResyncedEvent) == 1; }));
  EXPECT_EQ(fills_of(lost), 0u);

  // The new connection is healthy: its pings are answered and later fills arrive.
  auto peer2 = open_peer(SimMarket::futures, peer);
  ASSERT_TRUE(peer2);
  settle(peer2);
  const std::int64_t seen = place_and_fill("T6USDT");
  EXPECT_TRUE(eventually([&] { return fills_of(seen) == 1; }));
  advance(30s);
  ASSERT_TRUE(eventually([&] { return peer2->pings_received() == 2; }));
  EXPECT_EQ(count_events("account-ws-disconnected"), 2u);
  EXPECT_EQ(count_events(kAccountResyncedEvent), 1u);
}

TEST_F(AccountStreamTest, FailedCreationsBackOffAndTheFirstKeyIsStillWaitedFor) {
  sim().script_fault(answer(500, "down").on(kFuturesPath, "POST").times(7));
  start();
  const std::string line = "❌ Failed to create listen key for Account WS: Failed to create listen key: 500 down. Retrying...";
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::size_t n = 0;
  for (auto d : delays) expect_wait_then_advance(line, d, ++n);

  ASSERT_TRUE(connected(1));
  EXPECT_EQ(count_log(line), 7u);
  EXPECT_EQ(count_events("listen-key-error"), 7u);
  EXPECT_EQ(payloads("account-ws-reconnecting"), (std::vector<json>{json{{"attempt", 8}}}));
  EXPECT_EQ(count_log("🔌 Connecting to account WebSocket (Attempt #8): " + sim().stream_url() + "/private/ws/"), 1u);
  EXPECT_EQ(count_events("account-ws-disconnected"), 0u);
  EXPECT_EQ(count_log(kTerminated), 0u);
}

TEST_F(AccountStreamTest, BanIsSleptOutWithoutRequestsOrAttempts) {
  shared_->global_ban_until_ms.store(clock().now_ms() + 90'000);
  shared_->global_ban_active.store(true);
  start();
  expect_wait_then_advance(
      "🚫 Ban aktif! Account WS reconnect döngüsü 92 saniye uyuyacak (Binance'e istek ATILMAYACAK).", 92s);

  // Still flagged, its end passed: 30 s.
  shared_->global_ban_until_ms.store(0);
  expect_wait_then_advance(
      "🚫 Ban aktif! Account WS reconnect döngüsü 30 saniye uyuyacak (Binance'e istek ATILMAYACAK).", 30s);
  ASSERT_TRUE(next_wait_is(30s));
  EXPECT_TRUE(requests_to(kFuturesPath).empty());

  clear_global_ban(client());
  advance(30s);
  ASSERT_TRUE(connected(1));
  EXPECT_EQ(count_log("🔌 Connecting to account WebSocket (Attempt #1): " + sim().stream_url() + "/private/ws/"), 1u);
  EXPECT_EQ(count_events("account-ws-reconnecting"), 0u);
}

TEST_F(AccountStreamTest, StopEndsTheConnectionTheKeepAliveAndTheKey) {
  auto task = start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);
  ASSERT_TRUE(eventually([&] { return renewed_keys(kFuturesPath).size() == 1; }));

  ASSERT_TRUE(run(stop_account_stream(client())).ok());
  ASSERT_TRUE(eventually([&] { return task->ended.load(); }));
  EXPECT_FALSE(client()->listen_key.get());
  EXPECT_FALSE(run(task_in_slot(client())));
  EXPECT_EQ(payloads("account-ws-disconnected"), (std::vector<json>{json{{"reason", "manual"}}}));
  EXPECT_TRUE(eventually([&] { return count_log(kKeepAliveStopped) == 1; }));
  EXPECT_TRUE(eventually([&] { return sim().stream_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return clock().sleepers() == 0; }));

  const std::size_t requests = sim().request_count();
  advance(1200s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim().request_count(), requests);
  EXPECT_EQ(count_events("account-ws-connected"), 1u);
}

TEST_F(AccountStreamTest, StopDuringTheBackoffEndsAtOnce) {
  sim().script_fault(answer(500, "down").on(kFuturesPath, "POST"));
  auto task = start();
  ASSERT_TRUE(next_wait_is(1s));
  ASSERT_TRUE(run(stop_account_stream(client())).ok());
  ASSERT_TRUE(eventually([&] { return task->ended.load(); }));
  EXPECT_EQ(count_log(kTerminated), 1u);
  EXPECT_TRUE(eventually([&] { return clock().sleepers() == 0; }));
  EXPECT_EQ(requests_to(kFuturesPath).size(), 1u);
  EXPECT_EQ(count_log(kSpawned), 0u);
}

TEST_F(AccountStreamTest, ClearedKeyEndsTheTaskWhenTheConnectionEnds) {
  auto task = start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);

  client()->listen_key.set(std::nullopt);
  advance(30s);  // still connected: pinged again
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 2; }));
  EXPECT_FALSE(task->ended.load());

  sim().close_stream_connections(1000);
  ASSERT_TRUE(eventually([&] { return task->ended.load(); }));
  EXPECT_EQ(payloads("account-ws-disconnected"),
            (std::vector<json>{json{{"reason", "closed"}}, json{{"reason", "error_reconnecting"}, {"attempt", 1}}}));
  EXPECT_EQ(count_log(kTerminatedAfterClose), 1u);
  EXPECT_TRUE(eventually([&] { return count_log(kKeepAliveStopped) == 1; }));
  EXPECT_EQ(count_events("account-ws-connected"), 1u);
}

TEST_F(AccountStreamTest, KeepAliveFollowsANewKey) {
  start();
  ASSERT_TRUE(connected(1));
  auto peer = open_peer();
  ASSERT_TRUE(peer);
  settle(peer);
  const std::string first = stored_key();
  ASSERT_TRUE(eventually([&] { return renewed_keys(kFuturesPath) == std::vector<std::string>{first}; }));

  // The key lapses: reported, and the stream gets a new one at its next cycle.
  sim().expire_listen_key(first);
  ASSERT_TRUE(eventually([&] { return count_events("listen-key-expired") == 1; }));
  EXPECT_EQ(count_events("account-ws-disconnected"), 0u);
  sim().close_stream_connections(1000);
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);
  ASSERT_TRUE(connected(2));
  const std::string second = stored_key();
  EXPECT_NE(second, first);
  // The event names the stream but never shows its key.
  EXPECT_EQ(payloads("account-ws-connected")[1], (json{{"url", sim().stream_url() + "/private/ws/***"}}));
  EXPECT_TRUE(eventually([&] { return count_log(kKeepAliveStopped) == 1; }));
  EXPECT_EQ(count_log(kSpawned), 2u);
  EXPECT_TRUE(eventually([&] { return renewed_keys(kFuturesPath) == std::vector<std::string>{first, second}; }));
  EXPECT_FALSE(logged_anywhere(second));
}

// --- Spot: the subscription on the WebSocket API ----------------------------------------------

// The spot listen key is withdrawn: the spot stream subscribes on the WebSocket API with a
// signed request, and the account's events arrive through the subscription.
TEST_F(AccountStreamTest, SpotStreamSubscribesOnTheWebSocketApiAndFollowsTheAccount) {
  set_market_type(client(), "spot");
  const std::int64_t started = clock().now_ms();
  start();
  auto peer = open_api_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/ws-api/v3");
  settle(peer);
  ASSERT_TRUE(connected(1));
  EXPECT_EQ(payloads("account-ws-connected")[0], (json{{"url", sim().ws_api_url() + "/ws-api/v3"}}));
  EXPECT_TRUE(eventually([&] { return count_core("account-ws-connected") == 1; }));
  EXPECT_EQ(sim().user_subscriptions(), 1u);
  EXPECT_EQ(count_log("🔌 Connecting to account WebSocket (Attempt #1): " + sim().ws_api_url() + "/ws-api/v3"), 1u);

  // The request as sent: its three parameters, signed over the sorted ones.
  const auto sent = peer->messages_received();
  ASSERT_EQ(sent.size(), 1u);
  const json request = json::parse(sent[0]);
  EXPECT_EQ(request["method"], "userDataStream.subscribe.signature");
  EXPECT_TRUE(request["id"].is_number_unsigned());
  const std::string api_key = credentials().apiKey;
  EXPECT_EQ(request["params"], (json{{"apiKey", api_key},
                                     {"timestamp", started},
                                     {"signature", sign_query("apiKey=" + api_key + "&timestamp=" + std::to_string(started),
                                                              credentials().secretKey)}}));

  // No listen key anywhere: no REST request, no keep-alive, nothing stored.
  EXPECT_TRUE(requests_to(kSpotPath).empty());
  EXPECT_TRUE(requests_to(kFuturesPath).empty());
  EXPECT_EQ(count_log(kSpawned), 0u);
  EXPECT_TRUE(stored_key().empty());

  // An order and its fill, and the balances they move.
  const std::int64_t id = place_and_fill_spot();
  ASSERT_TRUE(eventually([&] { return fills_of(id) == 1; }));
  for (const auto& p : payloads("order-update")) {
    EXPECT_EQ(p.at("marketType"), "spot");
    EXPECT_FALSE(p.at("clientOrderId").get<std::string>().empty());
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : payloads("spot-balance-update"))
      if (p.at("asset") == "ETH") return true;
    return false;
  }));
  EXPECT_EQ(count_events("backend-order-filled"), 1u);
  EXPECT_FALSE(logged_anywhere(api_key));
  EXPECT_FALSE(logged_anywhere(request["params"]["signature"].get<std::string>()));
}

// Every new connection starts without a subscription: after a lost one the stream subscribes
// again, reports the gap and follows the account as before.
TEST_F(AccountStreamTest, SpotStreamSubscribesAgainAfterADroppedConnection) {
  set_market_type(client(), "spot");
  start();
  auto peer = open_api_peer();
  ASSERT_TRUE(peer);
  settle(peer);
  ASSERT_TRUE(connected(1));
  const std::int64_t last_heard = clock().now_ms();

  sim().drop_stream_connections();
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  EXPECT_EQ(payloads("account-ws-disconnected")[0].at("reason"), "error");
  EXPECT_EQ(payloads("account-ws-disconnected")[1], (json{{"reason", "error_reconnecting"}, {"attempt", 1}}));
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);

  auto peer2 = open_api_peer(peer);
  ASSERT_TRUE(peer2);
  const std::int64_t reconnected = clock().now_ms();
  settle(peer2);
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(sim().user_subscriptions(), 1u);
  const auto sent = peer2->messages_received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["params"]["timestamp"], reconnected);
  ASSERT_TRUE(eventually([&] { return count_events(kAccountResyncedEvent) == 1; }));
  EXPECT_EQ(payloads(kAccountResyncedEvent)[0], (json{{"gapStart", last_heard}, {"gapEnd", clock().now_ms()}}));

  const std::int64_t id = place_and_fill_spot();
  ASSERT_TRUE(eventually([&] { return fills_of(id) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fills_of(id), 1u);
}

// eventStreamTerminated ends the subscription: the connection is given up and the next one
// subscribes anew.
TEST_F(AccountStreamTest, SpotSubscriptionTerminatedByTheExchangeIsTakenUpAgain) {
  set_market_type(client(), "spot");
  start();
  auto peer = open_api_peer();
  ASSERT_TRUE(peer);
  settle(peer);
  ASSERT_TRUE(connected(1));

  sim().terminate_user_subscriptions();
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  EXPECT_EQ(payloads("account-ws-disconnected"),
            (std::vector<json>{json{{"reason", "terminated"}}, json{{"reason", "error_reconnecting"}, {"attempt", 1}}}));
  EXPECT_EQ(count_log("⚠️ Spot user data stream subscription terminated by the exchange"), 1u);
  EXPECT_TRUE(eventually([&] { return !peer->is_open(); }));
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);

  auto peer2 = open_api_peer(peer);
  ASSERT_TRUE(peer2);
  settle(peer2);
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(sim().user_subscriptions(), 1u);
  EXPECT_EQ(payloads("account-ws-reconnecting"), (std::vector<json>{json{{"attempt", 2}}}));
}

// A refused subscription (here the key's IP restriction) is reported with the exchange's
// answer; the stream tries again after its back-off.
TEST_F(AccountStreamTest, SpotSubscriptionRefusedIsReportedAndTriedAgain) {
  set_market_type(client(), "spot");
  sim().set_api_key_ip_restricted(testing::kAccountApiKey, true);
  start();
  auto peer = open_api_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(next_wait_is(100ms));
  advance(100ms);
  ASSERT_TRUE(eventually([&] { return count_events("account-ws-disconnected") == 2; }));
  const std::string refusal =
      "Spot user data stream subscription refused: 401 -2015 Invalid API-key, IP, or permissions for action.";
  EXPECT_EQ(payloads("account-ws-disconnected"),
            (std::vector<json>{json{{"reason", "subscription_refused"}, {"error", refusal}},
                               json{{"reason", "error_reconnecting"}, {"attempt", 1}}}));
  EXPECT_EQ(count_log("❌ " + refusal), 1u);
  EXPECT_EQ(count_events("account-ws-connected"), 0u);

  sim().set_api_key_ip_restricted(testing::kAccountApiKey, false);
  expect_wait_then_advance("⏳ Account WebSocket disconnected. Reconnecting in 1 seconds...", 1s);
  auto peer2 = open_api_peer(peer);
  ASSERT_TRUE(peer2);
  settle(peer2);
  ASSERT_TRUE(connected(1));
  EXPECT_EQ(count_events(kAccountResyncedEvent), 0u);  // nothing was live before
}

}  // namespace
}  // namespace quorvel::binance
