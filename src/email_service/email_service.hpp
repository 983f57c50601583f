#pragma once
// E-mail through the cloud: every mail is one JSON request to the cloud's send route, which
// delivers it. A mail goes only to the signed-in user's own address or to the administrator;
// attachments are bounded; a send is repeated only when it surely never reached the cloud,
// so no mail is delivered twice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::email_service {

// Attachments of one mail, decoded, at most this many bytes in all.
inline constexpr std::uint64_t kAttachmentLimitBytes = 10ull << 20;
inline constexpr int kAttachmentAttempts = 3;
inline constexpr std::chrono::seconds kRetryWait{2};

// One per run of the program, shared read-only.
struct EmailService {
  std::string send_url;                    // <api base>/api/email?op=send
  std::optional<std::string> admin_email;  // ADMIN_EMAIL when the service was made
  std::optional<net::HttpClient> http;     // 60 s a request, 30 s to connect
};

struct Attachment {
  std::string filename;
  std::string content;  // base64, sent as given
};

// The bytes the base64 text stands for (blanks and line ends not counted).
std::uint64_t decoded_size(std::string_view base64);

// Ok for the signed-in user's own address or the administrator's (compared trimmed, without
// regard to case). Error: "Recipient not allowed: mail goes only to your own address or the
// administrator".
Status check_recipient(const EmailService& service, std::string_view to);

// One attempt. Errors: the recipient's, "Failed to send email request to API",
// "Email API error: {body}".
runtime::Task<Status> send_email_request(const EmailService& service, std::string to, std::string subject,
                                         std::string body);

// To the administrator. Without an administrator address (ADMIN_EMAIL unset, or blank)
// nothing is sent and it fails with kNoAdminAddressText: a mail that went nowhere is never
// reported sent.
inline constexpr std::string_view kNoAdminAddressText =
    "No administrator e-mail address is set: set ADMIN_EMAIL and start the program again";
runtime::Task<Status> send_admin_email(const EmailService& service, std::string subject, std::string body);

// Up to three attempts, two seconds apart on `clock`, repeated only after a failure that never
// reached the cloud (no connection made) or a gateway answer (502, 503, 504). Errors: the
// recipient's, "Attachments too large: at most 10 MiB in all", "Email API bağlantı hatası:
// {cause}", "Email API hatası (ekli): Status 500 Internal Server Error - {body}" ("(2 ekli)"
// for two attachments).
runtime::Task<Status> send_attachment_mail(const EmailService& service, std::string to, std::string subject,
                                           std::string body, std::vector<Attachment> attachments,
                                           std::shared_ptr<runtime::Clock> clock);

}  // namespace quorvel::email_service
