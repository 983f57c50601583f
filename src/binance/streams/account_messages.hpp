#pragma once
// Messages of the exchange's user data stream (the account WebSocket of USDT-M futures or of
// spot) turned into named events with small JSON payloads: `order-update`, `balance-update`,
// `account-position-update`, `spot-balance-update`, `listen-key-expired`, `account-update`,
// `order-trade-update`, `backend-order-filled` and `backend-order-canceled`.
//
// The account stream (account_stream.hpp) calls handle_account_message once for every text
// frame, in the order of arrival. It keeps no state between messages, never waits and never
// stops the stream: even an expired listen key is only reported as an event.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"

namespace quorvel::binance {

inline constexpr std::string_view kAccountMessageParseError = "Failed to parse account WebSocket message";

// One text message. `market_type` exactly "spot" selects the spot message set, anything else
// the futures one. Fails only when the text is not JSON ("Failed to parse account WebSocket
// message: <parser's message>"), and then emits nothing. Payload timestamps read the
// emitters' clock (the system clock when it has none).
Status handle_account_message(std::string_view message, const EventEmitters& emitters,
                              std::string_view market_type);

// One event already read: the spot account stream's frames carry it inside a subscription
// wrapper ({"subscriptionId":..,"event":{..}}). `preview` is what a warning shows of the
// frame. Emits as handle_account_message does for the same event.
void handle_account_event(const nlohmann::json& event, const std::string& preview, const EventEmitters& emitters,
                          std::string_view market_type);

// The log preview: the whole message up to 200 bytes, else its first 200 bytes (cut back to
// a whole UTF-8 character) and "...". The value of any "listenKey" member shows as "***".
std::string account_message_preview(std::string_view message);

// The shortest plain decimal text that reads back to the same double: no exponent, no
// fractional part when the value is whole (2, 0.1, -3.25); "0" for -0 and for values that
// are not finite.
std::string format_plain_decimal(double value);

}  // namespace quorvel::binance
