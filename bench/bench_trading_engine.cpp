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
//   BM_AllLoops/minutes:10/fills_known:1
//                            the engine as it runs in service: its four loops (freshness 60 s,
//                            market barometer 300 s, order update cycle 30 s, missing-order scan
//                            30 s) started together on 6 symbols whose prices walk (a random
//                            step of at most 0.2 % every 10 s), so aged orders are repriced and
//                            reposted, for 10 simulated minutes. The manual clock moves from one
//                            deadline to the next only while all four loops are asleep. The
//                            core's open-order cache, which the scan reads, is refreshed from the
//                            simulator's book at every step (the account stream's part, no
//                            request). With fills_known:0 the account never traded: the
//                            trade guard has no P_last and the sweep reads the (empty) trade
//                            histories.
//
//     cpu_ms_per_symbol_minute   CPU time of the engine's threads per symbol and simulated minute;
//     weight_per_minute          request weight per simulated minute, on average and
//     max_weight_minute          in the busiest minute window of the exchange;
//     cancels                    orders cancelled over the 10 minutes (aged orders renewed, and
//                                any purge of the sweep);
//     orders_placed              orders the exchange took (the first 12 included).
//
//   BM_CoreProcess/live      the whole process beside the in-process figures above: the real
//                            quorvel-core, live, with 6 tracked symbols on an account that never
//                            traded, against the simulator and the cloud stand-in (real time).
//                            After the core is ready and a warm-up of a minute, the simulator's
//                            request log is read over QUORVEL_BENCH_CORE_MINUTES minutes (2 by
//                            default): everything the process asks of the exchange (the engine's
//                            loops, the last-price refresh, reconciliation, streams' keep-alives).
//
//     weight_per_minute          request weight per minute of the measured window (target: under
//                                400 of the exchange's 2,400);
//     max_weight_minute          the busiest whole minute inside it;
//     user_trades_percent        the share of GET /fapi/v1/userTrades in that weight;
//     the label                  the top endpoints by weight, with their share.

#include <benchmark/benchmark.h>

#include <time.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "records/engine_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "safe_order/registry.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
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
  const bool fills_known = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset(fills_known);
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

BENCHMARK(BM_AllLoops)
    ->ArgNames({"minutes", "fills_known"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- The whole process -----------------------------------------------------------------------

constexpr const char* kProcessUser = "USR700002";
constexpr const char* kProcessDevice = "QV7002";
constexpr const char* kProcessToken = "bench-engine-process-token-0123456789";
constexpr const char* kProcessDeviceSecret = "bench-engine-process-device-secret-01";
constexpr const char* kProcessApiKey = "benchProcessApiKey0123456789";
constexpr const char* kProcessSecretKey = "benchProcessSecretKey0123456789";

// Keeps reading the core's output (its pipes must not fill) until `until`.
void keep_reading(testing::ChildProcess& core, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) core.wait_for_output("\x01never printed\x01", 1s);
}

void BM_CoreProcess(benchmark::State& state) {
  const char* minutes_setting = std::getenv("QUORVEL_BENCH_CORE_MINUTES");
  const double minutes = minutes_setting ? std::max(1.0, std::atof(minutes_setting)) : 2.0;
  const auto measured = std::chrono::milliseconds(static_cast<std::int64_t>(minutes * 60'000));

  double per_minute = 0, busiest = 0, trades_share = 0;
  std::string label;
  for (auto _ : state) {
    testing::ExchangeSimOptions options;
    options.enforce_weight_limit = false;  // the demand itself, not what the limit lets through
    testing::ExchangeSim exchange(options);
    exchange.add_api_key(kProcessApiKey, kProcessSecretKey);
    testing::CloudSim cloud;
    cloud.add_user(kProcessUser, kProcessToken);
    cloud.add_device(kProcessDevice, kProcessDeviceSecret, kProcessUser);
    cloud.set_settings(kProcessUser,
                       {{"botActive", true}, {"autoOrderEnabled", true}, {"isAgingOrderPriceCheckEnabled", true}});
    const nlohmann::json empty = {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}};
    cloud.set_assets(kProcessUser, nlohmann::json({{"checked", {{"futures", kSymbols}, {"spot", nlohmann::json::array()}}},
                                                   {"nonchecked", empty},
                                                   {"traded", empty}})
                                       .dump());

    testing::TempDir dir;
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "work");
    const std::uint16_t port = testing::free_loopback_port();
    testing::ProcessOptions process;
    process.env["PATH"] = "/usr/bin:/bin";
    process.env["HOME"] = (dir.path() / "home").string();
    process.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    process.env["QUORVEL_SECRET_SERVICE"] = "off";
    process.env["AUTH_TOKEN"] = kProcessToken;
    process.env["DEVICE_SECRET"] = kProcessDeviceSecret;
    process.env["BINANCE_API_KEY"] = kProcessApiKey;
    process.env["BINANCE_SECRET_KEY"] = kProcessSecretKey;
    for (const auto& [name, value] : exchange.client_environment()) process.env[name] = value;
    for (const auto& [name, value] : cloud.client_environment()) process.env[name] = value;
    process.cwd = (dir.path() / "work").string();
    process.args = {"--user-code", kProcessUser, "--device-id", kProcessDevice, "--port", std::to_string(port),
                    "--mode", "vds"};

    testing::ChildProcess core(testing::built_program("src/bin/core/quorvel-core"), process);
    if (!core.wait_for_output("🚀 All engine background tasks successfully running.", 120s)) {
      state.SkipWithError("the core did not start");
      break;
    }
    keep_reading(core, std::chrono::steady_clock::now() + 60s);  // start-up and the first walks
    const std::int64_t from_ms = exchange.now_ms();
    keep_reading(core, std::chrono::steady_clock::now() + measured);
    const std::int64_t to_ms = exchange.now_ms();
    core.send_signal(SIGTERM);
    core.wait(30s);

    std::map<std::string, int> by_endpoint;
    std::map<std::int64_t, int> by_minute;
    int total = 0;
    for (const auto& e : exchange.request_log()) {
      if (e.time_ms < from_ms || e.time_ms >= to_ms) continue;
      by_endpoint[e.method + " " + e.path] += e.weight;
      by_minute[(e.time_ms - from_ms) / 60'000] += e.weight;
      total += e.weight;
    }
    const double span = static_cast<double>(to_ms - from_ms) / 60'000.0;
    per_minute = total / span;
    busiest = 0;
    for (const auto& [minute, w] : by_minute)
      if ((minute + 1) * 60'000 <= to_ms - from_ms) busiest = std::max(busiest, static_cast<double>(w));
    trades_share = total > 0 ? 100.0 * by_endpoint["GET /fapi/v1/userTrades"] / total : 0;
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& [endpoint, w] : by_endpoint) ranked.emplace_back(w, endpoint);
    std::sort(ranked.rbegin(), ranked.rend());
    label.clear();
    for (std::size_t i = 0; i < ranked.size() && i < 5; ++i)
      label += fmt::format("{}{} {:.0f}/min ({:.0f}%)", i ? ", " : "", ranked[i].second, ranked[i].first / span,
                           total > 0 ? 100.0 * ranked[i].first / total : 0.0);
  }
  state.counters["weight_per_minute"] = per_minute;
  state.counters["max_weight_minute"] = busiest;
  state.counters["user_trades_percent"] = trades_share;
  state.SetLabel(label);
}

BENCHMARK(BM_CoreProcess)->Name("BM_CoreProcess/live")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
