#pragma once
// 24-hour tickers. The market stream keeps the client's ticker_cache current; these reads
// answer from it and go to the exchange's REST interface only when it cannot answer.
//
// A cached ticker is current for 30 s after it was built (its `timestamp`, stamped from the
// client's clock by whoever writes the cache: the stream or these reads). An older one is
// not served as current: the REST read runs instead, so a stalled stream never hands a
// stale price to an order.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::chrono::seconds kTickerMaxAge{30};
// The desktop program's market-data commands show prices to the user: they take a cached
// ticker only while it is at most 2 s old.
inline constexpr std::chrono::seconds kDisplayTickerMaxAge{2};

// The time to stamp a snapshot with: the client's wall clock (injectable in tests). Writers
// of ticker_cache stamp with this so the freshness check reads one clock.
std::chrono::system_clock::time_point ticker_time_now(const BinanceClient& client);
// A snapshot built no more than 30 s ago (either way: a clock that jumped counts as stale).
bool is_ticker_fresh(const BinanceClient& client, const records::TickerSnapshot& ticker,
                     std::chrono::milliseconds max_age = kTickerMaxAge);

// How a ticker answer's numbers are read: the all-tickers answer takes JSON numbers and
// decimal texts, the one-ticker answer decimal texts only. Anything else is 0.
enum class TickerNumbers { numbers_or_texts, texts_only };
records::TickerSnapshot ticker_from_value(const nlohmann::json& value, std::string symbol,
                                          TickerNumbers numbers,
                                          std::chrono::system_clock::time_point timestamp);

// All tickers of the client's market by symbol. Answers from the cache while it holds at
// least one ticker and every one is current; otherwise GET .../ticker/24hr, merges the answer
// into the cache and returns the answer. Never fails: on an error it logs and returns the
// current part of the cache (possibly empty).
// `max_age` replaces the 30 s for one call.
runtime::Task<std::map<std::string, records::TickerSnapshot>> get_all_tickers(
    const BinanceClient& client, std::chrono::milliseconds max_age = kTickerMaxAge);

// The tickers of get_all_tickers, completed with those of `symbols` it left out or gave no
// price (the cache answers for the whole market while the stream keeps its own symbols
// current, and the stream follows only some symbols): one missing symbol is read on its own,
// several by one all-symbol read, merged into the cache. For callers that value or close the
// positions of given symbols. A symbol still without a price after the read is left out, as
// get_all_tickers leaves it; never fails.
runtime::Task<std::map<std::string, records::TickerSnapshot>> get_tickers_for(
    const BinanceClient& client, std::vector<std::string> symbols, std::chrono::milliseconds max_age = kTickerMaxAge);

// The symbols of the positions that hold an amount on either side, for get_tickers_for.
std::vector<std::string> position_symbols(const std::vector<records::FuturesSymbolPosition>& positions);

// Every ticker of the futures market, from the exchange whatever the client's market; the
// ticker cache is neither read nor written. Errors: the gate's text, "Failed to fetch futures
// tickers from REST", "Futures tickers API request failed: <status> <body>", "Failed to parse
// futures tickers response".
runtime::Task<Result<std::map<std::string, records::TickerSnapshot>>> fetch_futures_tickers(
    const BinanceClient& client);

// One symbol's ticker: the cached one while its price is positive and it is current, else
// GET .../ticker/24hr?symbol=<symbol> (USDTTRY always on the spot host), cached on success.
runtime::Task<Result<records::TickerSnapshot>> get_ticker(const BinanceClient& client, std::string symbol,
                                                          std::chrono::milliseconds max_age = kTickerMaxAge);

}  // namespace quorvel::binance
