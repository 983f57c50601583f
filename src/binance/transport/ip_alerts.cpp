#include "binance/transport/ip_alerts.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "net/http_types.hpp"

namespace quorvel::binance {

bool claim_ip_alert(const BinanceClient& client, std::string_view kind) {
  const runtime::Clock::time_point now = client.clock().monotonic();
  return client.shared().ip_alert_last_sent.with([&](auto& sent) {
    auto it = sent.find(kind);
    if (it != sent.end() && now - it->second < kIpAlertInterval) return false;
    sent.insert_or_assign(std::string(kind), now);
    return true;
  });
}

std::string build_ip_change_email_body(std::string_view old_ip, std::string_view new_ip) {
  const std::string_view old_shown = old_ip.empty() ? std::string_view("Bilinmiyor") : old_ip;
  const std::string_view new_shown = new_ip.empty() ? std::string_view("Bilinmiyor") : new_ip;
  std::string body;
  body += "Hello,\n";
  body += "\n";
  body += "The IP address of the computer running QuorVel has changed.\n";
  body += "\n";
  body += "Old IP Address: ";
  body += old_shown;
  body += "\n";
  body += "New IP Address: ";
  body += new_shown;
  body += "\n";
  body += "\n";
  body +=
      "You need to update your Binance API whitelist settings. The bot will not be able to trade "
      "until you add the new IP address to the API whitelist.\n";
  body += "\n";
  body += "If this change was not authorized by you, please check your security settings.\n";
  body += "\n";
  body += "Best regards,\n";
  body += "QuorVel Team";
  return body;
}

runtime::Task<void> send_whatsapp_ip_alert(AppHandlePtr handle, std::string alert_text, std::string phone_number) {
  if (!handle) co_return;
  nlohmann::json payload = nlohmann::json::object();
  payload["phoneNumber"] = std::move(phone_number);
  payload["errorMessage"] = std::move(alert_text);
  Status sent = handle->emit(kWhatsappIpAlertEvent, payload);
  if (sent) {
    log::info(kLogTarget, "✅ WhatsApp IP bildirimi gönderildi");
  } else {
    log::error(kLogTarget, "❌ WhatsApp bildirimi gönderilemedi: {}", log::escape_for_log(sent.error()));
  }
}

runtime::Task<void> emit_ip_restriction_event(AppHandlePtr handle, std::string answer,
                                              std::shared_ptr<runtime::Clock> clock) {
  if (!handle) co_return;
  if (!clock) clock = runtime::system_clock();
  nlohmann::json payload = nlohmann::json::object();
  payload["error"] = std::move(answer);
  payload["timestamp"] = clock->now_ms();
  Status sent = handle->emit(kIpRestrictionDetectedEvent, payload);
  if (sent) {
    log::info(kLogTarget, "✅ Frontend ip-restriction-detected eventi gönderildi");
  } else {
    log::error(kLogTarget, "❌ Frontend ip-restriction-detected eventi gönderilemedi: {}",
               log::escape_for_log(sent.error()));
  }
}

namespace {

runtime::Task<Status> post_ip_change_email(const std::string& to, std::string subject, std::string body,
                                           const EmailService& service) {
  nlohmann::json message = nlohmann::json::object();
  message["to"] = to;
  message["subject"] = std::move(subject);
  message["body"] = std::move(body);
  message["isHtml"] = false;

  net::HttpRequest request;
  request.method = "POST";
  request.url = service.send_url;
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_auth_headers(request);
  request.body = message.dump();

  Result<net::HttpResponse> answer = co_await service.http.send(std::move(request));
  if (!answer) co_return fail("Failed to send email request to API: " + answer.error());
  if (!answer->ok()) co_return fail("Email API error: " + answer->body);
  co_return Status();
}

}  // namespace

runtime::Task<Status> send_ip_change_email(std::string to, std::string subject, std::string body,
                                           std::shared_ptr<EmailService> service) {
  Status outcome = fail("Failed to send email request to API: no e-mail service");
  if (service) outcome = co_await post_ip_change_email(to, std::move(subject), std::move(body), *service);
  if (outcome) {
    log::info(kLogTarget, "✅ IP değişikliği e-postası gönderildi: {}", to);
  } else {
    log::error(kLogTarget, "❌ IP değişikliği e-postası gönderilemedi: {}", log::escape_for_log(outcome.error()));
  }
  co_return outcome;
}

}  // namespace quorvel::binance
