#pragma once
// The futures income history (/fapi/v1/income), one page at a time: realized profit,
// commissions, funding and the other income kinds the exchange lists. The request passes
// the request-weight gate and the ban state and signs with the command's CallScope; a
// caller walks back in time with end_time = the page's oldest time - 1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint32_t kIncomeRecvWindow = 5000;

// "incomeType=&symbol=&startTime=&endTime=&limit=&timestamp=&recvWindow=", each of the first
// four only when given (texts trimmed and then not empty; the symbol upper-cased), numbers
// in plain decimal, texts percent-encoded as query values: exactly the text that is signed
// and sent. Neither clamps nor defaults anything.
std::string build_income_history_query(const std::optional<std::string>& income_type,
                                       const std::optional<std::string>& symbol, std::optional<std::int64_t> start_time,
                                       std::optional<std::int64_t> end_time, std::uint32_t limit,
                                       std::uint32_t recv_window, std::int64_t timestamp);

struct IncomeQuery {
  std::optional<std::string> income_type;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::uint32_t limit = 1000;
};

// One page as the exchange lists it (objects). A timestamp error is retried once with the
// clock resynchronised. Errors: "Invalid symbol: ...", the gate's texts, "API credentials
// not set", "Failed to send get_income_history request", "Failed to send get_income_history
// request after timestamp sync", "get_income_history request failed: <status> <body>" (after
// the retry), "get_income_history failed: <body>", "Failed to parse get_income_history
// response".
runtime::Task<Result<std::vector<nlohmann::json>>> get_income_history(const BinanceClient& client,
                                                                      const CallScope& scope, IncomeQuery query);

}  // namespace quorvel::binance
