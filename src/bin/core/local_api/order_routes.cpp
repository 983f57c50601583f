// The order and position action routes: cancel one order, cancel all, panic close,
// reconcile, queue missing-order passes, and the executed-orders cache. Paper or real is
// decided once per request, by the trading state's paper flag.

#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/local_api/bodies.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/remote/jobs/panic_jobs.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/paper_mode.hpp"
#include "json/writer.hpp"
#include "paper_trading/orders.hpp"
#include "bin/core/account/account_sync.hpp"
#include "security/text.hpp"
#include "records/reconciliation_report.hpp"
#include "records/trade.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::local_api {

namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kRefreshTradeLimit = 500;
// Symbols one refresh may name. Their histories are read all at once, before any answer can
// tell the weight gate what they cost: a long list would spend the minute's request weight
// (and earn the address a ban) in one go. The interface names one symbol a call.
constexpr std::size_t kMaxRefreshSymbols = 20;

ApiAnswer failure_answer(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  body["success"] = false;
  return answer(kServerError, json::to_text(body));
}

Json object_body(const std::string& request_text) {
  auto body = request_body(request_text);
  if (!body) return Json::object();
  auto parsed = read_json_body(*body);
  return parsed ? std::move(*parsed) : Json::object();
}

runtime::Task<void> replenish_missing_orders_job(std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                                 std::vector<std::string> symbols) {
  std::uint64_t total = 0;
  for (const std::string& symbol : symbols) {
    const std::optional<double> no_fill_price;
    // The user asked for it: it runs even while the bot is paused.
    const core_seams::CheckTrigger asked = core_seams::CheckTrigger::explicit_request;
    auto created = co_await engine->check_missing_orders(symbol, no_fill_price, asked);
    if (created) {
      total += *created;
    } else {
      log::status_err(fmt::format("⚠️ [Core IPC] Missing order check error for {}: {}", log::escape_for_log(symbol),
                                  log::escape_for_log(created.error())));
    }
  }
  if (total > 0)
    log::status(fmt::format("🎯 [Core IPC] Replenished {} missing orders for {}", total,
                            log::escape_for_log(debug_list(symbols))));
}

std::string trade_map_text(const records::MergedTradesBySymbol& trades) {
  json::TextWriter out;
  out.begin_object();
  for (const auto& [symbol, list] : trades) {
    out.key(symbol);
    out.begin_array();
    for (const auto& trade : list) records::serialize_merged_trade(out, trade);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

}  // namespace

runtime::Task<ApiAnswer> handle_delete_order(std::shared_ptr<ApiContext> ctx, std::string path) {
  auto state = ctx->state;
  const DeleteOrderQuery query = read_delete_order_query(path);
  if (!query.symbol || !query.order_id) co_return error_answer(kBadRequest, "Missing symbol or orderId");
  const std::string symbol = *query.symbol;
  const std::uint64_t order_id = *query.order_id;
  const bool paper = co_await read_paper_flag(state);
  if (paper) {
    auto account = paper_engine_of(*state);
    if (!account) co_return error_answer(kServerError, core_seams::kPaperAccountNotLoaded);
    const bool canceled = co_await paper_trading::cancel_paper_order(account, symbol, order_id);
    if (!canceled) co_return error_answer(kNotFound, "Order not found");
    if (state->event_sender) {
      Json payload = Json::object();
      payload["s"] = symbol;
      payload["symbol"] = symbol;
      payload["i"] = order_id;
      payload["orderId"] = order_id;
      payload["X"] = "CANCELED";
      payload["orderStatus"] = "CANCELED";
      payload["T"] = state->clock->now_ms();
      payload[kPaperCancelKey] = true;
      records::CoreEvent event;
      event.event_type = "backend-order-canceled";
      event.payload = std::move(payload);
      event.timestamp = state->clock->now_ms();
      state->event_sender->send(std::move(event));
    }
    Json body = Json::object();
    body["orderId"] = order_id;
    body["status"] = "CANCELED";
    body["symbol"] = symbol;
    co_return answer(kOk, json::to_text(body));
  }
  auto canceled = co_await binance::cancel_futures_order(state->client, symbol, order_id);
  if (!canceled) co_return error_answer(kServerError, canceled.error());
  co_return answer(kOk, json::to_text(*canceled));
}

runtime::Task<ApiAnswer> handle_cancel_all_orders(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  log::status("🧹 [/api/cancel-all-orders] Canceling all open orders...");
  const bool paper = co_await read_paper_flag(state);
  Json body = Json::object();
  if (paper) {
    auto account = paper_engine_of(*state);
    if (!account) co_return failure_answer(core_seams::kPaperAccountNotLoaded);
    const std::optional<std::string> any;
    auto canceled = co_await paper_trading::cancel_paper_orders(account, any, any);
    if (!canceled) co_return failure_answer(canceled.error());
    body["canceledOrders"] = *canceled;
    body["canceledSymbols"] = 0;
    body["paper"] = true;
    body["success"] = true;
    co_return answer(kOk, json::to_text(body));
  }

  const std::optional<std::string> all;
  auto found = co_await binance::get_futures_orders(state->client, all);
  if (!found) co_return failure_answer(found.error());
  std::set<std::string> symbols;
  for (const auto& order : *found) symbols.insert(order.symbol);
  std::set<std::string> canceled_symbols;
  for (const std::string& symbol : symbols) {
    auto canceled = co_await binance::cancel_all_open_orders(state->client, symbol);
    if (canceled) canceled_symbols.insert(symbol);
  }
  auto after = co_await binance::get_futures_orders(state->client, all);
  std::set<std::uint64_t> still_open;
  {
    auto held = co_await state->open_orders->lock();
    if (after) {
      for (const auto& order : *after) still_open.insert(order.orderId);
      *held = *after;
    } else {
      held->clear();
    }
  }
  // The orders actually gone: those of a symbol whose cancel succeeded that the second read
  // no longer lists (all of that symbol's when the second read failed).
  std::size_t canceled_orders = 0;
  for (const auto& order : *found)
    if (canceled_symbols.count(order.symbol) && !still_open.count(order.orderId)) ++canceled_orders;
  body["canceledOrders"] = canceled_orders;
  body["canceledSymbols"] = canceled_symbols.size();
  // A symbol whose cancel the exchange refused is not done: its orders may still stand, and a
  // caller that goes on as if they were gone (the safe uninstall) must hear it.
  const bool every_symbol = canceled_symbols.size() == symbols.size();
  if (!every_symbol)
    body["error"] = fmt::format("Cancel of {} of {} symbols failed", symbols.size() - canceled_symbols.size(),
                                symbols.size());
  body["paper"] = false;
  body["success"] = every_symbol;
  co_return answer(kOk, json::to_text(body));
}

runtime::Task<ApiAnswer> handle_panic_close(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  log::status("🚨 [/api/panic-close] Received HTTP request to close all positions...");
  const bool cancel_orders = read_cancel_orders_flag(object_body(request_text));
  const bool paper = co_await read_paper_flag(state);
  // The same close-everything as the panel's PANIC_CLOSE_ALL: the bot's automatic orders
  // paused first (a cycle between the closes and the caller's next step, such as the
  // uninstall's stop, would otherwise post new orders that stay behind), then every open
  // order cancelled, then every position closed.
  remote::CloseAllOutcome outcome;
  if (paper) {
    if (!paper_engine_of(*state)) co_return failure_answer(core_seams::kPaperAccountNotLoaded);
    co_await remote::pause_automatic_orders(state);
    outcome = co_await remote::close_everything_paper(state, cancel_orders);
  } else {
    co_await remote::pause_automatic_orders(state);
    // An unreadable mode counts as hedge, as in the panel's panic: the cancels need no mode,
    // and a close of the wrong form is refused by the exchange and reported as refused.
    bool hedge = true;
    // Asked of the exchange, not taken from the client's minutes-old answer: a mode switched
    // since (the account empty, then opened again in the other mode) would send every close
    // in the form the exchange refuses, and the panic would leave the positions open.
    state->client->position_mode_cache.set(std::nullopt);
    Result<bool> mode = co_await binance::get_futures_position_mode(state->client);
    if (mode) {
      hedge = *mode;
    } else {
      log::status_err(fmt::format("⚠️ [/api/panic-close] Position mode could not be read ({}); hedge mode assumed",
                                  log::escape_for_log(mode.error())));
    }
    outcome = co_await remote::close_everything_live(state, cancel_orders, hedge);
    if (outcome.positions_error) {
      // What was done before the positions could not be read is still said.
      Json body = Json::object();
      body["canceledOrders"] = outcome.canceled;
      body["closedPositions"] = outcome.closed;
      body["error"] = "Failed to read positions: " + *outcome.positions_error;
      body["paper"] = false;
      body["refusedCount"] = outcome.refused;
      body["success"] = false;
      co_return answer(kServerError, json::to_text(body));
    }
  }
  const std::optional<std::string> error = outcome.error();
  Json body = Json::object();
  body["canceledOrders"] = outcome.canceled;
  body["closedPositions"] = outcome.closed;
  if (error) body["error"] = *error;
  body["paper"] = paper;
  body["refusedCount"] = outcome.refused;
  body["remainingPositions"] = outcome.remaining_positions.value_or(Json(nullptr));
  body["success"] = !error;
  co_return answer(kOk, json::to_text(body));
}

runtime::Task<ApiAnswer> handle_reconcile(std::shared_ptr<ApiContext> ctx) {
  auto state = ctx->state;
  const bool paper = co_await read_paper_flag(state);
  if (paper) {
    auto account = paper_engine_of(*state);
    if (!account) co_return error_answer(kServerError, core_seams::kPaperAccountNotLoaded);
    const std::optional<std::string> all;
    auto orders = co_await paper_trading::get_paper_open_orders(account, all);
    Json body = Json::object();
    body["discrepancies"] = 0;
    body["open_orders"] = orders.size();
    body["status"] = "paper_reconciled";
    co_return answer(kOk, json::to_text(body));
  }
  auto seam = state->engine ? state->engine->trading_engine_seam() : nullptr;
  if (!seam) co_return error_answer(kUnavailable, "Trading engine unavailable");
  auto report = co_await reconcile_open_orders(state, seam);
  if (!report) co_return error_answer(kServerError, report.error());
  co_return answer(kOk, json::to_text(records::reconciliation_report_to_value(*report)));
}

runtime::Task<ApiAnswer> handle_missing_orders(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  auto engine = state->engine;
  auto seam = engine ? engine->trading_engine_seam() : nullptr;
  if (!seam) co_return error_answer(kUnavailable, "Trading engine unavailable");
  const MissingOrdersRequest request = read_missing_orders_request(object_body(request_text));

  if (request.paper) {
    const bool paper = *request.paper;
    bool switched = false;
    std::string user;
    {
      // Order: the trading state, then the engine's configuration; both released before the
      // mode switch itself.
      auto config = co_await state->config->lock();
      if (config->paper != paper) {
        log::status(fmt::format("🔄 [Core IPC] Mode dynamically synchronized to {} via /api/missing-orders/run",
                                paper ? "PAPER" : "REAL"));
        config->paper = paper;
        user = config->user_code;
        if (paper) {
          auto engine_config = co_await engine->engine_config().lock();
          engine_config->is_paper_trading = true;
        }
        switched = true;
      }
    }
    // To live: the engine turns live only once the paper account's records have left the
    // slots and its positions' symbols the tracked list, or its passes would trade those
    // symbols on the exchange.
    if (switched && !paper) {
      co_await leave_paper_account_slots(state);
      auto engine_config = co_await engine->engine_config().lock();
      engine_config->is_paper_trading = false;
    }
    if (switched) co_await engine->set_paper_trading_mode(paper, user);
  }

  std::vector<std::string> symbols;
  if (request.symbol) {
    std::string symbol = symbol_utils::normalize_symbol(*request.symbol);
    if (!symbol.empty()) symbols.push_back(std::move(symbol));
  } else {
    symbols = co_await engine->get_tracked_symbols();
  }
  start_job(*ctx, replenish_missing_orders_job(seam, symbols), "replenish_missing_orders_job");
  Json body = Json::object();
  body["checked"] = symbols;
  body["queued"] = true;
  body["success"] = true;
  co_return answer(kOk, json::to_text(body));
}

runtime::Task<ApiAnswer> handle_executed_orders_get(std::shared_ptr<ApiContext> ctx) {
  records::MergedTradesBySymbol trades;
  {
    auto held = co_await ctx->state->trades_by_symbol->lock();
    trades = *held;
  }
  co_return answer(kOk, trade_map_text(trades));
}

runtime::Task<ApiAnswer> handle_executed_orders_post(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto body = request_body(request_text);
  auto posted = records::parse_merged_trade_map(security::trim(body ? *body : std::string()));
  if (!posted) co_return error_answer(kBadRequest, "Invalid format");
  std::size_t count = 0;
  {
    auto held = co_await ctx->state->trades_by_symbol->lock();
    for (auto& [symbol, list] : *posted) (*held)[symbol] = std::move(list);
    count = held->size();
  }
  Json out = Json::object();
  out["count"] = count;
  out["success"] = true;
  co_return answer(kOk, json::to_text(out));
}

runtime::Task<ApiAnswer> handle_refresh_executed_orders(std::shared_ptr<ApiContext> ctx, std::string path) {
  auto state = ctx->state;
  std::set<std::string> symbols;
  auto add = [&symbols](std::string_view raw) {
    std::string symbol = symbol_utils::normalize_symbol(raw);
    if (!symbol.empty()) symbols.insert(std::move(symbol));
  };
  for (const std::string& raw : read_refresh_symbols(path)) add(raw);
  if (symbols.size() > kMaxRefreshSymbols) {
    co_return error_answer(kBadRequest, fmt::format("Too many symbols: at most {} per refresh", kMaxRefreshSymbols));
  }
  if (symbols.empty()) {
    {
      auto assets = co_await state->assets->lock();
      for (const char* list : {"nonchecked", "checked"}) {
        if (!assets->is_object()) break;
        auto group = assets->find(list);
        if (group == assets->end() || !group->is_object()) continue;
        auto futures = group->find("futures");
        if (futures == group->end() || !futures->is_array()) continue;
        for (const auto& item : *futures)
          if (item.is_string()) add(item.get_ref<const std::string&>());
      }
    }
    {
      auto tracked = co_await state->tracked_symbols->lock();
      for (const auto& symbol : *tracked) add(symbol);
    }
    {
      auto positions = co_await state->positions->lock();
      for (const auto& p : *positions)
        if (p.long_qty > 0 || p.short_qty > 0) add(p.symbol);
    }
  }
  if (!symbols.empty()) {
    std::vector<std::string> list(symbols.begin(), symbols.end());
    log::status(
        fmt::format("🔄 [HTTP] Refreshing executed orders for {} symbols: {}", list.size(),
                    log::escape_for_log(debug_list(list))));
    // Taken before the mode is read: a switch to live during the paper read is seen.
    PaperListsCurrent current = paper_lists_current(state);
    const bool paper = co_await read_paper_flag(state);
    co_await refresh_last_trade_price(kRefreshTradeLimit, state->client, list, state->trades_by_symbol,
                                      paper_engine_of(*state), paper, nullptr, TradeReadMode::periodic,
                                      std::move(current));
  }
  records::MergedTradesBySymbol trades;
  {
    auto held = co_await state->trades_by_symbol->lock();
    trades = *held;
  }
  std::size_t total = 0;
  std::vector<std::string> names;
  for (const auto& [symbol, list] : trades) {
    total += list.size();
    names.push_back(symbol);
  }
  std::string text = "{\"executedOrders\":" + trade_map_text(trades) + ",\"success\":true,\"symbols\":";
  json::TextWriter symbols_out;
  symbols_out.write(names);
  text += symbols_out.take();
  text += ",\"totalTrades\":" + std::to_string(total) + "}";
  co_return answer(kOk, std::move(text));
}

}  // namespace quorvel::core::local_api
