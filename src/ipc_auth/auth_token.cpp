#include "ipc_auth/auth_token.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "ipc_auth/env_value.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/sealing.hpp"
#include "platform/folders.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::ipc_auth {
namespace fs = std::filesystem;

namespace {
// Held by each write or removal of the token file, so that an immediate exit can wait for
// one under way.
std::mutex& token_write_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::unique_lock<std::mutex> lock_token_writes() { return std::unique_lock<std::mutex>(token_write_mutex()); }

void hold_token_writes() { token_write_mutex().lock(); }

Result<fs::path> auth_token_path() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("Failed to get local data directory");
  const fs::path dir = *base / kLocalDataFolder / kConfigFolder;
  if (auto made = files::ensure_dir(dir, files::Mode::secret); !made)
    return fail(fmt::format("Failed to create config directory: {}", made.error()));
  return dir / kAuthTokenFile;
}

Result<std::optional<TokenData>> load_auth_token() {
  auto path = auth_token_path();
  if (!path) return path.take_error();
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::optional<TokenData>();

  auto text = files::read_all(*path);
  if (!text) return fail(fmt::format("Failed to read token file: {}", text.error()));

  auto opened = dpapi_unprotect(*text);
  if (!opened) return fail(fmt::format("Failed to unseal auth token: {}", opened.error()));
  if (opened->has_value()) {
    const std::string& payload = **opened;
    if (!security::is_valid_utf8(payload))
      return fail("Failed to decode UTF-8 token payload: invalid utf-8 sequence");
    auto token = records::parse_token_data(payload);
    if (!token) return fail(fmt::format("Failed to deserialize V2 token: {}", token.error()));
    return std::optional<TokenData>(std::move(*token));
  }

  // The older form, decoded untrimmed as it was written.
  auto data = security::base64_decode(*text);
  if (!data) return fail(fmt::format("Failed to decode token: {}", data.error()));
  if (data->size() < security::kGcmNonceSize) return fail("Invalid encrypted token");
  // The built-in key text only ever opens old files; new ones are sealed.
  std::string key = security::sha256_bytes(settings::legacy_token_key());
  auto plain = security::aes256gcm_open(key, *data);
  security::wipe(key);
  if (!plain) return fail(fmt::format("Decryption failed: {}", plain.error()));
  if (!security::is_valid_utf8(*plain))
    return fail("Failed to convert to string: invalid utf-8 sequence");
  auto token = records::parse_token_data(*plain);
  security::wipe(*plain);
  if (!token) return fail(fmt::format("Failed to deserialize token: {}", token.error()));
  (void)save_auth_token(*token);  // from now on the file is in the sealed form
  return std::optional<TokenData>(std::move(*token));
}

Status save_auth_token(const TokenData& token) {
  auto write_lock = lock_token_writes();
  std::string json_text = records::serialize_token_data(token);
  auto sealed = dpapi_protect(json_text);
  security::wipe(json_text);
  if (!sealed) return fail(fmt::format("Failed to seal auth token: {}", sealed.error()));
  auto path = auth_token_path();
  if (!path) return path.take_error();
  if (auto written = files::write_atomic(*path, *sealed, files::Mode::secret); !written)
    return fail(fmt::format("Failed to write token: {}", written.error()));
  return {};
}

std::optional<std::string> resolve_auth_token() {
  if (auto loaded = load_auth_token(); loaded && loaded->has_value()) {
    const std::string& access = (*loaded)->access_token;
    if (!security::trim(access).empty()) return access;
  }
  return env_trimmed("AUTH_TOKEN");
}

Status delete_auth_token() {
  auto write_lock = lock_token_writes();
  auto path = auth_token_path();
  if (!path) return path.take_error();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return {};  // nothing there (or nothing that can be seen)
  if (!fs::remove(*path, ec) && ec)
    return fail(fmt::format("Failed to delete token file: {}", ec.message()));
  return {};
}

bool token_needs_refresh(const TokenData& token, std::chrono::system_clock::time_point now) {
  const records::UtcInstant now_utc = records::utc_instant_from(now);
  // Whole-second difference first, so far-off dates cannot overflow a duration.
  const std::int64_t seconds = token.expires_at.seconds - now_utc.seconds;
  if (seconds != 86400) return seconds < 86400;
  return token.expires_at.nanoseconds < now_utc.nanoseconds;
}

bool token_needs_refresh(const TokenData& token) {
  return token_needs_refresh(token, std::chrono::system_clock::now());
}

}  // namespace quorvel::ipc_auth
