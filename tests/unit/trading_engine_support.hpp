#pragma once
// The engine tests' fixture: the local data folder in a fresh temporary folder, a manual
// clock, the trade guard's stores emptied, one exchange simulator per test file (its hosts set
// before any runtime thread), an exchange client on the manual clock with the simulator's
// key, and an engine whose order gate registry reads the same clock. A test file that uses it
// includes "support/net/exchange_sim.hpp" itself, which links it with the network stand-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/account.hpp"
#include "records/engine_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "safe_order/registry.hpp"
#include "support/binance_doubles.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine::test {

using namespace std::chrono_literals;
using testing::SimMarket;

inline constexpr const char* kSimApiKey = "engKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kSimSecret = "engSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
inline constexpr const char* kOrderPath = "/fapi/v1/order";

// The engine's settings with automatic orders on (the core's start-up default has them off).
inline records::TradingEngineConfig automatic_config(bool paper = false) {
  records::TradingEngineConfig c = records::startup_trading_engine_config(paper);
  c.is_auto_order_enabled = true;
  c.is_algo_active = true;
  return c;
}

class EngineSimTest : public ::testing::Test {
 protected:
  // The folder is set here, not in SetUp, so that members already see it.
  EngineSimTest() { env_.set("XDG_DATA_HOME", (dir_ / "share").string()).set("HOME", (dir_ / "home").string()); }

  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kSimApiKey, kSimSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  void SetUp() override {
    suite_->reset(clock->now_ms());
    sim().reset_accounts();
    binance::set_credentials(client, testing::test_credentials(kSimApiKey, kSimSecret));
    trade_guard::set_cache_user_id("");
    rt.block_on(reset_guard());
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    engine->is_hydrated = true;
    engine->running = true;
  }
  void TearDown() override {
    engine->running = false;
    rt.block_on(reset_guard());
  }

  static runtime::Task<void> reset_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    for (auto* store : {&trade_guard::live_trade_guard_store(), &trade_guard::paper_trade_guard_store()}) {
      auto records = co_await store->records.lock();
      records->clear();
    }
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  // Both clocks move together: the exchange checks request times against its own. The
  // exchange's moves first: a task the step wakes may send at once, and an exchange still at
  // the old time would refuse its timestamp (and a resync against it would leave the client
  // a wrong offset).
  void move_time(std::chrono::milliseconds d) {
    sim().set_time(clock->now_ms() + d.count());
    clock->advance(d);
  }
  // The same, to the earliest sleeper's deadline; false when nobody sleeps.
  bool move_to_next_deadline() {
    const std::optional<runtime::Clock::time_point> next = clock->next_deadline();
    if (!next) return false;
    const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
    sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
    clock->advance(step);
    return true;
  }

  // Waits for `done`, moving the manual clock (and the exchange's) through every pause the
  // work under way sleeps in (the trade history walk pauses between its pages).
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (clock->sleepers() == 0 || !move_to_next_deadline()) std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // With the engine's loops running (`tasks` of them, each asleep between its turns): moves
  // the manual clock from one deadline to the next, each time only once every task is asleep
  // again, so no request is ever in flight across a jump of the clock; until `done` holds.
  template <class Done>
  bool run_loops_until(Done done, std::size_t tasks = 4, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (clock->sleepers() < tasks) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200us);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until || !move_to_next_deadline()) return false;
    }
  }

  // Runs a task to its end while pumping the clock.
  template <class T>
  T drive(runtime::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_pumped([&] { rt.block_on(std::move(task)); });
    } else {
      std::optional<T> out;
      run_pumped([&] { out.emplace(rt.block_on(std::move(task))); });
      return std::move(*out);
    }
  }
  template <class Body>
  void run_pumped(Body body) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
      body();
      done = true;
    });
    const bool finished = pump_until([&] { return done.load(); });
    runner.join();
    EXPECT_TRUE(finished);
  }

  void track(std::vector<std::string> symbols) { rt.block_on(set_tracked_symbols(engine, std::move(symbols))); }
  Result<OrderCycleStats> cycle() { return drive(run_order_update_cycle(engine)); }

  // Switches the engine and the trade guard to paper mode with a paper account of its own.
  paper_trading::PaperAccount use_paper() {
    paper_trading::PaperAccount account = paper_trading::load_paper_account("P1", clock);
    rt.block_on(set_paper_engine(engine, account));
    rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
    rt.block_on(set_paper_flag(engine, true));
    return account;
  }
  // The engine's half of a mode switch without a user: the mode, then a history of that mode
  // (the one held when it is already that mode's).
  static runtime::Task<void> set_paper_flag(Engine e, bool paper) {
    {
      auto config = co_await e->config.lock();
      config->is_paper_trading = paper;
    }
    co_await put_in_balance_history(e, paper, std::string());
  }

  // A user's switch of the trading mode as the core makes it: the trade guard's mode, then the
  // engine's.
  void switch_mode(bool paper) {
    rt.block_on(trade_guard::set_trade_guard_paper_mode(paper));
    rt.block_on(set_paper_flag(engine, paper));
  }

  // Open exchange orders of a symbol and side.
  std::vector<testing::SimOrder> open_orders(const std::string& symbol, const std::string& side = {}) {
    std::vector<testing::SimOrder> out;
    for (auto& o : sim().open_orders(SimMarket::futures, symbol))
      if (side.empty() || o.side == side) out.push_back(o);
    return out;
  }
  std::size_t order_posts() { return testing::count_requests(sim().request_log(), kOrderPath, "POST"); }

  inline static testing::ExchangeSimSuite* suite_ = nullptr;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<binance::ExchangeShared> shared =
      binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())});
  binance::BinanceClient client = binance::create_binance_client(shared);
  Engine engine = new_trading_engine(client, automatic_config());
  runtime::Runtime rt{2};
  log::Capture capture;
};

}  // namespace quorvel::trading_engine::test
