// The request queue's rate window, the ban record's own rules and the order-fill listener,
// on the manual clock with a recording application handle.

#include <gtest/gtest.h>

#include <limits>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "order_manager/ban_state.hpp"
#include "order_manager/order_manager.hpp"
#include "order_manager/request_queue.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"

namespace quorvel::order_manager {
namespace {

using nlohmann::json;

// The turns enter one millisecond apart, so each one leaves the window at its own moment and the
// steps can count departures exactly: 800 turns fill it, with the last at t0 + 799.
TEST(RateWindow, AdmitsEightHundredInAnySixtySeconds) {
  RateWindow w;
  const std::int64_t t0 = 1'700'000'000'000;
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(check_rate_window(w, t0 + i)) << i;
  struct Step {
    std::int64_t at;
    bool admitted;
    // Size after the call, with the new turn included when it was admitted; a refused turn must
    // leave it unchanged.
    std::size_t kept;
  } steps[] = {
      {t0 + 800, false, 800},      // full: nothing entered
      {t0 + 59'999, false, 800},   // the oldest is 59,999 ms old: still inside
      {t0 + 60'000, true, 800},    // exactly 60 s old leaves, the new turn enters
      {t0 + 60'000, false, 800},
      {t0 + 60'005, true, 796},    // five more left (t0+1 .. t0+5), one entered
      {t0 + 200'000, true, 1},     // all gone
  };
  // The steps share one window, so their order matters: the 796 comes from the 800 left by the row
  // before, less five, plus one.
  for (const Step& s : steps) {
    EXPECT_EQ(check_rate_window(w, s.at), s.admitted) << s.at - t0;
    EXPECT_EQ(w.timestamps.size(), s.kept) << s.at - t0;
  }
}

// The end is read from the digits right after the phrase, so other numbers in the text (418,
// -1003, 90 seconds) must not be taken for it. Results are in milliseconds whichever unit the text
// used.
TEST(FailedFetch, BanEndNamedInTheExchangeText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> end;
  } cases[] = {
      {"API request failed (418 I'm a teapot): {\"code\":-1003,\"msg\":\"Way too much request weight used; IP "
       "banned until 1700000123456. Please use the websocket for live updates to avoid bans.\"}",
       1'700'000'123'456},
      {"IP banned until 1700000123 (seconds)", 1'700'000'123'000},   // ten digits: seconds
      {"banned until soon, banned until 1700000123456", 1'700'000'123'456},  // the first with digits
      {"🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.", std::nullopt},
      {"418 without an end", std::nullopt},
      {"banned until 99999999999999999999", std::nullopt},  // does not fit 64 bits
      {"API request failed (400 Bad Request): {\"code\":-1121,\"msg\":\"Invalid symbol.\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ban_end_in_failure(c.text), c.end) << c.text;
}

// Gives each test a fresh clock, manager and recording handle, so neither bans nor events carry
// over from one test to the next.
class BanRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.app_handle->set(handle_); }

  // Copies the payloads of one event name in the order the handle lists them, so back() is the
  // latest and a size taken beforehand shows whether a call emitted anything.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : handle_->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  // Must stay declared after clock_: members are initialised in declaration order, and this
  // initialiser uses it.
  OrderManager manager_ = make_order_manager(clock_);
  std::shared_ptr<testing::RecordingAppHandle> handle_ = std::make_shared<testing::RecordingAppHandle>();
};

TEST_F(BanRecordTest, ExchangeBansMoveLaterWhileTheyRunAndAnyWayOnceOver) {
  // The clock stands still through the steps. The first row drops the milliseconds of its end, so
  // its remaining 60,000 holds only if the clock starts on a whole second.
  const std::int64_t now = clock_->now_ms();
  struct Step {
    const char* what;
    std::int64_t reported;
    std::int64_t stored;
    std::optional<std::int64_t> remaining;  // of the event; none: no event
    bool event;
  } steps[] = {
      {"in seconds", (now + 60'000) / 1000, (now + 60'000) / 1000 * 1000, 60'000, true},
      {"a later one in ms", now + 90'000, now + 90'000, 90'000, true},
      {"a shorter one while the longer runs", now + 30'000, now + 90'000, std::nullopt, false},
      {"the same end", now + 90'000, now + 90'000, std::nullopt, false},
  };
  // Each row meets the ban stored by the one before it: 30 s is refused because 90 s is still
  // running, and an equal end emits no second event.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::size_t before = events("ban-detected").size();
    record_ban_until(manager_, s.reported);
    EXPECT_EQ(ban_end(manager_), s.stored);
    EXPECT_EQ(binance::get_ban_ends(*manager_.ban_until).exchange_ms, s.stored);
    // Fatal on purpose: back() below would be undefined on an empty list.
    ASSERT_EQ(events("ban-detected").size(), before + (s.event ? 1 : 0));
    if (s.event) {
      const json e = events("ban-detected").back();
      EXPECT_EQ(e["bannedUntil"], s.stored);
      EXPECT_EQ(e["timestamp"], now);  // ms in this form
      EXPECT_EQ(e["remainingMs"], *s.remaining);
    }
  }
  // Once the stored ban is over, a shorter (even past) end is stored and told.
  clock_->advance(std::chrono::seconds(91));
  // The clock is now 91 s on, one second past the stored 90 s end. The reported end is itself 81 s
  // in the past, so the event carries null instead of a negative remainder.
  record_ban_until(manager_, now + 10'000);
  EXPECT_EQ(ban_end(manager_), now + 10'000);
  EXPECT_TRUE(events("ban-detected").back()["remainingMs"].is_null());

  // No ban lasts longer than the exchange's longest, three days: an end beyond is cut to it.
  const std::int64_t later = clock_->now_ms();
  for (std::int64_t far : {later + std::int64_t{864'000'000}, later * 1000, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(far);
    // Passing the largest possible time makes whatever end is stored count as passed. Otherwise
    // the second value would be cut to the same end as the first and ignored as a repeat.
    binance::clear_passed_ban(*manager_.ban_until, std::numeric_limits<std::int64_t>::max());
    record_ban_until(manager_, far);
    EXPECT_EQ(ban_end(manager_), later + binance::kLongestBanMs);
    EXPECT_EQ(events("ban-detected").back()["bannedUntil"], later + binance::kLongestBanMs);
  }
}

TEST_F(BanRecordTest, APassedEndIsClearedOnceUnderItsLock) {
  EXPECT_FALSE(is_ban_active(manager_));
  record_ban_until(manager_, clock_->now_ms() + 1000);
  EXPECT_TRUE(is_ban_active(manager_));
  // Lands exactly on the end: a ban whose end equals the current time is already over.
  clock_->advance(std::chrono::milliseconds(1000));
  // Capturing has to start before the next query, since that query does the clearing and writes
  // the line counted below.
  log::Capture capture;
  EXPECT_FALSE(is_ban_active(manager_));
  EXPECT_FALSE(ban_end(manager_));
  EXPECT_FALSE(manager_.ban_until->global_ban_active.load()) << "the gate's state is the one cleared";
  // Asked again with nothing left to clear, so the count below stays at one.
  EXPECT_FALSE(is_ban_active(manager_));
  std::size_t lines = 0;
  for (const auto& r : capture.records())
    if (r.message.find("✅ Ban süresi doldu, temizlendi") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST_F(BanRecordTest, RemainingIsTheLaterOfBanAndCooldown) {
  const std::int64_t now = clock_->now_ms();
  EXPECT_FALSE(get_ban_remaining_ms(manager_));
  binance::store_exchange_ban_end(*manager_.ban_until, now - 1, now);  // past: no pause
  EXPECT_FALSE(get_ban_remaining_ms(manager_));
  // The passed ban must not hide the cooldown.
  manager_.post_ban_cooldown_until->set(now + 15'000);
  EXPECT_EQ(get_ban_remaining_ms(manager_), 15'000);
  binance::store_exchange_ban_end(*manager_.ban_until, now + 20'000, now);
  // The cooldown is still set, so 20,000 shows that the larger of the two is taken, not their sum
  // of 35,000.
  EXPECT_EQ(get_ban_remaining_ms(manager_), 20'000);
}

TEST_F(BanRecordTest, FilledOrdersBecomeOneLineOfTheOrderFlow) {
  runtime::Runtime rt(2);
  // Holds a copy of manager_, yet its events still reach handle_ because both use the same
  // app_handle.
  auto shared = std::make_shared<runtime::AsyncLocked<OrderManager>>(manager_);
  struct Case {
    std::string payload;
    std::optional<std::string> message;  // none: nothing sent
  } cases[] = {
      {R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":"42000.5","z":"0.001","i":7,"T":1})",
       "FILLED: BTCUSDT BUY @ 42000.5"},
      {R"({"X":"FILLED","s":"ETHUSDT","S":"SELL","L":"3000","z":"2"})", "FILLED: ETHUSDT SELL @ 3000"},
      {R"({"X":"FILLED","s":"PEPEUSDT","S":"BUY","L":"0.00001234","z":"1e6"})", "FILLED: PEPEUSDT BUY @ 0.00001234"},
      {R"({"X":"NEW","s":"BTCUSDT","S":"BUY","L":"1","z":"1"})", std::nullopt},
      {R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":"abc","z":"1"})", std::nullopt},  // price 0
      {R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":"1","z":"0"})", std::nullopt},
      {R"({"X":"FILLED","s":"","S":"BUY","L":"1","z":"1"})", std::nullopt},
      {R"({"X":"FILLED","s":"BTCUSDT","L":"1","z":"1"})", std::nullopt},
      {R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":"inf","z":"1"})", std::nullopt},
      {R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":1,"z":"1"})", std::nullopt},  // a number, not text
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::size_t before = events("order-flow-log").size();
    // Blocks until the listener has finished, so its event, if there is one, is recorded before
    // the count is read again.
    rt.block_on(listen_backend_order_filled(shared, c.payload));
    const auto after = events("order-flow-log");
    ASSERT_EQ(after.size(), before + (c.message ? 1 : 0));
    // Compares the whole object, so an extra field would fail too. The small price must appear as
    // 0.00001234, without an exponent.
    if (c.message) { EXPECT_EQ(after.back(), (json{{"level", "info"}, {"message", *c.message}})); }
  }
}

TEST(BanTexts, DatesAndPlainDecimals) {
  EXPECT_EQ(ban_date_text(1'700'000'000'999), "2023-11-14 22:13:20");
  EXPECT_EQ(ban_date_text(0), "1970-01-01 00:00:00");
  // Rounds down to the second, not towards zero, which would give 1970-01-01 00:00:00 here.
  EXPECT_EQ(ban_date_text(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(ban_date_text(std::numeric_limits<std::int64_t>::max()), "Invalid date");
  EXPECT_EQ(ban_date_text(std::numeric_limits<std::int64_t>::min()), "Invalid date");
  EXPECT_EQ(plain_decimal(42000), "42000");
  EXPECT_EQ(plain_decimal(0.5), "0.5");
  EXPECT_EQ(plain_decimal(0.001), "0.001");
  // This and the next value are sizes that default stream formatting would print with an exponent.
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace quorvel::order_manager
