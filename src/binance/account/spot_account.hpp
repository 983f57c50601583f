#pragma once
// How the account is set up: the spot account document and the futures position mode.
//
// The spot account read is light: no weight gate (a ban in force still holds it back), no
// request slot, no cache, no retry; it is timed with the spot exchange's clock. The
// position-mode read passes the gate, always asks the futures host, retries once with the
// futures server time after a timestamp error, and keeps its answer for 300 s per API key.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// How long a stored position mode is served (whole seconds elapsed below this).
inline constexpr std::int64_t kPositionModeCacheSeconds = 300;

// GET <spot REST>/api/v3/account, recvWindow 10000. The document as the exchange sends it.
// Errors: "API credentials not set", "Failed to get spot account: …", "Failed to parse spot
// account response: …", "Spot account API request failed: <code reason> <body>".
runtime::Task<Result<nlohmann::json>> get_spot_account(const BinanceClient& client);

// GET <futures REST>/fapi/v1/positionSide/dual, recvWindow 5000: true for hedge mode. A spot
// client gets false without a request. Errors: the gate's text, "API credentials not set",
// "Failed to send positionSide request: …", "Failed to send positionSide request (retry):
// …", "Position mode API request failed: <body>", "Failed to parse positionSide response: …".
runtime::Task<Result<bool>> get_futures_position_mode(const BinanceClient& client);

}  // namespace quorvel::binance
