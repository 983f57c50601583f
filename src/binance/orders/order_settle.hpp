#pragma once
// Orders whose answer was lost. When an order POST may have reached the exchange but no answer
// came (the connection dropped after the request was written, or the time limit ran out), or
// the answer itself says the outcome is unknown (answer_outcome_unknown), the order is never
// sent again: its fate is read from the exchange instead.
//
//   - by its client order id (every order the program sends carries one): GET order by
//     origClientOrderId;
//   - an order sent without one: the symbol's orders since just before the send (allOrders
//     with startTime), matched on side, type, quantity, price and position side.
//
// Only an order new to the client can be the one sent: an id the client saw before the send
// (seen_orders.hpp) is another order, and so is one whose time lies before the send's
// timestamp (less the clock's error). An order the exchange has ended (CANCELED, EXPIRED,
// REJECTED) is taken only when nothing else can be the order; where two could be, the outcome
// is unknown.
//
// The exchange documents no moment after which a request its gateway handed on can no longer
// be executed: a request answered with its "execution status unknown" forms may still reach the
// book later. So a read that does not find the order never makes it "not placed": the reads
// look for it every 2 s until 10 s past its receive window, and then leave the outcome unknown,
// telling the user to check before placing it again. Meanwhile the order is noted
// (note_unsettled_order): an identical order is not sent while the first may still execute.

#include <chrono>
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

// True when an answer to an order leaves its outcome unknown, as the exchange documents it:
//   - the codes -1006 ("An unexpected response was received from the message bus. Execution
//     status unknown.") and -1007 ("Timeout waiting for response from backend server. Send
//     status unknown; execution status unknown."), with any status, and any 408 (a time-out
//     waiting for the backend);
//   - a 503 unless its message is one of the two the exchange calls a failed operation:
//     "Service Unavailable." and "Internal error; unable to process your request. Please try
//     again." ("Unknown error, please check your request or try again later." is unknown);
//   - any other 5xx, unless its message is "Request occur unknown error." (to be retried
//     later) or its code is -1008 (throttled by the exchange's protection: not taken).
// Such an order is settled like one whose answer was lost: read back, never sent again.
bool answer_outcome_unknown(int status, std::string_view body);

// How long past the receive window the reads keep looking for an order before they hand
// back an unknown outcome (the exchange names no moment after which it is final).
inline constexpr std::int64_t kSettleLookMs = 10000;
// How often an order not found yet is read again while the reads look for it.
inline constexpr std::int64_t kSettleReadIntervalMs = 2000;

// The exchange time (as get_timestamp tells it) of the last read that looks for the order:
// timestamp + recvWindow + 10 s + the clock's error.
std::int64_t unanswered_order_reads_end_at(const UnansweredOrder& sent);

struct OrderSettlement {
  enum class Finding {
    placed,   // the exchange holds it: `order` is its record
    unknown,  // not found (the exchange may still execute it), or the reads failed: `error`
  };
  Finding finding = Finding::unknown;
  // unknown: the reads worked and found no trace of it (rather than failing or finding two).
  bool not_found = false;
  nlohmann::json order;  // placed: the exchange's order object
  std::string checked;   // what was read, for texts and logs
  std::string error;     // unknown: why
};

runtime::Task<OrderSettlement> settle_unanswered_order(const BinanceClient& client, UnansweredOrder order);

// The error of an order the reads did not find or could not settle, after the send's own text:
//   "<send error>; order outcome unknown: checked <checked>: <why>; the exchange may still
//    execute it: check its open orders and positions before placing it again"
std::string unsettled_order_text(const std::string& send_error, const OrderSettlement& settlement);

// True when an order object of the exchange is the order sent as far as its own fields tell:
// symbol, side, type, quantity, price for LIMIT, position side when sent, and a time from
// timestamp − clock error on (without a client order id, also no later than timestamp +
// recvWindow + 10 s: the fields alone cannot tell a later twin from it).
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

// ---- where a known order stands ---------------------------------------------------------------

// One order read by its exchange id (GET order), for a cancel whose answer did not confirm it.
struct OrderStanding {
  enum class State {
    open,     // NEW or PARTIALLY_FILLED: `status`
    ended,    // FILLED, CANCELED, EXPIRED..., REJECTED: `status`
    missing,  // the exchange knows no such order (-2013)
    unknown,  // the read failed: `detail`
  };
  State state = State::unknown;
  std::string status;  // the order's status as the exchange wrote it
  std::string detail;  // "status <S>", "not on the exchange" or the read's failure
  nlohmann::json order;
};
runtime::Task<OrderStanding> read_order_standing(const BinanceClient& client, std::string symbol,
                                                 std::uint64_t order_id);

// ---- identical orders while one is unsettled ------------------------------------------------

// What makes two orders the same order to send: account, market, symbol, side, type, quantity
// text, price text and position side. "<apiKey>|<market>|<SYMBOL>|<SIDE>|<TYPE>|<qty>|<price>|<ps>".
std::string order_intent_key(const BinanceClient& client, const UnansweredOrder& order);

// Notes an order whose outcome stayed unknown (kept for the process's life, the newest
// kMaxUnsettledOrders): an identical order is not sent until the first is found.
inline constexpr std::size_t kMaxUnsettledOrders = 64;
inline constexpr std::chrono::milliseconds kUnsettledRetryWindow{60'000};
void note_unsettled_order(const BinanceClient& client, const UnansweredOrder& order);
std::size_t unsettled_order_count(const BinanceClient& client);

// Before an order goes out: an identical earlier order whose outcome is unknown is read by
// its client order id. Found open, or filled while the new one is a retry (asked for within
// kUnsettledRetryWindow of the earlier one's noting or of the last identical order it held
// back), it is forgotten and its record is the answer (`order`): the new one is not sent.
// Found filled for an order asked for later, it is forgotten and the new one goes. Found ended by the exchange, it is forgotten and none is
// answered (the new one goes). Still not found (or unreadable), `refusal` says so:
//   "Order not sent: an identical order (client order id <id>) sent at <ms> has an unknown
//    outcome and the exchange may still execute it: check its open orders and positions
//    before placing it again"
// None when there is no such earlier order.
struct EarlierUnsettled {
  std::optional<nlohmann::json> order;
  std::string refusal;
};
runtime::Task<std::optional<EarlierUnsettled>> check_earlier_unsettled(const BinanceClient& client,
                                                                        UnansweredOrder order);

}  // namespace quorvel::binance
