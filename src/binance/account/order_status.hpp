#pragma once
// One order as the exchange holds it now, by its order id: what became of an order whose
// account-stream events may have been missed (filled, cancelled, still open).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Signed GET /fapi/v1/order (spot: /api/v3/order) with symbol and orderId; a timestamp error
// is retried once after a resynchronisation. The exchange's order object, or "Order query
// failed: <status> <body>", "Failed to parse order response: ..." or the road's own texts.
runtime::Task<Result<nlohmann::json>> get_order_status(const BinanceClient& client, std::string symbol,
                                                       std::uint64_t order_id);

}  // namespace quorvel::binance
