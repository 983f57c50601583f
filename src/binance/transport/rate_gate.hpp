#pragma once
// The request-weight gate and the exchange ban state, process-wide (ExchangeShared).
//
// The estimate falls linearly from the last weight the exchange reported to 0 over the
// following minute. The gate slows requests while the estimate is above 1200 (200 ms, 500 ms,
// 1 s, then 2 s steps above 1800), rejects one that has waited more than 30 s at the critical
// level, and refuses every request while a ban is in force. Every 418 or 429 answer records
// the ban with its end (body "banned until", body "Remaining time:", Retry-After, else 300 s).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "net/http_types.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint64_t kWeightLimit = 2400;
inline constexpr std::uint64_t kWeightWarning = 1800;

std::uint64_t get_current_weight(const BinanceClient& client);
void record_used_weight(const BinanceClient& client, std::uint64_t weight);

// Awaited before a request is sent. Fails with
// "🛑 API Weight Critical (W/2400) for over 30s. Request rejected for safety." or
// "🚫 SYSTEM BANNED! Remaining time: N seconds. Request cancelled.".
runtime::Task<Status> wait_for_rate_limit(const BinanceClient& client);

// The gate's ban step alone (no weight wait): refuses while a ban is in force, clears a ban
// whose end has passed (emitting "api-ban-lifted"). Used by requests that skip the weight gate.
Status check_ban(const BinanceClient& client);

// Records a ban for status 429 or 418; does nothing for any other status. Never fails.
void handle_ban_response(const BinanceClient& client, int status, std::string_view body,
                         const net::HttpHeaders* headers);

void clear_global_ban(const BinanceClient& client);

// The one reader of a ban end, wherever it comes from (an exchange text, an event, the
// interface, a stored value): 1..99,999,999,999 are seconds and are scaled to ms; any other
// value is ms as it is.
std::int64_t normalize_ban_end_ms(std::int64_t stored);

// The desktop program's ban from the interface's view. While a ban is in force its end only
// moves later: an earlier end than the one in force is ignored (only the exchange's own
// answers, through handle_ban_response, may state an earlier one). Logs "🚫 GLOBAL BAN SET:
// until <ms> ms".
void set_global_ban(const BinanceClient& client, std::int64_t until);
// The interface knows no ban: clears the ban state and the time of the last ban event once
// no ban is in force; a ban whose end is still ahead stays (only its end or the exchange ends
// it). True when cleared.
bool clear_client_ban(const BinanceClient& client);
// Whole seconds left of the ban in force, none when no ban is set or its end has passed.
std::optional<std::int64_t> ban_remaining_seconds(const BinanceClient& client);
// The refusal text of a request met by a ban.
std::string banned_error_text(std::int64_t remaining_seconds);

// One of the 4 process-wide request slots of the heavy reads; hold it until the read returns.
runtime::Task<ApiSemaphore::Permit> acquire_api_permit(const BinanceClient& client);

}  // namespace quorvel::binance
