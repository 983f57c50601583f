#pragma once
// The panic actions of the desktop program, on one client's market: cancel every open order
// (optionally one side or one symbol), and close every position at market (futures legs with
// reduce-only orders, in hedge mode with their position side; spot: sell the free balance of
// every coin that is not dollar-like into its USDT pair). Each step is awaited before the
// next; a refused step is logged, counted and the rest go on. The report says what was done
// and what was refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Spot assets never sold by the panic close (compared upper-cased).
inline constexpr std::string_view kPanicKeptAssets[] = {"U",     "DAI",   "USDT",  "USDC",  "BUSD",  "USD1",
                                                        "FDUSD", "BFUSD", "RWUSD", "BNFCR", "LDUSDT"};
// A free spot balance at or below this is dust and stays.
inline constexpr double kSpotDustLimit = 0.00001;

struct PanicReport {
  std::uint32_t done = 0;     // orders cancelled, or legs / balances closed
  std::uint32_t failed = 0;   // orders, legs or balances the exchange refused (or whose outcome is unknown)
  std::uint32_t symbols = 0;  // cancel without a side: symbols whose cancel-all went through
  std::vector<std::string> errors;  // one "<what>: <cause>" per refusal, in order
  // Something was tried and none of it went through.
  bool ok() const { return done > 0 || failed == 0; }
};

// The cancel: open orders listed (for the symbol when given; once more without it when that
// listing fails), narrowed to the symbol. With a side, each order of that side (any case) is
// cancelled alone; without, one cancel-all per symbol, whose orders count as cancelled or
// refused together. Fails only when no listing could be read ("Failed to get open orders:
// <cause>") or the symbol is not one ("Invalid symbol: \"<symbol>\"").
runtime::Task<Result<PanicReport>> panic_cancel_open_orders(const BinanceClient& client,
                                                            std::optional<std::string> side,
                                                            std::optional<std::string> symbol);

// The close. Futures: the position mode read from the exchange, not from the client's
// remembered one (a failed read counts as one-way), the
// positions listed ("Failed to get futures positions: <cause>"); side "LONG" or "SHORT" (any
// case) closes that side only, another text nothing; `qty` replaces each leg's size. Spot
// (client market exactly "spot"; side and qty unused): the spot account read ("Failed to get
// spot account info: <cause>"), each free balance above the dust limit floored to the pair's
// step and sold; a pair without filters is left alone. A qty that is not a finite number
// above 0 is refused before any request.
runtime::Task<Result<PanicReport>> panic_close_positions(const BinanceClient& client, std::optional<std::string> side,
                                                         std::optional<std::string> symbol, std::optional<double> qty);

// The quantity of a spot sale: free floored to a multiple of step (free itself for a step of
// 0 or less).
double floor_to_step(double free, double step);

// The report as the interface reads it: {"<done_key>": n, "errors": [...], "failed": n, "ok":
// bool} and, for the cancel without a side, "symbols".
nlohmann::json panic_report_json(const PanicReport& report, std::string_view done_key, bool with_symbols);

}  // namespace quorvel::binance
