#include "binance/account/merged_trades.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "binance/transport/signing.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/account/wallet.hpp"

namespace quorvel::binance {
namespace {

using records::MergedTrade;
using records::UserTrade;

double amount(const std::string& text) { return parse_decimal_text(text).value_or(0.0); }

MergedTrade fold_order(const std::vector<const UserTrade*>& fills) {
  const UserTrade& first = *fills.front();
  MergedTrade m;
  m.symbol = first.symbol;
  m.order_id = first.orderId;
  m.side = records::trade_side_text(first);
  m.commission_asset = first.commissionAsset;
  m.is_buyer = records::trade_is_buyer(first);
  m.position_side = first.position_side;
  m.is_maker = true;
  for (const UserTrade* f : fills) {
    const double qty = amount(f->qty);
    m.quantity += qty;
    // The exchange's own quoteQty is not used: quantity times price, fill by fill.
    m.quote_qty += qty * amount(f->price);
    m.commission += amount(f->commission);
    m.time = std::max(m.time, f->time);
    m.is_maker = m.is_maker && f->is_maker.value_or(false);
  }
  m.price = m.quantity > 0 ? m.quote_qty / m.quantity : 0.0;
  m.trade_count = static_cast<std::uint32_t>(fills.size());
  return m;
}

}  // namespace

std::vector<MergedTrade> merge_fills_by_order(const std::vector<UserTrade>& fills) {
  std::vector<std::vector<const UserTrade*>> groups;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (const auto& f : fills) {
    auto [it, inserted] = index.try_emplace(f.orderId, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&f);
  }
  std::vector<MergedTrade> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(fold_order(g));
  return out;
}

std::vector<MergedTrade> finish_merged_list(std::vector<MergedTrade> merged, std::uint64_t now_ms, std::uint32_t cap,
                                            bool deep) {
  const std::uint64_t oldest = now_ms > kTradeLookbackMs ? now_ms - kTradeLookbackMs : 0;
  std::erase_if(merged, [oldest](const MergedTrade& m) { return m.time < oldest; });
  std::stable_sort(merged.begin(), merged.end(), [](const MergedTrade& a, const MergedTrade& b) { return a.time > b.time; });
  if (!deep && merged.size() > cap) merged.resize(cap);
  return merged;
}

runtime::Task<Result<std::vector<MergedTrade>>> fetch_merged_user_trades(const BinanceClient& client,
                                                                         std::string symbol,
                                                                         std::optional<std::uint32_t> limit,
                                                                         bool deep, FailedPage failed_page) {
  const bool strict = failed_page == FailedPage::fail_walk;
  const std::uint32_t cap = limit ? std::clamp<std::uint32_t>(*limit, 1, kMergedTradesCap) : kMergedTradesCap;
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(get_timestamp(client), 0));

  std::vector<UserTrade> fills;
  bool any_read = false;
  std::optional<std::string> first_error;

  // A history known to be empty: the walker reads only what came after the mark.
  if (quiet_trade_history_until(client, symbol)) {
    const std::optional<std::uint32_t> walker_limit = kMaxTradePageSize;
    const std::optional<std::uint32_t> no_page_limit;
    Result<detail::WalkerResult> found = co_await detail::walk_user_trades(client, symbol, std::nullopt, walker_limit,
                                                                           no_page_limit, deep, failed_page);
    if (!found && strict) co_return found.take_error();
    if (!found) co_return fail("Failed to read trade history of " + symbol + ": " + found.error());
    if (!found->any_page_read) co_return fail("Failed to read trade history of " + symbol + ": no answer");
    std::vector<MergedTrade> merged = merge_fills_by_order(found->trades);
    const std::uint64_t read_at = static_cast<std::uint64_t>(std::max<std::int64_t>(get_timestamp(client), 0));
    co_return finish_merged_list(std::move(merged), read_at, cap, deep);
  }

  Result<std::vector<UserTrade>> latest =
      co_await fetch_user_trades_page_from_id(client, symbol, std::nullopt, kMaxTradePageSize);
  if (latest) {
    any_read = true;
    fills = std::move(*latest);
  } else {
    if (strict) co_return latest.take_error();
    first_error = latest.error();
  }

  detail::TimeWalk walk;
  walk.symbol = symbol;
  walk.now_ms = now;
  walk.page_size = kMaxTradePageSize;
  walk.window_ms = trade_window_ms(get_market_type(client));
  walk.max_pages = time_walk_pages(deep ? kDeepMergedTimeWalkPages : kMergedTimeWalkPages, walk.window_ms);
  walk.stop_on_rejected_key = false;  // every failed window is passed over, unless strict
  walk.stop_on_any_failure = strict;
  Result<detail::TimeWalkResult> walked = co_await detail::walk_back_in_time(client, std::move(walk), &fills);
  if (!walked && strict) co_return walked.take_error();
  if (walked) {
    any_read = any_read || walked->pages_read > 0;
    if (!first_error && walked->first_error) first_error = walked->first_error;
  }

  if (fills.empty()) {
    // The walker's page limit applies only to a walk by id: it has no effect here.
    const std::optional<std::uint32_t> walker_limit = kMaxTradePageSize;
    const std::optional<std::uint32_t> walker_pages = 10;
    Result<detail::WalkerResult> found = co_await detail::walk_user_trades(client, symbol, std::nullopt, walker_limit,
                                                                           walker_pages, deep, failed_page);
    if (!found && strict) co_return found.take_error();
    if (found) {
      any_read = any_read || found->any_page_read;
      fills.insert(fills.end(), std::make_move_iterator(found->trades.begin()),
                   std::make_move_iterator(found->trades.end()));
    } else if (!first_error) {
      first_error = found.error();
    }
  }

  if (!any_read)
    co_return fail("Failed to read trade history of " + symbol + ": " + first_error.value_or("no answer"));

  fills = drop_repeated_trade_ids(std::move(fills));
  std::vector<MergedTrade> merged = merge_fills_by_order(fills);
  const std::uint64_t checked_at = static_cast<std::uint64_t>(std::max<std::int64_t>(get_timestamp(client), 0));
  co_return finish_merged_list(std::move(merged), checked_at, cap, deep);
}

}  // namespace quorvel::binance
