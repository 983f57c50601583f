#include "binance/market/klines.hpp"

#include <limits>
#include <utility>

#include "binance/transport/request.hpp"
#include "binance/account/wallet.hpp"
#include "json/document.hpp"
#include "json/reader.hpp"

namespace quorvel::binance {
namespace {

std::int64_t integer_rule(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;  // fractions, exponents and everything that is not a number
}

double text_rule(const nlohmann::json& v) {
  if (!v.is_string()) return 0.0;
  return parse_decimal_text(v.get_ref<const std::string&>()).value_or(0.0);
}

}  // namespace

records::Kline kline_from_array(const nlohmann::json& candle, const std::string& symbol, std::int64_t now_ms) {
  records::Kline k;
  k.symbol = symbol;
  k.openTime = integer_rule(candle.at(0));
  k.closeTime = integer_rule(candle.at(6));
  k.open = text_rule(candle.at(1));
  k.high = text_rule(candle.at(2));
  k.low = text_rule(candle.at(3));
  k.close = text_rule(candle.at(4));
  k.volume = text_rule(candle.at(5));
  k.isClosed = k.closeTime < now_ms;
  return k;
}

Result<std::vector<records::Kline>> parse_klines(std::string_view body, const std::string& symbol,
                                                 std::int64_t now_ms) {
  Result<nlohmann::json> parsed = quorvel::json::parse_document(body);
  if (!parsed) return parsed.take_error();
  const nlohmann::json& document = *parsed;
  if (!document.is_array())
    return fail("invalid type: " + quorvel::json::describe_value(document) + ", expected a sequence");
  for (const auto& candle : document)
    if (!candle.is_array())
      return fail("invalid type: " + quorvel::json::describe_value(candle) + ", expected a sequence");

  std::vector<records::Kline> out;
  out.reserve(document.size());
  for (const auto& candle : document) {
    if (candle.size() < 12) continue;
    out.push_back(kline_from_array(candle, symbol, now_ms));
  }
  return out;
}

runtime::Task<Result<std::vector<records::Kline>>> get_klines(const BinanceClient& client,
                                                              std::string symbol, std::string interval,
                                                              std::uint32_t limit) {
  ApiRequest request;
  request.auth = Auth::none;
  request.base = futures_base_url();
  request.path = "/fapi/v1/klines";
  request.params.add("symbol", symbol).add("interval", interval).add("limit", limit);
  // A transport failure is the HTTP client's own text, with nothing put before it.
  request.send_error.clear();
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) {
    std::string error = std::move(answer.take_error().text());
    if (error.rfind(": ", 0) == 0) error.erase(0, 2);
    co_return fail(std::move(error));
  }
  if (!answer->ok())
    co_return fail("Klines API request failed: " + answer->status_text() + " " + answer->body);
  co_return parse_klines(answer->body, symbol, client.clock().now_ms());
}

}  // namespace quorvel::binance
