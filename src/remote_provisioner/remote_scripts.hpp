#pragma once
// The bash scripts the provisioning, the stop and the guides run on a server. Every value
// placed into a script has passed the module's checks (identifiers, the cloud address, a
// digest, Base64 text), so none of them can change what a script does. Scripts report their
// outcome by a marker line and their exit status; callers read both.

#include <string>
#include <string_view>

namespace quorvel::remote_provisioner {

// The 20 service commands of the sudoers drop-in, joined by ", ".
std::string sudoers_command_list();

// Step 2: the system's name, and the core service already running with its user code.
std::string system_query_script();
std::string service_detection_script();
// Step 3: curl, wget and the certificate store with the server's package manager; the
// install's first privileged step, so it alone checks the stored sudo password (only
// kSudoPasswordRefused when sudo refuses it).
std::string dependency_script();
// Step 4: the server downloads the core build and installs it when its digest matches.
std::string server_download_script(std::string_view target_user, std::string_view url, std::string_view expected_sha);
// Step 4, after the upload: the uploaded file is installed when its digest matches.
std::string upload_install_script(std::string_view target_user, std::string_view upload_path,
                                  std::string_view expected_sha);
// Step 5: the environment file (Base64 of its text) as /opt/quorvel/.env, 0600 throughout.
std::string env_file_script(std::string_view target_user, std::string_view env_base64);
// Step 5: the unit (Base64 of its text), the sudoers drop-in, the restart and the check.
std::string service_script(std::string_view target_user, std::string_view unit_base64);
// The stop: the service stopped, then every process running the installed core ended (one
// started outside the service too) and looked for again; the stop marker written; then
// "CORE_PROCESSES_LEFT:<pids>" when one still runs, and the service's state
// ("SERVICE_STATUS:ACTIVE" / "SERVICE_STATUS:INACTIVE"). Runs after build_sudo_preamble;
// when sudo refuses the stored password it prints kSudoPasswordRefused first and runs its
// privileged steps with `sudo -n` (what the install's sudoers drop-in allows still runs).
std::string stop_script();

inline constexpr std::string_view kCoreProcessesLeft = "CORE_PROCESSES_LEFT:";
// A script's line when sudo refused the stored password (build_sudo_preamble's
// sudo_password_refused).
inline constexpr std::string_view kSudoPasswordRefused = "SUDO_PASSWORD_REFUSED";
// The reason the stop and the install give for it.
inline constexpr std::string_view kSudoPasswordRefusedText =
    "kayıtlı sudo parolası sunucu tarafından reddedildi, sunucu bilgilerindeki parolayı güncelleyin";

// The shell function file_sha256 FILE: the file's SHA-256 in lower case with the first of
// sha256sum, shasum and openssl the server has (empty without one).
std::string digest_function_script();

// Marker lines.
inline constexpr std::string_view kServiceActive = "QUORVEL_SERVICE_ACTIVE";
inline constexpr std::string_view kServiceFailed = "QUORVEL_SERVICE_FAILED";
inline constexpr std::string_view kJournalHeading = "=== JOURNAL LOGS ===";

}  // namespace quorvel::remote_provisioner
