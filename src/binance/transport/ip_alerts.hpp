#pragma once
// The alerts of an IP restriction of the API key (started by the open-orders read): two
// events for the desktop program's interface and an IP-change e-mail through the cloud.
// Each runs as a detached task, reports its outcome in the log only and can never make the
// read that started it fail or wait. They need the client's application handle and e-mail
// service, which only the desktop program fills, so the core sends none.
//
// Each kind goes out at most once per 10 minutes per process: a key refused on every
// open-orders read (several a second from the engine) must not flood the user.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/app_services.hpp"
#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::chrono::minutes kIpAlertInterval{10};

// The kinds, named after what they send.
inline constexpr std::string_view kWhatsappIpAlertEvent = "whatsapp-ip-alert";
inline constexpr std::string_view kIpRestrictionDetectedEvent = "ip-restriction-detected";
inline constexpr std::string_view kIpChangeEmailKind = "ip-change-email";

inline constexpr std::string_view kIpChangeEmailSubject = "⚠️ QuorVel - IP Address Change Notification";

// True, and the kind's time noted, when the kind has not gone out in the last 10 minutes
// (on the client's clock); false otherwise.
bool claim_ip_alert(const BinanceClient& client, std::string_view kind);

// The plain-text IP-change message; an empty IP is shown as "Bilinmiyor".
std::string build_ip_change_email_body(std::string_view old_ip, std::string_view new_ip);

// Emits `whatsapp-ip-alert` {phoneNumber, errorMessage}; logs the outcome. Delivering the
// message is left to the receiver of the event.
runtime::Task<void> send_whatsapp_ip_alert(AppHandlePtr handle, std::string alert_text, std::string phone_number);

// Emits `ip-restriction-detected` {error, timestamp: the clock's ms when the task runs}.
runtime::Task<void> emit_ip_restriction_event(AppHandlePtr handle, std::string answer,
                                              std::shared_ptr<runtime::Clock> clock);

// POSTs {to, subject, body, isHtml: false} to the service's send address with the cloud's
// authentication headers and logs the outcome. Errors: "Failed to send email request to
// API: <cause>", "Email API error: <answer text>".
runtime::Task<Status> send_ip_change_email(std::string to, std::string subject, std::string body,
                                           std::shared_ptr<EmailService> service);

}  // namespace quorvel::binance
