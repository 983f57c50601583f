#pragma once
// Candles of a futures symbol from the REST interface (the opportunity scanner's input). The
// live candles of the market stream are in the client's kline_cache; this read neither uses
// nor fills it.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/market_data.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// GET <futures REST>/fapi/v1/klines?symbol=&interval=&limit=, whatever the client's market.
// Candles in the order of the answer; arrays shorter than 12 elements are left out.
runtime::Task<Result<std::vector<records::Kline>>> get_klines(const BinanceClient& client,
                                                              std::string symbol, std::string interval,
                                                              std::uint32_t limit);

// The candles of a klines answer body: a JSON array of arrays. `now_ms` decides isClosed
// (close time before it). Fails with the JSON reader's text when the body is not that shape.
Result<std::vector<records::Kline>> parse_klines(std::string_view body, const std::string& symbol,
                                                 std::int64_t now_ms);

// One candle array (at least 12 elements): times by the integer rule (a whole number that
// fits a signed 64-bit value, else 0), prices and volume by the text rule (a decimal text,
// else 0).
records::Kline kline_from_array(const nlohmann::json& candle, const std::string& symbol, std::int64_t now_ms);

}  // namespace quorvel::binance
