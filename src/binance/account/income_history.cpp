#include "binance/account/income_history.hpp"

#include <utility>

#include "base/log.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

constexpr std::string_view kIncomeSendError = "Failed to send get_income_history request";
constexpr std::string_view kIncomeRetrySendError = "Failed to send get_income_history request after timestamp sync";

// The parts before timestamp and recvWindow, in their order.
Query income_params(const std::optional<std::string>& income_type, const std::optional<std::string>& symbol,
                    std::optional<std::int64_t> start_time, std::optional<std::int64_t> end_time,
                    std::uint32_t limit) {
  Query q;
  if (income_type) {
    const std::string_view type = security::trim(*income_type);
    if (!type.empty()) q.add("incomeType", type);
  }
  if (symbol) {
    const std::string_view name = security::trim(*symbol);
    if (!name.empty()) q.add("symbol", security::ascii_upper(name));
  }
  if (start_time) q.add("startTime", *start_time);
  if (end_time) q.add("endTime", *end_time);
  q.add("limit", limit);
  return q;
}


}  // namespace

std::string build_income_history_query(const std::optional<std::string>& income_type,
                                       const std::optional<std::string>& symbol, std::optional<std::int64_t> start_time,
                                       std::optional<std::int64_t> end_time, std::uint32_t limit,
                                       std::uint32_t recv_window, std::int64_t timestamp) {
  Query q = income_params(income_type, symbol, start_time, end_time, limit);
  q.add("timestamp", timestamp).add("recvWindow", recv_window);
  return q.text();
}

runtime::Task<Result<std::vector<nlohmann::json>>> get_income_history(const BinanceClient& client,
                                                                      const CallScope& scope, IncomeQuery query) {
  if (query.symbol) {
    const std::string name = security::ascii_upper(security::trim(*query.symbol));
    if (!name.empty() && !is_exchange_symbol(name)) co_return fail(invalid_symbol_text(*query.symbol));
  }
  BinanceClient call = scoped_client(client, scope);

  ApiRequest request;
  request.base = futures_base_url();  // income is a futures list whatever the scope's market
  request.path = "/fapi/v1/income";
  request.params = income_params(query.income_type, query.symbol, query.start_time, query.end_time, query.limit);
  request.recv_window = kIncomeRecvWindow;
  request.clock_retry = ClockRetry::resync;
  request.send_error = std::string(kIncomeSendError);
  request.retry_send_error = std::string(kIncomeRetrySendError);
  Result<ApiResponse> answer = co_await call_api(call, std::move(request));
  if (!answer) co_return bare_send_failure(answer.error(), {kIncomeRetrySendError, kIncomeSendError});
  if (!answer->ok()) {
    if (answer->retried)
      co_return fail("get_income_history request failed: " + std::to_string(answer->status) + " " + answer->body);
    co_return fail("get_income_history failed: " + answer->body);
  }
  Result<nlohmann::json> document = parse_json_body(answer->body, "income history");
  if (!document || !document->is_array()) {
    log::error(kLogTarget, "❌ get_income_history response unreadable: {}",
               document ? std::string("not a JSON array") : log::escape_for_log(document.error()));
    co_return fail("Failed to parse get_income_history response");
  }
  std::vector<nlohmann::json> records;
  records.reserve(document->size());
  for (nlohmann::json& record : *document) {
    if (!record.is_object()) co_return fail("Failed to parse get_income_history response");
    records.push_back(std::move(record));
  }
  co_return records;
}

}  // namespace quorvel::binance
