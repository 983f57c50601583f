#pragma once
// The core's client of the vendor's cloud sync service. The core's start-up creates one
// SyncGateway and shares it with every task that talks to the service: it pushes JSON
// documents (the state snapshot and the other documents pushed the same way), sends
// heartbeats, saves and loads the user's symbol lists and registers the device.
//
// Its requests keep no state beyond the client's connection pool and take no lock: any
// number of tasks may run them at once. It neither retries nor logs; callers log the error
// texts, and the pushers that repeat pause after the cloud failed (push_backoff.hpp). Pushes
// that may be lost go through the gateway's bounded lane (push_lane.hpp). Every value
// inserted in an address is percent-encoded (cloud_http.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/push_backoff.hpp"
#include "sync_gateway/push_lane.hpp"

namespace quorvel::sync_gateway {

// The core's own version, as it reports it to the cloud.
inline constexpr std::string_view kCoreVersion = "12.1.4";

struct SyncGateway {
  std::string base_url;  // no trailing slash
  net::HttpClient client;
  // The bounded lane of the pushes that a later push carries again (push_lane.hpp).
  std::shared_ptr<PushLane> lane = std::make_shared<PushLane>();
};

// The gateway client's settings: 15 s for a whole request, 8 s to connect, idle pooled
// connections closed after 90 s, TCP keep-alive after 30 s of silence, at most 10 idle
// connections kept; the CA bundle setting; no proxy.
net::HttpClientOptions gateway_client_options();

// The base address through get_api_base_url (explicit address, else API_URL, accepted only
// for the vendor's hosts over https, else the built-in default) and the client. `options`
// replaces the client's settings (tests). Fails only when the client cannot be built:
// "Failed to create SyncGateway HTTP client: <cause>".
Result<std::shared_ptr<SyncGateway>> create_sync_gateway(
    std::optional<std::string_view> base_url = std::nullopt,
    std::optional<net::HttpClientOptions> options = std::nullopt);

// POST /api/sync?op=push&deviceId=<device id>[&userCode=<code>] with the document as compact
// JSON. The user code is the document's "userCode" when it has one (used only when it is a
// text), else miniState.userCode when that is a text; trimmed, left out when blank.
// Errors: "Push request failed: <cause>", "Push API error (<status>): <body>".
runtime::Task<Status> push_mini_state(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                      nlohmann::json document);

// The same push for a document already written as compact JSON text, with the user code its
// writer took from it (trimmed; left out when blank).
runtime::Task<Status> push_document(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                    std::string user_code, std::string body);

// The two pushes with the answer's HTTP status beside the outcome (0: no answer), for the
// pushers that pause after a failure of the cloud (push_backoff.hpp).
runtime::Task<PushOutcome> push_mini_state_outcome(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                   nlohmann::json document);
runtime::Task<PushOutcome> push_document_outcome(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                 std::string user_code, std::string body);

// A state document the next one of its kind carries again, pushed at once unless the
// gateway's pause after failures of the cloud is in force (the lane's, push_lane.hpp): then
// nothing is sent and the outcome is kPushPausedError. The answer counts for that pause.
inline constexpr std::string_view kPushPausedError = "Push skipped: the cloud failed, pausing";
runtime::Task<PushOutcome> push_mini_state_paced(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                 nlohmann::json document);

// POST /api/sync?op=heartbeat&userCode=&hostType=&status=&deviceId=&version=&coreVersion=,
// every value trimmed; the one version fills both version and coreVersion. No body.
// Errors: "Heartbeat request failed: <cause>", "Heartbeat API error (<status>): <body>".
runtime::Task<Status> send_heartbeat(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                     std::string host_type, std::string status,
                                     std::string device_id, std::string version);
runtime::Task<PushOutcome> send_heartbeat_outcome(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                                  std::string host_type, std::string status,
                                                  std::string device_id, std::string version);

// POST /api/user?op=quorvel-assets&userCode=<code>[&deviceId=<trimmed id>] with the body
// {"assets": "<assets text>"} (the document travels as text). Headers: the shared cloud
// headers for the device id, then Authorization "Bearer <token>" when the token is not
// empty, then x-device-id when the trimmed device id is not empty.
// Errors: "Save assets failed: <cause>", "Save assets API error (<status>): <body>".
runtime::Task<Status> save_assets(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                  std::optional<std::string> device_id, std::string token,
                                  std::string assets);

// GET /api/user?op=quorvel-assets&userCode=<code>[&deviceId=<trimmed id>], headers as
// save_assets (the token trimmed). The answer's "assets": a text is read as JSON (an empty
// object when it is not JSON), any other value (null included) as it is; no "assets" gives
// none. Errors: "Load assets failed: <cause>", "Failed to parse assets response: <cause>",
// "Assets API error (<status>): <body>".
runtime::Task<Result<std::optional<nlohmann::json>>> load_assets(
    std::shared_ptr<SyncGateway> gateway, std::optional<std::string> token, std::string device_id,
    std::string user_code);

// The same request with the answer's form kept apart: no "assets", a document (null
// included), or an "assets" text that is not JSON (which load_assets turns into an empty
// object). The start-up keeps its previous list rather than take such a text for a document.
struct AssetsAnswer {
  enum class Form { absent, document, unreadable_text };
  Form form = Form::absent;
  nlohmann::json document;  // the document; null for the other forms
};
runtime::Task<Result<AssetsAnswer>> load_assets_answer(std::shared_ptr<SyncGateway> gateway,
                                                       std::optional<std::string> token,
                                                       std::string device_id, std::string user_code);

// The registration document of a device (keys in byte order): activePlatform, coreLastSeen,
// hostType, lastSeen, operatingMode, platform, status, timestamp, userCode, vdsModeEnabled,
// version. VDS mode when `mode` equals "vds" in any letter case.
nlohmann::json registration_document(std::string_view user_code, std::string_view mode,
                                     std::int64_t now_ms);

// Pushes the registration document under the device id; the push's error is its error.
runtime::Task<Status> register_device(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                      std::string user_code, std::string mode, std::int64_t now_ms);

// "VDS" when the mode equals "vds" ignoring ASCII case, else "LOCAL".
std::string host_type_for_mode(std::string_view mode);

}  // namespace quorvel::sync_gateway
