#pragma once
// Orders that act at once: one MARKET order, and the cancellation of every open order of a
// symbol. Both work on futures and spot clients, are sent again once after the exchange's
// timestamp refusal (-1021) with a fresh server time (the stored clock offset unchanged), and
// hand back the exchange's JSON answer as it is. Neither writes a log line.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// A market order's result, and whether a failed one may still be on the exchange: its
// answer was lost or said the outcome is unknown (order_settle.hpp), and the reads that
// followed could not tell. The caller must not place it again meanwhile.
struct MarketOrderOutcome {
  Result<nlohmann::json> answer = fail("not sent");
  bool outcome_unknown = false;
};

// POST /order type MARKET. `side` is sent upper-cased; the quantity is rounded to the
// symbol's step size; `positionSide` when given on a futures client; `reduceOnly=true` when
// set without a position side on a futures client; `newClientOrderId` always (the given id
// trimmed, or one made here: order_client_id). Refused without a request when the symbol's
// filters cannot be read ("Order not sent: symbol filters of <symbol> could not be read:
// <cause>") or the quantity rounds to nothing ("Miktar precision yuvarlaması sonucu geçersiz
// (0): ..."), and, unless it can only reduce a position (reduce-only, or a hedge close), while
// an identical order of unknown outcome is not known ended (check_earlier_unsettled: the
// earlier order found is the answer, else its refusal).
//
// An order whose answer was lost, or answered in one of the exchange's "execution status
// unknown" forms (answer_outcome_unknown), is read back by its client order id and never sent
// again: the exchange's order when it holds it, else "<send error or Market order failed:
// status body>; order outcome unknown: ..." with `outcome_unknown` set.
runtime::Task<MarketOrderOutcome> create_futures_market_order_outcome(
    const BinanceClient& client, std::string symbol, std::string side, double quantity,
    std::optional<std::string> position_side, bool reduce_only,
    std::optional<std::string> client_order_id);

// create_futures_market_order_outcome's answer alone.
runtime::Task<Result<nlohmann::json>> create_futures_market_order(
    const BinanceClient& client, std::string symbol, std::string side, double quantity,
    std::optional<std::string> position_side, bool reduce_only,
    std::optional<std::string> client_order_id);

// DELETE /fapi/v1/allOpenOrders (spot: /api/v3/openOrders) for one symbol.
runtime::Task<Result<nlohmann::json>> cancel_all_open_orders(const BinanceClient& client,
                                                             std::string symbol);

// The quantity text of a market order for a step size: rounded to the step, then written
// with the step's decimals (step_decimals), trailing zeros kept ("0.500", "16.75" on 0.25);
// whole units for a whole-unit step or a step with no decimals.
std::string market_quantity_text(double quantity, double step);

}  // namespace quorvel::binance
