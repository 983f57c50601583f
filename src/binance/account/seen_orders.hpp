#pragma once
// The orders a client has seen: every order id its order answers, open-order reads and
// order-list reads carried, per symbol, marked in the order first seen. An order whose answer
// was lost is new to the client, so an id seen before its send is never that order, however
// well the rest of it matches (order_settle.hpp).
//
// The record is kept in memory for the client's life, the newest 4096 ids per symbol.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "records/futures_order.hpp"

namespace quorvel::binance {

inline constexpr std::size_t kSeenOrdersPerSymbol = 4096;

// The mark of this moment: an id recorded before it was seen before it.
std::uint64_t seen_orders_mark(const BinanceClient& client);

// Records the id as seen now, unless it was seen before. Symbols compare in upper case.
void record_seen_order(const BinanceClient& client, std::string_view symbol, std::uint64_t order_id);
void record_seen_orders(const BinanceClient& client, const std::vector<records::FuturesOrder>& orders);
// An exchange order object, or an array of them; anything without a symbol and a whole
// positive orderId is passed over.
void record_seen_orders(const BinanceClient& client, const nlohmann::json& orders);

// True when the id was recorded before `mark`.
bool seen_before(const BinanceClient& client, std::string_view symbol, std::uint64_t order_id, std::uint64_t mark);

}  // namespace quorvel::binance
