#include "binance/streams/user_data_subscription.hpp"

#include <utility>
#include <vector>

#include "binance/streams/account_messages.hpp"
#include "binance/streams/stream_fields.hpp"
#include "binance/transport/signing.hpp"
#include "json/document.hpp"
#include "settings.hpp"

namespace quorvel::binance {

using nlohmann::json;

std::string spot_ws_api_url() { return "wss://" + settings::binance_spot_ws_api_host() + "/ws-api/v3"; }

std::string subscribe_request(std::uint64_t id, const records::BinanceCredentials& credentials,
                              std::int64_t timestamp_ms) {
  std::vector<std::pair<std::string, std::string>> signed_params{
      {"apiKey", credentials.apiKey}, {"timestamp", std::to_string(timestamp_ms)}};
  const std::string signature = sign_query(ws_api_signature_payload(std::move(signed_params)), credentials.secretKey);
  nlohmann::ordered_json request;
  request["id"] = id;
  request["method"] = std::string(kSubscribeMethod);
  request["params"]["apiKey"] = credentials.apiKey;
  request["params"]["timestamp"] = timestamp_ms;
  request["params"]["signature"] = signature;
  return request.dump();
}

Result<SubscriptionFrame> read_subscription_frame(std::string_view text) {
  Result<json> document = quorvel::json::parse_document(text);
  if (!document) return fail(std::string(kAccountMessageParseError) + ": " + document.error());
  json& frame = *document;
  SubscriptionFrame out;
  if (!frame.is_object()) return fail(std::string(kAccountMessageParseError) + ": not a JSON object");

  if (const json* event = stream_fields::object_member(frame, "event")) {
    out.subscription_id = stream_fields::integer_member(frame, "subscriptionId");
    const std::string* type = stream_fields::text_member(*event, "e");
    out.kind = type && *type == kStreamTerminatedEvent ? SubscriptionFrame::Kind::terminated
                                                      : SubscriptionFrame::Kind::event;
    out.event = std::move(frame["event"]);
    return out;
  }
  if (frame.contains("id") && frame.contains("status")) {
    out.kind = SubscriptionFrame::Kind::answer;
    out.id = frame["id"];
    out.status = static_cast<int>(stream_fields::integer_member(frame, "status").value_or(0));
    if (const json* result = stream_fields::object_member(frame, "result"))
      out.subscription_id = stream_fields::integer_member(*result, "subscriptionId");
    if (const json* error = stream_fields::object_member(frame, "error")) {
      out.error_code = static_cast<int>(stream_fields::integer_member(*error, "code").value_or(0));
      if (const std::string* msg = stream_fields::text_member(*error, "msg")) out.error_message = *msg;
    }
  }
  return out;
}

std::string subscription_refusal_text(const SubscriptionFrame& answer) {
  std::string out = "Spot user data stream subscription refused: " + std::to_string(answer.status);
  if (answer.error_code != 0) out += " " + std::to_string(answer.error_code);
  // The exchange's words, bounded: the text reaches logs and the interface.
  if (!answer.error_message.empty()) out += " " + truncate_utf8(answer.error_message, 200);
  return out;
}

}  // namespace quorvel::binance
