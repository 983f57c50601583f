#pragma once
// The hand-made path: an install guide (a bash script that installs the core as a service,
// with the user's identity and secrets in its environment file) and a stop guide, written
// to the "guides" folder of the local data folder. The install guide holds secrets: it is
// written 0600 in a 0700 folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::remote_provisioner {

struct InstallGuideInputs {
  std::string user_code;
  std::string device_id;
  std::string api_base;
  std::string language;
  bool is_paper = false;  // the user's choice; missing keys make it paper anyway
  std::string version;
  std::optional<std::string> api_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> auth_token;
  std::string device_secret;
  std::string expected_sha256;  // of the core build the guide downloads
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The guide's text. Errors: the identifier texts ("Invalid user_code (must be …)") and the
// cloud address's.
Result<std::string> build_install_guide(const InstallGuideInputs& in);

// The stop guide's text (Turkish for "TR", English otherwise).
std::string build_stop_guide(std::string_view user_code, std::string_view device_id, std::string_view language);

// The user code reduced for a file name: ASCII letters, digits, "-", "_", at most 64; "user"
// when nothing is left.
std::string guide_file_code(std::string_view user_code);

// Write the guide into the guides folder and give its full path. Error: the file system's.
Result<std::filesystem::path> write_install_guide(const std::string& text, std::string_view user_code);
Result<std::filesystem::path> write_stop_guide(const std::string& text, std::string_view user_code);

// The commands' work, up to the written file's path: the install guide with the named
// user's stored keys (read under the credential lock), the saved sign-in token, the device
// secret and the digest of the build it installs (fetched from the version service).
// Errors: "Guide generation failed: {cause}", "Failed to save guide: {cause}".
runtime::Task<Result<std::string>> generate_vds_install_guide(std::string user_code, std::string device_id,
                                                              std::string language, bool is_paper,
                                                              std::shared_ptr<runtime::AsyncMutex> credentials_lock);
// Error: "Failed to save stop guide: {cause}".
Result<std::string> generate_vds_stop_guide(std::string_view user_code, std::string_view device_id,
                                            std::string_view language);

}  // namespace quorvel::remote_provisioner
