// The cloud stand-in: request parsing, the identity checks, the routes and the test-facing
// controls. Built on ScriptServer (one route handler per path).

#include "support/net/cloud_sim.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include "support/net/control_routes.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {

namespace {

using nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

void parse_query(std::string_view query, CloudRequest& req) {
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (req.params.count(key)) {
        req.repeated_keys.push_back(key);
      } else {
        req.params.emplace(std::move(key), std::move(value));
      }
    }
    if (end == query.size()) break;
    start = end + 1;
  }
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// The poller a command queue belongs to: the poll's "source" (lower case); a poll that names
// none is the core's.
std::string poller(const std::optional<std::string>& source) {
  std::string name = source ? lower(trim(*source)) : std::string();
  return name.empty() ? "core" : name;
}

constexpr const char* kSettingsShape = "Body must be an object with \"settings\" as an object or its JSON text";

ScriptedResponse json_answer(int status, const json& body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = body.dump();
  return r;
}

ScriptedResponse error_answer(int status, std::string message) {
  json body = json::object();
  body["success"] = false;
  body["error"] = std::move(message);
  return json_answer(status, body);
}

ScriptedResponse ok_answer() {
  json body = json::object();
  body["success"] = true;
  return json_answer(200, body);
}

ScriptedResponse html_answer(int status, std::string html) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::move(html);
  return r;
}

const char* kHtmlPage = "<!DOCTYPE html><html><head><title>Error</title></head><body>Bad Gateway</body></html>";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tokens the stand-in issues (access, refresh, verification): 32 letters and digits.
std::string random_token() { return random_control_token(); }

// Operations that need the caller's identity; the version service and the web site do not.
bool is_protected(CloudOp op) {
  switch (op) {
    case CloudOp::check_version:
    case CloudOp::download:
    case CloudOp::version_file:
    case CloudOp::home_page:
    case CloudOp::control:
    case CloudOp::unknown:
    // The e-mail routes take the registration's verification token as well as a sign-in
    // token, and check either themselves.
    case CloudOp::verify_email:
    case CloudOp::resend_email_otp:
    case CloudOp::change_verification_email:
    // Sign-in, registration and the public checks come before any credentials.
    case CloudOp::auth_login:
    case CloudOp::auth_refresh:
    case CloudOp::user_login:
    case CloudOp::user_register:
    case CloudOp::check_ref:
    case CloudOp::check_unique:
      return false;
    default:
      return true;
  }
}

struct Download {
  std::string bytes;
  std::string content_type;
};

struct Device {
  std::string id;  // as added
  std::string secret;
  std::string user_code;
  std::optional<std::string> controller;
};

// Six upper-case letters and digits, as the cloud's device ids.
bool device_id_ok(std::string_view id) {
  return id.size() == 6 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string random_device_id() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[rd() % 36];
  return out;
}

struct Pwa {
  bool active = false;
  std::int64_t last_seen = 0;
};

}  // namespace

// --- CloudRequest ---------------------------------------------------------------------------

std::optional<std::string> CloudRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> CloudRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> CloudRequest::param(const std::string& key) const {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

json CloudRequest::json_body() const {
  json v = json::parse(body, nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

// --- names ------------------------------------------------------------------------------------

namespace {
constexpr std::pair<CloudOp, std::string_view> kOpNames[] = {
    {CloudOp::user_lookup, "userLookup"},
    {CloudOp::device_lookup, "getDeviceIdByUser"},
    {CloudOp::push, "push"},
    {CloudOp::heartbeat, "heartbeat"},
    {CloudOp::poll_commands, "pollCommands"},
    {CloudOp::summary_push, "sendOpportunitySummaryPush"},
    {CloudOp::settings_get, "settingsGet"},
    {CloudOp::settings_post, "settingsPost"},
    {CloudOp::assets_get, "assetsGet"},
    {CloudOp::assets_post, "assetsPost"},
    {CloudOp::update_status, "updateStatus"},
    {CloudOp::prepare_uninstall, "prepareUninstall"},
    {CloudOp::engine_status, "engineStatus"},
    {CloudOp::pull, "pull"},
    {CloudOp::remote_command, "command"},
    {CloudOp::verify_email, "verifyEmail"},
    {CloudOp::resend_email_otp, "resendEmailOtp"},
    {CloudOp::change_verification_email, "changeVerificationEmail"},
    {CloudOp::auth_login, "authLogin"},
    {CloudOp::auth_refresh, "authRefresh"},
    {CloudOp::user_login, "userLogin"},
    {CloudOp::user_info, "userInfo"},
    {CloudOp::user_update, "userUpdate"},
    {CloudOp::user_register, "register"},
    {CloudOp::check_ref, "checkRef"},
    {CloudOp::check_unique, "checkUnique"},
    {CloudOp::update_trx, "updateTrx"},
    {CloudOp::check_version, "checkVersion"},
    {CloudOp::download, "download"},
    {CloudOp::version_file, "versionFile"},
    {CloudOp::home_page, "homePage"},
    {CloudOp::control, "control"},
    {CloudOp::grid_sessions_get, "gridSessionsGet"},
    {CloudOp::grid_sessions_post, "gridSessionsPost"},
    {CloudOp::ensure_device, "ensureDeviceId"},
    {CloudOp::regenerate_device, "regenerateDeviceId"},
    {CloudOp::set_controller, "setController"},
    {CloudOp::get_controller, "getController"},
    {CloudOp::migrate_device, "migrateUserDevice"},
    {CloudOp::custom_push, "customPush"},
    {CloudOp::email_send, "emailSend"},
    {CloudOp::unknown, "unknown"},
};
}  // namespace

std::string_view cloud_op_name(CloudOp op) {
  for (const auto& [o, name] : kOpNames) {
    if (o == op) return name;
  }
  return "unknown";
}

std::optional<CloudOp> cloud_op_from_name(std::string_view name) {
  for (const auto& [o, n] : kOpNames) {
    if (n == name) return o;
  }
  return std::nullopt;
}

// --- faults -----------------------------------------------------------------------------------

CloudFault CloudFault::on(CloudOp o) const {
  CloudFault f = *this;
  f.op = o;
  return f;
}
CloudFault CloudFault::for_method(std::string m) const {
  CloudFault f = *this;
  f.method = std::move(m);
  return f;
}
CloudFault CloudFault::times(int n) const {
  CloudFault f = *this;
  f.count = n;
  return f;
}
CloudFault CloudFault::processed() const {
  CloudFault f = *this;
  f.after_processing = true;
  return f;
}
CloudFault CloudFault::status(int http_status, std::string body) {
  CloudFault f;
  ScriptedResponse r;
  r.status = http_status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  f.response = std::move(r);
  return f;
}
CloudFault CloudFault::not_json(int http_status) {
  CloudFault f;
  f.response = html_answer(http_status, kHtmlPage);
  return f;
}
CloudFault CloudFault::delayed(std::chrono::milliseconds delay) {
  CloudFault f;
  f.delay = delay;
  return f;
}
CloudFault CloudFault::slow_body(std::size_t chunk, std::chrono::milliseconds interval) {
  CloudFault f;
  f.body_chunk = chunk;
  f.body_chunk_interval = interval;
  return f;
}
CloudFault CloudFault::dropped() {
  CloudFault f;
  f.drop = true;
  return f;
}

// --- state --------------------------------------------------------------------------------------

struct CloudSim::State {
  Options options;
  std::unique_ptr<ScriptServer> server;
  std::string control_token;

  mutable std::mutex mu;
  bool require_auth = true;
  std::size_t max_body_bytes = kCloudMaxBodyBytes;
  std::map<std::string, std::string> tokens;       // token -> user code
  std::set<std::string> users;                      // user codes
  std::map<std::string, std::string> aliases;      // lower-cased name -> user code
  std::map<std::string, Device> devices;            // upper-cased id -> device
  std::vector<std::string> device_order;            // upper-cased ids, oldest first

  std::map<std::string, json> settings;
  std::map<std::string, json> assets;
  std::map<std::string, std::vector<json>> pushes;  // upper-cased device id
  // Each device's command acknowledgements, the newest per command id, kept as pushes arrive:
  // tests poll them often, and a device's pushes can hold megabytes.
  std::map<std::string, std::map<std::string, json>> command_acks;
  std::vector<CloudHeartbeat> heartbeats;
  std::vector<json> status_updates;
  std::map<std::string, std::vector<json>> summaries;
  // One queue per device (upper-cased id) and poller ("core", "desktop", "launcher"): each
  // poller takes only what was queued for it.
  std::map<std::pair<std::string, std::string>, std::vector<json>> commands;
  std::map<std::string, Pwa> pwa;
  std::map<std::string, CloudEmailVerification> email_verifications;  // upper-cased user code
  std::map<std::string, CloudAccount> accounts;                      // upper-cased user code
  std::map<std::string, json> grid_sessions;                          // user code -> saved text
  std::set<std::string> custom_push_ops;
  // (upper-cased device id, op) -> documents; migrations under "migrateUserDevice".
  std::map<std::pair<std::string, std::string>, std::vector<json>> custom_pushes;
  std::vector<CloudMail> mailbox;
  struct RefreshToken {
    std::string user_code;
    bool expired = false;
  };
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, std::vector<std::string>> refresh_order;  // upper-cased user code
  std::map<std::string, std::string> user_names;                       // upper-cased user code -> name
  std::map<std::string, json> engine_status_answers;                    // upper-cased user code
  std::map<std::string, json> snapshot_answers;                         // upper-cased device id
  std::map<std::string, std::vector<json>> remote_commands;             // upper-cased device id
  std::vector<json> prepared_uninstalls;
  std::mt19937_64 receipt_random{std::random_device{}()};

  CloudVersions versions;
  std::map<std::string, Download> downloads;
  std::optional<std::string> published_version;
  std::string home_page = "<!DOCTYPE html><html><body>QUORVEL</body></html>";

  std::vector<CloudRequest> log;
  std::deque<CloudFault> faults;
  std::optional<CloudOp> held_op;
  std::size_t held = 0;
  std::condition_variable released;

  // The user a code names (its canonical spelling), when known.
  std::optional<std::string> known_user(std::string_view code) const {
    for (const auto& u : users) {
      if (iequals(u, code)) return u;
    }
    return std::nullopt;
  }

  std::optional<CloudFault> take_fault(CloudOp op, const std::string& method) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op && *it->op != op) continue;
      if (it->method && *it->method != method) continue;
      CloudFault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  static CloudOp op_of(const CloudRequest& r) {
    if (r.path == "/api/sync") {
      const std::string op = r.param("op").value_or("");
      if (op == "ensureDeviceId") return CloudOp::ensure_device;
      if (op == "regenerateDeviceId") return CloudOp::regenerate_device;
      if (op == "setController") return CloudOp::set_controller;
      if (op == "getController") return CloudOp::get_controller;
      if (op == "migrateUserDevice") return CloudOp::migrate_device;
      if (op == "push") return CloudOp::push;
      if (op == "heartbeat") return CloudOp::heartbeat;
      if (op == "pollCommands") return CloudOp::poll_commands;
      if (op == "getDeviceIdByUser") return CloudOp::device_lookup;
      if (op == "sendOpportunitySummaryPush") return CloudOp::summary_push;
      if (op == "engineStatus") return CloudOp::engine_status;
      if (op == "pull") return CloudOp::pull;
      if (op == "command") return CloudOp::remote_command;
      return CloudOp::unknown;
    }
    if (r.path == "/api/email") return r.param("op") == std::optional<std::string>("send") ? CloudOp::email_send
                                                                                          : CloudOp::unknown;
    if (r.path == "/api/user") {
      auto op = r.param("op");
      if (!op) return CloudOp::user_lookup;
      if (*op == "quorvel-settings") return r.method == "POST" ? CloudOp::settings_post : CloudOp::settings_get;
      if (*op == "quorvel-assets") return r.method == "POST" ? CloudOp::assets_post : CloudOp::assets_get;
      if (*op == "update-status") return CloudOp::update_status;
      if (*op == "prepare-uninstall") return CloudOp::prepare_uninstall;
      if (*op == "verify-email") return CloudOp::verify_email;
      if (*op == "resend-email-otp") return CloudOp::resend_email_otp;
      if (*op == "change-verification-email") return CloudOp::change_verification_email;
      if (*op == "login") return CloudOp::user_login;
      if (*op == "info") return CloudOp::user_info;
      if (*op == "update") return CloudOp::user_update;
      if (*op == "register") return CloudOp::user_register;
      if (*op == "check-ref") return CloudOp::check_ref;
      if (*op == "check-unique") return CloudOp::check_unique;
      if (*op == "update-trx") return CloudOp::update_trx;
      if (*op == "grid-sessions") return r.method == "POST" ? CloudOp::grid_sessions_post : CloudOp::grid_sessions_get;
      return CloudOp::unknown;
    }
    if (r.path == "/api/auth") {
      const std::string op = r.param("op").value_or("");
      if (op == "login") return CloudOp::auth_login;
      if (op == "refresh") return CloudOp::auth_refresh;
      return CloudOp::unknown;
    }
    if (r.path == "/api/app/check-version") return CloudOp::check_version;
    if (r.path.rfind("/downloads/", 0) == 0) return CloudOp::download;
    if (r.path == "/version.json") return CloudOp::version_file;
    if (r.path == "/") return CloudOp::home_page;
    if (r.path.rfind("/control/", 0) == 0) return CloudOp::control;
    return CloudOp::unknown;
  }

  static std::vector<std::string> allowed_methods(CloudOp op) {
    switch (op) {
      case CloudOp::push:
      case CloudOp::heartbeat:
      case CloudOp::summary_push:
      case CloudOp::update_status:
      case CloudOp::prepare_uninstall:
      case CloudOp::remote_command:
      case CloudOp::verify_email:
      case CloudOp::resend_email_otp:
      case CloudOp::change_verification_email:
      case CloudOp::auth_login:
      case CloudOp::auth_refresh:
      case CloudOp::user_login:
      case CloudOp::user_update:
      case CloudOp::user_register:
      case CloudOp::update_trx:
      case CloudOp::regenerate_device:
      case CloudOp::set_controller:
      case CloudOp::migrate_device:
      case CloudOp::custom_push:
      case CloudOp::email_send:
        return {"POST"};
      case CloudOp::settings_get:
      case CloudOp::settings_post:
      case CloudOp::assets_get:
      case CloudOp::assets_post:
      case CloudOp::grid_sessions_get:
      case CloudOp::grid_sessions_post:
        return {"GET", "POST"};
      case CloudOp::download:
        return {"GET", "HEAD"};
      case CloudOp::control:
        return {"GET", "POST"};
      default:
        return {"GET"};
    }
  }

  // Checks the identity headers; a refusal answer, or none with req.user_code set to the
  // user the credentials belong to.
  std::optional<ScriptedResponse> authenticate(CloudRequest& req) {
    auto x_device = req.header("x-device-id");
    auto device_param = req.param("deviceId");
    if (x_device && device_param && !iequals(trim(*x_device), trim(*device_param))) {
      req.refusal = "x-device-id does not match deviceId";
      return error_answer(400, req.refusal);
    }
    std::optional<std::string> user;
    auto authorizations = req.header_values("Authorization");
    if (!authorizations.empty()) {
      const std::string& value = authorizations.front();  // the first one counts
      if (value.rfind("Bearer ", 0) != 0) {
        req.refusal = "Malformed Authorization header";
        return error_answer(401, req.refusal);
      }
      auto it = tokens.find(value.substr(7));
      if (it == tokens.end()) {
        req.refusal = "Invalid token";
        return error_answer(401, req.refusal);
      }
      user = it->second;
    } else if (auto cookie = req.header("Cookie")) {
      // A sign-in token that is a cookie pair travels as a cookie.
      std::string_view rest = *cookie;
      while (!rest.empty() && !user) {
        const auto end = rest.find(';');
        const std::string pair = trim(rest.substr(0, end));
        if (auto it = tokens.find(pair); it != tokens.end()) user = it->second;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      if (!user) {
        req.refusal = "Invalid token";
        return error_answer(401, req.refusal);
      }
    }
    if (auto secret = req.header("X-Device-Secret")) {
      std::optional<std::string> named = device_param ? device_param : x_device;
      const Device* match = nullptr;
      if (named && !trim(*named).empty()) {
        auto it = devices.find(upper(trim(*named)));
        if (it != devices.end() && !it->second.secret.empty() && it->second.secret == *secret) {
          match = &it->second;
        }
      } else {
        for (const auto& [id, d] : devices) {
          if (!d.secret.empty() && d.secret == *secret) match = &d;
        }
      }
      if (!match) {
        req.refusal = "Invalid device secret";
        return error_answer(403, req.refusal);
      }
      if (user && !iequals(*user, match->user_code)) {
        req.refusal = "Device belongs to another user";
        return error_answer(403, req.refusal);
      }
      if (!user) user = match->user_code;
    }
    if (!user) {
      if (!require_auth) return std::nullopt;
      req.refusal = "Authorization required";
      return error_answer(401, req.refusal);
    }
    req.user_code = *user;
    // A user's data is served to that user only.
    if (auto code = req.param("userCode"); code && !trim(*code).empty()) {
      std::string named = trim(*code);
      if (req.op == CloudOp::user_lookup) {
        if (auto a = aliases.find(lower(named)); a != aliases.end()) named = a->second;
      }
      if (!iequals(named, *user)) {
        req.refusal = "Forbidden: data of another user";
        return error_answer(403, req.refusal);
      }
    }
    if (device_param && !trim(*device_param).empty()) {
      auto it = devices.find(upper(trim(*device_param)));
      if (it != devices.end() && !iequals(it->second.user_code, *user)) {
        req.refusal = "Forbidden: device of another user";
        return error_answer(403, req.refusal);
      }
    }
    return std::nullopt;
  }

  ScriptedResponse refuse(CloudRequest& req, int status, std::string why) {
    req.refusal = std::move(why);
    return error_answer(status, req.refusal);
  }

  // A query value that must be present and not blank.
  std::optional<std::string> required(CloudRequest& req, const std::string& key) {
    auto v = req.param(key);
    if (!v || trim(*v).empty()) return std::nullopt;
    return trim(*v);
  }

  std::optional<json> json_object_body(const CloudRequest& req) {
    json v = json::parse(req.body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
  }

  // The three e-mail verification routes: the body names the user; the bearer token is that
  // user's pending verification token or one of the user's sign-in tokens.
  ScriptedResponse serve_email_verification(CloudRequest& req) {
    auto authorizations = req.header_values("Authorization");
    if (authorizations.empty()) return refuse(req, 401, "Authorization required");
    const std::string& value = authorizations.front();
    if (value.rfind("Bearer ", 0) != 0) return refuse(req, 401, "Malformed Authorization header");
    const std::string token = value.substr(7);
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    auto named = doc->value("userCode", json());
    if (!named.is_string() || trim(named.get<std::string>()).empty()) return refuse(req, 400, "userCode is required");
    const std::string user_code = named.get<std::string>();
    auto pending = email_verifications.find(upper(user_code));
    bool accepted = pending != email_verifications.end() && !token.empty() &&
                    token == pending->second.verification_token;
    if (!accepted) {
      auto signed_in = tokens.find(token);
      if (signed_in == tokens.end()) return refuse(req, 401, "Invalid token");
      if (!iequals(signed_in->second, user_code)) return refuse(req, 403, "Forbidden: data of another user");
      accepted = true;
    }
    req.user_code = pending != email_verifications.end() ? pending->second.user_code : user_code;
    if (pending == email_verifications.end()) return refuse(req, 404, "No pending e-mail verification");
    CloudEmailVerification& v = pending->second;
    json body = json::object();
    switch (req.op) {
      case CloudOp::verify_email: {
        auto otp = doc->value("otp", json());
        if (!otp.is_string() || otp.get<std::string>().empty()) return refuse(req, 400, "otp is required");
        if (v.verified) return refuse(req, 409, "Email already verified");
        if (otp.get<std::string>() != v.otp) return refuse(req, 400, "Invalid verification code");
        v.verified = true;
        if (auto a = accounts.find(upper(v.user_code)); a != accounts.end()) {
          a->second.email_verified = true;
          a->second.email = v.email;
        }
        body["success"] = true;
        body["message"] = "Email verified";
        return json_answer(200, body);
      }
      case CloudOp::resend_email_otp:
        if (v.verified) return refuse(req, 409, "Email already verified");
        ++v.codes_sent;
        body["success"] = true;
        body["message"] = "Verification code sent";
        return json_answer(200, body);
      default: {
        auto email = doc->value("email", json());
        if (!email.is_string() || email.get<std::string>().find('@') == std::string::npos)
          return refuse(req, 400, "A valid email is required");
        if (v.verified) return refuse(req, 409, "Email already verified");
        v.email = email.get<std::string>();
        ++v.codes_sent;
        body["success"] = true;
        body["message"] = "Verification email changed";
        body["email"] = v.email;
        return json_answer(200, body);
      }
    }
  }

  // --- accounts -------------------------------------------------------------------------------

  static std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  static bool is_eight_digits(const json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  static bool is_trc20(const std::string& s) {
    return s.size() == 34 && s[0] == 'T' &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  }

  // By user code, or by user name (the sign-in form takes either).
  CloudAccount* find_account(const std::string& name) {
    if (auto it = accounts.find(upper(trim(name))); it != accounts.end()) return &it->second;
    for (auto& [code, a] : accounts) {
      if (iequals(a.user_name, trim(name)) && !a.user_name.empty()) return &a;
    }
    return nullptr;
  }

  CloudAccount* account_by_ref(const std::string& ref) {
    for (auto& [code, a] : accounts) {
      if (iequals(a.ref_kod.empty() ? a.user_code : a.ref_kod, trim(ref))) return &a;
    }
    return nullptr;
  }

  bool value_taken(const std::string& field, const std::string& value, const std::string& except_user = "") {
    for (const auto& [code, a] : accounts) {
      if (!except_user.empty() && iequals(a.user_code, except_user)) continue;
      if (field == "UserName" && iequals(a.user_name, value)) return true;
      if (field == "Email" && iequals(a.email, value)) return true;
      if (field == "BinanceTRX" && a.binance_trx && *a.binance_trx == value) return true;
      if (field == "UserCode" && iequals(a.user_code, value)) return true;
    }
    return false;
  }

  static ScriptedResponse coded(int status, const std::string& code, const std::string& message) {
    json body = json::object();
    body["success"] = false;
    body["code"] = code;
    body["error"] = message;
    return json_answer(status, body);
  }

  // A password check of the account: none when it passes, else the refusal (a wrong one
  // counts towards the lock).
  std::optional<ScriptedResponse> check_password(CloudRequest& req, CloudAccount& a, const json& password,
                                                 const char* wrong_code) {
    if (a.locked) {
      req.refusal = "Account locked";
      return coded(429, "ACCOUNT_LOCKED", "Account locked after 5 failed sign-in attempts");
    }
    if (!password.is_string() || password.get<std::string>() != a.password) {
      if (++a.failed_logins >= 5) {
        a.locked = true;
        req.refusal = "Account locked";
        return coded(429, "ACCOUNT_LOCKED", "Account locked after 5 failed sign-in attempts");
      }
      req.refusal = "Wrong password";
      json body = json::object();
      body["success"] = false;
      body["isValid"] = false;
      body["code"] = wrong_code;
      body["error"] = "Invalid credentials";
      body["attemptsLeft"] = 5 - a.failed_logins;
      return json_answer(401, body);
    }
    a.failed_logins = 0;
    return std::nullopt;
  }

  std::string issue_tokens(const CloudAccount& a, std::string* refresh) {
    const std::string access = random_token();
    tokens[access] = a.user_code;
    *refresh = "rt_" + random_token();
    refresh_tokens[*refresh] = RefreshToken{a.user_code, false};
    refresh_order[upper(a.user_code)].push_back(*refresh);
    return access;
  }

  ScriptedResponse serve_sign_in(CloudRequest& req) {
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    const bool proxy = req.op == CloudOp::auth_login;
    const json name = proxy ? doc->value("username", json()) : doc->value("userCode", json());
    if (!name.is_string() || trim(name.get<std::string>()).empty()) return refuse(req, 400, "userCode is required");
    CloudAccount* a = find_account(name.get<std::string>());
    if (!a) {
      req.refusal = "User not found";
      return coded(404, "USER_NOT_FOUND", "User not found");
    }
    req.user_code = a->user_code;
    if (auto refused = check_password(req, *a, doc->value("password", json()), "INVALID_CREDENTIALS")) return *refused;
    if (!proxy && doc->value("validateOnly", false) == true) {
      json body = json::object();
      body["success"] = true;
      body["isValid"] = true;
      body["isInactive"] = !a->is_active;
      return json_answer(200, body);
    }
    if (!a->email_verified) {
      req.refusal = "Email not verified";
      json body = json::object();
      body["success"] = false;
      body["code"] = "EMAIL_NOT_VERIFIED";
      body["error"] = "Email address not verified";
      body["userCode"] = a->user_code;
      auto pending = email_verifications.find(upper(a->user_code));
      if (pending != email_verifications.end()) body["verificationToken"] = pending->second.verification_token;
      return json_answer(403, body);
    }
    if (!a->is_active) {
      req.refusal = "Account inactive";
      return coded(403, "ACCOUNT_INACTIVE", "Account is not active");
    }
    std::string refresh;
    const std::string access = issue_tokens(*a, &refresh);
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json body = json::object();
    body["success"] = true;
    if (proxy) {
      json user = json::object();
      user["user_code"] = a->user_code;
      user["user_name"] = a->user_name;
      user["email"] = a->email;
      user["binance_trx"] = text_or_null(a->binance_trx);
      user["user_mode"] = text_or_null(a->user_mode);
      user["api_saved_at"] = text_or_null(a->api_saved_at);
      user["created_at"] = a->created_at;
      user["is_api_key"] = a->is_api_key;
      user["is_allowed"] = a->is_allowed;
      json data = json::object();
      data["access_token"] = access;
      data["refresh_token"] = refresh;
      data["expires_in"] = 604800;
      data["user"] = std::move(user);
      body["data"] = std::move(data);
    } else {
      json user = json::object();
      user["UserCode"] = a->user_code;
      user["UserName"] = a->user_name;
      user["Email"] = a->email;
      user["BinanceTRX"] = text_or_null(a->binance_trx);
      user["UserMode"] = text_or_null(a->user_mode);
      user["ApiSavedAt"] = text_or_null(a->api_saved_at);
      user["CreatedAt"] = a->created_at;
      user["IsApiKey"] = a->is_api_key;
      body["isAllowed"] = a->is_allowed;
      body["token"] = access;
      body["refreshToken"] = refresh;
      body["user"] = std::move(user);
    }
    return json_answer(200, body);
  }

  ScriptedResponse serve_refresh(CloudRequest& req) {
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    const json given = doc->value("refresh_token", json());
    if (!given.is_string() || given.get<std::string>().empty()) {
      req.refusal = "refresh_token is required";
      return coded(400, "REFRESH_TOKEN_REQUIRED", "refresh_token is required");
    }
    auto it = refresh_tokens.find(given.get<std::string>());
    if (it == refresh_tokens.end()) {
      req.refusal = "Invalid refresh token";
      return coded(401, "INVALID_REFRESH_TOKEN", "Invalid refresh token");
    }
    req.user_code = it->second.user_code;
    if (it->second.expired) {
      req.refusal = "Refresh token expired";
      return coded(401, "REFRESH_TOKEN_EXPIRED", "Refresh token expired");
    }
    const std::string access = random_token();
    tokens[access] = it->second.user_code;
    json data = json::object();
    data["access_token"] = access;
    data["expires_in"] = 604800;
    json body = json::object();
    body["success"] = true;
    body["data"] = std::move(data);
    return json_answer(200, body);
  }

  // A sign-in's status report opens the account's session on its machine; a closing report
  // ends it only when it comes from that machine (a machine that lost the session to another
  // one closes without ending the other's).
  void record_session(CloudAccount& account, const json& doc) {
    auto active = doc.find("isActive");
    if (active == doc.end() || !active->is_boolean()) return;
    std::optional<std::string> machine;
    if (auto m = doc.find("machineId"); m != doc.end() && m->is_string() && !m->get<std::string>().empty())
      machine = m->get<std::string>();
    if (active->get<bool>()) {
      if (!machine) return;
      account.machine_id = machine;
      account.session_active = true;
      account.last_login_at = now_text();
      if (auto d = doc.find("deviceId"); d != doc.end() && d->is_string()) account.session_device_id = d->get<std::string>();
    } else if (!machine || machine == account.machine_id) {
      account.session_active = false;
    }
  }

  ScriptedResponse serve_user_info(CloudRequest& req, bool check_only) {
    auto code = required(req, "userCode");
    if (!code) return refuse(req, 400, "userCode is required");
    CloudAccount* a = nullptr;
    if (auto it = accounts.find(upper(*code)); it != accounts.end()) a = &it->second;
    json body = json::object();
    if (check_only) {
      body["exists"] = a != nullptr;
      if (a) {
        body["userCode"] = a->user_code;
        body["createdAt"] = a->created_at;
        body["apiSavedAt"] = a->api_saved_at ? json(*a->api_saved_at) : json(nullptr);
        body["isApiKey"] = a->is_api_key;
      }
      return json_answer(200, body);
    }
    if (!a) {
      req.refusal = "User not found";
      return coded(404, "USER_NOT_FOUND", "User not found");
    }
    if (req.param("startupData") == std::optional<std::string>("true")) {
      json data = json::object();
      data["passwordHash"] = a->password_hash;
      data["createdAt"] = a->created_at;
      data["apiSavedAt"] = a->api_saved_at ? json(*a->api_saved_at) : json(nullptr);
      data["isApiKey"] = a->is_api_key;
      body["success"] = true;
      body["data"] = std::move(data);
      return json_answer(200, body);
    }
    body["success"] = true;
    body["UserCode"] = a->user_code;
    body["UserName"] = a->user_name;
    body["Email"] = a->email;
    body["BinanceTRX"] = a->binance_trx ? json(*a->binance_trx) : json(nullptr);
    body["UserMode"] = a->user_mode ? json(*a->user_mode) : json(nullptr);
    body["IsActive"] = a->is_active;
    body["IsApiKey"] = a->is_api_key;
    body["CreatedAt"] = a->created_at;
    body["SessionActive"] = a->session_active;
    body["MachineId"] = a->machine_id ? json(*a->machine_id) : json(nullptr);
    body["LastDeviceId"] = a->session_device_id ? json(*a->session_device_id) : json(nullptr);
    body["LastLoginAt"] = a->last_login_at ? json(*a->last_login_at) : json(nullptr);
    return json_answer(200, body);
  }

  ScriptedResponse serve_user_update(CloudRequest& req) {
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    json named = doc->contains("userCode") ? (*doc)["userCode"] : doc->value("UserCode", json());
    if (!named.is_string() || trim(named.get<std::string>()).empty()) return refuse(req, 400, "userCode is required");
    if (!iequals(trim(named.get<std::string>()), req.user_code)) return refuse(req, 403, "Forbidden: data of another user");
    auto it = accounts.find(upper(req.user_code));
    if (it == accounts.end()) {
      req.refusal = "User not found";
      return coded(404, "USER_NOT_FOUND", "User not found");
    }
    CloudAccount& a = it->second;
    const json current = doc->value("currentPassword", json());
    if (!current.is_string() || current.get<std::string>().empty()) {
      req.refusal = "Current password required";
      return coded(400, "CURRENT_PASSWORD_REQUIRED", "Current password is required");
    }
    if (auto refused = check_password(req, a, current, "INVALID_CURRENT_PASSWORD")) return *refused;
    const json password = doc->value("password", json());
    if (!password.is_null() && !is_eight_digits(password)) return refuse(req, 400, "Password must be 8 digits");
    const json email = doc->value("email", json());
    if (!email.is_null()) {
      if (!email.is_string() || email.get<std::string>().find('@') == std::string::npos)
        return refuse(req, 400, "A valid email is required");
      if (value_taken("Email", email.get<std::string>(), a.user_code)) return refuse(req, 409, "Email already in use");
      a.email = email.get<std::string>();
    }
    if (!password.is_null()) a.password = password.get<std::string>();
    json body = json::object();
    body["success"] = true;
    body["message"] = "User updated";
    return json_answer(200, body);
  }

  ScriptedResponse serve_register(CloudRequest& req) {
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    auto text = [&](const char* key) {
      const json v = doc->value(key, json());
      return v.is_string() ? trim(v.get<std::string>()) : std::string();
    };
    const std::string code = upper(text("userCode"));
    const std::string name = text("userName");
    const std::string email = text("email");
    const bool code_ok = code.size() == 9 && code.rfind("USR", 0) == 0 &&
                         std::all_of(code.begin() + 3, code.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!code_ok) return coded(400, "INVALID_USER_CODE", "Invalid UserCode");
    if (name.size() < 5 || name.size() > 10) return coded(400, "INVALID_USERNAME", "Invalid Username");
    if (!is_eight_digits(doc->value("password", json()))) return coded(400, "INVALID_PASSWORD", "Invalid Password");
    if (email.find('@') == std::string::npos) return coded(400, "INVALID_EMAIL", "A valid email is required");
    if (value_taken("UserCode", code)) return coded(409, "USER_EXISTS", "UserCode already registered");
    if (value_taken("UserName", name)) return coded(409, "USERNAME_TAKEN", "UserName already in use");
    if (value_taken("Email", email)) return coded(409, "EMAIL_TAKEN", "Email already in use");
    const json trx = doc->value("binanceTrx", json());
    if (!trx.is_null()) {
      if (!trx.is_string() || !is_trc20(trx.get<std::string>())) return coded(400, "INVALID_TRX", "Invalid USDT TRC20 Address");
      if (value_taken("BinanceTRX", trx.get<std::string>())) return coded(409, "TRX_TAKEN", "BinanceTRX already in use");
    }
    const json ref = doc->value("refKod", json());
    if (ref.is_string() && !trim(ref.get<std::string>()).empty() && !account_by_ref(ref.get<std::string>()))
      return coded(400, "INVALID_REF_KOD", "Unknown reference code");
    CloudAccount a;
    a.user_code = code;
    a.user_name = name;
    a.email = email;
    a.password = doc->value("password", std::string());
    if (trx.is_string()) a.binance_trx = trx.get<std::string>();
    a.is_allowed = false;
    a.email_verified = false;
    a.created_at = now_text();
    if (auto ip = doc->find("ipAddress"); ip != doc->end() && ip->is_string()) a.ip_address = ip->get<std::string>();
    users.insert(code);
    CloudEmailVerification pending;
    pending.user_code = code;
    pending.verification_token = "vt_" + random_token();
    std::random_device rd;
    pending.otp = std::to_string(100000 + rd() % 900000);
    pending.email = email;
    email_verifications[code] = pending;
    accounts[code] = std::move(a);
    req.user_code = code;
    json body = json::object();
    body["success"] = true;
    body["userCode"] = code;
    body["requiresEmailVerification"] = true;
    body["verificationToken"] = pending.verification_token;
    return json_answer(200, body);
  }

  ScriptedResponse serve_check_unique(CloudRequest& req) {
    auto field = required(req, "field");
    auto value = req.param("value");
    if (!field || !value) return refuse(req, 400, "field and value are required");
    if (*field != "UserName" && *field != "Email" && *field != "BinanceTRX") return refuse(req, 400, "Unknown field");
    json body = json::object();
    body["success"] = true;
    body["isUnique"] = !value_taken(*field, *value);
    return json_answer(200, body);
  }

  ScriptedResponse serve_update_trx(CloudRequest& req) {
    auto doc = json_object_body(req);
    if (!doc) return refuse(req, 400, "Invalid JSON body");
    const json named = doc->value("userCode", json());
    if (!named.is_string() || !iequals(trim(named.get<std::string>()), req.user_code))
      return refuse(req, 403, "Forbidden: data of another user");
    const json trx = doc->value("binanceTrx", json());
    if (!trx.is_string() || !is_trc20(trx.get<std::string>())) return coded(400, "INVALID_TRX", "Invalid USDT TRC20 Address");
    if (value_taken("BinanceTRX", trx.get<std::string>(), req.user_code))
      return coded(409, "TRX_TAKEN", "BinanceTRX already in use");
    if (auto it = accounts.find(upper(req.user_code)); it != accounts.end()) it->second.binance_trx = trx.get<std::string>();
    return ok_answer();
  }

  ScriptedResponse serve(CloudRequest& req) {
    // The platform refuses an over-large body before the function runs.
    if (req.op != CloudOp::control && req.body.size() > max_body_bytes) {
      req.refusal = "Payload too large";
      ScriptedResponse r;
      r.status = 413;
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      r.body = "Request Entity Too Large";
      return r;
    }
    auto methods = allowed_methods(req.op);
    if (std::find(methods.begin(), methods.end(), req.method) == methods.end()) {
      return refuse(req, 405, "Method not allowed");
    }
    if (req.op == CloudOp::unknown) return refuse(req, req.path.rfind("/api/", 0) == 0 ? 400 : 404, "Unknown operation");
    if (req.op == CloudOp::control) return serve_control(req);
    // The existence check of the sign-in form asks before anybody is signed in.
    const bool check_only = req.op == CloudOp::user_info && req.param("checkOnly") == std::optional<std::string>("true");
    if (is_protected(req.op) && !check_only) {
      if (auto refused = authenticate(req)) return *refused;
    }
    switch (req.op) {
      case CloudOp::user_lookup: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        std::optional<std::string> found;
        if (auto a = aliases.find(lower(*code)); a != aliases.end()) found = a->second;
        if (!found) found = known_user(*code);
        if (!found) return refuse(req, 404, "User not found");
        json body = json::object();
        body["success"] = true;
        body["userCode"] = *found;
        if (auto name = user_names.find(upper(*found)); name != user_names.end()) body["userName"] = name->second;
        return json_answer(200, body);
      }
      case CloudOp::device_lookup: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        for (auto it = device_order.rbegin(); it != device_order.rend(); ++it) {
          const Device& d = devices.at(*it);
          if (!iequals(d.user_code, *code)) continue;
          json body = json::object();
          body["success"] = true;
          body["deviceId"] = d.id;
          body["deviceSecret"] = d.secret;
          return json_answer(200, body);
        }
        return refuse(req, 404, "No device registered for this user");
      }
      case CloudOp::push: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto type = req.header("Content-Type");
        if (!type || lower(*type).find("application/json") == std::string::npos) {
          return refuse(req, 400, "Content-Type must be application/json");
        }
        auto doc = json_object_body(req);
        if (!doc) return refuse(req, 400, "Invalid JSON body");
        const std::string key = upper(*device);
        if (!devices.count(key) && !req.user_code.empty()) {
          devices[key] = Device{*device, "", req.user_code, std::nullopt};
          device_order.push_back(key);
        }
        if (auto acks = doc->find("commandAcks"); acks != doc->end() && acks->is_object()) {
          for (const auto& [id, ack] : acks->items()) command_acks[key][id] = ack;
        }
        pushes[key].push_back(std::move(*doc));
        return ok_answer();
      }
      case CloudOp::heartbeat: {
        CloudHeartbeat hb;
        std::pair<const char*, std::string*> fields[] = {
            {"userCode", &hb.user_code}, {"hostType", &hb.host_type}, {"status", &hb.status},
            {"deviceId", &hb.device_id}, {"version", &hb.version},    {"coreVersion", &hb.core_version}};
        for (auto& [key, out] : fields) {
          auto v = required(req, key);
          if (!v) return refuse(req, 400, std::string(key) + " is required");
          *out = *v;
        }
        hb.received_ms = now_ms();
        heartbeats.push_back(std::move(hb));
        return ok_answer();
      }
      case CloudOp::poll_commands: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        // A device's commands go to that device only: its token and its secret, both.
        if (require_auth && (req.header_values("Authorization").empty() || !req.header("X-Device-Secret"))) {
          return refuse(req, 401, "Device token and secret required");
        }
        const std::string key = upper(*device);
        json body = json::object();
        const Pwa& p = pwa[key];
        body["pwaActive"] = p.active;
        body["pwaLastSeen"] = p.last_seen;
        json list = json::array();
        auto& queue = commands[{key, poller(req.param("source"))}];
        for (auto& c : queue) list.push_back(std::move(c));
        queue.clear();
        body["commands"] = std::move(list);
        return json_answer(200, body);
      }
      case CloudOp::summary_push: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto doc = json_object_body(req);
        if (!doc) return refuse(req, 400, "Invalid JSON body");
        summaries[upper(*device)].push_back(std::move(*doc));
        return ok_answer();
      }
      case CloudOp::settings_get: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        json body = json::object();
        body["success"] = true;
        auto it = settings.find(known_user(*code).value_or(*code));
        body["settings"] = it == settings.end() ? json(nullptr) : it->second;
        return json_answer(200, body);
      }
      case CloudOp::settings_post: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        auto doc = json_object_body(req);
        if (!doc || !doc->contains("settings")) return refuse(req, 400, kSettingsShape);
        // The settings document comes as an object or, from the gateway's save, as its JSON
        // text; either way the object is what is kept.
        json value = (*doc)["settings"];
        if (value.is_string()) {
          value = json::parse(value.get<std::string>(), nullptr, false);
          if (value.is_discarded()) return refuse(req, 400, "\"settings\" is not valid JSON");
        }
        if (!value.is_object()) return refuse(req, 400, kSettingsShape);
        settings[known_user(*code).value_or(*code)] = std::move(value);
        return ok_answer();
      }
      case CloudOp::assets_get: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        json body = json::object();
        body["success"] = true;
        auto it = assets.find(known_user(*code).value_or(*code));
        if (it != assets.end()) body["assets"] = it->second;
        return json_answer(200, body);
      }
      case CloudOp::assets_post: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        auto doc = json_object_body(req);
        if (!doc || !doc->contains("assets") || !(*doc)["assets"].is_string()) {
          return refuse(req, 400, "Body must be an object with \"assets\" as a JSON text");
        }
        assets[known_user(*code).value_or(*code)] = (*doc)["assets"];
        return ok_answer();
      }
      case CloudOp::engine_status:
        return serve_engine_status(req);
      case CloudOp::pull: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        if (auto it = snapshot_answers.find(upper(*device)); it != snapshot_answers.end())
          return json_answer(200, it->second);
        json body = json::object();
        body["success"] = true;
        auto it = pushes.find(upper(*device));
        body["data"] = it == pushes.end() || it->second.empty() ? json(nullptr) : it->second.back();
        return json_answer(200, body);
      }
      case CloudOp::remote_command: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto doc = json_object_body(req);
        if (!doc || !doc->contains("cmd") || !(*doc)["cmd"].is_string() || (*doc)["cmd"].get<std::string>().empty())
          return refuse(req, 400, "A command object with \"cmd\" is required");
        const std::string key = upper(*device);
        remote_commands[key].push_back(*doc);
        commands[{key, "core"}].push_back(std::move(*doc));
        json body = json::object();
        body["queued"] = true;
        body["success"] = true;
        return json_answer(200, body);
      }
      case CloudOp::prepare_uninstall: {
        auto doc = json_object_body(req);
        if (!doc) return refuse(req, 400, "Invalid JSON body");
        const json named = doc->value("userCode", json());
        if (!named.is_string() || trim(named.get<std::string>()).empty()) return refuse(req, 400, "userCode is required");
        if (!req.user_code.empty() && !iequals(trim(named.get<std::string>()), req.user_code))
          return refuse(req, 403, "Forbidden: data of another user");
        char token[32];
        std::snprintf(token, sizeof token, "rcpt_%016llx", static_cast<unsigned long long>(receipt_random()));
        json record = *doc;
        record["receiptToken"] = token;
        prepared_uninstalls.push_back(std::move(record));
        json body = json::object();
        body["receiptToken"] = token;
        body["success"] = true;
        return json_answer(200, body);
      }
      case CloudOp::update_status: {
        auto doc = json_object_body(req);
        if (!doc) return refuse(req, 400, "Invalid JSON body");
        auto named = doc->contains("userCode") ? (*doc)["userCode"] : (*doc)["UserCode"];
        if (!named.is_string() || trim(named.get<std::string>()).empty()) {
          return refuse(req, 400, "userCode is required");
        }
        if (!req.user_code.empty() && !iequals(trim(named.get<std::string>()), req.user_code)) {
          return refuse(req, 403, "Forbidden: data of another user");
        }
        json body = json::object();
        body["success"] = true;
        body["oldIpAddress"] = nullptr;
        if (auto a = accounts.find(upper(trim(named.get<std::string>()))); a != accounts.end()) {
          CloudAccount& account = a->second;
          if (account.ip_address) body["oldIpAddress"] = *account.ip_address;
          if (auto ip = doc->find("ipAddress"); ip != doc->end() && ip->is_string()) account.ip_address = ip->get<std::string>();
          if (auto v = doc->find("isAllowed"); v != doc->end() && v->is_boolean()) account.is_allowed = v->get<bool>();
          if (auto v = doc->find("hasApiKey"); v != doc->end() && v->is_boolean()) {
            account.is_api_key = v->get<bool>();
            if (account.is_api_key) account.api_saved_at = now_text();
          }
          if (auto v = doc->find("binanceTrx"); v != doc->end() && v->is_string()) account.binance_trx = v->get<std::string>();
          record_session(account, *doc);
        }
        status_updates.push_back(std::move(*doc));
        return json_answer(200, body);
      }
      case CloudOp::verify_email:
      case CloudOp::resend_email_otp:
      case CloudOp::change_verification_email:
        return serve_email_verification(req);
      case CloudOp::auth_login:
      case CloudOp::user_login:
        return serve_sign_in(req);
      case CloudOp::auth_refresh:
        return serve_refresh(req);
      case CloudOp::user_info:
        return serve_user_info(req, check_only);
      case CloudOp::user_update:
        return serve_user_update(req);
      case CloudOp::user_register:
        return serve_register(req);
      case CloudOp::check_ref: {
        auto code = required(req, "refKod");
        if (!code) return refuse(req, 400, "refKod is required");
        json body = json::object();
        body["success"] = true;
        body["exists"] = account_by_ref(*code) != nullptr;
        return json_answer(200, body);
      }
      case CloudOp::check_unique:
        return serve_check_unique(req);
      case CloudOp::update_trx:
        return serve_update_trx(req);
      case CloudOp::check_version: {
        auto current = required(req, "currentVersion");
        // The programs name their installer file; the web page asks with its version alone.
        if (!current) return refuse(req, 400, "currentVersion is required");
        json body = json::object();
        body["currentVersion"] = versions.current_version.value_or(*current);
        body["latestVersion"] = versions.latest_version;
        body["minVersion"] = versions.min_version;
        if (versions.sha256) body["sha256"] = *versions.sha256;
        body["sha256Map"] = versions.sha256_map;
        if (versions.sig) body["sig"] = *versions.sig;
        body["sigMap"] = versions.sig_map;
        return json_answer(200, body);
      }
      case CloudOp::grid_sessions_get:
      case CloudOp::grid_sessions_post:
      case CloudOp::ensure_device:
      case CloudOp::regenerate_device:
      case CloudOp::set_controller:
      case CloudOp::get_controller:
      case CloudOp::migrate_device:
      case CloudOp::custom_push:
        return serve_device_and_sessions(req);
      case CloudOp::email_send:
        return serve_email_send(req);
      case CloudOp::download:
        return serve_download(req);
      case CloudOp::version_file: {
        if (!published_version) return html_answer(404, "<html><body>Not Found</body></html>");
        json body = json::object();
        body["version"] = *published_version;
        return json_answer(200, body);
      }
      case CloudOp::home_page:
        return html_answer(200, home_page);
      default:
        return refuse(req, 404, "Unknown operation");
    }
  }

  // The engine as the user's last heartbeat shows it: where it runs, its state, when it was
  // last heard of. The cloud's own "active" trusts the last state and not its age.
  ScriptedResponse serve_engine_status(CloudRequest& req) {
    auto code = required(req, "userCode");
    if (!code) return refuse(req, 400, "userCode is required");
    if (auto it = engine_status_answers.find(upper(*code)); it != engine_status_answers.end())
      return json_answer(200, it->second);
    json body = json::object();
    body["success"] = true;
    const CloudHeartbeat* last = nullptr;
    for (const CloudHeartbeat& hb : heartbeats)
      if (iequals(hb.user_code, *code)) last = &hb;
    if (!last) {
      body["active"] = false;
      body["status"] = "OFFLINE";
      return json_answer(200, body);
    }
    const std::string state = upper(last->status);
    const bool stopped = state == "STOPPED" || state == "OFFLINE";
    body["active"] = !stopped;
    body["agoSeconds"] = (now_ms() - last->received_ms) / 1000;
    body["coreVersion"] = last->core_version;
    body["deviceId"] = last->device_id;
    body["hostType"] = last->host_type;
    body["lastPing"] = last->received_ms;
    body["serviceStopped"] = state == "STOPPED";
    body["status"] = last->status;
    body["version"] = last->version;
    return json_answer(200, body);
  }

  ScriptedResponse serve_download(CloudRequest& req) {
    const std::string name = form_decode(req.path.substr(std::string("/downloads/").size()));
    auto it = downloads.find(name);
    if (it == downloads.end()) {
      req.refusal = "No such file";
      return html_answer(404, "<html><body>Not Found</body></html>");
    }
    const Download& d = it->second;
    ScriptedResponse r;
    r.headers = {{"Content-Type", d.content_type}, {"Accept-Ranges", "bytes"}};
    auto range = req.header("Range");
    if (range && req.method == "GET") {
      // "bytes=a-b" only, as the updater's probe asks for it.
      std::size_t first = 0, last = 0;
      const std::string text = trim(*range);
      if (std::sscanf(text.c_str(), "bytes=%zu-%zu", &first, &last) != 2 || first > last ||
          first >= d.bytes.size()) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(d.bytes.size()));
        return r;
      }
      last = std::min(last, d.bytes.size() - 1);
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                  "/" + std::to_string(d.bytes.size()));
      r.body = d.bytes.substr(first, last - first + 1);
      return r;
    }
    r.status = 200;
    r.body = d.bytes;  // a HEAD answer carries its length only
    return r;
  }

  // A device secret as the cloud issues it.
  static std::string new_device_secret() { return "ds-" + random_token(); }

  json device_answer(const Device& d) {
    json body = json::object();
    body["success"] = true;
    body["deviceId"] = d.id;
    body["deviceSecret"] = d.secret;
    return body;
  }

  Device& register_device(const std::string& id, const std::string& user_code) {
    const std::string key = upper(id);
    if (!devices.count(key)) device_order.push_back(key);
    devices[key] = Device{id, new_device_secret(), user_code, std::nullopt};
    return devices[key];
  }

  // The user's latest device, when any.
  Device* latest_device_of(const std::string& user_code) {
    for (auto it = device_order.rbegin(); it != device_order.rend(); ++it) {
      Device& d = devices.at(*it);
      if (iequals(d.user_code, user_code)) return &d;
    }
    return nullptr;
  }

  ScriptedResponse serve_device_and_sessions(CloudRequest& req) {
    switch (req.op) {
      case CloudOp::grid_sessions_get: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        json body = json::object();
        body["success"] = true;
        auto it = grid_sessions.find(known_user(*code).value_or(*code));
        body["sessions"] = it == grid_sessions.end() ? json(nullptr) : it->second;
        return json_answer(200, body);
      }
      case CloudOp::grid_sessions_post: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        auto doc = json_object_body(req);
        if (!doc || !doc->contains("sessions") || !(*doc)["sessions"].is_string()) {
          return refuse(req, 400, "Body must be an object with \"sessions\" as a JSON text");
        }
        grid_sessions[known_user(*code).value_or(*code)] = (*doc)["sessions"];
        return ok_answer();
      }
      case CloudOp::ensure_device: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        const std::string user = req.user_code.empty() ? *code : req.user_code;
        Device* d = nullptr;
        bool created = false;
        if (auto named = required(req, "deviceId")) {
          if (!device_id_ok(upper(*named))) return refuse(req, 400, "Invalid deviceId");
          auto it = devices.find(upper(*named));
          if (it != devices.end()) {
            d = &it->second;
          } else {
            d = &register_device(upper(*named), user);
            created = true;
          }
        } else {
          d = latest_device_of(user);
          if (!d) {
            std::string id;
            do id = random_device_id(); while (devices.count(id));
            d = &register_device(id, user);
            created = true;
          }
        }
        if (d->secret.empty()) d->secret = new_device_secret();
        json body = device_answer(*d);
        body["created"] = created;
        return json_answer(200, body);
      }
      case CloudOp::regenerate_device: {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        const std::string user = req.user_code.empty() ? *code : req.user_code;
        std::string id;
        if (auto wanted = required(req, "newDeviceId")) {
          id = upper(*wanted);
          if (!device_id_ok(id)) return refuse(req, 400, "Invalid newDeviceId");
          if (devices.count(id)) return refuse(req, 409, "Device id already taken");
        } else {
          do id = random_device_id(); while (devices.count(id));
        }
        json old = nullptr;
        if (Device* previous = latest_device_of(user)) old = previous->id;
        // The user's devices are replaced by the new one.
        for (auto it = devices.begin(); it != devices.end();) {
          if (iequals(it->second.user_code, user)) {
            device_order.erase(std::remove(device_order.begin(), device_order.end(), it->first), device_order.end());
            it = devices.erase(it);
          } else {
            ++it;
          }
        }
        json body = device_answer(register_device(id, user));
        body["oldDeviceId"] = old;
        return json_answer(200, body);
      }
      case CloudOp::set_controller:
      case CloudOp::get_controller: {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto it = devices.find(upper(*device));
        if (it == devices.end()) return refuse(req, 404, "Device not found");
        if (req.op == CloudOp::set_controller) {
          auto controller = required(req, "controller");
          if (!required(req, "userCode") || !controller) return refuse(req, 400, "userCode and controller are required");
          it->second.controller = *controller;
        }
        json body = json::object();
        body["success"] = true;
        body["deviceId"] = it->second.id;
        body["controller"] = it->second.controller ? json(*it->second.controller) : json(nullptr);
        return json_answer(200, body);
      }
      default: {  // migrateUserDevice and the custom push ops
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto type = req.header("Content-Type");
        if (!type || lower(*type).find("application/json") == std::string::npos) {
          return refuse(req, 400, "Content-Type must be application/json");
        }
        auto doc = json_object_body(req);
        if (!doc) return refuse(req, 400, "Invalid JSON body");
        auto it = devices.find(upper(*device));
        if (it == devices.end()) return refuse(req, 404, "Device not found");
        custom_pushes[{upper(*device), req.param("op").value_or("")}].push_back(std::move(*doc));
        json body = json::object();
        body["success"] = true;
        body["deviceId"] = it->second.id;
        return json_answer(200, body);
      }
    }
  }

  ScriptedResponse serve_email_send(CloudRequest& req) {
    auto type = req.header("Content-Type");
    if (!type || lower(*type).find("application/json") == std::string::npos) {
      return refuse(req, 400, "Content-Type must be application/json");
    }
    auto doc = json_object_body(req);
    auto text_at = [&doc](const char* key) { return doc && doc->contains(key) && (*doc)[key].is_string(); };
    if (!doc || !text_at("to") || !text_at("subject") || !text_at("body") || !doc->contains("isHtml") ||
        !(*doc)["isHtml"].is_boolean()) {
      return refuse(req, 400, "{to, subject, body: text, isHtml: boolean} are required");
    }
    CloudMail mail;
    mail.user_code = req.user_code;
    mail.to = (*doc)["to"].get<std::string>();
    mail.subject = (*doc)["subject"].get<std::string>();
    mail.body = (*doc)["body"].get<std::string>();
    mail.is_html = (*doc)["isHtml"].get<bool>();
    if (trim(mail.to).empty()) return refuse(req, 400, "A recipient is required");
    if (doc->contains("attachments")) {
      const json& list = (*doc)["attachments"];
      if (!list.is_array()) return refuse(req, 400, "attachments must be a list");
      for (const json& a : list) {
        if (!a.is_object() || !a.contains("filename") || !a["filename"].is_string() || !a.contains("content") ||
            !a["content"].is_string())
          return refuse(req, 400, "Each attachment needs a filename and a content text");
        mail.attachments.emplace_back(a["filename"].get<std::string>(), a["content"].get<std::string>());
      }
    }
    mailbox.push_back(std::move(mail));
    json body = json::object();
    body["success"] = true;
    body["messageId"] = "m-" + std::to_string(mailbox.size());
    return json_answer(200, body);
  }

  static json mail_json(const CloudMail& m) {
    json attachments = json::array();
    for (const auto& [name, content] : m.attachments) attachments.push_back(json{{"filename", name}, {"content", content}});
    return json{{"userCode", m.user_code}, {"to", m.to}, {"subject", m.subject}, {"body", m.body},
                {"isHtml", m.is_html}, {"attachments", attachments}};
  }

  // A file name the download routes serve: letters, digits and ". _ + -", no leading dot.
  static bool download_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
    });
  }

  // {"currentVersion"?, "latestVersion", "minVersion", "sha256"?, "sha256Map"?, "sig"?,
  //  "sigMap"?}: texts, and maps of texts.
  // The member of a fault object whose type is not the one it must have, named; none when
  // each present member has its type (null counts as another type).
  static std::optional<std::string> wrong_fault_member(const json& body) {
    enum class Kind { text, flag, status, count };
    struct Member {
      const char* key;
      Kind kind;
      std::int64_t most;
    };
    static constexpr Member kMembers[] = {
        {"op", Kind::text, 0},           {"method", Kind::text, 0},          {"body", Kind::text, 0},
        {"notJson", Kind::flag, 0},      {"drop", Kind::flag, 0},            {"status", Kind::status, 599},
        {"count", Kind::count, 1000000}, {"delayMs", Kind::count, 86400000}, {"chunkBytes", Kind::count, 64 << 20},
        {"chunkIntervalMs", Kind::count, 86400000},
    };
    for (const Member& m : kMembers) {
      auto it = body.find(m.key);
      if (it == body.end()) continue;
      const std::string name = std::string("\"") + m.key + "\"";
      switch (m.kind) {
        case Kind::text:
          if (!it->is_string()) return name + " must be a text";
          break;
        case Kind::flag:
          if (!it->is_boolean()) return name + " must be true or false";
          break;
        case Kind::status:
          if (!it->is_number_integer() || it->get<std::int64_t>() < 100 || it->get<std::int64_t>() > m.most ||
              (it->is_number_unsigned() && it->get<std::uint64_t>() > 599))
            return name + " must be a whole number from 100 to 599";
          break;
        case Kind::count:
          if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > 1ull << 62) ||
              it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > m.most)
            return name + " must be a whole number from 0 to " + std::to_string(m.most);
          break;
      }
    }
    return std::nullopt;
  }

  // The versions a control body sets; none, with the member at fault named in `wrong`, when
  // one has another type or latestVersion is missing.
  static std::optional<CloudVersions> versions_from(const json& body, std::string& wrong) {
    auto text_at = [&body, &wrong](const char* key, std::optional<std::string>& out) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_string()) {
        wrong = std::string("\"") + key + "\" must be a text";
        return false;
      }
      out = it->get<std::string>();
      return true;
    };
    auto map_at = [&body, &wrong](const char* key, std::map<std::string, std::string>& out) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_object()) {
        wrong = std::string("\"") + key + "\" must be an object of texts";
        return false;
      }
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) {
          wrong = std::string("\"") + key + "\" must be an object of texts (\"" + name + "\" is not a text)";
          return false;
        }
        out[name] = value.get<std::string>();
      }
      return true;
    };
    CloudVersions v;
    std::optional<std::string> latest, min;
    if (!text_at("currentVersion", v.current_version) || !text_at("latestVersion", latest) ||
        !text_at("minVersion", min) || !text_at("sha256", v.sha256) || !text_at("sig", v.sig) ||
        !map_at("sha256Map", v.sha256_map) || !map_at("sigMap", v.sig_map)) {
      return std::nullopt;
    }
    if (!latest) {
      wrong = "\"latestVersion\" (a text) is required";
      return std::nullopt;
    }
    v.latest_version = *latest;
    v.min_version = min.value_or(*latest);
    return v;
  }

  std::map<std::string, json> acks_of(const std::string& device) const {
    auto it = command_acks.find(upper(device));
    return it == command_acks.end() ? std::map<std::string, json>{} : it->second;
  }

  // A request body for the control log: passwords and tokens of a JSON body masked.
  static std::string masked_body(const std::string& body) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return body;
    bool masked = false;
    for (const char* key : {"password", "currentPassword", "refresh_token"}) {
      if (doc.contains(key)) {
        doc[key] = "***";
        masked = true;
      }
    }
    return masked ? doc.dump() : body;
  }

  // A control body whose member has a type the route does not read is refused, never
  // answered with the JSON library's exception: the routes above name the member themselves.
  ScriptedResponse serve_control(CloudRequest& req) {
    try {
      return serve_control_route(req);
    } catch (const json::exception&) {
      return refuse(req, 400, "A member of the control body has another type than the route reads");
    }
  }

  ScriptedResponse serve_control_route(CloudRequest& req) {
    if (!control_token_matches(req.header(kControlTokenHeader), control_token))
      return refuse(req, 403, "Invalid control token");
    const std::string what = req.path.substr(std::string("/control/").size());
    if (req.method == "GET") {
      if (what == "pushes" || what == "acks") {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        if (what == "acks") return json_answer(200, json(acks_of(*device)));
        auto it = pushes.find(upper(*device));
        return json_answer(200, it == pushes.end() ? json::array() : json(it->second));
      }
      if (what == "held") {
        json body = json::object();
        body["op"] = held_op ? json(std::string(cloud_op_name(*held_op))) : json(nullptr);
        body["held"] = held;
        return json_answer(200, body);
      }
      if (what == "mailbox") {
        json list = json::array();
        for (const CloudMail& m : mailbox) list.push_back(mail_json(m));
        return json_answer(200, list);
      }
      if (what == "grid-sessions") {
        auto code = required(req, "userCode");
        if (!code) return refuse(req, 400, "userCode is required");
        auto it = grid_sessions.find(known_user(*code).value_or(*code));
        return json_answer(200, it == grid_sessions.end() ? json(nullptr) : it->second);
      }
      if (what == "device") {
        auto device = required(req, "deviceId");
        if (!device) return refuse(req, 400, "deviceId is required");
        auto it = devices.find(upper(*device));
        if (it == devices.end()) return refuse(req, 404, "Device not found");
        json body = json::object();
        body["deviceId"] = it->second.id;
        body["userCode"] = it->second.user_code;
        body["hasSecret"] = !it->second.secret.empty();
        body["controller"] = it->second.controller ? json(*it->second.controller) : json(nullptr);
        return json_answer(200, body);
      }
      if (what == "heartbeats") {
        json list = json::array();
        for (const CloudHeartbeat& h : heartbeats) {
          list.push_back(json{{"userCode", h.user_code}, {"hostType", h.host_type}, {"status", h.status},
                              {"deviceId", h.device_id}, {"version", h.version}, {"coreVersion", h.core_version}});
        }
        return json_answer(200, list);
      }
    }
    if (what == "requests" && req.method == "GET") {
      json list = json::array();
      for (const auto& r : log) {
        json e = json::object();
        e["op"] = std::string(cloud_op_name(r.op));
        e["method"] = r.method;
        e["path"] = r.path;
        e["query"] = r.query;
        e["status"] = r.status;
        e["refusal"] = r.refusal;
        e["receivedAtUs"] = r.received_at_us;
        e["body"] = masked_body(r.body);
        json headers = json::array();
        for (const auto& [n, v] : r.headers) {
          // Secrets stay out of the log that the control route hands out.
          const bool secret = iequals(n, "Authorization") || iequals(n, "X-Device-Secret") ||
                              iequals(n, "X-Control-Token") || iequals(n, "Cookie");
          headers.push_back(json::array({n, secret ? std::string("***") : v}));
        }
        e["headers"] = std::move(headers);
        list.push_back(std::move(e));
      }
      return json_answer(200, list);
    }
    if (what == "email-verification" && req.method == "GET") {
      auto code = required(req, "userCode");
      if (!code) return refuse(req, 400, "userCode is required");
      auto it = email_verifications.find(upper(*code));
      if (it == email_verifications.end()) return refuse(req, 404, "No pending e-mail verification");
      json body = json::object();
      body["userCode"] = it->second.user_code;
      body["otp"] = it->second.otp;
      body["verificationToken"] = it->second.verification_token;
      body["email"] = it->second.email;
      body["verified"] = it->second.verified;
      return json_answer(200, body);
    }
    if (req.method != "POST") return refuse(req, 405, "Method not allowed");
    if (what == "custom-push-ops") {
      auto op = required(req, "op");
      if (!op) return refuse(req, 400, "op is required");
      custom_push_ops.insert(*op);
      return ok_answer();
    }
    if (what == "commands") {
      auto device = required(req, "deviceId");
      json body = json::parse(req.body, nullptr, false);
      if (!device || body.is_discarded() || !(body.is_object() || body.is_array())) {
        return refuse(req, 400, "deviceId and a command object (or a list) are required");
      }
      if (body.is_object()) body = json::array({body});
      auto& queue = commands[{upper(*device), poller(req.param("source"))}];
      for (auto& c : body) queue.push_back(std::move(c));
      return ok_answer();
    }
    if (what == "settings" || what == "assets") {
      auto code = required(req, "userCode");
      json body = json::parse(req.body, nullptr, false);
      if (!code || body.is_discarded()) return refuse(req, 400, "userCode and a JSON body are required");
      (what == "settings" ? settings : assets)[known_user(*code).value_or(*code)] = std::move(body);
      return ok_answer();
    }
    if (what == "engine-status" || what == "snapshot") {
      const bool engine = what == "engine-status";
      auto key = required(req, engine ? "userCode" : "deviceId");
      json body = json::parse(req.body, nullptr, false);
      if (!key || body.is_discarded()) return refuse(req, 400, "A key and a JSON body (null: back to the default) are required");
      auto& answers = engine ? engine_status_answers : snapshot_answers;
      if (body.is_null()) answers.erase(upper(*key));
      else answers[upper(*key)] = std::move(body);
      return ok_answer();
    }
    if (what == "pwa") {
      auto device = required(req, "deviceId");
      if (!device) return refuse(req, 400, "deviceId is required");
      Pwa& p = pwa[upper(*device)];
      p.active = req.param("active").value_or("true") == "true";
      if (p.active) p.last_seen = now_ms();
      return ok_answer();
    }
    if (what == "fault") {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return refuse(req, 400, "A fault object is required");
      // {"op": "push", "status": 500, "body": "...", "notJson": true, "delayMs": 0,
      //  "drop": false, "count": 1, "method": "GET", "chunkBytes": 0, "chunkIntervalMs": 0}
      if (std::optional<std::string> wrong = wrong_fault_member(body)) return refuse(req, 400, *wrong);
      CloudFault f;
      if (body.value("notJson", false)) {
        f = CloudFault::not_json(body.value("status", 200));
      } else if (body.contains("status")) {
        f = CloudFault::status(body.value("status", 500),
                               body.value("body", std::string("{\"error\":\"Simulated failure\"}")));
      }
      if (body.contains("op")) {
        auto op = body["op"].is_string() ? cloud_op_from_name(body["op"].get<std::string>()) : std::nullopt;
        if (!op) return refuse(req, 400, "Unknown op");
        f.op = *op;
      }
      f.delay = std::chrono::milliseconds(body.value("delayMs", 0));
      f.drop = body.value("drop", false);
      f.count = body.value("count", 1);
      if (body.contains("method") && body["method"].is_string()) f.method = body["method"].get<std::string>();
      f.body_chunk = body.value("chunkBytes", std::size_t{0});
      f.body_chunk_interval = std::chrono::milliseconds(body.value("chunkIntervalMs", 0));
      faults.push_back(std::move(f));
      return ok_answer();
    }
    if (what == "reset") {
      reset_documents();
      return ok_answer();
    }
    if (what == "versions") {
      json body = json::parse(req.body, nullptr, false);
      std::string wrong;
      std::optional<CloudVersions> v = body.is_object() ? versions_from(body, wrong) : std::nullopt;
      if (!v) {
        return refuse(req, 400, wrong.empty() ? std::string("A versions object is required: latestVersion (text), "
                                                            "texts and maps of texts")
                                              : wrong);
      }
      versions = std::move(*v);
      return ok_answer();
    }
    if (what == "downloads") {
      auto file = required(req, "file");
      if (!file || !download_name_ok(*file)) return refuse(req, 400, "file (letters, digits, . _ + -) is required");
      std::string type = req.header("Content-Type").value_or("application/octet-stream");
      downloads[*file] = Download{req.body, std::move(type)};
      State* self = this;
      server->route("*", "/downloads/" + *file, [self](const RecordedRequest& r) { return self->handle(r); });
      return ok_answer();
    }
    if (what == "published-version") {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
        return refuse(req, 400, "{\"version\": text} is required");
      published_version = body["version"].get<std::string>();
      return ok_answer();
    }
    if (what == "home-page") {
      home_page = req.body;
      return ok_answer();
    }
    if (what == "hold") {
      auto name = required(req, "op");
      auto op = name ? cloud_op_from_name(*name) : std::nullopt;
      if (!op || *op == CloudOp::control || *op == CloudOp::unknown) return refuse(req, 400, "A known op is required");
      held_op = *op;
      return ok_answer();
    }
    if (what == "release") {
      held_op.reset();
      released.notify_all();
      return ok_answer();
    }
    if (what == "users") {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("userCode") || !body["userCode"].is_string() ||
          (body.contains("token") && !body["token"].is_string()))
        return refuse(req, 400, "{\"userCode\": text, \"token\": text} is required");
      const std::string code = body["userCode"].get<std::string>();
      users.insert(code);
      if (body.contains("token") && !body["token"].get<std::string>().empty()) tokens[body["token"].get<std::string>()] = code;
      return ok_answer();
    }
    if (what == "devices") {
      json body = json::parse(req.body, nullptr, false);
      auto text = [&body](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : std::string();
      };
      const std::string id = text("deviceId"), code = text("userCode");
      if (id.empty() || code.empty()) return refuse(req, 400, "{\"deviceId\", \"userCode\", \"secret\"} are required");
      const std::string key = upper(id);
      if (!devices.count(key)) device_order.push_back(key);
      devices[key] = Device{id, text("secret"), code, std::nullopt};
      return ok_answer();
    }
    return refuse(req, 404, "Unknown control route");
  }

  void reset_documents() {
    settings.clear();
    assets.clear();
    pushes.clear();
    command_acks.clear();
    heartbeats.clear();
    status_updates.clear();
    summaries.clear();
    commands.clear();
    pwa.clear();
    grid_sessions.clear();
    custom_pushes.clear();
    mailbox.clear();
    faults.clear();
    log.clear();
    engine_status_answers.clear();
    snapshot_answers.clear();
    remote_commands.clear();
    prepared_uninstalls.clear();
  }

  ScriptedResponse handle(const RecordedRequest& raw) {
    CloudRequest req;
    req.received_at_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    req.method = raw.method;
    req.path = raw.path;
    req.query = raw.query;
    req.headers = raw.headers;
    req.body = raw.body;
    parse_query(raw.query, req);
    req.op = op_of(req);

    std::unique_lock lock(mu);
    if (req.op == CloudOp::unknown && req.path == "/api/sync" && custom_push_ops.count(req.param("op").value_or("")))
      req.op = CloudOp::custom_push;
    if (held_op && *held_op == req.op) {
      ++held;
      released.wait(lock, [&] { return !held_op || *held_op != req.op; });
      --held;
    }
    std::optional<CloudFault> fault = take_fault(req.op, req.method);
    ScriptedResponse answer;
    const bool replaces = fault && (fault->response || fault->drop);
    if (replaces && !fault->after_processing) {
      req.refusal = "scripted fault";
    } else {
      answer = serve(req);
    }
    if (fault) {
      if (fault->response) answer = *fault->response;
      if (fault->drop) answer.drop_connection = true;
      answer.delay += fault->delay;
      if (fault->body_chunk > 0) {
        answer.body_chunk = fault->body_chunk;
        answer.body_chunk_interval = fault->body_chunk_interval;
      }
    }
    req.status = answer.drop_connection ? 0 : answer.status;
    log.push_back(std::move(req));
    return answer;
  }
};

// --- CloudSim -----------------------------------------------------------------------------------

CloudSim::CloudSim() : CloudSim(Options{}) {}

CloudSim::CloudSim(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = options;
  s.require_auth = options.require_auth;
  s.max_body_bytes = options.max_body_bytes;
  s.control_token = options.control_token.empty() ? random_control_token() : options.control_token;
  ScriptServer::Options so;
  so.tls = options.tls;
  so.threads = options.threads;
  // Bodies over the cloud's limit still reach the stand-in, which refuses (and records) them.
  so.body_limit = 64 * 1024 * 1024;
  s.server = std::make_unique<ScriptServer>(so);
  State* raw = &s;
  RouteHandler handler = [raw](const RecordedRequest& r) { return raw->handle(r); };
  for (const char* path : {"/api/sync", "/api/user", "/api/auth", "/api/app/check-version", "/version.json", "/",
                           "/control/commands", "/control/requests", "/control/settings",
                           "/control/assets", "/control/pwa", "/control/fault", "/control/reset",
                           "/control/versions", "/control/downloads", "/control/published-version",
                           "/control/home-page", "/control/hold", "/control/release", "/control/held", "/control/pushes",
                           "/control/acks", "/control/heartbeats", "/control/users", "/control/devices",
                           "/control/email-verification", "/control/engine-status", "/control/snapshot"}) {
    s.server->route("*", path, handler);
  }
  for (const char* path : {"/api/email", "/control/mailbox", "/control/grid-sessions", "/control/device",
                           "/control/custom-push-ops"}) {
    s.server->route("*", path, handler);
  }
}

CloudSim::~CloudSim() {
  release_requests();
  // The server's threads run the handlers that use the state: they go first.
  state_->server.reset();
}

std::string CloudSim::base_url() const { return state_->server->base_url(); }
std::uint16_t CloudSim::port() const { return state_->server->port(); }
std::filesystem::path CloudSim::ca_file() const { return TestCa::shared().ca_file(); }
std::vector<std::pair<std::string, std::string>> CloudSim::client_environment() const {
  return {{"QUORVEL_CLOUD_URL", base_url()}, {"QUORVEL_CA_BUNDLE", ca_file().string()}};
}
ScriptServer& CloudSim::server() { return *state_->server; }
const std::string& CloudSim::control_token() const { return state_->control_token; }

void CloudSim::add_user(const std::string& user_code, const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->users.insert(user_code);
  if (!token.empty()) state_->tokens[token] = user_code;
}

void CloudSim::add_email_verification(CloudEmailVerification pending) {
  std::lock_guard lock(state_->mu);
  state_->users.insert(pending.user_code);
  state_->email_verifications[upper(pending.user_code)] = std::move(pending);
}

std::optional<CloudEmailVerification> CloudSim::email_verification(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->email_verifications.find(upper(user_code));
  if (it == state_->email_verifications.end()) return std::nullopt;
  return it->second;
}

void CloudSim::add_account(CloudAccount account) {
  std::lock_guard lock(state_->mu);
  state_->users.insert(account.user_code);
  const std::string key = upper(account.user_code);
  state_->accounts[key] = std::move(account);
}

std::optional<CloudAccount> CloudSim::account(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(upper(user_code));
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

void CloudSim::unlock_account(const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->accounts.find(upper(user_code)); it != state_->accounts.end()) {
    it->second.locked = false;
    it->second.failed_logins = 0;
  }
}

void CloudSim::expire_refresh_tokens(const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  for (auto& [token, entry] : state_->refresh_tokens) {
    if (iequals(entry.user_code, user_code)) entry.expired = true;
  }
}

std::vector<std::string> CloudSim::refresh_tokens(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->refresh_order.find(upper(user_code));
  return it == state_->refresh_order.end() ? std::vector<std::string>{} : it->second;
}

void CloudSim::add_token(const std::string& user_code, const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->users.insert(user_code);
  state_->tokens[token] = user_code;
}

void CloudSim::add_user_alias(const std::string& name, const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  state_->aliases[lower(name)] = user_code;
}

void CloudSim::add_device(const std::string& device_id, const std::string& secret,
                          const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  const std::string key = upper(device_id);
  if (!state_->devices.count(key)) state_->device_order.push_back(key);
  state_->devices[key] = Device{device_id, secret, user_code, std::nullopt};
}

void CloudSim::set_user_name(const std::string& user_code, const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->user_names[upper(user_code)] = name;
}

std::vector<json> CloudSim::remote_commands(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->remote_commands.find(upper(device_id));
  return it == state_->remote_commands.end() ? std::vector<json>{} : it->second;
}

void CloudSim::set_engine_status(const std::string& user_code, std::optional<json> answer) {
  std::lock_guard lock(state_->mu);
  if (answer) state_->engine_status_answers[upper(user_code)] = std::move(*answer);
  else state_->engine_status_answers.erase(upper(user_code));
}

void CloudSim::set_snapshot(const std::string& device_id, std::optional<json> answer) {
  std::lock_guard lock(state_->mu);
  if (answer) state_->snapshot_answers[upper(device_id)] = std::move(*answer);
  else state_->snapshot_answers.erase(upper(device_id));
}

std::vector<json> CloudSim::prepared_uninstalls() const {
  std::lock_guard lock(state_->mu);
  return state_->prepared_uninstalls;
}

void CloudSim::set_require_auth(bool required) {
  std::lock_guard lock(state_->mu);
  state_->require_auth = required;
}

void CloudSim::set_max_body_bytes(std::size_t limit) {
  std::lock_guard lock(state_->mu);
  state_->max_body_bytes = limit;
}

void CloudSim::set_settings(const std::string& user_code, json settings) {
  std::lock_guard lock(state_->mu);
  state_->settings[user_code] = std::move(settings);
}

std::optional<json> CloudSim::settings(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->settings.find(user_code);
  if (it == state_->settings.end()) return std::nullopt;
  return it->second;
}

void CloudSim::set_assets(const std::string& user_code, json assets) {
  std::lock_guard lock(state_->mu);
  state_->assets[user_code] = std::move(assets);
}

std::optional<json> CloudSim::assets(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->assets.find(user_code);
  if (it == state_->assets.end()) return std::nullopt;
  return it->second;
}

std::vector<json> CloudSim::pushes(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->pushes.find(upper(device_id));
  return it == state_->pushes.end() ? std::vector<json>{} : it->second;
}

std::map<std::string, json> CloudSim::command_acks(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  return state_->acks_of(device_id);
}

std::vector<CloudHeartbeat> CloudSim::heartbeats() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}

std::vector<json> CloudSim::status_updates() const {
  std::lock_guard lock(state_->mu);
  return state_->status_updates;
}

std::vector<json> CloudSim::summary_pushes(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->summaries.find(upper(device_id));
  return it == state_->summaries.end() ? std::vector<json>{} : it->second;
}

void CloudSim::queue_command(const std::string& device_id, json command, const std::string& source) {
  std::lock_guard lock(state_->mu);
  state_->commands[{upper(device_id), poller(source)}].push_back(std::move(command));
}

std::size_t CloudSim::queued_commands(const std::string& device_id, const std::string& source) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->commands.find({upper(device_id), poller(source)});
  return it == state_->commands.end() ? 0 : it->second.size();
}

void CloudSim::set_pwa_active(const std::string& device_id, bool active) {
  std::lock_guard lock(state_->mu);
  Pwa& p = state_->pwa[upper(device_id)];
  p.active = active;
  if (active) p.last_seen = now_ms();
}

void CloudSim::set_versions(CloudVersions versions) {
  std::lock_guard lock(state_->mu);
  state_->versions = std::move(versions);
}

void CloudSim::add_download(const std::string& file_name, std::string bytes, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->downloads[file_name] = Download{std::move(bytes), std::move(content_type)};
  State* raw = state_.get();
  state_->server->route("*", "/downloads/" + file_name,
                        [raw](const RecordedRequest& r) { return raw->handle(r); });
}

void CloudSim::set_published_version(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->published_version = std::move(version);
}

void CloudSim::set_home_page(std::string html) {
  std::lock_guard lock(state_->mu);
  state_->home_page = std::move(html);
}

std::vector<CloudRequest> CloudSim::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<CloudRequest> CloudSim::requests(CloudOp op) const {
  std::lock_guard lock(state_->mu);
  std::vector<CloudRequest> out;
  for (const auto& r : state_->log) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

std::size_t CloudSim::request_count(std::optional<CloudOp> op) const {
  std::lock_guard lock(state_->mu);
  if (!op) return state_->log.size();
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                [&](const CloudRequest& r) { return r.op == *op; }));
}

void CloudSim::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
  state_->server->clear_requests();
}

void CloudSim::script_fault(CloudFault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void CloudSim::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::size_t CloudSim::pending_faults() const {
  std::lock_guard lock(state_->mu);
  return state_->faults.size();
}

void CloudSim::hold_requests(CloudOp op) {
  std::lock_guard lock(state_->mu);
  state_->held_op = op;
}

void CloudSim::release_requests() {
  {
    std::lock_guard lock(state_->mu);
    state_->held_op.reset();
  }
  state_->released.notify_all();
}

std::size_t CloudSim::requests_held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

void CloudSim::reset() {
  std::lock_guard lock(state_->mu);
  state_->reset_documents();
  state_->server->clear_requests();
}

std::optional<json> CloudSim::grid_sessions(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->grid_sessions.find(state_->known_user(user_code).value_or(user_code));
  if (it == state_->grid_sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<CloudDevice> CloudSim::device(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(upper(trim(device_id)));
  if (it == state_->devices.end()) return std::nullopt;
  return CloudDevice{it->second.id, it->second.secret, it->second.user_code, it->second.controller};
}

std::vector<CloudDevice> CloudSim::devices_of(const std::string& user_code) const {
  std::lock_guard lock(state_->mu);
  std::vector<CloudDevice> out;
  for (const auto& key : state_->device_order) {
    const Device& d = state_->devices.at(key);
    if (iequals(d.user_code, user_code)) out.push_back(CloudDevice{d.id, d.secret, d.user_code, d.controller});
  }
  return out;
}

void CloudSim::accept_custom_push_op(const std::string& op) {
  std::lock_guard lock(state_->mu);
  state_->custom_push_ops.insert(op);
}

std::vector<json> CloudSim::custom_pushes(const std::string& device_id, const std::string& op) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->custom_pushes.find({upper(trim(device_id)), op});
  if (it == state_->custom_pushes.end()) return {};
  return it->second;
}

std::vector<CloudMail> CloudSim::mailbox() const {
  std::lock_guard lock(state_->mu);
  return state_->mailbox;
}

}  // namespace quorvel::testing
