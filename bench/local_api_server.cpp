// The core's local interface as a process of its own, for the whole-process benchmark
// (bench_local_api.cpp): a core state with a still engine and a paper-mode trading state (so
// no route reaches the exchange), the listener on a free loopback port on a runtime of two
// threads. It prints "PORT <n>", then publishes 2,048 events on the event channel at each
// SIGUSR1 and ends at SIGTERM or SIGINT. QUORVEL_BENCH_SERVER_CPUS ("0,1") pins the process
// to those processors, so that the figures stand for a machine of that many cores.

#include <sched.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <functional>
#include <future>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bin/core/core_state.hpp"
#include "bin/core/local_api/listener.hpp"
#include "binance/transport/client.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace core = quorvel::core;
namespace runtime = quorvel::runtime;
namespace records = quorvel::records;

namespace {

constexpr int kEventsPerSignal = 2048;

// An engine that answers at once and changes nothing.
class StillEngine final : public core::CoreEngine {
 public:
  runtime::AsyncLocked<records::TradingEngineConfig>& engine_config() override { return config_; }
  std::atomic<std::int64_t>& last_fill_time_ms() override { return last_fill_; }
  runtime::Task<void> record_fill(std::string, std::string, double, double, std::int64_t) override { co_return; }
  runtime::Task<bool> is_symbol_tracked(std::string) override { co_return false; }
  runtime::Task<quorvel::Status> check_missing_orders(std::string, std::optional<double>) override {
    co_return quorvel::Status();
  }
  std::shared_ptr<quorvel::core_seams::TradingEngineSeam> trading_engine_seam() override { return nullptr; }
  runtime::Task<std::vector<std::string>> get_tracked_symbols() override {
    co_return std::vector<std::string>{"BTCUSDT", "ETHUSDT"};
  }
  runtime::Task<void> set_tracked_symbols(std::vector<std::string>) override { co_return; }
  runtime::Task<core::EngineReadings> read_readings() override {
    core::EngineReadings r;
    r.btc_rsi = 48.5;
    r.eth_rsi = 51.25;
    r.last_cycle_completed_at = 1700000000000;
    co_return r;
  }
  runtime::Task<core::EngineFreshness> read_freshness() override { co_return core::EngineFreshness{}; }
  void stop_trading_engine() override {}
  runtime::Task<void> set_paper_trading_mode(bool, std::string) override { co_return; }
  runtime::Task<void> register_manual_order(std::string, std::string, std::uint64_t, double, double, double) override {
    co_return;
  }

 private:
  runtime::AsyncLocked<records::TradingEngineConfig> config_;
  std::atomic<std::int64_t> last_fill_{0};
};

void pin_to_processors() {
  const char* list = std::getenv("QUORVEL_BENCH_SERVER_CPUS");
  if (!list || !*list) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) CPU_SET(std::stoi(item), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

records::CoreEvent fill_event(int n) {
  records::CoreEvent e;
  e.event_type = "backend-order-filled";
  e.payload = nlohmann::json::object();
  e.payload["s"] = "BTCUSDT";
  e.payload["S"] = n % 2 ? "SELL" : "BUY";
  e.payload["L"] = 65000.5 + n;
  e.payload["l"] = 0.012;
  e.payload["i"] = 700000000001LL + n;
  e.payload["T"] = 1700000000000LL + n;
  e.timestamp = 1700000000000LL + n;
  return e;
}

}  // namespace

int main() {
  pin_to_processors();
  runtime::Runtime rt(2);

  core::CoreStateParts parts(quorvel::binance::create_binance_client());
  parts.config.mode = "local";
  parts.config.device_id = "AB12CD";
  parts.config.user_code = "USR100001";
  parts.config.user_name = "Bench";
  parts.config.language = "EN";
  parts.config.paper = true;
  parts.tracked_symbols = {"BTCUSDT", "ETHUSDT"};
  parts.engine = std::make_shared<StillEngine>();
  auto events = std::make_shared<runtime::Broadcast<records::CoreEvent>>(2048);
  parts.event_sender = events;
  auto state = core::make_core_state(std::move(parts));
  state->open_orders->try_lock()->resize(12);

  core::local_api::LocalApiOptions options;
  options.port = 0;
  auto api = core::local_api::start_local_api(state, rt.executor(), options);
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>((*api)->port()));
  std::fflush(stdout);

  boost::asio::signal_set signals(rt.context(), SIGUSR1, SIGTERM, SIGINT);
  std::promise<void> done;
  std::function<void()> wait_next;
  wait_next = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec || signal != SIGUSR1) {
        done.set_value();
        return;
      }
      for (int n = 0; n < kEventsPerSignal; ++n) events->send(fill_event(n));
      wait_next();
    });
  };
  wait_next();
  done.get_future().wait();
  (*api)->stop();
  return 0;
}
