#pragma once
// Position reads: one two-sided FuturesSymbolPosition per symbol.
//
// On a futures client the exchange's position-risk rows are merged per symbol (hedge-mode
// LONG and SHORT rows, one-way BOTH rows by the sign of their amount) and the answer is kept
// for 2 s in the client's positions_cache, keyed by API key and market type. On a spot
// client the positions are derived from the spot balances (never cached).

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// How long a stored position list is served (whole seconds elapsed below this).
inline constexpr std::int64_t kPositionsCacheSeconds = 2;

// Holds one API_SEMAPHORE permit for the whole call. Errors: the gate's text, "API
// credentials not set", "Failed to send request: …", "Failed to send request (retry): …",
// "API request failed: <body>" (an error body not read within 12 s of its head counts as
// empty, with its error line), "Response text read timeout" and "Failed to read response
// text: …" (a good answer's body, 12 s), "Failed to parse response JSON: …". A spot client
// whose spot account cannot be read gets that read's error.
runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> get_futures_positions(
    const BinanceClient& client);

// The spot derivation: one record per balance with free + locked above 0. An unreadable spot
// account gives its read's error (logged at warn level).
runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> get_spot_positions_from_balance(
    const BinanceClient& client);

// Pure parts, for the reads above and their tests.

// Merges position-risk rows into one record per symbol, in order of first appearance.
std::vector<records::FuturesSymbolPosition> merge_position_risks(
    const std::vector<records::FuturesPositionRisk>& rows);

// The spot-derived records of a spot account document's "balances".
std::vector<records::FuturesSymbolPosition> spot_positions_from_account(const nlohmann::json& account);

// A signed 32-bit decimal ("+20", "-3", "20"); anything else (none, "20x", "-", "", overflow)
// gives 0.
std::int32_t parse_leverage_text(std::string_view text);

}  // namespace quorvel::binance
