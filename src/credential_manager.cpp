#include "credential_manager.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/files.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "ipc_auth/sealing.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::credential_manager {
namespace fs = std::filesystem;

namespace {

// COMPUTERNAME as the older versions read it; "default" when missing or not UTF-8.
std::string computer_name() {
  const char* raw = std::getenv("COMPUTERNAME");
  if (!raw || !security::is_valid_utf8(raw)) return "default";
  return raw;
}

Result<std::string> open_legacy(std::string_view data, std::string_view name) {
  std::string key = legacy_credentials_key(name);
  auto plain = security::aes256gcm_open(key, data);
  security::wipe(key);
  return plain;
}

}  // namespace

std::string legacy_credentials_key(std::string_view name) {
  std::string material(name);
  material += settings::legacy_credentials_key();
  std::string key = security::sha256_bytes(material);
  security::wipe(material);
  return key;
}

Result<fs::path> user_credentials_path(std::string_view user_code, std::string_view base_name) {
  const std::string user = ipc_auth::sanitize_identifier(user_code);
  if (user.empty()) return fail("Invalid user_code for credential storage");
  std::string file_name;
  if (base_name.ends_with(".enc")) {
    std::string_view stem = base_name;
    while (stem.ends_with(".enc")) stem.remove_suffix(4);
    file_name = user + "_" + ipc_auth::sanitize_identifier(stem) + ".enc";
  } else {
    file_name = user + "_" + ipc_auth::sanitize_identifier(base_name);
  }
  auto dir = ipc_auth::storage_dir();
  if (!dir) return dir.take_error();
  return *dir / file_name;
}

Result<std::string> decrypt_credentials_text(std::string_view text) {
  auto opened = ipc_auth::dpapi_unprotect(text);
  if (!opened) return fail(fmt::format("Failed to unseal V2 credentials: {}", opened.error()));
  if (opened->has_value()) {
    if (!security::is_valid_utf8(**opened))
      return fail("Failed to convert V2 plaintext to UTF-8: invalid utf-8 sequence");
    return std::move(**opened);
  }

  // The older form, decoded untrimmed as it was written.
  auto data = security::base64_decode(text);
  if (!data) return fail(fmt::format("Failed to decode base64: {}", data.error()));
  if (data->size() < security::kGcmNonceSize) return fail("Invalid encrypted data");
  if (auto plain = open_legacy(*data, computer_name()); plain && security::is_valid_utf8(*plain))
    return std::move(*plain);
  auto plain = open_legacy(*data, "default");
  if (!plain) return fail(fmt::format("Failed to decrypt data with any key: {}", plain.error()));
  if (!security::is_valid_utf8(*plain))
    return fail("Failed to convert to string: invalid utf-8 sequence");
  return std::move(*plain);
}

Result<std::string> protect_credentials_text(std::string_view plaintext) {
  auto sealed = ipc_auth::dpapi_protect(plaintext);
  if (!sealed) return fail(fmt::format("Failed to seal credentials: {}", sealed.error()));
  return sealed;
}

Status write_file_synced(const fs::path& path, std::string_view text) {
  if (auto written = files::write_atomic(path, text, files::Mode::secret); !written)
    return fail(fmt::format("Failed to write credentials: {}", written.error()));
  return {};
}

Result<BinanceCredentials> read_credentials_file(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) return fail(fmt::format("Failed to read credentials: {}", text.error()));
  auto plain = decrypt_credentials_text(*text);
  if (!plain) return fail(fmt::format("Failed to decrypt credentials: {}", plain.error()));
  auto creds = records::parse_binance_credentials(*plain);
  if (!creds) {
    security::wipe(*plain);
    return fail(fmt::format("Failed to deserialize credentials: {}", creds.error()));
  }
  if (!ipc_auth::is_protected_secret(*text)) {
    // An older-form file: store it sealed from now on; the keys read are used either way.
    if (auto sealed = protect_credentials_text(*plain)) (void)write_file_synced(path, *sealed);
  }
  security::wipe(*plain);
  return creds;
}

Status save_credentials_file(const fs::path& path, std::string_view api_key,
                             std::string_view secret_key) {
  std::string plain = records::serialize_binance_credentials(api_key, secret_key);
  auto sealed = protect_credentials_text(plain);
  security::wipe(plain);
  if (!sealed) return sealed.take_error();
  return write_file_synced(path, *sealed);
}

std::optional<UserKeyPair> load_user_credentials(std::string_view user_code) {
  const std::string user = ipc_auth::sanitize_identifier(user_code);
  if (user.empty()) return std::nullopt;
  std::vector<fs::path> paths;
  for (const std::string& form : {security::ascii_upper(user), security::ascii_lower(user), user}) {
    auto path = user_credentials_path(form, kCredentialsFile);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto creds = read_credentials_file(path);
    if (!creds) continue;
    UserKeyPair pair{std::string(security::trim(creds->apiKey)), std::string(security::trim(creds->secretKey))};
    security::wipe(creds->secretKey);
    security::wipe(creds->apiSecret);
    if (pair.api_key.empty() || pair.secret_key.empty()) {
      security::wipe(pair.secret_key);
      continue;
    }
    return pair;
  }
  return std::nullopt;
}

Result<std::optional<BinanceCredentials>> load_stored_credentials() {
  auto located = ipc_auth::storage_file_path(kCredentialsFile);
  const fs::path path = located ? *located : fs::path(kCredentialsFile);
  auto creds = read_credentials_file(path);
  if (!creds) {
    // A missing or unreadable file counts as none.
    if (creds.error().starts_with("Failed to read credentials")) return std::optional<BinanceCredentials>();
    return creds.take_error();
  }
  return std::optional<BinanceCredentials>(std::move(*creds));
}

}  // namespace quorvel::credential_manager
