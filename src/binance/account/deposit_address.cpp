#include "binance/account/deposit_address.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

constexpr std::string_view kDepositSendError = "deposit address request";

bool is_base58(char c) {
  if (c >= '1' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return c != 'I' && c != 'O';
  if (c >= 'a' && c <= 'z') return c != 'l';
  return false;
}

}  // namespace

bool is_valid_trc20_address(std::string_view address) {
  if (address.size() != 34 || address.front() != 'T') return false;
  for (char c : address)
    if (!is_base58(c)) return false;
  return true;
}

runtime::Task<Result<std::string>> fetch_trc20_deposit_address(const BinanceClient& client, const CallScope& scope) {
  if (!scope.credentials) co_return fail("Binance API credentials not found");
  BinanceClient call = scoped_client(client, scope);

  ApiRequest request;
  request.base = spot_base_url();  // the wallet lives on the spot host for either market
  request.path = "/sapi/v1/capital/deposit/address";
  request.params.add("coin", "USDT").add("network", "TRX");
  request.timestamp = local_time_ms(call) - 2000;
  request.recv_window = 10000;
  request.send_error = std::string(kDepositSendError);
  request.read_body_errors = true;  // an unreadable body reads as empty
  Result<ApiResponse> answer = co_await call_api(call, std::move(request));
  if (!answer) {
    // A failed send is reported in the transport's own words; the gate's refusals as they are.
    const std::string prefix = std::string(kDepositSendError) + ": ";
    const std::string& error = answer.error();
    if (error.rfind(prefix, 0) == 0) co_return fail(error.substr(prefix.size()));
    co_return answer.take_error();
  }
  const std::string body = answer->body_error ? std::string() : answer->body;
  if (!answer->ok())
    co_return fail("Binance SAPI deposit address error (" + answer->status_text() + "): " + body);
  Result<nlohmann::json> document = parse_json_body(body, "Invalid JSON from Binance deposit address endpoint");
  if (!document) co_return document.take_error();
  std::string address;
  if (document->is_object()) {
    auto it = document->find("address");
    if (it != document->end() && it->is_string()) address = std::string(security::trim(it->get_ref<const std::string&>()));
  }
  if (!is_valid_trc20_address(address)) co_return fail("Binance did not return a valid USDT TRC20 deposit address");
  co_return address;
}

}  // namespace quorvel::binance
