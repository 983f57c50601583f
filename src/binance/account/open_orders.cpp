#include "binance/account/open_orders.hpp"
#include "binance/account/seen_orders.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "binance/transport/ip_alerts.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"

namespace quorvel::binance {
namespace {

constexpr std::array<std::string_view, 6> kIpRestrictionMarkers{
    "-2014", "-2015", "IP_NOT_WHITELISTED", "IP_RESTRICTED", "IP_NOT_ALLOWED", "IP_WHITELIST_REQUIRED"};

// How long the body of an answer may take once its head has arrived.
constexpr std::chrono::milliseconds kOkBodyReadLimit{10'000};
constexpr std::chrono::milliseconds kErrorBodyReadLimit{5'000};

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

// A slot tried once: busy or empty is "Unknown".
std::string try_ip(const Locked<std::optional<std::string>>& slot) {
  std::optional<std::optional<std::string>> value = slot.try_get();
  if (!value || !*value) return "Unknown";
  return **value;
}

runtime::Task<void> run_ip_change_email(std::string to, std::string body, std::shared_ptr<EmailService> service) {
  Status outcome = co_await send_ip_change_email(std::move(to), std::string(kIpChangeEmailSubject),
                                                 std::move(body), std::move(service));
  (void)outcome;  // logged by the sender; nothing waits for it
}

}  // namespace

bool is_ip_restriction_answer(std::string_view body) {
  return std::any_of(kIpRestrictionMarkers.begin(), kIpRestrictionMarkers.end(),
                     [&](std::string_view marker) { return body.find(marker) != std::string_view::npos; });
}

bool ip_restriction_active(const BinanceClient& client) {
  return client.shared().ip_restriction_active.load();
}

std::optional<std::string> ip_restriction_message(const BinanceClient& client) {
  return client.shared().ip_restriction_message.get();
}

std::optional<nlohmann::json> ip_restriction_info(const BinanceClient& client) {
  return client.shared().ip_restriction_info.get();
}

void handle_ip_restriction(const BinanceClient& client, std::string_view answer,
                           const runtime::Executor& executor) {
  log::error(kLogTarget, "🚨 IP kısıtlaması hatası tespit edildi: {}", log::escape_for_log(answer));
  ExchangeShared& shared = client.shared();
  shared.ip_restriction_active.exchange(true);
  shared.ip_restriction_message.set(std::optional<std::string>(std::string(answer)));

  nlohmann::json info = nlohmann::json::object();
  info["newIp"] = try_ip(client->current_ip);
  info["oldIp"] = try_ip(client->previous_ip);
  shared.ip_restriction_info.set(std::optional<nlohmann::json>(std::move(info)));

  // Interface alerts: desktop program only (the core has no application handle).
  if (AppHandlePtr handle = client->app_handle.get()) {
    const std::string phone = settings::ip_alert_phone_number();
    if (phone.empty()) {
      log::debug(kLogTarget, "IP restriction message alert skipped: no recipient number is set");
    } else if (claim_ip_alert(client, kWhatsappIpAlertEvent)) {
      runtime::spawn(executor,
                     send_whatsapp_ip_alert(handle, "Binance API IP Kısıtlaması: " + std::string(answer), phone),
                     "whatsapp-ip-alert");
    }
    if (claim_ip_alert(client, kIpRestrictionDetectedEvent)) {
      runtime::spawn(executor, emit_ip_restriction_event(handle, std::string(answer), client.clock_handle()),
                     "ip-restriction-detected");
    }
  }

  // The IP-change e-mail: desktop program only (the core has no e-mail service).
  std::shared_ptr<EmailService> service = client->email_service.get();
  if (!service) return;
  const std::string new_ip = client->current_ip.get().value_or("Bilinmiyor");
  const std::string old_ip = client->previous_ip.get().value_or("Bilinmiyor");
  const std::optional<std::string> email = client->user_email.get();
  if (!email || email->empty()) {
    log::warn(kLogTarget, "⚠️ IP değişikliği e-postası gönderilemedi: Kullanıcı e-posta adresi bulunamadı");
    return;
  }
  if (claim_ip_alert(client, kIpChangeEmailKind)) {
    runtime::spawn(executor, run_ip_change_email(*email, build_ip_change_email_body(old_ip, new_ip), service),
                   "ip-change-email");
  }
}

runtime::Task<Result<std::vector<records::FuturesOrder>>> get_futures_orders(const BinanceClient& client,
                                                                             std::optional<std::string> symbol) {
  ApiSemaphore::Permit permit = co_await acquire_api_permit(client);

  // The gate before the timestamp is taken, so a wait at the gate never ages it.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  if (!get_credentials(client)) co_return fail("API credentials not set");

  const std::string market_type = get_market_type(client);
  const std::string base = base_url_for(market_type);
  const std::string version = api_version_for(market_type);
  log::warn(kLogTarget, "🎯🎯🎯 get_futures_orders: market_type={}, base_url={}, api_version={}", market_type,
            base, version);

  ApiRequest request;
  request.base = base;
  request.path = "/" + version + "/openOrders";
  if (symbol) request.params.add("symbol", *symbol);
  std::int64_t timestamp = get_timestamp(client);
  if (is_spot(market_type)) timestamp = saturating_sub(timestamp, 1500);
  request.timestamp = timestamp;
  request.pass_gate = false;  // passed above
  request.clock_retry = ClockRetry::resync;
  request.keep_first_answer = [](const ApiResponse& a) { return is_ip_restriction_answer(a.body); };
  request.ok_body_timeout = kOkBodyReadLimit;
  request.error_body_timeout = kErrorBodyReadLimit;
  request.read_body_errors = true;

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  log::warn(kLogTarget, "🎯🎯🎯 get_futures_orders: Final URL={}", answer->url_for_log);

  if (!answer->ok() && answer->body_error) {
    // An error answer whose body did not come: the first and the retried one log apart.
    const std::string_view check = answer->retried ? " (2nd check)" : "";
    if (answer->body_timed_out()) {
      log::error(kLogTarget, "❌ Response text read timeout (5s){}", check);
      co_return fail("Response text read timeout");
    }
    log::error(kLogTarget, "❌ Failed to read response text{}: {}", check, *answer->body_error);
    co_return fail("Failed to read response text: " + *answer->body_error);
  }
  if (!answer->ok()) {
    // The retried answer is not examined for markers again.
    if (!answer->retried && is_ip_restriction_answer(answer->body)) {
      const runtime::Executor executor = co_await boost::asio::this_coro::executor;
      handle_ip_restriction(client, answer->body, executor);
      co_return fail("IP kısıtlaması hatası: " + answer->body);
    }
    co_return fail("API request failed: " + answer->body);
  }

  log::info(kLogTarget, "📡 get_futures_orders - response.text() çağrısı başlıyor...");
  if (answer->body_error) {
    if (answer->body_timed_out()) co_return fail("Response text read timeout");
    co_return fail("Failed to read response text: " + *answer->body_error);
  }
  Result<std::vector<records::FuturesOrder>> orders = records::parse_futures_orders(answer->body);
  if (!orders) co_return fail("Failed to parse response JSON: " + orders.error());
  record_seen_orders(client, *orders);
  co_return orders;
}

}  // namespace quorvel::binance
