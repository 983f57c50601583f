#pragma once
// One order as the exchange holds it now, by its order id: what became of an order whose
// account-stream events may have been missed (filled, cancelled, still open).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/futures_order.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Signed GET /fapi/v1/order (spot: /api/v3/order) with symbol and orderId; a timestamp error
// is retried once after a resynchronisation. The exchange's order object, or "Order query
// failed: <status> <body>", "Failed to parse order response: ..." or the road's own texts.
runtime::Task<Result<nlohmann::json>> get_order_status(const BinanceClient& client, std::string symbol,
                                                       std::uint64_t order_id);

// The interface's single-order read: signed GET <version>/order with symbol (percent-encoded
// as every query value), orderId, the timestamp of the moment it is sent and recvWindow 5000.
// A refusal naming "Timestamp for this request" is sent once more with the exchange's futures
// server time (the stored clock offset stays). The answer as a FuturesOrder, each field from
// the exchange's member of the same name and kind, else its fallback (the asked symbol and
// order id, "0" for quantity and price, empty texts, absent optionals); reduceOnly and
// closePosition as the exchange sent them. Errors: the gate's texts, "API credentials not
// set", "Failed to send get order request", the server time's texts, "Failed to send get
// order request with server time", "Get order failed: <status> <body>", "Failed to parse get
// order response".
runtime::Task<Result<records::FuturesOrder>> get_futures_order(const BinanceClient& client, std::string symbol,
                                                               std::uint64_t order_id);

// The mapping above, for an answer already parsed.
records::FuturesOrder read_single_order_answer(const nlohmann::json& answer, const std::string& symbol,
                                               std::uint64_t order_id);

}  // namespace quorvel::binance
