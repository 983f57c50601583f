#include "binance/account/trade_history.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"

namespace quorvel::binance {
namespace {

using records::UserTrade;
using Trades = std::vector<UserTrade>;

constexpr std::array<std::string_view, 4> kRejectedKeyWords{"-2015", "Invalid API-key", "IP_NOT_ALLOWED", "401"};

Query trade_params(std::string_view symbol, std::uint32_t limit, std::optional<std::uint64_t> start_time,
                   std::optional<std::uint64_t> end_time) {
  Query q;
  q.add("symbol", symbol).add("limit", limit);
  if (start_time) q.add("startTime", *start_time);
  if (end_time) q.add("endTime", *end_time);
  return q;
}

std::string trades_path(const BinanceClient& client) {
  const std::string market_type = get_market_type(client);
  return "/" + api_version_for(market_type) + (is_spot(market_type) ? "/myTrades" : "/userTrades");
}

// The request both page reads send: signed, recvWindow 5000, one retry after a timestamp
// error with the clock resynchronised, the body of a good answer within 10 s of its head
// (the body of an error answer has no limit of its own; an unreadable one counts as empty).
ApiRequest trade_request(const BinanceClient& client, Query params) {
  ApiRequest request;
  request.path = trades_path(client);
  request.params = std::move(params);
  request.recv_window = kTradeRecvWindow;
  request.clock_retry = ClockRetry::resync;
  request.ok_body_timeout = std::chrono::seconds(10);
  request.read_body_errors = true;
  return request;
}

// What both page reads make of an answer.
Result<Trades> read_trade_page(const std::string& symbol, Result<ApiResponse> answer) {
  if (!answer) return answer.take_error();
  if (!answer->ok()) return fail("API request failed: " + answer->body);
  if (answer->body_error) {
    if (answer->body_timed_out()) return fail("Response text read timeout");
    return fail("Failed to read response text: " + *answer->body_error);
  }
  Result<Trades> trades = records::parse_user_trades(answer->body);
  if (!trades) {
    log::error(kLogTarget, "❌ JSON Parse Error for {}: {}", log::escape_for_log(symbol),
               log::escape_for_log(trades.error()));
    log::error(kLogTarget, "❌ Response text: {}", log::escape_for_log(answer->body));
    return fail("Failed to parse response JSON: " + trades.error());
  }
  return trades;
}

std::uint64_t before(std::uint64_t t) { return t > 0 ? t - 1 : 0; }

std::uint64_t exchange_now(const BinanceClient& client) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(get_timestamp(client), 0));
}

// ---- What the client remembers of empty histories ----------------------------------------

std::string quiet_key(const BinanceClient& client, std::string_view symbol) {
  std::string key = get_market_type(client) + ":";
  for (char c : symbol) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

// The count of account-stream fills of the symbol so far (a read notes it when it begins).
std::uint64_t fills_seen(const BinanceClient& client, const std::string& key) {
  return client->quiet_trade_history.with([&](auto& map) -> std::uint64_t {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second.fills_seen;
  });
}

// The history read empty up to `until`: kept unless a fill came in since the read began, or
// the read was another account's (the key changed meanwhile).
void mark_quiet(const BinanceClient& client, const std::string& key, std::uint64_t until, std::uint64_t seen_before,
                std::uint64_t generation) {
  client->quiet_trade_history.with([&](auto& map) {
    if (account_generation(client) != generation) return;
    QuietTradeHistory& entry = map[key];
    if (entry.fills_seen != seen_before) return;
    entry.until_ms = until;
  });
}

void forget_quiet(const BinanceClient& client, const std::string& key) {
  client->quiet_trade_history.with([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end()) it->second.until_ms.reset();
  });
}

// The fills listed from `from` to `now`, one page per window, oldest window first. `complete`
// is false when a page came back full (the window may hold more than was read).
struct ForwardRead {
  Trades trades;
  bool complete = true;
};
runtime::Task<Result<ForwardRead>> read_forward(const BinanceClient& client, const std::string& symbol,
                                                std::uint64_t from, std::uint64_t now, std::uint32_t page_size,
                                                std::uint64_t window_ms) {
  ForwardRead out;
  std::uint64_t start = from;
  for (bool first = true;; first = false) {
    if (!first) co_await client.clock().sleep_for(kTimeWalkPause);
    const std::uint64_t end = std::min(now, start + window_ms);
    Result<Trades> page = co_await fetch_user_trades_page_by_time(client, symbol, page_size, start, end);
    if (!page) co_return page.take_error();
    if (page->size() >= page_size) out.complete = false;
    out.trades.insert(out.trades.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    if (end >= now) break;
    start = end + 1;
  }
  co_return out;
}

std::string too_many_trades_text(std::string_view symbol, std::size_t max_trades) {
  return fmt::format("More than {} trades of {} in the last 28 days: at most {} are read at once", max_trades, symbol,
                     max_trades);
}

void sort_by_trade_id(Trades& trades) {
  std::stable_sort(trades.begin(), trades.end(), [](const UserTrade& a, const UserTrade& b) { return a.id < b.id; });
}

}  // namespace

std::string build_trade_query(std::string_view symbol, std::uint32_t limit, std::optional<std::uint64_t> start_time,
                              std::optional<std::uint64_t> end_time, std::uint32_t recv_window,
                              std::int64_t timestamp) {
  ApiRequest request;
  request.params = trade_params(symbol, limit, start_time, end_time);
  return build_signed_query_text(request, timestamp, recv_window);
}

std::optional<std::uint64_t> min_trade_time(const Trades& trades) {
  std::optional<std::uint64_t> out;
  for (const auto& t : trades)
    if (t.time != 0 && (!out || t.time < *out)) out = t.time;
  return out;
}

std::uint64_t trade_window_ms(std::string_view market_type) {
  return is_spot(market_type) ? kSpotTradeWindowMs : kTradeWindowMs;
}

std::uint32_t time_walk_pages(std::uint32_t pages_for_futures_windows, std::uint64_t window_ms) {
  auto windows_to_cover = [](std::uint64_t width) { return (kTradeLookbackMs + width - 1) / width; };
  if (window_ms == 0 || window_ms >= kTradeWindowMs) return pages_for_futures_windows;
  const std::uint64_t extra = windows_to_cover(window_ms) - windows_to_cover(kTradeWindowMs);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pages_for_futures_windows + extra,
                                                            std::numeric_limits<std::uint32_t>::max()));
}

bool is_rejected_key_error(std::string_view message) {
  for (std::string_view word : kRejectedKeyWords)
    if (message.find(word) != std::string_view::npos) return true;
  return false;
}

std::optional<std::uint64_t> quiet_trade_history_until(const BinanceClient& client, std::string_view symbol) {
  const std::string key = quiet_key(client, symbol);
  return client->quiet_trade_history.with([&](auto& map) -> std::optional<std::uint64_t> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second.until_ms;
  });
}

std::uint64_t account_fills_noted(const BinanceClient& client, std::string_view symbol) {
  return fills_seen(client, quiet_key(client, symbol));
}

void note_account_fill(const BinanceClient& client, std::string_view symbol, std::uint64_t fill_time_ms) {
  const std::string key = quiet_key(client, symbol);
  const std::uint64_t now = exchange_now(client);
  const std::uint64_t at = fill_time_ms != 0 ? std::min(fill_time_ms, now) : now;
  // Older than the recheck wait: the next walk reads rather than trusting the mark.
  const std::uint64_t moved = at > kQuietHistoryRecheckMs ? before(at - kQuietHistoryRecheckMs) : 0;
  client->quiet_trade_history.with([&](auto& map) {
    QuietTradeHistory& entry = map[key];
    ++entry.fills_seen;
    if (entry.until_ms) entry.until_ms = std::min(*entry.until_ms, moved);
  });
}

Trades drop_repeated_trade_ids(Trades trades) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(trades.size());
  Trades out;
  out.reserve(trades.size());
  for (auto& t : trades)
    if (seen.insert(t.id).second) out.push_back(std::move(t));
  return out;
}

runtime::Task<Result<Trades>> fetch_user_trades_page_by_time(const BinanceClient& client, std::string symbol,
                                                             std::uint32_t limit,
                                                             std::optional<std::uint64_t> start_time,
                                                             std::optional<std::uint64_t> end_time) {
  // One of the four heavy-read slots, held until this page returns on every path.
  ApiSemaphore::Permit permit = co_await acquire_api_permit(client);
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxTradePageSize);
  ApiRequest request = trade_request(client, trade_params(symbol, clamped, start_time, end_time));
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  co_return read_trade_page(symbol, std::move(answer));
}

runtime::Task<Result<Trades>> fetch_user_trades_page_from_id(const BinanceClient& client, std::string symbol,
                                                             std::optional<std::uint64_t> from_id,
                                                             std::uint32_t limit) {
  Query params;
  params.add("symbol", symbol).add("limit", limit);
  if (from_id && *from_id != 0) params.add("fromId", *from_id);
  ApiRequest request = trade_request(client, std::move(params));
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  co_return read_trade_page(symbol, std::move(answer));
}

namespace detail {

runtime::Task<Result<TimeWalkResult>> walk_back_in_time(const BinanceClient& client, TimeWalk walk,
                                                        Trades* collected) {
  TimeWalkResult result;
  const std::uint64_t lower = walk.now_ms > kTradeLookbackMs ? walk.now_ms - kTradeLookbackMs : 0;
  std::uint64_t end = walk.now_ms;
  if (!collected->empty()) {
    // Continue below the oldest fill already read (from that moment itself after a full
    // latest page, in a complete walk).
    const std::optional<std::uint64_t> oldest = min_trade_time(*collected);
    const bool from_oldest = walk.complete && collected->size() >= walk.page_size;
    end = oldest ? (from_oldest ? *oldest : *oldest - 1) : before(walk.now_ms);
  }

  std::uint32_t pages = 0;
  while (end > lower && (walk.complete || pages < walk.max_pages)) {
    ++pages;
    std::uint64_t start = end > walk.window_ms ? end - walk.window_ms : 0;
    if (start < lower) start = lower;

    Result<Trades> page = co_await fetch_user_trades_page_by_time(client, walk.symbol, walk.page_size, start, end);
    std::uint64_t next = before(start);
    if (!page) {
      if (walk.stop_on_any_failure) co_return page.take_error();
      if (walk.stop_on_rejected_key && is_rejected_key_error(page.error())) co_return page.take_error();
      ++result.pages_failed;
      if (!result.first_error) result.first_error = page.error();
    } else {
      ++result.pages_read;
      if (!page->empty()) {
        std::uint64_t low = end;
        if (std::optional<std::uint64_t> oldest = min_trade_time(*page)) low = std::min(low, *oldest);
        if (walk.complete) {
          if (page->size() >= walk.page_size) {
            // A full page: the window goes on further back, from the moment of its oldest
            // fill itself, since fills of one millisecond (the parts of one order) may lie on
            // both sides of the page's edge; ids read twice are dropped. A page all of one
            // millisecond cannot be paged past.
            if (low >= end)
              co_return fail(fmt::format("{} or more trades of {} at {} ms: the exchange cannot list them page by page",
                                         walk.page_size, walk.symbol, low));
            next = low;
          }
        } else if (low > start && low < end) {
          // A full page cut the window: read the same window further back.
          next = low - 1;
        }
        collected->insert(collected->end(), std::make_move_iterator(page->begin()),
                          std::make_move_iterator(page->end()));
        // Past the cap even without the fills read twice: stop here.
        if (walk.max_trades != 0 && collected->size() > walk.max_trades + walk.page_size) {
          *collected = drop_repeated_trade_ids(std::move(*collected));
          if (collected->size() > walk.max_trades) co_return fail(too_many_trades_text(walk.symbol, walk.max_trades));
        }
      }
    }
    end = next;
    if (end <= lower) break;
    co_await client.clock().sleep_for(kTimeWalkPause);
  }
  result.covered = end <= lower;
  co_return result;
}

runtime::Task<Result<WalkerResult>> walk_user_trades(const BinanceClient& client, std::string symbol,
                                                     std::optional<std::uint64_t> start_from_id,
                                                     std::optional<std::uint32_t> limit,
                                                     std::optional<std::uint32_t> max_pages, bool deep,
                                                     FailedPage failed_page) {
  const bool strict = failed_page == FailedPage::fail_walk;
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const std::uint32_t page_size = limit ? std::clamp<std::uint32_t>(*limit, 1, kMaxTradePageSize) : kMaxTradePageSize;
  const std::uint32_t page_limit = max_pages ? std::max<std::uint32_t>(*max_pages, 1) : kIdWalkPages;
  WalkerResult out;

  if (start_from_id && *start_from_id != 0) {
    // Forward by id: every page must come back, or the walk fails.
    std::uint64_t cursor = *start_from_id;
    std::uint32_t pages = 0;
    for (;;) {
      Result<Trades> page = co_await fetch_user_trades_page_from_id(client, symbol, cursor, page_size);
      if (!page) co_return page.take_error();
      out.any_page_read = true;
      if (page->empty()) break;
      ++pages;
      std::uint64_t top = cursor;
      for (const auto& t : *page) top = std::max(top, t.id);
      out.trades.insert(out.trades.end(), std::make_move_iterator(page->begin()),
                        std::make_move_iterator(page->end()));
      if (top == cursor) break;
      cursor = top == std::numeric_limits<std::uint64_t>::max() ? top : top + 1;
      if (pages >= page_limit) break;
      co_await client.clock().sleep_for(kIdWalkPause);
    }
    sort_by_trade_id(out.trades);
    co_return out;
  }

  const std::string key = quiet_key(client, symbol);
  const std::uint64_t generation = account_generation(client);
  const std::uint64_t seen_before = fills_seen(client, key);
  const std::uint64_t window_ms = trade_window_ms(get_market_type(client));

  // A history known to be empty up to T: only what came after T.
  if (std::optional<std::uint64_t> quiet = quiet_trade_history_until(client, symbol)) {
    const std::uint64_t now = exchange_now(client);
    if (now >= *quiet && now - *quiet < kQuietHistoryRecheckMs) {
      out.any_page_read = true;  // known to be empty: nothing traded, not nothing readable
      co_return out;
    }
    const std::uint64_t lower = now > kTradeLookbackMs ? now - kTradeLookbackMs : 0;
    const std::uint64_t after_mark = *quiet > kQuietHistoryOverlapMs ? *quiet - kQuietHistoryOverlapMs : 0;
    const std::uint64_t from = std::min(std::max(after_mark, lower), now);
    Result<ForwardRead> read = co_await read_forward(client, symbol, from, now, page_size, window_ms);
    if (!read) {
      if (strict || is_rejected_key_error(read.error())) co_return read.take_error();
      // Nothing came back: as a walk none of whose pages could be read.
      log::warn(kLogTarget, "⚠️ fetch_user_trades_page_by_time failed for {}: {}", symbol, read.error());
      co_return out;
    }
    out.any_page_read = true;
    if (read->trades.empty()) {
      mark_quiet(client, key, now, seen_before, generation);
      co_return out;
    }
    forget_quiet(client, key);
    if (read->complete) {
      // Nothing before T: what came after it is the whole history.
      out.trades = drop_repeated_trade_ids(std::move(read->trades));
      sort_by_trade_id(out.trades);
      co_return out;
    }
    out.any_page_read = false;  // more than a page: the whole walk below reads it
  }

  // The latest page, then back in time.
  bool latest_read = false;
  Result<Trades> latest = co_await fetch_user_trades_page_from_id(client, symbol, std::nullopt, page_size);
  if (latest) {
    out.any_page_read = true;
    latest_read = true;
    out.trades = std::move(*latest);
  } else {
    if (strict || is_rejected_key_error(latest.error())) co_return latest.take_error();
    log::warn(kLogTarget, "⚠️ fetch_user_trades_page_from_id failed for {}: {}", symbol, latest.error());
  }

  TimeWalk walk;
  walk.symbol = symbol;
  walk.now_ms = exchange_now(client);
  walk.page_size = page_size;
  walk.window_ms = window_ms;
  walk.max_pages = time_walk_pages(deep ? kDeepTimeWalkPages : kTimeWalkPages, walk.window_ms);
  walk.stop_on_rejected_key = true;
  walk.stop_on_any_failure = strict;
  const std::uint64_t walked_at = walk.now_ms;
  Result<TimeWalkResult> walked = co_await walk_back_in_time(client, std::move(walk), &out.trades);
  if (!walked) co_return walked.take_error();
  out.any_page_read = out.any_page_read || walked->pages_read > 0;

  // Every page read, all of them empty, the whole 28 days covered: remembered as no fill up
  // to the walk's start.
  if (latest_read && walked->pages_failed == 0 && walked->covered && out.trades.empty())
    mark_quiet(client, key, walked_at, seen_before, generation);

  out.trades = drop_repeated_trade_ids(std::move(out.trades));
  sort_by_trade_id(out.trades);
  co_return out;
}

}  // namespace detail

runtime::Task<Result<Trades>> fetch_whole_user_trade_history(const BinanceClient& client, std::string symbol,
                                                             std::uint32_t page_size, std::size_t max_trades) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  const std::uint32_t size = std::clamp<std::uint32_t>(page_size, 1, kMaxTradePageSize);
  Result<Trades> latest = co_await fetch_user_trades_page_from_id(client, symbol, std::nullopt, size);
  if (!latest) co_return latest.take_error();
  Trades trades = std::move(*latest);

  detail::TimeWalk walk;
  walk.symbol = symbol;
  walk.now_ms = exchange_now(client);
  walk.page_size = size;
  walk.window_ms = trade_window_ms(get_market_type(client));
  walk.stop_on_rejected_key = true;
  walk.stop_on_any_failure = true;
  walk.complete = true;
  walk.max_trades = max_trades;
  Result<detail::TimeWalkResult> walked = co_await detail::walk_back_in_time(client, std::move(walk), &trades);
  if (!walked) co_return walked.take_error();

  trades = drop_repeated_trade_ids(std::move(trades));
  if (max_trades != 0 && trades.size() > max_trades) co_return fail(too_many_trades_text(symbol, max_trades));
  sort_by_trade_id(trades);
  co_return trades;
}

runtime::Task<Result<Trades>> fetch_all_user_trades_from_id(const BinanceClient& client, std::string symbol,
                                                            std::optional<std::uint64_t> start_from_id,
                                                            std::optional<std::uint32_t> limit,
                                                            std::optional<std::uint32_t> max_pages, bool deep,
                                                            FailedPage failed_page) {
  Result<detail::WalkerResult> walked = co_await detail::walk_user_trades(client, std::move(symbol), start_from_id,
                                                                          limit, max_pages, deep, failed_page);
  if (!walked) co_return walked.take_error();
  co_return std::move(walked->trades);
}

}  // namespace quorvel::binance
