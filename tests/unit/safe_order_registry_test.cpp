// The order gate's registry: cooldown after a post, the in-flight lock with its window, and
// tokens so that a holder releases only its own lock.

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.hpp"
#include "safe_order/registry.hpp"
#include "support/eventually.hpp"

namespace quorvel::safe_order {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<OrderCooldownRegistry> reg = std::make_shared<OrderCooldownRegistry>(clock);
  runtime::Runtime rt{2};
};

TEST_F(RegistryTest, KeysAreTheNormalisedSymbolAndTheSide) {
  EXPECT_EQ(order_gate_key(" btc ", true), "BTCUSDT:BUY");
  EXPECT_EQ(order_gate_key("ETHUSDT", false), "ETHUSDT:SELL");
}

TEST_F(RegistryTest, RecentlyPostedWithinTheWindowOnly) {
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  rt.block_on(mark_posted(reg, "BTCUSDT:BUY"));
  EXPECT_TRUE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:SELL", 3s)));
  clock->advance(2999ms);
  EXPECT_TRUE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  clock->advance(1ms);
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
}

TEST_F(RegistryTest, InFlightLockWindowAndTokens) {
  auto first = rt.block_on(try_acquire_in_flight_lock(reg, "K", 5s));
  ASSERT_TRUE(first);
  EXPECT_FALSE(rt.block_on(try_acquire_in_flight_lock(reg, "K", 5s)));
  EXPECT_TRUE(rt.block_on(is_in_flight_locked(reg, "K", 5s)));

  // An entry older than the asker's window counts as free and is taken over.
  clock->advance(5s);
  EXPECT_FALSE(rt.block_on(is_in_flight_locked(reg, "K", 5s)));
  EXPECT_TRUE(rt.block_on(is_in_flight_locked(reg, "K", 10s)));
  auto second = rt.block_on(try_acquire_in_flight_lock(reg, "K", 5s));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);

  // The first holder's release no longer touches the lock; the second's does.
  EXPECT_FALSE(rt.block_on(release_in_flight_lock(reg, "K", *first)));
  EXPECT_TRUE(rt.block_on(is_in_flight_locked(reg, "K", 5s)));
  EXPECT_TRUE(rt.block_on(release_in_flight_lock(reg, "K", *second)));
  EXPECT_FALSE(rt.block_on(is_in_flight_locked(reg, "K", 5s)));

  // The unconditional release removes whoever holds it.
  ASSERT_TRUE(rt.block_on(try_acquire_in_flight_lock(reg, "K", 10s)));
  rt.block_on(release_in_flight_lock(reg, std::string("K")));
  EXPECT_FALSE(rt.block_on(is_in_flight_locked(reg, "K", 10s)));
}

TEST_F(RegistryTest, AScheduledReleaseRunsOnItsOwn) {
  auto token = rt.block_on(try_acquire_in_flight_lock(reg, "K", 5s));
  ASSERT_TRUE(token);
  schedule_in_flight_release(rt.executor(), reg, "K", *token);
  EXPECT_TRUE(testing::eventually([&] { return !rt.block_on(is_in_flight_locked(reg, "K", 5s)); }));
}

}  // namespace
}  // namespace quorvel::safe_order
