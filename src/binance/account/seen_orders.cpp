#include "binance/account/seen_orders.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "security/text.hpp"

namespace quorvel::binance {
namespace {

// Drops the oldest quarter of a symbol's ids once it holds more than the limit, so the
// trimming is rare and the newest ids always stay.
void trim(std::map<std::uint64_t, std::uint64_t>& ids) {
  if (ids.size() <= kSeenOrdersPerSymbol) return;
  std::vector<std::uint64_t> marks;
  marks.reserve(ids.size());
  for (const auto& [id, mark] : ids) marks.push_back(mark);
  const std::size_t drop = ids.size() - kSeenOrdersPerSymbol * 3 / 4;
  std::nth_element(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(drop - 1), marks.end());
  const std::uint64_t oldest_kept = marks[drop - 1] + 1;
  std::erase_if(ids, [&](const auto& entry) { return entry.second < oldest_kept; });
}

void record(SeenOrders& seen, std::string_view symbol, std::uint64_t order_id) {
  if (symbol.empty() || order_id == 0) return;
  std::string key = security::ascii_upper(symbol);
  auto it = seen.by_symbol.find(key);
  if (it == seen.by_symbol.end()) it = seen.by_symbol.emplace(std::move(key), std::map<std::uint64_t, std::uint64_t>{}).first;
  if (it->second.emplace(order_id, seen.next_mark).second) {
    ++seen.next_mark;
    trim(it->second);
  }
}

void record_object(SeenOrders& seen, const nlohmann::json& order) {
  if (!order.is_object()) return;
  auto symbol = order.find("symbol");
  auto id = order.find("orderId");
  if (symbol == order.end() || !symbol->is_string() || id == order.end() || !id->is_number_unsigned()) return;
  record(seen, symbol->get_ref<const std::string&>(), id->get<std::uint64_t>());
}

}  // namespace

std::uint64_t seen_orders_mark(const BinanceClient& client) {
  return client->seen_orders.with([](const SeenOrders& seen) { return seen.next_mark; });
}

void record_seen_order(const BinanceClient& client, std::string_view symbol, std::uint64_t order_id) {
  client->seen_orders.with([&](SeenOrders& seen) { record(seen, symbol, order_id); });
}

void record_seen_orders(const BinanceClient& client, const std::vector<records::FuturesOrder>& orders) {
  if (orders.empty()) return;
  client->seen_orders.with([&](SeenOrders& seen) {
    for (const auto& order : orders) record(seen, order.symbol, order.orderId);
  });
}

void record_seen_orders(const BinanceClient& client, const nlohmann::json& orders) {
  client->seen_orders.with([&](SeenOrders& seen) {
    if (orders.is_array()) {
      for (const auto& order : orders) record_object(seen, order);
    } else {
      record_object(seen, orders);
    }
  });
}

bool seen_before(const BinanceClient& client, std::string_view symbol, std::uint64_t order_id, std::uint64_t mark) {
  const std::string key = security::ascii_upper(symbol);
  return client->seen_orders.with([&](const SeenOrders& seen) {
    auto it = seen.by_symbol.find(key);
    if (it == seen.by_symbol.end()) return false;
    auto found = it->second.find(order_id);
    return found != it->second.end() && found->second < mark;
  });
}

}  // namespace quorvel::binance
