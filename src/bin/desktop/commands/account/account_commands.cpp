#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/commands/account/account_commands.hpp"

#include "auth/account_proxies.hpp"
#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"
#include "auth/profile.hpp"
#include "auth/registration.hpp"
#include "auth/reports.hpp"
#include "auth/sign_in.hpp"
#include "auth/user_records.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_token.hpp"
#include "net/network_thread.hpp"
#include "records/account.hpp"
#include "records/token_data.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using Ctx = std::shared_ptr<const auth::AccountContext>;
using Answer = runtime::Task<Result<json>>;

std::string account_text(const json& args, const char* key) { return text_arg(args, key).value_or(""); }
bool flag(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

json account_token_json(const records::TokenData& token) { return json::parse(records::serialize_token_data(token)); }

template <class T>
Result<json> as_json(Result<T> r) {
  if (!r) return r.take_error();
  return json(std::move(*r));
}

// --- sign-in and the saved sign-in ---------------------------------------------------------

Answer auth_login(Ctx ctx, std::string api_url, std::string user_code, std::string password) {
  auto token = co_await auth::sign_in(*ctx, std::move(api_url), std::move(user_code), std::move(password));
  if (!token) co_return token.take_error();
  co_return account_token_json(*token);
}

Answer auth_refresh_token(Ctx ctx, std::string api_url) {
  // The page's address goes through the same allow-list as every other cloud address.
  std::string base = ipc_auth::get_api_base_url(api_url);
  auto client = auth::app_client_of(*ctx);
  if (!client) co_return Error("Failed to send refresh request");
  auto token = co_await auth::refresh_auth_token(*ctx, std::move(base), std::move(*client));
  if (!token) co_return token.take_error();
  if (!*token) co_return json(nullptr);
  co_return account_token_json(**token);
}

Answer auth_load_token() {
  auto token = ipc_auth::load_auth_token();
  if (!token) co_return Error(auth::outermost_message(token.error()));
  if (!*token) co_return json(nullptr);
  co_return account_token_json(**token);
}

Answer auth_logout() {
  auto deleted = ipc_auth::delete_auth_token();
  if (!deleted) co_return Error(auth::outermost_message(deleted.error()));
  co_return json(nullptr);
}

// --- reports -------------------------------------------------------------------------------

Answer sync_launcher_version_to_db(Ctx ctx, std::optional<std::string> user_code,
                                   std::optional<std::string> device_id) {
  std::string code;
  if (user_code && !security::trim(*user_code).empty()) {
    code = std::string(security::trim(*user_code));
  } else if (auto saved = ipc_auth::load_auth_token(); saved && *saved && !security::trim((*saved)->user_code).empty()) {
    code = (*saved)->user_code;
  }
  if (code.empty()) co_return json(false);
  co_return as_json(co_await auth::sync_launcher_version(*ctx, std::move(code), std::move(device_id)));
}

Answer update_user_login_status_in_database(Ctx ctx, json args) {
  co_return co_await auth::update_login_status(*ctx, account_text(args, "userCode"), flag(args, "isActive"),
                                               flag(args, "isUser"), text_arg(args, "version"),
                                               text_arg(args, "ipAddress"), text_arg(args, "deviceId"));
}

Answer update_user_api_key_status_in_database(Ctx ctx, std::string user_code, bool has_api_key,
                                              std::optional<std::string> binance_trx) {
  std::optional<std::string> trx;
  if (binance_trx && !security::trim(*binance_trx).empty()) trx = std::string(security::trim(*binance_trx));
  if (has_api_key && trx && !auth::is_trc20_address(*trx)) co_return Error("Invalid USDT TRC20 Address");
  auto guard = co_await ctx->user_record_lock->lock();
  auto reported = co_await auth::update_api_key_status(*ctx, std::move(user_code), has_api_key, std::move(binance_trx));
  if (!reported) co_return Error("Failed to update API key status: " + reported.error());
  co_return json(nullptr);
}

Answer get_external_ip(Ctx ctx) {
  auto address = co_await auth::fetch_public_ip(*ctx->clock);
  co_return address ? json(*address) : json(nullptr);
}

// --- the user's record ---------------------------------------------------------------------

Answer load_user_info_from_database(std::string user_code) {
  auto record = co_await auth::load_user_info(std::move(user_code));
  if (!record) co_return record.take_error();
  co_return json::parse(records::serialize_user_record(*record));
}

Answer update_user_binance_trx_in_database(Ctx ctx, std::string user_code, std::string binance_trx) {
  auto saved = co_await auth::update_binance_trx(*ctx, std::move(user_code), std::move(binance_trx));
  if (!saved) co_return saved.take_error();
  co_return json(nullptr);
}

Answer check_version_compatibility(Ctx ctx, std::string current_version) {
  // Run one after the other with the other user-record commands, as they always have.
  auto guard = co_await ctx->user_record_lock->lock();
  auto current = auth::parse_version_triplet(current_version);
  if (!current) co_return current.take_error();
  constexpr std::string_view kMinimum = "1.0.0";
  auto minimum = auth::parse_version_triplet(kMinimum);
  if (!minimum) co_return minimum.take_error();
  json out = json::object();
  out["is_compatible"] = *current >= *minimum;
  out["current_version"] = current_version;
  out["minimum_version"] = std::string(kMinimum);
  out["download_url"] = "";
  co_return out;
}

// --- registration and verification ---------------------------------------------------------

Answer save_user_info_to_database(Ctx ctx, json args) {
  auth::RegistrationArgs a;
  a.user_code = account_text(args, "userCode");
  a.user_name = account_text(args, "userName");
  a.password = account_text(args, "password");
  a.email = account_text(args, "email");
  a.binance_trx = text_arg(args, "binanceTrx");
  a.machine_id = text_arg(args, "machineId");
  a.ref_kod = text_arg(args, "refKod");
  a.version = text_arg(args, "version");
  a.ip_address = text_arg(args, "ipAddress");
  co_return as_json(co_await auth::save_user_info(*ctx, std::move(a)));
}

Answer register_user_proxy(Ctx ctx, json args) {
  auth::RegisterProxyArgs a;
  a.user_code = account_text(args, "userCode");
  a.user_name = account_text(args, "userName");
  a.password = account_text(args, "password");
  a.email = account_text(args, "email");
  a.ref_kod = text_arg(args, "refKod");
  co_return as_json(co_await auth::register_user_proxy(*ctx, std::move(a)));
}

Answer relay_verification(auth::VerificationStep step, std::string user_code, std::optional<std::string> value,
                          std::optional<std::string> token) {
  co_return as_json(co_await auth::relay_email_verification(step, std::move(user_code), std::move(value),
                                                             std::move(token)));
}

template <class F>
void add_account_command(std::string_view name, Ctx ctx, F body) {
  register_command(name, [ctx, body](CommandContext&, const json& args) { return body(ctx, args); });
}

}  // namespace

net::HttpClient build_proxy_client() {
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(5);
  options.max_idle_connections = 5;
  options.idle_timeout = std::chrono::seconds(90);
  options.tcp_keepalive = std::chrono::seconds(30);
  options.max_body_bytes = auth::kCloudBodyLimit;
  // Reads share warm connections; a save, a push or a sign-in that may have reached the
  // cloud is never sent again by the client on its own.
  options.fresh_connection_for_writes = true;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = std::filesystem::path(ca);
  return net::http_client_or_default(net::HttpClient::create(net::network_executor(), options));
}

std::shared_ptr<const auth::AccountContext> account_context(const AppState& state,
                                                            std::shared_ptr<runtime::Clock> clock) {
  // One proxy client for the whole process, as every cloud proxy shares its connections.
  static const net::HttpClient proxy_client = build_proxy_client();
  auto ctx = std::make_shared<auth::AccountContext>();
  ctx->clock = clock ? std::move(clock) : runtime::system_clock();
  ctx->app_http_client = state.http_client;
  ctx->proxy_client = proxy_client;
  if (state.user_record_lock) ctx->user_record_lock = state.user_record_lock;
  if (state.binance_client) ctx->exchange_addresses = state.binance_client->addresses;
  return ctx;
}

credential_commands::CredentialCommandDeps account_credential_deps(const AppState& state, Ctx ctx) {
  credential_commands::CredentialCommandDeps deps;
  if (state.credentials_lock) deps.credential_manager = state.credentials_lock;
  deps.db_lock = ctx->user_record_lock;
  deps.update_api_key_status = [ctx](std::string user_code, bool has_api_key, std::optional<std::string> trx) {
    return auth::update_api_key_status(*ctx, std::move(user_code), has_api_key, std::move(trx));
  };
  return deps;
}

void register_account_commands(Ctx ctx) {
  add_account_command("auth_login", ctx, [](Ctx c, const json& a) {
    return auth_login(c, account_text(a, "apiUrl"), account_text(a, "username"), account_text(a, "password"));
  });
  add_account_command("auth_refresh_token", ctx, [](Ctx c, const json& a) { return auth_refresh_token(c, account_text(a, "apiUrl")); });
  add_account_command("auth_load_token", ctx, [](Ctx, const json&) { return auth_load_token(); });
  add_account_command("auth_logout", ctx, [](Ctx, const json&) { return auth_logout(); });

  add_account_command("sync_launcher_version_to_db", ctx, [](Ctx c, const json& a) {
    return sync_launcher_version_to_db(c, text_arg(a, "userCode"), text_arg(a, "deviceId"));
  });
  add_account_command("update_user_login_status_in_database", ctx,
      [](Ctx c, const json& a) { return update_user_login_status_in_database(c, a); });
  add_account_command("update_user_api_key_status_in_database", ctx, [](Ctx c, const json& a) {
    return update_user_api_key_status_in_database(c, account_text(a, "userCode"), flag(a, "hasApiKey"),
                                                  text_arg(a, "binanceTrx"));
  });
  add_account_command("get_external_ip", ctx, [](Ctx c, const json&) { return get_external_ip(c); });

  add_account_command("get_user_startup_data", ctx,
      [](Ctx c, const json& a) { return auth::get_user_startup_data(*c, account_text(a, "userCode")); });
  add_account_command("update_user_email_password_in_database", ctx, [](Ctx c, const json& a) {
    return auth::update_email_and_password(*c, account_text(a, "userCode"), account_text(a, "email"), text_arg(a, "password"),
                                           text_arg(a, "currentPassword"));
  });
  add_account_command("update_user_password_in_database", ctx, [](Ctx c, const json& a) {
    return auth::update_password(*c, account_text(a, "userCode"), account_text(a, "password"), text_arg(a, "currentPassword"));
  });
  add_account_command("update_user_is_allowed_in_database", ctx, [](Ctx, const json& a) {
    return auth::update_is_allowed(account_text(a, "userCode"), flag(a, "isAllowed"), text_arg(a, "accessToken"));
  });
  add_account_command("get_user_info_from_database", ctx, [](Ctx, const json& a) { return auth::get_user_info(account_text(a, "userCode")); });
  add_account_command("check_user_active_session", ctx,
      [](Ctx, const json& a) { return auth::check_user_active_session(account_text(a, "userCode")); });
  add_account_command("load_user_info_from_database", ctx,
      [](Ctx, const json& a) { return load_user_info_from_database(account_text(a, "userCode")); });
  add_account_command("check_user_exists_and_get_dates", ctx,
      [](Ctx c, const json& a) { return auth::check_user_exists_and_get_dates(*c, account_text(a, "userCode")); });
  add_account_command("validate_user_credentials_in_database", ctx, [](Ctx c, json a) -> Answer {
    co_return as_json(co_await auth::check_credentials(*c, account_text(a, "userCode"), account_text(a, "password"), false));
  });
  add_account_command("is_user_inactive_with_valid_password_in_database", ctx, [](Ctx c, json a) -> Answer {
    co_return as_json(co_await auth::check_credentials(*c, account_text(a, "userCode"), account_text(a, "password"), true));
  });
  add_account_command("update_user_binance_trx_in_database", ctx, [](Ctx c, const json& a) {
    return update_user_binance_trx_in_database(c, account_text(a, "userCode"), account_text(a, "binanceTrx"));
  });
  add_account_command("check_field_unique_in_database", ctx, [](Ctx, json a) -> Answer {
    co_return as_json(co_await auth::check_field_unique(account_text(a, "field"), account_text(a, "value")));
  });
  add_account_command("check_ref_kod_exists", ctx, [](Ctx, json a) -> Answer {
    co_return as_json(co_await auth::check_ref_kod_exists(account_text(a, "refKod")));
  });

  add_account_command("check_version_compatibility", ctx,
      [](Ctx c, const json& a) { return check_version_compatibility(c, account_text(a, "currentVersion")); });
  add_account_command("verify_password_hash", ctx, [](Ctx, json) -> Answer {
    // A password is judged by the cloud alone; a cached hash never admits anybody.
    co_return Error("Password verification error: passwords are checked by the cloud only");
  });
  add_account_command("initialize_mssql_database", ctx, [](Ctx, json) -> Answer {
    co_return Error("Backend API kullanılmalı - db_config.enc gerekli değil");
  });

  add_account_command("save_user_info_to_database", ctx, [](Ctx c, const json& a) { return save_user_info_to_database(c, a); });
  add_account_command("perform_api_login_proxy", ctx, [](Ctx c, json a) -> Answer {
    co_return as_json(co_await auth::perform_api_login_proxy(*c, account_text(a, "userCode"), account_text(a, "password")));
  });
  add_account_command("register_user_proxy", ctx, [](Ctx c, const json& a) { return register_user_proxy(c, a); });
  add_account_command("verify_email_otp_proxy", ctx, [](Ctx, const json& a) {
    return relay_verification(auth::VerificationStep::verify_email, account_text(a, "userCode"), text_arg(a, "otp"),
                              text_arg(a, "verificationToken"));
  });
  add_account_command("resend_email_otp_proxy", ctx, [](Ctx, const json& a) {
    return relay_verification(auth::VerificationStep::resend_email_otp, account_text(a, "userCode"), std::nullopt,
                              text_arg(a, "verificationToken"));
  });
  add_account_command("change_verification_email_proxy", ctx, [](Ctx, const json& a) {
    return relay_verification(auth::VerificationStep::change_verification_email, account_text(a, "userCode"),
                              text_arg(a, "email"), text_arg(a, "verificationToken"));
  });
}

}  // namespace quorvel::desktop
