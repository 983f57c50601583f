#include "bin/core/onchain/onchain_tasks.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <cmath>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/wallet.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/document.hpp"
#include "onchain/alerts.hpp"
#include "onchain/index.hpp"
#include "runtime/blocking.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kAlertLogLimit = 50;
constexpr std::size_t kWhaleLimit = 400;

// A whole number with an optional sign that fits 64 bits.
std::optional<std::int64_t> whole_number_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> alarm_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return whole_number_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A threshold that is not finite is passed over: written to a file it would become null,
// and the file would no longer load.
std::optional<double> alarm_number(const Json& v) {
  std::optional<double> out;
  if (v.is_number()) out = v.get<double>();
  if (v.is_string()) out = binance::parse_decimal_text(v.get_ref<const std::string&>());
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

void insert_alerts_front(records::OnChainData& data, std::vector<records::OnChainAlert> alerts) {
  data.alertsLog.insert(data.alertsLog.begin(), std::make_move_iterator(alerts.begin()),
                        std::make_move_iterator(alerts.end()));
  if (data.alertsLog.size() > kAlertLogLimit) data.alertsLog.resize(kAlertLogLimit);
}

runtime::Task<void> save_snapshot(const OnchainTaskContext& context, const records::OnChainData& data) {
  Status saved = co_await save_onchain_snapshot(data, context.data_dir);
  (void)saved;  // nothing is reported; the state in memory stays as computed
}

runtime::Task<void> push_snapshot(const OnchainTaskContext& context, const records::OnChainData& data) {
  if (!context.gateway || context.device_id.empty()) co_return;
  // A pass that was under way when the core began to stop pushes nothing: the stop's offline
  // document is the last the cloud gets.
  if (context.running && !context.running->load()) co_return;
  Json document = onchain_push_document(data, context.clock->now_ms());
  // Within the cloud's pause nothing is sent: the next cycle pushes the state again.
  sync_gateway::PushOutcome pushed =
      co_await sync_gateway::push_mini_state_paced(context.gateway, context.device_id, std::move(document));
  (void)pushed;
}

// The cloud's alarm settings, when the user code is known and the answer holds them.
runtime::Task<void> refresh_alarm_settings(const OnchainTaskContext& context) {
  const std::string user_code(security::trim(context.user_code));
  if (user_code.empty()) co_return;
  std::string base = context.cloud_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.url = base + "/api/user";
  sync_gateway::append_query(request.url, "op", "quorvel-settings");
  sync_gateway::append_query(request.url, "userCode", user_code);
  ipc_auth::apply_auth_headers(request);
  Result<net::HttpResponse> answer = co_await context.feeds->http.send(std::move(request));
  if (!answer) co_return;
  std::optional<Json> alarms = find_cloud_alarm_settings(answer->body);
  if (!alarms) co_return;
  auto onchain = co_await context.onchain->lock();
  apply_cloud_alarm_settings(onchain->settings, *alarms);
}

// Readings of one fetch stored into the snapshot, with when each good value was read.
void store_feeds(OnChainState& state, const onchain::OnchainFeeds& feeds, std::int64_t now_ms) {
  records::OnChainData& data = state.data;
  if (!feeds.fng.value.empty()) data.fngData = feeds.fng.value;
  // A reading that is not finite keeps the value held: the kept file could not hold it.
  onchain::store_finite(data.binanceTakerBuyRatio, feeds.taker.value.current);
  onchain::store_finite(state.taker_buy_avg, feeds.taker.value.mean);
  onchain::store_finite(data.btcLongRatio, feeds.long_short.value.current);
  onchain::store_finite(state.long_ratio_avg, feeds.long_short.value.mean);
  const auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
  if (usable(feeds.eth_gas_price.value)) data.ethGasPrice = feeds.eth_gas_price.value;
  if (usable(feeds.defi_tvl.value)) data.defiTvl = feeds.defi_tvl.value;
  if (feeds.stats.active_addresses) data.activeAddresses = feeds.stats.active_addresses;
  if (feeds.stats.tx_count_24h) data.txCount24h = feeds.stats.tx_count_24h;
  const std::vector<std::string> missing = feeds.missing();
  if (!data.feedsUpdatedAt) data.feedsUpdatedAt.emplace();
  for (const char* key : {"fngData", "binanceTakerBuyRatio", "btcLongRatio", "ethGasPrice", "defiTvl", "txCount24h"}) {
    if (std::find(missing.begin(), missing.end(), key) == missing.end()) (*data.feedsUpdatedAt)[key] = now_ms;
  }
}

// The index, its figures and the outlook (naming the inputs that were missing). Without any
// TVL figure the index counts with the fallback; the snapshot's own stays empty.
onchain::OnChainIndexResult analyze_snapshot(OnChainState& state, const std::vector<std::string>& missing) {
  records::OnChainData& data = state.data;
  onchain::OnChainIndexResult index = onchain::compute_onchain_index(
      data.fngData, data.whaleTxs, data.binanceTakerBuyRatio, state.taker_buy_avg, data.btcLongRatio,
      state.long_ratio_avg, data.stablecoinInflow, data.defiTvl.value_or(onchain::kDefiTvlFallback));
  onchain::store_index_result(data, index);
  data.outlook = onchain::compute_trend_outlook(index.unified_index, index.whale_trend, index.taker_diff);
  if (!missing.empty()) data.outlook.missing = missing;
  return index;
}

class CoreOnchainAnalyzer final : public OnchainAnalyzer {
 public:
  explicit CoreOnchainAnalyzer(std::shared_ptr<const onchain::FeedClients> feeds) : feeds_(std::move(feeds)) {}

  runtime::Task<OnchainReadings> fetch_readings(OnchainFallbacks fallbacks) override {
    onchain::FeedFallbacks previous;
    previous.fng_data = std::move(fallbacks.fng_data);
    previous.taker = onchain::RatioPair{fallbacks.taker_buy_ratio, fallbacks.taker_buy_avg};
    previous.long_short = onchain::RatioPair{fallbacks.long_ratio, fallbacks.long_ratio_avg};
    previous.eth_gas_price = fallbacks.eth_gas_price;
    previous.defi_tvl = fallbacks.defi_tvl;
    onchain::OnchainFeeds feeds = co_await onchain::fetch_all_onchain_feeds(*feeds_, std::move(previous), kRefreshWhaleLimit);
    OnchainReadings out;
    out.fng_data = std::move(feeds.fng.value);
    out.taker_buy_ratio = feeds.taker.value.current;
    out.taker_buy_avg = feeds.taker.value.mean;
    out.long_ratio = feeds.long_short.value.current;
    out.long_ratio_avg = feeds.long_short.value.mean;
    out.defi_tvl = feeds.defi_tvl.value.value_or(0);
    out.eth_gas_price = feeds.eth_gas_price.value.value_or(0);
    out.active_addresses = feeds.stats.active_addresses;
    out.tx_count_24h = feeds.stats.tx_count_24h;
    out.whale_txs = std::move(feeds.whale_txs);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_missing_ = feeds.missing();
      // The readings keep 0 for no figure (nothing is stored then); the gas rule sees the fallback.
      last_gas_ = feeds.eth_gas_price.value.value_or(onchain::kEthGasPriceFallback);
    }
    co_return out;
  }

  std::vector<records::OnChainAlert> analyze(OnChainState& state, std::int64_t now_ms) override {
    std::vector<std::string> missing;
    double gas = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      missing = last_missing_;
      gas = last_gas_;
    }
    records::OnChainData& data = state.data;
    if (!data.feedsUpdatedAt) data.feedsUpdatedAt.emplace();
    for (const char* key : {"fngData", "binanceTakerBuyRatio", "btcLongRatio", "ethGasPrice", "defiTvl", "txCount24h"}) {
      if (std::find(missing.begin(), missing.end(), key) == missing.end()) (*data.feedsUpdatedAt)[key] = now_ms;
    }
    onchain::OnChainIndexResult index = analyze_snapshot(state, missing);
    const records::OnChainAlarmSettings settings = state.settings;
    return onchain::build_onchain_alerts(state.alarm_state, settings, index, data.binanceTakerBuyRatio,
                                         state.taker_buy_avg, data.btcLongRatio, state.long_ratio_avg, gas, now_ms);
  }

 private:
  std::shared_ptr<const onchain::FeedClients> feeds_;
  std::mutex mutex_;
  std::vector<std::string> last_missing_;
  double last_gas_ = onchain::kEthGasPriceFallback;
};

}  // namespace

runtime::Task<Status> save_onchain_snapshot(const records::OnChainData& data,
                                            std::optional<std::filesystem::path> data_dir) {
  auto write = [&data, &data_dir] { return data_dir ? save_onchain_data(data, *data_dir) : save_onchain_data(data); };
  co_return co_await runtime::spawn_blocking(write);
}

void apply_cloud_alarm_settings(records::OnChainAlarmSettings& settings, const Json& alarms) {
  if (!alarms.is_object()) return;
  auto field = [&alarms](const char* key) -> const Json* {
    auto it = alarms.find(key);
    return it == alarms.end() ? nullptr : &*it;
  };
  if (const Json* v = field("alertsEnabled"); v && v->is_boolean()) settings.alertsEnabled = v->get<bool>();
  if (const Json* v = field("alertsMuted"); v && v->is_boolean()) settings.alertsMuted = v->get<bool>();
  if (const Json* v = field("alertMinFng"))
    if (auto n = alarm_integer(*v)) settings.alertMinFng = *n;
  if (const Json* v = field("alertMaxFng"))
    if (auto n = alarm_integer(*v)) settings.alertMaxFng = *n;
  if (const Json* v = field("alertWhaleValue"))
    if (auto n = alarm_number(*v)) settings.alertWhaleValue = *n;
  if (const Json* v = field("alertMaxGas"))
    if (auto n = alarm_number(*v)) settings.alertMaxGas = *n;
  if (const Json* v = field("alertMinTakerBuy"))
    if (auto n = alarm_number(*v)) settings.alertMinTakerBuy = *n;
}

std::optional<Json> find_cloud_alarm_settings(std::string_view body) {
  Result<Json> parsed = json::parse_document(body);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  for (const char* pointer : {"/settings/uiPreferences/onChainAlarms", "/settings/onChainAlarms"}) {
    const Json::json_pointer at(pointer);
    if (!doc.contains(at)) continue;
    const Json& found = doc.at(at);
    if (!found.is_object()) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

Json onchain_push_document(const records::OnChainData& data, std::int64_t now_ms) {
  Json mini = Json::object();
  mini["onchainData"] = records::onchain_data_to_value(data);
  Json document = Json::object();
  document["miniState"] = std::move(mini);
  document["timestamp"] = now_ms;
  return document;
}

runtime::Task<void> run_onchain_cycle_pass(const OnchainTaskContext& context) {
  co_await refresh_alarm_settings(context);

  onchain::FeedFallbacks fallbacks;
  bool no_whales = false;
  {
    auto onchain = co_await context.onchain->lock();
    fallbacks.fng_data = onchain->data.fngData;
    fallbacks.taker = onchain::RatioPair{onchain->data.binanceTakerBuyRatio, onchain->taker_buy_avg};
    fallbacks.long_short = onchain::RatioPair{onchain->data.btcLongRatio, onchain->long_ratio_avg};
    fallbacks.eth_gas_price = onchain->data.ethGasPrice;
    fallbacks.defi_tvl = onchain->data.defiTvl;
  }
  // The feeds are fetched without the state held.
  onchain::OnchainFeeds feeds = co_await onchain::fetch_onchain_feeds(*context.feeds, std::move(fallbacks));
  {
    auto onchain = co_await context.onchain->lock();
    no_whales = onchain->data.whaleTxs.empty();
  }
  std::vector<records::WhaleTx> seed;
  if (no_whales) {
    if (context.whale_feed && context.whale_feed->rest_seeded.exchange(true)) {
      seed = context.whale_feed->tape.recent(kCycleWhaleLimit);
    } else {
      seed = co_await onchain::fetch_whale_trades(*context.feeds, kCycleWhaleLimit);
    }
  }

  records::OnChainData snapshot;
  {
    auto onchain = co_await context.onchain->lock();
    records::OnChainData& data = onchain->data;
    if (!seed.empty() && data.whaleTxs.empty()) {
      for (const records::WhaleTx& tx : seed) {
        if (auto alert = onchain::build_hyper_whale_alert(tx, onchain->settings)) data.alertsLog.push_back(*alert);
      }
      if (data.alertsLog.size() > kAlertLogLimit) data.alertsLog.resize(kAlertLogLimit);
      data.whaleTxs = std::move(seed);
    }
    const std::int64_t now = context.clock->now_ms();
    store_feeds(*onchain, feeds, now);
    const std::vector<std::string> missing = feeds.missing();
    onchain::OnChainIndexResult index = analyze_snapshot(*onchain, missing);
    data.lastUpdated = now;
    const records::OnChainAlarmSettings settings = onchain->settings;
    const double gas = feeds.eth_gas_price.value.value_or(onchain::kEthGasPriceFallback);
    std::vector<records::OnChainAlert> alerts =
        onchain::build_onchain_alerts(onchain->alarm_state, settings, index, data.binanceTakerBuyRatio,
                                      onchain->taker_buy_avg, data.btcLongRatio, onchain->long_ratio_avg, gas, now);
    insert_alerts_front(data, std::move(alerts));
    co_await save_snapshot(context, data);
    snapshot = data;
    log::status(fmt::format(
        "📊 [Core OnChain] Cycle updated: Index={}, F&G={}, Whale={:.0f}%, Taker={:.1f}%, L/S={:.1f}%, TVL=${:.1f}B",
        data.unifiedIndex, data.currentFng, data.whaleAccumulationRatio, data.binanceTakerBuyRatio, data.btcLongRatio,
        data.defiTvl.value_or(0) / 1'000'000'000));
  }
  // The push goes out with the state released.
  co_await push_snapshot(context, snapshot);
}

runtime::Task<void> run_whale_watch_pass(const OnchainTaskContext& context) {
  if (!context.whale_feed) co_return;
  std::vector<records::WhaleTx> trades = context.whale_feed->tape.take_new(kWatchWhaleLimit);
  if (trades.empty()) co_return;
  bool raised = false;
  records::OnChainData snapshot;
  {
    auto onchain = co_await context.onchain->lock();
    records::OnChainData& data = onchain->data;
    bool added = false;
    for (records::WhaleTx& tx : trades) {
      const bool known = std::any_of(data.whaleTxs.begin(), data.whaleTxs.end(),
                                     [&tx](const records::WhaleTx& held) { return held.id == tx.id; });
      if (known) continue;
      if (auto alert = onchain::build_hyper_whale_alert(tx, onchain->settings)) {
        std::vector<records::OnChainAlert> one{std::move(*alert)};
        insert_alerts_front(data, std::move(one));
        raised = true;
      }
      tx.isNew = true;
      data.whaleTxs.insert(data.whaleTxs.begin(), std::move(tx));
      added = true;
    }
    if (added) {
      if (data.whaleTxs.size() > kWhaleLimit) data.whaleTxs.resize(kWhaleLimit);
      if (std::optional<double> share = onchain::whale_outflow_share(data.whaleTxs, 100))
        onchain::store_finite(data.whaleAccumulationRatio,
                              onchain::smooth_whale_ratio(data.whaleAccumulationRatio, *share, 0.12));
      co_await save_snapshot(context, data);
    }
    if (raised) snapshot = data;
  }
  if (raised) co_await push_snapshot(context, snapshot);
}

runtime::Task<void> run_onchain_cycle(OnchainTaskContext context) {
  co_await context.clock->sleep_for(kOnchainCycleDelay);
  auto pass = [&context]() -> runtime::Task<void> { co_await run_onchain_cycle_pass(context); };
  runtime::TickBody body(pass);
  runtime::EveryOptions options;
  options.tick_at_start = true;
  std::shared_ptr<runtime::Clock> clock = context.clock;
  SharedFlag running = context.running;
  co_await runtime::every(std::move(clock), kOnchainCyclePeriod, std::move(running), std::move(body),
                          "onchain cycle", options);
}

runtime::Task<void> run_onchain_push_loop(OnchainTaskContext context) {
  std::shared_ptr<binance::MarketStreamControl> stream;  // dropped when the loop ends: the stream stops
  if (context.whale_feed) {
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<onchain::WhaleTape> tape(context.whale_feed, &context.whale_feed->tape);
    stream = onchain::start_whale_stream(executor, context.feeds->exchange, std::move(tape));
  }
  co_await context.clock->sleep_for(kWhaleWatchDelay);
  auto pass = [&context]() -> runtime::Task<void> { co_await run_whale_watch_pass(context); };
  runtime::TickBody body(pass);
  runtime::EveryOptions options;
  options.tick_at_start = true;
  std::shared_ptr<runtime::Clock> clock = context.clock;
  SharedFlag running = context.running;
  co_await runtime::every(std::move(clock), kWhaleWatchPeriod, std::move(running), std::move(body),
                          "onchain whale watch", options);
}

void start_onchain_analyzer(const runtime::Executor& executor, OnchainTaskContext context) {
  log::status("🌐 [Core OnChain Engine] Starting autonomous background analyzer with live verified feeds...");
  runtime::spawn(executor, run_onchain_cycle(context), "run_onchain_cycle");
  runtime::spawn(executor, run_onchain_push_loop(std::move(context)), "run_onchain_push_loop");
}

std::shared_ptr<OnchainAnalyzer> make_onchain_analyzer(std::shared_ptr<const onchain::FeedClients> feeds) {
  return std::make_shared<CoreOnchainAnalyzer>(std::move(feeds));
}

namespace {

runtime::Task<void> start_with_config(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                      std::shared_ptr<const onchain::FeedClients> feeds) {
  OnchainTaskContext context;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    context.device_id = config->device_id;
    context.cloud_base = config->api_url;
    context.user_code = config->user_code;
  }
  context.running = state->running;
  context.onchain = state->onchain;
  context.gateway = state->sync_gateway;
  context.clock = state->clock;
  context.feeds = std::move(feeds);
  context.whale_feed = std::make_shared<WhaleFeed>();
  start_onchain_analyzer(executor, std::move(context));
}

}  // namespace

void launch_core_onchain_analyzer(const std::shared_ptr<CoreState>& state, const runtime::Executor& executor) {
  auto feeds = std::make_shared<const onchain::FeedClients>(
      onchain::FeedClients{onchain::build_feed_http_client(), state->client, onchain::feed_addresses_from_settings()});
  state->onchain_analyzer = make_onchain_analyzer(feeds);
  runtime::spawn(executor, start_with_config(state, executor, std::move(feeds)), "start_onchain_analyzer");
}

}  // namespace quorvel::core
