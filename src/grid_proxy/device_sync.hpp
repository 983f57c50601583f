#pragma once
// The device's identity in the cloud (its id and the secret issued for it), the panel that
// controls it, and the relay of the interface's device sync requests. The relay hands the
// cloud's answers back as text; of them it reads only a device id and its secret, which it
// keeps in the device-secret store so that both programs send it later.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"

namespace quorvel::grid_proxy {

// Whether an answer that names no device id may be kept under the id the request named.
enum class SecretOwner { answer_only, answer_or_request };

// Keeps the answer's device secret. Only a JSON object with a non-blank `deviceSecret`
// counts. The secret belongs to the answer's `deviceId` (trimmed); without one, to the
// request's id when `owner` allows it. An answer naming another device than the request
// stores nothing, so a stray answer never replaces this device's latest secret. True when
// a secret was stored.
bool capture_device_secret(std::string_view answer_body, std::optional<std::string> requested_id,
                           SecretOwner owner);

// GET /api/sync?op=getDeviceIdByUser: the registered id, trimmed; none for a missing, blank
// or "null" one. Errors: "Proxy get device id failed: {cause}", "API returned error: ...",
// "Failed to parse response JSON: {cause}".
runtime::Task<Result<std::optional<std::string>>> get_device_id(net::HttpClient proxy, std::string user_code);

// POST /api/sync?op=setController with the trimmed values; the answer text.
runtime::Task<Result<std::string>> set_controller(std::string user_code, std::string controller,
                                                  std::string device_id);

// GET /api/sync?op=ensureDeviceId; keeps the answer's secret. "UserCode required" for a
// blank user code; language upper-cased, "TR" when blank.
runtime::Task<Result<std::string>> ensure_device_id(std::optional<std::string> user_code,
                                                    std::optional<std::string> device_id,
                                                    std::optional<std::string> language);

// POST /api/sync?op=regenerateDeviceId[&newDeviceId=]; keeps the answer's secret.
runtime::Task<Result<std::string>> regenerate_device_id(std::optional<std::string> user_code,
                                                        std::optional<std::string> new_device_id);

// GET /api/sync?op=pollCommands&deviceId=&source=desktop: the answer text. Errors:
// "Proxy poll failed: {cause}", "API returned error: ...".
runtime::Task<Result<std::string>> poll_commands(net::HttpClient proxy, std::string device_id);

// POST the caller's JSON text to /api/sync?op={op}&deviceId=; the answer text, "Success"
// for a blank one; keeps a device secret of the answer. `failure_prefix` names the command
// in a transport failure ("Proxy push failed: ").
runtime::Task<Result<std::string>> push(net::HttpClient proxy, std::string op, std::string device_id,
                                        std::string body_json, std::string failure_prefix);

// Device sync records are permanent: logs the request and answers "Preserved".
std::string preserve_device_record(const std::string& device_id, const std::optional<std::string>& user_code);

}  // namespace quorvel::grid_proxy
