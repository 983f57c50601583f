#include "ipc_auth/core_ipc_secret.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "ipc_auth/env_value.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/sealing.hpp"
#include "security/compare.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"

namespace quorvel::ipc_auth {
namespace fs = std::filesystem;

namespace {

bool qualifies(std::string_view secret) {
  return secret.size() >= kMinCoreIpcSecretLength &&
         std::all_of(secret.begin(), secret.end(), security::is_hex_digit);
}

std::string new_secret() {
  auto bytes = security::random_bytes(32);
  // RAND_bytes failing means the system has no entropy; an empty secret never matches
  // (secure_equals), so the interface stays closed rather than open.
  if (!bytes) return {};
  std::string hex = security::hex_encode(*bytes);
  security::wipe(*bytes);
  return hex;
}

std::optional<std::string> stored_secret(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) return std::nullopt;
  const std::string trimmed(security::trim(*text));
  if (!is_protected_secret(trimmed)) {
    if (!qualifies(trimmed)) return std::nullopt;
    // A plain secret from an older version: keep it, but store it sealed from now on.
    if (auto sealed = dpapi_protect(trimmed)) (void)write_secret_file(path, *sealed);
    return trimmed;
  }
  auto opened = dpapi_unprotect(trimmed);
  if (!opened || !opened->has_value() || !security::is_valid_utf8(**opened)) return std::nullopt;
  std::string secret(security::trim(**opened));
  if (!qualifies(secret)) return std::nullopt;
  return secret;
}

}  // namespace

std::string load_or_create_core_ipc_secret(const std::optional<fs::path>& dir) {
  if (auto env = env_text("CORE_IPC_SECRET")) {
    std::string trimmed(security::trim(*env));
    if (trimmed.size() >= kMinCoreIpcSecretLength) return trimmed;
  }
  if (!dir) return new_secret();

  const fs::path path = *dir / kCoreIpcKeyFile;
  if (auto secret = stored_secret(path)) return *secret;

  std::string secret = new_secret();
  if (secret.empty()) return secret;
  auto sealed = dpapi_protect(secret);
  (void)write_secret_file(path, sealed ? *sealed : secret);
  return secret;
}

const std::string& core_ipc_secret() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::string secret = [] {
    auto dir = config_dir();
    return load_or_create_core_ipc_secret(dir ? std::optional<fs::path>(*dir) : std::nullopt);
  }();
  return secret;
}

bool verify_core_ipc_secret(std::string_view presented) {
  return security::secure_equals(security::trim(presented), core_ipc_secret());
}

}  // namespace quorvel::ipc_auth
