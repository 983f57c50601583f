// The trading engine's order update cycle over 6 tracked symbols against the exchange
// simulator in this process (HTTPS on loopback), on a manual clock moved 31 s between cycles
// (the loop sleeps the default 30 s after each cycle), so that every cycle reads the exchange
// as it would in service: the ticker cache is stale again by then (no market stream here).
//
//   BM_Cycle/steady          both orders of every symbol rest and the trade guard knows each
//                            symbol's last fill: the cycle's usual work.
//   BM_Cycle/no_fills_yet    the same, on an account that never traded: the sweep walks the
//                            trade history for P_last (at most once a minute per symbol).
//   BM_Cycle/first           the first cycle on an empty book: 12 orders priced, sized and
//                            placed.
//
// Counters:
//   cpu_us_per_symbol   CPU time of the engine's threads (the runtime and the HTTP client's
//                       network thread; not the simulator's, not the waiting) per cycle and
//                       symbol;
//   weight_per_cycle    request weight the simulator charged per cycle (its request log);
//   weight_per_minute   the same for two cycles a minute (a bound: the loop runs slightly
//                       fewer), against the exchange's budget of 2,400.
//
//   BM_AllLoops/minutes:10   the engine as it runs in service: its four loops (freshness 60 s,
//                            market barometer 300 s, order update cycle 30 s, missing-order scan
//                            30 s) started together on 6 symbols whose prices walk (a random
//                            step of at most 0.2 % every 10 s), so aged orders are repriced and
//                            reposted, for 10 simulated minutes. The manual clock moves from one
//                            deadline to the next only while all four loops are asleep. The
//                            core's open-order cache, which the scan reads, is refreshed from the
//                            simulator's book at every step (the account stream's part, no
//                            request).
//
//     cpu_ms_per_symbol_minute   CPU time of the engine's threads per symbol and simulated minute;
//     weight_per_minute          request weight per simulated minute, on average and
//     max_weight_minute          in the busiest minute window of the exchange;
//     cancels                    orders cancelled over the 10 minutes (aged orders renewed, and
//                                any purge of the sweep);
//     orders_placed              orders the exchange took (the first 12 included).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "records/engine_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "safe_order/registry.hpp"
#include "support/binance_doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/order_cycle.hpp"
#include "core_seams/trading_engine_seam.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "benchEngineKey0123456789abcdefABCDEF0123456789abcdefABCDEF012345";
constexpr const char* kSecret = "benchEngineSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01";
const std::vector<std::string> kSymbols{"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};

std::set<pid_t> thread_ids() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// The CPU clock of any thread of this process (Linux: the per-thread scheduler clock).
double thread_cpu_ns(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Bench {
  Bench() {
    log::set_max_level(log::Level::error);
    const auto before = thread_ids();
    testing::ExchangeSimOptions options;
    options.threads = 1;
    options.enforce_weight_limit = false;
    suite = std::make_unique<testing::ExchangeSimSuite>(options, kKey, kSecret);
    for (pid_t t : thread_ids())
      if (!before.count(t)) sim_threads.insert(t);
    main_thread = static_cast<pid_t>(::gettid());
    env.set("XDG_DATA_HOME", (fs::temp_directory_path() / ("quorvel_bench_engine_" + std::to_string(::getpid()))).string());
  }

  testing::ExchangeSim& sim() { return suite->sim; }

  // The CPU time so far of every thread that is neither the simulator's nor this one.
  double engine_cpu_ns() {
    double sum = 0;
    for (pid_t t : thread_ids())
      if (!sim_threads.count(t) && t != main_thread) sum += thread_cpu_ns(t);
    return sum;
  }

  void move_time(std::chrono::milliseconds d) {
    clock->advance(d);
    sim().set_time(clock->now_ms());
  }

  // Runs a task to its end, moving the manual clock through the pauses it sleeps in.
  template <class T>
  T drive(runtime::Task<T> task) {
    std::optional<T> out;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      out.emplace(rt->block_on(std::move(task)));
      done = true;
    });
    while (!done) {
      if (clock->sleepers() > 0 && clock->advance_to_next_deadline()) sim().set_time(clock->now_ms());
      else std::this_thread::sleep_for(100us);
    }
    runner.join();
    return std::move(*out);
  }

  // A fresh engine, account and trade guard on the simulator.
  void reset(bool with_fills) {
    rt.reset();
    rt = std::make_unique<runtime::Runtime>(2);
    clock = std::make_shared<runtime::ManualClock>();
    suite->reset(clock->now_ms());
    sim().reset_accounts();
    sim().set_hedge_mode(false);
    auto shared = binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file(), 30s)});
    client = std::make_unique<binance::BinanceClient>(binance::create_binance_client(shared));
    binance::set_credentials(*client, testing::test_credentials(kKey, kSecret));
    records::TradingEngineConfig config = records::startup_trading_engine_config(false);
    config.is_auto_order_enabled = true;
    config.is_algo_active = true;
    engine = trading_engine::new_trading_engine(*client, config);
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    engine->is_hydrated = true;
    engine->running = true;
    rt->block_on(clear_guard());
    rt->block_on(trading_engine::set_tracked_symbols(engine, kSymbols));
    if (with_fills) {
      for (const auto& s : kSymbols) {
        const double price = sim().price(testing::SimMarket::futures, s);
        rt->block_on(trade_guard::record_realized_trade(s, "BUY", price, 1, clock->now_ms()));
      }
    }
  }

  static runtime::Task<void> clear_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    auto records = co_await trade_guard::live_trade_guard_store().records.lock();
    records->clear();
  }

  Result<trading_engine::OrderCycleStats> cycle() { return drive(trading_engine::run_order_update_cycle(engine)); }

  std::unique_ptr<testing::ExchangeSimSuite> suite;
  std::set<pid_t> sim_threads;
  pid_t main_thread = 0;
  testing::ScopedEnv env;
  std::shared_ptr<runtime::ManualClock> clock;
  std::unique_ptr<binance::BinanceClient> client;
  trading_engine::Engine engine;
  std::unique_ptr<runtime::Runtime> rt;
};

Bench& bench() {
  static Bench b;
  return b;
}

enum class Scenario { steady, no_fills_yet, first };

void report(benchmark::State& state, double cpu_ns, int weight, std::int64_t cycles) {
  const double per_cycle = static_cast<double>(weight) / static_cast<double>(cycles);
  state.counters["cpu_us_per_symbol"] = cpu_ns / 1000.0 / static_cast<double>(cycles) / kSymbols.size();
  state.counters["weight_per_cycle"] = per_cycle;
  state.counters["weight_per_minute"] = per_cycle * 2;
}

void BM_Cycle(benchmark::State& state) {
  const auto scenario = static_cast<Scenario>(state.range(0));
  Bench& b = bench();
  double cpu = 0;
  int weight = 0;
  std::int64_t cycles = 0;
  if (scenario == Scenario::first) {
    for (auto _ : state) {
      state.PauseTiming();
      b.reset(false);
      b.sim().clear_request_log();
      const double start = b.engine_cpu_ns();
      state.ResumeTiming();
      auto stats = b.cycle();
      state.PauseTiming();
      cpu += b.engine_cpu_ns() - start;
      weight += testing::total_weight(b.sim().request_log());
      ++cycles;
      if (!stats || stats->missing != 2 * kSymbols.size()) state.SkipWithError("the first cycle did not place 12 orders");
      state.ResumeTiming();
    }
  } else {
    b.reset(scenario == Scenario::steady);
    if (auto first = b.cycle(); !first || first->missing != 2 * kSymbols.size()) {
      state.SkipWithError("the first cycle did not place 12 orders");
      return;
    }
    b.move_time(31s);
    b.sim().clear_request_log();
    for (auto _ : state) {
      const double start = b.engine_cpu_ns();
      auto stats = b.cycle();
      state.PauseTiming();
      cpu += b.engine_cpu_ns() - start;
      ++cycles;
      if (!stats || stats->missing != 0) state.SkipWithError("a steady cycle placed orders");
      b.move_time(31s);
      state.ResumeTiming();
    }
    weight = testing::total_weight(b.sim().request_log());
  }
  report(state, cpu, weight, cycles);
}

BENCHMARK(BM_Cycle)
    ->ArgName("scenario")
    ->Arg(static_cast<int>(Scenario::steady))
    ->Arg(static_cast<int>(Scenario::no_fills_yet))
    ->Arg(static_cast<int>(Scenario::first))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// The simulator's open book as the core's open-order cache holds it.
std::vector<records::FuturesOrder> book_as_cache(testing::ExchangeSim& sim) {
  std::vector<records::FuturesOrder> out;
  for (const auto& o : sim.open_orders(testing::SimMarket::futures)) {
    records::FuturesOrder r;
    r.orderId = static_cast<std::uint64_t>(o.order_id);
    r.symbol = o.symbol;
    r.side = o.side;
    r.status = o.status;
    r.price = std::to_string(o.price);
    r.origQty = std::to_string(o.orig_qty);
    r.time = static_cast<std::uint64_t>(o.time);
    r.clientOrderId = o.client_order_id;
    out.push_back(std::move(r));
  }
  return out;
}

void BM_AllLoops(benchmark::State& state) {
  const auto minutes = std::chrono::minutes(state.range(0));
  constexpr std::size_t kLoops = 4;
  Bench& b = bench();
  double cpu = 0;
  int weight = 0;
  int busiest = 0;
  double cancels = 0;
  double placed = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset(true);
    auto cache = std::make_shared<core_seams::LastKnownOrders>();
    b.rt->block_on(trading_engine::set_last_known_orders(b.engine, cache));
    b.engine->running = false;
    b.sim().clear_request_log();
    const std::uint64_t placed_before = b.sim().counters().orders_placed;
    const std::uint64_t cancelled_before = b.sim().counters().orders_canceled;
    const double start_cpu = b.engine_cpu_ns();
    state.ResumeTiming();

    trading_engine::start_trading_engine(b.engine, b.rt->executor());
    const auto start = b.clock->monotonic();
    auto next_walk = start + std::chrono::seconds(10);
    bool stalled = false;
    while (b.clock->monotonic() < start + minutes) {
      const auto waited_from = std::chrono::steady_clock::now();
      while (b.clock->sleepers() < kLoops) {
        if (std::chrono::steady_clock::now() - waited_from > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(20us);
      }
      if (b.clock->sleepers() < kLoops) {
        stalled = true;
        break;
      }
      b.rt->block_on([](std::shared_ptr<core_seams::LastKnownOrders> c,
                        std::vector<records::FuturesOrder> book) -> runtime::Task<void> {
        auto held = co_await c->lock();
        *held = std::move(book);
      }(cache, book_as_cache(b.sim())));
      if (b.clock->monotonic() >= next_walk) {
        b.sim().step_random_walk();
        next_walk += std::chrono::seconds(10);
      }
      const auto deadline = b.clock->next_deadline();
      if (!deadline) break;
      b.clock->advance(std::min(*deadline, next_walk) - b.clock->monotonic());
      b.sim().set_time(b.clock->now_ms());
    }

    state.PauseTiming();
    cpu += b.engine_cpu_ns() - start_cpu;
    const auto log = b.sim().request_log();
    weight += testing::total_weight(log);
    for (const auto& [minute, w] : testing::weight_per_minute(log)) busiest = std::max(busiest, w);
    placed += static_cast<double>(b.sim().counters().orders_placed - placed_before);
    cancels += static_cast<double>(b.sim().counters().orders_canceled - cancelled_before);
    ++runs;
    bool alive = true;
    for (const auto& symbol : kSymbols) {
      bool buy = false;
      bool sell = false;
      for (const auto& o : b.sim().open_orders(testing::SimMarket::futures, symbol)) {
        buy = buy || o.side == "BUY";
        sell = sell || o.side == "SELL";
      }
      alive = alive && buy && sell;
    }
    trading_engine::stop_trading_engine(*b.engine);
    for (int i = 0; i < 8 && b.clock->sleepers() > 0; ++i) b.move_time(std::chrono::seconds(300));
    if (stalled) state.SkipWithError("the engine's loops did not go back to sleep within a minute");
    if (!alive) state.SkipWithError("a symbol was left without a BUY or a SELL order");
    state.ResumeTiming();
  }
  const double per = static_cast<double>(runs);
  const double mins = static_cast<double>(minutes.count());
  state.counters["cpu_ms_per_symbol_minute"] = cpu / 1e6 / per / mins / kSymbols.size();
  state.counters["weight_per_minute"] = static_cast<double>(weight) / per / mins;
  state.counters["max_weight_minute"] = busiest;
  state.counters["cancels"] = cancels / per;
  state.counters["orders_placed"] = placed / per;
}

BENCHMARK(BM_AllLoops)->ArgName("minutes")->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
