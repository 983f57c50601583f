// Place-and-cancel round trips through the whole exchange client against the exchange
// simulator on loopback (real TLS): the weight gate, the server clock, the cached filters and
// position mode, the signed POST on the warm kept-alive connection (never sent twice), the
// answer's order record, then the cancellation with its clock synchronisation. The side-by-side
// comparison with other clients is bench/orders_side_by_side.sh.
//
// items_per_second is round trips (one order placed and cancelled) per second; the counters
// p50_ms and p99_ms are the latency percentiles of one round trip, place_p50_ms and
// cancel_p50_ms those of its two halves.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

constexpr const char* kApiKey = "benchKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab";
constexpr const char* kSecret = "benchSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789";

testing::ExchangeSim::Options sim_options() {
  testing::ExchangeSim::Options o;
  o.hedge_mode = true;
  o.enforce_weight_limit = false;
  return o;
}

// One simulator and one client for the whole program, as the core keeps one client.
struct Stack {
  Stack()
      : sim(sim_options()),
        env(testing::ExchangeHostsEnv::host_of(sim.rest_url()),
            testing::ExchangeHostsEnv::host_of(sim.stream_url(testing::SimMarket::futures)),
            testing::ExchangeHostsEnv::host_of(sim.stream_url(testing::SimMarket::spot))),
        shared(binance::make_exchange_shared({runtime::system_clock(), http_options(sim)})),
        client(binance::create_binance_client(shared)),
        rt(2) {
    log::set_max_level(log::Level::error);  // the order road logs every step at warn level
    sim.add_api_key(kApiKey, kSecret);
    binance::BinanceCredentials creds;
    creds.apiKey = kApiKey;
    creds.secretKey = kSecret;
    binance::set_credentials(client, creds);
  }

  static net::HttpClientOptions http_options(const testing::ExchangeSim& sim) {
    net::HttpClientOptions o;
    o.ca_file = sim.ca_file();
    o.total_timeout = 10s;
    return o;
  }

  testing::ExchangeSim sim;
  testing::ExchangeHostsEnv env;
  std::shared_ptr<binance::ExchangeShared> shared;
  binance::BinanceClient client;
  runtime::Runtime rt;
};

Stack& stack() {
  static Stack s;
  return s;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& total, const std::vector<double>& place,
            const std::vector<double>& cancel) {
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_ms"] = percentile(total, 0.50);
  state.counters["p99_ms"] = percentile(total, 0.99);
  state.counters["place_p50_ms"] = percentile(place, 0.50);
  state.counters["cancel_p50_ms"] = percentile(cancel, 0.50);
}

// A resting BUY far below the market, so it never fills, then its cancellation.
template <class Place>
void place_and_cancel(benchmark::State& state, Place place) {
  Stack& s = stack();
  std::vector<double> total, place_ms, cancel_ms;
  static std::uint64_t n = 0;  // across runs too: a price repeated within 3 s is a duplicate
  for (auto _ : state) {
    if (++n % 50 == 0) {
      state.PauseTiming();
      s.sim.reset_weight();  // keep the reported weight below the gate's first step
      // The simulator looks orders up by scanning all it ever took: keep its cost flat.
      if (n % 1000 == 0) s.sim.reset_accounts();
      state.ResumeTiming();
    }
    const double price = 40000.0 + static_cast<double>(n % 20) * 500.0;  // neighbours >0.3 % apart
    auto t0 = std::chrono::steady_clock::now();
    Result<records::FuturesOrder> order = place(s, price);
    auto t1 = std::chrono::steady_clock::now();
    if (!order.ok()) {
      state.SkipWithError(order.error().c_str());
      return;
    }
    Result<nlohmann::json> cancelled =
        s.rt.block_on(binance::cancel_futures_order(s.client, "BTCUSDT", order->orderId));
    auto t2 = std::chrono::steady_clock::now();
    if (!cancelled.ok()) {
      state.SkipWithError(cancelled.error().c_str());
      return;
    }
    total.push_back(ms_between(t0, t2));
    place_ms.push_back(ms_between(t0, t1));
    cancel_ms.push_back(ms_between(t1, t2));
  }
  report(state, total, place_ms, cancel_ms);
}

// The engine's road: checked limit order (duplicate guard, rounding, minimum value, position
// side from the positions held) and the cancellation.
void BM_CheckedLimitPlaceAndCancel(benchmark::State& state) {
  place_and_cancel(state, [](Stack& s, double price) {
    return s.rt.block_on(binance::place_checked_limit_order(s.client, "BTCUSDT", "BUY", 0.002, price,
                                                            std::nullopt, std::nullopt));
  });
}
BENCHMARK(BM_CheckedLimitPlaceAndCancel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain limit order (no clock synchronisation before the POST) and the cancellation.
void BM_PlainLimitPlaceAndCancel(benchmark::State& state) {
  place_and_cancel(state, [](Stack& s, double price) {
    return s.rt.block_on(binance::create_futures_limit_order(s.client, "BTCUSDT", "BUY", 0.002, price));
  });
}
BENCHMARK(BM_PlainLimitPlaceAndCancel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four tasks placing and cancelling at once on the same client.
void BM_ConcurrentPlaceAndCancel(benchmark::State& state) {
  Stack& s = stack();
  constexpr int kTasks = 4;
  std::vector<double> total;
  static std::uint64_t n = 0;
  for (auto _ : state) {
    s.sim.reset_weight();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kTasks; ++i) {
      const double price = 40000.0 + static_cast<double>((n * kTasks + i) % 40) * 250.0;
      std::optional<std::string> side = std::string("LONG");  // explicit: no duplicate guard
      done.push_back(std::async(std::launch::async, [&s, price, side] {
        Result<records::FuturesOrder> order = s.rt.block_on(
            binance::place_checked_limit_order(s.client, "BTCUSDT", "BUY", 0.002, price, side, std::nullopt));
        if (!order.ok()) return false;
        return s.rt.block_on(binance::cancel_futures_order(s.client, "BTCUSDT", order->orderId)).ok();
      }));
    }
    bool ok = true;
    for (auto& f : done) ok = f.get() && ok;
    total.push_back(ms_between(t0, std::chrono::steady_clock::now()));
    ++n;
    if (!ok) {
      state.SkipWithError("a concurrent round trip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["batch_p50_ms"] = percentile(total, 0.50);
  state.counters["batch_p99_ms"] = percentile(total, 0.99);
}
BENCHMARK(BM_ConcurrentPlaceAndCancel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
