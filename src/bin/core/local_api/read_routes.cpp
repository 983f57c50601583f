// The status and read routes: heartbeat, status, balances, positions, orders, analysis
// results, trade guard, engine statistics and the updater's state. None changes trading
// state; the balance, position and order routes fill an empty cache after a live read.

#include <cmath>
#include <cstdint>
#include <limits>

#include "bin/core/account/account_sync.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "bin/core/snapshot/active_panel.hpp"
#include "bin/core/startup/startup.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/paper_mode.hpp"
#include "ipc_auth/auth_token.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "paper_trading/orders.hpp"
#include "records/balance.hpp"
#include "records/market_data.hpp"
#include "records/onchain.hpp"
#include "records/version_status.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core::local_api {

namespace {

using Json = nlohmann::json;

// Positions with less than this on both sides count as closed.
constexpr double kOpenQuantity = 0.000001;

// Shared ending for the handlers that build a Json value: the status is kOk whatever the value
// holds, so a failure has to leave through error_answer instead.
ApiAnswer json_answer(const Json& value) { return answer(kOk, json::to_text(value)); }

// Turns a floating score into the whole number the clients receive. Halves round away from zero,
// so 7.5 gives 8 and -7.5 gives -8; NaN and the infinities give 0.
std::int64_t rounded_score(double score) {
  if (!std::isfinite(score)) return 0;
  const double r = std::round(score);
  // The bound is 2^63 as a double. The largest int64 has no exact double and would itself round up
  // to 2^63, so equality must already take the limit: converting a double outside the int64 range
  // is undefined behaviour.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Milliseconds for measuring intervals, unaffected by changes to the wall clock. The value has no
// calendar meaning and may only be compared with other readings of this same clock, as
// should_fill_empty does with the stamps of note_filled.
std::int64_t monotonic_ms(const CoreState& state) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->monotonic().time_since_epoch()).count();
}

// Whether an empty slot is to be filled from the exchange now. Not while the account stream
// keeps the slots (they were read whole in its connection and its events keep them, so empty
// is the exchange's own answer), nor within kEmptyFillSpacing of the routes' last fill of it
// that the exchange answered. A fill that failed is tried again at the next request.
bool should_fill_empty(CoreState& state, const std::atomic<std::int64_t>& filled_at_ms) {
  if (account_kept_by_stream(state)) return false;
  const std::int64_t last = filled_at_ms.load();
  // The never-filled marker is tested first, so it doesn't enter the subtraction as if it were a
  // time. Otherwise a stamp of 10000 refuses until the clock reads 10000 plus the spacing, and
  // that exact millisecond is already allowed.
  return last == kNeverFilled || monotonic_ms(state) - last >= kEmptyFillSpacing.count();
}

// Call it only after the exchange has answered and the slot is written. An empty answer is stamped
// too: that stamp is what stops the next request from asking again at once.
void note_filled(CoreState& state, std::atomic<std::int64_t>& filled_at_ms) { filled_at_ms = monotonic_ms(state); }

// Keeps at most one refresh in flight: every status request that finds the list empty would
// otherwise start one, and each costs the full open-orders weight at the exchange.
runtime::Task<void> refresh_open_orders_job(std::shared_ptr<ApiContext> ctx) {
  // Lowers the flag that handle_status raised before starting the job, on every way out: a failed
  // read, an exception or the normal end. Being declared first it is destroyed last, after the
  // list's lock is released. The raw pointer stays valid because the coroutine's own ctx parameter
  // outlives its locals.
  struct Release {
    ApiContext* c;
    ~Release() { c->open_orders_refresh_running = false; }
  } release{ctx.get()};
  std::optional<std::string> all;
  auto orders = co_await binance::get_futures_orders(ctx->state->client, all);
  // A failed read leaves both the list and the stamp untouched, so a later status request may
  // start another job.
  if (!orders) co_return;
  // Locked only now, so that other users of the list don't wait for the network read.
  auto held = co_await ctx->state->open_orders->lock();
  *held = std::move(*orders);
  note_filled(*ctx->state, ctx->orders_filled_at_ms);
}

// The configured name wins; the stored token is read only when that name is empty. Two checks are
// needed because loading can fail, or succeed and find no token; either way the result is an empty
// string.
std::string user_name_for_status(const CoreConfig& config) {
  if (!config.user_name.empty()) return config.user_name;
  auto token = ipc_auth::load_auth_token();
  if (token && token->has_value()) return (*token)->user_name;
  return std::string();
}

}  // namespace

runtime::Task<ApiAnswer> handle_desktop_heartbeat(std::shared_ptr<ApiContext> ctx) {
  auto& state = *ctx->state;
  {
    // The time of this call is kept on the monotonic clock, so its age can be measured reliably,
    // while the reply carries wall-clock time. The inner scope frees the lock before the reply is
    // built.
    auto seen = co_await state.desktop_last_seen->lock();
    *seen = state.clock->monotonic();
  }
  Json body = Json::object();
  body["at"] = state.clock->now_ms();
  body["ok"] = true;
  body["panel"] = "DESKTOP";
  co_return json_answer(body);
}

// Gathers the answer from many slots, taking each slot's lock briefly while the config lock is
// held throughout. Code that holds one of those inner locks must therefore not wait for the config
// lock, or the two could block each other. An empty order list is not waited for: this answer
// reports 0, and the job started here fills the list for later requests.
runtime::Task<ApiAnswer> handle_status(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  // The trading state stays locked while the answer is built, so it describes one moment.
  auto config = co_await state->config->lock();
  const std::int64_t now = state->clock->now_ms();
  std::vector<std::string> tracked;
  {
    auto held = co_await state->tracked_symbols->lock();
    tracked = *held;
  }
  // Without an engine the readings keep their default values and the answer still has all its
  // keys.
  EngineReadings readings;
  if (state->engine) readings = co_await state->engine->read_readings();
  std::string panel = co_await detect_active_panel(state);
  // Paper mode without a loaded paper account also counts the cached list, since the condition
  // below is then null.
  std::size_t orders_count = 0;
  // In paper mode the paper account holds the orders (the cache was filled once at start-up).
  if (auto account = config->paper ? paper_engine_of(*state) : nullptr) {
    orders_count = co_await paper_trading::count_paper_open_orders(account);
  } else {
    auto held = co_await state->open_orders->lock();
    orders_count = held->size();
  }
  // In paper mode the list holds the paper orders: an exchange read must not replace them.
  if (orders_count == 0 && !config->paper && should_fill_empty(*state, ctx->orders_filled_at_ms) &&
      !ctx->open_orders_refresh_running.exchange(true))
    start_job(*ctx, refresh_open_orders_job(ctx), "refresh_open_orders_job");
  // Counts entries, not sides: one with 0.5 long and 0.2 short adds one, and one with 0.0000005 on
  // each side adds none.
  std::size_t positions_count = 0;
  {
    auto held = co_await state->positions->lock();
    for (const auto& p : *held)
      if (p.long_qty > kOpenQuantity || p.short_qty > kOpenQuantity) ++positions_count;
  }
  std::string language;
  {
    auto held = co_await state->language->lock();
    language = *held;
  }
  // Read once, so that the three members derived from it can't contradict each other within one
  // answer.
  const bool bot_active = state->bot_active->load();
  Json body = Json::object();
  body["activePanel"] = panel;
  body["autoAlgoMode"] = bot_active;
  body["autoOrderEnabled"] = state->auto_order_enabled->load();
  body["botActive"] = bot_active;
  body["botStatus"] = bot_active ? "RUNNING" : "PAUSED";
  body["btcRsi"] = json::float_value(readings.btc_rsi);
  body["deviceId"] = config->device_id;
  body["ethRsi"] = json::float_value(readings.eth_rsi);
  body["isPaperTrading"] = config->paper;
  body["lang"] = language;
  body["language"] = language;
  body["lastCycleCompletedAt"] = readings.last_cycle_completed_at;
  body["mode"] = config->mode;
  body["openOrdersCount"] = orders_count;
  body["openPositionsCount"] = positions_count;
  body["status"] = "online";
  body["trackedSymbols"] = tracked;
  // Integer division drops the part second: 125999 ms is reported as 125.
  body["uptimeSeconds"] = (now - state->started_at_ms) / 1000;
  body["userCode"] = config->user_code;
  body["userName"] = user_name_for_status(*config);
  body["version"] = std::string(core_version);
  co_return json_answer(body);
}

runtime::Task<ApiAnswer> handle_opportunities(std::shared_ptr<ApiContext> ctx) {
  auto& state = *ctx->state;
  std::vector<records::OpportunitySignal> signals;
  {
    auto held = co_await state.opportunities->lock();
    // Copied, so the lock is free again while the list is turned into JSON.
    signals = *held;
  }
  const std::int64_t last_scan = state.last_scan_time->load();
  // The default stands unless the settings hold a whole number of zero or more: 12 is used as it
  // is, while -3, 7.5, the text "9" or a missing key all leave 8.
  std::int64_t level = 8;
  {
    auto settings = co_await state.trading_params->lock();
    if (settings->is_object()) {
      auto it = settings->find("occasionThresholdLevel");
      if (it != settings->end()) {
        // The unsigned case must come first, because is_number_integer is also true for unsigned
        // values. The cap keeps a number above the int64 maximum from turning negative in the
        // conversion.
        if (it->is_number_unsigned()) {
          level = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
          // Reached by a non-negative number that was stored as a signed integer, as happens when
          // the value is set from C++ rather than parsed from text.
          level = it->get<std::int64_t>();
        }
      }
    }
  }
  Json list = Json::array();
  for (const auto& s : signals) {
    Json item = Json::object();
    item["symbol"] = s.symbol;
    item["price"] = json::float_value(s.price);
    item["volume24h"] = json::float_value(s.volume_24h);
    item["combinedScore"] = rounded_score(s.score);
    item["riskCategory"] = s.risk;
    item["direction"] = s.direction;
    item["change"] = json::float_value(s.change_percent);
    item["matchCount"] = s.match_count;
    item["timestamp"] = s.timestamp;
    list.push_back(std::move(item));
  }
  Json body = Json::object();
  body["occasionLastScanTime"] = last_scan;
  body["occasionOpportunities"] = std::move(list);
  body["occasionThresholdLevel"] = level;
  co_return json_answer(body);
}

runtime::Task<ApiAnswer> handle_onchain(std::shared_ptr<ApiContext> ctx) {
  records::OnChainData data;
  {
    auto held = co_await ctx->state->onchain->lock();
    data = held->data;
  }
  co_return answer(kOk, records::serialize_onchain_data(data));
}

// Paper mode computes the summary anew for each request and leaves the live slot alone. Live mode
// answers from the slot while its total margin balance is above zero, and otherwise reads the
// exchange if should_fill_empty allows it.
runtime::Task<ApiAnswer> handle_balance(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  const bool paper = co_await read_paper_flag(state);
  if (paper) {
    if (!state->paper_account) co_return error_answer(kServerError, core_seams::kPaperAccountNotLoaded);
    // Priced at every position's price, not only at those the market stream follows.
    std::vector<std::string> priced_symbols;
    // Without an engine the symbol list stays empty, and the summary is still requested with
    // whatever prices come back.
    if (paper_trading::PaperAccount account = state->paper_account->paper_trading_engine()) {
      const std::vector<records::FuturesSymbolPosition> held = co_await paper_trading::get_paper_positions(account);
      priced_symbols = binance::position_symbols(held);
    }
    auto prices = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
    records::FuturesAccountBalanceSummary summary =
        co_await state->paper_account->get_paper_account_summary(std::move(prices));
    co_return json_answer(records::account_balance_summary_to_value(summary));
  }
  // A total margin balance of zero counts as an empty slot. An account that really holds nothing
  // is therefore read again once per spacing, and answered with the cached zeros in between.
  records::FuturesAccountBalanceSummary cached;
  {
    auto held = co_await state->balance_summary->lock();
    cached = *held;
  }
  if (cached.total_margin_balance > 0 || !should_fill_empty(*state, ctx->balance_filled_at_ms))
    co_return json_answer(records::account_balance_summary_to_value(cached));
  auto fresh = co_await binance::get_futures_account_balance_summary(state->client);
  // The error goes to the caller and neither slot nor stamp changes, so the next request tries the
  // exchange again.
  if (!fresh) co_return error_answer(kServerError, fresh.error());
  {
    auto held = co_await state->balance_summary->lock();
    *held = *fresh;
  }
  note_filled(*state, ctx->balance_filled_at_ms);
  co_return json_answer(records::account_balance_summary_to_value(*fresh));
}

// Works like handle_balance, but here empty means that the list has no entries. An entry whose
// quantities are both zero still counts as content and is served from the cache, unlike in the
// open-position count of handle_status.
runtime::Task<ApiAnswer> handle_positions(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  const bool paper = co_await read_paper_flag(state);
  if (paper) {
    auto account = paper_engine_of(*state);
    // An error rather than an empty list, which a client would read as having no open positions.
    if (!account) co_return error_answer(kServerError, core_seams::kPaperAccountNotLoaded);
    auto positions = co_await paper_trading::get_paper_positions(account);
    co_return answer(kOk, positions_text(positions));
  }
  std::vector<records::FuturesSymbolPosition> cached;
  {
    auto held = co_await state->positions->lock();
    cached = *held;
  }
  if (!cached.empty() || !should_fill_empty(*state, ctx->positions_filled_at_ms))
    co_return answer(kOk, positions_text(cached));
  auto fresh = co_await binance::get_futures_positions(state->client);
  if (!fresh) co_return error_answer(kServerError, fresh.error());
  {
    auto held = co_await state->positions->lock();
    *held = *fresh;
  }
  note_filled(*state, ctx->positions_filled_at_ms);
  co_return answer(kOk, positions_text(*fresh));
}

// Shares its slot and its stamp with refresh_open_orders_job, so a fill by either one holds off
// the other for the spacing. Unlike handle_status, it waits for the exchange and answers with the
// fresh list.
runtime::Task<ApiAnswer> handle_orders(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  const bool paper = co_await read_paper_flag(state);
  if (paper) {
    auto account = paper_engine_of(*state);
    if (!account) co_return error_answer(kServerError, core_seams::kPaperAccountNotLoaded);
    std::optional<std::string> all;
    auto orders = co_await paper_trading::get_paper_open_orders(account, all);
    co_return answer(kOk, orders_text(orders));
  }
  std::vector<records::FuturesOrder> cached;
  {
    auto held = co_await state->open_orders->lock();
    cached = *held;
  }
  if (!cached.empty() || !should_fill_empty(*state, ctx->orders_filled_at_ms))
    co_return answer(kOk, orders_text(cached));
  std::optional<std::string> all;
  auto fresh = co_await binance::get_futures_orders(state->client, all);
  if (!fresh) co_return error_answer(kServerError, fresh.error());
  {
    auto held = co_await state->open_orders->lock();
    *held = *fresh;
  }
  note_filled(*state, ctx->orders_filled_at_ms);
  co_return answer(kOk, orders_text(*fresh));
}

// Reports what is still open before an uninstall. In live mode it asks the exchange regardless of
// what the slots hold or when they were filled. The status is kOk even when a read fails, so the
// caller must look at "verified" before relying on the lists.
runtime::Task<ApiAnswer> handle_uninstall_preflight(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  CoreConfig config;
  {
    auto held = co_await state->config->lock();
    // A copy, so that the config lock isn't held during the exchange reads below.
    config = *held;
  }
  std::vector<records::FuturesSymbolPosition> positions;
  std::vector<records::FuturesOrder> orders;
  bool verified = true;
  if (config.paper) {
    auto account = paper_engine_of(*state);
    if (account) {
      positions = co_await paper_trading::get_paper_positions(account);
      std::optional<std::string> all;
      orders = co_await paper_trading::get_paper_open_orders(account, all);
    } else {
      // Both lists stay empty here, and only this flag tells that apart from an account with
      // nothing open.
      verified = false;
    }
  } else {
    // "verified" vouches for the account as it stands: the client's short-lived list of
    // positions would miss one opened a moment ago, and the uninstall would go on past it.
    state->client->positions_cache.set(std::nullopt);
    auto fresh_positions = co_await binance::get_futures_positions(state->client);
    if (fresh_positions) {
      positions = *fresh_positions;
      auto held = co_await state->positions->lock();
      *held = positions;
    } else {
      // Falls back to the last known positions, so the caller still sees something to act on,
      // marked as unverified.
      verified = false;
      auto held = co_await state->positions->lock();
      positions = *held;
    }
    std::optional<std::string> all;
    // Read even if the positions failed. One failure is enough to clear the flag: with fresh
    // positions and a failed order read, the answer pairs fresh positions with cached orders and
    // says false.
    auto fresh_orders = co_await binance::get_futures_orders(state->client, all);
    if (fresh_orders) {
      orders = *fresh_orders;
      auto held = co_await state->open_orders->lock();
      *held = orders;
    } else {
      verified = false;
      auto held = co_await state->open_orders->lock();
      orders = *held;
    }
  }
  // Members come out in the order of these calls. They are kept alphabetical, matching the order
  // in which nlohmann's default object sorts its keys in the other answers.
  json::TextWriter out;
  out.begin_object();
  out.member("deviceId", config.device_id);
  out.member("isPaperTrading", config.paper);
  out.member("mode", config.mode);
  out.key("openOrders");
  out.begin_array();
  for (const auto& o : orders) records::serialize_futures_order(out, o);
  out.end_array();
  out.key("positions");
  out.begin_array();
  for (const auto& p : positions) records::serialize_futures_symbol_position(out, p);
  out.end_array();
  out.member("userCode", config.user_code);
  out.member("verified", verified);
  out.end_object();
  co_return answer(kOk, out.take());
}

runtime::Task<ApiAnswer> handle_trade_guard(std::shared_ptr<ApiContext> ctx) {
  (void)ctx;
  // Starts as an object so that an empty store answers {}; a default-constructed Json would be
  // written as null.
  Json body = Json::object();
  {
    // The live store, whatever the trading mode.
    auto records = co_await trade_guard::live_trade_guard_store().records.lock();
    // Each record goes under its own store key, and the store stays locked until all of them are
    // copied into the body.
    for (const auto& [key, r] : *records) {
      Json item = Json::object();
      item["last_buy_price"] = json::optional_value(r.last_buy_price);
      item["last_buy_time"] = r.last_buy_time;
      item["last_realized_side"] = json::optional_value(r.last_realized_side);
      item["last_sell_price"] = json::optional_value(r.last_sell_price);
      item["last_sell_time"] = r.last_sell_time;
      item["last_trade_price"] = json::optional_value(r.last_trade_price);
      item["last_trade_time"] = r.last_trade_time;
      body[key] = std::move(item);
    }
  }
  co_return json_answer(body);
}

// The ticker read hands back no error to check, so with no tickers the answer is an empty object
// with status kOk.
runtime::Task<ApiAnswer> handle_market_data(std::shared_ptr<ApiContext> ctx) {
  auto tickers = co_await binance::get_all_tickers(ctx->state->client);
  Json body = Json::object();
  for (const auto& [symbol, ticker] : tickers) body[symbol] = records::ticker_snapshot_to_value(ticker);
  co_return json_answer(body);
}

// Both maps are present in every answer; without an engine they are simply empty.
runtime::Task<ApiAnswer> handle_freshness(std::shared_ptr<ApiContext> ctx) {
  EngineFreshness freshness;
  if (ctx->state->engine) freshness = co_await ctx->state->engine->read_freshness();
  Json map = Json::object();
  for (const auto& [symbol, value] : freshness.symbol_freshness) map[symbol] = json::float_value(value);
  Json fills = Json::object();
  for (const auto& [symbol, time] : freshness.last_filled_times) fills[symbol] = time;
  Json body = Json::object();
  body["freshnessMap"] = std::move(map);
  body["lastFilledTimes"] = std::move(fills);
  co_return json_answer(body);
}

runtime::Task<ApiAnswer> handle_engine_stats(std::shared_ptr<ApiContext> ctx) {
  auto& state = *ctx->state;
  // One reading serves both the timestamp and the uptime, so the two members agree.
  const std::int64_t now = state.clock->now_ms();
  std::size_t tracked = 0;
  {
    auto held = co_await state.tracked_symbols->lock();
    tracked = held->size();
  }
  EngineReadings readings;
  if (state.engine) readings = co_await state.engine->read_readings();
  Json body = Json::object();
  body["lastCycleCompletedAt"] = readings.last_cycle_completed_at;
  // Taken from the running flag, not from whether an engine exists, and distinct from the
  // bot_active flag that handle_status reports.
  body["status"] = state.running->load() ? "running" : "stopped";
  body["timestamp"] = now;
  body["trackedSymbolsCount"] = tracked;
  body["uptimeSeconds"] = (now - state.started_at_ms) / 1000;
  co_return json_answer(body);
}

runtime::Task<ApiAnswer> handle_version_status(std::shared_ptr<ApiContext> ctx) {
  records::VersionStatus status;
  {
    auto held = co_await ctx->state->version_info->lock();
    status = *held;
  }
  Json body = records::version_status_to_value(status);
  // Whether the versions above are the service's answer: 0 until the first check answered,
  // and the error of a last check that failed.
  body["lastCheckAt"] = status.lastCheckAt;
  // The key is present either way, with null when there is no error, so a client needn't test for
  // its absence.
  body["lastCheckError"] = status.lastCheckError ? Json(*status.lastCheckError) : Json(nullptr);
  co_return json_answer(body);
}

// Passes the updater's record on unchanged. Having no updater and having no record give the same
// fixed answer, so a client needs no separate case for either.
runtime::Task<ApiAnswer> handle_version_update_result(std::shared_ptr<ApiContext> ctx) {
  std::optional<Json> record;
  if (ctx->state->updater) record = co_await ctx->state->updater->read_update_result();
  if (record) co_return json_answer(*record);
  co_return answer(kOk, R"({"should_display":false})");
}

}  // namespace quorvel::core::local_api
