#pragma once
// Orders whose answer was lost. When an order POST may have reached the exchange but no answer
// came (the connection dropped after the request was written, or the time limit ran out), the
// order is never sent again: its fate is read from the exchange instead.
//
//   - with a client order id: GET order by origClientOrderId;
//   - without one: the symbol's orders since just before the send (allOrders with startTime),
//     matched on side, type, quantity, price and position side.
//
// The exchange processes a signed request, if at all, no later than its timestamp plus its
// receive window (by the exchange's clock). An order the first read does not find is read
// once more after that moment has passed, so "not on the exchange" is final.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// The order as it was sent.
struct UnansweredOrder {
  std::string symbol;
  std::string side;
  std::string type;                            // "LIMIT", "MARKET"
  std::string quantity;                        // the quantity text sent
  std::optional<std::string> price;            // the price text sent (LIMIT)
  std::optional<std::string> position_side;    // when sent
  std::optional<std::string> client_order_id;  // newClientOrderId, when sent
  std::int64_t timestamp = 0;                  // signed into the send that got no answer
  std::uint32_t recv_window = 5000;
};

struct OrderSettlement {
  enum class Finding {
    placed,      // the exchange holds it: `order` is its record
    not_placed,  // the exchange does not hold it, and no longer can
    unknown,     // the reads could not tell: `error` says why
  };
  Finding finding = Finding::unknown;
  nlohmann::json order;  // placed: the exchange's order object
  std::string checked;   // what was read, for texts and logs
  std::string error;     // unknown: why
};

runtime::Task<OrderSettlement> settle_unanswered_order(const BinanceClient& client, UnansweredOrder order);

// The error of an order the reads did not find or could not settle, after the send's own text:
//   "<send error>; not on the exchange: checked <checked>"
//   "<send error>; order outcome unknown: checked <checked>: <why>"
std::string unsettled_order_text(const std::string& send_error, const OrderSettlement& settlement);

// True when an order object of the exchange is the order sent (symbol, side, type, quantity,
// price for LIMIT, position side when sent, time within the send's window).
bool matches_unanswered_order(const nlohmann::json& order, const UnansweredOrder& sent);

}  // namespace quorvel::binance
