#include "ipc_auth/device_secret.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/env_value.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "ipc_auth/sealing.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "security/text.hpp"

namespace quorvel::ipc_auth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeviceSecretsLog = "quorvel_lib::ipc_auth";

std::optional<DeviceSecretStore> parse_store(std::string_view text) {
  auto parsed = json::parse_text<DeviceSecretStore>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> trimmed_entry(const DeviceSecretStore& store, const std::string& key) {
  auto it = store.find(key);
  if (it == store.end()) return std::nullopt;
  return std::string(security::trim(it->second));
}

// The store's read-change-write holds the folder's ".device_secrets.lock" (files::LockFile),
// so two programs storing at once both keep their entries.
constexpr std::string_view kStoreLockFile = ".device_secrets.lock";

}  // namespace

std::optional<LoadedDeviceSecretStore> load_device_secret_store(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) return std::nullopt;
  const std::string_view trimmed = security::trim(*text);
  if (trimmed.empty()) return std::nullopt;

  if (!is_protected_secret(trimmed)) {
    auto store = parse_store(trimmed);
    if (!store) return std::nullopt;
    return LoadedDeviceSecretStore{std::move(*store), true};
  }
  auto opened = dpapi_unprotect(trimmed);
  if (!opened || !opened->has_value()) return std::nullopt;
  auto store = parse_store(**opened);
  if (!store) return std::nullopt;
  return LoadedDeviceSecretStore{std::move(*store), false};
}

Result<std::string> serialize_device_secret_store(const DeviceSecretStore& store) {
  json::TextWriter w(json::Layout::indented);
  w.begin_object();
  for (const auto& [key, secret] : store) w.member(key, secret);
  w.end_object();
  return w.take();
}

std::optional<std::string> load_device_secret(std::optional<std::string_view> device_id) {
  if (auto env = env_trimmed("DEVICE_SECRET")) return env;

  auto dir = config_dir();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kDeviceSecretsFile;
  auto loaded = load_device_secret_store(path);
  if (!loaded) return std::nullopt;

  if (loaded->needs_reseal) {
    // Best effort: the legacy file stays readable if any step fails. Under the store's lock
    // and only while the file is still the legacy one, so a store meanwhile is not undone.
    const files::LockFile lock(*dir / kStoreLockFile);
    auto again = load_device_secret_store(path);
    if (again && again->needs_reseal) {
      if (auto json_text = serialize_device_secret_store(again->store)) {
        if (auto sealed = dpapi_protect(*json_text)) (void)write_secret_file(path, *sealed);
      }
    }
  }

  if (device_id) {
    const std::string key = device_key(*device_id);
    if (!key.empty()) return trimmed_entry(loaded->store, key);
  }
  return trimmed_entry(loaded->store, std::string(kLatestKey));
}

Status store_device_secret(std::string_view device_id, std::string_view secret) {
  const std::string trimmed(security::trim(secret));
  if (trimmed.empty()) return fail("Device secret cannot be empty");
  const std::string key = device_key(device_id);

  auto dir = config_dir();
  if (!dir) return dir.take_error();
  const fs::path path = *dir / kDeviceSecretsFile;
  if (auto made = files::ensure_dir(*dir, files::Mode::secret); !made)
    return fail(fmt::format("Failed to write {}: {}", path.string(), made.error()));
  const files::LockFile lock(*dir / kStoreLockFile);

  DeviceSecretStore store;
  bool keep_aside = false;
  if (auto loaded = load_device_secret_store(path)) {
    store = std::move(loaded->store);
  } else if (auto text = files::read_all(path); !text || !security::trim(*text).empty()) {
    // A store that exists but cannot be opened here (damaged, or sealed where this process
    // cannot unseal it right now) is replaced, but kept beside it first: the other devices'
    // secrets in it may still be read from the copy.
    std::error_code ec;
    keep_aside = fs::exists(path, ec);
  }
  if (!key.empty()) store[key] = trimmed;
  store[std::string(kLatestKey)] = trimmed;

  // Sealed before the old file is touched: a failure leaves it where it was.
  auto json_text = serialize_device_secret_store(store);
  if (!json_text)
    return fail(fmt::format("Failed to serialize device secrets: {}", json_text.error()));
  auto sealed = dpapi_protect(*json_text);
  if (!sealed) return sealed.take_error();
  if (keep_aside) {
    auto moved = files::move_aside_corrupt(path);
    if (!moved) return moved.take_error();
    log::warn(kDeviceSecretsLog, "⚠️ Device secrets file could not be opened; kept aside as {}",
              moved->filename().string());
  }
  return write_secret_file(path, *sealed);
}

}  // namespace quorvel::ipc_auth
