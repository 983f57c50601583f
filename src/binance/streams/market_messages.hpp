#pragma once
// Messages of the exchange's combined market stream ({"stream": ..., "data": ...}) turned
// into the client's ticker and kline caches and into the events `market-ticker`,
// `market-klines` and `margin-balance-update`. The market stream (market_stream.hpp) calls
// handle_market_message for every text message it receives, one at a time.
//
// Every ticker stored here is stamped with the emitters' clock (the client's clock), so the
// ticker reads (tickers.hpp) can tell a current one from one a stalled stream left behind.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/market_data.hpp"

namespace quorvel::binance {

// The client's caches as the stream fills them: symbol -> last 24-hour ticker, and
// symbol -> interval -> candles, oldest first.
using TickerCache = decltype(ClientState::ticker_cache);
using KlineCache = decltype(ClientState::kline_cache);

// Candles kept per symbol and interval; the oldest goes when a new one would exceed it.
inline constexpr std::size_t kKlineCacheLimit = 100;

inline constexpr std::string_view kMarketMessageParseError = "Failed to parse WebSocket message";

// One text message of the combined stream. Fails only when the text is not JSON
// ("Failed to parse WebSocket message"); a message of another shape, or one missing a
// required field, is ignored without a log line or an event.
Status handle_market_message(std::string_view text, TickerCache& ticker_cache, KlineCache& kline_cache,
                             const EventEmitters& emitters);

}  // namespace quorvel::binance
