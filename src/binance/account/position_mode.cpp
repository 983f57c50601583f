#include "binance/account/position_mode.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"

namespace quorvel::binance {
namespace {

constexpr std::string_view kPositionModeSendError = "Failed to send set positionSide request";
constexpr std::string_view kPositionModeRetrySendError = "Failed to send set positionSide request (retry)";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool already_set(std::string_view body) {
  return contains(body, "No need to change position side") || contains(body, "-4059");
}

// The transport's cause stays out of the message: the send texts stand alone.
std::string position_mode_send_failure(const std::string& error, std::string_view context) {
  const std::string prefix = std::string(context) + ": ";
  if (error.rfind(prefix, 0) == 0) return std::string(context);
  return error;
}

std::string body_text(const ApiResponse& answer) { return answer.body_error ? std::string() : answer.body; }

ApiRequest switch_request(bool dual, std::int64_t timestamp) {
  ApiRequest request;
  request.method = "POST";
  request.base = futures_base_url();  // a futures-only endpoint, whatever the market
  request.path = "/fapi/v1/positionSide/dual";
  request.params.add("dualSidePosition", dual ? "true" : "false");
  request.recv_window = 5000;
  request.timestamp = timestamp;
  request.pass_gate = false;  // the gate was passed before
  request.record_weight = false;
  request.clock_retry = ClockRetry::none;  // retried here, after the refusal is logged
  request.read_body_errors = true;         // an unreadable body reads as empty
  request.send_error = std::string(kPositionModeSendError);
  request.retry_send_error = std::string(kPositionModeRetrySendError);
  return request;
}

void store_mode(const BinanceClient& client, const std::string& api_key, bool dual) {
  PositionModeEntry entry;
  entry.key = api_key;
  entry.hedge = dual;
  entry.stored_at = client.clock().monotonic();
  client->position_mode_cache.set(std::move(entry));
}

}  // namespace

bool position_mode_switch_succeeded(std::string_view body) {
  if (already_set(body) || contains(body, "\"code\":200") || contains(body, "\"msg\":\"success\"")) return true;
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  // A text that is not JSON stands as the whole message.
  if (document.is_discarded()) return body == "success";
  if (!document.is_object()) return false;
  auto code = document.find("code");
  if (code != document.end() && code->is_number_integer() && code->get<std::int64_t>() == 200) return true;
  auto msg = document.find("msg");
  return msg != document.end() && msg->is_string() && msg->get_ref<const std::string&>() == "success";
}

runtime::Task<Status> apply_position_mode(const BinanceClient& client, bool dual) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  if (get_market_type(client) == "spot") co_return fail("Position mode cannot be changed for Spot market");
  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials) co_return fail("API credentials not set");
  const std::string api_key = credentials->apiKey;

  ApiRequest first = switch_request(dual, get_timestamp(client));
  Result<ApiResponse> answer = co_await call_api(client, std::move(first));
  if (!answer) co_return fail(position_mode_send_failure(answer.error(), kPositionModeSendError));

  if (!answer->ok()) {
    const std::string text = body_text(*answer);
    log::warn(kLogTarget, "Set position mode API hatası: {}", log::escape_for_log(text));
    if (contains(text, "Timestamp for this request is outside of the recvWindow") || contains(text, "-1021")) {
      // One retry on the exchange's own clock; its answer is judged whatever its status.
      Result<std::int64_t> server_time = co_await get_futures_server_time(client);
      if (!server_time) co_return server_time.take_error();
      ApiRequest retry = switch_request(dual, *server_time);
      retry.send_error = std::string(kPositionModeRetrySendError);
      answer = co_await call_api(client, std::move(retry));
      if (!answer) co_return fail(position_mode_send_failure(answer.error(), kPositionModeRetrySendError));
    } else if (already_set(text)) {
      store_mode(client, api_key, dual);
      co_return Status();
    } else {
      co_return fail("Set position mode failed: " + text);
    }
  }

  const std::string text = body_text(*answer);
  if (!position_mode_switch_succeeded(text)) co_return fail("Failed to change position mode: " + text);
  store_mode(client, api_key, dual);
  co_return Status();
}

}  // namespace quorvel::binance
