#pragma once
// A loopback stand-in for the vendor's cloud service, for tests and local trials: HTTPS with
// the test CA, the cloud's own routes and query names, the identity headers checked, every
// request recorded, documents kept per user and device, a command queue per device and
// poller (the poll's `source`: the core's and the desktop's queues are apart), and scripted
// faults (statuses, late or slow answers, bodies that are not JSON, dropped connections).
//
// Routes (the operation names of the request log in brackets):
//   GET  /api/user?userCode=                               [userLookup]
//   GET  /api/sync?op=getDeviceIdByUser&userCode=          [getDeviceIdByUser]
//   POST /api/sync?op=push&deviceId=[&userCode=]           [push]
//   POST /api/sync?op=heartbeat&userCode=&hostType=&status=&deviceId=&version=&coreVersion=
//                                                           [heartbeat]
//   GET  /api/sync?op=pollCommands&deviceId=&source=        [pollCommands]
//   POST /api/sync?op=sendOpportunitySummaryPush&deviceId=[&userCode=]  [sendOpportunitySummaryPush]
//   GET  /api/user?op=quorvel-settings&userCode=[&deviceId=]            [settingsGet]
//   POST /api/user?op=quorvel-settings&userCode=[&deviceId=]            [settingsPost]
//   GET  /api/user?op=quorvel-assets&userCode=[&deviceId=]              [assetsGet]
//   POST /api/user?op=quorvel-assets&userCode=[&deviceId=]              [assetsPost]
//   POST /api/user?op=update-status[&userCode=]  answers oldIpAddress    [updateStatus]
//   POST /api/auth?op=login    {username, password}                     [authLogin]
//   POST /api/auth?op=refresh  {refresh_token}                          [authRefresh]
//   POST /api/user?op=login    {userCode, password[, validateOnly, checkInactive]}  [userLogin]
//   GET  /api/user?op=info&userCode=[&startupData=true | &checkOnly=true (no credentials)]
//                                                                       [userInfo]
//   POST /api/user?op=update[&userCode=]  {userCode, email, currentPassword[, password]}
//                                                                       [userUpdate]
//   POST /api/user?op=register  {userCode, userName, password, email, refKod, ...}  [register]
//   GET  /api/user?op=check-ref&refKod=                                  [checkRef]
//   GET  /api/user?op=check-unique&field=UserName|Email|BinanceTRX&value=  [checkUnique]
//   POST /api/user?op=update-trx  {userCode, binanceTrx}                  [updateTrx]
//   POST /api/user?op=prepare-uninstall  {userCode, deviceId}           [prepareUninstall]
//   GET  /api/sync?op=engineStatus&userCode=                            [engineStatus]
//        (the engine as the user's last heartbeat shows it, or a scripted answer)
//   GET  /api/sync?op=pull&deviceId=                                    [pull]
//        ({"data": the device's last pushed document or null}, or a scripted snapshot)
//   POST /api/sync?op=command&deviceId=  {cmd, payload, timestamp}     [command]
//        (queued for the device's core, as the panel's commands are)
//   POST /api/user?op=verify-email               {userCode, otp}         [verifyEmail]
//   POST /api/user?op=resend-email-otp           {userCode}              [resendEmailOtp]
//   POST /api/user?op=change-verification-email  {userCode, email}       [changeVerificationEmail]
//        (bearer: the user's pending verification token or a sign-in token of that user)
//   GET  /api/app/check-version?[userCode=&]currentVersion=[&file=&_t=]  [checkVersion]
//   HEAD/GET /downloads/<file> (Range "bytes=a-b" answered 206; a file never added is the
//            server's plain 404 and is not in this log)                  [download]
//   GET  /version.json, GET / (the web site's home page)                [versionFile, homePage]
//   GET|POST /api/user?op=grid-sessions&userCode=  {sessions: text}    [gridSessionsGet, gridSessionsPost]
//   GET  /api/sync?op=ensureDeviceId&userCode=&language=[&deviceId=]   [ensureDeviceId]
//        the named device (registered for the user when new) or the user's latest one, a new
//        one when the user has none: {success, deviceId, deviceSecret, created}
//   POST /api/sync?op=regenerateDeviceId&userCode=[&newDeviceId=]      [regenerateDeviceId]
//        the user's devices replaced by the new id (409 when taken): {success, deviceId,
//        deviceSecret, oldDeviceId}
//   POST /api/sync?op=setController&userCode=&controller=&deviceId=    [setController]
//   GET  /api/sync?op=getController&deviceId=                          [getController]
//   POST /api/sync?op=migrateUserDevice&deviceId=  {JSON object}       [migrateUserDevice]
//   POST /api/sync?op=<custom>&deviceId=  {JSON object}: the push ops accepted with
//        accept_custom_push_op                                         [customPush]
//   POST /api/email?op=send  {to, subject, body, isHtml[, attachments: [{filename, content}]]}
//        kept in the mailbox                                           [emailSend]
//   /control/... : the local control routes of the quorvel-cloud-sim program (X-Control-Token);
//                  the request log they hand out masks credentials, cookies, passwords and
//                  refresh tokens
//
// Accounts sign in with their password, which only the stand-in knows: a wrong one is 401
// (code INVALID_CREDENTIALS), the fifth wrong one in a row locks the account (429,
// ACCOUNT_LOCKED, also for the right password afterwards, until unlock_account), an unknown
// user is 404, an account whose e-mail address is not verified gets 403 EMAIL_NOT_VERIFIED
// with its verificationToken, an inactive one 403 ACCOUNT_INACTIVE. A sign-in issues a fresh
// access token (accepted as a bearer token, or as a cookie when it is a name=value pair) and
// a refresh token; an expired refresh token is refused 401 REFRESH_TOKEN_EXPIRED. A password
// or e-mail change needs the current password; passwords are 8 digits.
//
// What it refuses, as a strict service would: a request body over the platform's limit (413,
// "Request Entity Too Large", before anything else; the control routes excepted), a missing
// or unknown bearer token and no
// matching device secret (401), a command poll without both the token and the device's
// secret (401), a device secret that does not belong to the named device or
// a user's data asked for under another user (403), a device it does not know where the
// device must exist (404), an x-device-id header naming another
// device than the query (400), missing query values (400), bodies that are not the JSON the
// route takes (400; the assets document must travel as text, the settings document as an
// object or its JSON text), a wrong method (405), an
// unknown op (400). Query values are decoded as such services decode them: %XX, and "+" as
// a blank. Of two Authorization headers the first counts (Node's rule).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/script_server.hpp"

namespace quorvel::testing {

enum class CloudOp {
  user_lookup,
  device_lookup,  // getDeviceIdByUser
  push,
  heartbeat,
  poll_commands,
  summary_push,  // sendOpportunitySummaryPush
  settings_get,
  settings_post,
  assets_get,
  assets_post,
  update_status,
  prepare_uninstall,
  engine_status,
  pull,
  remote_command,  // op=command
  verify_email,
  resend_email_otp,
  change_verification_email,
  auth_login,     // /api/auth?op=login
  auth_refresh,   // /api/auth?op=refresh
  user_login,     // /api/user?op=login
  user_info,      // /api/user?op=info
  user_update,    // /api/user?op=update
  user_register,  // /api/user?op=register
  check_ref,
  check_unique,
  update_trx,
  check_version,
  download,
  version_file,
  home_page,
  control,
  grid_sessions_get,
  grid_sessions_post,
  ensure_device,      // ensureDeviceId
  regenerate_device,  // regenerateDeviceId
  set_controller,
  get_controller,
  migrate_device,  // migrateUserDevice
  custom_push,     // an op accepted with accept_custom_push_op
  email_send,      // /api/email?op=send
  unknown,
};

// The names used in the request log and the control routes ("push", "pollCommands", ...).
std::string_view cloud_op_name(CloudOp op);
std::optional<CloudOp> cloud_op_from_name(std::string_view name);

// One request as the stand-in saw and answered it.
struct CloudRequest {
  CloudOp op = CloudOp::unknown;
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::map<std::string, std::string> params;  // decoded; a repeated key keeps its first value
  std::vector<std::string> repeated_keys;     // keys that came more than once
  HeaderList headers;
  std::string body;
  int status = 0;         // what it answered (0: dropped)
  std::string refusal;    // why it refused, empty when it served the request
  std::string user_code;  // the user the credentials belong to, when they were accepted
  std::int64_t received_at_us = 0;  // wall clock (µs since the epoch) when the request was whole

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> param(const std::string& key) const;
  nlohmann::json json_body() const;  // null when the body is not JSON
};

// A scripted misbehaviour for the next `count` requests of an operation (unknown: any).
struct CloudFault {
  std::optional<CloudOp> op;
  std::optional<std::string> method;  // only requests of this method ("GET", "HEAD"); unset: any
  int count = 1;
  std::optional<ScriptedResponse> response;  // replaces the answer
  std::chrono::milliseconds delay{0};        // the real answer, late
  std::size_t body_chunk = 0;                // the real answer in slow slices
  std::chrono::milliseconds body_chunk_interval{0};
  bool drop = false;                         // close the connection without answering
  // The request is served (stored, queued, dequeued) before the fault applies.
  bool after_processing = false;

  CloudFault on(CloudOp o) const;
  CloudFault for_method(std::string m) const;
  CloudFault times(int n) const;
  CloudFault processed() const;

  static CloudFault status(int http_status, std::string body = "{\"error\":\"Simulated failure\"}");
  static CloudFault not_json(int http_status = 200);  // an HTML page where JSON belongs
  static CloudFault delayed(std::chrono::milliseconds delay);
  static CloudFault slow_body(std::size_t chunk, std::chrono::milliseconds interval);
  static CloudFault dropped();
};

// A device as the stand-in keeps it.
struct CloudDevice {
  std::string device_id;
  std::string secret;
  std::string user_code;
  std::optional<std::string> controller;
};

// A mail the send route accepted.
struct CloudMail {
  std::string user_code;  // whose credentials sent it
  std::string to, subject, body;
  bool is_html = false;
  std::vector<std::pair<std::string, std::string>> attachments;  // filename, content
};

struct CloudHeartbeat {
  std::string user_code, host_type, status, device_id, version, core_version;
  std::int64_t received_ms = 0;  // wall clock when it came
};

struct CloudVersions {
  std::optional<std::string> current_version;  // unset: the caller's currentVersion
  std::string latest_version = "12.1.4";
  std::string min_version = "12.1.4";
  std::optional<std::string> sha256;
  std::map<std::string, std::string> sha256_map;
  std::optional<std::string> sig;
  std::map<std::string, std::string> sig_map;
};

// An account whose e-mail address awaits its one-time code.
struct CloudEmailVerification {
  std::string user_code;
  std::string verification_token;  // accepted as the bearer token of the three routes
  std::string otp;
  std::string email;
  bool verified = false;
  int codes_sent = 1;  // the first at registration, one more per resend
};

// A user account with everything the sign-in and user-record routes read and change.
struct CloudAccount {
  std::string user_code;
  std::string password;  // 8 digits
  std::string user_name;
  std::string email;
  std::optional<std::string> binance_trx;
  std::optional<std::string> user_mode;
  std::string ref_kod;  // the account's own reference code; empty: its user code
  bool is_active = true;
  bool is_allowed = true;
  bool is_api_key = false;
  bool email_verified = true;
  std::string created_at = "2024-01-15T10:30:00.123Z";
  std::optional<std::string> api_saved_at;
  std::string password_hash = "$2b$12$standin.hash.never.a.real.one.................";
  std::optional<std::string> ip_address;  // the last one reported
  // The session of the last sign-in reported (update-status with isActive true): the machine
  // that signed in, its device and when; it ends when that machine reports isActive false.
  std::optional<std::string> machine_id;
  std::optional<std::string> session_device_id;
  std::optional<std::string> last_login_at;
  bool session_active = false;
  int failed_logins = 0;                  // wrong passwords in a row
  bool locked = false;
};

// The most a request body may hold: the platform in front of the cloud's functions refuses
// a larger one with 413 before any route sees it (4.5 MB).
inline constexpr std::size_t kCloudMaxBodyBytes = 4'500'000;

struct CloudSimOptions {
  bool tls = true;
  std::size_t max_body_bytes = kCloudMaxBodyBytes;
  std::size_t threads = 2;
  bool require_auth = true;  // false: anonymous requests are served too
  // The control routes' token; empty: a random one (control_token()).
  std::string control_token;
};

class CloudSim {
 public:
  using Options = CloudSimOptions;

  CloudSim();
  explicit CloudSim(Options options);
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  // --- Addresses ---------------------------------------------------------------------------
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::uint16_t port() const;
  std::filesystem::path ca_file() const;
  // QUORVEL_CLOUD_URL (the cloud address setting) and QUORVEL_CA_BUNDLE.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  ScriptServer& server();
  const std::string& control_token() const;

  // --- Accounts ----------------------------------------------------------------------------
  // A user and a bearer token that signs in as that user (a user may have several tokens).
  void add_user(const std::string& user_code, const std::string& token);
  // A name the identity lookup maps to the user's code ("alice" -> "USR1").
  void add_user_alias(const std::string& name, const std::string& user_code);
  // The user's name as the user lookup answers it ("userName").
  void set_user_name(const std::string& user_code, const std::string& name);
  // A device of a user with its secret (empty: a device without a secret).
  void add_device(const std::string& device_id, const std::string& secret, const std::string& user_code);
  void set_require_auth(bool required);
  // The body limit of the cloud's routes (kCloudMaxBodyBytes by default).
  void set_max_body_bytes(std::size_t limit);
  // An account in the state that registration leaves it: e-mail not verified yet.
  void add_email_verification(CloudEmailVerification pending);
  std::optional<CloudEmailVerification> email_verification(const std::string& user_code) const;
  // An account that signs in with its password (its user code is added as a user).
  void add_account(CloudAccount account);
  std::optional<CloudAccount> account(const std::string& user_code) const;
  void unlock_account(const std::string& user_code);
  // Every refresh token issued to the user so far is refused as expired from now on.
  void expire_refresh_tokens(const std::string& user_code);
  // The refresh tokens issued to the user, oldest first.
  std::vector<std::string> refresh_tokens(const std::string& user_code) const;
  // A sign-in token of the user as the cloud would issue it ("name=value" cookie pairs too).
  void add_token(const std::string& user_code, const std::string& token);

  // --- Documents ---------------------------------------------------------------------------
  // The user's settings as the settings route answers them: {"settings": <value>} (a text
  // value travels as text).
  void set_settings(const std::string& user_code, nlohmann::json settings);
  std::optional<nlohmann::json> settings(const std::string& user_code) const;
  void set_assets(const std::string& user_code, nlohmann::json assets);  // text or any value
  std::optional<nlohmann::json> assets(const std::string& user_code) const;
  // Documents pushed under a device, oldest first.
  std::vector<nlohmann::json> pushes(const std::string& device_id) const;
  std::vector<CloudHeartbeat> heartbeats() const;
  std::vector<nlohmann::json> status_updates() const;
  std::vector<nlohmann::json> summary_pushes(const std::string& device_id) const;

  // The grid sessions document the user saved (its text), when any.
  std::optional<nlohmann::json> grid_sessions(const std::string& user_code) const;
  std::optional<CloudDevice> device(const std::string& device_id) const;
  // The devices of a user, oldest first.
  std::vector<CloudDevice> devices_of(const std::string& user_code) const;
  // A sync push operation the cloud takes besides its own ("pushOrders").
  void accept_custom_push_op(const std::string& op);
  // Documents pushed to the device under a custom op, or migrated to it, oldest first.
  std::vector<nlohmann::json> custom_pushes(const std::string& device_id, const std::string& op) const;
  // The mails the send route accepted, oldest first.
  std::vector<CloudMail> mailbox() const;

  // --- Commands ----------------------------------------------------------------------------
  // Queued for the device and poller (the poll's "source": "core", "desktop", "launcher"; a
  // poll without one is the core's); each poll hands out (and removes) everything queued for
  // its own source only.
  void queue_command(const std::string& device_id, nlohmann::json command, const std::string& source = "core");
  std::size_t queued_commands(const std::string& device_id, const std::string& source = "core") const;
  // The command acknowledgements that reached the device's documents (the "commandAcks" of
  // every push, an immediate acknowledgement or a snapshot): id -> the latest one.
  std::map<std::string, nlohmann::json> command_acks(const std::string& device_id) const;
  // Commands that came through op=command, per device, oldest first (they are queued for the
  // device's core as well).
  std::vector<nlohmann::json> remote_commands(const std::string& device_id) const;
  // The engine status answer for a user instead of the one its heartbeats give; none: back
  // to the heartbeats.
  void set_engine_status(const std::string& user_code, std::optional<nlohmann::json> answer);
  // The whole pull answer for a device instead of {"data": its last push}; none: back to that.
  void set_snapshot(const std::string& device_id, std::optional<nlohmann::json> answer);
  // The prepare-uninstall bodies served, each with the receiptToken handed out.
  std::vector<nlohmann::json> prepared_uninstalls() const;
  // The mobile panel's presence as polls report it (pwaActive, pwaLastSeen).
  void set_pwa_active(const std::string& device_id, bool active);

  // --- Versions and downloads --------------------------------------------------------------
  void set_versions(CloudVersions versions);
  void add_download(const std::string& file_name, std::string bytes,
                    std::string content_type = "application/octet-stream");
  void set_published_version(std::string version);  // /version.json
  void set_home_page(std::string html);

  // --- Log and faults ----------------------------------------------------------------------
  std::vector<CloudRequest> requests() const;
  std::vector<CloudRequest> requests(CloudOp op) const;
  std::size_t request_count(std::optional<CloudOp> op = std::nullopt) const;
  void clear_requests();
  void script_fault(CloudFault fault);
  void clear_faults();
  std::size_t pending_faults() const;
  // Requests of the operation wait, unanswered, until release_requests() (a push held in
  // flight for as long as a test needs); requests_held() counts those waiting now.
  void hold_requests(CloudOp op);
  void release_requests();
  std::size_t requests_held() const;

  // Documents, queues, faults and the log back to empty; accounts, versions and downloads stay.
  void reset();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
