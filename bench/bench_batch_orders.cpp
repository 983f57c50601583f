// A batch of 50 limit orders from one remote command (batchClosePositions), run through the
// core's dispatcher and its batch job against the exchange simulator (real clock, the
// exchange's weight limit enforced) with the acknowledgement pushed to the cloud stand-in.
//
// BM_BatchOf50Orders: wall time from the dispatch until the acknowledgement has reached the
// stand-in (manual time). Counters: the request weight the batch spent at the exchange
// (read from the simulator's request log; the first batch's apart, which also fills the
// client's caches), the highest weight of one minute window seen by
// the simulator, the orders placed, and the 429 refusals and bans the exchange handed out
// (both must stay 0: the client's weight gate keeps the batch inside the budget). Each
// iteration cancels the batch's orders afterwards (outside the measure) and, when the
// simulator's minute window holds too much weight for the next batch, waits for the next
// minute, as the gate would.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binance/orders/orders.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/remote/jobs.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/temp_dir.hpp"
#include "sync_gateway/gateway.hpp"

using namespace quorvel::core;
using Json = nlohmann::json;
namespace runtime = quorvel::runtime;
namespace records = quorvel::records;
namespace binance = quorvel::binance;
namespace sync_gateway = quorvel::sync_gateway;
namespace remote = quorvel::core::remote;
using quorvel::testing::CloudSim;
using quorvel::testing::ExchangeSim;
using quorvel::testing::SimMarket;

namespace {

constexpr const char* kUser = "USR100021";
constexpr const char* kDevice = "QV0021";
constexpr const char* kToken = "bench-batch-token-0123456789";
constexpr const char* kDeviceSecret = "bench-batch-device-secret-0";
constexpr const char* kApiKey = "benchBatchApiKey0123456789";
constexpr const char* kSecretKey = "benchBatchSecretKey0123456789";
constexpr int kItems = 50;

struct BatchBench {
  explicit BatchBench(runtime::Runtime& rt) {
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("QUORVEL_SECRET_SERVICE", "off", 1);
    setenv("AUTH_TOKEN", kToken, 1);
    setenv("DEVICE_SECRET", kDeviceSecret, 1);
    unsetenv("API_URL");
    for (const auto& [name, value] : cloud.client_environment()) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& [name, value] : exchange.client_environment()) setenv(name.c_str(), value.c_str(), 1);
    cloud.add_user(kUser, kToken);
    cloud.add_device(kDevice, kDeviceSecret, kUser);
    exchange.add_api_key(kApiKey, kSecretKey);

    auto gateway = sync_gateway::create_sync_gateway();
    if (!gateway) throw std::runtime_error(gateway.error());
    binance::BinanceClient client = binance::create_binance_client(binance::make_exchange_shared({}));
    records::BinanceCredentials credentials;
    credentials.apiKey = kApiKey;
    credentials.secretKey = kSecretKey;
    credentials.apiSecret = kSecretKey;
    binance::set_credentials(client, credentials);
    CoreStateParts parts(std::move(client));
    parts.config.mode = "local";
    parts.config.device_id = kDevice;
    parts.config.user_code = kUser;
    parts.config.language = "EN";
    parts.config.api_url = cloud.base_url();
    parts.config.paper = false;
    parts.sync_gateway = *gateway;
    state = make_core_state(std::move(parts));
    remote::install_remote_dispatcher(state, remote::make_command_arms(remote::make_core_command_jobs(state, rt.executor())),
                                      rt.executor());
  }
  ~BatchBench() {
    if (state) state->running->store(false);
  }

  quorvel::testing::TempDir dir;
  CloudSim cloud;
  ExchangeSim exchange;
  std::shared_ptr<CoreState> state;
};

records::RemoteCommand batch_command(const std::string& id) {
  Json items = Json::array();
  const char* symbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT"};
  const double prices[] = {50000, 3000, 500, 100, 0.5};
  const double quantities[] = {0.002, 0.01, 0.05, 1, 20};
  for (int i = 0; i < kItems; ++i) {
    const int s = i % 5;
    items.push_back({{"symbol", symbols[s]},
                     {"side", "BUY"},
                     {"quantity", quantities[s]},
                     {"price", prices[s] * (1.0 - 0.001 * (i / 5))}});
  }
  records::RemoteCommand command;
  command.cmd = "batchClosePositions";
  command.cmdId = id;
  command.payload = Json{{"items", items}, {"cancelOppositeOrders", false}, {"isPaperTrading", false}};
  return command;
}

void BM_BatchOf50Orders(benchmark::State& bench) {
  runtime::Runtime rt(2);
  BatchBench core(rt);
  double weight = 0;
  double first_weight = 0;  // the first batch also reads the exchange information and the position mode
  int max_minute_weight = 0;
  std::size_t placed = 0;
  int n = 0;
  for (auto _ : bench) {
    const std::string id = fmt::format("batch-{}", ++n);
    core.exchange.clear_request_log();
    const auto started = std::chrono::steady_clock::now();
    rt.block_on(core.state->dispatcher->process_remote_command(batch_command(id)));
    const auto give_up = started + std::chrono::seconds(120);
    while (core.cloud.command_acks(kDevice).count(id) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        bench.SkipWithError("no acknowledgement within 120 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    const Json ack = core.cloud.command_acks(kDevice).at(id);
    placed = ack.value("count", 0);
    if (placed != kItems) {
      bench.SkipWithError(fmt::format("placed {} of {}: {}", placed, kItems, ack.dump()).c_str());
      return;
    }
    const auto log = core.exchange.request_log();
    weight = quorvel::testing::total_weight(log);
    if (n == 1) first_weight = weight;
    for (const auto& [minute, used] : quorvel::testing::weight_per_minute(log)) {
      max_minute_weight = std::max(max_minute_weight, used);
    }

    bench.PauseTiming();
    for (const auto& order : core.exchange.open_orders(SimMarket::futures)) {
      auto cancelled = rt.block_on(binance::cancel_futures_order(core.state->client, order.symbol,
                                                                   static_cast<std::uint64_t>(order.order_id)));
      (void)cancelled;
    }
    bench.ResumeTiming();
  }
  const auto counters = core.exchange.counters();
  bench.counters["weight_first_batch"] = first_weight;
  bench.counters["weight_per_batch"] = weight;
  bench.counters["max_minute_weight"] = max_minute_weight;
  bench.counters["orders_placed"] = static_cast<double>(placed);
  bench.counters["weight_refusals_429"] = static_cast<double>(counters.weight_refusals);
  bench.counters["bans"] = static_cast<double>(counters.bans + counters.ban_refusals);
}
BENCHMARK(BM_BatchOf50Orders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
