#pragma once
// The few calls of the core link's commands to the vendor's cloud: its base address from
// get_api_base_url, the cloud's authentication headers, every query value percent-encoded,
// no redirect followed and a time limit on each call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

// base + path + "?" + key=value pairs joined by "&", each value percent-encoded.
std::string cloud_url(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query);

struct CloudCall {
  std::string method = "GET";
  std::string url;
  // The device id for the authentication headers (its device secret); none: no device.
  std::optional<std::string> device_id;
  std::optional<std::string> json_body;
  std::chrono::milliseconds limit{10'000};
};

// The answer as it came (any status), or the HTTP client's error text.
runtime::Task<Result<net::HttpResponse>> send_cloud(net::HttpClient client, runtime::Clock& clock, CloudCall call);

// A usable answer: 2xx and a JSON body; none otherwise.
runtime::Task<std::optional<nlohmann::json>> cloud_json(net::HttpClient client, runtime::Clock& clock, CloudCall call);

// A JSON integer that fits a signed 64-bit value; none for anything else (a decimal, a text,
// an integer above the range, a missing value).
std::optional<std::int64_t> json_as_i64(const nlohmann::json* value);

}  // namespace quorvel::core_client
