#include "bin/core/account/account_events.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/account/account_slots.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/account/gap_fills.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/streams/account_stream.hpp"
#include "order_badges/order_badges.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;

const json* first_present(const json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (auto it = payload.find(key); it != payload.end()) return &*it;
  }
  return nullptr;
}

double decimal_text(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last) return 0;
  return value;
}


// The badge tests on the trimmed, lower-cased id (the badge functions trim and lower-case).
std::optional<bool> manual_of(const std::optional<std::string>& id) { return order_badges::is_manual_order(id); }
std::optional<bool> close_of(const std::optional<std::string>& id) { return order_badges::is_close_order(id); }

struct EventContext {
  std::shared_ptr<CoreState> state;
  runtime::Executor executor;
};

runtime::Task<bool> paper_mode(const CoreState& state) {
  auto config = co_await lock_slot<&CoreState::config>(state);
  co_return config->paper;
}

runtime::Task<AccountSlotCopies> copy_for_reconcile(std::shared_ptr<CoreState> state) {
  // Order id 0 removes nothing: a plain copy in the same lock order.
  co_return co_await remove_open_order_and_copy(std::move(state), 0);
}

void spawn_snapshot(const EventContext& ctx) {
  spawn_followup(ctx.executor, snapshot_push(ctx.state), "account snapshot push");
}

// While the stream keeps the account nothing else reads its figures before the next
// reconciling read; otherwise the supervisor's own reads follow them.
void spawn_figures_read(const EventContext& ctx) {
  if (account_kept_by_stream(*ctx.state)) request_account_figures_read(ctx.executor, ctx.state);
}

void spawn_reconcile(const EventContext& ctx, AccountSlotCopies copies) {
  spawn_followup(ctx.executor, assets_reconcile(ctx.state, std::move(copies)), "account assets reconcile");
}

void print_paper_skip(std::string_view event_type, std::string_view symbol) {
  log::status(fmt::format("ℹ️ [WS EVENT] Paper trading active. Ignoring live {} for {}.", event_type,
                          log::escape_for_log(symbol)));
}

runtime::Task<void> remove_open_orders_with_id(CoreState& state, std::uint64_t order_id) {
  auto orders = co_await lock_slot<&CoreState::open_orders>(state);
  std::erase_if(*orders, [&](const records::FuturesOrder& o) { return o.orderId == order_id; });
  note_open_order_change(state, order_id, std::nullopt);
}

// ---- order-update ----------------------------------------------------------------------------

runtime::Task<void> on_order_update(EventContext ctx, const json& payload) {
  const std::string status = payload_text(payload, {"orderStatus"});
  const std::string symbol = symbol_utils::normalize_symbol(payload_text(payload, {"symbol"}));
  const auto id = payload_integer(payload, {"orderId"}).value_or(0);
  const std::uint64_t order_id = id > 0 ? static_cast<std::uint64_t>(id) : 0;
  const bool paper = co_await paper_mode(*ctx.state);
  if (paper) {
    print_paper_skip("order-update", symbol);
    co_return;
  }
  if (order_id != 0) {
    if (status == "NEW" || status == "PARTIALLY_FILLED") {
      const std::string price = payload_text(payload, {"price"}, "0");
      const std::string quantity = payload_text(payload, {"originalQuantity"}, "0");
      const std::string filled = payload_text(payload, {"cumulativeFilledQty"}, "0");
      // The id says who placed the order (a user's, a close, the bot's): the sweep leaves a
      // user's and a close order alone by it, so an event without one never takes it away.
      std::optional<std::string> client_order_id = payload_optional_text(payload, {"clientOrderId"});
      if (client_order_id && client_order_id->empty()) client_order_id.reset();
      const std::optional<bool> reduce_only = payload_optional_bool(payload, {"reduceOnly"});
      auto orders = co_await lock_slot<&CoreState::open_orders>(*ctx.state);
      auto it = std::find_if(orders->begin(), orders->end(),
                             [&](const records::FuturesOrder& o) { return o.orderId == order_id; });
      if (it != orders->end()) {
        it->price = price;
        it->origQty = quantity;
        it->executedQty = filled;
        it->status = status;
        if (client_order_id && !it->clientOrderId) it->clientOrderId = std::move(client_order_id);
        if (reduce_only) it->reduceOnly = reduce_only;
        note_open_order_change(*ctx.state, order_id, *it);
      } else {
        records::FuturesOrder order;
        order.orderId = order_id;
        order.symbol = symbol;
        order.side = payload_text(payload, {"side"});
        order.origQty = quantity;
        order.executedQty = filled;
        order.price = price;
        order.time = static_cast<std::uint64_t>(std::max<std::int64_t>(ctx.state->clock->now_ms(), 0));
        order.status = status;
        order.type = "LIMIT";
        order.reduceOnly = reduce_only;
        order.positionSide = payload_text(payload, {"positionSide"}, "BOTH");
        order.clientOrderId = std::move(client_order_id);
        note_open_order_change(*ctx.state, order_id, order);
        orders->push_back(std::move(order));
      }
    } else if (status == "CANCELED" || status == "EXPIRED") {
      // Noted before the removal: a whole read stored in between keeps it out.
      note_open_order_change(*ctx.state, order_id, std::nullopt);
      AccountSlotCopies copies = co_await remove_open_order_and_copy(ctx.state, order_id);
      spawn_reconcile(ctx, std::move(copies));
    }
    // An order that opens, fills or leaves moves the margin it holds, and with it the
    // available balance, which no event carries.
    spawn_figures_read(ctx);
  }
  spawn_snapshot(ctx);
}

// ---- backend-order-filled --------------------------------------------------------------------

runtime::Task<bool> in_close_watch_list(const CoreState& state, const std::string& symbol) {
  auto tracked = co_await lock_slot<&CoreState::tracked_symbols>(state);
  if (tracked->empty()) co_return true;
  for (const auto& entry : *tracked)
    if (symbol_utils::is_same_symbol(entry, symbol)) co_return true;
  co_return false;
}

// A paper fill whose handling a switch to live trading overtook: the switch emptied the slots of
// the paper account's records, and the trade guard, the executed orders and the counter order
// are the live account's now. `generation` was read before the mode the fill was taken in.
runtime::Task<bool> paper_fill_overtaken(const EventContext& ctx, std::uint64_t generation, const AccountFill& fill) {
  bool overtaken = account_slots_generation(*ctx.state) != generation;
  if (!overtaken) overtaken = !(co_await paper_mode(*ctx.state));
  if (overtaken) {
    log::status(fmt::format("ℹ️ [WS EVENT] Paper fill of {} order {} outlived the switch to live trading. Skipping.",
                            log::escape_for_log(fill.symbol), fill.order_id));
  }
  co_return overtaken;
}

runtime::Task<void> on_order_filled(EventContext ctx, CounterOrderStarter counter_order, const json& payload) {
  // Read before the mode: a switch to live trading after it empties the slots under a later value.
  const std::uint64_t generation = account_slots_generation(*ctx.state);
  const bool paper = co_await paper_mode(*ctx.state);
  const bool paper_fill = payload_bool(payload, {kPaperFillKey});
  AccountFill fill = read_account_fill(payload, ctx.state->clock->now_ms());
  if (paper && !paper_fill) {
    print_paper_skip("backend-order-filled", fill.symbol);
    co_return;
  }
  if (!paper && paper_fill) co_return;  // a paper fill that outlived the switch to live mode
  // Once per order: a fill read back after a stream gap and its late event (or the other way
  // round) are one fill.
  if (!paper_fill && !claim_fill_booking(*ctx.state, fill.order_id)) {
    log::status(fmt::format("ℹ️ [WS EVENT] Fill of {} order {} already booked. Skipping.",
                            log::escape_for_log(fill.symbol), fill.order_id));
    co_return;
  }

  if (!fill.client_order_id && fill.order_id != 0) {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*ctx.state);
    for (const auto& o : *orders) {
      if (o.orderId == fill.order_id) {
        fill.client_order_id = o.clientOrderId;
        break;
      }
    }
  }
  const bool is_bot = order_badges::is_bot_order_id(fill.client_order_id);
  log::status(fmt::format("⚡ [WS EVENT] FILLED: {} {} @ {:.4f} (qty: {:.4f}, orderId: {}, cid: {})",
                          log::escape_for_log(fill.symbol), log::escape_for_log(fill.side), fill.price, fill.quantity,
                          fill.order_id, log::escape_for_log(binance::debug_optional(fill.client_order_id))));

  const bool watched = co_await in_close_watch_list(*ctx.state, fill.symbol);
  if (paper_fill) {
    const bool overtaken = co_await paper_fill_overtaken(ctx, generation, fill);
    if (overtaken) co_return;
  }
  if (is_bot) {
    log::status(fmt::format("🛡️ [WS EVENT] Autonomous special fill (A_H/A_R/A_SL) on {}: S1-S5 & Counter preserved, "
                            "P_last updated.",
                            log::escape_for_log(fill.symbol)));
  } else if (watched) {
    if (ctx.state->engine) {
      co_await ctx.state->engine->record_fill(fill.symbol, fill.side, fill.price, fill.quantity,
                                              ctx.state->clock->now_ms());
    }
    log::status(fmt::format("🎯 [WS EVENT] Checked asset filled ({}): Varlık izolasyonu gereğince yalnızca bu "
                            "varlığın sayacı sıfırlandı",
                            log::escape_for_log(fill.symbol)));
  } else {
    log::status(fmt::format("ℹ️ [WS EVENT] Asset {} is not in close-watch checked list. Skipping S1-S5 reset.",
                            log::escape_for_log(fill.raw_symbol)));
  }

  if (paper_fill) {
    // The trade guard writes to the store of the mode current when it records.
    const bool overtaken = co_await paper_fill_overtaken(ctx, generation, fill);
    if (overtaken) co_return;
  }
  if (fill.price > 0) {
    const std::optional<std::int64_t> time = fill.time_ms;
    co_await trade_guard::record_realized_trade(fill.symbol, fill.side, fill.price, fill.quantity, time);
  }
  if (fill.order_id != 0) co_await remove_open_orders_with_id(*ctx.state, fill.order_id);

  if (!fill.symbol.empty() && (fill.price > 0 || fill.order_id != 0)) {
    records::MergedTrade trade = merged_trade_of_fill(fill);
    {
      auto trades = co_await lock_slot<&CoreState::trades_by_symbol>(*ctx.state);
      // Checked under the slot's lock, which the switch to live trading empties it under.
      if (paper_fill && account_slots_generation(*ctx.state) != generation) {
        log::status(fmt::format("ℹ️ [WS EVENT] Paper fill of {} order {} outlived the switch to live trading. "
                                "Skipping.",
                                log::escape_for_log(fill.symbol), fill.order_id));
        co_return;
      }
      insert_executed_trade((*trades)[fill.symbol], trade);
    }
    spawn_followup(ctx.executor, fill_snapshot_push(ctx.state, fill.symbol, std::move(trade), fill.time_ms),
                   "fill snapshot push");
  }
  if (!fill.raw_symbol.empty()) {
    // The mode read once at the start of the event serves the whole event.
    spawn_followup(ctx.executor, fill_last_price_refresh(ctx.state, fill.symbol, paper), "fill last price refresh");
  }
  std::optional<double> check_price;
  if (fill.price > 0) check_price = fill.price;
  spawn_followup(ctx.executor, fill_missing_order_check(ctx.state, fill.symbol, check_price, paper),
                 "fill missing-order check");
  if (!is_bot && counter_order) {
    // The counter order goes out in the mode current when it is placed: a real order for a paper
    // fill. The fill's mode goes with it, checked again after its delay.
    if (paper_fill) {
      const bool overtaken = co_await paper_fill_overtaken(ctx, generation, fill);
      if (overtaken) co_return;
    }
    spawn_followup(ctx.executor, counter_order(fill.symbol, fill.side, fill.price, paper_fill), "counter order");
  }
}

// ---- backend-order-canceled ------------------------------------------------------------------

runtime::Task<void> on_order_canceled(EventContext ctx, const json& payload) {
  const std::string symbol = symbol_utils::normalize_symbol(payload_text(payload, {"s", "symbol"}));
  const auto id = payload_integer(payload, {"i", "orderId"}).value_or(0);
  const std::uint64_t order_id = id > 0 ? static_cast<std::uint64_t>(id) : 0;
  const bool paper = co_await paper_mode(*ctx.state);
  const bool paper_cancel = payload_bool(payload, {kPaperCancelKey});
  if (paper && !paper_cancel) {
    print_paper_skip("backend-order-canceled", symbol);
    co_return;
  }
  if (!paper && paper_cancel) co_return;  // a paper cancellation that outlived the switch to live mode
  log::status(fmt::format("⚡ [WS EVENT] CANCELED: {} (orderId: {})", log::escape_for_log(symbol), order_id));
  note_open_order_change(*ctx.state, order_id, std::nullopt);
  AccountSlotCopies copies = co_await remove_open_order_and_copy(ctx.state, order_id);
  spawn_reconcile(ctx, std::move(copies));
  spawn_snapshot(ctx);
  if (!symbol.empty()) {
    spawn_followup(ctx.executor, cancel_missing_order_check(ctx.state, symbol), "cancel missing-order check");
  }
}

// ---- account-position-update -----------------------------------------------------------------

runtime::Task<void> on_position_update(EventContext ctx, const json& payload) {
  const std::string symbol = symbol_utils::normalize_symbol(payload_text(payload, {"symbol"}));
  const double amount = payload_number(payload, {"positionAmount"});
  const double entry = payload_number(payload, {"entryPrice"});
  const std::string side = payload_text(payload, {"positionSide"}, "BOTH");
  const bool paper = co_await paper_mode(*ctx.state);
  if (paper) {
    print_paper_skip("account-position-update", symbol);
    co_return;
  }
  if (amount == 0) {
    AccountSlotCopies copies = co_await copy_for_reconcile(ctx.state);
    spawn_reconcile(ctx, std::move(copies));
  }
  // While the account stream is up it keeps the positions: a position it reports for a symbol
  // not held yet is added from the event, and nothing is read back from the exchange (the
  // figures the event does not carry come with the next reconciling read).
  const bool kept = binance::account_stream_live(ctx.state->client);
  if (!symbol.empty()) {
    AccountPositionChange change;
    change.symbol = symbol;
    change.side = side;
    change.amount = amount;
    change.entry_price = entry;
    change.margin_type = security::ascii_lower(payload_text(payload, {"marginType"}, "cross"));
    change.adds = kept;
    auto positions = co_await lock_slot<&CoreState::positions>(*ctx.state);
    // Noted under the slot's lock: a whole read stored before it is followed by the event,
    // one stored after it has the change laid over its older answer.
    note_position_change(*ctx.state, change);
    apply_position_change(*positions, change);
  }
  spawn_snapshot(ctx);
  if (!kept) spawn_followup(ctx.executor, position_account_refresh(ctx.state), "position account refresh");
}

// ---- balance-update --------------------------------------------------------------------------

runtime::Task<void> on_balance_update(EventContext ctx, const json& payload) {
  if (payload_text(payload, {"marketType"}) == "spot") {
    log::info(kCoreLogTarget, "🛡️ [WS Balance] Ignoring Spot balance-update in Futures core engine.");
    co_return;
  }
  const bool paper = co_await paper_mode(*ctx.state);
  if (paper) {
    log::info(kCoreLogTarget, "🛡️ [WS Balance] Paper trading active. Ignoring real Binance WS balance-update.");
    co_return;
  }
  const std::string asset = payload_text(payload, {"asset"});
  const double wallet = payload_number(payload, {"walletBalance"});
  if (asset == "USDT" && wallet > 0) {
    double last_valid = 0;
    {
      auto last = co_await lock_slot<&CoreState::last_balance>(*ctx.state);
      last_valid = *last;
    }
    if (balance_drop_rejected(wallet, last_valid)) {
      log::warn(kCoreLogTarget,
                "🛡️ [WS Balance Guard] Rejecting anomalous balance drop ({:.2f} vs valid {:.2f}). Keeping last known "
                "valid balance.",
                wallet, last_valid);
      spawn_followup(ctx.executor, balance_drop_recheck(ctx.state, wallet, last_valid), "balance drop recheck");
      co_return;
    }
    co_await apply_wallet_balance(ctx.state, wallet);
  }
  spawn_figures_read(ctx);
  spawn_snapshot(ctx);
}

// ---- account-ws-disconnected -----------------------------------------------------------------

// The open orders known when the stream was lost are looked after at the resync, whatever the
// refreshes in between store: one of them may fill while no event can come.
runtime::Task<void> on_stream_lost(EventContext ctx) {
  const bool paper = co_await paper_mode(*ctx.state);
  if (paper) co_return;
  std::vector<records::FuturesOrder> known;
  {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*ctx.state);
    known = *orders;
  }
  watch_orders_for_gap(*ctx.state, known);
}

// ---- account-ws-resynced ---------------------------------------------------------------------

runtime::Task<void> on_resynced(EventContext ctx, const json& payload) {
  const bool paper = co_await paper_mode(*ctx.state);
  if (paper) co_return;
  log::status("🔄 [WS EVENT] Account stream resynced after a gap. Re-reading open orders, positions and balance.");
  const std::optional<std::int64_t> gap_start = payload_integer(payload, {"gapStart"});
  spawn_followup(ctx.executor, account_resync_refresh(ctx.state, gap_start), "account resync refresh");
}

}  // namespace

// ---- Payload reading -------------------------------------------------------------------------

std::string payload_text(const json& payload, std::initializer_list<std::string_view> keys, std::string_view fallback) {
  const json* v = first_present(payload, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

double payload_number(const json& payload, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(payload, keys);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return decimal_text(v->get_ref<const std::string&>());
  return 0;
}

std::optional<std::int64_t> payload_integer(const json& payload, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(payload, keys);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

bool payload_bool(const json& payload, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(payload, keys);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> payload_optional_text(const json& payload, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(payload, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<bool> payload_optional_bool(const json& payload, std::initializer_list<std::string_view> keys) {
  const json* v = first_present(payload, keys);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

AccountFill read_account_fill(const json& payload, std::int64_t now_ms) {
  AccountFill f;
  f.raw_symbol = payload_text(payload, {"s", "symbol"});
  f.symbol = symbol_utils::normalize_symbol(f.raw_symbol);
  f.side = payload_text(payload, {"S", "side"});
  const auto id = payload_integer(payload, {"i", "orderId"}).value_or(0);
  f.order_id = id > 0 ? static_cast<std::uint64_t>(id) : 0;
  f.price = payload_number(payload, {"L", "lastFilledPrice", "ap", "p", "price"});
  f.quantity = payload_number(payload, {"z", "cumulativeFilledQty", "l", "lastFilledQty", "q", "quantity"});
  f.time_ms = payload_integer(payload, {"T", "transactionTime", "orderTradeTime"}).value_or(now_ms);
  f.maker = payload_bool(payload, {"m", "isMaker", "is_maker", "maker"});
  f.commission = payload_number(payload, {"n", "commission"});
  f.commission_asset = payload_text(payload, {"N", "commissionAsset"}, "USDT");
  f.position_side = payload_optional_text(payload, {"ps", "positionSide"});
  f.client_order_id = payload_optional_text(payload, {"c", "clientOrderId"});
  return f;
}

records::MergedTrade merged_trade_of_fill(const AccountFill& fill) {
  records::MergedTrade t;
  t.symbol = fill.symbol;
  t.order_id = fill.order_id;
  t.side = fill.side;
  t.quantity = fill.quantity;
  t.price = fill.price;
  t.quote_qty = fill.quantity * fill.price;
  t.commission = fill.commission;
  t.commission_asset = fill.commission_asset;
  t.time = fill.time_ms > 0 ? static_cast<std::uint64_t>(fill.time_ms) : 0;
  t.is_buyer = security::ascii_lower(fill.side) == "buy";
  t.is_maker = fill.maker;
  t.trade_count = 1;
  t.position_side = fill.position_side;
  t.clientOrderId = fill.client_order_id;
  t.isManual = manual_of(fill.client_order_id);
  t.isTpHunt = order_badges::is_bot_order_id(fill.client_order_id);
  t.isCloseOrder = close_of(fill.client_order_id);
  return t;
}

void insert_executed_trade(std::vector<records::MergedTrade>& trades, records::MergedTrade trade) {
  if (trade.order_id != 0) {
    std::erase_if(trades, [&](const records::MergedTrade& t) { return t.order_id == trade.order_id; });
  }
  trades.insert(trades.begin(), std::move(trade));
  std::stable_sort(trades.begin(), trades.end(),
                   [](const records::MergedTrade& a, const records::MergedTrade& b) { return a.time > b.time; });
  if (trades.size() > kExecutedTradesPerSymbol) trades.resize(kExecutedTradesPerSymbol);
}

bool balance_drop_rejected(double wallet_balance, double last_valid) {
  return (last_valid >= 50.0 && wallet_balance < 50.0) || (last_valid > 0 && wallet_balance < 0.3 * last_valid);
}

runtime::Task<void> handle_account_event(AccountEventHandles handles, records::CoreEvent event) {
  EventContext ctx;
  ctx.state = handles.state;
  ctx.executor = co_await boost::asio::this_coro::executor;
  const std::string& type = event.event_type;
  const json& payload = event.payload;
  if (type == "order-update") {
    co_await on_order_update(ctx, payload);
  } else if (type == "backend-order-filled") {
    co_await on_order_filled(ctx, handles.counter_order, payload);
  } else if (type == "backend-order-canceled") {
    co_await on_order_canceled(ctx, payload);
  } else if (type == "account-position-update") {
    co_await on_position_update(ctx, payload);
  } else if (type == "balance-update") {
    co_await on_balance_update(ctx, payload);
  } else if (type == binance::kAccountResyncedEvent) {
    co_await on_resynced(ctx, payload);
  } else if (type == "account-ws-disconnected") {
    co_await on_stream_lost(ctx);
  } else if (type == "ws-connected") {
    log::status("✅ [WS EVENT] Market Data WebSocket connected");
  } else if (type == "account-ws-connected") {
    log::status("✅ [WS EVENT] User Data Stream Account WebSocket connected");
  } else if (type == "api-banned" || type == "account-websocket-ban") {
    log::status(fmt::format("🚨 [WS EVENT] BAN DETECTED on Binance API: {}", log::escape_for_log(payload.dump(-1, ' ', false, json::error_handler_t::replace))));
  }
}

runtime::Task<void> run_account_event_loop(runtime::BroadcastReceiver<records::CoreEvent> receiver,
                                           SharedFlag running, AccountEventHandles handles) {
  while (running->load()) {
    auto received = co_await receiver.recv();
    if (received.closed()) co_return;
    if (received.lagged()) {
      log::status_err(fmt::format("⚠️ Event broadcast receiver lagged by {} messages", received.lag()));
      continue;
    }
    records::CoreEvent event = *received;
    co_await handle_account_event(handles, std::move(event));
  }
}

}  // namespace quorvel::core
