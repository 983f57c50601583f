// Order value arithmetic and the duplicate guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "binance/client.hpp"
#include "binance/order_math.hpp"
#include "runtime/clock.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(BinanceOrderMath, StepDecimals) {
  struct Case {
    double step;
    int decimals;
  } cases[] = {{0.01, 2}, {0.001, 3}, {0.00000001, 8}, {1e-10, 8}, {0.5, 0}, {0.32, 0},
               {0.1, 1},  {1, 0},     {10, 0},         {0.25, 1}};
  for (const auto& c : cases) EXPECT_EQ(step_decimals(c.step), c.decimals) << c.step;
}

TEST(BinanceOrderMath, RoundToStep) {
  struct Case {
    double value;
    double step;
    double expected;
  } cases[] = {
      {0.123456, 0.001, 0.123},
      {0.1235, 0.001, 0.124},
      {0.1 + 0.2, 0.1, 0.3},  // exactly the double 0.3, not 0.30000000000000004
      {2.5, 0.5, 3},          // 0 decimals: a whole number
      {7, 5, 5},
      {-1, 0.1, -1},          // not positive: unchanged
      {1, 0, 1},              // step 0: unchanged
      {1, -0.1, 1},
      {0.0123, 0.001, 0.012},
      {65000.12, 0.1, 65000.1},
      {0.4, 1, 0},
      {123.456789123, 1e-10, 123.45678912},  // 8 decimals at most
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_step(c.value, c.step), c.expected) << c.value << " / " << c.step;

  EXPECT_TRUE(std::isnan(round_to_step(1.0, kNaN)));
  EXPECT_TRUE(std::isnan(round_to_step(kNaN, 0.1)));
  EXPECT_EQ(round_to_step(kInf, 0.1), kInf);
  EXPECT_EQ(round_to_step(0.0, 0.1), 0.0);
}

TEST(BinanceOrderMath, FormatToStep) {
  struct Case {
    double value;
    double step;
    const char* text;
  } cases[] = {
      {0.5, 0.001, "0.5"},   {1.2, 0.01, "1.2"},      {3, 0.1, "3"},
      {0.0004, 0.001, "0"},  {1234.5, 1, "1235"},     {0, 0.01, "0"},
      {0.3, 0.1, "0.3"},     {65000.1, 0.1, "65000.1"}, {0.012, 0.001, "0.012"},
      {2.5, 0.5, "3"},       {-2, 0.01, "0"},         {1.23456789012, 1e-10, "1.23456789"},
      {42.4, 0, "42"},       {42.5, -1, "43"},        {7.7, kNaN, "8"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_to_step(c.value, c.step), c.text) << c.value << " / " << c.step;
  EXPECT_EQ(format_to_step(kNaN, 0.01), "0");
  EXPECT_EQ(format_to_step(kInf, 0.01), "0");
}

TEST(BinanceOrderMath, RoundThenFormatIsAnExactMultiple) {
  // What the order placement sends: round first, then write.
  EXPECT_EQ(format_to_step(round_to_step(0.0123, 0.001), 0.001), "0.012");
  EXPECT_EQ(format_to_step(round_to_step(65000.12, 0.1), 0.1), "65000.1");
  EXPECT_EQ(format_to_step(round_to_step(0.1 + 0.2, 0.1), 0.1), "0.3");
}

// The raised quantity is the smallest multiple of the step whose value reaches 5 USDT, not
// a whole unit: a whole unit of a 60,000 USDT asset would be a 60,000 USDT order.
TEST(BinanceOrderMath, MinNotionalRaisesToTheSmallestStepMultiple) {
  struct Case {
    double price;
    double quantity;
    double step;
    double expected;
  } cases[] = {
      {100, 0.05, 0.001, 0.05},        // 5.0 exactly: kept
      {100, 0.04, 0.001, 0.05},        // raised to 50 steps, not to 1 unit
      {100, 0.0, 0.001, 0.05},
      {60000, 0.00001, 0.001, 0.001},  // 60 USDT is the smallest step above 5
      {3, 1, 0.1, 1.7},                // 1.6 * 3 = 4.8 < 5; 1.7 * 3 = 5.1
      {3, 1, 1, 2},                    // whole-unit step
      {0.2, 10, 1, 25},
      {7, 0.1, 0.01, 0.72},            // 0.71 * 7 = 4.97, 0.72 * 7 = 5.04
      {0.1, 3, 5, 50},                 // step of 5 units
      {100, 0.04, 0, 1},               // no usable step: whole units
      {100, 0.04, kNaN, 1},
      {2500, 0.001, 0.001, 0.002},     // 2.5 -> 5.0
  };
  for (const auto& c : cases) {
    double q = ensure_min_notional("TESTUSDT", c.price, c.quantity, c.step);
    EXPECT_DOUBLE_EQ(q, c.expected) << c.price << " x " << c.quantity << " step " << c.step;
    EXPECT_GE(q * c.price, 5.0 - 1e-9);
  }
}

TEST(BinanceOrderMath, MinNotionalRaisedValueIsMinimal) {
  // Over many prices and steps: the raised quantity reaches 5 and one step less does not.
  for (double price : {0.0001234, 0.05, 1.3, 17.77, 333.0, 2999.99, 64321.5}) {
    for (double step : {1e-8, 0.00001, 0.001, 0.01, 0.1, 1.0}) {
      double q = ensure_min_notional("X", price, 0, step);
      ASSERT_GE(q * price, 5.0) << price << " " << step;
      double fewer = round_to_step(q - step, step);
      if (fewer > 0) {
        EXPECT_LT(fewer * price, 5.0) << price << " " << step;
      }
      EXPECT_EQ(round_to_step(q, step), q);
    }
  }
}

TEST(BinanceOrderMath, MinNotionalLogLines) {
  log::Capture capture;
  ensure_min_notional("BTCUSDT", 100, 0.05, 0.001);
  ensure_min_notional("ETHUSDT", 100, 0.04, 0.001);
  EXPECT_TRUE(capture.contains("📊 BTCUSDT notional kontrolü: $5.000000 >= $5 ✓"));
  EXPECT_TRUE(capture.contains("⚠️ ETHUSDT notional düzeltmesi: $4.000000 -> $5.000000 (miktar: 0.04 -> 0.05)"));
}

class DedupeTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  BinanceClient client = create_binance_client(make_exchange_shared({clock, std::nullopt}));
};

TEST_F(DedupeTest, WindowAndPriceTolerance) {
  struct Case {
    std::chrono::milliseconds gap;
    double first;
    double second;
    bool duplicate;
  } cases[] = {
      {2999ms, 100, 100.2, true},
      {2999ms, 100, 100.3, true},  // relative difference just below 0.003 in doubles
      {3000ms, 100, 100.0, false},
      {2999ms, 100, 100.4, false},
      {0ms, 100, 99.8, true},
      {1000ms, 0, 0, false},       // a recorded price of 0 never makes a duplicate
      {1000ms, 100, kNaN, false},  // not a number never matches
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "BTCUSDT:BUY:" + std::to_string(n++);
    EXPECT_FALSE(check_server_dedupe(client, key, c.first));
    clock->advance(c.gap);
    EXPECT_EQ(check_server_dedupe(client, key, c.second), c.duplicate)
        << c.gap.count() << "ms " << c.first << " -> " << c.second;
    clock->advance(10s);
  }
}

TEST_F(DedupeTest, DuplicatesCountFromTheFirstOrderAndOthersAreRecorded) {
  EXPECT_FALSE(check_server_dedupe(client, "k", 100));
  clock->advance(2000ms);
  EXPECT_TRUE(check_server_dedupe(client, "k", 100));  // not recorded
  clock->advance(1000ms);                               // 3000 ms after the first
  EXPECT_FALSE(check_server_dedupe(client, "k", 100));  // recorded anew
  clock->advance(1000ms);
  EXPECT_TRUE(check_server_dedupe(client, "k", 100));
  // A non-duplicate price replaces the entry.
  EXPECT_FALSE(check_server_dedupe(client, "k", 110));
  EXPECT_TRUE(check_server_dedupe(client, "k", 110.1));
  // Keys are independent.
  EXPECT_FALSE(check_server_dedupe(client, "other", 110));
}

TEST_F(DedupeTest, EntriesOlderThanTheWindowAreDropped) {
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(check_server_dedupe(client, "key" + std::to_string(i), 1.0));
  EXPECT_EQ(client->server_dedupe_map.get().size(), 100u);
  clock->advance(3000ms);
  EXPECT_FALSE(check_server_dedupe(client, "fresh", 1.0));
  EXPECT_EQ(client->server_dedupe_map.get().size(), 1u);
}

TEST_F(DedupeTest, CopiesShareTheMapAndConcurrentChecksAllCount) {
  // Concurrent checks of one order wait for the lock instead of passing unchecked: exactly
  // one of them goes through.
  BinanceClient copy = client;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const BinanceClient& c = (t % 2) ? copy : client;
      for (int i = 0; i < 50; ++i)
        if (!check_server_dedupe(c, "order:" + std::to_string(i), 100.0)) ++passed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 50);
}

}  // namespace
}  // namespace quorvel::binance
