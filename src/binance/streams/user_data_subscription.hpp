#pragma once
// The spot account stream's subscription on the exchange's WebSocket API. The exchange has
// withdrawn the spot listen key (its /api/v3/userDataStream answers 410 Gone): the account's
// events now come on a WebSocket API connection ("wss://<spot WebSocket API host>/ws-api/v3")
// once a signed "userDataStream.subscribe.signature" request has been answered, and a new
// connection starts with no subscription, so the request is sent again on every connection.
//
// Frames on that connection are answers to our requests ({"id","status","result"} or
// {"id","status","error":{"code","msg"}}) or events of a subscription
// ({"subscriptionId":<n>,"event":{...}}); the event "eventStreamTerminated" ends the
// subscription.
//
// The request carries the API key and a signature: it never goes into a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/binance_credentials.hpp"

namespace quorvel::binance {

inline constexpr std::string_view kSubscribeMethod = "userDataStream.subscribe.signature";
inline constexpr std::string_view kStreamTerminatedEvent = "eventStreamTerminated";

// "wss://<spot WebSocket API host>/ws-api/v3".
std::string spot_ws_api_url();

// The subscription request, signed over "apiKey=<key>&timestamp=<ms>" (the parameters sorted
// by name) with HMAC-SHA256 of the secret key:
// {"id":<id>,"method":"userDataStream.subscribe.signature",
//  "params":{"apiKey":..,"timestamp":<ms>,"signature":<64 hex>}}.
std::string subscribe_request(std::uint64_t id, const records::BinanceCredentials& credentials,
                              std::int64_t timestamp_ms);

// One frame of the WebSocket API connection, read.
struct SubscriptionFrame {
  enum class Kind { event, terminated, answer, other };
  Kind kind = Kind::other;
  // An answer: the request's id, its status and either the subscription it opened or the
  // refusal's code and message.
  nlohmann::json id;
  int status = 0;
  std::optional<std::int64_t> subscription_id;  // also the subscription of an event
  int error_code = 0;
  std::string error_message;
  // An event (also eventStreamTerminated): the payload inside the wrapper.
  nlohmann::json event;
};

// Fails only when the text is not a JSON object ("Failed to parse account WebSocket message:
// <cause>"); a JSON object of no known shape is Kind::other.
Result<SubscriptionFrame> read_subscription_frame(std::string_view text);

// "Spot user data stream subscription refused: <status> <code> <msg>" (at most 200 bytes of
// the exchange's message).
std::string subscription_refusal_text(const SubscriptionFrame& answer);

}  // namespace quorvel::binance
