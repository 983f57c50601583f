// Klines from the futures REST interface.

#include <gtest/gtest.h>

#include "binance/market/klines.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using testing::MarketSimTest;
using testing::SimFault;

// Handed to parse_klines as the current time in milliseconds, so whether a candle counts as closed
// depends on numbers chosen here and not on the machine's clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds one candle as raw JSON text. Both times and the open price go in exactly as given, so a
// caller that wants a JSON string must add the quotes itself. Seven elements are fixed and `extra`
// zeros follow: the default 5 makes 12 elements, and 4 makes the 11-element candle that the parser
// leaves out.
std::string candle(const std::string& open_time, const std::string& close_time, const std::string& open = "\"1.5\"",
                   int extra = 5) {
  std::string c = "[" + open_time + "," + open + ",\"2\",\"0.5\",\"1.75\",\"100\"," + close_time;
  for (int i = 0; i < extra; ++i) c += ",\"0\"";
  return c + "]";
}

TEST(ParseKlines, CandleShapesAndNumberRules) {
  const std::string past = std::to_string(kNow - 1);
  const std::string future = std::to_string(kNow + 60'000);

  // The open time is kNow - 60,000 and the close time kNow - 1: a one-minute candle that ended one
  // millisecond ago.
  auto one = parse_klines("[" + candle("1699999940000", past) + "]", "BTCUSDT", kNow);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  const records::Kline& k = one->front();
  EXPECT_EQ(k.symbol, "BTCUSDT");
  EXPECT_EQ(k.openTime, 1699999940000);
  EXPECT_EQ(k.closeTime, kNow - 1);
  EXPECT_EQ(k.open, 1.5);
  EXPECT_EQ(k.high, 2.0);
  EXPECT_EQ(k.low, 0.5);
  EXPECT_EQ(k.close, 1.75);
  EXPECT_EQ(k.volume, 100.0);
  EXPECT_TRUE(k.isClosed);

  // `count` is the number of candles that survive parsing; the other expectations are checked on
  // the first survivor. In the 11-element case an open time of 2 therefore proves that the short
  // candle was dropped and the one after it kept.
  struct Case {
    const char* what;
    std::string body;
    std::size_t count;
    std::int64_t open_time;
    double open;
    bool closed;
  } cases[] = {
      {"closes at now: still open", "[" + candle("1", std::to_string(kNow)) + "]", 1, 1, 1.5, false},
      {"closes later", "[" + candle("1", future) + "]", 1, 1, 1.5, false},
      {"11 elements are left out", "[" + candle("1", past, "\"1\"", 4) + "," + candle("2", past) + "]", 1, 2, 1.5,
       true},
      {"prices as numbers give 0", "[" + candle("1", past, "1.5") + "]", 1, 1, 0.0, true},
      {"fractional open time gives 0", "[" + candle("1.5e12", past) + "]", 1, 0, 1.5, true},
      {"open time above the signed range gives 0", "[" + candle("9223372036854775808", past) + "]", 1, 0, 1.5,
       true},
      {"negative open time is kept", "[" + candle("-5", past) + "]", 1, -5, 1.5, true},
      {"open time as text gives 0", "[" + candle("\"7\"", past) + "]", 1, 0, 1.5, true},
      {"price text that is no number gives 0", "[" + candle("1", past, "\"x\"") + "]", 1, 1, 0.0, true},
  };
  for (const auto& c : cases) {
    auto r = parse_klines(c.body, "S", kNow);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    // This has to stop the test on a mismatch, because front() on an empty vector is undefined.
    ASSERT_EQ(r->size(), c.count) << c.what;
    EXPECT_EQ(r->front().openTime, c.open_time) << c.what;
    EXPECT_EQ(r->front().open, c.open) << c.what;
    EXPECT_EQ(r->front().isClosed, c.closed) << c.what;
  }

  auto empty = parse_klines("[]", "S", kNow);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // A close time that is not a whole number reads as 0: in the past.
  auto zero_close = parse_klines("[" + candle("1", "\"x\"") + "]", "S", kNow);
  ASSERT_TRUE(zero_close.ok());
  EXPECT_EQ(zero_close->front().closeTime, 0);
  EXPECT_TRUE(zero_close->front().isClosed);

  // A wrong shape fails the whole answer instead of dropping one candle: a top level that is no
  // array, an element that is no array (even beside one that is), text that is not JSON, and text
  // after the closing bracket.
  for (const char* bad : {"{}", "[1]", "[[1],{}]", "nope", "[[\"1\"]] x"}) {
    EXPECT_FALSE(parse_klines(bad, "S", kNow).ok()) << bad;
  }
  EXPECT_EQ(parse_klines("{}", "S", kNow).error(), "invalid type: map, expected a sequence");
}

class KlinesTest : public MarketSimTest {};

TEST_F(KlinesTest, ReadsFuturesCandlesWhateverTheClientsMarket) {
  // The client is set to spot, yet the path expected below is the futures one, so the market
  // setting must not steer this call.
  set_market_type(client(), "spot");
  Result<std::vector<records::Kline>> klines = run(get_klines(client(), "BTCUSDT", "1m", 5));
  ASSERT_TRUE(klines.ok()) << klines.error();
  ASSERT_EQ(klines->size(), 5u);
  for (const auto& k : *klines) {
    EXPECT_EQ(k.symbol, "BTCUSDT");
    EXPECT_GT(k.close, 0.0);
    // A candle closes one millisecond before the next one opens: 60,000 - 1.
    EXPECT_EQ(k.closeTime - k.openTime, 59'999);
    EXPECT_EQ(k.isClosed, k.closeTime < clock().now_ms());
  }
  EXPECT_FALSE(klines->back().isClosed);  // the running minute
  EXPECT_TRUE(klines->front().isClosed);

  auto requests = sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/fapi/v1/klines");
  EXPECT_EQ(requests[0].query, "symbol=BTCUSDT&interval=1m&limit=5");
  // The request goes out without the API key header.
  EXPECT_FALSE(requests[0].header("X-MBX-APIKEY"));
}

TEST_F(KlinesTest, ARateLimitAnswerRecordsABanAndTheNextCallMeetsIt) {
  sim().script_fault(SimFault::rate_limited().on("/fapi/v1/klines"));
  Result<std::vector<records::Kline>> first = run(get_klines(client(), "BTCUSDT", "1m", 5));
  ASSERT_FALSE(first.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the exchange's body open.
  EXPECT_EQ(first.error().rfind("Klines API request failed: 429 Too Many Requests {\"code\":-1003", 0), 0u)
      << first.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), clock().now_ms() + 300'000);  // no end given: 300 s

  Result<std::vector<records::Kline>> second = run(get_klines(client(), "BTCUSDT", "1m", 5));
  ASSERT_FALSE(second.ok());
  // The clock has not moved since the first call, so the full 300 seconds remain.
  EXPECT_EQ(second.error(), "🚫 SYSTEM BANNED! Remaining time: 300 seconds. Request cancelled.");
  // Still one request: the second call is refused before anything is sent.
  EXPECT_EQ(requests_to("/fapi/v1/klines"), 1u);
}

TEST_F(KlinesTest, ErrorsOfTheExchangeAndTheTransport) {
  sim().script_fault(SimFault::exchange_error(-1121).on("/fapi/v1/klines"));
  Result<std::vector<records::Kline>> invalid = run(get_klines(client(), "NOPEUSDT", "1m", 5));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), R"(Klines API request failed: 400 Bad Request {"code":-1121,"msg":"Invalid symbol."})");
  // An ordinary 400 leaves the ban flag unset, unlike the 429 of the test above.
  EXPECT_FALSE(shared_->global_ban_active.load());

  // Dropped twice, because the HTTP client sends once more when a reused connection dies
  // unanswered; a single fault could be hidden by that second attempt.
  sim().script_fault(SimFault::dropped().on("/fapi/v1/klines").times(2));
  Result<std::vector<records::Kline>> dropped = run(get_klines(client(), "BTCUSDT", "1m", 5));
  sim().clear_faults();
  ASSERT_FALSE(dropped.ok());
  // The HTTP client's own text, nothing put before it.
  EXPECT_EQ(dropped.error().rfind("HTTP request failed: ", 0), 0u) << dropped.error();
}

}  // namespace
}  // namespace quorvel::binance
