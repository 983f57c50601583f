#include "binance/account/spot_account.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"

namespace quorvel::binance {
namespace {

std::optional<bool> cached_position_mode(const BinanceClient& client, const std::string& api_key) {
  const runtime::Clock::time_point now = client.clock().monotonic();
  return client->position_mode_cache.with([&](const std::optional<PositionModeEntry>& entry) -> std::optional<bool> {
    if (!entry || entry->key != api_key) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry->stored_at).count();
    if (elapsed >= kPositionModeCacheSeconds) return std::nullopt;
    return entry->hedge;
  });
}

}  // namespace

runtime::Task<Result<nlohmann::json>> get_spot_account(const BinanceClient& client) {
  // Credentials before the server-time request: nothing is sent without them.
  if (!get_credentials(client)) co_return fail("API credentials not set");

  // The spot exchange's own clock; when it cannot be asked, the local clock a little early.
  std::int64_t timestamp = 0;
  Result<std::int64_t> server_time = co_await get_spot_server_time(client);
  if (server_time) {
    timestamp = *server_time;
  } else {
    timestamp = local_time_ms(client) - 2000;
  }

  ApiRequest request;
  request.base = spot_base_url();
  request.path = "/api/v3/account";
  request.recv_window = 10000;
  request.timestamp = timestamp;
  request.pass_gate = false;  // no weight gate; a ban in force still holds it back
  request.clock_retry = ClockRetry::none;
  request.send_error = "Failed to get spot account";
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok())
    co_return fail("Spot account API request failed: " + answer->status_text() + " " + answer->body);
  co_return parse_json_body(answer->body, "Failed to parse spot account response");
}

runtime::Task<Result<bool>> get_futures_position_mode(const BinanceClient& client) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  // A spot account has no position mode: one-way, nothing asked, nothing stored.
  if (is_spot(get_market_type(client))) co_return false;

  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials) co_return fail("API credentials not set");
  const std::string api_key = credentials->apiKey;
  if (std::optional<bool> cached = cached_position_mode(client, api_key)) co_return *cached;

  ApiRequest request;
  request.base = futures_base_url();  // a futures-only endpoint, whatever the market
  request.path = "/fapi/v1/positionSide/dual";
  request.recv_window = 5000;
  request.pass_gate = false;  // the gate was passed above
  request.record_weight = false;
  request.clock_retry = ClockRetry::none;  // retried here, so the refusal can be logged
  request.send_error = "Failed to send positionSide request";
  ApiRequest retry = request;

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok()) {
    log::warn(kLogTarget, "Position mode API hatası: {}", log::escape_for_log(answer->body));
    if (!is_timestamp_error(answer->body)) co_return fail("Position mode API request failed: " + answer->body);
    Result<std::int64_t> server_time = co_await get_futures_server_time(client);
    if (!server_time) co_return server_time.take_error();
    retry.timestamp = *server_time;
    retry.send_error = "Failed to send positionSide request (retry)";
    answer = co_await call_api(client, std::move(retry));
    if (!answer) co_return answer.take_error();
    if (!answer->ok()) co_return fail("Position mode API request failed: " + answer->body);
  }

  Result<nlohmann::json> document = parse_json_body(answer->body, "Failed to parse positionSide response");
  if (!document) co_return document.take_error();
  log::info(kLogTarget, "Position mode API response: {}", document->dump());

  bool hedge = false;
  if (document->is_object()) {
    auto it = document->find("dualSidePosition");
    if (it != document->end() && it->is_boolean()) {
      hedge = it->get<bool>();
    } else if (document->contains("code") && document->contains("msg")) {
      // The exchange's error object, whatever the status it came with, is no mode.
      co_return fail("Position mode API request failed: " + answer->body);
    }
  }
  log::info(kLogTarget, "Position mode detected: {}", hedge ? "Hedge (Dual)" : "One-way");

  PositionModeEntry entry;
  entry.key = api_key;
  entry.hedge = hedge;
  entry.stored_at = client.clock().monotonic();
  client->position_mode_cache.set(std::move(entry));
  co_return hedge;
}

}  // namespace quorvel::binance
