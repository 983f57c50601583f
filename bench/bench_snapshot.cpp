// The fast state snapshot: building and serialising one full document (6 symbols, 200 open
// orders, 20 positions), and the pushes per second the snapshot pusher sustains against the
// cloud stand-in over HTTPS while snapshots keep coming.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bin/core/core_state.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "bin/core/snapshot/mini_state.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "sync_gateway/gateway.hpp"

using namespace quorvel::core;
using Json = nlohmann::json;
namespace runtime = quorvel::runtime;
namespace records = quorvel::records;
namespace sync_gateway = quorvel::sync_gateway;

namespace {

// The fixture indexes this array with `i % 6` and `i < 6`, so the array's length and those
// literals must change together.
const char* kSymbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};

// Every value is a constant or derived from a loop index, so all three benchmarks work on
// identical input and their results can be compared between runs.
SnapshotInputs full_inputs() {
  SnapshotInputs in;
  in.mode = "local";
  in.device_id = "AB12CD";
  in.user_code = "USR100001";
  in.language = "TR";
  in.active_panel = "PWA";
  in.bot_active = true;
  in.auto_order_enabled = true;
  in.timestamp_ms = 1700000000000;
  in.reported_balance = 10450.25;
  in.trading_params = Json::object();
  for (int i = 0; i < 30; ++i) in.trading_params[fmt::format("param{}", i)] = 1.5 * i;
  in.assets = empty_assets_document();
  for (const char* s : kSymbols) {
    in.assets["checked"]["futures"].push_back(s);
    in.precision_rules[s] = Json({{"pricePrecision", 2}, {"quantityPrecision", 3}, {"tickSize", "0.01"}});
  }
  for (int i = 0; i < 200; ++i) {
    records::FuturesOrder o;
    // The ULL suffix keeps the sum in 64 bits: ids run from 700000000001 to 700000000200, beyond
    // the 32-bit range, and none repeats.
    o.orderId = 700000000001ULL + i;
    // 200 orders over 6 symbols give BTCUSDT and ETHUSDT 34 orders each and the other four 33. As
    // 6 is even, the side below follows the symbol: BTCUSDT (index 0) gets only BUY orders,
    // ETHUSDT (index 1) only SELL.
    o.symbol = kSymbols[i % 6];
    o.side = i % 2 ? "SELL" : "BUY";
    o.origQty = "0.012";
    o.executedQty = "0";
    o.avgPrice = "0.00";
    o.cumQuote = "0";
    o.price = fmt::format("{}.10", 60000 + i);
    o.time = 1700000000000ULL + i;
    o.status = "NEW";
    o.type = "LIMIT";
    o.reduceOnly = false;
    o.closePosition = false;
    o.positionSide = i % 2 ? "SHORT" : "LONG";
    o.clientOrderId = fmt::format("quor_algo_{}", i);
    in.orders.push_back(std::move(o));
  }
  for (int i = 0; i < 20; ++i) {
    records::FuturesSymbolPosition p;
    // The first six positions reuse the tracked symbols. The other 14, ALT6USDT to ALT19USDT, have
    // no entry in `precision_rules` or `live_prices`.
    p.symbol = i < 6 ? kSymbols[i] : fmt::format("ALT{}USDT", i);
    p.long_qty = 0.5 + i;
    // The short leg is zero when i is a multiple of 3 (0, 3, ... 18), so 7 positions are long only
    // and 13 hold both legs.
    p.short_qty = i % 3 ? 0.25 : 0;
    p.long_entry_price = 100 + i;
    p.short_entry_price = 101 + i;
    p.liquidation_price = 50 + i;
    p.leverage = 20;
    p.margin_type = i % 4 ? "cross" : "isolated";
    p.mark_price = 100.5 + i;
    in.positions.push_back(std::move(p));
  }
  for (int i = 0; i < 6; ++i) in.live_prices[kSymbols[i]] = 100 + i;
  auto& f = in.figures;
  f.total_wallet_balance = 10000;
  // Keeps the figures consistent: 10000 wallet plus 450.25 unrealized profit gives 10450.25, the
  // same as `reported_balance`.
  f.total_margin_balance = 10450.25;
  f.available_balance = 8000;
  f.total_unrealized_profit = 450.25;
  records::FuturesQuoteAssetBalance usdt;
  usdt.wallet_balance = 10000;
  f.quote_balances = {{"USDT", usdt}, {"USDC", usdt}};
  SnapshotFill fill;
  fill.symbol = "BTCUSDT";
  fill.trade.symbol = "BTCUSDT";
  fill.trade.quantity = 0.012;
  fill.trade.price = 60000;
  fill.time_ms = 1700000000000;
  in.fills = {fill};
  return in;
}

void BM_BuildAndSerialiseSnapshot(benchmark::State& state) {
  // Built outside the loop, so only serialising is timed, not filling the fixture.
  const SnapshotInputs in = full_inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serialize_fast_snapshot(in, nullptr);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerialiseSnapshot)->Unit(benchmark::kMicrosecond);

// The same document through an in-memory JSON value and the JSON writer, as a yardstick.
void BM_SnapshotThroughAJsonValue(benchmark::State& state) {
  const SnapshotInputs in = full_inputs();
  // Serialised once before timing starts; each iteration then pays for one parse and one write of
  // the same text.
  const std::string text = serialize_fast_snapshot(in, nullptr);
  for (auto _ : state) {
    Json doc = Json::parse(text);
    std::string again = quorvel::json::to_text(doc);
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_SnapshotThroughAJsonValue)->Unit(benchmark::kMicrosecond);

// A snapshot handed to the pusher every millisecond for two seconds (far more than the cloud
// can take), against the stand-in on loopback TLS: how many pushes go out per second, each
// writing and sending the full 145 kB document, while the rest coalesce.
void BM_CoalescedPushesPerSecond(benchmark::State& state) {
  // Declared before the runtime, the gateway and the pusher, so it is destroyed after them and the
  // server outlives its clients.
  quorvel::testing::CloudSim cloud;
  cloud.add_user("USR100001", "tok");
  cloud.add_device("AB12CD", "sec", "USR100001");
  ::setenv("QUORVEL_CLOUD_URL", cloud.base_url().c_str(), 1);
  ::setenv("QUORVEL_CA_BUNDLE", cloud.ca_file().c_str(), 1);
  ::setenv("AUTH_TOKEN", "tok", 1);
  runtime::Runtime rt(2);
  auto gateway = *sync_gateway::create_sync_gateway();
  SnapshotInputs in = full_inputs();
  in.fills.clear();  // no console line per push
  for (auto _ : state) {
    auto pusher = std::make_shared<SnapshotPusher>(gateway);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t built = 0;
    auto clock = runtime::system_clock();
    // The coroutine uses its captures by reference through the lambda object, so `produce` and the
    // locals it names must outlive it. Blocking on it below ensures that.
    auto produce = [&]() -> runtime::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        const auto ticket = pusher->take_ticket();
        // `submit` is given an rvalue, so each round needs its own copy to leave `in` intact. The
        // copying is part of the producer's pace, which therefore stays below 1000 snapshots a
        // second.
        SnapshotInputs copy = in;
        pusher->submit(ex, ticket, std::move(copy));
        // Counts snapshots submitted, whether or not they are pushed.
        ++built;
        co_await clock->sleep_for(std::chrono::milliseconds(1));
      }
    };
    // Returns once the producer stops, when a push may still be running; the polling loop after it
    // waits until none is in flight.
    rt.block_on(produce());
    while (pusher->stats().in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken after that wait, so the span covers the last push too and exceeds two seconds. Both
    // rates divide by it: 100 pushes in 2.5 s would give 40 per second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto stats = pusher->stats();
    state.SetIterationTime(seconds);
    state.counters["pushes_per_s"] = static_cast<double>(stats.pushed) / seconds;
    state.counters["snapshots_per_s"] = static_cast<double>(built) / seconds;
    state.counters["failed"] = static_cast<double>(stats.failed);
  }
}
// One iteration already lasts a fixed two seconds or more, so repeating it would only add time.
// Manual timing makes the benchmark report the span passed to `SetIterationTime`.
BENCHMARK(BM_CoalescedPushesPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
