#include "paper_trading/margin.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "binance/account/wallet.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::paper_trading {
namespace {

using records::PaperAccountState;

struct TierRow {
  double below;  // notional bound (exclusive); infinity for the last tier
  double rate;
  double deduction;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::array<TierRow, 5> kBtcTiers{{{50'000, 0.004, 0},
                                            {250'000, 0.005, 50},
                                            {1'000'000, 0.01, 1'300},
                                            {5'000'000, 0.025, 16'300},
                                            {kInf, 0.05, 141'300}}};
constexpr std::array<TierRow, 5> kEthTiers{{{10'000, 0.005, 0},
                                            {100'000, 0.0065, 15},
                                            {500'000, 0.01, 365},
                                            {2'000'000, 0.02, 5'365},
                                            {kInf, 0.05, 65'365}}};
constexpr std::array<TierRow, 4> kMajorTiers{
    {{10'000, 0.005, 0}, {50'000, 0.01, 50}, {250'000, 0.025, 800}, {kInf, 0.05, 7'050}}};
constexpr std::array<TierRow, 4> kOtherTiers{
    {{5'000, 0.0065, 0}, {25'000, 0.01, 17.5}, {100'000, 0.025, 392.5}, {kInf, 0.05, 2'892.5}}};

template <std::size_t N>
MaintenanceTier pick(const std::array<TierRow, N>& rows, double notional) {
  for (const auto& row : rows)
    if (notional < row.below) return MaintenanceTier{row.rate, row.deduction};
  return MaintenanceTier{rows.back().rate, rows.back().deduction};
}

double price_in(const PriceMap* prices, const std::string& symbol) {
  if (!prices) return 0;
  auto it = prices->find(symbol);
  return it != prices->end() && it->second.price > 0 ? it->second.price : 0.0;
}

double divisor_for(const PaperAccountState& state, const std::string& key) {
  auto it = state.leverages.find(key);
  const std::uint32_t leverage = it != state.leverages.end() ? it->second : kDefaultLeverage;
  return leverage == 0 ? 1.0 : static_cast<double>(leverage);
}

double net_of(const PaperAccountState& state, const std::string& symbol) {
  auto it = state.positions.find(symbol);
  return it == state.positions.end() ? 0.0 : it->second.long_qty - it->second.short_qty;
}

// Positions part of the totals: (position margin, unrealised).
std::pair<double, double> position_totals(const PaperAccountState& state, const PriceMap* prices) {
  double margin = 0;
  double unrealized = 0;
  for (const auto& [key, pos] : state.positions) {
    const double net = pos.long_qty - pos.short_qty;
    if (net == 0) continue;
    const double price = price_in(prices, key);
    const double entry = net > 0 ? pos.long_entry_price : pos.short_entry_price;
    const double basis = price > 0 ? price : entry > 1 ? entry : 1.0;
    margin += basis * std::fabs(net) / divisor_for(state, key);
    if (price > 0 && entry > 0) unrealized += net > 0 ? std::fabs(net) * (price - entry) : std::fabs(net) * (entry - price);
  }
  return {margin, unrealized};
}

double order_margin(const PaperAccountState& state, const records::FuturesOrder& order) {
  double q = binance::parse_decimal_text(order.origQty).value_or(0.0);
  const double p = binance::parse_decimal_text(order.price).value_or(0.0);
  if (!(q > 0) || !(p > 0)) return 0;
  const double net = net_of(state, order.symbol);
  const std::string side = security::ascii_upper(order.side);
  if (side == "BUY" && net < 0) q = std::max(q - std::fabs(net), 0.0);
  if (side == "SELL" && net > 0) q = std::max(q - net, 0.0);
  return q > 0 ? p * q / divisor_for(state, order.symbol) : 0.0;
}

}  // namespace

MaintenanceTier get_maintenance_margin_tier(std::string_view symbol, double notional) {
  const double n = std::max(notional, 0.0);
  const std::string base = symbol_utils::extract_base_asset(symbol);
  if (base == "BTC") return pick(kBtcTiers, n);
  if (base == "ETH") return pick(kEthTiers, n);
  static constexpr std::array<std::string_view, 7> kMajors{"SOL", "BNB", "XRP", "ADA", "LTC", "DOGE", "LINK"};
  if (std::find(kMajors.begin(), kMajors.end(), base) != kMajors.end()) return pick(kMajorTiers, n);
  return pick(kOtherTiers, n);
}

double calculate_maintenance_margin(std::string_view symbol, double long_qty, double short_qty, double price) {
  if (!(price > 0)) return 0;
  double total = 0;
  for (double qty : {long_qty, short_qty}) {
    if (!(qty > 0)) continue;
    const double notional = qty * price;
    const MaintenanceTier tier = get_maintenance_margin_tier(symbol, notional);
    total += std::max(notional * tier.rate - tier.deduction, 0.0);
  }
  return total;
}

double calculate_margin_totals(const PaperAccountState& state, const PriceMap* prices, bool exclude,
                               std::uint64_t order_id) {
  auto [position_margin, unrealized] = position_totals(state, prices);
  double orders = 0;
  for (const auto& order : state.orders) {
    if (!is_open_status(order.status) || (exclude && order.orderId == order_id)) continue;
    orders += order_margin(state, order);
  }
  return std::max(unrealized + state.balance - position_margin - orders, 0.0);
}

double calculate_margin_totals(const PaperBook& book, const PriceMap* prices, bool exclude, std::uint64_t order_id) {
  const PaperAccountState& state = book.state;
  auto [position_margin, unrealized] = position_totals(state, prices);
  double orders = 0;
  for (const auto& ref : book.open) {
    const records::FuturesOrder& order = state.orders[ref.index];
    if (exclude && order.orderId == order_id) continue;
    orders += order_margin(state, order);
  }
  return std::max(unrealized + state.balance - position_margin - orders, 0.0);
}

double paper_margin_in_use(const PaperBook& book, const records::FuturesSymbolPosition* replaced) {
  const PaperAccountState& state = book.state;
  auto position_of = [&](const std::string& symbol) -> const records::FuturesSymbolPosition* {
    if (replaced && replaced->symbol == symbol) return replaced;
    auto it = state.positions.find(symbol);
    return it == state.positions.end() ? nullptr : &it->second;
  };
  double total = 0;
  auto add_position = [&](const std::string& key, const records::FuturesSymbolPosition& pos) {
    const double net = pos.long_qty - pos.short_qty;
    if (net == 0) return;
    const double entry = net > 0 ? pos.long_entry_price : pos.short_entry_price;
    const double basis = entry > 1 ? entry : 1.0;
    total += basis * std::fabs(net) / divisor_for(state, key);
  };
  for (const auto& [key, pos] : state.positions) add_position(key, *position_of(key));
  if (replaced && state.positions.find(replaced->symbol) == state.positions.end())
    add_position(replaced->symbol, *replaced);
  for (const auto& ref : book.open) {
    const records::FuturesOrder& order = state.orders[ref.index];
    if (!(ref.quantity > 0) || !(ref.limit_price > 0)) continue;
    const records::FuturesSymbolPosition* pos = position_of(order.symbol);
    const double net = pos ? pos->long_qty - pos->short_qty : 0.0;
    double q = ref.quantity;
    if (ref.direction == OpenOrderRef::Direction::buy && net < 0) q = std::max(q - std::fabs(net), 0.0);
    if (ref.direction == OpenOrderRef::Direction::sell && net > 0) q = std::max(q - net, 0.0);
    if (q > 0) total += ref.limit_price * q / divisor_for(state, order.symbol);
  }
  return total;
}

runtime::Task<double> get_paper_available_margin(PaperAccount account, std::optional<PriceMap> prices, bool exclude,
                                                 std::uint64_t order_id) {
  auto book = co_await account->book.lock();
  co_return calculate_margin_totals(*book, prices ? &*prices : nullptr, exclude, order_id);
}

runtime::Task<double> calculate_paper_order_margin(PaperAccount account, std::string symbol, std::string side,
                                                   double price, double quantity) {
  if (!(quantity > 0)) co_return 0.0;
  auto book = co_await account->book.lock();
  const PaperAccountState& state = book->state;
  const std::string s = symbol_utils::normalize_symbol(symbol);
  const std::string base = symbol_utils::strip_usdt_quote(s);
  const double divisor = static_cast<double>(std::max<std::uint32_t>(leverage_of(state, s), 1));
  double net = 0;
  if (auto it = state.positions.find(s); it != state.positions.end()) net = it->second.long_qty - it->second.short_qty;
  else if (auto b = state.positions.find(base); b != state.positions.end()) net = b->second.long_qty - b->second.short_qty;
  const std::string upper = security::ascii_upper(side);
  if (upper == "BUY" && net < 0) quantity = std::max(quantity - std::fabs(net), 0.0);
  if (upper == "SELL" && net > 0) quantity = std::max(quantity - net, 0.0);
  co_return quantity > 0 ? quantity * price / divisor : 0.0;
}

runtime::Task<records::FuturesAccountBalanceSummary> get_paper_account_summary(PaperAccount account,
                                                                               std::optional<PriceMap> prices) {
  auto book = co_await account->book.lock();
  const PaperAccountState& state = book->state;
  const PriceMap* map = prices ? &*prices : nullptr;
  double unrealized = 0;
  double maintenance = 0;
  for (const auto& [key, pos] : state.positions) {
    double price = price_in(map, symbol_utils::normalize_symbol(key));
    if (!(price > 0)) price = price_in(map, key);
    if (!(price > 0)) continue;
    if (pos.long_qty > 0 && pos.long_entry_price > 0) unrealized += (price - pos.long_entry_price) * pos.long_qty;
    if (pos.short_qty > 0 && pos.short_entry_price > 0) unrealized += (pos.short_entry_price - price) * pos.short_qty;
    maintenance += calculate_maintenance_margin(key, pos.long_qty, pos.short_qty, price);
  }
  const double available = calculate_margin_totals(*book, map, false, 0);
  const double equity = state.balance + unrealized > 0 ? state.balance + unrealized : 0.0;
  const double initial = std::max(equity - available, 0.0);

  records::FuturesAccountBalanceSummary s;
  s.total_wallet_balance = state.balance;
  s.total_unrealized_profit = unrealized;
  s.total_margin_balance = equity;
  s.available_balance = available;
  s.total_initial_margin = initial;
  s.total_maint_margin = maintenance;
  s.total_cross_wallet_balance = state.balance;
  s.total_cross_un_pnl = unrealized;
  s.multi_assets_margin = false;
  records::FuturesQuoteAssetBalance usdt;
  usdt.wallet_balance = state.balance;
  usdt.margin_balance = equity;
  usdt.available_balance = available;
  usdt.initial_margin = initial;
  usdt.max_withdraw_amount = available;
  usdt.margin_available = true;
  s.quote_balances["USDT"] = usdt;
  co_return s;
}

LiquidationPrices estimate_liquidation_prices(std::string_view symbol, double long_qty, double short_qty, double price,
                                              double balance_figure, double deduction) {
  LiquidationPrices none;
  if (!std::isfinite(price) || !(price > 0)) return none;
  const double l = std::max(long_qty, 0.0);
  const double s = std::max(short_qty, 0.0);
  if (l <= 1e-8 && s <= 1e-8) return none;
  const double w = balance_figure - deduction;
  if (w - calculate_maintenance_margin(symbol, l, s, price) <= 0) {
    return LiquidationPrices{price, l > 1e-8 ? price : 0.0, s > 1e-8 ? price : 0.0};
  }
  const double t = s - l;
  const double u = price * t;
  double c = price;
  LiquidationPrices estimate;
  for (int step = 0; step < 4; ++step) {
    const MaintenanceTier tl = get_maintenance_margin_tier(symbol, l * c);
    const MaintenanceTier ts = get_maintenance_margin_tier(symbol, s * c);
    double d = 0;
    double e = 0;
    if (s <= 1e-8) {
      d = tl.rate * l + t;
      e = (tl.deduction + w + u) / d;
      estimate = LiquidationPrices{e, e, 0};
    } else if (l <= 1e-8) {
      d = ts.rate * s + t;
      e = (w + ts.deduction + u) / d;
      estimate = LiquidationPrices{e, 0, e};
    } else {
      d = ts.rate * s + tl.rate * l + t;
      e = (tl.deduction + w + ts.deduction + u) / d;
      estimate = LiquidationPrices{e, e, e};
    }
    if (std::fabs(d) < 1e-12) return none;
    if (!std::isfinite(e) || !(e > 0) || (d < 0 && price <= e) || (d > 0 && price >= e)) return none;
    if (std::fabs(e - c) <= 1e-10 * price) return estimate;
    c = e;
  }
  return estimate;
}

}  // namespace quorvel::paper_trading
