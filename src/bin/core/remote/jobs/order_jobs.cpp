#include "bin/core/remote/jobs/order_jobs.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/orders.hpp"
#include "binance/orders/order_settle.hpp"
#include "core_seams/paper_mode.hpp"
#include "json/reader.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "records/core_event.hpp"
#include "records/futures_order.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;
using records::FuturesOrder;

// The words of one command in its console lines.
struct OrderTexts {
  const char* failed;      // "<prefix><error>" on standard error
  const char* placed;      // "<prefix><id>" on standard output
  const char* paper_made;  // "<prefix><id>" on standard output
  const char* margin_check;
  const char* insufficient;
};

constexpr OrderTexts kCreateTexts{
    "[Core] Remote createOrder failed: ",
    "[Core] Remote createOrder successful: order_id=",
    "[Core] Remote paper createOrder successful: order_id=",
    "🛡️ [Core Paper createOrder] MARGIN CHECK: ",
    "🛑 [Core Paper] Insufficient Margin: ",
};
constexpr OrderTexts kEditTexts{
    "[Core] Remote editOrder replace failed: ",
    "[Core] Remote editOrder replace successful: new_order_id=",
    "[Core] Remote paper editOrder replace successful: new_order_id=",
    "🛡️ [Core Paper editOrder] MARGIN CHECK: ",
    "🛑 [Core Paper] Insufficient Margin on editOrder: ",
};

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

std::string money(double v) { return fmt::format("{:.2f}", v); }

// ---- acknowledgements and pushes -----------------------------------------------------------

Json refusal_ack(std::string error, int code, std::int64_t at) {
  Json ack = Json::object();
  ack["at"] = at;
  ack["code"] = code;
  ack["error"] = std::move(error);
  ack["ok"] = false;
  return ack;
}

Json placed_ack(std::uint64_t order_id, std::int64_t at) {
  Json ack = Json::object();
  ack["at"] = at;
  ack["ok"] = true;
  ack["orderId"] = order_id;
  ack["success"] = true;
  return ack;
}

// The texts of the array under /<kind>/futures; anything else in it is left out.
Json futures_texts(const Json& assets, const char* kind) {
  Json out = Json::array();
  if (!assets.is_object()) return out;
  auto market = assets.find(kind);
  if (market == assets.end() || !market->is_object()) return out;
  auto list = market->find("futures");
  if (list == market->end() || !list->is_array()) return out;
  for (const Json& entry : *list)
    if (entry.is_string()) out.push_back(entry);
  return out;
}

runtime::Task<void> push_body(std::shared_ptr<CoreState> state, std::string device_id, Json body) {
  if (!state->sync_gateway) co_return;
  co_await push_command_acks(state->sync_gateway, std::move(device_id), std::move(body));
}

// A refusal: the line, then, with a command id, the acknowledgement cached and pushed with
// the short body. Nothing else is touched.
runtime::Task<void> refuse(std::shared_ptr<CoreState> state, const PlaceOrderJob& job, const OrderTexts& texts,
                           std::string error, int code) {
  log::status_err(texts.failed + log::escape_for_log(error));
  if (!job.command_id) co_return;
  Json ack = refusal_ack(std::move(error), code, state->clock->now_ms());
  co_await record_command_ack(state, job.command_id, ack);
  std::optional<std::string> user_code = job.user_code;
  Json no_state = Json::object();
  Json body = job_ack_document(*job.command_id, ack, no_state, user_code, state->clock->now_ms());
  co_await push_body(state, job.device_id, std::move(body));
}

// What follows a placed order: the tracker, the symbol lists, the open-orders slot (the new
// order in place of any record of the same id and, for an edit, of the old order), and, with a
// command id, the acknowledgement pushed with the full body.
runtime::Task<void> finish_placed(CommandContext ctx, const PlaceOrderJob& job, FuturesOrder order,
                                  std::string tracker_side, double market_price) {
  std::shared_ptr<CoreState> state = ctx.state;
  const std::uint64_t order_id = order.orderId;
  if (state->engine) {
    co_await state->engine->register_manual_order(job.symbol, std::move(tracker_side), order_id, job.price,
                                                  job.quantity, market_price);
  }
  co_await record_traded_asset(ctx.state, ctx.executor, job.user_code, job.device_id, job.symbol);

  // Order ids are unique per symbol only: a record of another symbol with the same id is
  // another order.
  std::vector<FuturesOrder> orders;
  {
    auto open = co_await state->open_orders->lock();
    std::erase_if(*open, [&](const FuturesOrder& o) {
      if (o.symbol != order.symbol && o.symbol != job.symbol) return false;
      return o.orderId == order_id || (job.replace_order_id != 0 && o.orderId == job.replace_order_id);
    });
    open->push_back(order);
    orders = *open;
  }

  if (!job.command_id) co_return;
  Json ack = placed_ack(order_id, state->clock->now_ms());
  co_await record_command_ack(state, job.command_id, ack);
  Json assets;
  {
    auto lists = co_await state->assets->lock();
    assets = *lists;
  }
  Json extra = Json::object();
  extra["orders"] = records::futures_orders_to_value(orders);
  extra["checkedSymbols"] = futures_texts(assets, "checked");
  Json nonchecked = futures_texts(assets, "nonchecked");
  extra["nonCheckedSymbols"] = nonchecked;
  extra["noncheckedSymbols"] = std::move(nonchecked);
  extra["trackedAssets"] = std::move(assets);
  std::optional<std::string> user_code = job.user_code;
  Json body = job_ack_document(*job.command_id, ack, extra, user_code, state->clock->now_ms());
  co_await push_body(state, job.device_id, std::move(body));
}

// ---- checks before any request -------------------------------------------------------------

std::optional<std::string> order_values_refusal(const PlaceOrderJob& job, bool edit) {
  if (!is_exchange_symbol(job.symbol)) return "Unknown symbol: " + json::quote_for_error(job.symbol);
  if (!is_buy_or_sell_label(job.side))
    return "Invalid side: " + json::quote_for_error(job.side) + " (expected BUY or SELL)";
  if (!positive_finite(job.quantity) || !positive_finite(job.price))
    return binance::invalid_order_numbers_text(job.quantity, job.price);
  if (edit && job.replace_order_id == 0) return std::string("Invalid order id: \"0\"");
  return std::nullopt;
}

std::string price_rounded_to_zero_text(double price, double tick) {
  return fmt::format("Price rounds to 0 on the tick size: price={}, tick_size={}", binance::display_number(price),
                     binance::display_number(tick));
}

// The exchange would raise a quantity that rounds to nothing to its minimum value: an order
// the user never asked for. Refused instead, as is a price that rounds to nothing.
runtime::Task<std::optional<std::string>> live_rounding_refusal(const binance::BinanceClient& client,
                                                                std::string symbol, double quantity, double price) {
  Result<binance::SymbolFilters> filters = co_await binance::get_order_filters(client, std::move(symbol));
  if (!filters) co_return filters.error();
  if (!(binance::round_to_step(quantity, filters->step_size) > 0))
    co_return binance::rounded_to_zero_text(quantity, filters->step_size);
  if (!(binance::round_to_step(price, filters->tick_size) > 0))
    co_return price_rounded_to_zero_text(price, filters->tick_size);
  co_return std::nullopt;
}

std::optional<double> rule_number(const Json& rule, const char* key) {
  if (!rule.is_object()) return std::nullopt;
  auto it = rule.find(key);
  if (it == rule.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

// Paper orders keep their numbers as given; the symbol's cached step (no request) and the
// eight decimals a paper order is written with are what a quantity may not round away in.
runtime::Task<std::optional<std::string>> paper_rounding_refusal(std::shared_ptr<CoreState> state,
                                                                 const PlaceOrderJob& job) {
  std::optional<double> step;
  std::optional<double> tick;
  {
    auto rules = co_await state->precision_rules->lock();
    if (auto it = rules->find(job.symbol); it != rules->end()) {
      step = rule_number(it->second, "stepSize");
      tick = rule_number(it->second, "tickSize");
    }
  }
  if (step && positive_finite(*step) && !(binance::round_to_step(job.quantity, *step) > 0))
    co_return binance::rounded_to_zero_text(job.quantity, *step);
  if (tick && positive_finite(*tick) && !(binance::round_to_step(job.price, *tick) > 0))
    co_return price_rounded_to_zero_text(job.price, *tick);
  if (paper_trading::format_number_trimmed(job.quantity) == "0")
    co_return binance::rounded_to_zero_text(job.quantity, 1e-8);
  if (paper_trading::format_number_trimmed(job.price) == "0") co_return price_rounded_to_zero_text(job.price, 1e-8);
  if (!std::isfinite(job.quantity * job.price)) co_return binance::invalid_order_numbers_text(job.quantity, job.price);
  co_return std::nullopt;
}

// ---- live ----------------------------------------------------------------------------------

// The margin refusal in the user's words: the available margin from the account figures, the
// required one from the paper account's leverage of the symbol (10 without an entry).
runtime::Task<std::string> exchange_margin_refusal(std::shared_ptr<CoreState> state, const PlaceOrderJob& job) {
  double available = 0;
  {
    auto summary = co_await state->balance_summary->lock();
    available = summary->available_balance > 0 ? summary->available_balance : summary->total_margin_balance;
  }
  std::uint32_t leverage = paper_trading::kDefaultLeverage;
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (account) leverage = co_await paper_trading::get_paper_leverage(account, job.symbol);
  if (leverage == 0) leverage = 1;
  const double required = job.quantity * job.price / static_cast<double>(leverage);
  co_return exchange_margin_text(required, available);
}

// Places the order on the exchange and carries it to the end. An order whose answer was lost
// is settled by the order road's read, never sent again.
runtime::Task<void> place_live(CommandContext ctx, PlaceOrderJob job, const OrderTexts& texts) {
  std::shared_ptr<CoreState> state = ctx.state;
  std::optional<std::string> client_order_id = job.client_order_id;
  std::string symbol = job.symbol;
  std::string side = job.side;
  std::optional<std::string> position_side = job.position_side;
  Result<FuturesOrder> placed = co_await binance::place_checked_limit_order(
      state->client, std::move(symbol), std::move(side), job.quantity, job.price, std::move(position_side),
      std::move(client_order_id));
  if (!placed) {
    const std::string& error = placed.error();
    if (is_margin_refusal(error)) {
      log::status_err(texts.failed + log::escape_for_log(error));
      std::string text = co_await exchange_margin_refusal(state, job);
      if (!job.command_id) co_return;
      // The exchange's own text is on the line above; the user reads the figures.
      Json ack = refusal_ack(std::move(text), kMarginRefusalCode, state->clock->now_ms());
      co_await record_command_ack(state, job.command_id, ack);
      std::optional<std::string> user_code = job.user_code;
      Json no_state = Json::object();
      Json body = job_ack_document(*job.command_id, ack, no_state, user_code, state->clock->now_ms());
      co_await push_body(state, job.device_id, std::move(body));
      co_return;
    }
    std::string text = error;
    co_await refuse(state, job, texts, std::move(text), kOrderRefusalCode);
    co_return;
  }
  // The duplicate guard answers a repeat with an order of id 0 that was never sent.
  if (placed->orderId == 0) {
    std::string text(kDuplicateOrderText);
    co_await refuse(state, job, texts, std::move(text), kOrderRefusalCode);
    co_return;
  }
  log::status(fmt::format("{}{}", texts.placed, placed->orderId));

  double market_price = job.price;
  std::string ticker_symbol = job.symbol;
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(state->client, std::move(ticker_symbol));
  if (ticker) market_price = ticker->price;
  FuturesOrder order = std::move(*placed);
  std::string tracker_side = job.side;
  co_await finish_placed(ctx, job, std::move(order), std::move(tracker_side), market_price);
}

// ---- paper ---------------------------------------------------------------------------------

runtime::Task<void> send_paper_cancel_event(std::shared_ptr<CoreState> state, std::string symbol,
                                            std::uint64_t order_id) {
  if (!state->event_sender) co_return;
  const std::int64_t now = state->clock->now_ms();
  Json payload = Json::object();
  payload["T"] = now;
  payload["X"] = "CANCELED";
  payload["i"] = order_id;
  payload["orderId"] = order_id;
  payload["orderStatus"] = "CANCELED";
  payload["s"] = symbol;
  payload["symbol"] = symbol;
  payload[kPaperCancelKey] = true;  // the account event loop takes the old order off the open orders
  records::CoreEvent event;
  event.event_type = "backend-order-canceled";
  event.payload = std::move(payload);
  event.timestamp = now;
  state->event_sender->send(std::move(event));
  co_return;
}

// Both paper jobs: margin check, (edit) the old order's cancel, the new order.
runtime::Task<void> place_paper(CommandContext ctx, PlaceOrderJob job, bool edit) {
  const OrderTexts& texts = edit ? kEditTexts : kCreateTexts;
  std::shared_ptr<CoreState> state = ctx.state;
  const std::string order_side = binance::exchange_side(job.side);

  if (std::optional<std::string> refusal = order_values_refusal(job, edit)) {
    co_await refuse(state, job, texts, std::move(*refusal), kOrderRefusalCode);
    co_return;
  }
  std::optional<std::string> rounding = co_await paper_rounding_refusal(state, job);
  if (rounding) {
    co_await refuse(state, job, texts, std::move(*rounding), kOrderRefusalCode);
    co_return;
  }
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) {
    std::string text(core_seams::kPaperAccountNotLoaded);
    co_await refuse(state, job, texts, std::move(text), kOrderRefusalCode);
    co_return;
  }

  // The order an edit replaces: an open paper order of this symbol. Paper ids run across all
  // symbols, so an id of another symbol's order names no order here and is left alone.
  bool old_open = false;
  if (edit) {
    std::optional<std::string> symbol_filter = job.symbol;
    std::vector<FuturesOrder> open = co_await paper_trading::get_paper_open_orders(account, symbol_filter);
    for (const FuturesOrder& o : open) old_open = old_open || o.orderId == job.replace_order_id;
  }

  // The margin holds the positions' unrealized profit: every position's price, not only those
  // the market stream follows.
  const std::vector<records::FuturesSymbolPosition> held = co_await paper_trading::get_paper_positions(account);
  std::vector<std::string> priced_symbols = binance::position_symbols(held);
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  std::optional<paper_trading::PriceMap> prices = tickers;
  const double available =
      co_await paper_trading::get_paper_available_margin(account, std::move(prices), old_open, job.replace_order_id);
  std::string margin_symbol = job.symbol;
  std::string margin_side = order_side;
  const double required = co_await paper_trading::calculate_paper_order_margin(
      account, std::move(margin_symbol), std::move(margin_side), job.price, job.quantity);
  log::status(fmt::format("{}symbol={}, side={}, qty={}, price={}, req_margin=${}, avail_margin=${}", texts.margin_check,
                          log::escape_for_log(job.symbol), order_side, binance::display_number(job.quantity),
                          binance::display_number(job.price), money(required), money(available)));
  if (required > available) {
    log::status_err(fmt::format("{}req=${}, avail=${} for {} {}", texts.insufficient, money(required),
                                money(available), log::escape_for_log(job.symbol), order_side));
    if (!job.command_id) co_return;
    Json ack = refusal_ack(paper_margin_text(required, available), kMarginRefusalCode, state->clock->now_ms());
    co_await record_command_ack(state, job.command_id, ack);
    std::optional<std::string> user_code = job.user_code;
    Json no_state = Json::object();
    Json body = job_ack_document(*job.command_id, ack, no_state, user_code, state->clock->now_ms());
    co_await push_body(state, job.device_id, std::move(body));
    co_return;
  }

  if (old_open) {
    std::string cancel_symbol = job.symbol;
    const bool cancelled = co_await paper_trading::cancel_paper_order(account, cancel_symbol, job.replace_order_id);
    if (cancelled) co_await send_paper_cancel_event(state, job.symbol, job.replace_order_id);
  }

  std::string symbol = job.symbol;
  std::string side = order_side;
  std::optional<std::string> position_side = job.position_side;
  std::optional<std::string> client_order_id = job.client_order_id;
  Result<FuturesOrder> created = co_await paper_trading::create_paper_order(
      account, std::move(symbol), std::move(side), job.price, job.quantity, std::move(position_side),
      std::move(client_order_id));
  if (!created) {
    std::string text = created.error();
    co_await refuse(state, job, texts, std::move(text), kOrderRefusalCode);
    co_return;
  }
  log::status(fmt::format("{}{}", texts.paper_made, created->orderId));

  double market_price = job.price;
  if (auto it = tickers.find(job.symbol); it != tickers.end()) market_price = it->second.price;
  FuturesOrder order = std::move(*created);
  std::string tracker_side = order_side;
  co_await finish_placed(ctx, job, std::move(order), std::move(tracker_side), market_price);
}

// Why a live order may not go out: its values, then the exchange's rounding of its quantity and
// price; none when it may.
runtime::Task<std::optional<std::string>> live_order_refusal(std::shared_ptr<CoreState> state,
                                                             const PlaceOrderJob& job, bool edit) {
  std::optional<std::string> refusal = order_values_refusal(job, edit);
  if (refusal) co_return refusal;
  std::string symbol = job.symbol;
  std::optional<std::string> rounding =
      co_await live_rounding_refusal(state->client, std::move(symbol), job.quantity, job.price);
  co_return rounding;
}

}  // namespace

std::string paper_margin_text(double required, double available) {
  return fmt::format("Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: ${}, Kullanılabilir: ${}",
                     money(required), money(available));
}

std::string exchange_margin_text(double required, double available) {
  return fmt::format("Binance: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: ${}, Kullanılabilir: ${}",
                     money(required), money(available));
}

bool is_margin_refusal(std::string_view error) {
  if (error.find("-2019") != std::string_view::npos) return true;
  constexpr std::string_view words = "margin is insufficient";
  for (std::size_t at = 0; at + words.size() <= error.size(); ++at)
    if (security::ascii_iequals(error.substr(at, words.size()), words)) return true;
  return false;
}

runtime::Task<void> create_order_real_job(CommandContext ctx, PlaceOrderJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  std::optional<std::string> refusal = co_await live_order_refusal(state, job, false);
  if (refusal) {
    co_await refuse(state, job, kCreateTexts, std::move(*refusal), kOrderRefusalCode);
    co_return;
  }
  co_await place_live(std::move(ctx), std::move(job), kCreateTexts);
}

runtime::Task<void> edit_order_real_job(CommandContext ctx, PlaceOrderJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  // Checked before the cancel: a new order that cannot be placed must not cost the old one.
  std::optional<std::string> refusal = co_await live_order_refusal(state, job, true);
  if (refusal) {
    co_await refuse(state, job, kEditTexts, std::move(*refusal), kOrderRefusalCode);
    co_return;
  }

  // The new order goes out only once the old one is known not to be live: cancelled now, or
  // already filled, ended or unknown to the exchange.
  std::string cancel_symbol = job.symbol;
  Result<Json> cancelled = co_await binance::cancel_futures_order(state->client, std::move(cancel_symbol),
                                                                  job.replace_order_id);
  if (!cancelled) {
    std::string read_symbol = job.symbol;
    binance::OrderStanding old =
        co_await binance::read_order_standing(state->client, std::move(read_symbol), job.replace_order_id);
    const bool gone = old.state == binance::OrderStanding::State::ended ||
                      old.state == binance::OrderStanding::State::missing;
    if (!gone) {
      std::string text = fmt::format("Old order {} was not cancelled ({}), so no new order was placed: {}",
                                     job.replace_order_id, old.detail, cancelled.error());
      co_await refuse(state, job, kEditTexts, std::move(text), kOrderRefusalCode);
      co_return;
    }
  }
  co_await place_live(std::move(ctx), std::move(job), kEditTexts);
}

runtime::Task<void> create_order_paper_job(CommandContext ctx, PlaceOrderJob job) {
  co_await place_paper(std::move(ctx), std::move(job), false);
}

runtime::Task<void> edit_order_paper_job(CommandContext ctx, PlaceOrderJob job) {
  co_await place_paper(std::move(ctx), std::move(job), true);
}

void CoreCommandJobs::create_order_paper_job(PlaceOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::create_order_paper_job(std::move(ctx), std::move(job)), "create_order_paper_job");
}

void CoreCommandJobs::create_order_real_job(PlaceOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::create_order_real_job(std::move(ctx), std::move(job)), "create_order_real_job");
}

void CoreCommandJobs::edit_order_paper_job(PlaceOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::edit_order_paper_job(std::move(ctx), std::move(job)), "edit_order_paper_job");
}

void CoreCommandJobs::edit_order_real_job(PlaceOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::edit_order_real_job(std::move(ctx), std::move(job)), "edit_order_real_job");
}

}  // namespace quorvel::core::remote
