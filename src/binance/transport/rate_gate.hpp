#pragma once
// The request-weight gate and the exchange ban state, process-wide (ExchangeShared).
//
// The estimate falls linearly from the last weight the exchange reported to 0 over the
// following minute. The gate slows requests while the estimate is above 1200 (200 ms, 500 ms,
// 1 s, then 2 s steps above 1800), rejects one that has waited more than 30 s at the critical
// level, and refuses every request while a ban is in force. Every 418 or 429 answer records
// the ban with its end (body "banned until", body "Remaining time:", Retry-After, else 300 s),
// except an order's refusal for the account's order count (is_order_count_refusal).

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

// The exchange's code for an order refused because the account placed too many orders
// ("Too many new orders; current limit is 300 orders per TEN_SECONDS.").
inline constexpr std::int64_t kOrderCountCode = -1015;

// True for a 429 whose JSON body carries the code -1015 and whose headers (given) hold no
// Retry-After: the exchange counts new orders per account, not per address, and answers
// their excess so; its request-rate refusals and bans carry Retry-After. Such an answer
// refuses that order only and bans nothing.
bool is_order_count_refusal(int status, std::string_view body, const net::HttpHeaders* headers);

// Records a ban for status 429 or 418; does nothing for any other status, nor for an order
// count refusal (is_order_count_refusal), which is logged as a warning. Never fails.
void handle_ban_response(const BinanceClient& client, int status, std::string_view body,
                         const net::HttpHeaders* headers);

void clear_global_ban(const BinanceClient& client);

// The one reader of a ban end, wherever it comes from (an exchange text, an event, the
// interface, a stored value): 1..99,999,999,999 are seconds and are scaled to ms; any other
// value is ms as it is.
std::int64_t normalize_ban_end_ms(std::int64_t stored);

// The exchange bans an address for 2 minutes up to 3 days: no ban end lies further ahead
// than this. An end the exchange states beyond it is cut to it (a text in the wrong unit
// must not ban the process for millennia); one the page states beyond it is not taken.
inline constexpr std::int64_t kLongestBanMs = 259'200'000;

// One ban state for the whole process: the gate, the desktop program's request queue and its
// commands read it. It keeps the end the exchange stated and the end the page stated; the
// ban in force ends at the later of the two. The page takes back only its own end.
struct BanEnds {
  std::int64_t exchange_ms = 0;  // 0: none
  std::int64_t page_ms = 0;      // 0: none
};
BanEnds get_ban_ends(const ExchangeShared& shared);
// The later of the two ends, none when neither is set. It may lie in the past until a reader
// clears it (the gate, clear_passed_ban).
std::optional<std::int64_t> stored_ban_end(const ExchangeShared& shared);
// An end the exchange stated, as its answers and the texts made of them give it: stored as
// it is (cut to kLongestBanMs ahead), even when earlier than the exchange's end stored
// before. Returns the end stored.
std::int64_t store_exchange_ban_end(ExchangeShared& shared, std::int64_t end_ms, std::int64_t now_ms);
// An end the exchange stated, relayed (its ban event, the page passing it on): ignored while
// a ban at least as long is in force, else stored as store_exchange_ban_end does. The end
// stored, none when ignored.
std::optional<std::int64_t> record_exchange_ban_end(ExchangeShared& shared, std::int64_t end_ms,
                                                    std::int64_t now_ms);
// Clears the state once every end it holds has passed (the ban is over). True when it held
// an end and cleared it.
bool clear_passed_ban(ExchangeShared& shared, std::int64_t now_ms);

// The page's ban end. Its end only moves later while it is in force; an end more than
// kLongestBanMs ahead is refused (logged, nothing changes). Logs "🚫 GLOBAL BAN SET: until
// <ms> ms" with the end in force. True when the page's end was taken.
bool set_global_ban(const BinanceClient& client, std::int64_t until);
// The page knows no ban: its own end is taken back. A ban the exchange stated stays until
// its end; once none is in force the state and the time of the last ban event are cleared.
// True when no ban is left in force.
bool clear_client_ban(const BinanceClient& client);
// Whole seconds left of the ban in force, none when no ban is set or its end has passed.
std::optional<std::int64_t> ban_remaining_seconds(const BinanceClient& client);
// The refusal text of a request met by a ban.
std::string banned_error_text(std::int64_t remaining_seconds);

// One of the 4 process-wide request slots of the heavy reads; hold it until the read returns.
runtime::Task<ApiSemaphore::Permit> acquire_api_permit(const BinanceClient& client);

}  // namespace quorvel::binance
