// The request-weight gate, the ban bookkeeping and the request slot pool, on a manual clock:
// every wait of the gate is observed and stepped, nothing really sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAppHandle;

// Bridges the gate coroutine to a plain std::future that the test thread can poll. Both parameters
// are taken by value, so the coroutine frame keeps the client and the promise alive after
// start_gate has returned.
runtime::Task<void> run_gate(BinanceClient client, std::shared_ptr<std::promise<Status>> done) {
  Status st = co_await wait_for_rate_limit(client);
  done->set_value(std::move(st));
}

// Gives each test its own clock, shared exchange state, client and runtime, so a ban or weight
// recorded by one test cannot leak into the next. The runtime is declared last and is therefore
// destroyed first, while the clock and shared state its tasks use still exist.
class RateGateTest : public ::testing::Test {
 protected:
  using Clock = runtime::Clock;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ExchangeShared> shared = make_exchange_shared({clock, std::nullopt});
  BinanceClient client = create_binance_client(shared);
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  runtime::Runtime rt{2};

  // Starts the gate in the background and returns at once, since a gate that has to wait finishes
  // only after the test advances the clock. Calling block_on for such a gate would leave nobody to
  // move the time.
  std::future<Status> start_gate() {
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> f = done->get_future();
    runtime::spawn(rt, run_gate(client, done), "gate");
    return f;
  }
  // A zero timeout makes this a poll: it never blocks, and it leaves the result in the future for
  // a later get().
  static bool ready(std::future<Status>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // Time from now to the earliest pending wake-up. It dereferences the deadline without a check,
  // so callers first confirm through wait_for_sleepers that something is sleeping.
  Clock::duration next_sleep() const { return *clock->next_deadline() - clock->monotonic(); }
};

// The estimate falls linearly to zero over 60 s from the last report: 1800 after 20 s is 1800 *
// 40/60 = 1200, and after 50 s it is 1800 * 10/60 = 300.
TEST_F(RateGateTest, EstimateDecaysOverTheMinute) {
  record_used_weight(client, 1800);
  EXPECT_EQ(get_current_weight(client), 1800u);
  clock->advance(20s);
  EXPECT_EQ(get_current_weight(client), 1200u);
  clock->advance(30s);  // 50 s
  EXPECT_EQ(get_current_weight(client), 300u);
  clock->advance(10s);  // 60 s: window restarts
  EXPECT_EQ(get_current_weight(client), 0u);
  // The stored counter has to be zero as well, not just the decayed reading computed from it.
  EXPECT_EQ(shared->used_weight.load(), 0u);
  record_used_weight(client, 600);
  // One second before the window ends, 600 * 1/60 = 10 is still left, so the new report has
  // started its own 60 s window.
  clock->advance(59s);
  EXPECT_EQ(get_current_weight(client), 10u);
}

// The rows sit on both sides of each limit: 1200 passes and 1201 waits 200 ms, 1401 starts the 500
// ms step, 1601 the 1 s step. 1800 is the last weight before the critical handling, which has its
// own tests.
TEST_F(RateGateTest, WaitsByThreshold) {
  struct Case {
    std::uint64_t weight;
    Clock::duration sleep;  // 0: passes at once
    bool elevated_line;
  } cases[] = {
      {0, 0ms, false},    {1200, 0ms, false},  {1201, 200ms, false}, {1400, 200ms, false},
      {1401, 500ms, false}, {1600, 500ms, false}, {1601, 1s, true},     {1800, 1s, true},
  };
  for (const auto& c : cases) {
    // A fresh capture per row keeps the elevated line of an earlier weight from satisfying or
    // breaking the check of this one.
    log::Capture capture;
    record_used_weight(client, c.weight);
    std::future<Status> gate = start_gate();
    if (c.sleep == 0ms) {
      EXPECT_TRUE(gate.get().ok()) << c.weight;
      EXPECT_EQ(clock->sleepers(), 0u);
    } else {
      // The gate runs on a runtime thread, so the clock may be read or moved only once its sleep
      // is registered. Advancing earlier would let the gate compute its deadline from the later
      // time and sleep on.
      ASSERT_TRUE(clock->wait_for_sleepers(1)) << c.weight;
      EXPECT_EQ(next_sleep(), c.sleep) << c.weight;
      EXPECT_FALSE(ready(gate));
      // These steps wait once and then pass without measuring again: 1800 has decayed only to 1770
      // after the second, still in the elevated range, yet the gate must finish.
      clock->advance(c.sleep);
      EXPECT_TRUE(gate.get().ok()) << c.weight;
    }
    // Only the 1 s step writes this line; the 200 ms and 500 ms waits must stay without it.
    EXPECT_EQ(capture.contains("⚠️ API Weight Elevated (" + std::to_string(c.weight) +
                               "/2400). Throttling 1000ms..."),
              c.elevated_line)
        << c.weight;
    clock->advance(61s);  // next case from a fresh window
  }
}

// Keeps the weight critical by repeating the report on every round, so the gate can leave its loop
// only through the 30 s limit.
TEST_F(RateGateTest, CriticalWeightWaitsInTwoSecondStepsAndRejectsAfterThirtySeconds) {
  set_app_handle(client, app);
  log::Capture capture;
  record_used_weight(client, 2000);
  std::future<Status> gate = start_gate();
  int sleeps = 0;
  while (!ready(gate)) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_EQ(next_sleep(), Clock::duration(2s));
    ++sleeps;
    // Reported before the clock moves, so the next check always sees a report exactly 2 s old.
    // Reporting after the advance would race with the woken gate, which could then read 2000 or
    // 1933.
    record_used_weight(client, 2000);  // the exchange keeps reporting a critical weight
    clock->advance(2s);
    // Stops a gate that would wait forever; the expected count is far below this bound.
    if (sleeps > 40) FAIL() << "never rejected";
    // Gives the woken gate up to about a second of real time to finish or to sleep again. Without
    // this pause the loop could test ready() too early after the last step and then wait for a
    // sleeper that never comes.
    for (int i = 0; i < 1000 && !ready(gate) && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  Status st = gate.get();
  ASSERT_FALSE(st.ok());
  // Checks at 0, 2, ..., 30 s wait; the check at 32 s is the first more than 30 s in. The
  // weight it reads is the last report decayed by 2 s: 58/60 * 2000 = 1933.
  EXPECT_EQ(sleeps, 16);
  EXPECT_EQ(st.error(), "🛑 API Weight Critical (1933/2400) for over 30s. Request rejected for safety.");
  // The first check runs at the moment of the report, before any decay, hence 2000 here and 1933
  // in the rejection.
  EXPECT_TRUE(capture.contains("⏳ API Weight High (2000/2400). Waiting for weight decay (2s)..."));
  auto warnings = app->named("api-weight-warning");
  ASSERT_FALSE(warnings.empty());
  // record_used_weight raises an event of the same name above 1800, with a different payload, so
  // the list can hold both kinds and only the last one is examined.
  const auto& last = warnings.back().payload;
  EXPECT_EQ(last["level"], "critical");
  EXPECT_EQ(last["message"], "API Weight Critical. Paused temporarily for rate decay.");
  EXPECT_EQ(last["weight"], 1933);
  // Rejection leaves the estimate and the ban state alone.
  EXPECT_EQ(get_current_weight(client), 1933u);
  EXPECT_FALSE(shared->global_ban_active.load());
}

// The weight is reported once here, so every check decays from the same start and the gate moves
// from the critical step to the elevated one. That last 1 s wait ends in a pass although about
// 1741 is still left.
TEST_F(RateGateTest, CriticalWeightFallsThroughOnceItDecays) {
  record_used_weight(client, 1900);
  std::future<Status> gate = start_gate();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(next_sleep(), Clock::duration(2s));  // 1900
  clock->advance(2s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(next_sleep(), Clock::duration(2s));  // 58/60 * 1900 = 1836
  clock->advance(2s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(next_sleep(), Clock::duration(1s));  // 56/60 * 1900 = 1773: elevated step
  clock->advance(1s);
  EXPECT_TRUE(gate.get().ok());
}

// The warning comes from recording the weight, with no gate running. The limit is exclusive: 1800
// stays quiet and 1801, about 75.04 percent of 2400, raises both the log line and the event.
TEST_F(RateGateTest, HighWeightLineAndEventAboveEighteenHundred) {
  set_app_handle(client, app);
  log::Capture capture;
  record_used_weight(client, 1800);
  EXPECT_FALSE(capture.contains("HIGH API WEIGHT USAGE"));
  EXPECT_TRUE(app->named("api-weight-warning").empty());
  record_used_weight(client, 1801);
  EXPECT_TRUE(capture.contains("⚠️ HIGH API WEIGHT USAGE: 1801 / 2400"));
  auto events = app->named("api-weight-warning");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["weight"], 1801);
  EXPECT_EQ(events[0].payload["limit"], 2400);
  EXPECT_DOUBLE_EQ(events[0].payload["percent"].get<double>(), 1801.0 / 2400.0 * 100.0);
}

// One response and the ban it should leave behind. A null log_line means no particular line is
// expected, which is allowed only in rows without a ban, because the ban path checks the line
// unconditionally.
struct BanCase {
  const char* name;
  int status;
  std::string body;
  // False hands over a null pointer, meaning the headers are unknown; true with an empty map means
  // they are known and hold no Retry-After. The order count rows depend on this difference.
  bool pass_headers;
  net::HttpHeaders headers;
  std::int64_t expected_end_offset_ms;  // from now; -1: no ban recorded
  const char* log_line;
};

// Ends inside the quoted body on purpose: it is matched as a substring, so the rest of the body
// need not be repeated.
constexpr const char* kOrderCountLine =
    "⚠️ Order refused for the account's order count (429, -1015), no ban recorded: {\"code\":-1015,";
constexpr const char* kOrderCountBody =
    "{\"code\":-1015,\"msg\":\"Too many new orders; current limit is 300 orders per TEN_SECONDS.\"}";

// The end is taken from the body first, then from Retry-After, and otherwise 300 s apply. Only 418
// and 429 can record a ban, so the 500 row records none although its body names a future end.
TEST_F(RateGateTest, BanEndFromBodyRetryAfterOrDefault) {
  const std::int64_t now = clock->now_ms();
  // The extra 1234 ms make the two units distinguishable: an end in milliseconds must survive
  // exactly, while the row in seconds loses the part below a full second.
  const std::int64_t in5min = now + 300'000 + 1234;
  BanCase cases[] = {
      {"ms in body", 418, "{\"code\":-1003,\"msg\":\"Way too many requests; IP(1.2.3.4) banned until " +
                              std::to_string(in5min) + ". Please use the websocket.\"}",
       false, {}, 300'000 + 1234, "✅ Binance ban bitiş zamanı (response body): "},
      {"seconds in body", 418, "banned until " + std::to_string(in5min / 1000) + ".", false, {},
       (in5min / 1000) * 1000 - now, "📅 Ban timestamp saniye formatında: "},
      {"past end, default", 418, "banned until " + std::to_string(now - 1000), false, {}, 300'000,
       "⚠️ Ban bitiş zamanı bulunamadı, varsayılan 300sn (5dk) uygulanıyor"},
      // No ban lasts longer than the exchange's longest: cut to 72 hours.
      {"beyond 72 hours", 418, "banned until " + std::to_string(now + 100LL * 3600 * 1000), false, {},
       kLongestBanMs, "⚠️ Ban timestamp 72 saatin ötesinde ("},
      {"remaining time", 429, "Too many requests. Remaining time:  42 s", false, {}, 42'000,
       "✅ Ban süresi 'Remaining time' formatından: 42 saniye"},
      {"retry-after", 429, "{\"code\":-1003}", true, {{"retry-after", " 120 "}}, 120'000,
       "✅ Ban süresi Retry-After header'ından: 120 saniye"},
      {"retry-after not passed", 429, "{\"code\":-1003}", false, {{"Retry-After", "120"}}, 300'000,
       "varsayılan 300sn"},
      {"retry-after date form", 429, "", true, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 300'000,
       "varsayılan 300sn"},
      {"body wins over header", 418, "banned until " + std::to_string(in5min), true,
       {{"Retry-After", "60"}}, 300'000 + 1234, "(response body)"},
      // An order above the account's order count is refused alone: no Retry-After, code -1015.
      {"order count", 429, kOrderCountBody, true, {}, -1, kOrderCountLine},
      {"order count with other headers", 429, kOrderCountBody, true, {{"X-MBX-ORDER-COUNT-10S", "301"}}, -1,
       kOrderCountLine},
      // Anything else of that kind stays a ban: a Retry-After, unknown headers, a 418, the
      // code only in a text.
      {"order count with retry-after", 429, kOrderCountBody, true, {{"Retry-After", "30"}}, 30'000,
       "✅ Ban süresi Retry-After header'ından: 30 saniye"},
      {"order count, headers unknown", 429, kOrderCountBody, false, {}, 300'000, "varsayılan 300sn"},
      {"418 with the order count code", 418, kOrderCountBody, true, {}, 300'000, "varsayılan 300sn"},
      {"order count code not as JSON", 429, "Too many new orders (-1015)", true, {}, 300'000, "varsayılan 300sn"},
      {"order count code as text", 429, "{\"code\":\"-1015\"}", true, {}, 300'000, "varsayılan 300sn"},
      {"server error", 500, "banned until " + std::to_string(in5min), true, {}, -1, nullptr},
      {"bad request", 400, "{\"code\":-1021}", true, {}, -1, nullptr},
  };
  for (auto& c : cases) {
    // Removes the ban of the previous row, since the rows without a ban expect the flag and the
    // end to be clear. It runs before the capture so that its own log output is not recorded.
    clear_global_ban(client);
    log::Capture capture;
    handle_ban_response(client, c.status, c.body, c.pass_headers ? &c.headers : nullptr);
    // For these rows the flag, the stored end and the ban banner must all be absent; a refused
    // order still has to leave its own log line.
    if (c.expected_end_offset_ms < 0) {
      EXPECT_FALSE(shared->global_ban_active.load()) << c.name;
      EXPECT_EQ(shared->global_ban_until_ms.load(), 0) << c.name;
      EXPECT_FALSE(capture.contains("BAN DETECTED")) << c.name;
      if (c.log_line) {
        EXPECT_TRUE(capture.contains(c.log_line)) << c.name;
      }
      continue;
    }
    EXPECT_TRUE(shared->global_ban_active.load()) << c.name;
    EXPECT_EQ(shared->global_ban_until_ms.load(), now + c.expected_end_offset_ms) << c.name;
    EXPECT_TRUE(capture.contains(c.log_line)) << c.name;
    EXPECT_TRUE(capture.contains("🚫 BAN DETECTED! Status: " + std::string(c.status == 418 ? "418 I'm a teapot"
                                                                                         : "429 Too Many Requests")))
        << c.name;
    // The log shows the remaining time in whole seconds, rounded down: an offset of 301,234 ms
    // appears as 301.
    std::int64_t end = now + c.expected_end_offset_ms;
    EXPECT_TRUE(capture.contains("🔒 BAN: Bitiş zamanı " + std::to_string(end) + "ms / " +
                                 std::to_string(end / 1000) + "s | Kalan: " +
                                 std::to_string(c.expected_end_offset_ms / 1000) + "sn"))
        << c.name;
  }
}

// The cut is made at 300 characters of the raw body, before escaping. The two lines with their
// breaks take 19, leaving 281 of the x characters; escaping then adds three characters and the
// ellipsis follows.
TEST_F(RateGateTest, BanPreviewIsEscapedAndShort) {
  log::Capture capture;
  std::string body = "line one\nline two\r\n" + std::string(400, 'x');
  handle_ban_response(client, 429, body, nullptr);
  std::string expected = "🚫 BAN DETECTED! Status: 429 Too Many Requests, Error: line one\\nline two\\r\\n" +
                         std::string(300 - 19, 'x') + "…";
  // Without this flag the test would pass when no banner was logged at all, because the checks sit
  // inside the loop.
  bool found = false;
  for (const auto& r : capture.records())
    if (r.message.rfind("🚫 BAN DETECTED!", 0) == 0) {
      found = true;
      EXPECT_EQ(r.message, expected);
      EXPECT_EQ(r.level, log::Level::error);
    }
  EXPECT_TRUE(found);
}

// One ban produces four events in a fixed order. The refused one is still listed by the recording
// handle, which is why four are expected and the second can be inspected.
TEST_F(RateGateTest, BanEventsGoToTheApplicationHandleInOrder) {
  set_app_handle(client, app);
  app->refuse("account-websocket-ban");  // a refused event does not stop the others
  const std::int64_t now = clock->now_ms();
  net::HttpHeaders headers{{"Retry-After", "90"}};
  handle_ban_response(client, 429, "slow down", &headers);
  const std::int64_t end = now + 90'000;
  auto events = app->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "api-banned");
  // Whole payloads are compared, so an added or missing field fails too. Units differ between
  // fields: liftTime is in seconds, liftTimeMs in milliseconds.
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"status", 429}, {"error", "slow down"}, {"liftTime", end / 1000},
                                               {"liftTimeMs", end}, {"durationSec", 90}}));
  EXPECT_EQ(events[1].name, "account-websocket-ban");
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"banUntil", end}, {"timestampMs", now}, {"durationSec", 90}}));
  EXPECT_EQ(events[2].name, "ban-detected");
  EXPECT_EQ(events[2].payload, (nlohmann::json{{"bannedUntil", end}, {"timestampMs", now}, {"durationSec", 90}}));
  EXPECT_EQ(events[3].name, "sync-ban-from-binance");
  EXPECT_EQ(events[3].payload, (nlohmann::json{{"banUntil", end}, {"timestampMs", now}, {"unit", "ms"}}));
}

// Follows one ban through refusal, event pacing and expiry. Remaining time is rounded down, so
// 100,500 ms reads as 100 seconds and, 10 s later, 90,500 ms as 90.
TEST_F(RateGateTest, GateRefusesDuringABanAndUnlocksAfterIt) {
  set_app_handle(client, app);
  const std::int64_t now = clock->now_ms();
  handle_ban_response(client, 418, "banned until " + std::to_string(now + 100'500), nullptr);
  // Drops the events of the ban response itself, among them an account-websocket-ban, so that the
  // counts below cover only those sent by the gate.
  app->clear();
  record_used_weight(client, 900);

  Status first = rt.block_on(wait_for_rate_limit(client));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "🚫 SYSTEM BANNED! Remaining time: 100 seconds. Request cancelled.");
  clock->advance(10s);
  Status second = rt.block_on(wait_for_rate_limit(client));
  EXPECT_EQ(second.error(), "🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.");
  // One ban event per 30 s per client.
  auto bans = app->named("account-websocket-ban");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].payload, (nlohmann::json{{"banUntil", now + 100'500}, {"timestampMs", now},
                                             {"reason", "active_ban_check"}}));
  // Exactly 30 s after the first event the next one is due, so the pacing interval includes its
  // end.
  clock->advance(20s);
  EXPECT_FALSE(rt.block_on(wait_for_rate_limit(client)).ok());
  EXPECT_EQ(app->named("account-websocket-ban").size(), 2u);
  // Another client of the process meets the same ban but keeps its own event pacing.
  BinanceClient other = create_binance_client(shared);
  set_app_handle(other, app);
  EXPECT_FALSE(rt.block_on(wait_for_rate_limit(other)).ok());
  EXPECT_EQ(app->named("account-websocket-ban").size(), 3u);

  clock->advance(71s);  // 101 s: past the end
  log::Capture capture;
  // Reported with the clock standing still afterwards, so the zero estimate checked at the end
  // cannot come from decay: lifting the ban resets the weight.
  record_used_weight(client, 700);
  Status after = rt.block_on(wait_for_rate_limit(client));
  EXPECT_TRUE(after.ok());
  EXPECT_TRUE(capture.contains("✅ Ban period expired or invalid, unlocking BinanceClient."));
  EXPECT_TRUE(capture.contains("✅ GLOBAL BAN CLEARED"));
  auto lifted = app->named("api-ban-lifted");
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].payload["timestamp"], clock->now_ms() / 1000);
  EXPECT_FALSE(shared->global_ban_active.load());
  EXPECT_EQ(shared->global_ban_until_ms.load(), 0);
  EXPECT_EQ(get_current_weight(client), 0u);
}

// Writes the shared fields directly, past handle_ban_response, to show that readers detect the
// unit of the stored end themselves and report the same 1000 seconds for both forms.
TEST_F(RateGateTest, StoredEndInSecondsIsReadLikeMilliseconds) {
  const std::int64_t end_ms = clock->now_ms() + 1'000'000;
  for (std::int64_t stored : {end_ms, end_ms / 1000}) {
    shared->global_ban_until_ms.store(stored);
    shared->global_ban_active.store(true);
    Status gate = rt.block_on(wait_for_rate_limit(client));
    EXPECT_EQ(gate.error(), "🚫 SYSTEM BANNED! Remaining time: 1000 seconds. Request cancelled.") << stored;
    Result<std::int64_t> server_time = rt.block_on(get_futures_server_time(client));
    ASSERT_FALSE(server_time.ok());
    EXPECT_EQ(server_time.error(), "🚫 SYSTEM BANNED! Remaining time: 1000 seconds. Request cancelled.");
  }
  // The futures server time refuses with 300 s when the stored end has passed.
  shared->global_ban_until_ms.store(clock->now_ms() - 1);
  // The ban flag is still set from the loop. Unlike the gate, which lifts a ban whose end has
  // passed, this call keeps refusing and falls back to the default duration.
  Result<std::int64_t> passed = rt.block_on(get_futures_server_time(client));
  EXPECT_EQ(passed.error(), "🚫 SYSTEM BANNED! Remaining time: 300 seconds. Request cancelled.");
}

// At 2300 the gate would sleep in 2 s steps, whereas check_ban looks only at the ban and answers
// directly. The empty body without headers then gives the default 300 s.
TEST_F(RateGateTest, CheckBanAloneDoesNotWaitForWeight) {
  record_used_weight(client, 2300);
  EXPECT_TRUE(check_ban(client).ok());
  handle_ban_response(client, 429, "", nullptr);
  Status st = check_ban(client);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), banned_error_text(300));
  EXPECT_EQ(ban_remaining_seconds(client), 300);
}

runtime::Task<void> hold_permit(BinanceClient client, std::shared_ptr<std::promise<int>> got, int id,
                                std::shared_ptr<std::promise<void>> release) {
  // The permit belongs to this coroutine frame and goes back to the pool when the frame's locals
  // are destroyed, so it must stay a named local.
  ApiSemaphore::Permit permit = co_await acquire_api_permit(client);
  // Signalled only after the permit is held, so the test can read the order of admission from the
  // promises.
  got->set_value(id);
  (void)permit;
  std::future<void> f = release->get_future();
  while (f.wait_for(0s) != std::future_status::ready) co_await runtime::yield_now();
}

TEST_F(RateGateTest, ApiSemaphoreAdmitsFourAndServesWaitersInOrder) {
  ApiSemaphore& pool = shared->api_semaphore;
  // Each element owns one slot, so removing an element is what frees it for a waiter.
  std::vector<ApiSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = pool.try_acquire();
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  // With all four slots taken, try_acquire reports failure at once and does not join the queue.
  EXPECT_FALSE(pool.try_acquire().has_value());

  auto got_a = std::make_shared<std::promise<int>>();
  auto got_b = std::make_shared<std::promise<int>>();
  auto release = std::make_shared<std::promise<void>>();
  auto fa = got_a->get_future();
  auto fb = got_b->get_future();
  runtime::spawn(rt, hold_permit(client, got_a, 1, release), "a");
  // The first task must be queued before the second is spawned; with two runtime threads their
  // order would otherwise be open. The loop is bounded, so a task that never queues fails the
  // count check below instead of hanging.
  for (int i = 0; i < 5000 && pool.waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
  runtime::spawn(rt, hold_permit(client, got_b, 2, release), "b");
  for (int i = 0; i < 5000 && pool.waiting() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.waiting(), 2u);

  held.pop_back();  // one permit back: the first waiter gets it
  EXPECT_EQ(fa.get(), 1);
  // One returned permit may wake only one waiter, so the second must still be waiting after a
  // short real delay.
  EXPECT_EQ(fb.wait_for(50ms), std::future_status::timeout);
  held.pop_back();
  EXPECT_EQ(fb.get(), 2);
  release->set_value();
  held.clear();
  // The tasks return their permits on runtime threads, so the count is polled. Reaching four again
  // shows that no slot was lost in the handovers.
  for (int i = 0; i < 5000 && pool.available() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.available(), 4u);
}

}  // namespace
}  // namespace quorvel::binance
