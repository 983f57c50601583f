#pragma once
// The open orders of the account (one symbol or all), and the one place where the client
// recognises an IP restriction of the API key: an answer in which the exchange refuses the
// key for the address the request came from. Such an answer records the process-wide
// IP-restriction state (read by the core's supervisor and state snapshot), starts the alerts
// of ip_alerts.hpp where the client holds what they need, and fails the read with
// "IP kısıtlaması hatası: " and the answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Signed GET /fapi/v1/openOrders (futures) or /api/v3/openOrders (spot). Holds one request
// slot for the whole call; a timestamp error is retried once after a resynchronisation. The
// body of an answer has 10 s from its head (an error answer's 5 s): a slower one fails with
// "Response text read timeout", a failing one with "Failed to read response text: …" (for
// an error answer each with its error line); "Failed to send request: …" only when no answer
// came.
runtime::Task<Result<std::vector<records::FuturesOrder>>> get_futures_orders(const BinanceClient& client,
                                                                             std::optional<std::string> symbol);

// The answer refuses the key for this address: it holds "-2014", "-2015",
// "IP_NOT_WHITELISTED", "IP_RESTRICTED", "IP_NOT_ALLOWED" or "IP_WHITELIST_REQUIRED".
bool is_ip_restriction_answer(std::string_view body);

// Records the IP-restriction state from an answer and starts the alerts (each kind at most
// once per 10 minutes) on `executor`. Never fails and never waits.
void handle_ip_restriction(const BinanceClient& client, std::string_view answer,
                           const runtime::Executor& executor);

// The process-wide IP-restriction state. The flag, once set, stays set while the process
// runs; the message (the latest refusing answer) and the info ({"newIp", "oldIp"}) describe
// the latest detection.
bool ip_restriction_active(const BinanceClient& client);
std::optional<std::string> ip_restriction_message(const BinanceClient& client);
std::optional<nlohmann::json> ip_restriction_info(const BinanceClient& client);

}  // namespace quorvel::binance
