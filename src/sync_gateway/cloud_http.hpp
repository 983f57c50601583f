#pragma once
// What every request of the core to the vendor's cloud shares: query values inserted
// percent-encoded, the HTTP clients with their time-outs, the status text of an API error,
// and the reading of an answer as JSON with a nesting limit.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvel::sync_gateway {

// Log target of the cloud sync module.
inline constexpr std::string_view kLogTarget = "quorvel_lib::sync_gateway";

// Appends "&key=value" (or "?key=value" for the first parameter when `first`) with the
// value percent-encoded: only A-Z a-z 0-9 - . _ ~ stay as they are, so no outside text
// (a user code, a device id, a version) can add a parameter or change the path.
void append_query(std::string& url, std::string_view key, std::string_view value);
// The value percent-encoded as append_query writes it.
std::string encode_query_value(std::string_view value);

// "404 Not Found": the number and the standard reason phrase (the number alone when the
// status has none).
std::string status_text(int status);

// What an error text carries of a cloud answer's body, at most: an answer can be 64 MiB of
// anything, and error texts end up on the console and in the log.
inline constexpr std::size_t kErrorBodyExcerptBytes = 200;

// The first `max_bytes` bytes of an answer body for an error text (never cutting a UTF-8
// character), "…" after it when more followed. Control characters (C0, DEL, C1), bytes that
// are not UTF-8 and the backslash are escaped (\n, \r, \t, \\, \xHH, \u0085), so a body
// can neither break a log line nor forge one.
std::string excerpt_body(std::string_view body, std::size_t max_bytes = kErrorBodyExcerptBytes);

// Options of a cloud HTTP client: the given time-outs, the CA bundle setting, no proxy
// (environment proxies are ignored), everything else the client's defaults.
net::HttpClientOptions cloud_client_options(std::chrono::milliseconds total_timeout,
                                            std::optional<std::chrono::milliseconds> connect_timeout =
                                                std::nullopt);

// A client on the process-wide network thread.
Result<net::HttpClient> build_cloud_client(const net::HttpClientOptions& options);
// The client, or one with the default options (and the CA bundle) when it cannot be built.
net::HttpClient build_cloud_client_or_default(const net::HttpClientOptions& options);

// Nesting deeper than this in a cloud answer fails the read: a hostile or broken answer can
// never exhaust the stack.
inline constexpr int kCloudAnswerMaxDepth = 128;

// A cloud answer's body as JSON, through the JSON module's depth-limited reader; the error
// is the reader's text ("expected value at line 1 column 1").
Result<nlohmann::json> parse_cloud_json(std::string_view body);

}  // namespace quorvel::sync_gateway
