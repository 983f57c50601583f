#include "paper_trading/fill_matcher.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/market/tickers.hpp"
#include "order_badges/order_badges.hpp"
#include "json/reader.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::paper_trading {
namespace {

using records::FuturesOrder;

// At most this many symbols are read one by one; more take the all-symbol read.
constexpr std::size_t kSingleTickerReads = 5;

runtime::Task<void> paper_fill_missing_order_check(std::shared_ptr<core_seams::CoreStateSeam> core,
                                                   std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                                   std::shared_ptr<runtime::Clock> clock,
                                                   runtime::Clock::duration delay, std::string symbol, double price) {
  co_await clock->sleep_for(delay);
  // The paper account's check at the paper fill's price: after a switch to live trading meanwhile
  // the engine trades the exchange's account.
  const bool paper = co_await core->paper_trading_enabled();
  if (!paper) {
    log::status(fmt::format("ℹ️ [Paper Trading Matcher] Missing order check after the fill of {} dropped: the trading "
                            "mode changed since",
                            log::escape_for_log(symbol)));
    co_return;
  }
  std::optional<double> fill_price = price;
  (void)co_await engine->check_missing_orders(std::move(symbol), fill_price, core_seams::CheckTrigger::automatic);
}

// The announcements of one fill, outside the account lock.
runtime::Task<void> announce_fill(const PaperFill& fill, PaperFillMatcher& matcher,
                                  std::shared_ptr<core_seams::CoreStateSeam> core_ptr,
                                  const std::shared_ptr<core_seams::TradingEngineSeam>& engine) {
  core_seams::CoreStateSeam& core = *core_ptr;
  const FuturesOrder& order = fill.order;
  const double price = fill.trade.price;
  log::status(fmt::format("🎉 [Paper Trading Matcher] FILLED: {} {} {} @ {:.4f} (cid: {})",
                          log::escape_for_log(order.symbol), log::escape_for_log(order.side), order.origQty, price,
                          log::escape_for_log(binance::debug_optional(order.clientOrderId))));
  const auto trade_time = static_cast<std::int64_t>(fill.trade.time);
  if (order_badges::is_bot_order_id(order.clientOrderId)) {
    const std::optional<std::int64_t> time = trade_time;
    co_await trade_guard::record_realized_trade(order.symbol, order.side, price, fill.quantity, time);
  } else {
    const std::int64_t now = matcher.clock->now_ms();
    co_await core.store_last_fill_time(now);
    co_await engine->set_fill_state(now, kScoresAfterFill);
    core_seams::TradingParamsChange change = [now](nlohmann::json& params) { apply_fill_to_trading_params(params, now); };
    co_await core.update_trading_params(std::move(change));
    core_seams::FillRecord record;
    record.symbol = order.symbol;
    record.side = order.side;
    record.price = price;
    record.quantity = fill.quantity;
    record.time_ms = trade_time;
    co_await engine->record_fill(std::move(record));
  }
  records::CoreEvent event;
  event.event_type = std::string(kOrderFilledEvent);
  event.payload = order_filled_payload(fill);
  event.timestamp = matcher.clock->now_ms();
  core.send_event(std::move(event));

  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor,
                 paper_fill_missing_order_check(core_ptr, engine, matcher.clock, matcher.check_delay, order.symbol, price),
                 "paper fill missing-order check");
}

runtime::Task<void> run_tick_of(std::shared_ptr<PaperFillMatcher> matcher,
                                std::shared_ptr<core_seams::CoreStateSeam> core,
                                std::shared_ptr<core_seams::TradingEngineSeam> engine) {
  (void)co_await run_paper_fill_tick(*matcher, std::move(core), std::move(engine));
}

}  // namespace

nlohmann::json order_filled_payload(const PaperFill& fill) {
  const FuturesOrder& order = fill.order;
  const nlohmann::json cid = order.clientOrderId ? nlohmann::json(*order.clientOrderId) : nlohmann::json(nullptr);
  const nlohmann::json pside = order.positionSide ? nlohmann::json(*order.positionSide) : nlohmann::json(nullptr);
  const std::string price = fmt::format("{:.4f}", fill.trade.price);
  const std::string qty = fmt::format("{:.4f}", fill.quantity);
  nlohmann::json p = nlohmann::json::object();
  for (const char* k : {"s", "symbol"}) p[k] = order.symbol;
  for (const char* k : {"S", "side"}) p[k] = order.side;
  for (const char* k : {"c", "clientOrderId"}) p[k] = cid;
  for (const char* k : {"ps", "positionSide"}) p[k] = pside;
  for (const char* k : {"L", "price", "lastFilledPrice"}) p[k] = price;
  for (const char* k : {"l", "quantity", "lastFilledQty"}) p[k] = qty;
  for (const char* k : {"X", "orderStatus"}) p[k] = "FILLED";
  for (const char* k : {"i", "orderId"}) p[k] = order.orderId;
  for (const char* k : {"T", "transactionTime"}) p[k] = fill.trade.time;
  for (const char* k : {"m", "isMaker", "is_maker", "maker"}) p[k] = fill.trade.is_maker;
  // Tells the core's account event loop that this fill is the paper account's own, not one
  // of the live account stream, which paper mode keeps out of the paper slots.
  p["paperFill"] = true;
  return p;
}

void apply_fill_to_trading_params(nlohmann::json& params, std::int64_t fill_time_ms) {
  if (!params.is_object()) return;
  params["hybridPriceMargin"] = 60;
  params["last1000TradesWeightInPrice"] = 70;
  params["safetyMarginMinProfitRate"] = 80;
  params["assetPositionWeightScale"] = 9;
  params["bullBearMarketScale"] = 6;
  params["lastFilledOrderTime"] = fill_time_ms;
}

runtime::Task<FillPrices> collect_fill_prices(binance::BinanceClient client, std::vector<std::string> symbols,
                                              PaperFillMatcher& matcher) {
  FillPrices prices;
  std::vector<std::string> missing;
  client->ticker_cache.with([&](const std::map<std::string, records::TickerSnapshot>& cache) {
    for (const auto& symbol : symbols) {
      auto it = cache.find(symbol);
      if (it != cache.end() && it->second.price > 0 && binance::is_ticker_fresh(client, it->second))
        prices.emplace(symbol, it->second.price);
      else
        missing.push_back(symbol);
    }
  });
  if (missing.empty()) co_return prices;
  const runtime::Clock::time_point now = matcher.clock->monotonic();
  if (matcher.last_rest_read && now - *matcher.last_rest_read < matcher.rest_interval) co_return prices;
  matcher.last_rest_read = now;
  if (missing.size() <= kSingleTickerReads) {
    for (const auto& symbol : missing) {
      Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(client, symbol);
      if (ticker && ticker->price > 0) prices.emplace(symbol, ticker->price);
    }
    co_return prices;
  }
  const std::map<std::string, records::TickerSnapshot> all = co_await binance::get_all_tickers(client);
  for (const auto& symbol : missing) {
    auto it = all.find(symbol);
    if (it != all.end() && it->second.price > 0) prices.emplace(symbol, it->second.price);
  }
  co_return prices;
}

std::vector<PaperFill> match_paper_orders(PaperBook& book, const FillPrices& prices, std::int64_t now_ms,
                                          PaperFillMatcher& matcher) {
  std::vector<PaperFill> fills;
  std::vector<std::pair<OpenOrderRef, double>> candidates;
  const std::string* last_symbol = nullptr;
  double last_price = 0;
  for (const OpenOrderRef& ref : book.open) {
    if (ref.direction == OpenOrderRef::Direction::none || !(ref.limit_price > 0)) continue;
    const std::string& symbol = book.state.orders[ref.index].symbol;
    if (!last_symbol || *last_symbol != symbol) {
      auto it = prices.find(symbol);
      last_price = it != prices.end() ? it->second : 0.0;
      last_symbol = &symbol;
    }
    const double m = last_price;
    if (!(m > 0)) continue;
    const bool reached = ref.direction == OpenOrderRef::Direction::sell ? m >= ref.limit_price : m <= ref.limit_price;
    if (!reached) continue;
    if (!(ref.quantity > 0)) {
      const FuturesOrder& order = book.state.orders[ref.index];
      if (matcher.unreadable_warned.insert(order.orderId).second)
        log::warn(kLogTarget, "⚠️ [PaperTrading] Order #{} on {} not filled: its quantity {} cannot be read",
                  order.orderId, order.symbol, json::quote_for_error(order.origQty));
      continue;
    }
    candidates.emplace_back(ref, m);
  }
  for (const auto& [ref, market] : candidates) {
    std::optional<PaperFill> fill = fill_paper_order(book, ref, ref.limit_price, market, true, now_ms);
    if (!fill) {
      const FuturesOrder& order = book.state.orders[ref.index];
      if (matcher.out_of_range_warned.insert(order.orderId).second)
        log::warn(kLogTarget,
                  "⚠️ [PaperTrading] Order #{} on {} not filled: its fill would put numbers out of range into the "
                  "account ({} @ {})",
                  order.orderId, order.symbol, json::quote_for_error(order.origQty), json::quote_for_error(order.price));
      continue;
    }
    fills.push_back(std::move(*fill));
    unindex_order(book, ref.index);
  }
  return fills;
}

runtime::Task<std::vector<PaperFill>> run_paper_fill_tick(PaperFillMatcher& matcher,
                                                          std::shared_ptr<core_seams::CoreStateSeam> core,
                                                          std::shared_ptr<core_seams::TradingEngineSeam> engine) {
  std::vector<PaperFill> fills;
  if (!co_await core->paper_trading_enabled()) co_return fills;
  PaperAccount account = co_await core->paper_account();
  if (!account) co_return fills;

  // The fills made as their orders were placed (across the market) go out first.
  std::vector<std::string> symbols;
  {
    auto book = co_await account->book.lock();
    fills = std::exchange(book->unannounced_fills, {});
    symbols.reserve(book->open_symbols.size());
    for (const auto& [symbol, count] : book->open_symbols) symbols.push_back(symbol);
  }
  if (!symbols.empty()) {
    const FillPrices prices = co_await collect_fill_prices(core->exchange_client(), std::move(symbols), matcher);
    if (!prices.empty()) {
      auto book = co_await account->book.lock();
      std::vector<PaperFill> matched = match_paper_orders(*book, prices, account->clock->now_ms(), matcher);
      if (!matched.empty()) co_await save_paper_book(account, *book);
      fills.insert(fills.end(), std::make_move_iterator(matched.begin()), std::make_move_iterator(matched.end()));
    }
  }
  for (const PaperFill& fill : fills) co_await announce_fill(fill, matcher, core, engine);
  co_return fills;
}

runtime::Task<void> run_paper_fill_loop(std::shared_ptr<core_seams::CoreStateSeam> core,
                                        std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                        std::shared_ptr<std::atomic<bool>> running,
                                        std::shared_ptr<PaperFillMatcher> matcher) {
  runtime::TickBody tick = [matcher, core, engine] { return run_tick_of(matcher, core, engine); };
  co_await runtime::every(matcher->clock, matcher->interval, running, std::move(tick), "paper fill matcher");
}

}  // namespace quorvel::paper_trading
