#include "auth/registration.hpp"

#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"
#include "auth/reports.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(security::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string registration_launcher_version(const std::optional<std::string>& version) {
  if (!version) return std::string(kLauncherVersion);
  std::string_view t = security::trim(*version);
  if (t.empty()) return std::string(kLauncherVersion);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  while (!t.empty() && t.front() == 'V') t.remove_prefix(1);
  return std::string(t);
}

runtime::Task<Result<std::string>> save_user_info(const AccountContext& ctx, RegistrationArgs args) {
  const std::string user_code = security::ascii_upper(security::trim(args.user_code));
  const std::string user_name(security::trim(args.user_name));
  const std::string password(security::trim(args.password));
  const std::string email(security::trim(args.email));
  const std::optional<std::string> trx = trimmed_or_none(args.binance_trx);
  std::optional<std::string> ref_kod = trimmed_or_none(args.ref_kod);
  if (ref_kod) ref_kod = security::ascii_upper(*ref_kod);

  if (user_code.size() != 9 || !user_code.starts_with("USR") || !all_digits(std::string_view(user_code).substr(3)))
    co_return Error("Invalid UserCode");
  if (user_name.size() < 5 || user_name.size() > 10) co_return Error("Invalid Username");
  // Eight digits: the cloud and the mobile panel rely on this form.
  if (password.size() != 8 || !all_digits(password)) co_return Error("Invalid Password");
  if (trx && !is_trc20_address(*trx)) co_return Error("Invalid USDT TRC20 Address");
  auto machine = machine_id_of(ctx);
  if (!machine) co_return Error("Failed to resolve hardware Machine ID: " + machine.error());

  const std::string launcher = registration_launcher_version(args.version);
  std::optional<std::string> address;
  if (auto given = trimmed_or_none(args.ip_address)) {
    if (auto valid = accept_public_ipv4(*given); valid && *valid == *given) address = *given;
  }
  if (!address) address = co_await fetch_public_ip(*ctx.clock);
  if (!address) co_return Error("Active internet connection is required to resolve IPv4 address for registration.");

  auto client = create_http_client();
  if (!client) co_return client.take_error();
  json body = json::object();
  body["userCode"] = user_code;
  body["UserCode"] = user_code;
  body["userName"] = user_name;
  body["password"] = password;
  body["email"] = email;
  body["binanceTrx"] = trx ? json(*trx) : json(nullptr);
  body["machineId"] = *machine;
  body["refKod"] = ref_kod ? json(*ref_kod) : json(nullptr);
  body["version"] = normalize_version_tag(launcher);
  body["launcherVersion"] = launcher;
  body["ipAddress"] = *address;
  net::HttpRequest request = json_request("POST", ipc_auth::get_api_base_url() + "/api/user?op=register", body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send registration request: " + sent.error());
  if (!sent->ok()) co_return Error("Registration failed: " + sent->body);
  co_return std::string("User information saved to database successfully");
}

}  // namespace quorvel::auth
