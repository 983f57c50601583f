// Cost of the exchange client's request preparation: the HMAC signature, the signed query
// text of an order, and the request-weight gate when it lets a request through at once.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::binance;

const std::string kSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

ApiRequest limit_order_request() {
  ApiRequest request;
  request.method = "POST";
  request.path = "/fapi/v1/order";
  request.params.add("symbol", "BTCUSDT").add("side", "BUY").add("type", "LIMIT").add("quantity", "0.012")
      .add("price", "65000.1").add("timeInForce", "GTC").add("positionSide", "LONG");
  request.sort_params = true;
  return request;
}

void BM_SignQuery(benchmark::State& state) {
  const std::string query =
      build_signed_query_text(limit_order_request(), 1'700'000'000'000, 5000);
  for (auto _ : state) {
    std::string signature = sign_query(query, kSecret);
    benchmark::DoNotOptimize(signature);
  }
  state.SetLabel(std::to_string(query.size()) + " byte query");
}
BENCHMARK(BM_SignQuery);

// What the road does per send: the endpoint's parameters, timestamp and recvWindow, the
// signature and the URL, put together as the request road puts it together.
void BM_BuildSignedOrderUrl(benchmark::State& state) {
  const std::string base = "https://fapi.binance.com";
  std::int64_t timestamp = 1'700'000'000'000;
  for (auto _ : state) {
    ApiRequest request = limit_order_request();
    std::string url = base + request.path;
    std::string query = build_signed_query_text(request, ++timestamp, 5000);
    std::string signature = sign_query(query, kSecret);
    url.reserve(url.size() + query.size() + signature.size() + 12);
    url += '?';
    url += query;
    url += "&signature=";
    url += signature;
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_BuildSignedOrderUrl);

void BM_QueryEncodeHostileValue(benchmark::State& state) {
  for (auto _ : state) {
    Query q;
    q.add("symbol", "BTCUSDT&side=SELL&quantity=1000");
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_QueryEncodeHostileValue);

// The gate's path when the weight is low and no ban is set: the estimate and the ban flag.
void BM_GateNoWaitChecks(benchmark::State& state) {
  log::set_max_level(log::Level::error);
  BinanceClient client = create_binance_client(make_exchange_shared());
  record_used_weight(client, 800);
  for (auto _ : state) {
    std::uint64_t w = get_current_weight(client);
    Status st = check_ban(client);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_GateNoWaitChecks);

runtime::Task<void> gate_loop(BinanceClient client, benchmark::State& state) {
  for (auto _ : state) {
    Status st = co_await wait_for_rate_limit(client);
    benchmark::DoNotOptimize(st);
  }
}

// The whole awaited gate (coroutine frame included) on one thread.
void BM_GateNoWaitAwaited(benchmark::State& state) {
  log::set_max_level(log::Level::error);
  BinanceClient client = create_binance_client(make_exchange_shared());
  record_used_weight(client, 800);
  boost::asio::io_context context(1);
  boost::asio::co_spawn(context, gate_loop(client, state), boost::asio::detached);
  context.run();
}
BENCHMARK(BM_GateNoWaitAwaited);

}  // namespace
