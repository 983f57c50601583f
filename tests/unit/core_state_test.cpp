// The core's shared state as the start-up assembles it: every member's start value, and the
// handles shared with whoever received them.

#include <gtest/gtest.h>

#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "runtime/clock.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;

// Builds one core state from hand-filled parts and checks what its members hold before anything
// has run. The parts carry a manual clock, a configuration, trading parameters, one tracked symbol
// and an order list; they are moved into make_core_state, so the test keeps its own handle to the
// list it needs later. Members are read directly with try_lock, since no task is running that
// could hold a lock. The last step writes through one handle of the order list and reads through
// the other.
TEST(CoreState, StartValuesOfEveryMember) {
  auto clock = std::make_shared<runtime::ManualClock>();
  CoreStateParts parts(binance::create_binance_client(binance::make_exchange_shared()));
  parts.config.language = "EN";
  parts.config.device_id = "AB12CD";
  parts.clock = clock;
  parts.trading_params = json::parse(R"({"upperVolumeLimitPerOrder":50.0})");
  parts.tracked_symbols = {"BTCUSDT"};
  auto orders = make_shared_locked<std::vector<records::FuturesOrder>>();  // the engine's list
  parts.open_orders = orders;
  auto state = make_core_state(std::move(parts));

  // The guard from try_lock is a temporary that ends with the statement, so a later line can lock
  // the same member again, as balance_summary and onchain do.
  EXPECT_EQ(state->config->try_lock()->device_id, "AB12CD");
  EXPECT_TRUE(state->running->load());
  EXPECT_FALSE(state->bot_active->load());
  EXPECT_FALSE(state->auto_order_enabled->load());
  EXPECT_TRUE(state->bot_paused->load());
  EXPECT_EQ(*state->language->try_lock(), "EN");
  EXPECT_EQ(*state->trading_params->try_lock(), json::parse(R"({"upperVolumeLimitPerOrder":50.0})"));
  EXPECT_EQ(*state->assets->try_lock(), json::parse(R"({"checked":{"futures":[],"spot":[]},
      "nonchecked":{"futures":[],"spot":[]},"traded":{"futures":[],"spot":[]}})"));
  EXPECT_EQ(*state->tracked_symbols->try_lock(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(*state->last_balance->try_lock(), 0.0);
  EXPECT_EQ(state->balance_summary->try_lock()->total_margin_balance, 0.0);
  EXPECT_TRUE(state->balance_summary->try_lock()->quote_balances.empty());
  EXPECT_TRUE(state->positions->try_lock()->empty());
  EXPECT_FALSE(state->pwa_last_seen->try_lock()->has_value());
  EXPECT_FALSE(state->desktop_last_seen->try_lock()->has_value());
  EXPECT_TRUE(state->command_acks->try_lock()->acks.empty());
  EXPECT_TRUE(state->command_ids_seen->try_lock()->empty());
  EXPECT_EQ(state->last_filled_order_time->load(), 0);
  EXPECT_EQ(state->last_harvest_time->load(), 0);
  EXPECT_EQ(state->last_scan_time->load(), 0);
  EXPECT_FALSE(state->harvest_baseline_balance->try_lock()->has_value());
  EXPECT_FALSE(state->last_harvest->try_lock()->has_value());
  EXPECT_FALSE(state->database_config->try_lock()->has_value());
  EXPECT_EQ(*state->active_panel->try_lock(), "");
  // The manual clock has not been advanced, so both start stamps equal its default wall time.
  EXPECT_EQ(state->started_at_ms, runtime::ManualClock::kDefaultWallMs);
  EXPECT_EQ(state->started_at->load(), runtime::ManualClock::kDefaultWallMs);
  // These averages start at non-zero figures, so a zeroed default would fail here.
  EXPECT_EQ(state->onchain->try_lock()->taker_buy_avg, 50.2);
  EXPECT_EQ(state->onchain->try_lock()->long_ratio_avg, 52.0);
  // Without a sync gateway nothing is pushed.
  EXPECT_FALSE(state->snapshot_pusher);

  // The open-order list is the engine's: an order stored through one is seen through the other.
  records::FuturesOrder order;
  order.orderId = 7;
  state->open_orders->try_lock()->push_back(order);
  // A state that had copied the list would leave this one at 0.
  EXPECT_EQ(orders->try_lock()->size(), 1u);
}

}  // namespace
}  // namespace quorvel::core
