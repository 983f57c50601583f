#pragma once
// The user's USDT deposit address on the TRON network (TRC20), from the exchange's wallet
// (/sapi/v1/capital/deposit/address on the spot host, whatever the market), accepted only
// in the form of a TRON address. The request passes the request-weight gate and the ban
// state like every other, and signs with the command's CallScope.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// A TRON (TRC20) address: 34 bytes, "T" first, every byte of the Base58 alphabet (no "0",
// "O", "I" or "l").
bool is_valid_trc20_address(std::string_view address);

// The address, trimmed and checked. Signed with the local clock less 2 s, recvWindow 10000.
// Errors: "Binance API credentials not found", the gate's texts, the transport's own text,
// "Binance SAPI deposit address error (<status>): <body>", "Invalid JSON from Binance deposit
// address endpoint: <parser>", "Binance did not return a valid USDT TRC20 deposit address".
runtime::Task<Result<std::string>> fetch_trc20_deposit_address(const BinanceClient& client, const CallScope& scope);

}  // namespace quorvel::binance
