// The desktop program's request queue under load, in one process through the real
// dispatcher: 1,000 trade-history fetches queued with queue_merged_trades_request, the set-up
// hook's worker running them against the exchange simulator over TLS (weight limit and bans
// enforced), and every queue-request-completed / queue-request-failed event counted.
//
// The queue's clock and the simulator's are a manual clock moved together from one deadline
// to the next (the worker's 500 ms turns, the trade walk's pauses, the weight gate's waits),
// so a run covers the queue's minutes in seconds and the figures in simulated time are exact:
//
//   fetches_per_sim_minute  throughput (the 500 ms turn caps it at 120)
//   latency_{p50,p99,max}_s queued -> event, simulated seconds
//   max_fetches_per_60s     most fetches ended in any 60 s of simulated time (the window
//                           admits 800 turns a minute)
//   max_weight_per_minute   the simulator's count in its busiest minute (limit 2400)
//   weight_refusals, bans   the simulator's 429s and 418 bans (must be 0)
//   lost                    fetches without an event (must be 0); failed: with a failure
//   real_s_per_fetch        wall time per fetch (the client's and the simulator's work)
//
//   distinct: 1,000 symbols, each fetched once (every walk reads the whole 28 days)
//   cycled:   the six symbols of a usual desk, each queued again once its fetch is done

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/commands/exchange/exchange_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/setup_app.hpp"
#include "binance/transport/client.hpp"
#include "platform/system_awake.hpp"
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

constexpr const char* kKey = "benchQueueKey0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kSecret = "benchQueueSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123";
constexpr int kFetches = 1000;

// The shell as the queue sees it: events recorded with the simulated time they came at.
class EventShell final : public ShellHost {
 public:
  explicit EventShell(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  struct Event {
    std::string id;
    bool completed = false;
    std::int64_t at_ms = 0;
  };
  void emit_event(std::string_view event, const json& payload) override {
    std::vector<std::function<void(std::string)>> handlers;
    {
      std::lock_guard lock(mutex_);
      if (event == "queue-request-completed" || event == "queue-request-failed")
        events_.push_back(Event{payload.value("id", ""), event == "queue-request-completed", clock_->now_ms()});
      if (auto it = listeners_.find(std::string(event)); it != listeners_.end()) handlers = it->second;
    }
    for (auto& h : handlers) h(payload.dump());
  }
  void emit_to_window(std::string_view, std::string_view, const json&) override {}
  bool eval_script(std::string_view, std::string) override { return true; }
  bool has_window(std::string_view label) const override { return label == "main"; }
  void close_window(std::string_view, bool) override {}
  void exit_app(int) override {}
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void listen_event(std::string_view event, std::function<void(std::string)> handler) override {
    std::lock_guard lock(mutex_);
    listeners_[std::string(event)].push_back(std::move(handler));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::map<std::string, std::vector<std::function<void(std::string)>>> listeners_;
};

Result<json> call(ShellHost& shell, const std::shared_ptr<AppState>& state, std::string name, json args) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  CommandCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.origin.window_label = "main";
  c.origin.url = "quorvel://quorvel.localhost/index.html";
  c.origin.local = true;
  c.answer = [promise](Result<json> r) { promise->set_value(std::move(r)); };
  invoke_handler(shell, state, std::move(c));
  return future.get();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void run_queue(benchmark::State& state, bool distinct) {
  log::set_max_level(log::Level::error);
  testing::ExchangeSimOptions options;
  options.threads = 2;
  std::vector<std::string> symbols;
  if (distinct) {
    options.futures_symbols.clear();
    for (int i = 0; i < kFetches; ++i) {
      testing::SimSymbol s;
      s.symbol = fmt::format("Q{:04}USDT", i);
      s.base_asset = fmt::format("Q{:04}", i);
      s.quote_asset = "USDT";
      s.tick_size = "0.01";
      s.step_size = "0.001";
      s.price = 100;
      options.futures_symbols.push_back(s);
      symbols.push_back(s.symbol);
    }
  } else {
    for (const auto& s : testing::default_futures_symbols()) symbols.push_back(s.symbol);
  }
  testing::ExchangeSimSuite suite(options, kKey, kSecret);
  testing::ExchangeSim& sim = suite.sim;
  auto clock = std::make_shared<runtime::ManualClock>(testing::local_now_ms());
  suite.reset(clock->now_ms());
  // A few fills per symbol a day ago, so every walk reads trades.
  for (const auto& symbol : symbols) {
    for (int k = 0; k < 3; ++k) {
      testing::SimTrade t;
      t.symbol = symbol;
      t.side = k % 2 ? "SELL" : "BUY";
      t.price = 100;
      t.qty = 1;
      t.time = clock->now_ms() - 86'400'000 + k;
      sim.add_trade(t);
    }
  }

  runtime::Runtime rt(2);
  auto shared = binance::make_exchange_shared({clock, testing::trusting_http_options(sim.ca_file(), 30s)});
  auto client = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
  auto http = net::HttpClient::create(rt.executor());
  auto app_state = make_app_state(client, std::make_shared<EmailService>(), http.value(), clock);
  set_command_executor(rt.executor());
  register_exchange_commands();
  credential_commands::CredentialCommandDeps deps;
  deps.set_exchange_credentials = exchange_credentials_sink(client);
  register_credential_commands(deps);
  auto shell = std::make_shared<EventShell>(clock);
  platform::set_system_awake_backend([](bool) { return true; });
  SetupServices services;
  services.executor = rt.executor();
  services.clock = std::make_shared<runtime::ManualClock>();  // the hook's other timers stand still
  services.exit_process = [](int) {};
  setup_app(shell, app_state, services);
  json creds = {{"apiKey", kKey}, {"secretKey", kSecret}, {"apiSecret", kSecret}};
  if (!call(*shell, app_state, "set_binance_credentials", json{{"credentials", creds}})) {
    state.SkipWithError("keys refused");
    return;
  }
  clock->wait_for_sleepers(1);

  std::map<std::string, std::int64_t> queued_at;  // id -> simulated ms
  std::map<std::string, std::string> symbol_of;   // id -> symbol
  std::deque<std::string> idle(symbols.begin(), symbols.end());
  int queued = 0;
  auto queue_some = [&] {
    while (queued < kFetches && !idle.empty()) {
      const std::string symbol = idle.front();
      idle.pop_front();
      Result<json> id = call(*shell, app_state, "queue_merged_trades_request", json{{"symbol", symbol}});
      if (!id) return false;
      queued_at[id->get<std::string>()] = clock->now_ms();
      symbol_of[id->get<std::string>()] = symbol;
      ++queued;
    }
    return true;
  };

  const auto real_start = std::chrono::steady_clock::now();
  const std::int64_t sim_start = clock->now_ms();
  for (auto _ : state) {
    if (!queue_some()) {
      state.SkipWithError("queue refused a request");
      return;
    }
    std::size_t seen = 0;
    while (shell->event_count() < static_cast<std::size_t>(kFetches)) {
      if (std::chrono::steady_clock::now() - real_start > 30min) break;
      if (const std::size_t n = shell->event_count(); n != seen) {
        // Each symbol whose fetch ended may be queued again (cycled run).
        const auto events = shell->events();
        for (std::size_t i = seen; i < n; ++i) idle.push_back(symbol_of[events[i].id]);
        seen = n;
        if (!distinct && !queue_some()) break;
      }
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        sim.set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
  }
  const double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  const double sim_s = static_cast<double>(clock->now_ms() - sim_start) / 1000.0;

  const auto events = shell->events();
  std::vector<double> latency;
  std::vector<std::int64_t> starts;
  int failed = 0;
  for (const auto& e : events) {
    if (!e.completed) ++failed;
    latency.push_back(static_cast<double>(e.at_ms - queued_at[e.id]) / 1000.0);
    starts.push_back(e.at_ms);
  }
  std::sort(starts.begin(), starts.end());
  std::size_t max_in_window = 0;
  for (std::size_t i = 0, j = 0; i < starts.size(); ++i) {
    while (starts[i] - starts[j] >= 60'000) ++j;
    max_in_window = std::max(max_in_window, i - j + 1);
  }
  int max_weight = 0;
  for (const auto& [minute, weight] : testing::weight_per_minute(sim.request_log())) max_weight = std::max(max_weight, weight);
  const testing::SimCounters counters = sim.counters();

  state.counters["fetches"] = kFetches;
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["lost"] = static_cast<double>(kFetches - static_cast<int>(events.size()));
  state.counters["failed"] = failed;
  state.counters["sim_minutes"] = sim_s / 60.0;
  state.counters["fetches_per_sim_minute"] = sim_s > 0 ? static_cast<double>(events.size()) / (sim_s / 60.0) : 0;
  state.counters["latency_p50_s"] = percentile(latency, 0.5);
  state.counters["latency_p99_s"] = percentile(latency, 0.99);
  state.counters["latency_max_s"] = percentile(latency, 1.0);
  state.counters["max_fetches_per_60s"] = static_cast<double>(max_in_window);
  state.counters["max_weight_per_minute"] = max_weight;
  state.counters["weight_refusals"] = static_cast<double>(counters.weight_refusals);
  state.counters["bans"] = static_cast<double>(counters.bans + counters.ban_refusals);
  state.counters["requests"] = static_cast<double>(counters.rest_requests);
  state.counters["real_s"] = real_s;
  state.counters["real_s_per_fetch"] = real_s / kFetches;
  platform::set_system_awake_backend(nullptr);
  rt.stop();
  rt.join();
}

void BM_RequestQueueDistinctSymbols(benchmark::State& state) { run_queue(state, true); }
void BM_RequestQueueCycledSymbols(benchmark::State& state) { run_queue(state, false); }

BENCHMARK(BM_RequestQueueDistinctSymbols)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RequestQueueCycledSymbols)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
