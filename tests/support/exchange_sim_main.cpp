// quorvel-exchange-sim: the loopback Binance simulator as a program for local demos. It
// prints the REST and stream addresses, the CA file to trust and a demo key pair, walks
// the prices at random, and runs until interrupted (Ctrl+C or SIGTERM). GET /control/weight
// on its REST address tells what the clients spent of the request weight, per minute window
// and endpoint.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/standard_descriptors.hpp"
#include "support/net/control_routes.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_control.hpp"
#include "support/net/exchange_sim_trend.hpp"
#include "base/process_limits.hpp"
#include "support/sim_program.hpp"

namespace {

using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimOptions;
using quorvel::testing::SimMarket;

const char* kUsage =
    "usage: quorvel-exchange-sim [options]\n"
    "  --rest-port N            REST port (default: any free port)\n"
    "  --futures-stream-port N  futures stream port (default: any free port)\n"
    "  --spot-stream-port N     spot stream port (default: any free port)\n"
    "  --walk-ms N              random walk interval in ms, 0 = prices stay (default 1000)\n"
    "  --walk-step X            largest relative step of the walk (default 0.002)\n"
    "  --api-key K --secret-key S  key pair to accept (default: a fresh demo pair, printed)\n"
    "  --control-token T        token of the control routes (default: a fresh one, printed)\n"
    "  --usdt X                 futures and spot USDT balance (default 10000)\n"
    "  --hedge                  futures account in hedge mode\n"
    "  --plain                  http/ws instead of https/wss\n"
    "  --no-weight              requests cost no request weight (for client benchmarks)\n"
    "  --seed N                 random seed\n"
    "  --trend SYMBOL:up|down   100 four-hour candles of the futures symbol that the opportunity\n"
    "                           scanner reads as a long (up: a sell-off into oversold) or a short\n"
    "                           (down: a rally into overbought) signal; repeatable\n";

// The request log summed per minute window (the exchange's own: epoch minutes of the
// simulator's clock) and, inside each, per market and per endpoint. Its log keeps the latest
// 200,000 requests, so an early window of a very long run may come out short. The 429s (weight
// refusals) and 418s (bans, refusals under a ban) served so far come with it.
std::string weight_report(const quorvel::testing::ExchangeSim& sim) {
  struct Sum {
    long long requests = 0;
    long long weight = 0;
  };
  // minute -> (method, path, market) -> sum
  std::map<std::int64_t, std::map<std::tuple<std::string, std::string, std::string>, Sum>> minutes;
  for (const auto& e : sim.request_log()) {
    const char* market = e.path.rfind("/sapi/", 0) == 0 ? "sapi"
                         : e.market == SimMarket::futures ? "futures"
                                                          : "spot";
    Sum& sum = minutes[e.minute][{e.method, e.path, market}];
    ++sum.requests;
    sum.weight += e.weight;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [minute, endpoints] : minutes) {
    nlohmann::json by_market = nlohmann::json::object();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [key, sum] : endpoints) {
      const auto& [method, path, market] = key;
      by_market[market] = by_market.value(market, 0LL) + sum.weight;
      rows.push_back({{"method", method}, {"path", path}, {"market", market}, {"requests", sum.requests},
                      {"weight", sum.weight}});
    }
    out.push_back({{"minute", minute}, {"startMs", minute * 60000}, {"weight", by_market}, {"endpoints", rows}});
  }
  const quorvel::testing::SimCounters counters = sim.counters();
  return nlohmann::json{{"nowMs", sim.now_ms()},
                        {"minutes", out},
                        {"weightRefusals", counters.weight_refusals},
                        {"bans", counters.bans},
                        {"banRefusals", counters.ban_refusals}}
      .dump();
}

bool parse_number(std::string_view text, double& out) {
  char* end = nullptr;
  std::string s(text);
  out = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::files::open_missing_standard_descriptors()) return 1;
  quorvel::base::raise_open_file_limit();
  ExchangeSimOptions options;
  options.random_walk_interval = std::chrono::milliseconds(1000);
  std::string api_key, secret_key, control_token;
  std::vector<quorvel::testing::SimTrendOption> trends;
  double rest_port = 0, futures_port = 0, spot_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](double& out) {
      if (i + 1 >= argc || !parse_number(argv[i + 1], out)) {
        std::cerr << "missing or bad value for " << arg << "\n" << kUsage;
        std::exit(2);
      }
      ++i;
    };
    auto text = [&](std::string& out) { quorvel::testing::take_text_option(i, argc, argv, arg, out, kUsage); };
    double n = 0;
    if (arg == "--rest-port") {
      value(rest_port);
    } else if (arg == "--futures-stream-port") {
      value(futures_port);
    } else if (arg == "--spot-stream-port") {
      value(spot_port);
    } else if (arg == "--walk-ms") {
      value(n);
      options.random_walk_interval = std::chrono::milliseconds(static_cast<long long>(n));
    } else if (arg == "--walk-step") {
      value(options.random_walk_step);
    } else if (arg == "--api-key") {
      text(api_key);
    } else if (arg == "--secret-key") {
      text(secret_key);
    } else if (arg == "--control-token") {
      text(control_token);
    } else if (arg == "--usdt") {
      value(n);
      options.futures_wallet = {{"USDT", n}};
      options.spot_balances = {{"USDT", n}};
    } else if (arg == "--hedge") {
      options.hedge_mode = true;
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--no-weight") {
      options.count_weight = false;
    } else if (arg == "--seed") {
      value(n);
      options.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--trend") {
      std::string spec;
      text(spec);
      auto trend = quorvel::testing::parse_sim_trend(spec);
      if (!trend) {
        std::cerr << "bad value for --trend (SYMBOL:up or SYMBOL:down)\n" << kUsage;
        return 2;
      }
      trends.push_back(std::move(*trend));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n" << quorvel::testing::kExchangeSimControlHelp;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (api_key.empty() != secret_key.empty()) {
    std::cerr << "--api-key and --secret-key go together\n";
    return 2;
  }
  options.rest_port = static_cast<std::uint16_t>(rest_port);
  options.futures_stream_port = static_cast<std::uint16_t>(futures_port);
  options.spot_stream_port = static_cast<std::uint16_t>(spot_port);
  if (!quorvel::testing::exchange_sim_fixed_ports_supported() &&
      (options.rest_port || options.futures_stream_port || options.spot_stream_port)) {
    std::cerr << "fixed ports are not available in this build; run without --*-port\n";
    return 2;
  }

  const sigset_t stop = quorvel::testing::block_stop_signals();

  ExchangeSim sim(options);
  bool demo_key = api_key.empty();
  if (demo_key) {
    std::mt19937_64 rng(std::random_device{}());
    api_key = quorvel::testing::random_alnum(rng, 64);
    secret_key = quorvel::testing::random_alnum(rng, 64);
  }
  sim.add_api_key(api_key, secret_key);
  for (const auto& trend : trends) {
    if (!quorvel::testing::seed_trend(sim, trend.symbol, trend.trend)) {
      std::cerr << "--trend: the futures market does not list " << trend.symbol << "\n";
      return 2;
    }
  }
  sim.rest_server().route("GET", "/control/weight", [&sim](const quorvel::testing::RecordedRequest&) {
    quorvel::testing::ScriptedResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = weight_report(sim);
    return r;
  });
  const bool demo_control_token = control_token.empty();
  if (demo_control_token) control_token = quorvel::testing::random_control_token();
  quorvel::testing::add_exchange_sim_control_routes(sim, control_token);

  std::cout << "quorvel-exchange-sim running\n"
            << "  REST (fapi, api, sapi): " << sim.rest_url() << "\n"
            << "  futures streams:        " << sim.stream_url(SimMarket::futures) << "\n"
            << "  spot streams:           " << sim.stream_url(SimMarket::spot) << "\n"
            << "  spot WebSocket API:     " << sim.ws_api_url() << "/ws-api/v3\n"
            << "  CA file:                " << sim.ca_file().string() << "\n"
            << "  weight per minute:      " << sim.rest_url() << "/control/weight\n"
            << "  API key:                " << api_key << "\n";
  // A demo pair exists only for this run of the loopback simulator; a given secret is
  // the caller's and is not echoed.
  if (demo_key) std::cout << "  secret key:             " << secret_key << "\n";
  if (demo_control_token) std::cout << "  control token:          " << control_token << "\n";
  std::cout << "Point quorvel at it with:\n";
  for (const auto& [name, value] : sim.client_environment()) {
    std::cout << "  export " << name << "=" << value << "\n";
  }
  std::cout << "  price walk:             "
            << (options.random_walk_interval.count() > 0
                    ? std::to_string(options.random_walk_interval.count()) + " ms"
                    : std::string("off"))
            << "\n"
            << "\n";
  for (const auto& trend : trends) {
    std::cout << "  trend:                  " << trend.symbol << " "
              << (trend.trend == quorvel::testing::SimTrend::up ? "up (long signal)" : "down (short signal)") << "\n";
  }
  std::cout << "Ctrl+C stops it." << std::endl;

  quorvel::testing::wait_for_stop(stop);
  return 0;
}
