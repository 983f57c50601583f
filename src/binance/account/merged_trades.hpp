#pragma once
// The user's orders of one symbol filled in the last 28 days, one MergedTrade per order,
// newest first: the latest page of fills, then time windows back over 28 days (35 pages, 52
// when deep; on spot, whose windows are 24 hours, time_walk_pages of those), and the trade
// walker when those found nothing. The fills of each order are
// folded into one record. A history the client knows to be empty up to some time is read
// by the walker alone, forward from that time (trade_history.hpp).
//
// A failed page is passed over: the list holds what could be read. When not a single request
// came back, the list is an error (callers tell "nothing traded" from "nothing readable").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/transport/client.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint32_t kMergedTimeWalkPages = 35;
inline constexpr std::uint32_t kDeepMergedTimeWalkPages = 52;
inline constexpr std::uint32_t kMergedTradesCap = 5000;

// The cap (limit clamped to 1..5000, 5000 when none) applies only when not deep. Error:
// "Failed to read trade history of <symbol>: " followed by the first failure, when every
// request failed; with FailedPage::fail_walk, the first failed page's own error (the walk
// stops there).
runtime::Task<Result<std::vector<records::MergedTrade>>> fetch_merged_user_trades(
    const BinanceClient& client, std::string symbol, std::optional<std::uint32_t> limit, bool deep,
    FailedPage failed_page = FailedPage::pass_over);

// Pure parts, for the list above and its tests.

// One MergedTrade per order id, groups in order of their first fill, fills in their order.
std::vector<records::MergedTrade> merge_fills_by_order(const std::vector<records::UserTrade>& fills);

// Drops orders older than 28 days before `now_ms`, sorts newest first (stable) and, when not
// deep, keeps at most `cap`.
std::vector<records::MergedTrade> finish_merged_list(std::vector<records::MergedTrade> merged, std::uint64_t now_ms,
                                                     std::uint32_t cap, bool deep);

}  // namespace quorvel::binance
