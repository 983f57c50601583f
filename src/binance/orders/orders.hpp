#pragma once
// Single orders: the plain LIMIT order (good till cancelled), the MARKET order wrapper and
// the cancellation of one order, with the helpers the other order roads share (the order
// record of an answer, number texts, the side rule).
//
// Every order request goes through the request road (request.hpp): the weight gate, the ban
// refusal, percent-encoded query values, the signature, the used weight and the ban
// bookkeeping of a 418 or 429 answer (none for an order refused for the account's order
// count: that order alone fails, with the exchange's text). An order POST is sent again
// only after the exchange's timestamp refusal (-1021) where the operation says so (the
// exchange refuses those before it processes them); the plain limit order never is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

using records::FuturesOrder;

// A LIMIT GTC order for the client's market. A spot sale larger than the spot balance is
// refused; price and quantity are brought to the symbol's tick and step sizes (an order
// whose filters cannot be read is refused); on futures `positionSide` is added in hedge mode
// (LONG for a buy, SHORT otherwise); `newClientOrderId` is the given id trimmed, or one made
// here (order_client_id). No retry.
runtime::Task<Result<FuturesOrder>> create_futures_limit_order(const BinanceClient& client,
                                                               std::string symbol, std::string side,
                                                               double quantity, double price,
                                                               std::optional<std::string> client_order_id = std::nullopt);

// Cancels one order (DELETE /order, recvWindow 5000). The clock is synchronised with the
// exchange before the request, and once more for the one retry after a timestamp refusal.
runtime::Task<Result<nlohmann::json>> cancel_futures_order(const BinanceClient& client,
                                                           std::string symbol, std::uint64_t order_id);

// ---- shared by the order roads --------------------------------------------------------------

// An order operation's result and whether a failed order may still exist on the exchange:
// true when the request may have been processed (a send that failed on the way, a 5xx
// answer, an accepted order whose answer could not be read); false when nothing was sent or
// the exchange refused it plainly (4xx, 418, 429).
struct OrderOutcome {
  Result<FuturesOrder> order;
  bool may_exist = false;

  OrderOutcome(Result<FuturesOrder> o, bool maybe) : order(std::move(o)), may_exist(maybe) {}
};

// create_futures_limit_order with its outcome.
runtime::Task<OrderOutcome> create_futures_limit_order_outcome(const BinanceClient& client,
                                                               std::string symbol, std::string side,
                                                               double quantity, double price,
                                                               std::optional<std::string> client_order_id);

// The client order id every order goes out with: the given one trimmed when it is not
// blank, else one made now that names no badge ("quor_ord_<ms>_<n>"), so that an order whose
// answer is lost can always be read back by its id.
inline constexpr std::string_view kPlainClientOrderIdPrefix = "quor_ord_";
std::string order_client_id(const BinanceClient& client, const std::optional<std::string>& given);

// The order record of a 2xx order answer. Texts stay texts; missing or mistyped fields take
// their fallbacks: orderId and time 0, symbol/side/status/type "", origQty and price "0",
// reduceOnly and closePosition false, the optional texts none. Only `cumQuote` is read.
FuturesOrder order_from_answer(const nlohmann::json& answer);

// A number as the log lines and texts write it: the shortest decimal form that reads back to
// the same double, without exponent and without a fraction for whole values ("0.001",
// "100", "0.0000000001"); "NaN", "inf", "-inf".
std::string display_number(double value);

// The side rule of the order roads: "BUY" for "BUY" or "ALIŞ" (ASCII letters in either case),
// "SELL" for anything else.
std::string exchange_side(std::string_view side);


// The symbol's tick and step sizes for an order; without them the order is not sent (a
// guessed step could change its size): order_filters_unreadable_text, logged.
runtime::Task<Result<SymbolFilters>> get_order_filters(const BinanceClient& client, std::string symbol);

// "Order not sent: symbol filters of <symbol> could not be read: <cause>"
std::string order_filters_unreadable_text(std::string_view symbol, std::string_view cause);

// The refusal of a quantity that rounds to nothing on its step: "Miktar precision
// yuvarlaması sonucu geçersiz (0): quantity=<asked>, step_size=<step>".
std::string rounded_to_zero_text(double quantity, double step);

// The outcome of an accepted (2xx) order answer: its order record, or "Failed to parse order
// response: <cause>"; the order exists either way. Its id is recorded as seen.
OrderOutcome accepted_order_outcome(const BinanceClient& client, std::string_view body);

// A failed order outcome that nothing was sent for.
OrderOutcome refused_locally(std::string text);

struct UnansweredOrder;
// The outcome of an order whose answer was lost (order_settle.hpp): the order record when the
// exchange holds it; otherwise `send_error` with "; order outcome unknown: ..." (it may exist;
// noted, so an identical order is not sent meanwhile).
runtime::Task<OrderOutcome> settle_order_outcome(const BinanceClient& client, UnansweredOrder sent,
                                                 std::string send_error);

// What an order road answers instead of sending when an identical earlier order of unknown
// outcome is noted (check_earlier_unsettled): the earlier order as found, or the refusal.
// None: nothing noted stands in the way.
runtime::Task<std::optional<OrderOutcome>> earlier_order_outcome(const BinanceClient& client, UnansweredOrder sent);

}  // namespace quorvel::binance
