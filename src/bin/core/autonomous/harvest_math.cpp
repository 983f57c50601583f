/*
 * Turns the assets document, the positions and the tickers into the numbers of a harvest order,
 * using nothing but its arguments and constant tables. The data narrows step by step: checked
 * symbols and a bias give candidates, candidates give winners, winners give allocations, and an
 * allocation gives an order quantity that may still come out as 0, meaning skip. The buy-back has
 * its own ratio and quantity functions. A price of 0 stands for "no price" throughout, and tests
 * written as !(x > 0) also reject a value that is not a number.
 */
#include "bin/core/autonomous/harvest_math.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "symbol_utils.hpp"

namespace quorvel::core::harvest {
namespace {

// The rows are in index order, since wave_kind looks them up by position. The last two columns are
// the high ratio and then the low one, so the first wave takes between 1/20 and 1/10 of the
// balance before the power scaling.
constexpr std::array<WaveKind, 5> kWaveKinds{{
    {"ULTRA_SHARP", "Ultra Keskin Dalga (1dk)", 0.0045, 150, 1.0 / 10, 1.0 / 20},
    {"EXTRA_SHARP", "Ekstra Keskin Dalga (2dk)", 0.0055, 180, 1.0 / 11, 1.0 / 22},
    {"SHARP", "Sert Dalga (3dk)", 0.0068, 210, 1.0 / 12, 1.0 / 24},
    {"MEDIUM", "Orta Dalga (6dk)", 0.0082, 270, 1.0 / 14, 1.0 / 28},
    {"SMOOTH", "Yumuşak Dalga (9dk)", 0.0095, 330, 1.0 / 16, 1.0 / 32},
}};

constexpr std::size_t kMaxCheckedSymbols = 6;
constexpr double kMinQuantity = 1e-6;
// A fraction of the entry price, so 0.003 is 0.30 %.
constexpr double kMinEntryProfit = 0.003;
constexpr std::int64_t kDayMs = 86'400'000;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The pointer leads into the caller's vector and is valid only while that vector is alive and
// unchanged. The first match wins, and only letter case is ignored: unlike in last_price, the
// symbol is not normalised here.
const records::FuturesSymbolPosition* find_position(const std::vector<records::FuturesSymbolPosition>& positions,
                                                    std::string_view symbol) {
  for (const auto& p : positions)
    if (equals_ignoring_ascii_case(p.symbol, symbol)) return &p;
  return nullptr;
}

}  // namespace

const WaveKind& wave_kind(std::size_t index) { return kWaveKinds[std::min(index, kWaveKinds.size() - 1)]; }

// A scale of 5 gives 0, 1 gives -1 and 9 gives 1. Values outside 1 to 9 are held at the ends.
double scale_lean(double scale) { return std::clamp((scale - 5) * 0.25, -1.0, 1.0); }

// A higher scale lowers the bar: at scale 9 the first wave needs 0.0045 * 0.55 = 0.002475, at
// scale 1 it needs 0.0045 * 1.45 = 0.006525. The lean stays within -1 to 1, so the clamp here
// comes into play only if the 0.45 is raised.
double harvest_threshold(double tp_timing_scale, std::size_t wave_index) {
  const double factor = std::clamp(1 - 0.45 * scale_lean(tp_timing_scale), 0.5, 1.55);
  return factor * wave_kind(wave_index).base_threshold;
}

// The first wave's 150 s become 75 s at scale 9 and 225 s at scale 1. With the present table 75 s
// is the shortest result, so the 45 s floor matters only for smaller base values.
std::int64_t harvest_cooldown_secs(double tp_timing_scale, std::size_t wave_index) {
  const double factor = std::clamp(1 - 0.5 * scale_lean(tp_timing_scale), 0.45, 1.6);
  const double secs = std::round(factor * static_cast<double>(wave_kind(wave_index).base_cooldown_secs));
  return std::max<std::int64_t>(static_cast<std::int64_t>(secs), 45);
}

HarvestSlice compute_harvest_slice(double balance, const trading_engine::BalanceHistory& history,
                                   std::size_t wave_index, std::int64_t now_ms, double tp_power_scale) {
  HarvestSlice slice;
  // Starting both ends at the current balance keeps it inside the range and makes an empty history
  // give a range of zero.
  slice.min_24h = balance;
  slice.max_24h = balance;
  const std::int64_t since = now_ms - kDayMs;
  for (const auto& point : history) {
    // Points older than a day and balances of 10 or less are left out, since one near-zero reading
    // would stretch the range and push the ratio towards the high end.
    if (point.time_ms < since || !(point.balance > 10)) continue;
    slice.min_24h = std::min(slice.min_24h, point.balance);
    slice.max_24h = std::max(slice.max_24h, point.balance);
  }
  slice.position_ratio = 0.5;
  // A range of a cent or less would make the division meaningless, so the middle, 0.5, stands.
  if (slice.max_24h - slice.min_24h > 0.01)
    slice.position_ratio = std::clamp((balance - slice.min_24h) / (slice.max_24h - slice.min_24h), 0.0, 1.0);
  const double power = std::clamp(1 + 0.45 * scale_lean(tp_power_scale), 0.5, 1.6);
  const WaveKind& kind = wave_kind(wave_index);
  // Balance 1050 in a day of 1000 to 1100 gives a position ratio of 0.5. The first wave then takes
  // 0.05 + 0.05 * 0.5 = 0.075 of the balance at a neutral power scale.
  const double ratio = power * (kind.slice_low + (kind.slice_high - kind.slice_low) * slice.position_ratio);
  slice.harvest_ratio = std::clamp(ratio, 0.015, 0.2);
  return slice;
}

std::vector<HarvestCandidate> select_harvest_winners(const std::vector<HarvestCandidate>& candidates) {
  std::vector<HarvestCandidate> winners;
  for (const auto& c : candidates) {
    // The cap test decides: 0.2 * notional must reach 5.45, so a position needs at least 27.25
    // USDT.
    if (c.quantity > kMinQuantity && c.notional >= kMinOrderNotional &&
        kMaxSliceOfPosition * c.notional >= kMinCapNotional)
      winners.push_back(c);
  }
  return winners;
}

// Winners of 100 and 300 with a slice of 40 get 10 and 30. With a slice of 100 the shares of 25
// and 75 are cut to the caps of 20 and 60, and the remaining 20 is not handed to anyone. An empty
// list never reaches the division by the total.
std::vector<HarvestAllocation> allocate_harvest(const std::vector<HarvestCandidate>& winners, double slice_usdt) {
  double total = 0;
  for (const auto& w : winners) total += w.notional;
  std::vector<HarvestAllocation> out;
  for (const auto& w : winners) {
    const double share = w.notional / total * slice_usdt;
    const double cap = kMaxSliceOfPosition * w.notional;
    double allocated = std::fmin(cap, share);  // a share that is no number gives the cap
    // Raising small shares can take the sum above the slice: two equal winners sharing 6 USDT get
    // 5.5 each.
    if (allocated < kMinOrderNotional) {
      if (!(cap >= kMinCapNotional)) continue;
      allocated = kMinOrderNotional;
    }
    out.push_back(HarvestAllocation{w.symbol, w.price, allocated, w.quantity});
  }
  return out;
}

// The cap is applied again after rounding, because rounding up to the step can pass it. Take a
// position of 10 at price 2.73 with 5.5 USDT allocated: the cap of 2 units is worth only 5.46, so
// the quantity is raised to the minimum order. Step 0.01 gives 2.02, which is accepted; step 1
// gives 3, which is over the limit of 2.1 and returns 0.
double harvest_order_quantity(double position_qty, double allocated, double price, double step) {
  const double max20 = kMaxSliceOfPosition * position_qty;
  double q = std::fmin(max20, ceil_to_step(std::fmin(max20, allocated / price), step));
  if (q * price < kMinOrderNotional && max20 * price >= kMinCapNotional)
    q = std::fmin(position_qty, ceil_to_step(kMinOrderNotional / price, step));
  if (!(q > 0) || q * price < kMinOrderNotional || q > 1.05 * max20) return 0;
  return q;
}

double replenish_ratio(double tp_power_scale) {
  return std::clamp(0.35 * (1 + 0.3 * scale_lean(tp_power_scale)), 0.2, 0.55);
}

double replenish_order_quantity(double target, double live_price, double step, double harvested_qty) {
  if (!(target > 0)) return 0;
  double q = ceil_to_step(target, step);
  if (q * live_price < kMinOrderNotional) q = ceil_to_step(kMinOrderNotional / live_price, step);
  // A buy-back never re-opens more than the harvest took.
  q = std::fmin(q, harvested_qty);
  if (!(q > 0) || q * live_price < kMinOrderNotional) return 0;
  return q;
}

std::vector<std::string> checked_futures_symbols(const nlohmann::json& assets) {
  std::vector<std::string> out;
  if (!assets.is_object()) return out;
  const auto checked = assets.find("checked");
  if (checked == assets.end() || !checked->is_object()) return out;
  const auto futures = checked->find("futures");
  if (futures == checked->end() || !futures->is_array()) return out;
  std::set<std::string> seen;
  for (const auto& entry : *futures) {
    // The limit counts accepted symbols, so blanks and repeats do not use up a place.
    if (out.size() >= kMaxCheckedSymbols) break;
    if (!entry.is_string()) continue;
    // Normalising comes before the duplicate check, so two spellings of one symbol count once.
    std::string symbol = symbol_utils::normalize_symbol(entry.get_ref<const std::string&>());
    if (symbol.empty() || !seen.insert(symbol).second) continue;
    out.push_back(std::move(symbol));
  }
  return out;
}

double last_price(const Tickers& tickers, std::string_view symbol) {
  const auto it = tickers.find(symbol_utils::normalize_symbol(symbol));
  if (it == tickers.end()) return 0;
  return it->second.price;
}

double total_net_position(const std::vector<records::FuturesSymbolPosition>& positions, const Tickers& tickers) {
  double sum = 0;
  for (const auto& p : positions) {
    const double price = last_price(tickers, p.symbol);
    if (!(price > 0)) continue;
    sum += price * (p.long_qty - p.short_qty);
  }
  return sum;
}

// The wave's starting side wins even when the net position has since turned, which keeps one wave
// on one side. In the last step a symbol without a price adds nothing to either side.
std::string harvest_bias(double start_net_position, double current_net_position,
                         const std::vector<std::string>& checked,
                         const std::vector<records::FuturesSymbolPosition>& positions, const Tickers& tickers) {
  if (std::fabs(start_net_position) >= 1) return start_net_position < 0 ? "SHORT" : "LONG";
  if (std::fabs(current_net_position) >= 1) return current_net_position < 0 ? "SHORT" : "LONG";
  double long_notional = 0;
  double short_notional = 0;
  for (const auto& symbol : checked) {
    const records::FuturesSymbolPosition* p = find_position(positions, symbol);
    if (!p) continue;
    const double price = last_price(tickers, symbol);
    long_notional += price * p->long_qty;
    short_notional += price * p->short_qty;
  }
  return short_notional >= long_notional ? "SHORT" : "LONG";
}

std::vector<HarvestCandidate> harvest_candidates(const std::vector<std::string>& checked,
                                                 const std::vector<records::FuturesSymbolPosition>& positions,
                                                 const Tickers& tickers, std::string_view bias) {
  // Any text other than exactly "SHORT" is treated as long.
  const bool is_short = bias == "SHORT";
  std::vector<HarvestCandidate> out;
  for (const auto& symbol : checked) {
    const double price = last_price(tickers, symbol);
    if (!(price > 0)) continue;
    const records::FuturesSymbolPosition* p = find_position(positions, symbol);
    const double quantity = p ? (is_short ? p->short_qty : p->long_qty) : 0.0;
    const double entry = p ? (is_short ? p->short_entry_price : p->long_entry_price) : 0.0;
    if (!(quantity > kMinQuantity)) continue;
    // Without a known entry price the profit cannot be judged, and the position is accepted. For a
    // short entered at 100, a price of 99 is a profit of 0.01.
    if (entry > 0) {
      const double profit = is_short ? (entry - price) / entry : (price - entry) / entry;
      if (profit < kMinEntryProfit) continue;
    }
    out.push_back(HarvestCandidate{symbol, price, quantity, price * quantity});
  }
  return out;
}

// Against a reference of 100, a live price of 101.4 passes and 101.6 does not.
bool price_slipped(double live, double reference) {
  return !(live > 0) || std::fabs(live - reference) > 0.015 * reference;
}

std::string autonomous_order_id(std::string_view prefix, std::string_view symbol, std::int64_t now_secs) {
  return fmt::format("{}{}_{}", prefix, symbol_utils::strip_usdt_quote(symbol), now_secs % 1'000'000);
}

}  // namespace quorvel::core::harvest
