#pragma once
// The desktop program's link to its local core: the loopback address (the port is a
// setting), the shared local secret on every request, one time limit per request, and the
// fixed texts for a core that does not answer, refuses or answers garbled. Each call builds
// its clients anew; none goes through a proxy, so the secret never leaves this machine, and
// nothing is sent on a port that another user's program holds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

inline constexpr std::string_view kLogTarget = "quorvel::core_link";

// Where the core is and the clock every pause, time limit and time stamp reads.
struct CoreLink {
  std::uint16_t port = 8765;
  std::shared_ptr<runtime::Clock> clock;
};

// The port setting (core_port) and the system clock.
CoreLink default_core_link();

// "http://127.0.0.1:<port>".
std::string core_base_url(const CoreLink& link);

// A client for 10 s per request (the "standard" client). Error:
// "Failed to build HTTP client: {cause}".
Result<net::HttpClient> create_http_client();
// The same with another time limit per request.
Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total);

// Coroutines take the link by value: a task may outlive its caller's copy.

// One request within `limit`, measured by the client and by the clock (whichever ends it
// first); a request cut off by the clock fails with "HTTP request failed: timed out".
runtime::Task<Result<net::HttpResponse>> send_limited(net::HttpClient client, runtime::Clock& clock,
                                                      net::HttpRequest request, std::chrono::milliseconds limit);

// One request to the core: X-Core-Secret, a JSON body when given. Sent only when the program
// listening on the port belongs to this user (or root); otherwise it fails with nothing sent
// (net::is_peer_owner_refusal) and a warning is logged.
runtime::Task<Result<net::HttpResponse>> send_to_core(CoreLink link, net::HttpClient client,
                                                      std::string method, std::string route,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<std::string> json_body = std::nullopt);

// "Core returned status: 401 Unauthorized" ("<unknown status code>" without a standard phrase).
std::string core_status_error(int status);

// One GET of the route with its own client of `limit`. Errors: "HTTP client error: {cause}",
// `no_answer_text` exactly for a core that gives no answer, the refusal's own text when the
// program on the port belongs to another user (or its owner cannot be found),
// core_status_error, and "JSON parse error: {cause}" for a body that is not JSON (an empty
// body included).
runtime::Task<Result<nlohmann::json>> fetch_core_json(CoreLink link, std::string route,
                                                      std::chrono::milliseconds limit, std::string no_answer_text);

// The body of a 2xx answer of the core, or none for anything else; never an error.
runtime::Task<std::optional<std::string>> try_core_request(CoreLink link, std::string method,
                                                           std::string route, std::chrono::milliseconds limit);

// The core's /api/status object when it answers 2xx with a JSON object; none otherwise.
runtime::Task<std::optional<nlohmann::json>> read_core_status(CoreLink link, net::HttpClient client,
                                                              std::chrono::milliseconds limit);

// True when the core answers /api/status for this very user (its userCode, trimmed, equals
// the user code, ignoring ASCII case; an empty code on either side never matches) and, when
// a device id is given, this very device (its deviceId, likewise). What acts on a user's
// account through the core asks this first.
runtime::Task<bool> core_serves_user(CoreLink link, std::string user_code, std::chrono::milliseconds limit,
                                     std::optional<std::string> device_id = std::nullopt);

// --- small readers shared by the core link's commands -------------------------------------

// Surrounding white space removed.
std::string trimmed(std::string_view text);
// Trimmed and ASCII upper-cased.
std::string normalized_code(std::string_view text);
// Both trimmed texts non-empty and equal, ignoring ASCII case.
bool same_identity(std::string_view a, std::string_view b);
// The text of a member; "" when missing, not text, or `value` not an object.
std::string text_member(const nlohmann::json& value, std::string_view key);
// The query value percent-encoded (only A-Z a-z 0-9 - . _ ~ stay).
std::string query_value(std::string_view value);
// Compact JSON text, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// --- the two status commands ---------------------------------------------------------------

// The core's /api/status answer unchanged; errors of fetch_core_json (3 s, "Core not running").
runtime::Task<Result<nlohmann::json>> check_core_status(CoreLink link);
// The answer when the core gives one (two attempts of 2.5 s, 200 ms apart); else
// {"active": false, "status": "offline"}. Never fails.
runtime::Task<nlohmann::json> check_local_service_status(CoreLink link);

}  // namespace quorvel::core_client
