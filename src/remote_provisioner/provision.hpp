#pragma once
// The provisioning of a remote Linux server in five steps: SSH connection, server
// detection, dependencies, the core program (its digest checked before it is installed),
// and the service (environment file, systemd unit, start and check). Each step reports
// "running" and then "success" or "error" as the event vds-provision-progress; the first
// failed step ends the run. Runs for the same server wait for each other; every event
// carries the run's id.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/remote_server.hpp"
#include "remote_provisioner/session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::remote_provisioner {

inline constexpr std::uint64_t kTotalSteps = 5;

// The step names, in order.
inline constexpr const char* kStepNames[5] = {"SSH Bağlantısı", "Sunucu Tespiti", "Bağımlılıklar",
                                              "Binary Kurulumu", "Servis Başlatma"};

struct ProvisionInputs {
  records::RemoteServerConfig config;
  std::string user_code;
  std::string device_id;
  std::optional<std::string> api_key;     // the named user's stored keys
  std::optional<std::string> secret_key;
  std::optional<std::string> auth_token;  // the saved sign-in's access token
  std::string language = "TR";
  bool is_paper = false;
  std::string core_version;
  std::string api_base;
};

struct ProvisionServices {
  RemoteTools tools;
  // Sends one progress event to every window; never waits for the interface.
  std::function<void(const records::ProvisionProgress&)> emit;
  // The device secret of a device id (load_device_secret when unset).
  std::function<std::optional<std::string>(const std::string& device_id)> device_secret;
};

// The flow. An error only when an input check fails before step 1; a failed step is a
// ProvisionResult with success false.
runtime::Task<Result<records::ProvisionResult>> provision_remote_linux_server(ProvisionInputs inputs,
                                                                              ProvisionServices services);

// Logs the step ("🔄 [VDS Provision Progress] Step …") and sends it.
void emit_provision_progress(const std::function<void(const records::ProvisionProgress&)>& emit,
                             const records::ProvisionProgress& progress);

// The command's own part: the cloud address, the version, the named user's stored keys
// (read under the credential lock), the saved sign-in token, then the flow. Error:
// "Provisioning failed: {cause}".
struct ProvisionRequest {
  records::RemoteServerConfig config;
  std::string user_code;
  std::string device_id;
  std::optional<std::string> language;
  std::optional<bool> is_paper;
};
runtime::Task<Result<records::ProvisionResult>> provision_remote_vds_server(
    ProvisionRequest request, ProvisionServices services, std::shared_ptr<runtime::AsyncMutex> credentials_lock);

// What step 2 decides from the scripts' outputs (for tests of the rules).
std::string system_label_of(std::string_view os_text);
// The active user of the detection output: none when no service runs; "UNKNOWN" when one
// runs for a user that could not be read. Error: the output has no marker line.
Result<std::optional<std::string>> active_user_of(std::string_view detection_output);

// The environment file and the unit of step 5 (for tests and the guide's unit).
struct ServiceValues {
  std::string api_key, secret_key, auth_token, device_secret;
  std::string user_code, device_id, api_base, language;
  std::string ssh_user;
  bool paper = true;
};
std::string build_env_file(const ServiceValues& values);
std::string build_unit_file(const ServiceValues& values);

// The expected digest of the core build from the version service, with the release
// signature checked where the service gives one. The reason text when there is none.
struct ExpectedDigest {
  std::string sha256;
  bool signature_checked = false;
};
runtime::Task<Result<ExpectedDigest>> fetch_expected_digest(std::string api_base, std::string version);

// "quorvel-core-linux-amd64-v{version}" and its download address under the base.
std::string core_build_file_name(std::string_view version);
std::string core_download_url(std::string_view api_base, std::string_view version);

}  // namespace quorvel::remote_provisioner
