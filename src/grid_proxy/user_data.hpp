#pragma once
// The user's data sets kept in the cloud (tracked assets, settings, saved grid sessions),
// relayed for the interface through the process-wide proxy client. Every request carries
// one Authorization value: the token the page passed, else the saved sign-in's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "runtime/task.hpp"

namespace quorvel::grid_proxy {

enum class DataSet { assets, settings, sessions };

// The largest request body the cloud takes: the platform in front of its functions refuses a
// larger one (413) before any route sees it. A save above it is refused here, unsent.
inline constexpr std::size_t kCloudRequestBodyLimit = 4'500'000;
// The largest answer a load reads: whatever a save could store comes back inside it, with
// room for the members around the document.
inline constexpr std::uint64_t kUserDataAnswerLimit = 5ull << 20;

// The saved sign-in's headers (bearer, device secret of `device_id` or the latest one) with
// the page's token, when it is not empty, as the one Authorization value.
net::HttpRequest with_auth(net::HttpRequest request, std::optional<std::string> token,
                           std::optional<std::string> device_id = std::nullopt);

// "API returned error: 404 Not Found - {body}" for an answer outside 200 to 299.
std::string api_error(const net::HttpResponse& response);

// The member of the answer as text: a JSON string's content, any other value as compact JSON,
// the empty text when the answer is no object or lacks it.
std::string pick_field(const nlohmann::json& answer, std::string_view key);

// GET /api/user?op=quorvel-assets: the answer's `assets`. Errors: "Token is empty",
// "Proxy request failed: {cause}", "API returned error: ...", "Failed to parse response: {cause}".
runtime::Task<Result<std::string>> load_quor_assets(net::HttpClient proxy, std::string user_code, std::string token);

// POST {"<set>": text} to the set's route; "Success" on any 2xx answer. Same errors, and
// "Document too large: {n} bytes to send, the cloud takes at most 4500000" (nothing sent).
runtime::Task<Result<std::string>> save_user_data(net::HttpClient proxy, DataSet set, std::string user_code,
                                                  std::string token, std::string json_text);

// GET /api/user?op=quorvel-settings: the answer's `settings`. No empty-token check.
runtime::Task<Result<std::string>> fetch_user_settings(net::HttpClient proxy, std::string user_code,
                                                       std::optional<std::string> token);

}  // namespace quorvel::grid_proxy
