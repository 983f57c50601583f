#include "email_service/email_service.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "security/text.hpp"

namespace quorvel::email_service {
namespace {

using nlohmann::json;

json mail_body(const std::string& to, const std::string& subject, const std::string& body) {
  json out = json::object();
  out["to"] = to;
  out["subject"] = subject;
  out["body"] = body;
  out["isHtml"] = false;
  return out;
}

net::HttpRequest mail_request(const EmailService& service, const json& body) {
  net::HttpRequest request = auth::json_request("POST", service.send_url, body);
  ipc_auth::apply_auth_headers(request);
  // A fresh connection: curl never sends a mail again on its own after a reused connection
  // broke, so a mail that may have arrived is never delivered twice.
  request.reuse_connection = false;
  return request;
}

net::HttpClient client_of(const EmailService& service) {
  if (service.http) return *service.http;
  return net::http_client_or_default(Error("no client"));
}

bool same_address(std::string_view a, std::string_view b) {
  a = security::trim(a);
  b = security::trim(b);
  return !a.empty() && security::ascii_iequals(a, b);
}

bool gateway_status(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

std::uint64_t decoded_size(std::string_view base64) {
  // Four characters stand for three bytes; padding and line breaks stand for none.
  std::uint64_t chars = 0;
  for (char c : base64) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '=') continue;
    ++chars;
  }
  return chars * 3 / 4;
}

Status check_recipient(const EmailService& service, std::string_view to) {
  if (service.admin_email && same_address(to, *service.admin_email)) return {};
  auto saved = ipc_auth::load_auth_token();
  if (saved && saved->has_value() && same_address(to, (*saved)->email)) return {};
  return fail("Recipient not allowed: mail goes only to your own address or the administrator");
}

runtime::Task<Status> send_email_request(const EmailService& service, std::string to, std::string subject,
                                         std::string body) {
  if (auto allowed = check_recipient(service, to); !allowed) co_return allowed;
  const json doc = mail_body(to, subject, body);
  net::HttpRequest request = mail_request(service, doc);
  const net::HttpClient client = client_of(service);
  auto sent = co_await client.send(std::move(request));
  // The transport's own text stays out of the answer: the page shows the outer message.
  if (!sent) co_return fail("Failed to send email request to API");
  if (!sent->ok()) co_return fail("Email API error: " + sent->body);
  co_return Status{};
}

runtime::Task<Status> send_admin_email(const EmailService& service, std::string subject, std::string body) {
  if (!service.admin_email || security::trim(*service.admin_email).empty()) co_return fail(std::string(kNoAdminAddressText));
  co_return co_await send_email_request(service, *service.admin_email, std::move(subject), std::move(body));
}

runtime::Task<Status> send_attachment_mail(const EmailService& service, std::string to, std::string subject,
                                           std::string body, std::vector<Attachment> attachments,
                                           std::shared_ptr<runtime::Clock> clock) {
  if (auto allowed = check_recipient(service, to); !allowed) co_return allowed;
  std::uint64_t total = 0;
  for (const Attachment& a : attachments) total += decoded_size(a.content);
  if (total > kAttachmentLimitBytes) co_return fail("Attachments too large: at most 10 MiB in all");

  json doc = mail_body(to, subject, body);
  json list = json::array();
  for (Attachment& a : attachments) {
    json item = json::object();
    item["filename"] = std::move(a.filename);
    item["content"] = std::move(a.content);
    list.push_back(std::move(item));
  }
  doc["attachments"] = std::move(list);
  const std::string status_prefix =
      attachments.size() > 1 ? "Email API hatası (2 ekli): Status " : "Email API hatası (ekli): Status ";
  const net::HttpClient client = client_of(service);

  std::string last_error;
  for (int attempt = 1; attempt <= kAttachmentAttempts; ++attempt) {
    net::HttpRequest request = mail_request(service, doc);
    net::SendOutcome outcome = co_await client.send_outcome(std::move(request));
    bool again = false;
    if (!outcome.response) {
      last_error = "Email API bağlantı hatası: " + outcome.response.error();
      // After a time-out or a broken answer the mail may be on its way: never again.
      again = !outcome.may_have_reached_server;
    } else if (outcome.response->ok()) {
      co_return Status{};
    } else {
      last_error = fmt::format("{}{} - {}", status_prefix, auth::status_text(outcome.response->status),
                               outcome.response->body);
      again = gateway_status(outcome.response->status);
    }
    if (!again || attempt == kAttachmentAttempts) break;
    co_await clock->sleep_for(kRetryWait);
  }
  co_return fail(last_error);
}

}  // namespace quorvel::email_service
