// The cloud stand-in: request parsing, the identity checks, the routes and the test-facing
// controls. Built on ScriptServer (one route handler per path).

#include "support/net/cloud_sim.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded and "+" read as a blank, as web services read query strings.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void parse_query(std::string_view query, CloudRequest& req) {
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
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

std::string random_token() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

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
};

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
    {CloudOp::verify_email, "verifyEmail"},
    {CloudOp::resend_email_otp, "resendEmailOtp"},
    {CloudOp::change_verification_email, "changeVerificationEmail"},
    {CloudOp::check_version, "checkVersion"},
    {CloudOp::download, "download"},
    {CloudOp::version_file, "versionFile"},
    {CloudOp::home_page, "homePage"},
    {CloudOp::control, "control"},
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
  std::vector<CloudHeartbeat> heartbeats;
  std::vector<json> status_updates;
  std::map<std::string, std::vector<json>> summaries;
  // One queue per device (upper-cased id) and poller ("core", "desktop", "launcher"): each
  // poller takes only what was queued for it.
  std::map<std::pair<std::string, std::string>, std::vector<json>> commands;
  std::map<std::string, Pwa> pwa;
  std::map<std::string, CloudEmailVerification> email_verifications;  // upper-cased user code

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
      if (op == "push") return CloudOp::push;
      if (op == "heartbeat") return CloudOp::heartbeat;
      if (op == "pollCommands") return CloudOp::poll_commands;
      if (op == "getDeviceIdByUser") return CloudOp::device_lookup;
      if (op == "sendOpportunitySummaryPush") return CloudOp::summary_push;
      return CloudOp::unknown;
    }
    if (r.path == "/api/user") {
      auto op = r.param("op");
      if (!op) return CloudOp::user_lookup;
      if (*op == "quorvel-settings") return r.method == "POST" ? CloudOp::settings_post : CloudOp::settings_get;
      if (*op == "quorvel-assets") return r.method == "POST" ? CloudOp::assets_post : CloudOp::assets_get;
      if (*op == "update-status") return CloudOp::update_status;
      if (*op == "verify-email") return CloudOp::verify_email;
      if (*op == "resend-email-otp") return CloudOp::resend_email_otp;
      if (*op == "change-verification-email") return CloudOp::change_verification_email;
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
      case CloudOp::verify_email:
      case CloudOp::resend_email_otp:
      case CloudOp::change_verification_email:
        return {"POST"};
      case CloudOp::settings_get:
      case CloudOp::settings_post:
      case CloudOp::assets_get:
      case CloudOp::assets_post:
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
    if (is_protected(req.op)) {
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
          devices[key] = Device{*device, "", req.user_code};
          device_order.push_back(key);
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
        status_updates.push_back(std::move(*doc));
        return ok_answer();
      }
      case CloudOp::verify_email:
      case CloudOp::resend_email_otp:
      case CloudOp::change_verification_email:
        return serve_email_verification(req);
      case CloudOp::check_version: {
        auto current = required(req, "currentVersion");
        if (!current || !required(req, "file")) return refuse(req, 400, "currentVersion and file are required");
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

  ScriptedResponse serve_download(CloudRequest& req) {
    const std::string name = decode(req.path.substr(std::string("/downloads/").size()));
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

  ScriptedResponse serve_control(CloudRequest& req) {
    auto token = req.header("X-Control-Token");
    if (!token || *token != control_token) return refuse(req, 403, "Invalid control token");
    const std::string what = req.path.substr(std::string("/control/").size());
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
        e["body"] = r.body;
        json headers = json::array();
        for (const auto& [n, v] : r.headers) {
          // Secrets stay out of the log that the control route hands out.
          const bool secret = iequals(n, "Authorization") || iequals(n, "X-Device-Secret") ||
                              iequals(n, "X-Control-Token");
          headers.push_back(json::array({n, secret ? std::string("***") : v}));
        }
        e["headers"] = std::move(headers);
        list.push_back(std::move(e));
      }
      return json_answer(200, list);
    }
    if (req.method != "POST") return refuse(req, 405, "Method not allowed");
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
    return refuse(req, 404, "Unknown control route");
  }

  void reset_documents() {
    settings.clear();
    assets.clear();
    pushes.clear();
    heartbeats.clear();
    status_updates.clear();
    summaries.clear();
    commands.clear();
    pwa.clear();
    faults.clear();
    log.clear();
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
  s.control_token = options.control_token.empty() ? random_token() : options.control_token;
  ScriptServer::Options so;
  so.tls = options.tls;
  so.threads = options.threads;
  // Bodies over the cloud's limit still reach the stand-in, which refuses (and records) them.
  so.body_limit = 64 * 1024 * 1024;
  s.server = std::make_unique<ScriptServer>(so);
  State* raw = &s;
  RouteHandler handler = [raw](const RecordedRequest& r) { return raw->handle(r); };
  for (const char* path : {"/api/sync", "/api/user", "/api/app/check-version", "/version.json", "/",
                           "/control/commands", "/control/requests", "/control/settings",
                           "/control/assets", "/control/pwa", "/control/fault", "/control/reset"}) {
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

void CloudSim::add_user_alias(const std::string& name, const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  state_->aliases[lower(name)] = user_code;
}

void CloudSim::add_device(const std::string& device_id, const std::string& secret,
                          const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  const std::string key = upper(device_id);
  if (!state_->devices.count(key)) state_->device_order.push_back(key);
  state_->devices[key] = Device{device_id, secret, user_code};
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
  std::map<std::string, json> out;
  for (const json& doc : pushes(device_id)) {
    if (!doc.is_object()) continue;
    auto acks = doc.find("commandAcks");
    if (acks == doc.end() || !acks->is_object()) continue;
    for (const auto& [id, ack] : acks->items()) out[id] = ack;
  }
  return out;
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

}  // namespace quorvel::testing
