#pragma once
// The switch of the futures position mode (desktop program only). It signs with the
// client's own credentials and reads its market type (a command's call client), and stores the
// new mode in the client's position-mode cache (keyed by API key), so that a read right after
// a successful switch (get_futures_position_mode) answers it without asking the exchange.
//
// The switch (POST /fapi/v1/positionSide/dual, always on the futures host) passes the weight
// gate, refuses a spot scope, retries once with the exchange's server time after a timestamp
// refusal (-1021), and takes "already in that mode" (-4059) as success.

#include <string_view>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Switches the account of the client's keys to hedge (`dual`) or one-way mode. On success the
// client's cache holds (API key, dual, now); a failure leaves it as it was. Errors: the gate's text, "Position
// mode cannot be changed for Spot market", "API credentials not set", "Failed to send set
// positionSide request", "Set position mode failed: <body>", the server time's text,
// "Failed to send set positionSide request (retry)", "Failed to change position mode: <body>".
runtime::Task<Status> apply_position_mode(const BinanceClient& client, bool dual);

// Whether an answer body of the switch says it took effect: the already-set texts, the
// success markers, or (parsed) an integer `code` of 200 or a `msg` of "success".
bool position_mode_switch_succeeded(std::string_view body);

}  // namespace quorvel::binance
