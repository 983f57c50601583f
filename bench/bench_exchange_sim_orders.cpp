// The exchange simulator's cost per order against the orders it has received before: place
// and cancel round trips (a resting futures limit order, then its cancellation) over one
// kept-alive HTTPS connection, with an empty history and with 100,000 past orders (filled
// and canceled, placed within the last day) in its books. The two rates should match: the
// simulator's work per order must not grow with its history.
//
// items_per_second is orders placed and cancelled per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"

using namespace quorvel::testing;

namespace {

constexpr const char* kKey = "benchSimKey0123456789";
constexpr const char* kSecret = "benchSimSecret0123456789";

void seed_history(ExchangeSim& sim, int count) {
  for (int i = 0; i < count; ++i) {
    SimOrder past;
    past.symbol = i % 2 ? "BTCUSDT" : "ETHUSDT";
    past.side = i % 3 ? "BUY" : "SELL";
    past.type = "LIMIT";
    past.time_in_force = "GTC";
    past.price = i % 2 ? 60000 : 3000;
    past.orig_qty = i % 2 ? 0.01 : 0.1;
    past.status = i % 4 ? "CANCELED" : "FILLED";
    if (past.status == "FILLED") {
      past.executed_qty = past.orig_qty;
      past.cum_quote = past.orig_qty * past.price;
    }
    past.client_order_id = "past-" + std::to_string(i);
    sim.add_order(past);
  }
}

void BM_SimPlaceCancel(benchmark::State& state) {
  ExchangeSimOptions options;
  options.enforce_weight_limit = false;
  ExchangeSim sim(options);
  sim.add_api_key(kKey, kSecret);
  sim.set_price("BTCUSDT", 65000);
  seed_history(sim, static_cast<int>(state.range(0)));
  SimClient client;
  const std::string order_url = sim.rest_url() + "/fapi/v1/order";
  if (!client.request("GET", sim.rest_url() + "/fapi/v1/time").ok()) {  // the connection, warm
    state.SkipWithError("simulator unreachable");
    return;
  }

  std::int64_t n = 0;
  for (auto _ : state) {
    auto placed = client.signed_request(
        "POST", order_url,
        "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=50000&newClientOrderId=bench-" +
            std::to_string(n++),
        kKey, kSecret);
    if (!placed || placed->status != 200) {
      state.SkipWithError(placed ? placed->body.c_str() : placed.error().c_str());
      return;
    }
    auto id = nlohmann::json::parse(placed->body)["orderId"].get<std::int64_t>();
    auto canceled = client.signed_request("DELETE", order_url, "symbol=BTCUSDT&orderId=" + std::to_string(id),
                                          kKey, kSecret);
    if (!canceled || canceled->status != 200) {
      state.SkipWithError("cancel refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["past_orders"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_SimPlaceCancel)->Arg(0)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
