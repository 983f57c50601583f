#pragma once
// Records of the remote server operations of the desktop program: the SSH connection
// settings the interface hands in (RemoteServerConfig) and the four records handed back
// (HostStatus, ProvisionProgress, ProvisionResult, RemoteStopResult). The password and the
// key text are secrets: never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

// The user name of a connection that names none.
inline constexpr std::string_view kDefaultSshUsername = "root";
inline std::string default_ssh_username() { return std::string(kDefaultSshUsername); }

struct RemoteServerConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string username = default_ssh_username();
  std::optional<std::string> password;
  std::optional<std::string> privateKeyPath;     // a key file on this machine
  std::optional<std::string> privateKeyContent;  // the text of a key

  bool operator==(const RemoteServerConfig&) const = default;
};

struct HostStatus {
  bool isOnline = false;
  std::optional<std::string> hostType;
  std::optional<std::string> userCode;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptimeSeconds;

  bool operator==(const HostStatus&) const = default;
};

struct ProvisionProgress {
  std::uint64_t step = 0;
  std::uint64_t totalSteps = 0;
  std::string stepName;
  std::string status;
  std::string message;
  // The provisioning run the event belongs to (written last, only when set).
  std::optional<std::string> runId;

  bool operator==(const ProvisionProgress&) const = default;
};

struct ProvisionResult {
  bool success = false;
  std::string message;
  std::vector<std::string> stepsCompleted;  // in the order they completed
  std::optional<std::string> errorStep;

  bool operator==(const ProvisionResult&) const = default;
};

struct RemoteStopResult {
  bool success = false;
  std::string message;
  bool isActive = false;  // the core's service still reports itself active

  bool operator==(const RemoteStopResult&) const = default;
};

// A JSON object (keys exact, others skipped, a key twice refused) or an array of one to six
// values in declared order. host is required; port (a whole number 0 to 65535, never null)
// defaults to 22; username (a string, never null) to "root"; the other three take a string
// or null.
bool read_value(json::TextReader& in, RemoteServerConfig& config);
bool read_value(json::ValueReader& in, RemoteServerConfig& config);
Result<RemoteServerConfig> read_remote_server_config(const nlohmann::json& value);
Result<RemoteServerConfig> parse_remote_server_config(std::string_view text);

// The status of a remote core from the cloud's engine-status answer: isOnline is `active`
// when a JSON boolean; hostType is `hostType`, or `platform` when `hostType` is absent,
// when that value is a text; version when a text; uptimeSeconds when a whole number not
// below 0; userCode is the code the status was asked for.
HostStatus host_status_from_engine_status(const nlohmann::json& answer,
                                          std::optional<std::string> user_code);

// Compact objects, keys in declared order, absent values as null.
std::string serialize_host_status(const HostStatus& status);
std::string serialize_provision_result(const ProvisionResult& result);
std::string serialize_remote_stop_result(const RemoteStopResult& result);
std::string serialize_provision_progress(const ProvisionProgress& progress);

}  // namespace quorvel::records
