#pragma once
// The HTTP helpers the desktop program's commands share: the two clients (no proxy of any
// kind: the bearer token and device secret go only where the program sends them), the
// bearer header, and the race of public services for the machine's public address.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

// A query value percent-encoded: every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX.
std::string encode_query_value(std::string_view value);

// 10 s per request. Error: "Failed to build HTTP client: {cause}".
Result<net::HttpClient> create_http_client();

// 25 s per request, for the account record calls. Error: "Failed to build HTTP client: {cause}".
Result<net::HttpClient> create_backend_http_client();

// A client as create_http_client builds it, with another time limit (the public address
// lookup uses 5 s).
Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total);

// Sets Authorization to "Bearer " and the token: the given one when it is not blank, else
// the saved sign-in token's access token; a "Bearer " prefix already on the token is not
// repeated. Without a usable token the request goes without the header. Never fails.
net::HttpRequest apply_bearer_auth(net::HttpRequest request, std::optional<std::string_view> token);

enum class PublicIpSource { echo_a, echo_b, cdn_trace };

struct PublicIpAnswer {
  PublicIpSource source = PublicIpSource::echo_a;
  std::optional<std::string> answer;  // none when that request failed
};

// The value of the first "ip=" line of a trace page (a carriage return before the line feed
// dropped); none without one.
std::optional<std::string> read_trace_ip(std::string_view body);

// Races the two echo services and the trace page; the first to finish decides, the other
// two are cancelled.
runtime::Task<PublicIpAnswer> get_public_ip(net::HttpClient client);

// The answer trimmed, when it is a dotted IPv4 address of at most 15 characters, in its
// standard form; else none.
std::optional<std::string> accept_public_ipv4(const std::optional<std::string>& answer);

}  // namespace quorvel::desktop
