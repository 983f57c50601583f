#include "bin/core/account/gap_fills.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/order_status.hpp"
#include "binance/account/trade_history.hpp"

namespace quorvel::core {
namespace {

std::string text_of(const nlohmann::json& order, const char* key) {
  auto it = order.find(key);
  return it != order.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void watch_orders_for_gap(CoreState& state, const std::vector<records::FuturesOrder>& orders) {
  std::lock_guard lock(state.account_gap->mutex);
  for (const records::FuturesOrder& order : orders)
    if (order.orderId != 0) state.account_gap->watched[order.orderId] = order;
}

std::vector<records::FuturesOrder> take_watched_orders(CoreState& state) {
  std::lock_guard lock(state.account_gap->mutex);
  std::vector<records::FuturesOrder> out;
  out.reserve(state.account_gap->watched.size());
  for (auto& [id, order] : state.account_gap->watched) out.push_back(std::move(order));
  state.account_gap->watched.clear();
  return out;
}

bool claim_fill_booking(CoreState& state, std::uint64_t order_id) {
  if (order_id == 0) return true;
  AccountGapBook& book = *state.account_gap;
  std::lock_guard lock(book.mutex);
  if (!book.booked.insert(order_id).second) return false;
  book.booked_oldest_first.push_back(order_id);
  while (book.booked_oldest_first.size() > kBookedFillsKept) {
    book.booked.erase(book.booked_oldest_first.front());
    book.booked_oldest_first.pop_front();
  }
  return true;
}

bool fill_booked(CoreState& state, std::uint64_t order_id) {
  if (order_id == 0) return false;
  std::lock_guard lock(state.account_gap->mutex);
  return state.account_gap->booked.count(order_id) > 0;
}

std::vector<records::FuturesOrder> orders_gone_from(const std::vector<records::FuturesOrder>& known,
                                                    const std::vector<records::FuturesOrder>& open_now) {
  std::set<std::uint64_t> open_ids;
  for (const records::FuturesOrder& o : open_now) open_ids.insert(o.orderId);
  std::set<std::uint64_t> taken;
  std::vector<records::FuturesOrder> gone;
  for (const records::FuturesOrder& o : known) {
    if (o.orderId == 0 || open_ids.count(o.orderId) || !taken.insert(o.orderId).second) continue;
    gone.push_back(o);
  }
  return gone;
}

std::optional<nlohmann::json> gap_fill_payload(const nlohmann::json& order,
                                               const std::optional<records::MergedTrade>& fills) {
  if (!order.is_object() || text_of(order, "status") != "FILLED") return std::nullopt;
  auto id = order.find("orderId");
  if (id == order.end() || !id->is_number_integer()) return std::nullopt;
  nlohmann::json payload = nlohmann::json::object();
  payload["s"] = text_of(order, "symbol");
  payload["c"] = text_of(order, "clientOrderId");
  payload["S"] = text_of(order, "side");
  payload["o"] = text_of(order, "type");
  payload["q"] = text_of(order, "origQty");
  payload["p"] = text_of(order, "price");
  payload["ap"] = text_of(order, "avgPrice");
  payload["X"] = "FILLED";
  payload["x"] = "TRADE";
  payload["i"] = *id;
  payload["z"] = text_of(order, "executedQty");
  auto time = order.find("updateTime");
  if (time != order.end() && time->is_number_integer()) payload["T"] = *time;
  payload["ps"] = text_of(order, "positionSide");
  auto reduce_only = order.find("reduceOnly");
  payload["R"] = reduce_only != order.end() && reduce_only->is_boolean() && reduce_only->get<bool>();
  if (fills) {
    payload["n"] = fills->commission;
    if (!fills->commission_asset.empty()) payload["N"] = fills->commission_asset;
    payload["m"] = fills->is_maker;
  }
  payload[std::string(kGapFillKey)] = true;
  return payload;
}

std::vector<GapOrder> gap_orders_to_read(CoreState& state, const std::vector<records::FuturesOrder>& gone,
                                         const std::vector<records::MergedTrade>& gap_trades,
                                         const std::vector<records::FuturesOrder>& open_now) {
  std::set<std::uint64_t> open_ids;
  for (const records::FuturesOrder& o : open_now) open_ids.insert(o.orderId);
  std::map<std::uint64_t, const records::MergedTrade*> traded;
  for (const records::MergedTrade& t : gap_trades)
    if (t.order_id != 0) traded.emplace(t.order_id, &t);
  std::set<std::uint64_t> taken;
  std::vector<GapOrder> out;
  const auto add = [&](const std::string& symbol, std::uint64_t id) {
    if (id == 0 || open_ids.count(id) || !taken.insert(id).second || fill_booked(state, id)) return;
    GapOrder order;
    order.symbol = symbol;
    order.order_id = id;
    if (auto it = traded.find(id); it != traded.end()) order.fills = *it->second;
    out.push_back(std::move(order));
  };
  for (const records::FuturesOrder& o : gone) add(o.symbol, o.orderId);
  for (const records::MergedTrade& t : gap_trades) add(t.symbol, t.order_id);
  return out;
}

runtime::Task<std::vector<records::MergedTrade>> read_gap_trades(std::shared_ptr<CoreState> state,
                                                                 std::vector<std::string> symbols,
                                                                 std::uint64_t since_ms) {
  std::vector<records::MergedTrade> out;
  for (const std::string& symbol : symbols) {
    const std::optional<std::uint64_t> start = since_ms;
    const std::optional<std::uint64_t> no_end;
    Result<std::vector<records::UserTrade>> fills =
        co_await binance::fetch_user_trades_page_by_time(state->client, symbol, kGapTradesPage, start, no_end);
    if (!fills) {
      log::status_err(fmt::format("⚠️ [WS EVENT] Trades of {} since the stream gap could not be read: {}",
                                  log::escape_for_log(symbol), log::escape_for_log(fills.error())));
      continue;
    }
    std::vector<records::MergedTrade> merged = binance::merge_fills_by_order(*fills);
    for (records::MergedTrade& t : merged) {
      if (t.symbol.empty()) t.symbol = symbol;
      out.push_back(std::move(t));
    }
  }
  co_return out;
}

runtime::Task<void> book_gap_fills(std::shared_ptr<CoreState> state, std::vector<GapOrder> orders) {
  for (const GapOrder& known : orders) {
    Result<nlohmann::json> order = co_await binance::get_order_status(state->client, known.symbol, known.order_id);
    if (!order) {
      log::status_err(fmt::format("⚠️ [WS EVENT] Order {} of {} left the open orders during the stream gap and could "
                                  "not be read: {}",
                                  known.order_id, log::escape_for_log(known.symbol), log::escape_for_log(order.error())));
      continue;
    }
    std::optional<nlohmann::json> payload = gap_fill_payload(*order, known.fills);
    if (!payload) continue;  // still open, cancelled or expired: no fill to book
    log::status(fmt::format("🔄 [WS EVENT] Order {} of {} filled during the stream gap: booking its fill.",
                            known.order_id, log::escape_for_log(known.symbol)));
    if (!state->event_sender) continue;
    records::CoreEvent event;
    event.event_type = "backend-order-filled";
    event.payload = std::move(*payload);
    event.timestamp = state->clock->now_ms();
    state->event_sender->send(std::move(event));
  }
}

}  // namespace quorvel::core
