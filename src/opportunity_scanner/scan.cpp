#include "opportunity_scanner/scan.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/market/klines.hpp"
#include "binance/market/tickers.hpp"
#include "binance/transport/request.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "opportunity_scanner/indicators.hpp"
#include "opportunity_scanner/tiers.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::opportunity_scanner {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSettingsTimeout = 4s;
constexpr auto kSummaryTimeout = 10s;
constexpr auto kKlinePause = 180ms;
constexpr auto kKlineRetryPause = 350ms;
constexpr const char* kKlineInterval = "4h";
constexpr std::uint32_t kKlineLimit = 100;
constexpr std::size_t kMinKlines = 25;  // 24 or fewer are not analysed

constexpr const char* kTag = "[Core Opportunity Scanner] ";

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Halves away from zero; NaN gives 0, a value beyond the signed range its nearest limit.
std::int64_t rounded_whole(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

const Json* find_path(const Json& root, std::initializer_list<const char*> keys) {
  const Json* at = &root;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

runtime::Task<void> send_summary_push(std::uint64_t low, std::uint64_t medium, std::uint64_t high,
                                      std::uint64_t total, const ScanInputs& inputs, std::int64_t now_ms) {
  const std::string user_code(security::trim(inputs.user_code));
  Json summary = Json::object();
  summary["lowCount"] = low;
  summary["mediumCount"] = medium;
  summary["highCount"] = high;
  summary["totalCount"] = total;
  summary["timestamp"] = now_ms;
  Json body = Json::object();
  body["isSummary"] = true;
  body["userCode"] = user_code;
  body["summary"] = std::move(summary);

  std::string url = without_trailing_slashes(inputs.cloud_base) + "/api/sync";
  sync_gateway::append_query(url, "op", "sendOpportunitySummaryPush");
  sync_gateway::append_query(url, "deviceId", inputs.device_id);
  if (!user_code.empty()) sync_gateway::append_query(url, "userCode", user_code);

  net::HttpClient client =
      sync_gateway::build_cloud_client_or_default(sync_gateway::cloud_client_options(kSummaryTimeout));
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_auth_headers(request, std::string_view(inputs.device_id));
  request.body = body.dump();
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    log::status_err(std::string("⚠️ ") + kTag + "Failed to send summary push notification: " +
                    log::escape_for_log(answer.error()));
    co_return;
  }
  if (answer->ok()) {
    log::status(fmt::format("📡 {}Summary push notification successfully dispatched to PWA (Total: {}).", kTag, total));
  } else {
    log::status_err(std::string("⚠️ ") + kTag + "Summary push returned status: " +
                    sync_gateway::status_text(answer->status));
  }
}

// The candles of one symbol: one request after the pause, one retry after a longer one.
runtime::Task<Result<std::vector<records::Kline>>> load_klines(const binance::BinanceClient& client,
                                                               runtime::Clock& clock, const std::string& symbol) {
  co_await clock.sleep_for(kKlinePause);
  auto first = co_await binance::get_klines(client, symbol, kKlineInterval, kKlineLimit);
  if (first) co_return first;
  co_await clock.sleep_for(kKlineRetryPause);
  co_return co_await binance::get_klines(client, symbol, kKlineInterval, kKlineLimit);
}

}  // namespace

runtime::Task<Result<std::map<std::string, records::TickerSnapshot>>> fetch_futures_tickers_24h(
    const binance::BinanceClient& client) {
  binance::ApiRequest request;
  request.auth = binance::Auth::none;
  request.base = binance::futures_base_url();
  request.path = "/fapi/v1/ticker/24hr";
  request.send_error = "Failed to fetch futures tickers from REST";
  Result<binance::ApiResponse> answer = co_await binance::call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok())
    co_return fail("Futures tickers API request failed: " + answer->status_text() + " " + answer->body);

  Result<Json> parsed = binance::parse_json_body(answer->body, "Failed to parse futures tickers response");
  if (!parsed) co_return parsed.take_error();
  std::map<std::string, records::TickerSnapshot> tickers;
  if (!parsed->is_array()) co_return tickers;
  const auto now = binance::ticker_time_now(client);
  for (const Json& element : *parsed) {
    if (!element.is_object()) continue;
    auto symbol = element.find("symbol");
    if (symbol == element.end() || !symbol->is_string()) continue;
    const std::string& name = symbol->get_ref<const std::string&>();
    if (name.empty()) continue;
    tickers.insert_or_assign(
        name, binance::ticker_from_value(element, name, binance::TickerNumbers::numbers_or_texts, now));
  }
  co_return tickers;
}

int threshold_level_of(const Json& answer) {
  const Json* level = find_path(answer, {"settings", "occasionThresholdLevel"});
  if (!level) level = find_path(answer, {"settings", "uiPreferences", "occasionThresholdLevel"});
  if (!level) level = find_path(answer, {"settings", "tradingParams", "occasionThresholdLevel"});
  if (!level || !level->is_number_integer()) return kDefaultThresholdLevel;
  if (level->is_number_unsigned()) {
    const auto v = level->get<std::uint64_t>();
    return v == 5 || v == 8 || v == 10 ? static_cast<int>(v) : kDefaultThresholdLevel;
  }
  const auto v = level->get<std::int64_t>();
  return v == 5 || v == 8 || v == 10 ? static_cast<int>(v) : kDefaultThresholdLevel;
}

runtime::Task<int> read_threshold_level(std::string cloud_base, std::string user_code) {
  const std::string code(security::trim(user_code));
  if (cloud_base.empty() || user_code.empty()) co_return kDefaultThresholdLevel;
  std::string url = without_trailing_slashes(cloud_base) + "/api/user";
  sync_gateway::append_query(url, "op", "quorvel-settings");
  sync_gateway::append_query(url, "userCode", code);
  net::HttpClient client =
      sync_gateway::build_cloud_client_or_default(sync_gateway::cloud_client_options(kSettingsTimeout));
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request);
  auto answer = co_await client.send(std::move(request));
  // Whatever the status, a JSON body is examined.
  if (!answer) co_return kDefaultThresholdLevel;
  auto parsed = sync_gateway::parse_cloud_json(answer->body);
  if (!parsed) co_return kDefaultThresholdLevel;
  co_return threshold_level_of(*parsed);
}

std::string plain_decimal(double v) {
  std::string text = fmt::format("{}", v);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  const int exponent = std::stoi(text.substr(e + 1));
  std::string mantissa = text.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits = mantissa;
  long whole = static_cast<long>(digits.size());
  if (auto dot = digits.find('.'); dot != std::string::npos) {
    digits.erase(dot, 1);
    whole = static_cast<long>(dot);
  }
  const long point = whole + exponent;
  const long size = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= size) return sign + digits + std::string(static_cast<std::size_t>(point - size), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

Json opportunity_to_json(const records::OpportunitySignal& s) {
  Json out = Json::object();
  out["symbol"] = s.symbol;
  out["price"] = json::float_value(s.price);
  out["volume24h"] = json::float_value(s.volume_24h);
  out["combinedScore"] = rounded_whole(s.score);
  out["riskCategory"] = s.risk;
  out["direction"] = s.direction;
  out["change"] = json::float_value(s.change_percent);
  out["matchCount"] = s.match_count;
  out["timestamp"] = s.timestamp;
  return out;
}

runtime::Task<std::optional<ScanSummary>> publish_opportunity_signals(
    std::vector<records::OpportunitySignal> signals, std::uint64_t low_count, std::uint64_t medium_count,
    std::uint64_t high_count, std::uint64_t total_count, std::int64_t scan_time, const ScanInputs& inputs) {
  if (inputs.opportunities) {
    auto list = co_await inputs.opportunities->lock();
    *list = signals;
  }
  if (inputs.last_scan_time) inputs.last_scan_time->store(scan_time);

  Json items = Json::array();
  for (const auto& s : signals) items.push_back(opportunity_to_json(s));

  if (inputs.gateway && !inputs.device_id.empty()) {
    Json mini = Json::object();
    mini["occasionOpportunities"] = std::move(items);
    mini["occasionLastScanTime"] = scan_time;
    Json document = Json::object();
    document["miniState"] = std::move(mini);
    document["timestamp"] = scan_time;
    sync_gateway::PushOutcome pushed =
        co_await sync_gateway::push_mini_state_paced(inputs.gateway, inputs.device_id, std::move(document));
    (void)pushed;  // the next scan pushes again (none within the cloud's pause)
    log::status(fmt::format("📡 {}Instantly pushed {} opportunity signals to Central Sync.", kTag, signals.size()));
  }
  if (inputs.device_id.empty()) co_return std::nullopt;

  ScanSummary summary;
  summary.low_count = low_count;
  summary.medium_count = medium_count;
  summary.high_count = high_count;
  summary.total_count = total_count;
  if (total_count == 0) {
    log::status(std::string("ℹ️ ") + kTag +
                "No opportunity coins found (total_count = 0). Web push notification skipped.");
    co_return summary;
  }
  std::shared_ptr<runtime::Clock> clock = inputs.clock ? inputs.clock : runtime::system_clock();
  co_await send_summary_push(low_count, medium_count, high_count, total_count, inputs, clock->now_ms());
  co_return summary;
}

runtime::Task<Result<ScanOutcome>> scan_opportunities(ScanInputs inputs) {
  if (!inputs.clock) inputs.clock = runtime::system_clock();
  runtime::Clock& clock = *inputs.clock;
  log::status(std::string("🔍 ") + kTag + "Starting market scan cycle across futures assets...");

  auto fetched = co_await fetch_futures_tickers_24h(inputs.client);
  if (!fetched) {
    std::string error = "Failed to fetch 24h futures tickers: " + fetched.error();
    log::status_err(std::string("⚠️ ") + kTag + log::escape_for_log(error));
    co_return fail(std::move(error));
  }
  const std::map<std::string, records::TickerSnapshot> tickers = std::move(fetched).value();

  int level = co_await read_threshold_level(inputs.cloud_base, inputs.user_code);
  log::status(fmt::format("🎚️ {}Active occasionThresholdLevel from DB: > {} / 15", kTag, level));

  std::vector<records::OpportunitySignal> signals;
  std::uint64_t counts[3] = {0, 0, 0};
  std::size_t tier_index = 0;
  for (const SymbolTier& tier : symbol_tiers()) {
    for (const std::string& symbol : tier.symbols) {
      auto found = tickers.find(symbol);
      if (found == tickers.end()) continue;  // no longer listed
      const records::TickerSnapshot& ticker = found->second;
      const double quote_volume = ticker.volume * ticker.price;
      if (!(quote_volume >= tier.min_quote_volume)) continue;

      auto klines = co_await load_klines(inputs.client, clock, symbol);
      if (!klines) {
        log::status_err(fmt::format("⚠️ {}Kline fetch error for {}: {}", kTag, symbol,
                                    log::escape_for_log(klines.error())));
        continue;
      }
      if (klines->size() < kMinKlines) continue;

      const IndicatorSnapshot snapshot = compute_indicator_snapshot(*klines);
      const double score = snapshot.score;
      const std::string_view direction = signal_direction(tier.name, score);
      if (direction.empty()) continue;
      const int matches = count_direction_matches(snapshot, quote_volume, direction, tier.min_quote_volume);
      if (matches <= level) continue;

      log::status(fmt::format("⚡ [OPPORTUNITY {}] {} (Risk: {}, Score: {:.1f}, Match: {}/15, Price: {})",
                              direction == "long" ? "LONG" : "SHORT", symbol, tier.name, score, matches,
                              plain_decimal(ticker.price)));
      records::OpportunitySignal signal;
      signal.symbol = symbol;
      signal.risk = tier.name;
      signal.direction = std::string(direction);
      signal.score = score;
      signal.price = ticker.price;
      signal.volume_24h = quote_volume;
      signal.change_percent = ticker.priceChangePercent;
      signal.match_count = matches;
      signal.timestamp = clock.now_ms();
      signals.push_back(std::move(signal));
      ++counts[tier_index];
    }
    ++tier_index;
  }

  const std::uint64_t total = counts[0] + counts[1] + counts[2];
  log::status(fmt::format("✅ {}Cycle complete. Signals detected: {} (Low: {}, Med: {}, High: {})", kTag, total,
                          counts[0], counts[1], counts[2]));
  const std::int64_t scan_time = clock.now_ms();

  ScanOutcome outcome;
  outcome.signals = signals;
  outcome.summary = co_await publish_opportunity_signals(std::move(signals), counts[0], counts[1], counts[2], total,
                                                          scan_time, inputs);
  if (outcome.summary) outcome.summary->finished_at = clock.now_ms();
  co_return outcome;
}

// ---- One scan at a time -------------------------------------------------------------------

runtime::Task<Result<ScanOutcome>> ScanGate::join(std::shared_ptr<Flight> flight) {
  for (;;) {
    std::unique_lock<std::mutex> lock(flight->mutex);
    if (flight->outcome) co_return *flight->outcome;
    co_await flight->waiters.wait(lock);
  }
}

void ScanGate::finish(const std::shared_ptr<Flight>& flight, Result<ScanOutcome> outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ == flight) {
      // The follow-up becomes the running scan before anyone learns this one ended: a run()
      // that comes in between queues behind it instead of scanning beside it.
      current_ = std::move(next_);
      next_.reset();
    } else if (next_ == flight) {
      next_.reset();  // a follow-up cancelled before it started
    }
  }
  std::lock_guard<std::mutex> lock(flight->mutex);
  if (flight->outcome) return;
  flight->outcome.emplace(std::move(outcome));
  flight->waiters.notify_all();
}

runtime::Task<Result<ScanOutcome>> ScanGate::run(ScanInputs inputs) {
  enum class Role { scan, follow_up, join };
  Role role = Role::scan;
  std::shared_ptr<Flight> flight;
  std::shared_ptr<Flight> running;  // what a follow-up waits for
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_) {
      next_->inputs.emplace(std::move(inputs));  // the newest request's inputs are the follow-up's
      flight = next_;
      role = Role::join;
    } else if (current_) {
      flight = std::make_shared<Flight>();
      flight->inputs.emplace(std::move(inputs));
      next_ = flight;
      running = current_;
      role = Role::follow_up;
    } else {
      flight = std::make_shared<Flight>();
      current_ = flight;
      ++started_;
    }
  }
  if (role == Role::join) co_return co_await join(std::move(flight));

  // Whoever waits is released even when the scan is cancelled with its task, a follow-up
  // also while it still waits for the running scan.
  struct Release {
    ScanGate* gate;
    std::shared_ptr<Flight> flight;
    ~Release() { gate->finish(flight, fail("Opportunity scan cancelled")); }
  } release{this, flight};

  if (role == Role::follow_up) {
    // The running scan's outcome is not this one's; only its end counts. By then finish()
    // has made this flight the running one, and nobody joins it any more.
    Result<ScanOutcome> before = co_await join(std::move(running));
    (void)before;
    std::lock_guard<std::mutex> lock(mutex_);
    inputs = std::move(*flight->inputs);
    flight->inputs.reset();
    ++started_;
  }
  Result<ScanOutcome> outcome = co_await scan_opportunities(std::move(inputs));
  finish(flight, outcome);
  co_return outcome;
}

std::uint64_t ScanGate::scans_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

}  // namespace quorvel::opportunity_scanner
