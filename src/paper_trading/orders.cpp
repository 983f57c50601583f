#include "paper_trading/orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "order_badges/order_badges.hpp"
#include "json/reader.hpp"
#include "paper_trading/margin.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/sides.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::paper_trading {
namespace {

using records::FuturesOrder;
using records::FuturesSymbolPosition;
using records::MergedTrade;
using records::PaperAccountState;

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool position_finite(const FuturesSymbolPosition& p) {
  return all_finite({p.long_qty, p.short_qty, p.long_entry_price, p.short_entry_price});
}

// A change whose notional, margin or resulting balances would not be finite numbers.
Error out_of_range(std::string_view what, double quantity, double price) {
  return fail(fmt::format("{}: notional, margin or balance out of range (quantity={}, price={})", what, quantity,
                          price));
}

// Trades that are the same record (a crash between the archive's append and the state's
// write leaves one in both) are kept once, at their first place.
void drop_repeated_trades(std::vector<MergedTrade>& trades) {
  struct Hash {
    std::size_t operator()(const MergedTrade* t) const {
      std::size_t h = std::hash<std::uint64_t>()(t->order_id);
      h = h * 31 + std::hash<std::uint64_t>()(t->time);
      h = h * 31 + std::hash<double>()(t->quantity);
      h = h * 31 + std::hash<double>()(t->price);
      return h * 31 + std::hash<std::string>()(t->side);
    }
  };
  struct Same {
    bool operator()(const MergedTrade* a, const MergedTrade* b) const { return *a == *b; }
  };
  std::unordered_set<const MergedTrade*, Hash, Same> seen;
  seen.reserve(trades.size());
  std::vector<bool> keep(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) keep[i] = seen.insert(&trades[i]).second;
  std::size_t out = 0;
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) trades[out] = std::move(trades[i]);
    ++out;
  }
  trades.resize(out);
}

// Rust's debug form of a float ("1.5", "2.0", "NaN").
std::string debug_number(double v) {
  std::string text = binance::display_number(v);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string debug_quantity(const std::optional<double>& v) { return v ? "Some(" + debug_number(*v) + ")" : "None"; }

// One leg of an execution.
MergedTrade make_leg(PaperAccountState& state, const std::string& symbol, bool buy, bool long_side, double quantity,
                     double price, std::int64_t now_ms) {
  MergedTrade leg;
  leg.symbol = symbol;
  leg.order_id = ++state.last_order_id;
  leg.side = buy ? "BUY" : "SELL";
  leg.position_side = long_side ? "LONG" : "SHORT";
  leg.quantity = quantity;
  leg.price = price;
  leg.quote_qty = quantity * price;
  leg.commission = leg.quote_qty * kFeeRate;
  leg.commission_asset = "USDT";
  leg.time = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  leg.is_buyer = buy;
  leg.is_maker = false;
  leg.trade_count = 1;
  leg.isManual = false;
  leg.isTpHunt = false;
  leg.isCloseOrder = false;
  return leg;
}

std::size_t count_new_orders(const PaperBook& book) {
  std::size_t n = 0;
  for (const auto& ref : book.open)
    if (book.state.orders[ref.index].status == "NEW") ++n;
  return n;
}

Error invalid_order_numbers(double quantity, double price) {
  return fail(fmt::format("Invalid paper order: quantity and price must be positive finite numbers (quantity={}, "
                          "price={})",
                          binance::display_number(quantity), binance::display_number(price)));
}

}  // namespace

std::string format_number_trimmed(double x) {
  if (!std::isfinite(x) || !(x > 0)) return "0";
  std::string text = x >= 1 ? fmt::format("{:.4f}", x) : x >= 0.01 ? fmt::format("{:.6f}", x) : fmt::format("{:.8f}", x);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "0" : text;
}

Result<std::uint64_t> parse_order_id(std::string_view text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto [ptr, ec] = std::from_chars(text.data(), end, id);
    if (ec == std::errc() && ptr == end) return id;
  }
  return fail("Invalid order id: " + json::quote_for_error(text));
}

FuturesSymbolPosition new_paper_position(const std::string& symbol) {
  FuturesSymbolPosition p;
  p.symbol = symbol;
  p.margin_type = "cross";
  p.leverage = 20;
  return p;
}

void add_to_side(FuturesSymbolPosition& p, bool long_side, double quantity, double price) {
  double& qty = long_side ? p.long_qty : p.short_qty;
  double& entry = long_side ? p.long_entry_price : p.short_entry_price;
  const double total = qty + quantity;
  if (total > 0) entry = (price * quantity + qty * entry) / total;
  qty = total;
}

void take_from_side(FuturesSymbolPosition& p, bool long_side, double quantity) {
  double& qty = long_side ? p.long_qty : p.short_qty;
  double& entry = long_side ? p.long_entry_price : p.short_entry_price;
  qty = std::max(qty - quantity, 0.0);
  if (qty <= kDust) {
    qty = 0;
    entry = 0;
  }
}

void count_result(PaperAccountState& state, double realized) {
  if (realized > 0) ++state.win_count;
  if (realized < 0) ++state.loss_count;
}

std::uint32_t leverage_of(const PaperAccountState& state, const std::string& symbol) {
  const std::string s = symbol_utils::normalize_symbol(symbol);
  if (auto it = state.leverages.find(s); it != state.leverages.end()) return it->second;
  if (auto it = state.leverages.find(symbol_utils::strip_usdt_quote(s)); it != state.leverages.end()) return it->second;
  return kDefaultLeverage;
}

namespace {

std::optional<bool> flag_of(const std::optional<std::string>& id, bool (*test)(std::string_view)) {
  if (!id) return std::nullopt;
  return test(*id);
}

}  // namespace

std::optional<PaperFill> fill_paper_order(PaperBook& book, const OpenOrderRef& ref, double price, double market,
                                          bool maker, std::int64_t now_ms) {
  PaperAccountState& state = book.state;
  FuturesOrder& order = state.orders[ref.index];
  const double q = ref.quantity;
  const bool buy = ref.direction == OpenOrderRef::Direction::buy;

  auto found = state.positions.find(order.symbol);
  FuturesSymbolPosition pos = found != state.positions.end() ? found->second : new_paper_position(order.symbol);
  double realized = 0;
  const double opposite = buy ? pos.short_qty : pos.long_qty;
  if (opposite > 0) {
    const double c = std::min(q, opposite);
    const double entry = buy ? pos.short_entry_price : pos.long_entry_price;
    realized = buy ? (entry - price) * c : (price - entry) * c;
    take_from_side(pos, !buy, c);
    // The rest opens or adds to the order's own side, as a market order does.
    if (q - c > kDust) add_to_side(pos, buy, q - c, price);
  } else {
    add_to_side(pos, buy, q, price);
  }
  const bool finite = std::isfinite(q * price * kFeeRate) && std::isfinite(realized) &&
                      std::isfinite(state.balance + realized) && std::isfinite(state.realized_pnl + realized) &&
                      position_finite(pos);
  if (!finite) return std::nullopt;

  order.status = "FILLED";
  order.executedQty = order.origQty;
  order.avgPrice = format_number_trimmed(price);
  order.cumQuote = format_number_trimmed(q * price);
  if (realized != 0) {
    state.balance += realized;
    state.realized_pnl += realized;
    count_result(state, realized);
  }
  state.positions[order.symbol] = pos;

  MergedTrade trade;
  trade.symbol = order.symbol;
  trade.order_id = order.orderId;
  trade.side = order.side;
  trade.quantity = q;
  trade.price = price;
  trade.quote_qty = q * price;
  trade.commission = q * price * kFeeRate;
  trade.commission_asset = "USDT";
  trade.time = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  trade.trade_count = 1;
  trade.is_buyer = buy;
  trade.is_maker = maker;
  trade.position_side = order.positionSide;
  trade.clientOrderId = order.clientOrderId;
  trade.isManual = flag_of(order.clientOrderId, order_badges::is_manual_order);
  trade.isTpHunt = flag_of(order.clientOrderId, [](std::string_view id) { return order_badges::is_bot_order_id(id); });
  trade.isCloseOrder = flag_of(order.clientOrderId, order_badges::is_close_order);
  state.trades.push_back(trade);

  log::info(kLogTarget, "🎉 [PaperTrading] FILLED: {} {} {} @ {:.4f} (Market: {:.4f}, Balance: {:.2f} USDT)",
            log::escape_for_log(order.symbol), log::escape_for_log(order.side), order.origQty, price, market,
            state.balance);

  PaperFill fill;
  fill.order = order;
  fill.trade = std::move(trade);
  fill.market_price = market;
  fill.limit_price = ref.limit_price;
  fill.quantity = q;
  return fill;
}

runtime::Task<Result<FuturesOrder>> create_paper_order(PaperAccount account, std::string symbol_text,
                                                       std::string side_text, double price, double quantity,
                                                       std::optional<std::string> position_side,
                                                       std::optional<std::string> client_order_id) {
  Result<std::string> symbol = trade_guard::checked_order_symbol(symbol_text);
  if (!symbol) co_return symbol.take_error();
  Result<trade_guard::Side> side = trade_guard::checked_order_side(side_text);
  if (!side) co_return side.take_error();
  const std::string qty_text = format_number_trimmed(quantity);
  const std::string price_text = format_number_trimmed(price);
  // A number too small to write would rest as "0" and never fill.
  if (!positive_finite(price) || !positive_finite(quantity) || qty_text == "0" || price_text == "0")
    co_return invalid_order_numbers(quantity, price);
  const double notional = price * quantity;
  if (!std::isfinite(notional)) co_return out_of_range("Invalid paper order", quantity, price);
  // The market's price as the order is placed, read before the lock.
  const std::optional<double> market = co_await paper_market_price(account, *symbol);

  auto book = co_await account->book.lock();
  // The margin it would hold, beside what the account holds already, must stay a number.
  const double margin = notional / static_cast<double>(std::max<std::uint32_t>(leverage_of(book->state, *symbol), 1));
  if (!std::isfinite(paper_margin_in_use(*book) + margin))
    co_return out_of_range("Invalid paper order", quantity, price);
  const std::uint64_t id = ++book->state.last_order_id;
  const std::int64_t now = account->clock->now_ms();
  FuturesOrder order;
  order.orderId = id;
  order.symbol = *symbol;
  order.side = std::string(trade_guard::side_word(*side));
  order.origQty = qty_text;
  order.executedQty = "0";
  order.avgPrice = "0";
  order.cumQuote = "0";
  order.price = price_text;
  order.time = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  order.status = "NEW";
  order.type = "LIMIT";
  order.reduceOnly = false;
  order.closePosition = false;
  order.positionSide = position_side ? *position_side : std::string("BOTH");
  order.clientOrderId = client_order_id ? *client_order_id : fmt::format("quor_paper_{}", now);
  book->state.orders.push_back(order);
  index_new_order(*book, book->state.orders.size() - 1);
  log::info(kLogTarget, "📝 [PaperTrading] Simulated order created: #{} {} {} {} @ {} (Total open: {})", id,
            log::escape_for_log(order.symbol), log::escape_for_log(order.side), order.origQty, order.price,
            count_new_orders(*book));
  // Across the market (a BUY above it, a SELL below it) the order takes the book at once at
  // the market's price, as the exchange fills it; it never rests there. One at the market's
  // price rests, and the fill matcher fills it at that price as it reaches it.
  const OpenOrderRef ref = book->open.back();  // the newest order has the highest index
  const bool across = market && ref.limit_price > 0 &&
                      (ref.direction == OpenOrderRef::Direction::buy ? *market < ref.limit_price
                                                                      : *market > ref.limit_price);
  if (across) {
    std::optional<PaperFill> fill = fill_paper_order(*book, ref, *market, *market, false, now);
    if (fill) {
      unindex_order(*book, ref.index);
      order = fill->order;
      book->unannounced_fills.push_back(std::move(*fill));
    }
  }
  co_await save_paper_book(account, *book);
  co_return order;
}

runtime::Task<bool> cancel_paper_order(PaperAccount account, std::string symbol, std::uint64_t order_id) {
  auto book = co_await account->book.lock();
  for (const auto& ref : book->open) {
    FuturesOrder& order = book->state.orders[ref.index];
    if (order.orderId != order_id) continue;
    order.status = "CANCELED";
    unindex_order(*book, ref.index);
    co_await save_paper_book(account, *book);
    log::info(kLogTarget, "🗑️ [PaperTrading] Simulated order #{} canceled on {}", order_id,
              log::escape_for_log(symbol));
    co_return true;
  }
  co_return false;
}

runtime::Task<Result<std::size_t>> cancel_paper_orders(PaperAccount account, std::optional<std::string> symbol,
                                                       std::optional<std::string> side) {
  std::optional<std::string> side_filter;
  if (side) {
    Result<trade_guard::Side> checked = trade_guard::checked_order_side(*side);
    if (!checked) co_return checked.take_error();
    side_filter = std::string(trade_guard::side_word(*checked));
  }
  auto book = co_await account->book.lock();
  std::vector<std::size_t> matched;
  for (const auto& ref : book->open) {
    const FuturesOrder& order = book->state.orders[ref.index];
    if (symbol && !security::ascii_iequals(order.symbol, *symbol)) continue;
    if (side_filter && !security::ascii_iequals(order.side, *side_filter)) continue;
    matched.push_back(ref.index);
  }
  for (std::size_t index : matched) {
    book->state.orders[index].status = "CANCELED";
    unindex_order(*book, index);
  }
  if (!matched.empty()) {
    co_await save_paper_book(account, *book);
    log::info(kLogTarget, "🧹 [PaperTrading] Bulk canceled {} orders (symbol: {}, side: {})", matched.size(),
              binance::debug_optional(symbol), binance::debug_optional(side));
  }
  co_return matched.size();
}

runtime::Task<std::vector<FuturesOrder>> get_paper_open_orders(PaperAccount account, std::optional<std::string> symbol) {
  auto book = co_await account->book.lock();
  std::vector<FuturesOrder> out;
  for (const auto& ref : book->open) {
    const FuturesOrder& order = book->state.orders[ref.index];
    if (!symbol || security::ascii_iequals(order.symbol, *symbol)) out.push_back(order);
  }
  co_return out;
}

runtime::Task<std::vector<MergedTrade>> get_paper_trades(PaperAccount account, std::optional<std::string> symbol) {
  auto matches = [&symbol](const MergedTrade& trade) {
    return !symbol || security::ascii_iequals(trade.symbol, *symbol);
  };
  // The archive first (oldest), then what this process moved out, then the state. Under the
  // lock only the state's trades are copied; the older ones are lists nobody changes, read
  // after it.
  std::shared_ptr<const std::vector<MergedTrade>> archived = co_await archived_paper_trades(account);
  std::vector<TradeBatch> moved;
  std::vector<MergedTrade> newest;
  {
    auto book = co_await account->book.lock();
    {
      // A reset since the archive was read leaves it behind.
      std::lock_guard lock(account->archive_mutex);
      if (account->archive_file_trades && account->archive_file_trades != archived) archived = account->archive_file_trades;
    }
    moved = book->moved_trades;
    for (const auto& trade : book->state.trades)
      if (matches(trade)) newest.push_back(trade);
  }
  std::vector<MergedTrade> out;
  for (const auto& trade : *archived)
    if (matches(trade)) out.push_back(trade);
  for (const TradeBatch& batch : moved)
    for (const auto& trade : *batch)
      if (matches(trade)) out.push_back(trade);
  const bool archive_seen = !out.empty();
  out.insert(out.end(), std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
  if (archive_seen) drop_repeated_trades(out);
  co_return out;
}

runtime::Task<std::size_t> count_paper_open_orders(PaperAccount account) {
  auto book = co_await account->book.lock();
  co_return book->open.size();
}

runtime::Task<std::vector<FuturesSymbolPosition>> get_paper_positions(PaperAccount account) {
  auto book = co_await account->book.lock();
  std::vector<FuturesSymbolPosition> out;
  for (const auto& [key, position] : book->state.positions) {
    if (!(position.long_qty > 0) && !(position.short_qty > 0)) continue;
    FuturesSymbolPosition copy = position;
    copy.leverage = static_cast<std::int32_t>(leverage_of(book->state, position.symbol));
    out.push_back(std::move(copy));
  }
  co_return out;
}

runtime::Task<Result<MarketExecution>> execute_paper_market_order(PaperAccount account, std::string symbol_text,
                                                                  std::string side_text, double q, double p,
                                                                  std::optional<std::string> position_side,
                                                                  bool reduce_only,
                                                                  std::optional<std::string> client_order_id) {
  if (!positive_finite(q) || !positive_finite(p)) co_return fail("Invalid quantity or price for market order");
  if (!std::isfinite(q * p)) co_return out_of_range("Invalid market order", q, p);
  Result<std::string> symbol = trade_guard::checked_order_symbol(symbol_text);
  if (!symbol) co_return symbol.take_error();
  Result<trade_guard::Side> side = trade_guard::checked_order_side(side_text);
  if (!side) co_return side.take_error();
  const std::string& s = *symbol;
  const bool buy = *side == trade_guard::Side::buy;
  std::optional<std::string> pside;
  if (position_side) pside = security::ascii_upper(security::trim(*position_side));
  const bool p_long = pside == "LONG";
  const bool p_short = pside == "SHORT";
  // The same badges a limit fill of this id gets, so the desk marks a hand-placed or closing
  // market fill as it marks the limit one; without an id each stays false.
  const bool manual = order_badges::is_manual_order(client_order_id);
  const bool tp_hunt = order_badges::is_bot_order_id(client_order_id);
  const bool closing = order_badges::is_close_order(client_order_id);

  MarketExecution done;
  double executed = 0;
  double long_after = 0;
  double short_after = 0;
  double balance_after = 0;
  {
    auto book = co_await account->book.lock();
    PaperAccountState& state = book->state;
    auto found = state.positions.find(s);
    FuturesSymbolPosition pos = found != state.positions.end() ? found->second : new_paper_position(s);
    const std::int64_t now = account->clock->now_ms();
    // Legs are built on a copy of the counter so that a refused order uses no identifier.
    PaperAccountState scratch;
    scratch.last_order_id = state.last_order_id;
    auto leg = [&](bool long_side, double quantity) {
      MergedTrade t = make_leg(scratch, s, buy, long_side, quantity, p, now);
      t.clientOrderId = client_order_id;
      t.isManual = manual;
      t.isTpHunt = tp_hunt;
      t.isCloseOrder = closing;
      executed += quantity;
      done.legs.push_back(std::move(t));
    };

    const bool open_own = buy ? p_long : p_short;   // explicit side of the order's own direction
    const bool forbids_own = buy ? p_short : p_long;
    double& opposite_qty = buy ? pos.short_qty : pos.long_qty;
    const double opposite_entry = buy ? pos.short_entry_price : pos.long_entry_price;
    if (open_own && !reduce_only) {
      leg(buy, q);
      add_to_side(pos, buy, q, p);
    } else if (opposite_qty > 0) {
      const double c = std::min(q, opposite_qty);
      leg(!buy, c);
      done.realized_pnl += buy ? (opposite_entry - p) * c : (p - opposite_entry) * c;
      take_from_side(pos, !buy, c);
      if (q - c > kDust && !reduce_only && !forbids_own) {
        leg(buy, q - c);
        add_to_side(pos, buy, q - c, p);
      }
    } else if (!reduce_only && !forbids_own) {
      leg(buy, q);
      add_to_side(pos, buy, q, p);
    }

    if (done.legs.empty()) {
      co_return fail(fmt::format("No position reduced/opened for {} ({} {}, reduce_only={})", s, side_text,
                                 binance::debug_optional(pside), reduce_only));
    }
    bool finite = std::isfinite(done.realized_pnl) && std::isfinite(state.balance + done.realized_pnl) &&
                  std::isfinite(state.realized_pnl + done.realized_pnl) && position_finite(pos);
    for (const auto& t : done.legs) finite = finite && all_finite({t.quote_qty, t.commission});
    if (!finite || !std::isfinite(paper_margin_in_use(*book, &pos))) co_return out_of_range("Invalid market order", q, p);
    state.last_order_id = scratch.last_order_id;
    state.balance += done.realized_pnl;
    state.realized_pnl += done.realized_pnl;
    count_result(state, done.realized_pnl);
    state.trades.insert(state.trades.end(), done.legs.begin(), done.legs.end());
    state.positions[s] = pos;
    co_await save_paper_book(account, *book);
    long_after = pos.long_qty;
    short_after = pos.short_qty;
    balance_after = state.balance;
  }
  log::info(kLogTarget,
            "🌾 [PaperTrading] Market Order executed for {} (side: {}, posSide: {}, reduceOnly: {}, qty: {:.4f}) @ {:.4f} "
            "(Realized PnL: {:.2f} USDT, New Balance: {:.2f} USDT, Pos: Long={:.4f}, Short={:.4f})",
            log::escape_for_log(s), log::escape_for_log(side_text), log::escape_for_log(binance::debug_optional(pside)),
            reduce_only, executed, p, done.realized_pnl, balance_after,
            long_after, short_after);
  std::string guard_symbol = s;
  std::string guard_side(trade_guard::side_word(*side));
  const std::optional<std::int64_t> fill_time = account->clock->now_ms();
  co_await trade_guard::record_realized_trade(std::move(guard_symbol), std::move(guard_side), p, executed, fill_time);
  co_return done;
}

runtime::Task<Result<double>> reduce_paper_position(PaperAccount account, std::string symbol_text,
                                                    std::optional<std::string> position_side,
                                                    std::optional<double> quantity, double p) {
  Result<std::string> symbol = trade_guard::checked_order_symbol(symbol_text);
  if (!symbol) co_return symbol.take_error();
  if (!positive_finite(p))
    co_return fail(fmt::format("Invalid price for position reduction: {}", binance::display_number(p)));
  if (quantity && !positive_finite(*quantity))
    co_return fail(fmt::format("Invalid quantity for position reduction: {}", binance::display_number(*quantity)));
  bool do_long = true;
  bool do_short = true;
  if (position_side && !security::ascii_iequals(*position_side, "BOTH")) {
    do_long = security::ascii_iequals(*position_side, "LONG");
    do_short = security::ascii_iequals(*position_side, "SHORT");
    if (!do_long && !do_short)
      co_return fail("Invalid position side: " + json::quote_for_error(*position_side) + " (expected LONG or SHORT)");
  }
  const std::string& s = *symbol;

  auto book = co_await account->book.lock();
  PaperAccountState& state = book->state;
  auto found = state.positions.find(s);
  if (found == state.positions.end()) co_return fail(fmt::format("Position for {} not found", s));
  FuturesSymbolPosition pos = found->second;
  const std::int64_t now = account->clock->now_ms();
  {
    // Checked before anything changes: the profit, the balances and the legs' amounts.
    double realized_check = 0;
    bool finite = true;
    if (do_long && pos.long_qty > 0) {
      const double m = quantity ? std::min(pos.long_qty, *quantity) : pos.long_qty;
      realized_check += (p - pos.long_entry_price) * m;
      finite = finite && std::isfinite(m * p * kFeeRate);
    }
    if (do_short && pos.short_qty > 0) {
      const double k = quantity ? std::min(pos.short_qty, *quantity) : pos.short_qty;
      realized_check += (pos.short_entry_price - p) * k;
      finite = finite && std::isfinite(k * p * kFeeRate);
    }
    finite = finite && std::isfinite(realized_check) && std::isfinite(state.balance + realized_check) &&
             std::isfinite(state.realized_pnl + realized_check);
    if (!finite)
      co_return out_of_range("Invalid position reduction", quantity.value_or(std::max(pos.long_qty, pos.short_qty)), p);
  }
  double realized = 0;
  std::vector<MergedTrade> legs;
  if (do_long && pos.long_qty > 0) {
    const double m = quantity ? std::min(pos.long_qty, *quantity) : pos.long_qty;
    realized += (p - pos.long_entry_price) * m;
    legs.push_back(make_leg(state, s, false, true, m, p, now));
    take_from_side(pos, true, m);
  }
  if (do_short && pos.short_qty > 0) {
    const double k = quantity ? std::min(pos.short_qty, *quantity) : pos.short_qty;
    realized += (pos.short_entry_price - p) * k;
    legs.push_back(make_leg(state, s, true, false, k, p, now));
    take_from_side(pos, false, k);
  }
  if (!legs.empty()) {
    state.balance += realized;
    state.realized_pnl += realized;
    count_result(state, realized);
    state.trades.insert(state.trades.end(), legs.begin(), legs.end());
    found->second = pos;
    co_await save_paper_book(account, *book);
  }
  log::info(kLogTarget,
            "🔒 [PaperTrading] Closed/Reduced position for {} (side: {}, qty: {}) @ {:.4f} (Realized PnL: {:.2f} USDT, "
            "New Balance: {:.2f} USDT, Remaining: Long={:.4f}, Short={:.4f})",
            log::escape_for_log(s), log::escape_for_log(binance::debug_optional(position_side)),
            debug_quantity(quantity), p, realized, state.balance, pos.long_qty, pos.short_qty);
  co_return realized;
}

runtime::Task<Result<double>> close_paper_position(PaperAccount account, std::string symbol, double price) {
  const std::optional<std::string> both_sides;
  const std::optional<double> whole;
  co_return co_await reduce_paper_position(std::move(account), std::move(symbol), both_sides, whole, price);
}

runtime::Task<std::uint32_t> get_paper_leverage(PaperAccount account, std::string symbol) {
  auto book = co_await account->book.lock();
  co_return leverage_of(book->state, symbol);
}

runtime::Task<Status> set_paper_leverage(PaperAccount account, std::string symbol_text, std::uint32_t leverage) {
  Result<std::string> symbol = trade_guard::checked_order_symbol(symbol_text);
  if (!symbol) co_return symbol.take_error();
  auto book = co_await account->book.lock();
  book->state.leverages[*symbol] = leverage;
  co_await save_paper_book(account, *book);
  co_return Status();
}

runtime::Task<std::optional<nlohmann::json>> get_paper_tracked_assets(PaperAccount account) {
  auto book = co_await account->book.lock();
  co_return book->state.tracked_assets;
}

runtime::Task<void> set_paper_tracked_assets(PaperAccount account, std::optional<nlohmann::json> value) {
  auto book = co_await account->book.lock();
  book->state.tracked_assets = std::move(value);
  co_await save_paper_book(account, *book);
}

runtime::Task<void> reset_paper_account(PaperAccount account) {
  {
    auto book = co_await account->book.lock();
    PaperAccountState& state = book->state;
    state.balance = kStartBalance;
    state.initial_balance = kStartBalance;
    state.realized_pnl = 0;
    state.win_count = 0;
    state.loss_count = 0;
    state.orders.clear();
    state.positions.clear();
    state.trades.clear();
    index_book(*book);
    // The history goes with them: the archive is emptied before the next state is written.
    book->moved_trades.clear();
    book->archive_cleared = true;
    {
      std::lock_guard lock(account->archive_mutex);
      account->archive_file_trades = std::make_shared<const std::vector<MergedTrade>>();
      ++account->archive_generation;
    }
    co_await save_paper_book(account, *book);
  }
  co_await trade_guard::clear_paper_trade_guard();
  log::info(kLogTarget,
            "🔄 [PaperTrading] Reset account to initial state: 1,000.00 USDT (tracked assets preserved, paper P_last "
            "cache cleared)");
}

}  // namespace quorvel::paper_trading
