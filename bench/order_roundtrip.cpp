// Sequential place-and-cancel round trips through the whole exchange client, against an
// exchange the environment names (QUORVEL_BINANCE_FUTURES_REST_HOST, QUORVEL_CA_BUNDLE), for
// the side-by-side comparison of bench/orders_side_by_side.sh. Each round trip places a
// resting BUY far below the market and cancels it; the Parts' server-time reads before the
// order (checked road) and before the cancellation stay.
//
//   order_roundtrip <checked|plain> <round trips> [warm-up round trips]
//   order_roundtrip smart <orders> [warm-up orders]
//   API key and secret: BENCH_API_KEY, BENCH_SECRET_KEY.
//
// "smart" is the core's own road of a smart limit order alone, for the desktop comparison
// of bench/desktop_smart_order_process.sh: the checked road (gate, duplicate filter, symbol
// filters, minimum value, position side from the positions held, signed POST) with resting
// BUYs that stay, in the sequence that script sends (smart_order_at).
//
// Prints one JSON line: {"client":..., "n":..., "per_second":..., "p50_ms":..., "p99_ms":...,
// "connections":...}.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "runtime/runtime.hpp"

using namespace quorvel;

namespace {

// The i-th order of the smart sequence: the six symbols of the simulator in turn, each at
// half its starting price plus 1 % steps (a symbol's orders lie 1 % apart, so the duplicate
// filter passes them), about 10 USDT of it (the minimum value raises what its step cuts).
struct SmartOrder {
  const char* symbol;
  double quantity;
  double price;
};
SmartOrder smart_order_at(int i) {
  struct Start {
    const char* symbol;
    double price;
  };
  static const Start kStarts[] = {{"BTCUSDT", 65000}, {"ETHUSDT", 3500}, {"BNBUSDT", 600},
                                  {"SOLUSDT", 150},   {"XRPUSDT", 0.6},  {"DOGEUSDT", 0.15}};
  const Start& s = kStarts[i % 6];
  const double price = s.price * (0.5 + static_cast<double>((i / 6) % 20) * 0.01);
  return {s.symbol, 10.0 / price, price};
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: order_roundtrip <checked|plain> <round trips> [warm-up]\n");
    return 2;
  }
  const std::string road = argv[1];
  const int n = std::atoi(argv[2]);
  const int warm_up = argc > 3 ? std::atoi(argv[3]) : 50;
  const char* key = std::getenv("BENCH_API_KEY");
  const char* secret = std::getenv("BENCH_SECRET_KEY");
  if ((road != "checked" && road != "plain" && road != "smart") || n <= 0 || !key || !secret) {
    std::fprintf(stderr,
                 "order_roundtrip: a road (checked, plain or smart), a count and BENCH_API_KEY/BENCH_SECRET_KEY\n");
    return 2;
  }
  log::set_max_level(log::Level::error);  // the order roads log every step at warn level

  binance::BinanceClient client = binance::create_binance_client();
  binance::BinanceCredentials credentials;
  credentials.apiKey = key;
  credentials.secretKey = secret;
  binance::set_credentials(client, credentials);
  // The runtime's threads: 2 unless BENCH_THREADS names another count (0: the runtime's
  // default, as the programs start theirs).
  const char* threads = std::getenv("BENCH_THREADS");
  runtime::Runtime rt(threads ? static_cast<std::size_t>(std::atoi(threads)) : 2);

  // The whole run is one task of the runtime, as an engine's loop would be.
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(n));
  std::chrono::steady_clock::time_point start;
  auto loop = [&]() -> runtime::Task<Status> {
    for (int i = 0; i < warm_up + n; ++i) {
      if (i == warm_up) start = std::chrono::steady_clock::now();
      // Neighbouring prices lie more than 0.3 % apart, so the duplicate guard lets each one pass.
      const double price = 30000.0 + static_cast<double>(i % 20) * 250.0;
      const auto t0 = std::chrono::steady_clock::now();
      Result<records::FuturesOrder> order = fail("not placed");
      if (road == "smart") {
        const SmartOrder o = smart_order_at(i);
        order = co_await binance::place_checked_limit_order(client, o.symbol, "buy", o.quantity, o.price, std::nullopt,
                                                            std::nullopt);
        if (!order) co_return fail("order failed: " + order.error());
        if (i >= warm_up)
          samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        continue;
      }
      if (road == "checked") {
        order = co_await binance::place_checked_limit_order(client, "BTCUSDT", "BUY", 0.002, price, std::nullopt,
                                                            std::nullopt);
      } else {
        order = co_await binance::create_futures_limit_order(client, "BTCUSDT", "BUY", 0.002, price);
      }
      if (!order) co_return fail("order failed: " + order.error());
      Result<nlohmann::json> cancelled = co_await binance::cancel_futures_order(client, "BTCUSDT", order->orderId);
      if (!cancelled) co_return fail("cancel failed: " + cancelled.error());
      if (i >= warm_up)
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    co_return Status();
  };
  Status done = rt.block_on(loop());
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  binance::ExchangeTransport transport = binance::get_exchange_transport(client);
  const unsigned long long connections =
      transport.keepalive ? transport.keepalive->connections_opened() : transport.http.connections_opened();
  std::printf("{\"client\":\"quorvel %s\",\"n\":%d,\"per_second\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
              "\"connections\":%llu,\"threads\":%zu}\n",
              road.c_str(), n, n / seconds, percentile(samples, 0.50), percentile(samples, 0.99), connections,
              rt.thread_count());
  return 0;
}
