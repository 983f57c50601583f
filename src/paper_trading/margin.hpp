#pragma once
// Margin figures of the paper account, which has no exchange to report them: the account
// summary in the exchange's record form, the margin still available for new orders, the
// margin one order needs, the maintenance margin by tier, and a liquidation estimate.
// Prices come from a ticker map (symbol -> TickerSnapshot, `price` used); a symbol without a
// price above 0 has none.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "paper_trading/account.hpp"
#include "records/balance.hpp"
#include "records/market_data.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {

using PriceMap = std::map<std::string, records::TickerSnapshot>;

struct MaintenanceTier {
  double rate = 0;
  double deduction = 0;
};

struct LiquidationPrices {
  double overall = 0;
  double long_side = 0;
  double short_side = 0;
};

runtime::Task<records::FuturesAccountBalanceSummary> get_paper_account_summary(PaperAccount account,
                                                                               std::optional<PriceMap> prices);
runtime::Task<double> get_paper_available_margin(PaperAccount account, std::optional<PriceMap> prices,
                                                 bool exclude, std::uint64_t order_id);
runtime::Task<double> calculate_paper_order_margin(PaperAccount account, std::string symbol, std::string side,
                                                   double price, double quantity);

// Available margin: unrealised profit + balance - position margin - open order margin, not
// below 0 (net quantities; the order `order_id` left out when `exclude`).
double calculate_margin_totals(const records::PaperAccountState& state, const PriceMap* prices, bool exclude,
                               std::uint64_t order_id);
// The same over a locked book, walking only its open orders.
double calculate_margin_totals(const PaperBook& book, const PriceMap* prices, bool exclude, std::uint64_t order_id);

// The margin the positions (at their entry prices) and the open orders hold, with `replaced`
// standing for the position of its symbol when given. Not bounded below at 0 as the totals
// are, so that an overflow shows as a number that is not finite: a change that would make it
// so is refused.
double paper_margin_in_use(const PaperBook& book, const records::FuturesSymbolPosition* replaced = nullptr);

// The tier of a notional (bounds strict: a notional equal to a bound is in the next tier),
// chosen by the symbol's base asset.
MaintenanceTier get_maintenance_margin_tier(std::string_view symbol, double notional);
double calculate_maintenance_margin(std::string_view symbol, double long_qty, double short_qty, double price);
// The free amount W = A - B absorbs losses; at most four estimates.
LiquidationPrices estimate_liquidation_prices(std::string_view symbol, double long_qty, double short_qty, double price,
                                              double balance_figure, double deduction);

}  // namespace quorvel::paper_trading
