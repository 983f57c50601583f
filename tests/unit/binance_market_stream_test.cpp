// The market stream against the exchange simulator's combined streams (real WSS on
// loopback, the test CA) and against scripted WebSocket peers: subscription, messages into
// the caches, lifecycle events, reconnects with their back-off on the manual clock, the
// back-off starting over after a minute up, the silence limit and pings, and stops through
// the control channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/streams/market_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/scoped_env.hpp"
#include "support/eventually.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ExchangeSim;
using testing::RecordingAppHandle;
using testing::ScopedEnv;
using testing::ScriptServer;
using testing::SimMarket;
using testing::TestCa;
using testing::WsHandlers;
using testing::WsPeer;

// Waits (bounded, in real time) for something another thread does.
using quorvel::testing::eventually;

std::string host_of(const std::string& url) { return url.substr(url.find("://") + 3); }

// --- Pieces of the start ---------------------------------------------------------------------

TEST(MarketStreamNames, FromSymbolsIntervalAndMarket) {
  struct Case {
    const char* name;
    std::vector<std::string> symbols;
    std::optional<std::string> interval;
    const char* market;
    std::vector<std::string> streams;
  };
  // The expected lists show the rules. The three majors are added behind the user's symbols unless
  // present in some letter case. All tickers come before all klines, symbols are written in lower
  // case and repeats are kept. The interval keeps its case because 1M and 1m are different
  // intervals.
  const Case cases[] = {
      {"empty list gets the three majors", {}, std::nullopt, "futures",
       {"btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "btcusdt@kline_15m", "ethusdt@kline_15m",
        "bnbusdt@kline_15m"}},
      {"own symbols first", {"BTCUSDT", "SOLUSDT"}, std::nullopt, "futures",
       {"btcusdt@ticker", "solusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "btcusdt@kline_15m",
        "solusdt@kline_15m", "ethusdt@kline_15m", "bnbusdt@kline_15m"}},
      {"lower case counts as present", {"btcusdt", "EthUsdt"}, std::nullopt, "futures",
       {"btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "btcusdt@kline_15m", "ethusdt@kline_15m",
        "bnbusdt@kline_15m"}},
      {"interval as given", {"BNBUSDT"}, std::string("1h"), "futures",
       {"bnbusdt@ticker", "btcusdt@ticker", "ethusdt@ticker", "bnbusdt@kline_1h", "btcusdt@kline_1h",
        "ethusdt@kline_1h"}},
      {"interval keeps its case", {}, std::string("1M"), "spot",
       {"btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "btcusdt@kline_1M", "ethusdt@kline_1M",
        "bnbusdt@kline_1M"}},
      {"no TRY pairs on futures", {"USDTTRY", "btctry", "XRPUSDT"}, std::nullopt, "futures",
       {"xrpusdt@ticker", "btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "xrpusdt@kline_15m",
        "btcusdt@kline_15m", "ethusdt@kline_15m", "bnbusdt@kline_15m"}},
      {"TRY pairs on spot", {"USDTTRY"}, std::nullopt, "spot",
       {"usdttry@ticker", "btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker", "usdttry@kline_15m",
        "btcusdt@kline_15m", "ethusdt@kline_15m", "bnbusdt@kline_15m"}},
      {"duplicates stay", {"SOLUSDT", "solusdt"}, std::nullopt, "futures",
       {"solusdt@ticker", "solusdt@ticker", "btcusdt@ticker", "ethusdt@ticker", "bnbusdt@ticker",
        "solusdt@kline_15m", "solusdt@kline_15m", "btcusdt@kline_15m", "ethusdt@kline_15m",
        "bnbusdt@kline_15m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Completion does not know the market, so TRY pairs are still in this list. They are dropped
    // when the names are built for futures.
    auto symbols = complete_market_symbols(c.symbols);
    EXPECT_EQ(market_stream_names(symbols, c.interval.value_or("15m"), c.market), c.streams);
  }
}

TEST(MarketStreamNames, UrlOnTheMarketStreamBase) {
  ScopedEnv env;
  // The host may carry a port, which must reach the URL unchanged. The two markets also differ in
  // path: futures streams sit under /market/stream, spot streams under /stream.
  env.set("QUORVEL_BINANCE_FUTURES_STREAM_HOST", "fstream.example.test")
      .set("QUORVEL_BINANCE_SPOT_STREAM_HOST", "stream.example.test:9443");
  const std::vector<std::string> names{"btcusdt@ticker", "btcusdt@kline_15m"};
  EXPECT_EQ(market_stream_url("futures", names),
            "wss://fstream.example.test/market/stream?streams=btcusdt@ticker/btcusdt@kline_15m");
  EXPECT_EQ(market_stream_url("spot", names),
            "wss://stream.example.test:9443/stream?streams=btcusdt@ticker/btcusdt@kline_15m");
}

TEST(MarketStreamBackoff, DoublesFromOneSecondUpToThirty) {
  // The delay is 1000 ms doubled once per earlier attempt and capped: attempt 4 gives 16000, and
  // attempt 5 would give 32000 but stays at 30000. The huge attempt number checks that the
  // doubling cannot overflow, since the stream retries without limit.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 16000}, {5, 30000}, {6, 30000}, {4000000000u, 30000}};
  for (const auto& [attempt, ms] : cases) EXPECT_EQ(market_reconnect_delay(attempt).count(), ms) << attempt;
}

// --- Control channel -------------------------------------------------------------------------

TEST(MarketControlChannel, BoundedClosesWithItsSenderAndRefusesWithoutReceiver) {
  runtime::Runtime rt(2);
  auto channel = make_market_control_channel(3);
  // Three messages fill the channel, and these sends finish although nobody is reading.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.block_on(channel.sender->send("m" + std::to_string(i))).ok());

  // The fourth waits for room.
  std::atomic<bool> fourth_sent{false};
  // A second owner of the sender. The channel closes only when both this and channel.sender are
  // gone, so both are reset below.
  auto sender = channel.sender;
  // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
  // would live in the lambda object instead and could be gone while the coroutine is still
  // suspended.
  auto send_fourth = [](std::shared_ptr<MarketStreamControl> s, std::atomic<bool>* done) -> runtime::Task<void> {
    Status st = co_await s->send("m3");
    EXPECT_TRUE(st.ok());
    done->store(true);
  };
  runtime::spawn(rt, send_fourth(sender, &fourth_sent), "fourth");
  // Gives the spawned send real time in which it could wrongly finish. Nothing has been read yet,
  // so it must still be waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fourth_sent.load());

  // Receives one message under the receiver's lock. An empty result means that the channel is
  // closed and its queue has been read to the end.
  auto take = [](std::shared_ptr<runtime::AsyncLocked<MarketControlReceiver>> rx) -> runtime::Task<std::optional<std::string>> {
    auto guard = co_await rx->lock();
    std::optional<std::string> m = co_await guard->recv();
    co_return m;
  };
  // Taking the oldest message frees one place, which lets the fourth send finish.
  EXPECT_EQ(rt.block_on(take(channel.receiver)), "m0");
  EXPECT_TRUE(eventually([&] { return fourth_sent.load(); }));

  // Dropping the (only) sender closes the channel once its queue is read.
  sender.reset();
  channel.sender.reset();
  // m1, m2 and m3 were queued before the senders went and are still delivered in order. Only then
  // does the receiver report the end.
  EXPECT_EQ(rt.block_on(take(channel.receiver)), "m1");
  EXPECT_EQ(rt.block_on(take(channel.receiver)), "m2");
  EXPECT_EQ(rt.block_on(take(channel.receiver)), "m3");
  EXPECT_EQ(rt.block_on(take(channel.receiver)), std::nullopt);
  {
    auto guard = channel.receiver->try_lock();
    ASSERT_TRUE(guard);
    // The poll that does not wait must report the closed state as well.
    EXPECT_EQ(guard->try_recv().kind, ControlPoll::Kind::closed);
  }

  // A sender whose receiver is gone fails at once.
  auto other = make_market_control_channel();
  other.receiver.reset();
  // Nobody can ever make room or read here, so the send has to return an error instead of waiting.
  Status refused = rt.block_on(other.sender->send("disconnect"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "channel closed");
}

// --- The stream against loopback servers -------------------------------------------------------

class MarketStreamTest : public ::testing::Test {
 protected:
  // Runs before SetUp creates the client. A derived fixture can still replace single variables in
  // its own constructor, and a test can do so before start(). The proxy variable is removed so
  // that a setting of the machine cannot lead the loopback connections elsewhere.
  MarketStreamTest() {
    for (const auto& [name, value] : sim.client_environment()) env.set(name, value);
    env.unset("QUORVEL_PROXY");
  }

  // The client gets the manual clock, so back-off waits, ping ticks and the silence limit move
  // only when a test advances it. The runtime's threads and the sockets run in real time, which is
  // why the tests wait with eventually() before each step of the clock.
  void SetUp() override {
    ExchangeSharedOptions options;
    options.clock = clock;
    client.emplace(create_binance_client(make_exchange_shared(options)));
    rt.emplace(2);
  }

  void TearDown() override {
    if (rt) {
      // Also runs after tests that have already stopped their stream, so a disconnect with nothing
      // running must succeed too.
      Status st = rt->block_on(disconnect_market_websocket(*client));
      EXPECT_TRUE(st.ok());
      // Every task of the test has ended before the servers go.
      EXPECT_TRUE(eventually([&] { return completed() == started; })) << completed() << " of " << started;
      // The runtime goes first, while the client, the clock, the app handle and the simulator that
      // its tasks use are still alive.
      rt.reset();
    }
  }

  // Success means only that the stream task was started, not that a connection is up: tests with a
  // bad host or a refusing server get ok here as well. Tests therefore wait for the lifecycle
  // events afterwards.
  void start(std::vector<std::string> symbols = {}, std::optional<std::string> interval = std::nullopt) {
    // Counted before the connect, so that TearDown waits for one completion per started task.
    ++started;
    Status st = rt->block_on(connect_market_websocket(*client, app, std::move(symbols), std::move(interval)));
    EXPECT_TRUE(st.ok());
  }
  void stop() {
    Status st = rt->block_on(disconnect_market_websocket(*client));
    EXPECT_TRUE(st.ok());
  }

  std::size_t count_log(const std::string& text) const {
    std::size_t n = 0;
    // Compares whole messages, so the wait numbered #1 is not confused with a longer line that
    // contains the same text.
    for (const auto& r : capture.records())
      if (r.message == text) ++n;
    return n;
  }
  // The last sign of a stream task, used as the count of tasks that have ended. A reconnect stays
  // inside its task and adds nothing here.
  std::size_t completed() const { return count_log("✅ WebSocket task completed successfully"); }
  std::size_t count_events(std::string_view name) const { return app->named(name).size(); }
  // The payloads in the order they were published. Failed attempts are in here too, so a test that
  // wants the final stop looks at the last one.
  std::vector<json> disconnects() const {
    std::vector<json> out;
    for (const auto& e : app->named("ws-disconnected")) out.push_back(e.payload);
    return out;
  }

  // The retry loop logged its wait of `ms` (as the n-th wait) and sleeps on the clock; then
  // the wait is checked to last exactly `ms` and the clock is moved past it.
  void expect_wait_then_advance(std::int64_t ms, std::uint32_t n, std::size_t occurrence = 1) {
    // Must match the logged line exactly, including the number of the wait.
    const std::string line = "⏳ " + std::to_string(ms) + "ms bekleniliyor (#" + std::to_string(n) + "; unlimited)";
    // The same line is logged again once the back-off has started over, so the caller says how
    // many there must be by now. A fatal failure in here ends only this helper, not the test that
    // called it.
    ASSERT_TRUE(eventually([&] { return count_log(line) >= occurrence; })) << line;
    // The log line alone does not prove that the task is asleep. Advancing too early would move
    // the clock before the wait was registered, and the deadline would then lie later than
    // expected. The sleeper's deadline must be exactly now plus ms.
    ASSERT_TRUE(eventually([&] {
      auto deadline = clock->next_deadline();
      return clock->sleepers() == 1 && deadline && *deadline == clock->monotonic() + std::chrono::milliseconds(ms);
    })) << line;
    // One millisecond short: no new attempt yet.
    const std::size_t connecting = count_events("ws-connecting") + count_events("ws-disconnected");
    clock->advance(std::chrono::milliseconds(ms - 1));
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(count_events("ws-connecting") + count_events("ws-disconnected"), connecting);
    clock->advance(1ms);
  }

  // The connection is idle, its next ping tick `ahead` from now.
  bool idle_with_tick_in(std::chrono::seconds ahead) {
    // Tells that the task has dealt with its last tick and set up the next one. Each clock step
    // has to wait for this, or a tick would be counted from the wrong moment. A single sleeper
    // also shows that no second wait is pending.
    return eventually([&] {
      auto deadline = clock->next_deadline();
      return clock->sleepers() == 1 && deadline && *deadline == clock->monotonic() + ahead;
    });
  }

  // The open stream peer that is not `old` (the simulator may still list a dropped one).
  std::shared_ptr<WsPeer> new_stream_peer(const std::shared_ptr<WsPeer>& old) {
    std::shared_ptr<WsPeer> found;
    // Gives null if no such peer turns up in time, so the caller checks the pointer before using
    // it.
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : sim.stream_server().ws_peers())
        if (p != old && p->is_open()) found = p;
      return found != nullptr;
    }));
    return found;
  }

  std::shared_ptr<WsPeer> only_stream_peer(SimMarket market = SimMarket::futures) {
    // Exactly one peer, so this suits only tests that have connected once or whose refused
    // connections are no longer listed.
    EXPECT_TRUE(eventually([&] { return sim.stream_server(market).ws_peers().size() == 1; }));
    auto peers = sim.stream_server(market).ws_peers();
    return peers.empty() ? nullptr : peers.front();
  }

  // The order of these members counts. The simulator exists before the constructor reads its
  // environment, and members are destroyed from the bottom up, so the runtime would go before the
  // client, the app handle, the clock and the simulator even without TearDown.
  ExchangeSim sim;
  ScopedEnv env;
  log::Capture capture;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::optional<BinanceClient> client;
  std::optional<runtime::Runtime> rt;
  // How many stream tasks start() has launched, compared with completed() at the end.
  std::size_t started = 0;
};

TEST_F(MarketStreamTest, SubscribesAndKeepsTheCachesCurrent) {
  // Only one symbol is given; the address expected below shows the three majors added behind it
  // and the default interval of 15m.
  start({"SOLUSDT"});
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));

  const std::string url = sim.stream_url() +
                          "/market/stream?streams=solusdt@ticker/btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
                          "solusdt@kline_15m/btcusdt@kline_15m/ethusdt@kline_15m/bnbusdt@kline_15m";
  auto connecting = app->named("ws-connecting");
  ASSERT_EQ(connecting.size(), 1u);
  // The parentheses around the json value keep the commas inside its braces from being taken as
  // separators of macro arguments.
  EXPECT_EQ(connecting[0].payload, (json{{"url", url}, {"connectionId", 1}, {"source", "futures"}}));
  EXPECT_EQ(app->named("ws-connected")[0].payload, (json{{"url", url}, {"connectionId", 1}, {"source", "futures"}}));
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), url.substr(sim.stream_url().size()));
  // Waited for rather than read at once, as the flag may be set a moment after the event is
  // published.
  EXPECT_TRUE(eventually([&] { return (*client)->market_ws_active.load(); }));
  EXPECT_TRUE(capture.contains("🔄 WebSocket bağlantı denemesi #1"));
  EXPECT_TRUE(capture.contains("✅ WebSocket connection established"));

  // The simulator sends the current tickers and candles at once.
  ASSERT_TRUE(eventually([&] {
    auto tickers = (*client)->ticker_cache.get();
    auto klines = (*client)->kline_cache.get();
    return tickers.size() == 4 && klines.size() == 4;
  }));
  auto btc = (*client)->ticker_cache.get().at("BTCUSDT");
  EXPECT_EQ(btc.price, sim.price(SimMarket::futures, "BTCUSDT"));
  // The clock has not been moved in this test, so the stored time must equal its present time to
  // the millisecond.
  EXPECT_EQ(btc.timestamp, std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->now_ms())));
  EXPECT_EQ((*client)->kline_cache.get().at("SOLUSDT").count("15m"), 1u);

  sim.set_price("BTCUSDT", 65123.4);
  EXPECT_TRUE(eventually([&] { return (*client)->ticker_cache.get()["BTCUSDT"].price == 65123.4; }));
  EXPECT_TRUE(eventually([&] {
    // Works on a copy, so looking up a key that is not there yet adds it only to the copy. The
    // emptiness check comes first because back() needs an element.
    auto klines = (*client)->kline_cache.get();
    return !klines["BTCUSDT"]["15m"].empty() && klines["BTCUSDT"]["15m"].back().close == 65123.4;
  }));
  // Four symbols in the first snapshot and one price change make at least five of each event.
  EXPECT_GE(count_events("market-ticker"), 5u);
  EXPECT_GE(count_events("market-klines"), 5u);

  stop();
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));
  // A single disconnect event with reason manual shows that the stop was not treated as a lost
  // connection. With no sleepers left at the end, neither a ping tick nor a retry is still
  // pending.
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0], (json{{"reason", "manual"}, {"connectionId", 1}}));
  EXPECT_TRUE(capture.contains("✅ WebSocket manual olarak kapatıldı, retry yapılmıyor"));
  EXPECT_FALSE((*client)->market_ws_active.load());
  EXPECT_TRUE(eventually([&] { return sim.stream_connections() == 0; }));
  EXPECT_EQ(clock->sleepers(), 0u);
}

// Symbols are the exchange's and the user's lists' texts: one that is not plain ASCII (the
// exchange lists such futures) or that carries a URL's own signs travels percent-encoded in
// its stream names, so the address stays one address and the other symbols' streams flow.
TEST_F(MarketStreamTest, SymbolsOutsidePlainAsciiAreEncodedInTheStreamAddress) {
  // The first symbol has four characters of three UTF-8 bytes each, hence twelve escapes in front
  // of usdt. In the second, a bare # would end the address and a bare / would split the name in
  // two, as / separates the streams. The @ of the stream names stays as it is.
  start({"\u5e01\u5b89\u4eba\u751fUSDT", "X#Y/Z&A=B", "SOLUSDT"});
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; })) << disconnects().size();
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(),
            "/market/stream?streams=%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9Fusdt@ticker/x%23y%2Fz%26a%3Db@ticker/"
            "solusdt@ticker/btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
            "%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9Fusdt@kline_15m/x%23y%2Fz%26a%3Db@kline_15m/solusdt@kline_15m/"
            "btcusdt@kline_15m/ethusdt@kline_15m/bnbusdt@kline_15m");
  // The ticker of an ordinary symbol arriving shows that the odd names beside it did not spoil the
  // subscription.
  EXPECT_TRUE(eventually([&] { return (*client)->ticker_cache.get().count("SOLUSDT") == 1; }));
  stop();
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));
}

TEST_F(MarketStreamTest, SpotStreamCarriesTryPairsAndItsSource) {
  // Has to come before the start: the market decides the host, the path, whether TRY pairs are
  // kept, and the source reported in the events.
  set_market_type(*client, "spot");
  start({"USDTTRY"}, "1h");
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  const std::string url = sim.stream_url(SimMarket::spot) +
                          "/stream?streams=usdttry@ticker/btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
                          "usdttry@kline_1h/btcusdt@kline_1h/ethusdt@kline_1h/bnbusdt@kline_1h";
  EXPECT_EQ(app->named("ws-connected")[0].payload, (json{{"url", url}, {"connectionId", 1}, {"source", "spot"}}));
  EXPECT_TRUE(eventually([&] { return (*client)->ticker_cache.get().count("USDTTRY") == 1; }));
  EXPECT_TRUE(eventually([&] { return (*client)->kline_cache.get()["USDTTRY"].count("1h") == 1; }));
}

TEST_F(MarketStreamTest, ReconnectsAfterADropWithGrowingDelays) {
  start();
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);
  // Dropped once the first ping is through (a drop during that ping ends the connection
  // silently, as a failed ping does).
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 1; }));
  ASSERT_TRUE(idle_with_tick_in(30s));

  sim.drop_stream_connections();
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  // A connection that breaks without a close frame is reported as an error with its text. A proper
  // close gives the reason "closed" and no text.
  EXPECT_EQ(disconnects()[0].at("reason"), "error");
  EXPECT_EQ(disconnects()[0].at("connectionId"), 1);
  EXPECT_TRUE(disconnects()[0].at("error").is_string());
  EXPECT_TRUE(eventually([&] { return capture.contains("⚠️ WebSocket bağlantısı kesildi, yeniden denenecek..."); }));
  // Wait #n follows attempt #n, so the second attempt comes after this first second.
  expect_wait_then_advance(1000, 1);
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 2; }));
  EXPECT_TRUE(capture.contains("🔄 WebSocket bağlantı denemesi #2"));
  // Same task, same id.
  EXPECT_EQ(app->named("ws-connected")[1].payload.at("connectionId"), 1);

  // From now on the exchange closes every new stream right after the handshake.
  sim.set_streams_refuse(true);
  sim.drop_stream_connections();
  const std::int64_t delays[] = {2000, 4000, 8000, 16000, 30000, 30000, 30000};
  std::uint32_t n = 2;
  // Runs through waits #2 to #8. Doubling reaches 16000 at #5 and stays at the 30000 cap from #6
  // on.
  for (std::int64_t ms : delays) expect_wait_then_advance(ms, n++);

  // The exchange takes streams again (once the ninth attempt has been refused).
  ASSERT_TRUE(eventually([&] { return count_log("⏳ 30000ms bekleniliyor (#9; unlimited)") == 1; }));
  EXPECT_TRUE(capture.contains("🔄 WebSocket bağlantı denemesi #9"));
  // Switched while the task sleeps in wait #9, so no attempt can fall between the two settings and
  // the next one is sure to succeed.
  sim.set_streams_refuse(false);
  expect_wait_then_advance(30000, 9);
  EXPECT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));
  for (const auto& d : disconnects()) EXPECT_EQ(d.at("connectionId"), 1);
}

// A ping crosses loopback at once; on a machine at a load of about 40 one once took more than
// the 10 s a wait has by default.
constexpr auto kPingWait = std::chrono::seconds(30);

TEST_F(MarketStreamTest, BackoffStartsOverAfterAMinuteUp) {
  sim.set_streams_refuse(true);
  start();
  // Each refused attempt raises the delay, which gives the back-off a history that can later be
  // seen to start over.
  expect_wait_then_advance(1000, 1);
  expect_wait_then_advance(2000, 2);
  expect_wait_then_advance(4000, 3);
  ASSERT_TRUE(eventually([&] { return count_log("⏳ 8000ms bekleniliyor (#4; unlimited)") == 1; }));
  // The fourth refusal has been logged by now and the task is in its wait, so the fifth attempt is
  // the first to be let in.
  sim.set_streams_refuse(false);
  expect_wait_then_advance(8000, 4);
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);

  // A minute up, pinged every 30 s and answering.
  ASSERT_TRUE(idle_with_tick_in(30s));
  EXPECT_TRUE(eventually([&] { return peer->pings_received() == 1; }, kPingWait));
  // Two steps of 30 s make the minute. Each waits for the ping to reach the peer and for the next
  // tick to be set, so the client has handled every tick on time.
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 2; }, kPingWait));
  ASSERT_TRUE(idle_with_tick_in(30s));
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 3; }, kPingWait));
  ASSERT_TRUE(idle_with_tick_in(30s));

  sim.drop_stream_connections();
  // After the minute the count is back at one, so this line appears for the second time and the
  // delay is 1000 ms instead of the 16000 that would have come next.
  expect_wait_then_advance(1000, 1, 2);

  // Thirty seconds up is not enough: the back-off goes on from where it was.
  peer = new_stream_peer(peer);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 1; }, kPingWait));
  ASSERT_TRUE(idle_with_tick_in(30s));
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return peer->pings_received() == 2; }, kPingWait));
  ASSERT_TRUE(idle_with_tick_in(30s));
  sim.drop_stream_connections();
  // Thirty seconds up left the count alone: this is wait #2 at 2000 ms, whose line also appeared
  // once at the start.
  expect_wait_then_advance(2000, 2, 2);
  EXPECT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));
}

TEST_F(MarketStreamTest, SilentConnectionClosesAfterNinetySeconds) {
  // The simulator now accepts the connection but neither sends data nor answers pings, so nothing
  // renews the time of the last message.
  sim.set_streams_silent(true);
  start();
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);

  // Pings at 0, 30, 60 and 90 s go unanswered; exactly 90 s of silence still counts as alive.
  for (std::size_t pings = 1; pings <= 4; ++pings) {
    ASSERT_TRUE(eventually([&] { return peer->pings_received() == pings; })) << pings;
    ASSERT_TRUE(idle_with_tick_in(30s)) << pings;
    // Three steps bring the clock to 90 s. The fourth round only checks that the ping went out and
    // the connection is still waiting for its next tick.
    if (pings < 4) clock->advance(30s);
  }
  EXPECT_TRUE(disconnects().empty());

  clock->advance(30s);  // 120 s
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  // Silence is judged at the ping ticks only, so a limit of 90 s that must be exceeded takes
  // effect at 120 s.
  EXPECT_EQ(disconnects()[0], (json{{"reason", "timeout"}, {"connectionId", 1}}));
  EXPECT_TRUE(capture.contains("⏱️ WebSocket timeout: 90s mesaj gelmedi, bağlantı kapatılıyor"));
  // No fifth ping: at a tick the silence is checked before a ping is sent.
  EXPECT_EQ(peer->pings_received(), 4u);
  expect_wait_then_advance(1000, 1);
  EXPECT_TRUE(eventually([&] { return count_events("ws-connected") == 2; }));
}

TEST_F(MarketStreamTest, AnsweredPingsKeepAQuietConnectionOpen) {
  start();
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  auto peer = only_stream_peer();
  ASSERT_TRUE(peer);
  // No price moves: after the first snapshot only pongs arrive. Nothing outside shows when
  // the client has taken a pong, so each step leaves the pong a moment to come back before
  // the clock moves on (a pong late by one step would still be within the limit).
  for (std::size_t pings = 1; pings <= 6; ++pings) {
    ASSERT_TRUE(eventually([&] { return peer->pings_received() == pings; })) << pings;
    ASSERT_TRUE(idle_with_tick_in(30s)) << pings;
    std::this_thread::sleep_for(30ms);
    clock->advance(30s);
  }
  EXPECT_TRUE(eventually([&] { return peer->pings_received() == 7; }));
  EXPECT_TRUE(disconnects().empty());
  // Still the first connection: a timeout followed by a quick reconnect would have added a second
  // event.
  EXPECT_EQ(count_events("ws-connected"), 1u);
}

TEST_F(MarketStreamTest, DisconnectDuringTheWaitEndsAtOnce) {
  sim.set_streams_refuse(true);
  start();
  ASSERT_TRUE(eventually([&] { return count_log("⏳ 1000ms bekleniliyor (#1; unlimited)") == 1; }));
  // The line is logged before the sleep begins, so the sleeper is waited for too. The stop then
  // surely meets the task inside its back-off wait.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  stop();
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));
  // Earlier entries belong to the refused connection. The stop is reported as manual even though
  // no connection is open.
  auto last = disconnects().back();
  EXPECT_EQ(last, (json{{"reason", "manual"}, {"connectionId", 1}}));
  EXPECT_EQ(clock->sleepers(), 0u);
  const std::size_t attempts = count_events("ws-connecting");
  // Far beyond the 1000 ms wait, and the short real sleep after it gives a leftover retry the
  // chance to show itself.
  clock->advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_events("ws-connecting"), attempts);
  EXPECT_FALSE(capture.contains("🔄 WebSocket bağlantı denemesi #2"));
}

TEST_F(MarketStreamTest, SecondStartReplacesTheFirst) {
  start();
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  start({"XRPUSDT"});
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 2; }));
  // The test has not called stop(): the second start itself ends the running task.
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));

  auto connected = app->named("ws-connected");
  EXPECT_EQ(connected[0].payload.at("connectionId"), 1);
  EXPECT_EQ(connected[1].payload.at("connectionId"), 2);
  EXPECT_NE(connected[1].payload.at("url").get<std::string>().find("xrpusdt@ticker"), std::string::npos);
  ASSERT_EQ(disconnects().size(), 1u);
  EXPECT_EQ(disconnects()[0], (json{{"reason", "manual"}, {"connectionId", 1}}));
  EXPECT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));
  // There is one flag for both tasks, so the end of the first must not leave it false while the
  // second is running.
  EXPECT_TRUE(eventually([&] { return (*client)->market_ws_active.load(); }));

  // The second keeps running until stopped.
  sim.set_price("XRPUSDT", 0.75);
  EXPECT_TRUE(eventually([&] {
    auto t = (*client)->ticker_cache.get();
    return t.count("XRPUSDT") && t.at("XRPUSDT").price == 0.75;
  }));
  stop();
  ASSERT_TRUE(eventually([&] { return completed() == 2; }));
  EXPECT_EQ(disconnects().back(), (json{{"reason", "manual"}, {"connectionId", 2}}));
}

TEST_F(MarketStreamTest, ControlTextsOtherThanDisconnectAreIgnored) {
  start();
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  // Takes the client and the text by value, so both stay alive in the coroutine's frame. It sends
  // through the sender in the client's slot, the same way a stop reaches the task.
  auto send = [](BinanceClient c, std::string text) -> runtime::Task<Status> {
    auto slot = co_await c->market_ws_control.lock();
    std::shared_ptr<MarketStreamControl> sender = *slot;
    if (!sender) co_return fail("no stream");
    Status st = co_await sender->send(std::move(text));
    co_return st;
  };
  ASSERT_TRUE(rt->block_on(send(*client, "reconnect please")).ok());
  // The match is exact, letter case included, so this text must not stop the stream either.
  ASSERT_TRUE(rt->block_on(send(*client, "DISCONNECT")).ok());
  // A price that still arrives afterwards shows that the task took both texts and went on reading
  // frames.
  sim.set_price("BTCUSDT", 70000.5);
  EXPECT_TRUE(eventually([&] {
    auto tickers = (*client)->ticker_cache.get();
    return tickers.count("BTCUSDT") && tickers.at("BTCUSDT").price == 70000.5;
  }));
  EXPECT_TRUE(disconnects().empty());

  ASSERT_TRUE(rt->block_on(send(*client, "disconnect")).ok());
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));
  EXPECT_EQ(disconnects().back(), (json{{"reason", "manual"}, {"connectionId", 1}}));
  // The slot still holds the (now unanswered) sender; a stop empties it without waiting.
  stop();
  EXPECT_FALSE((*client)->market_ws_active.load());
}

TEST_F(MarketStreamTest, UrlThatDoesNotParseIsRetried) {
  // The blank makes the address invalid. It can be set here, after the client was created, because
  // the host is read when the stream starts.
  env.set("QUORVEL_BINANCE_FUTURES_STREAM_HOST", "bad host");
  start();
  // Each attempt publishes two events in this case, one for the address and one for the failed
  // connection, both with the same error text. The count therefore goes 2, 4, 6 over three
  // attempts.
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 2; }));
  auto d = disconnects();
  EXPECT_EQ(d[0].at("reason"), "url_parse_error");
  EXPECT_EQ(d[1].at("reason"), "connection_error");
  ASSERT_TRUE(d[0].at("error").is_string());
  EXPECT_FALSE(d[0].at("error").get<std::string>().empty());
  EXPECT_EQ(d[0].at("error"), d[1].at("error"));
  // The address is parsed before the attempt is announced, so no connecting event goes out.
  EXPECT_EQ(count_events("ws-connecting"), 0u);
  EXPECT_TRUE(capture.contains("❌ Failed to parse WebSocket URL: " + d[0].at("error").get<std::string>()));
  EXPECT_TRUE(capture.contains("❌ WebSocket bağlantı hatası: " + d[0].at("error").get<std::string>()));

  expect_wait_then_advance(1000, 1);
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 4; }));
  EXPECT_EQ(disconnects()[2].at("reason"), "url_parse_error");
  EXPECT_EQ(disconnects()[3].at("reason"), "connection_error");
  expect_wait_then_advance(2000, 2);
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 6; }));
}

TEST_F(MarketStreamTest, FailedHandshakeIsRetried) {
  // A server without the stream path refuses the upgrade.
  env.set("QUORVEL_BINANCE_FUTURES_STREAM_HOST", host_of(sim.rest_url()));
  start();
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  auto d = disconnects()[0];
  EXPECT_EQ(d.at("reason"), "connection_failed");
  EXPECT_EQ(d.at("connectionId"), 1);
  // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(d.at("error").get<std::string>().rfind("WebSocket connect failed: ", 0), 0u) << d.dump();
  // Unlike a bad address, a refused handshake comes after the announcement and gives a single
  // disconnect event per attempt.
  EXPECT_EQ(count_events("ws-connecting"), 1u);
  EXPECT_EQ(count_events("ws-connected"), 0u);
  EXPECT_TRUE(capture.contains("❌ Failed to connect to WebSocket: " + d.at("error").get<std::string>()));
  expect_wait_then_advance(1000, 1);
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 2; }));
  EXPECT_EQ(count_events("ws-connecting"), 2u);
}

// --- Scripted peers: exact frames --------------------------------------------------------------

class ScriptedMarketStream : public MarketStreamTest {
 protected:
  // The base constructor has already pointed the variables at the simulator. This overrides the
  // futures host and names the test CA, both before SetUp creates the client.
  ScriptedMarketStream() {
    serve(true);
    env.set("QUORVEL_BINANCE_FUTURES_STREAM_HOST", host_of(server.ws_url()))
        .set("QUORVEL_CA_BUNDLE", TestCa::shared().ca_file().string());
  }
  // Registers the stream path. A test that wants a peer which ignores pings calls it again before
  // start().
  void serve(bool answer_pings) {
    WsHandlers handlers;
    handlers.on_open = [this](std::shared_ptr<WsPeer> peer) {
      // on_open runs on the server's side while the test thread reads the list, so both take the
      // mutex.
      std::lock_guard<std::mutex> lock(mutex);
      peers.push_back(peer);
    };
    handlers.answer_pings = answer_pings;
    server.websocket("/market/stream", handlers);
  }
  std::shared_ptr<WsPeer> peer(std::size_t i) {
    // The lock is taken anew for each look and released in between. Holding it while waiting would
    // keep on_open from adding the peer being waited for.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return peers.size() > i;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    return peers.size() > i ? peers[i] : nullptr;
  }

  ScriptServer server;
  std::mutex mutex;
  std::vector<std::shared_ptr<WsPeer>> peers;
};

TEST_F(ScriptedMarketStream, BadFramesAreLoggedAndTheStreamGoesOn) {
  start();
  auto p = peer(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  p->send_text("not json");
  // Valid JSON whose price is a number rather than a text, so it is dropped without a log line,
  // which the count of one error below confirms.
  p->send_text(R"({"stream":"btcusdt@ticker","data":{"s":"BTCUSDT","c":1,"p":"0","P":"0"}})");
  p->send_text(R"({"stream":"btcusdt@ticker","data":{"s":"BTCUSDT","c":"42.5","p":"0.5","P":"1.2"}})");
  // Frames of one connection are handled in order, so once the third is in the cache the first two
  // have been dealt with and the counts below are final.
  ASSERT_TRUE(eventually([&] { return (*client)->ticker_cache.get().count("BTCUSDT") == 1; }));
  EXPECT_EQ((*client)->ticker_cache.get().at("BTCUSDT").price, 42.5);
  EXPECT_EQ(count_log("Error handling WebSocket message: Failed to parse WebSocket message"), 1u);
  EXPECT_EQ(count_events("market-ticker"), 1u);
  EXPECT_TRUE(disconnects().empty());
}

TEST_F(ScriptedMarketStream, CloseFrameGivesClosedAndAReconnect) {
  start();
  auto p = peer(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  // Closed once the first ping is through (a close during that ping fails the ping first).
  ASSERT_TRUE(eventually([&] { return p->pings_received() == 1; }));
  ASSERT_TRUE(idle_with_tick_in(30s));
  p->close(1000, "bye");
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  EXPECT_EQ(disconnects()[0], (json{{"reason", "closed"}, {"connectionId", 1}}));
  expect_wait_then_advance(1000, 1);
  // Peers are listed in the order they connected, so index 1 is the connection made after the
  // close.
  ASSERT_TRUE(peer(1));
  EXPECT_TRUE(eventually([&] { return count_events("ws-connected") == 2; }));
}

TEST_F(ScriptedMarketStream, TextFramesAreLifeSignsOfAPeerThatIgnoresPings) {
  // With pongs switched off, the text sent below is the only thing that can renew the time of the
  // last message.
  serve(/*answer_pings=*/false);
  start();
  auto p = peer(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return count_events("ws-connected") == 1; }));
  ASSERT_TRUE(idle_with_tick_in(30s));
  clock->advance(30s);
  ASSERT_TRUE(idle_with_tick_in(30s));
  clock->advance(30s);  // 60 s: a ticker arrives
  // Waits until the tick at 60 s has been handled before the text is sent. Its arrival is awaited
  // below before the clock moves again, so it counts as received at exactly 60 s.
  ASSERT_TRUE(idle_with_tick_in(30s));
  p->send_text(R"({"stream":"ethusdt@ticker","data":{"s":"ETHUSDT","c":"1","p":"0","P":"0"}})");
  ASSERT_TRUE(eventually([&] { return (*client)->ticker_cache.get().count("ETHUSDT") == 1; }));
  // 90, 120 and 150 s: at most 90 s since that text.
  for (int i = 0; i < 3; ++i) {
    // Without the text the tick at 120 s would have closed the connection. The last round stands
    // at 150 s, which is 90 s after the text and still within the limit.
    clock->advance(30s);
    ASSERT_TRUE(idle_with_tick_in(30s)) << i;
  }
  EXPECT_TRUE(disconnects().empty());
  // One ping at connect and one each at 30, 60, 90, 120 and 150 s.
  EXPECT_TRUE(eventually([&] { return p->pings_received() == 6; }));
  clock->advance(30s);  // 180 s: 120 s of silence
  ASSERT_TRUE(eventually([&] { return disconnects().size() == 1; }));
  EXPECT_EQ(disconnects()[0], (json{{"reason", "timeout"}, {"connectionId", 1}}));
}

}  // namespace
}  // namespace quorvel::binance
