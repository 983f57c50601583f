#pragma once
// The user's own fills of one symbol, page by page (futures userTrades, spot myTrades).
//
//   fetch_user_trades_page_by_time  one page inside a time window (holds an API_SEMAPHORE slot)
//   fetch_user_trades_page_from_id  one page from a trade id, or the most recent fills
//   fetch_all_user_trades_from_id   the walker: forward from a trade id, or the latest page
//                                   and then back in time over the last 28 days, in windows
//                                   of 6.5 days (spot: 24 hours, the most the spot exchange
//                                   accepts)
//
// A symbol that never traded is not walked again and again: once a walk found its history
// empty, the client remembers "no fill up to T" and the next walk without a start id reads
// forward from T only (one page per window, usually one page), moving T on when that read is
// empty too; within 30 s of T it reads nothing at all (the account stream reports every fill
// meanwhile). A fill the account stream reports moves T back before it, far enough that the
// next walk reads. Found fills end the mark: the symbol is walked as before from then on.
//
// Every page request uses recvWindow 5000 on both markets and retries once after a timestamp
// error with a resynchronised clock. A rejected request fails with "API request failed: "
// followed by the exchange's answer, so a caller can find the words of a rejected API key
// ("-2015", "Invalid API-key", "IP_NOT_ALLOWED", "401") in the message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint32_t kMaxTradePageSize = 1000;
inline constexpr std::uint32_t kTradeRecvWindow = 5000;
inline constexpr std::uint64_t kTradeLookbackMs = 2'419'200'000;  // 28 days
inline constexpr std::uint64_t kTradeWindowMs = 561'600'000;      // 6.5 days (futures)
// The spot exchange refuses more than 24 hours between startTime and endTime (-1127).
inline constexpr std::uint64_t kSpotTradeWindowMs = 86'400'000;
inline constexpr std::chrono::milliseconds kTimeWalkPause{50};
inline constexpr std::chrono::milliseconds kIdWalkPause{300};
inline constexpr std::uint32_t kTimeWalkPages = 10;
inline constexpr std::uint32_t kDeepTimeWalkPages = 35;
inline constexpr std::uint32_t kIdWalkPages = 5000;
// A forward read starts this long before T: a fill the exchange lists a little late is still
// found.
inline constexpr std::uint64_t kQuietHistoryOverlapMs = 60'000;
// A mark younger than this is taken as it is, without a request.
inline constexpr std::uint64_t kQuietHistoryRecheckMs = 30'000;

// "symbol=S&limit=L[&startTime=A][&endTime=B]&timestamp=T&recvWindow=R": the text that is
// signed (values percent-encoded as every signed query is; an exchange symbol is unchanged).
std::string build_trade_query(std::string_view symbol, std::uint32_t limit, std::optional<std::uint64_t> start_time,
                              std::optional<std::uint64_t> end_time, std::uint32_t recv_window,
                              std::int64_t timestamp);

// One page of fills inside [start, end], in the answer's order. The limit is clamped to
// 1..1000. Errors: the gate's text, "API credentials not set", "Failed to send request: …",
// the resynchronisation's error, "Failed to send request (retry): …", "API request failed:
// <answer>" (empty when the refusal's body could not be read), "Response text read timeout"
// (a good answer's body not in within 10 s of its head), "Failed to read response text: …",
// "Failed to parse response JSON: …".
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_user_trades_page_by_time(
    const BinanceClient& client, std::string symbol, std::uint32_t limit, std::optional<std::uint64_t> start_time,
    std::optional<std::uint64_t> end_time);

// One page from trade id `from_id` (none or 0: the most recent fills). The limit is sent as
// given. No API_SEMAPHORE slot. Errors as the page by time.
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_user_trades_page_from_id(
    const BinanceClient& client, std::string symbol, std::optional<std::uint64_t> from_id, std::uint32_t limit);

// What a walk makes of a page that failed. The background readers pass over what cannot be
// read now and read it again later; a user's command fails with the page's error, so a
// rejected key or a ban never reads as "no trades" and nothing is computed from half a
// history.
enum class FailedPage { pass_over, fail_walk };

// The walker. With a start id (not 0): pages forward by id (at most `max_pages`, 5000 when
// none), failing on the first failed page. Without: the latest page, then time windows back
// over 28 days (10 pages, 35 when deep; on spot time_walk_pages of those, for its 24-hour
// windows); there, with FailedPage::pass_over, only an error naming a rejected API key fails
// the walk, other failures are passed over. Fills sorted by trade id, each id once.
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_all_user_trades_from_id(
    const BinanceClient& client, std::string symbol, std::optional<std::uint64_t> start_from_id,
    std::optional<std::uint32_t> limit, std::optional<std::uint32_t> max_pages, bool deep,
    FailedPage failed_page = FailedPage::pass_over);

// The most fills one whole-history read takes (fetch_whole_user_trade_history): a history
// larger than this is refused, never cut.
inline constexpr std::size_t kWholeHistoryMaxTrades = 200'000;

// Every fill of the symbol over the last 28 days, sorted by trade id, each once, or a
// failure: the latest page, then time windows back to the start of the 28 days with no page
// limit of their own. Any page that fails fails the read (a rejected key, a ban, a refused
// symbol: the page's error), and so does a history of more than `max_trades` fills ("More
// than {max} trades of {symbol} in the last 28 days: at most {max} are read at once"). After a
// full page the walk goes on from the moment of its oldest fill itself, so the fills of one
// millisecond (the parts of one order) are all read even where a page's edge falls among
// them; a page full of fills of one millisecond cannot be paged past and fails the read
// (why the callers read pages of 1000; `page_size` is clamped to 1..1000).
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_whole_user_trade_history(
    const BinanceClient& client, std::string symbol, std::uint32_t page_size = kMaxTradePageSize,
    std::size_t max_trades = kWholeHistoryMaxTrades);

// The smallest non-zero `time` of the fills; none when there is none.
std::optional<std::uint64_t> min_trade_time(const std::vector<records::UserTrade>& trades);

// The width of one time window of a walk back in time: 24 hours on "spot", 6.5 days on any
// other market type.
std::uint64_t trade_window_ms(std::string_view market_type);

// The page limit of a time walk given for 6.5-day windows, for windows of `window_ms`: the
// windows it takes to cover the 28 days grow with narrower windows, the pages left over for
// windows cut short by a full page stay as many (10 -> 33 and 35 -> 58 for 24-hour windows).
std::uint32_t time_walk_pages(std::uint32_t pages_for_futures_windows, std::uint64_t window_ms);

// True when the message names a rejected API key or a refused address: "-2015",
// "Invalid API-key", "IP_NOT_ALLOWED" or "401" (case-sensitive substrings).
bool is_rejected_key_error(std::string_view message);

// "No fill of the symbol up to T" as the client knows it (exchange time); none when unknown.
std::optional<std::uint64_t> quiet_trade_history_until(const BinanceClient& client, std::string_view symbol);
// A fill of the symbol the account stream reported at `fill_time_ms` (0: unknown, taken as
// now; a time ahead of the client's clock counts as now): T moves back to 30 s before it, so
// the next walk reads from before the fill, and a walk under way when it came does not move
// T on.
void note_account_fill(const BinanceClient& client, std::string_view symbol, std::uint64_t fill_time_ms);

// How many fills of the symbol the account stream has reported (note_account_fill) so far: a
// reader that saw the same count before knows that no fill came in between.
std::uint64_t account_fills_noted(const BinanceClient& client, std::string_view symbol);

// Fills without repeated trade ids (the first occurrence stays), in their order.
std::vector<records::UserTrade> drop_repeated_trade_ids(std::vector<records::UserTrade> trades);

namespace detail {

// The walk back in time shared by the walker and the merged trade list. Appends every page's
// fills to `collected` (newest window first) and counts the pages that were read. With
// `stop_on_rejected_key`, an error naming a rejected key ends the walk with that error;
// every other failed window is passed over like an empty one.
struct TimeWalk {
  std::string symbol;
  std::uint64_t now_ms = 0;  // the walk covers (now - 28 days, end of the first window]
  std::uint32_t page_size = kMaxTradePageSize;
  std::uint32_t max_pages = kTimeWalkPages;
  std::uint64_t window_ms = kTradeWindowMs;  // trade_window_ms of the client's market
  bool stop_on_rejected_key = false;
  bool stop_on_any_failure = false;  // FailedPage::fail_walk
  // Every fill or a failure (fetch_whole_user_trade_history): no page limit, after a full
  // page the same window read on from its oldest fill's moment, and a walk past
  // `max_trades` fills (0: no cap) stopped with a failure.
  bool complete = false;
  std::size_t max_trades = 0;
};
struct TimeWalkResult {
  std::uint32_t pages_read = 0;  // pages that came back (empty or not)
  std::uint32_t pages_failed = 0;
  std::optional<std::string> first_error;
  bool covered = false;  // the walk reached the start of the 28 days (not cut by its page limit)
};
runtime::Task<Result<TimeWalkResult>> walk_back_in_time(const BinanceClient& client, TimeWalk walk,
                                                        std::vector<records::UserTrade>* collected);

// The walker, also saying whether any of its requests came back (the merged trade list tells
// "nothing traded" from "nothing readable" with it).
struct WalkerResult {
  std::vector<records::UserTrade> trades;
  bool any_page_read = false;
};
runtime::Task<Result<WalkerResult>> walk_user_trades(const BinanceClient& client, std::string symbol,
                                                     std::optional<std::uint64_t> start_from_id,
                                                     std::optional<std::uint32_t> limit,
                                                     std::optional<std::uint32_t> max_pages, bool deep,
                                                     FailedPage failed_page = FailedPage::pass_over);

}  // namespace detail

}  // namespace quorvel::binance
