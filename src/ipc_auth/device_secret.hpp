#pragma once
// The device secret store: device_secrets.json in the configuration folder, the sealed
// JSON object { "<DEVICE KEY>": "<secret>", ..., "_latest": "<last stored secret>" }.
// DEVICE_SECRET in the environment overrides the file (a core on a server).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::ipc_auth {

inline constexpr std::string_view kDeviceSecretsFile = "device_secrets.json";
inline constexpr std::string_view kLatestKey = "_latest";

using DeviceSecretStore = std::map<std::string, std::string>;

struct LoadedDeviceSecretStore {
  DeviceSecretStore store;
  bool needs_reseal = false;  // read from the legacy unsealed form
};

// DEVICE_SECRET when set and not blank; else the secret stored for the device id's key, or,
// with no id (or one whose key is empty), the "_latest" entry. Trimmed. Never fails: a
// missing or unusable file gives none. A legacy unsealed file is re-sealed on the way.
std::optional<std::string> load_device_secret(std::optional<std::string_view> device_id = std::nullopt);

// Stores the trimmed secret under the device id's key (when not empty) and as "_latest".
// Errors: "Device secret cannot be empty", "Failed to serialize device secrets: {}", the
// sealing error, "Failed to write {}: {}"; the file then keeps its previous content.
Status store_device_secret(std::string_view device_id, std::string_view secret);

// The store in the file with its re-seal flag; none when the file is missing, blank,
// cannot be unsealed, or is not a JSON object of texts.
std::optional<LoadedDeviceSecretStore> load_device_secret_store(const std::filesystem::path& path);

// The store as JSON with a two-space indent.
Result<std::string> serialize_device_secret_store(const DeviceSecretStore& store);

}  // namespace quorvel::ipc_auth
