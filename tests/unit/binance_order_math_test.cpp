// Order value arithmetic and the duplicate guard.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/orders/order_math.hpp"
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
  } cases[] = {
      // Powers of ten and whole units: round(-log10(step)), at most 8.
      {0.01, 2}, {0.001, 3}, {0.00000001, 8}, {1e-10, 8}, {0.1, 1}, {1, 0}, {10, 0}, {5, 0},
      // Any other step: the digits after the point of its own text.
      {0.5, 1}, {0.32, 2}, {0.25, 2}, {0.05, 2}, {0.0025, 4}, {2.5, 1}, {0.00000025, 8},
      // However many: fewer would write a multiple off the step.
      {0.000000025, 9}, {1.5e-10, 11},
  };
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

// Ticks and steps that are not powers of ten: the nearest whole multiple, exactly.
TEST(BinanceOrderMath, RoundToStepsThatAreNotPowersOfTen) {
  struct Case {
    double value;
    double step;
    double expected;
  } cases[] = {
      {1.15, 0.05, 1.15},  // already on the tick (doubles made it 1.2)
      {1.25, 0.25, 1.25},  // already on the tick (doubles made it 1.2, off the tick)
      {1.13, 0.25, 1.25},
      {1.12, 0.25, 1.0},
      {1.125, 0.25, 1.25},  // half a step: away from zero
      {16.8, 0.25, 16.75},
      {2.5, 0.5, 2.5},  // a multiple of 0.5, not a whole unit
      {2.6, 0.5, 2.5},
      {2.75, 0.5, 3.0},
      {7.4, 2.5, 7.5},
      {0.1 + 0.2, 0.05, 0.3},
      {65000.12, 0.05, 65000.1},
      {0.0000003, 0.00000025, 0.00000025},
      {0.01, 0.25, 0.0},  // below half a step
      {123456.789, 0.0025, 123456.79},
      // More than 8 decimals: the step's own, so the multiple stays on the step.
      {0.000000037, 0.000000025, 0.000000025},
      {0.00000005, 0.000000025, 0.00000005},
      {0.0000000624, 0.000000025, 0.00000005},
      {0.0000000626, 0.000000025, 0.000000075},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_step(c.value, c.step), c.expected) << c.value << " / " << c.step;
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
      {-2, 0.01, "0"},       {1.23456789012, 1e-10, "1.23456789"},
      {42.4, 0, "42"},       {42.5, -1, "43"},        {7.7, kNaN, "8"},
      // Steps that are not powers of ten write their own decimals.
      {2.5, 0.5, "2.5"},     {3, 0.5, "3"},           {1.15, 0.05, "1.15"},
      {16.75, 0.25, "16.75"}, {1.2, 0.05, "1.2"},     {7.5, 2.5, "7.5"},
      {10, 2.5, "10"},       {0.00000025, 0.00000025, "0.00000025"},
      {0.000000025, 0.000000025, "0.000000025"}, {0.000000075, 0.000000025, "0.000000075"},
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
  EXPECT_EQ(format_to_step(round_to_step(1.15, 0.05), 0.05), "1.15");
  EXPECT_EQ(format_to_step(round_to_step(1.25, 0.25), 0.25), "1.25");
  EXPECT_EQ(format_to_step(round_to_step(16.8, 0.25), 0.25), "16.75");
  EXPECT_EQ(format_to_step(round_to_step(0.000000037, 0.000000025), 0.000000025), "0.000000025");

  // Over a range of values, the text the exchange gets is a whole multiple of the step:
  // checked in integers, digits of the text against digits of the step.
  struct Step {
    double step;
    std::int64_t units;  // the step in units of 10^-decimals
    int decimals;
  } steps[] = {{0.05, 5, 2}, {0.25, 25, 2}, {0.5, 5, 1}, {2.5, 25, 1}, {0.0025, 25, 4}, {0.01, 1, 2}, {0.001, 1, 3}};
  for (const auto& st : steps) {
    for (int i = 1; i < 5000; ++i) {
      const double value = i * 0.0137 + i * i * 1e-5;
      const std::string text = format_to_step(round_to_step(value, st.step), st.step);
      const auto point = text.find('.');
      std::string digits = text;
      int decimals = 0;
      if (point != std::string::npos) {
        decimals = static_cast<int>(text.size() - point - 1);
        digits.erase(point, 1);
      }
      ASSERT_LE(decimals, st.decimals) << text;
      std::int64_t scaled = std::stoll(digits);
      for (int d = decimals; d < st.decimals; ++d) scaled *= 10;
      ASSERT_EQ(scaled % st.units, 0) << value << " on " << st.step << " gave " << text;
      // And it is the nearest one: less than half a step away.
      ASSERT_LE(std::fabs(std::stod(text) - value), st.step / 2 + 1e-9) << value << " on " << st.step;
    }
  }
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
      {0.3, 1, 0.25, 16.75},           // a multiple of 0.25 (doubles landed on 16.8)
      {0.75, 1, 0.25, 6.75},
      {1.3, 1, 0.5, 4.0},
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
    for (double step : {1e-8, 0.00001, 0.001, 0.01, 0.1, 1.0, 0.05, 0.25, 0.5, 2.5}) {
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
  EXPECT_EQ(client->server_dedupe_map->get().size(), 100u);
  clock->advance(3000ms);
  EXPECT_FALSE(check_server_dedupe(client, "fresh", 1.0));
  EXPECT_EQ(client->server_dedupe_map->get().size(), 1u);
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
