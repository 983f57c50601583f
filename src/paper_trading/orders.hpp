#pragma once
// The operations of the paper account: simulated limit orders (placed here, filled by the fill
// matcher), market orders executed at a given price, position reductions, leverage, the
// opaque tracked-asset value and the reset to 1,000 USDT. Positions are two-sided (a long and
// a short side per symbol). Each operation holds the account lock for its whole duration and
// asks for a save before releasing it (the write runs outside the lock, account.hpp); the
// trade guard is called after the lock is released.
//
// Outside input is checked first: a symbol that is not one (`Unknown symbol: ...`), a side that
// is neither BUY nor SELL (ALIŞ / SATIŞ; any letter case), a price or quantity that is not a
// positive finite number fail with a clear text and change nothing. So does an order whose
// notional, margin or resulting balances, positions or trade amounts would not be finite
// ("...: notional, margin or balance out of range (quantity=..., price=...)"): finite but huge
// numbers multiply to infinity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "paper_trading/account.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {

inline constexpr double kFeeRate = 0.0004;
inline constexpr double kDust = 1e-8;
inline constexpr std::uint32_t kDefaultLeverage = 10;

// A simulated LIMIT order (status NEW, position side BOTH and client order id
// "quor_paper_<ms>" when none is given). An order across the market's price as the account's
// reader gives it (a BUY above it, a SELL below it) fills at once, whole, at that price as a
// taker, and is returned FILLED; otherwise, or with no price known, it rests until the market
// reaches it.
runtime::Task<Result<records::FuturesOrder>> create_paper_order(PaperAccount account, std::string symbol,
                                                                std::string side, double price, double quantity,
                                                                std::optional<std::string> position_side,
                                                                std::optional<std::string> client_order_id);
// True when an open order with the id was cancelled (the symbol only names it in the log).
runtime::Task<bool> cancel_paper_order(PaperAccount account, std::string symbol, std::uint64_t order_id);
// Cancels the open orders of the symbol and side (ASCII case ignored; none matches all); the
// number cancelled. A side that is neither BUY nor SELL is refused.
runtime::Task<Result<std::size_t>> cancel_paper_orders(PaperAccount account, std::optional<std::string> symbol,
                                                       std::optional<std::string> side);

runtime::Task<std::vector<records::FuturesOrder>> get_paper_open_orders(PaperAccount account,
                                                                        std::optional<std::string> symbol);
// Every trade, oldest first: the archive's, then the state's (a record found in both once).
runtime::Task<std::vector<records::MergedTrade>> get_paper_trades(PaperAccount account,
                                                                  std::optional<std::string> symbol);
// NEW and PARTIALLY_FILLED orders.
runtime::Task<std::size_t> count_paper_open_orders(PaperAccount account);
// The positions with a long or a short side, each with its symbol's leverage.
runtime::Task<std::vector<records::FuturesSymbolPosition>> get_paper_positions(PaperAccount account);

struct MarketExecution {
  double realized_pnl = 0;
  std::vector<records::MergedTrade> legs;
};
// A market order at price `price`: a buy closes a short first and opens or adds long with the
// rest, a sell mirrors it; a position side or reduce-only narrows what it may do.
runtime::Task<Result<MarketExecution>> execute_paper_market_order(PaperAccount account, std::string symbol,
                                                                  std::string side, double quantity, double price,
                                                                  std::optional<std::string> position_side,
                                                                  bool reduce_only,
                                                                  std::optional<std::string> client_order_id);
// Reduces the long and/or short side (no position side or BOTH: both; LONG or SHORT in any
// letter case: that one) by `quantity` (none: all of it) at `price`; the realised profit.
runtime::Task<Result<double>> reduce_paper_position(PaperAccount account, std::string symbol,
                                                    std::optional<std::string> position_side,
                                                    std::optional<double> quantity, double price);
runtime::Task<Result<double>> close_paper_position(PaperAccount account, std::string symbol, double price);

// The leverage stored for the symbol, else for its base asset, else 10.
runtime::Task<std::uint32_t> get_paper_leverage(PaperAccount account, std::string symbol);
runtime::Task<Status> set_paper_leverage(PaperAccount account, std::string symbol, std::uint32_t leverage);

runtime::Task<std::optional<nlohmann::json>> get_paper_tracked_assets(PaperAccount account);
runtime::Task<void> set_paper_tracked_assets(PaperAccount account, std::optional<nlohmann::json> value);

// Balance and initial balance back to 1000, no orders, positions or trades; last_order_id,
// leverages and tracked assets stay; the archived history goes too. Then the trade guard's paper
// store is cleared.
runtime::Task<void> reset_paper_account(PaperAccount account);

// 4 decimals from 1, 6 from 0.01, else 8; trailing zeros and point removed; "0" for a number
// that is not finite or not above 0.
std::string format_number_trimmed(double value);

// An order id taken from outside: decimal digits only (at most 2^64-1), or the error text
// `Invalid order id: "<text>"`.
Result<std::uint64_t> parse_order_id(std::string_view text);

// ---- Pieces shared with the fill matcher, on a locked book ---------------------------------

// A new position record: margin type "cross", leverage 20, every number 0.
records::FuturesSymbolPosition new_paper_position(const std::string& symbol);
// Adds `quantity` at `price` to the long or short side with the weighted entry.
void add_to_side(records::FuturesSymbolPosition& position, bool long_side, double quantity, double price);
// Takes `quantity` off a side (dust rule: 1e-8 or less becomes 0 with entry 0).
void take_from_side(records::FuturesSymbolPosition& position, bool long_side, double quantity);
// Fills the open order of `ref` whole at `price` (a maker at its limit price, a taker at the
// market's `market`): the order, the position, the balance and a trade. None, and nothing
// changed, when a number would not be finite. The caller takes the order out of the index.
std::optional<PaperFill> fill_paper_order(PaperBook& book, const OpenOrderRef& ref, double price, double market,
                                          bool maker, std::int64_t now_ms);
// Only a realised profit above 0 is a win and only one below 0 a loss.
void count_result(records::PaperAccountState& state, double realized);
std::uint32_t leverage_of(const records::PaperAccountState& state, const std::string& symbol);

}  // namespace quorvel::paper_trading
