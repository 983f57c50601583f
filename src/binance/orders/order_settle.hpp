#pragma once
// Orders whose answer was lost. When an order POST may have reached the exchange but no answer
// came (the connection dropped after the request was written, or the time limit ran out), or
// the answer itself says the outcome is unknown (a 5xx, -1006, -1007: answer_outcome_unknown),
// the order is never sent again: its fate is read from the exchange instead.
//
//   - with a client order id: GET order by origClientOrderId;
//   - without one: the symbol's orders since just before the send (allOrders with startTime),
//     matched on side, type, quantity, price and position side.
//
// Only an order new to the client can be the one sent: an id the client saw before the send
// (seen_orders.hpp) is another order, and so is one whose time lies before the send's
// timestamp (less the clock's error) or after the latest moment the exchange could still take
// it. An order the exchange has ended (CANCELED, EXPIRED, REJECTED) is taken only when nothing
// else can be the order; where two could be, the outcome is unknown.
//
// The exchange's gateway takes a signed request no later than its timestamp plus its receive
// window (by the exchange's clock) and may hand it to the matching engine up to 10 s after
// that. An order not found is read again every 2 s until that moment has passed, and only a
// read after it makes "not on the exchange" final; until then the outcome is unknown (a read
// that fails twice in a row ends the reads with that).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "binance/transport/signing.hpp"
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
  // seen_orders_mark just before the send: ids seen before it are other orders (0: none).
  std::uint64_t seen_mark = 0;
  // How far the timestamp may be from the exchange's clock; settle_unanswered_order takes
  // the client's timestamp_error_ms.
  std::int64_t clock_error_ms = kMaxTimestampErrorMs;
};

// True when an answer to an order leaves its outcome unknown: the exchange says that a 5xx
// answer (500, 502, 503, 504, ...) and the codes -1006 ("Execution status unknown") and -1007
// ("Timeout waiting for response from backend server. Send status unknown; execution status
// unknown.", also sent with 408) do not mean the order failed; it may have been executed.
// Such an order is settled like one whose answer was lost: read back, never sent again.
bool answer_outcome_unknown(int status, std::string_view body);

// The exchange's gateway may hand a request to the matching engine this long after it took it.
inline constexpr std::int64_t kGatewayDelayMs = 10000;
// How often an order not found yet is read again while it may still appear.
inline constexpr std::int64_t kSettleReadIntervalMs = 2000;

// The exchange time (as get_timestamp tells it) from which a read that does not find the
// order is final: timestamp + recvWindow + 10 s + the clock's error.
std::int64_t unanswered_order_final_at(const UnansweredOrder& sent);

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

// True when an order object of the exchange is the order sent as far as its own fields tell:
// symbol, side, type, quantity, price for LIMIT, position side when sent, and a time from
// timestamp − clock error to timestamp + recvWindow + 10 s.
bool matches_unanswered_order(const nlohmann::json& order, const UnansweredOrder& sent);

// Which of the orders read (an array, or one order object) can be the order sent: those that
// match it and whose id the client had not seen before the send.
struct UnansweredOrderPick {
  enum class Kind {
    none,     // none can be it
    one,      // exactly one open or filled order: `order`
    ended,    // only one, and the exchange has ended it: `order`, the order once no other can appear
    several,  // `count` orders can be it
  };
  Kind kind = Kind::none;
  nlohmann::json order;
  std::size_t count = 0;
};
UnansweredOrderPick pick_unanswered_order(const BinanceClient& client, const nlohmann::json& orders,
                                          const UnansweredOrder& sent);

}  // namespace quorvel::binance
