/*
 * Rounds order quantities up to a step, derives the account's balance and net exposure figures,
 * and keeps the process-wide register of symbols being closed. The figures are computed from the
 * arguments, except the accepted balance, which reads two locked slots of the core state. Claims
 * live in one static set behind one mutex: claiming inserts the symbol, and destroying or
 * overwriting the claim object erases it.
 */
#include "bin/core/autonomous/position_math.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "symbol_utils.hpp"

namespace quorvel::core {

double ceil_to_step(double value, double step) {
  if (!(std::isfinite(value) && value > 0) || !(step > 0)) return value;
  // The tolerance keeps a value that already sits on a multiple from moving one step up.
  const double units = std::max(std::ceil(value / step - 1e-9), 0.0);
  const double c = units * step;
  // Step 0.001 gives 3 decimals; step 10 gives -1, raised to 0, so a value of 25 becomes 3 units
  // and returns 30.
  const double decimals = std::max(std::round(-std::log10(step)), 0.0);
  if (decimals == 0) return std::round(c);
  // Printing with the step's decimals and reading back removes the product's noise.
  const std::string text = fmt::format("{:.{}f}", c, static_cast<int>(decimals));
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return c;
  return parsed;
}

double total_balance_of(const records::FuturesAccountBalanceSummary& summary) {
  return summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
}

runtime::Task<double> accepted_balance(std::shared_ptr<CoreState> state) {
  double balance = 0;
  {
    // The inner scope drops this lock before the second slot is awaited, so the two are not held
    // together.
    auto last = co_await lock_slot<&CoreState::last_balance>(*state);
    balance = *last;
  }
  if (balance > 0) co_return balance;
  auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
  co_return total_balance_of(*summary);
}

double last_price_of(const std::map<std::string, records::TickerSnapshot>& tickers, const std::string& normalized) {
  const auto found = tickers.find(normalized);
  return found == tickers.end() ? 0.0 : found->second.price;
}

double total_net_position(const std::vector<records::FuturesSymbolPosition>& positions,
                          const std::map<std::string, records::TickerSnapshot>& tickers) {
  double total = 0;
  for (const records::FuturesSymbolPosition& position : positions) {
    const double price = last_price_of(tickers, symbol_utils::normalize_symbol(position.symbol));
    // Written negated so that a NaN price is skipped too and cannot spoil the total.
    if (!(price > 0)) continue;
    total += price * (position.long_qty - position.short_qty);
  }
  return total;
}

namespace {

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& claimed_symbols() {
  static std::set<std::string> s;
  return s;
}

void release_claim(const std::string& symbol) {
  // Moved-from claims end here. This must precede the lock: claim_symbol destroys its moved-from
  // temporary while holding the same non-recursive mutex.
  if (symbol.empty()) return;
  std::lock_guard lock(claims_mutex());
  claimed_symbols().erase(symbol);
}

}  // namespace

SymbolClaim& SymbolClaim::operator=(SymbolClaim&& other) noexcept {
  if (this != &other) {
    release_claim(symbol_);
    symbol_ = std::move(other.symbol_);
    // A moved-from string has unspecified content; left filled, the source's destructor could
    // release the claim now held here.
    other.symbol_.clear();
  }
  return *this;
}

SymbolClaim::~SymbolClaim() { release_claim(symbol_); }

std::optional<SymbolClaim> claim_symbol(const std::string& normalized) {
  if (normalized.empty()) return std::nullopt;
  std::lock_guard lock(claims_mutex());
  if (!claimed_symbols().insert(normalized).second) return std::nullopt;
  return SymbolClaim(normalized);
}

}  // namespace quorvel::core
