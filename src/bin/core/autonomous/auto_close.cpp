#include "bin/core/autonomous/auto_close.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/seen_orders.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/transport/signing.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/periodic.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {
namespace {

using records::FuturesSymbolPosition;

constexpr std::size_t kExecutedOrdersKept = 1000;
// The order road signs its own timestamp a little after the one noted here (its rate gate and filter read come
// first); the window in which a later read accepts the order as this one is widened by this much.
constexpr std::uint32_t kUnsettledWindowSlackMs = 20000;

std::string for_log(std::string_view text) { return log::escape_for_log(text); }

// ---- Close orders whose outcome is unknown -------------------------------------------------------

struct UnsettledClose {
  std::weak_ptr<CoreState> owner;
  binance::UnansweredOrder sent;
  bool long_side = false;
};

struct UnsettledBook {
  std::mutex mutex;
  std::map<std::pair<const CoreState*, std::string>, std::vector<UnsettledClose>> closes;
};

UnsettledBook& unsettled_book() {
  static UnsettledBook book;
  return book;
}

// The symbol's unsettled closes of this state (entries of a state that is gone are dropped).
std::vector<UnsettledClose> unsettled_closes(const std::shared_ptr<CoreState>& state, const std::string& symbol) {
  std::lock_guard lock(unsettled_book().mutex);
  auto it = unsettled_book().closes.find({state.get(), symbol});
  if (it == unsettled_book().closes.end()) return {};
  std::erase_if(it->second, [&](const UnsettledClose& c) { return c.owner.lock() != state; });
  std::vector<UnsettledClose> out = it->second;
  if (it->second.empty()) unsettled_book().closes.erase(it);
  return out;
}

void set_unsettled_closes(const std::shared_ptr<CoreState>& state, const std::string& symbol,
                          std::vector<UnsettledClose> closes) {
  std::lock_guard lock(unsettled_book().mutex);
  if (closes.empty()) {
    unsettled_book().closes.erase({state.get(), symbol});
    return;
  }
  unsettled_book().closes[{state.get(), symbol}] = std::move(closes);
}

// ---- Live closes confirmed a moment ago ----------------------------------------------------------

// A positions refresh that asked the exchange before a close and stores its answer after it brings the closed side
// back into the cached positions for a while. Within this window of a confirmed live close, a symbol is judged on
// the exchange's own positions, read afresh, before anything is sent again.
constexpr std::chrono::seconds kRecentCloseWindow{30};

struct RecentClose {
  std::weak_ptr<CoreState> owner;
  runtime::Clock::time_point at{};
};

struct RecentBook {
  std::mutex mutex;
  std::map<std::pair<const CoreState*, std::string>, RecentClose> closes;
};

RecentBook& recent_book() {
  static RecentBook book;
  return book;
}

void note_recent_close(const std::shared_ptr<CoreState>& state, const std::string& symbol) {
  std::lock_guard lock(recent_book().mutex);
  auto& entry = recent_book().closes[{state.get(), symbol}];
  entry.owner = state;
  entry.at = state->clock->monotonic();
}

bool closed_recently(const std::shared_ptr<CoreState>& state, const std::string& symbol) {
  std::lock_guard lock(recent_book().mutex);
  auto it = recent_book().closes.find({state.get(), symbol});
  if (it == recent_book().closes.end()) return false;
  if (it->second.owner.lock() != state || state->clock->monotonic() - it->second.at > kRecentCloseWindow) {
    recent_book().closes.erase(it);
    return false;
  }
  return true;
}

// ---- Console lines -------------------------------------------------------------------------------

// The refusal of a target repeats every pass while the setting stays: written once a minute.
void status_err_limited(const std::string& line) {
  static log::RepeatFilter filter;
  for (const std::string& out : filter.admit(line, std::chrono::steady_clock::now())) log::status_err(out);
}

void log_close_failed(const std::string& symbol, bool long_side, const std::string& error) {
  log::status_err(fmt::format("❌ [Take Profit nonChecked] Close of {} {} failed, the position stays open: {}", for_log(symbol),
                                 long_side ? "LONG" : "SHORT", for_log(error)));
}

// ---- Reading the inputs --------------------------------------------------------------------------

bool parse_whole_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  // A leading plus sign is a number too; from_chars takes only the minus.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

const FuturesSymbolPosition* find_position(const std::vector<FuturesSymbolPosition>& positions,
                                           const std::string& symbol) {
  for (const FuturesSymbolPosition& p : positions)
    if (symbol_utils::is_same_symbol(p.symbol, symbol)) return &p;
  return nullptr;
}

paper_trading::PaperAccount paper_account_of(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

// The positions a pass judges: the paper account's own in paper mode, the cached ones in live mode.
runtime::Task<std::vector<FuturesSymbolPosition>> read_positions(std::shared_ptr<CoreState> state, bool paper) {
  if (paper) {
    paper_trading::PaperAccount account = paper_account_of(*state);
    if (!account) co_return std::vector<FuturesSymbolPosition>{};
    co_return co_await paper_trading::get_paper_positions(account);
  }
  auto positions = co_await lock_slot<&CoreState::positions>(*state);
  std::vector<FuturesSymbolPosition> copy = *positions;
  co_return copy;
}

bool ended_order(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("status");
  if (it == answer.end() || !it->is_string()) return false;
  const std::string& status = it->get_ref<const std::string&>();
  return security::ascii_iequals(status, "CANCELED") || security::ascii_iequals(status, "REJECTED") ||
         security::ascii_iequals(status.substr(0, std::min<std::size_t>(status.size(), 7)), "EXPIRED");
}

// True, with the line, when the trading mode is no longer the one the pass judged the positions in: its cancels and
// closes would go to the account the user just left.
runtime::Task<bool> close_mode_changed(std::shared_ptr<CoreState> state, bool paper) {
  return harvest::trading_mode_changed(std::move(state), paper,
                                       "⚠️ [Take Profit nonChecked] Trading mode changed during the close. Aborting close.");
}

// ---- After a confirmed close ---------------------------------------------------------------------

struct ClosedSides {
  bool long_side = false;
  bool short_side = false;
  bool mode_changed = false;  // the rest was not sent: the pass ends
  bool any() const { return long_side || short_side; }
};

// The cached orders and positions, the symbol lists and the cloud's snapshot brought in line with a close the
// exchange or the paper account confirmed.
runtime::Task<void> after_confirmed_close(std::shared_ptr<CoreState> state, std::string symbol, ClosedSides closed) {
  // The client's short-lived copy of the positions predates the close: a refresh served from it would bring the
  // closed side back into the cache, and the next pass would close it again.
  state->client->positions_cache.set(std::nullopt);
  {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
    std::erase_if(*orders, [&](const records::FuturesOrder& o) { return symbol_utils::is_same_symbol(o.symbol, symbol); });
  }
  {
    auto positions = co_await lock_slot<&CoreState::positions>(*state);
    for (FuturesSymbolPosition& p : *positions) {
      if (!symbol_utils::is_same_symbol(p.symbol, symbol)) continue;
      if (closed.long_side) p.long_qty = 0;
      if (closed.short_side) p.short_qty = 0;
      break;
    }
  }
  AssetsReconcile args;
  args.executor = co_await boost::asio::this_coro::executor;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    args.user_code = config->user_code;
    args.device_id = config->device_id;
    args.paper = config->paper;
  }
  {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
    args.open_orders = *orders;
  }
  {
    auto positions = co_await lock_slot<&CoreState::positions>(*state);
    args.positions = *positions;
  }
  args.executed_orders = state->trades_by_symbol;
  args.client = state->client;
  args.paper_account = paper_account_of(*state);
  args.assets = state->assets;
  args.gateway = state->sync_gateway;
  args.tracked_symbols = state->tracked_symbols;
  co_await reconcile_tracked_assets(std::move(args));
  co_await push_fast_snapshot(state);
}

// ---- Closing one symbol --------------------------------------------------------------------------

struct CloseRequest {
  std::string symbol;  // normalised
  std::string base;
  double last_price = 0;
  double target = 0;
  bool paper = false;
};

runtime::Task<void> record_close_fills(std::shared_ptr<CoreState> state, std::string symbol,
                                       std::vector<records::MergedTrade> legs) {
  if (legs.empty()) co_return;
  auto trades = co_await lock_slot<&CoreState::trades_by_symbol>(*state);
  std::vector<records::MergedTrade>& list = (*trades)[symbol];
  for (records::MergedTrade& leg : legs) list.insert(list.begin(), std::move(leg));
  if (list.size() > kExecutedOrdersKept) list.resize(kExecutedOrdersKept);
}

runtime::Task<ClosedSides> close_paper(std::shared_ptr<CoreState> state, const CloseRequest& req,
                                       const FuturesSymbolPosition& position, AutoCloseTrigger trigger,
                                       std::int64_t secs) {
  ClosedSides closed;
  paper_trading::PaperAccount account = paper_account_of(*state);
  if (!account) co_return closed;
  for (int i = 0; i < 2; ++i) {
    const bool long_side = i == 0;
    if (long_side ? !trigger.close_long : !trigger.close_short) continue;
    const std::string side = long_side ? "SELL" : "BUY";
    const double qty = long_side ? position.long_qty : position.short_qty;
    const std::optional<std::string> position_side = std::string(long_side ? "LONG" : "SHORT");
    const std::optional<std::string> id = auto_close_order_id(req.base, secs, long_side);
    const bool reduce_only = false;  // the position side keeps the order on the leg it closes
    if (co_await close_mode_changed(state, req.paper)) {
      closed.mode_changed = true;
      break;
    }
    Result<paper_trading::MarketExecution> fill = co_await paper_trading::execute_paper_market_order(
        account, req.symbol, side, qty, req.last_price, position_side, reduce_only, id);
    if (!fill) {
      log_close_failed(req.symbol, long_side, fill.error());
      continue;
    }
    co_await record_close_fills(state, req.symbol, std::move(fill->legs));
    (long_side ? closed.long_side : closed.short_side) = true;
  }
  co_return closed;
}

runtime::Task<ClosedSides> close_live(std::shared_ptr<CoreState> state, const CloseRequest& req,
                                      const FuturesSymbolPosition& position, AutoCloseTrigger trigger,
                                      std::int64_t secs) {
  ClosedSides closed;
  const binance::BinanceClient& client = state->client;
  Result<bool> mode = co_await binance::get_futures_position_mode(client);
  const bool hedge = mode ? *mode : true;  // unknown: the position side says which leg, never a new one
  std::vector<UnsettledClose> unsettled;
  for (int i = 0; i < 2; ++i) {
    const bool long_side = i == 0;
    if (long_side ? !trigger.close_long : !trigger.close_short) continue;
    const std::string side = long_side ? "SELL" : "BUY";
    double qty = long_side ? position.long_qty : position.short_qty;
    double step = 0;
    Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(client, req.symbol);
    if (filters) {
      step = filters->step_size;
      qty = binance::round_to_step(qty, step);
    }
    std::optional<std::string> position_side;
    if (hedge) position_side = std::string(long_side ? "LONG" : "SHORT");
    const std::optional<std::string> id = auto_close_order_id(req.base, secs, long_side);

    // What a later read needs should the outcome stay unknown.
    UnsettledClose note;
    note.owner = state;
    note.long_side = long_side;
    note.sent.symbol = req.symbol;
    note.sent.side = side;
    note.sent.type = "MARKET";
    note.sent.quantity = binance::market_quantity_text(qty, step);
    note.sent.position_side = position_side;
    note.sent.client_order_id = id;
    note.sent.seen_mark = binance::seen_orders_mark(client);
    note.sent.timestamp = binance::get_timestamp(client);
    note.sent.recv_window = 5000 + kUnsettledWindowSlackMs;

    // After the reads above: a switch to paper while they waited leaves the live position to the user.
    if (co_await close_mode_changed(state, req.paper)) {
      closed.mode_changed = true;
      break;
    }
    binance::MarketOrderOutcome outcome = co_await binance::create_futures_market_order_outcome(
        client, req.symbol, side, qty, position_side, !hedge, id);
    Result<nlohmann::json>& placed = outcome.answer;
    if (!placed) {
      if (outcome.outcome_unknown) {
        log::status_err(fmt::format(
            "⚠️ [Take Profit nonChecked] Close of {} {} has an unknown outcome ({}): it is not sent again and is read "
            "back at the next passes: {}",
            for_log(req.symbol), long_side ? "LONG" : "SHORT", for_log(*id), for_log(placed.error())));
        unsettled.push_back(std::move(note));
      } else {
        log_close_failed(req.symbol, long_side, placed.error());
      }
      continue;
    }
    if (ended_order(*placed)) {
      log_close_failed(req.symbol, long_side, "the exchange ended the order: " + placed->dump());
      continue;
    }
    (long_side ? closed.long_side : closed.short_side) = true;
  }
  if (!unsettled.empty()) set_unsettled_closes(state, req.symbol, std::move(unsettled));
  co_return closed;
}

// Reads back the symbol's close orders whose outcome was unknown; the sides the exchange holds count as closed.
// True while any stays unknown (nothing new is sent for the symbol meanwhile).
runtime::Task<bool> settle_unsettled(std::shared_ptr<CoreState> state, const std::string& symbol,
                                     std::vector<UnsettledClose> pending, ClosedSides& closed) {
  std::vector<UnsettledClose> still;
  for (UnsettledClose& c : pending) {
    binance::OrderSettlement settlement = co_await binance::settle_unanswered_order(state->client, c.sent);
    switch (settlement.finding) {
      case binance::OrderSettlement::Finding::placed:
        if (ended_order(settlement.order)) {
          log_close_failed(symbol, c.long_side, "the exchange ended the order: " + settlement.order.dump());
        } else {
          (c.long_side ? closed.long_side : closed.short_side) = true;
        }
        break;
      case binance::OrderSettlement::Finding::unknown:
        // A reduce-only close the reads no longer find is not waited for: one sent again can
        // only reduce what is left, so a late first one never doubles it.
        if (settlement.not_found &&
            binance::get_timestamp(state->client) > binance::unanswered_order_reads_end_at(c.sent)) {
          log_close_failed(symbol, c.long_side, "not found on the exchange: checked " + settlement.checked);
          break;
        }
        log::status_err(fmt::format("⚠️ [Take Profit nonChecked] Close of {} {} still has an unknown outcome: {}",
                                       for_log(symbol), c.long_side ? "LONG" : "SHORT", for_log(settlement.error)));
        still.push_back(std::move(c));
        break;
    }
  }
  const bool waiting = !still.empty();
  set_unsettled_closes(state, symbol, std::move(still));
  co_return waiting;
}

// True when the trading mode changed meanwhile: the pass ends.
runtime::Task<bool> close_symbol(std::shared_ptr<CoreState> state, CloseRequest req) {
  // The other caller may have closed it since this pass read the positions: judge it again under the claim.
  std::vector<FuturesSymbolPosition> positions = co_await read_positions(state, req.paper);
  if (!req.paper && closed_recently(state, req.symbol)) {
    state->client->positions_cache.set(std::nullopt);
    Result<std::vector<FuturesSymbolPosition>> fresh = co_await binance::get_futures_positions(state->client);
    if (!fresh) co_return false;  // not known to be open still: nothing is sent
    positions = std::move(*fresh);
  }
  const FuturesSymbolPosition* found = find_position(positions, req.symbol);
  if (!found) co_return false;
  const FuturesSymbolPosition position = *found;
  const AutoCloseTrigger trigger = auto_close_trigger(position, req.last_price, req.target);
  if (!trigger.any()) co_return false;

  log::status(fmt::format(
      "🎯 [Take Profit nonChecked] Triggered for {}: PnL={:.2f}% (Target={:.2f}%). Closing position and cancelling "
      "pending orders...",
      for_log(req.symbol), trigger.pnl_percent, req.target));

  // The positions and prices were read before the waits on the exchange; a switch since then makes them the other
  // account's.
  if (co_await close_mode_changed(state, req.paper)) co_return true;
  if (req.paper) {
    paper_trading::PaperAccount account = paper_account_of(*state);
    const std::optional<std::string> no_side;
    const std::optional<std::string> by_symbol = req.symbol;
    Result<std::size_t> first = co_await paper_trading::cancel_paper_orders(account, by_symbol, no_side);
    (void)first;
    const std::optional<std::string> by_base = req.base;
    Result<std::size_t> second = co_await paper_trading::cancel_paper_orders(account, by_base, no_side);
    (void)second;
  } else {
    Result<nlohmann::json> cancelled = co_await binance::cancel_all_open_orders(state->client, req.symbol);
    (void)cancelled;
  }

  const std::int64_t secs = state->clock->now_ms() / 1000;
  ClosedSides closed;
  if (req.paper) {
    closed = co_await close_paper(state, req, position, trigger, secs);
  } else {
    closed = co_await close_live(state, req, position, trigger, secs);
  }
  if (closed.any() && !req.paper) note_recent_close(state, req.symbol);
  // The core's slots hold the other account now: a side closed before the switch is read back by that account's
  // own refresh once the user is back.
  if (closed.mode_changed) co_return true;
  if (!closed.any()) co_return false;
  co_await after_confirmed_close(state, req.symbol, closed);
  const bool all = closed.long_side == trigger.close_long && closed.short_side == trigger.close_short;
  if (!all) co_return false;
  std::string user_code;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    user_code = config->user_code;
  }
  log::status(fmt::format(
      "✅ [Take Profit nonChecked] Successfully closed {} ({:.2f}% PnL) and moved to traded in QuorAssets for {}",
      for_log(req.symbol), trigger.pnl_percent, for_log(user_code)));
  co_return false;
}

// A symbol with close orders of unknown outcome: only read back, never closed again until they are settled.
runtime::Task<void> settle_symbol(std::shared_ptr<CoreState> state, CloseRequest req,
                                  std::vector<UnsettledClose> pending) {
  ClosedSides closed;
  co_await settle_unsettled(state, req.symbol, std::move(pending), closed);
  if (!closed.any()) co_return;
  note_recent_close(state, req.symbol);
  co_await after_confirmed_close(state, req.symbol, closed);
  std::string user_code;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    user_code = config->user_code;
  }
  log::status(fmt::format("✅ [Take Profit nonChecked] Successfully closed {} and moved to traded in QuorAssets for {}",
                          for_log(req.symbol), for_log(user_code)));
}

}  // namespace

bool auto_close_enabled(const nlohmann::json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("positionAutoClose");
  if (it == settings.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    return text.size() == 4 && security::ascii_iequals(text, "true");
  }
  return false;
}

double auto_close_target(const nlohmann::json& settings) {
  if (!settings.is_object()) return kDefaultAutoCloseTarget;
  auto it = settings.find("pnlPercentage");
  if (it == settings.end()) return kDefaultAutoCloseTarget;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    double value = 0;
    if (parse_whole_double(it->get_ref<const std::string&>(), value)) return value;
  }
  return kDefaultAutoCloseTarget;
}

std::vector<std::string> auto_close_symbol_list(const nlohmann::json& assets, const std::string& pointer) {
  std::vector<std::string> out;
  const nlohmann::json* list = nullptr;
  try {
    const nlohmann::json::json_pointer ptr(pointer);
    if (assets.contains(ptr)) list = &assets.at(ptr);
  } catch (const nlohmann::json::exception&) {
    // A document of another shape (a text where an object belongs) has no such list.
  }
  if (!list || !list->is_array()) return out;
  for (const nlohmann::json& entry : *list)
    if (entry.is_string())
      out.push_back(symbol_utils::trim_unicode(symbol_utils::to_upper_unicode(entry.get_ref<const std::string&>())));
  return out;
}

AutoCloseTrigger auto_close_trigger(const FuturesSymbolPosition& position, double last_price, double target) {
  AutoCloseTrigger t;
  if (position.long_qty > kAutoCloseMinQty && position.long_entry_price > 0) {
    const double pnl = (last_price - position.long_entry_price) / position.long_entry_price * 100.0;
    t.pnl_percent = pnl;
    t.close_long = pnl >= target;
  }
  if (position.short_qty > kAutoCloseMinQty && position.short_entry_price > 0) {
    const double pnl = (position.short_entry_price - last_price) / position.short_entry_price * 100.0;
    t.close_short = pnl >= target;
    if (t.close_short) t.pnl_percent = pnl;
  }
  return t;
}

std::string auto_close_order_id(const std::string& base, std::int64_t epoch_secs, bool long_side) {
  const std::int64_t stamp = ((epoch_secs % 1000000) + 1000000) % 1000000;
  return fmt::format("A_TP_{}_{}_{}", base, stamp, long_side ? "L" : "S");
}

runtime::Task<void> run_position_auto_close(std::shared_ptr<CoreState> state) {
  if (!state) co_return;
  bool enabled = false;
  double target = kDefaultAutoCloseTarget;
  {
    auto settings = co_await lock_slot<&CoreState::trading_params>(*state);
    enabled = auto_close_enabled(*settings);
    target = auto_close_target(*settings);
  }
  if (!enabled) co_return;
  // A target of zero or below would close positions that made nothing or lost.
  if (!(target > 0)) {
    status_err_limited(fmt::format(
        "⚠️ [Take Profit nonChecked] Target {:.2f}% is not positive: automatic close by profit refused", target));
    co_return;
  }

  std::vector<std::string> nonchecked;
  std::vector<std::string> checked;
  {
    auto assets = co_await lock_slot<&CoreState::assets>(*state);
    nonchecked = auto_close_symbol_list(*assets, "/nonchecked/futures");
    checked = auto_close_symbol_list(*assets, "/checked/futures");
  }
  if (nonchecked.empty()) co_return;

  bool paper = false;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    paper = config->paper;
  }
  const std::vector<FuturesSymbolPosition> positions = co_await read_positions(state, paper);
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const std::map<std::string, records::TickerSnapshot> tickers = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));

  for (const std::string& entry : nonchecked) {
    CloseRequest req;
    req.symbol = symbol_utils::normalize_symbol(entry);
    req.base = symbol_utils::strip_usdt_quote(req.symbol);
    req.target = target;
    req.paper = paper;
    const bool is_checked = std::any_of(checked.begin(), checked.end(), [&](const std::string& c) {
      return symbol_utils::is_same_symbol(c, req.symbol);
    });
    if (is_checked) continue;

    if (!paper) {
      std::vector<UnsettledClose> pending = unsettled_closes(state, req.symbol);
      if (!pending.empty()) {
        std::optional<SymbolClaim> claim = claim_symbol(req.symbol);
        if (!claim) continue;
        co_await settle_symbol(state, req, std::move(pending));
        continue;
      }
    }

    const FuturesSymbolPosition* position = find_position(positions, req.symbol);
    if (!position) continue;
    auto ticker = tickers.find(req.symbol);
    if (ticker == tickers.end() || !(ticker->second.price > 0)) continue;
    req.last_price = ticker->second.price;
    if (!auto_close_trigger(*position, req.last_price, target).any()) continue;

    std::optional<SymbolClaim> claim = claim_symbol(req.symbol);
    if (!claim) continue;  // another pass is closing it now
    if (co_await close_symbol(state, req)) co_return;
  }
}

runtime::Task<void> run_auto_close_tick(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CoreState> state) {
  runtime::TickBody body = [state] { return run_position_auto_close(state); };
  runtime::EveryOptions options;
  options.missed = runtime::MissedTicks::catch_up;
  options.tick_at_start = true;
  co_await runtime::every(state->clock, kAutoCloseTickInterval, std::move(running), std::move(body),
                          "auto close tick", options);
}

}  // namespace quorvel::core
