#pragma once
// The shared local secret with which the desktop program authenticates to the core's
// local interface (X-Core-Secret). Both programs obtain it the same way: CORE_IPC_SECRET
// (at least 32 bytes after trimming), else the sealed core_ipc.key in the configuration
// folder; whichever program first finds neither creates one and stores it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ipc_auth {

inline constexpr std::string_view kCoreIpcKeyFile = "core_ipc.key";
inline constexpr size_t kMinCoreIpcSecretLength = 32;

// Never fails. With no configuration folder, returns a new secret that is not stored.
std::string load_or_create_core_ipc_secret(const std::optional<std::filesystem::path>& config_dir);

// Compares the trimmed presented secret with the process's secret in constant time. The
// process's secret is obtained on the first call (once, even under concurrent first
// calls) and kept for the life of the process.
bool verify_core_ipc_secret(std::string_view presented);

// The process's secret as verify_core_ipc_secret uses it (the desktop program sends it).
const std::string& core_ipc_secret();

// Adds X-Core-Secret with the process's secret to a request with a `headers` list
// (net::HttpRequest). Never fails.
template <class Request>
Request& add_core_secret_header(Request& request) {
  request.headers.emplace_back("X-Core-Secret", core_ipc_secret());
  return request;
}

}  // namespace quorvel::ipc_auth
