// The bulk filled-order statistics of the desktop program for 50 symbols, in one process
// through the real dispatcher, against the exchange simulator over TLS (weight limit and bans
// enforced). Each symbol holds a few fills of the last days, so its walk reads the whole 28
// days back in time.
//
// The command's clock and the simulator's are a manual clock moved together from one deadline
// to the next (the walk's 50 ms pauses, the pauses between symbols, the weight gate's waits),
// so the figures in simulated time are exact whatever the build:
//
//   sim_s                  the command's duration in simulated (wall-clock) seconds
//   requests, weight       the simulator's REST requests and their weight
//   max_weight_per_minute  the simulator's busiest minute (limit 2400)
//   weight_refusals, bans  the simulator's 429s and 418 bans (must be 0)
//   symbols_answered       statistics answered (must be 50)
//   real_s                 wall time of the run (the client's and the simulator's work)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/trading_history_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "binance/transport/client.hpp"
#include "credential_manager.hpp"
#include "platform/user_seal.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "benchStatsKey0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kSecret = "benchStatsSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123";
constexpr int kSymbols = 50;

class QuietShell final : public ShellHost {
 public:
  void emit_event(std::string_view, const json&) override {}
  void emit_to_window(std::string_view, std::string_view, const json&) override {}
  bool eval_script(std::string_view, std::string) override { return true; }
  bool has_window(std::string_view label) const override { return label == "main"; }
  void close_window(std::string_view, bool) override {}
  void exit_app(int) override {}
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void listen_event(std::string_view, std::function<void(std::string)>) override {}
};

// A private data folder for the user's key file.
fs::path use_private_data_folder() {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-stats-" + std::to_string(::getpid()));
  for (const char* folder : {"home", "data", "config", "cache", "state"}) fs::create_directories(dir / folder);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("QUORVEL_SECRET_SERVICE", "off", 1);
  platform::set_user_seal(nullptr);
  return dir;
}

void BM_FilledOrderStatsBulk50Symbols(benchmark::State& state) {
  log::set_max_level(log::Level::error);
  const fs::path data = use_private_data_folder();
  if (!credential_manager::save_user_credentials("BENCH", kKey, kSecret)) {
    state.SkipWithError("key file not written");
    return;
  }
  testing::ExchangeSimOptions options;
  options.threads = 2;
  options.futures_symbols.clear();
  json symbols = json::array();
  for (int i = 0; i < kSymbols; ++i) {
    testing::SimSymbol s;
    s.symbol = fmt::format("S{:03}USDT", i);
    s.base_asset = fmt::format("S{:03}", i);
    s.quote_asset = "USDT";
    s.tick_size = "0.01";
    s.step_size = "0.001";
    s.price = 100;
    options.futures_symbols.push_back(s);
    symbols.push_back(s.symbol);
  }
  testing::ExchangeSimSuite suite(options, kKey, kSecret);
  testing::ExchangeSim& sim = suite.sim;
  auto clock = std::make_shared<runtime::ManualClock>(testing::local_now_ms());
  suite.reset(clock->now_ms());
  for (const json& symbol : symbols) {
    for (int k = 0; k < 4; ++k) {
      testing::SimTrade t;
      t.symbol = symbol.get<std::string>();
      t.order_id = 1000 + k / 2;
      t.side = k < 2 ? "BUY" : "SELL";
      t.price = 100 + k;
      t.qty = 1;
      t.time = clock->now_ms() - (k + 1) * 3 * 86'400'000LL;
      sim.add_trade(t);
    }
  }

  runtime::Runtime rt(2);
  auto shared = binance::make_exchange_shared({clock, testing::trusting_http_options(sim.ca_file(), 30s)});
  auto client = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
  auto http = net::HttpClient::create(rt.executor());
  auto app_state = make_app_state(client, std::make_shared<EmailService>(), http.value(), clock);
  set_command_executor(rt.executor());
  trading::register_trading_history_commands();
  QuietShell shell;

  std::size_t answered = 0;
  bool failed = false;
  const auto real_start = std::chrono::steady_clock::now();
  const std::int64_t sim_start = clock->now_ms();
  for (auto _ : state) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = "get_filled_order_stats_bulk";
    c.args = json{{"userCode", "BENCH"}, {"symbols", symbols}};
    c.origin.window_label = "main";
    c.origin.url = "quorvel://quorvel.localhost/index.html";
    c.origin.local = true;
    c.answer = [promise](Result<json> r) { promise->set_value(std::move(r)); };
    invoke_handler(shell, app_state, std::move(c));
    while (future.wait_for(0s) != std::future_status::ready) {
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        sim.set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    Result<json> answer = future.get();
    if (!answer) {
      failed = true;
      state.SkipWithError(answer.error().c_str());
      break;
    }
    answered = answer->size();
  }
  const double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  const auto log_entries = sim.request_log();
  int max_weight = 0;
  for (const auto& [minute, weight] : testing::weight_per_minute(log_entries)) max_weight = std::max(max_weight, weight);
  const testing::SimCounters counters = sim.counters();
  if (!failed) {
    state.counters["symbols_answered"] = static_cast<double>(answered);
    state.counters["sim_s"] = static_cast<double>(clock->now_ms() - sim_start) / 1000.0;
    state.counters["requests"] = static_cast<double>(log_entries.size());
    state.counters["weight"] = testing::total_weight(log_entries);
    state.counters["max_weight_per_minute"] = max_weight;
    state.counters["weight_refusals"] = static_cast<double>(counters.weight_refusals);
    state.counters["bans"] = static_cast<double>(counters.bans + counters.ban_refusals);
    state.counters["real_s"] = real_s;
  }
  rt.stop();
  rt.join();
  std::error_code ec;
  fs::remove_all(data, ec);
}

BENCHMARK(BM_FilledOrderStatsBulk50Symbols)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
