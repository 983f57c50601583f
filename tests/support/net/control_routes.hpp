#pragma once
// What the stand-in programs' control routes share: the control token check, the JSON
// answers and the request's body and query values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/net/script_server.hpp"

namespace quorvel::testing {

inline constexpr const char* kControlTokenHeader = "X-Control-Token";

// Whether the request carries the control token in its X-Control-Token header. The two are
// compared in constant time (as digests, so not even the length shows); an empty token
// admits nobody.
bool control_token_matches(const RecordedRequest& request, std::string_view token);
// The same for the header's value as found (none when the header is absent).
bool control_token_matches(const std::optional<std::string>& given, std::string_view token);

// A fresh token of 32 letters and digits.
std::string random_control_token();

// A JSON answer; {"error": message}; {"success": true}.
ScriptedResponse control_json(int status, const nlohmann::json& body);
ScriptedResponse control_error(int status, std::string message);
ScriptedResponse control_ok();

// The request's body as a JSON object ({} for an empty body); none when it is anything else.
std::optional<nlohmann::json> control_body(const RecordedRequest& request);

// A query value of the request, %XX and "+" decoded; none when the key is absent.
std::optional<std::string> control_param(const RecordedRequest& request, std::string_view key);
// A query string's or form body's key or value with %XX and "+" decoded, as web services
// read them.
std::string form_decode(std::string_view text);

}  // namespace quorvel::testing
