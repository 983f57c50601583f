#include "bin/core/account/gap_fills.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/order_status.hpp"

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

std::optional<nlohmann::json> gap_fill_payload(const nlohmann::json& order) {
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
  payload[std::string(kGapFillKey)] = true;
  return payload;
}

runtime::Task<void> book_gap_fills(std::shared_ptr<CoreState> state, std::vector<records::FuturesOrder> gone) {
  for (const records::FuturesOrder& known : gone) {
    Result<nlohmann::json> order = co_await binance::get_order_status(state->client, known.symbol, known.orderId);
    if (!order) {
      log::status_err(fmt::format("⚠️ [WS EVENT] Order {} of {} left the open orders during the stream gap and could "
                                  "not be read: {}",
                                  known.orderId, log::escape_for_log(known.symbol), log::escape_for_log(order.error())));
      continue;
    }
    std::optional<nlohmann::json> payload = gap_fill_payload(*order);
    if (!payload) continue;  // cancelled or expired: no fill to book
    log::status(fmt::format("🔄 [WS EVENT] Order {} of {} filled during the stream gap: booking its fill.",
                            known.orderId, log::escape_for_log(known.symbol)));
    if (!state->event_sender) continue;
    records::CoreEvent event;
    event.event_type = "backend-order-filled";
    event.payload = std::move(*payload);
    event.timestamp = state->clock->now_ms();
    state->event_sender->send(std::move(event));
  }
}

}  // namespace quorvel::core
