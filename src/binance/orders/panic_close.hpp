#pragma once
// The panic actions of the desktop program, on one client's market: cancel every open order
// (optionally one side or one symbol), and close every position at market (futures legs with
// reduce-only orders, in hedge mode with their position side; spot: sell the free balance of
// every coin that is not dollar-like into its USDT pair). Each step is awaited before the
// next; a refused step is logged, counted and the rest go on. Both act on what the exchange
// holds now (read fresh, never from a remembered list) and read it again at the end: the
// report says what was done, what was refused and what is still there.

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
  // What the exchange still holds within the panic's scope when it ends: open orders
  // {"orderId","side","symbol"}, position legs {"positionSide","quantity","symbol"} or spot
  // balances {"quantity","symbol"}; none when that read failed (its failure is in `errors`).
  std::optional<std::vector<nlohmann::json>> remaining = std::vector<nlohmann::json>{};
  // A partial close (a quantity was given): something may rightly remain.
  bool partial = false;
  // Done when nothing is left (a partial close: when nothing was refused); never when what
  // is left could not be read.
  bool ok() const {
    if (!remaining) return false;
    return partial ? failed == 0 : remaining->empty();
  }
};

// The client order id of a panic close ("quor_close_<ms>_<n>": a close order's badge).
std::string panic_close_client_order_id(const BinanceClient& client);

// The cancel: open orders listed (for the symbol when given; once more without it when that
// listing fails), narrowed to the symbol. With a side, each order of that side (any case) is
// cancelled alone; without, one cancel-all per symbol, whose orders count as cancelled or
// refused together. The open orders are listed again at the end ("remaining"). Fails only
// when no listing could be read ("Failed to get open orders: <cause>") or the symbol is not
// one ("Invalid symbol: \"<symbol>\"").
runtime::Task<Result<PanicReport>> panic_cancel_open_orders(const BinanceClient& client,
                                                            std::optional<std::string> side,
                                                            std::optional<std::string> symbol);

// The close. Futures: the position mode read from the exchange, not from the client's
// remembered one (a failed read counts as one-way), the positions listed fresh ("Failed to
// get futures positions: <cause>"); side "LONG" or "SHORT" (any case) closes that side only,
// another text nothing; `qty` replaces each leg's size; each close carries a close badge
// (panic_close_client_order_id); the positions are listed again at the end ("remaining"). Spot
// (client market exactly "spot"; side and qty unused): the spot account read ("Failed to get
// spot account info: <cause>"), each free balance above the dust limit floored to the pair's
// step and sold, and read again at the end; a pair without filters is left alone. A qty that
// is not a finite number above 0 is refused before any request.
runtime::Task<Result<PanicReport>> panic_close_positions(const BinanceClient& client, std::optional<std::string> side,
                                                         std::optional<std::string> symbol, std::optional<double> qty);

// The report as the interface reads it: {"<done_key>": n, "errors": [...], "failed": n, "ok":
// bool, "remaining": [...] or null} and, for the cancel without a side, "symbols".
nlohmann::json panic_report_json(const PanicReport& report, std::string_view done_key, bool with_symbols);

}  // namespace quorvel::binance
