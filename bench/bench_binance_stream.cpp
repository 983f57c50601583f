// The market stream's hot path: one combined-stream message read into the client's caches
// and published (ticker and kline frames as the exchange sends them). Messages per second
// are reported as items_per_second; nlohmann::json::parse of the same frame is the yardstick.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "binance/streams/market_messages.hpp"
#include "runtime/broadcast.hpp"

using namespace quorvel;
using namespace quorvel::binance;

namespace {

const char* const kSymbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};

std::string ticker_frame(const char* symbol, int i) {
  std::string lower(symbol);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format(
      R"({{"stream":"{}@ticker","data":{{"e":"24hrTicker","E":{},"s":"{}","p":"-{}.10","P":"-0.{:03}",)"
      R"("w":"65012.44","c":"{}.{:02}","Q":"0.012","o":"65100.00","h":"66000.50","l":"64000.25",)"
      R"("v":"123456.789","q":"8026543210.12","O":1699913600000,"C":1700000000000,"F":4100000000,)"
      R"("L":4100999999,"n":1000000}}}})",
      lower, 1700000000000LL + i, symbol, i % 500, i % 1000, 65000 + i % 100, i % 100);
}

std::string kline_frame(const char* symbol, int i) {
  std::string lower(symbol);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const long long open = 1700000000000LL + (i / 20) * 900000LL;  // a new candle every 20 frames
  return fmt::format(
      R"({{"stream":"{}@kline_15m","data":{{"e":"kline","E":{},"s":"{}","k":{{"t":{},"T":{},"s":"{}",)"
      R"("i":"15m","f":100,"L":200,"o":"65000.10","c":"{}.{:02}","h":"65100.00","l":"64900.00",)"
      R"("v":"1234.567","n":101,"x":false,"q":"80265432.10","V":"600.1","Q":"39000000.5","B":"0"}}}}}})",
      lower, open + 1000, symbol, open, open + 899999, symbol, 65000 + i % 100, i % 100);
}

std::vector<std::string> frames(bool klines) {
  std::vector<std::string> out;
  for (int i = 0; i < 600; ++i) {
    const char* symbol = kSymbols[i % 6];
    out.push_back(klines ? kline_frame(symbol, i) : ticker_frame(symbol, i));
  }
  return out;
}

// A client as the core has it: the core event channel with one live receiver.
struct Fixture {
  Fixture() : client(create_binance_client(make_exchange_shared())), sender(2048), receiver(sender.subscribe()) {
    set_event_sender(client, sender);
    emitters = get_event_emitters(client);
  }
  BinanceClient client;
  EventSender sender;
  runtime::BroadcastReceiver<records::CoreEvent> receiver;
  EventEmitters emitters;
};

void run_frames(benchmark::State& state, bool klines) {
  Fixture f;
  const auto texts = frames(klines);
  std::size_t i = 0;
  for (auto _ : state) {
    Status st = handle_market_message(texts[i], f.client->ticker_cache, f.client->kline_cache, f.emitters);
    benchmark::DoNotOptimize(st);
    if (++i == texts.size()) i = 0;
    // The channel keeps its last 2048 events; drain now and then like a live receiver would.
    if ((i & 1023) == 0) {
      while (f.receiver.try_recv().ok()) {
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_TickerMessageIntoCache(benchmark::State& state) { run_frames(state, false); }
void BM_KlineMessageIntoCache(benchmark::State& state) { run_frames(state, true); }

void BM_ParseTickerFrameOnly(benchmark::State& state) {
  const auto texts = frames(false);
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = nlohmann::json::parse(texts[i]);
    benchmark::DoNotOptimize(value);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_TickerMessageIntoCache);
BENCHMARK(BM_KlineMessageIntoCache);
BENCHMARK(BM_ParseTickerFrameOnly);
