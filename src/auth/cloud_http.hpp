#pragma once
// What every request of the account commands to the vendor's cloud shares: the clients
// (no proxy unless said, the CA bundle setting, no redirects, bounded bodies), the bearer
// and token headers, query values percent-encoded, status texts and JSON reading.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::auth {

// Largest cloud answer the account commands read: an answer is a small JSON document, and
// its body may end up in an error text.
inline constexpr std::uint64_t kCloudBodyLimit = 1ull << 20;

// 10 s per request, no proxy. Error: "Failed to build HTTP client: {cause}".
Result<net::HttpClient> create_http_client();
// 25 s per request, no proxy, for the user-record calls. Same error.
Result<net::HttpClient> create_backend_http_client();
// As create_http_client with another time limit; `system_proxy` lets the environment's
// proxy settings apply (the existence check and the public address fallback use them).
Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total,
                                                        bool system_proxy = false);

// Sets Authorization to "Bearer " and the token: the given one when it is not blank, else
// the saved sign-in token's access token; a "Bearer " prefix already on the token is not
// repeated. Without a usable token the request goes without the header. Never fails.
net::HttpRequest apply_bearer_auth(net::HttpRequest request, std::optional<std::string_view> token);

// True when the token is a cookie pair "name=value": a non-empty name of cookie-name
// characters, a value that is not empty and not made only of "=" (a base64 token's padding),
// and no blank anywhere.
bool is_cookie_pair(std::string_view token);

// The header that carries a saved access token (trimmed): "Cookie" for a cookie pair; else
// "Authorization" with the token when it already begins with "Bearer ", or "Bearer " and
// the token.
std::pair<std::string, std::string> token_header(std::string_view access_token);

// The value percent-encoded as a query value: only A-Z a-z 0-9 - . _ ~ stay as they are.
std::string encode_query_value(std::string_view value);
// Appends "?key=value" or "&key=value", the value percent-encoded.
void append_query(std::string& url, std::string_view key, std::string_view value);

// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(int status);

// The first part of an error text: what comes before the first ": ".
std::string outermost_message(std::string_view error);

// A cloud answer's body as JSON, nesting bounded; the error is the reader's text.
Result<nlohmann::json> parse_json(std::string_view body);

// A JSON request (Content-Type: application/json) with a compact body.
net::HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body);

// A member of an object, or null when `value` is not an object or has no such key.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
// The text of a member when it is a JSON string.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);
// True only when the member is the JSON boolean true.
bool is_true(const nlohmann::json& value, std::string_view key);

// Wall time of `now_ms` as an instant, and that instant moved by whole seconds, held to the
// years 0000 to 9999 so that a huge lifetime from outside never overflows.
records::UtcInstant instant_from_ms(std::int64_t now_ms);
records::UtcInstant seconds_after(records::UtcInstant from, std::int64_t seconds);

}  // namespace quorvel::auth
