#include "credential_manager.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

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

// The folder's exclusive lock for changes of its credential files (files::LockFile); without a
// lock file (a read-only folder) the change goes on unlocked: its write fails anyway.
constexpr std::string_view kLockFile = ".credentials.lock";

fs::path lock_dir_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Removes a file; a missing one is no failure.
Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(fmt::format("Failed to remove credentials file: {}: {}", path.string(),
                          std::strerror(errno)));
}

// The file name of a user's credential file (the user code already reduced and not empty).
std::string user_credentials_file_name(std::string_view user, std::string_view base_name) {
  std::string file_name(user);
  file_name += '_';
  if (base_name.ends_with(".enc")) {
    std::string_view stem = base_name;
    while (stem.ends_with(".enc")) stem.remove_suffix(4);
    file_name += ipc_auth::sanitize_identifier(stem);
    file_name += ".enc";
  } else {
    file_name += ipc_auth::sanitize_identifier(base_name);
  }
  return file_name;
}

// The three candidate files of a user code (upper-case, lower-case, unchanged), or the
// error of building them. An empty list when nothing of the code remains.
Result<std::vector<fs::path>> candidate_paths(std::string_view user_code) {
  std::vector<fs::path> paths;
  const std::string user = credential_file_user(user_code);
  if (user.empty()) return paths;
  // One look at the storage folder for the three names (each order reads the keys).
  auto dir = ipc_auth::storage_dir();
  if (!dir) return dir.take_error();
  for (const std::string& form : {security::ascii_upper(user), security::ascii_lower(user), user}) {
    fs::path path = *dir / user_credentials_file_name(form, kCredentialsFile);
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

Status seal_and_write(const fs::path& path, std::string_view plain, std::string_view context) {
  auto sealed = protect_credentials_text(plain);
  if (!sealed) return fail(fmt::format("{}: {}", context, sealed.error()));
  return write_file_synced(path, *sealed);
}

Status save_user_credentials_unlocked(const fs::path& path, std::string_view api_key,
                                      std::string_view secret_key) {
  std::string plain = records::serialize_binance_credentials(security::trim(api_key), security::trim(secret_key));
  Status written = seal_and_write(path, plain, "Failed to encrypt user credentials");
  security::wipe(plain);
  return written;
}

// Every order reads its user's keys. A user's file that was opened and that has not changed
// since (the same file, size and change times, under the same master key file) gives the
// pair it gave then, without being read and unsealed again. Any change of the file or of the
// key file is a miss; each change this module makes forgets them all.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileStamp> master_key_stamp() {
  auto dir = ipc_auth::config_dir();
  if (!dir) return std::nullopt;
  return stamp_of(*dir / ipc_auth::kMasterKeyFile);
}

struct OpenedPair {
  FileStamp file;
  std::optional<FileStamp> master_key;
  UserKeyPair pair;
};

struct OpenedPairs {
  std::mutex mutex;
  std::map<fs::path, OpenedPair> by_path;
};

// Few users sign in on one machine; past this many files the oldest are simply read again.
constexpr std::size_t kOpenedPairsKept = 8;

OpenedPairs& opened_pairs() {
  static OpenedPairs pairs;
  return pairs;
}

// Drops one kept pair, its secret wiped first (the caller holds the lock).
void drop_pair(OpenedPairs& pairs, std::map<fs::path, OpenedPair>::iterator it) {
  security::wipe(it->second.pair.api_key);
  security::wipe(it->second.pair.secret_key);
  pairs.by_path.erase(it);
}

std::optional<UserKeyPair> opened_pair(const fs::path& path, const FileStamp& file,
                                       const std::optional<FileStamp>& master_key) {
  OpenedPairs& pairs = opened_pairs();
  std::lock_guard lock(pairs.mutex);
  auto it = pairs.by_path.find(path);
  if (it == pairs.by_path.end()) return std::nullopt;
  if (it->second.file != file || it->second.master_key != master_key) {
    drop_pair(pairs, it);
    return std::nullopt;
  }
  return it->second.pair;
}

void keep_opened_pair(const fs::path& path, const FileStamp& file, const std::optional<FileStamp>& master_key,
                      const UserKeyPair& pair) {
  OpenedPairs& pairs = opened_pairs();
  std::lock_guard lock(pairs.mutex);
  if (auto it = pairs.by_path.find(path); it != pairs.by_path.end()) drop_pair(pairs, it);
  while (pairs.by_path.size() >= kOpenedPairsKept) drop_pair(pairs, pairs.by_path.begin());
  pairs.by_path.emplace(path, OpenedPair{file, master_key, pair});
}

void forget_opened_pairs() {
  OpenedPairs& pairs = opened_pairs();
  std::lock_guard lock(pairs.mutex);
  while (!pairs.by_path.empty()) drop_pair(pairs, pairs.by_path.begin());
}

Result<fs::path> user_file_for_writing(std::string_view user_code) {
  return user_credentials_path(security::ascii_upper(credential_file_user(user_code)),
                               kCredentialsFile);
}

}  // namespace

std::string outermost_message(std::string_view error) {
  const auto at = error.find(": ");
  return std::string(at == std::string_view::npos ? error : error.substr(0, at));
}

std::string legacy_credentials_key(std::string_view name) {
  std::string material(name);
  material += settings::legacy_credentials_key();
  std::string key = security::sha256_bytes(material);
  security::wipe(material);
  return key;
}

// Without the dots "ab.c" and "abc" would share one file, one user's exchange keys signing
// the other's orders.
std::string credential_file_user(std::string_view user_code) {
  const std::string_view code = security::trim(user_code);
  bool named = false;
  for (char c : code) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
    if (!plain && c != '.') return ipc_auth::sanitize_identifier(code);
    named = named || plain;
  }
  if (!named) return std::string();
  return std::string(code.substr(0, std::min(code.size(), ipc_auth::kMaxIdentifierLength)));
}

Result<fs::path> user_credentials_path(std::string_view user_code, std::string_view base_name) {
  const std::string user = credential_file_user(user_code);
  if (user.empty()) return fail("Invalid user_code for credential storage");
  auto dir = ipc_auth::storage_dir();
  if (!dir) return dir.take_error();
  return *dir / user_credentials_file_name(user, base_name);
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
    // Under the lock, and only while the file still holds what was read: a save that
    // replaced it meanwhile must not be undone.
    if (auto sealed = protect_credentials_text(*plain)) {
      files::LockFile lock(lock_dir_of(path) / kLockFile);
      auto again = files::read_all(path);
      if (again && *again == *text) (void)write_file_synced(path, *sealed);
      security::wipe(*sealed);
    }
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
  files::LockFile lock(lock_dir_of(path) / kLockFile);
  return write_file_synced(path, *sealed);
}

Result<std::optional<UserKeyPair>> load_user_credentials(std::string_view user_code) {
  auto paths = candidate_paths(user_code);
  if (!paths) return paths.take_error();
  for (const fs::path& path : *paths) {
    // Stamped before it is read: a file replaced while it is read is read again next time.
    const std::optional<FileStamp> file = stamp_of(path);
    if (!file) continue;
    const std::optional<FileStamp> master_key = master_key_stamp();
    if (auto opened = opened_pair(path, *file, master_key)) return opened;
    auto creds = read_credentials_file(path);
    if (!creds) continue;
    UserKeyPair pair{std::string(security::trim(creds->apiKey)), std::string(security::trim(creds->secretKey))};
    security::wipe(creds->secretKey);
    security::wipe(creds->apiSecret);
    if (pair.api_key.empty() || pair.secret_key.empty()) {
      security::wipe(pair.secret_key);
      continue;
    }
    // An older-form file was just re-written sealed: its stamp changed, so it is not kept.
    if (stamp_of(path) == file) keep_opened_pair(path, *file, master_key, pair);
    return std::optional<UserKeyPair>(std::move(pair));
  }
  return std::optional<UserKeyPair>();
}

Result<std::optional<BinanceCredentials>> load_stored_credentials() {
  auto path = ipc_auth::storage_file_path(kCredentialsFile);
  if (!path) return path.take_error();
  auto creds = read_credentials_file(*path);
  if (!creds) {
    // A missing or unreadable file counts as none.
    if (creds.error().starts_with("Failed to read credentials")) return std::optional<BinanceCredentials>();
    return creds.take_error();
  }
  return std::optional<BinanceCredentials>(std::move(*creds));
}

Result<bool> has_credentials() {
  auto stored = load_stored_credentials();
  if (!stored) return stored.take_error();
  const bool found = stored->has_value();
  if (found) {
    security::wipe((*stored)->secretKey);
    security::wipe((*stored)->apiSecret);
  }
  return found;
}

Status save_credentials(std::string_view api_key, std::string_view secret_key) {
  if (security::trim(api_key).empty() || security::trim(secret_key).empty())
    return fail("API key ve secret key boş olamaz");
  if (api_key.size() < 10 || secret_key.size() < 10) return fail("API key ve secret key çok kısa");
  std::string plain = records::serialize_binance_credentials(api_key, secret_key);
  auto sealed = protect_credentials_text(plain);
  security::wipe(plain);
  if (!sealed) return fail(fmt::format("Failed to encrypt credentials: {}", sealed.error()));
  auto path = ipc_auth::storage_file_path(kCredentialsFile);
  if (!path) return path.take_error();
  files::LockFile lock(lock_dir_of(*path) / kLockFile);
  return write_file_synced(*path, *sealed);
}

Status delete_credentials() {
  auto path = ipc_auth::storage_file_path(kCredentialsFile);
  if (!path) return path.take_error();
  files::LockFile lock(lock_dir_of(*path) / kLockFile);
  return remove_file(*path);
}

Status save_user_credentials(std::string_view user_code, std::string_view api_key,
                             std::string_view secret_key) {
  forget_opened_pairs();
  // Sealed before the path is built, as the errors are ordered.
  std::string plain = records::serialize_binance_credentials(security::trim(api_key), security::trim(secret_key));
  auto sealed = protect_credentials_text(plain);
  security::wipe(plain);
  if (!sealed) return fail(fmt::format("Failed to encrypt user credentials: {}", sealed.error()));
  auto path = user_file_for_writing(user_code);
  if (!path) return path.take_error();
  files::LockFile lock(lock_dir_of(*path) / kLockFile);
  return write_file_synced(*path, *sealed);
}

Status delete_user_credentials(std::string_view user_code) {
  forget_opened_pairs();
  auto paths = candidate_paths(user_code);
  if (!paths) return paths.take_error();
  // The general pair goes too: the core and the commands fall back to it for any user
  // without a file of their own, so keys left there would go on trading after the user
  // deleted "their" keys.
  auto general = ipc_auth::storage_file_path(kCredentialsFile);
  if (!general) return general.take_error();
  files::LockFile lock(lock_dir_of(*general) / kLockFile);
  Status result;
  for (const fs::path& path : *paths) {
    Status removed = remove_file(path);
    if (!removed && result) result = std::move(removed);
  }
  Status removed = remove_file(*general);
  if (!removed && result) result = std::move(removed);
  return result;
}

Result<bool> migrate_legacy_credentials(std::string_view user_code) {
  forget_opened_pairs();
  auto legacy = ipc_auth::storage_file_path(kCredentialsFile);
  if (!legacy) return legacy.take_error();
  files::LockFile lock(lock_dir_of(*legacy) / kLockFile);
  std::error_code ec;
  if (!fs::exists(*legacy, ec)) return false;
  auto text = files::read_all(*legacy);
  if (!text) return fail(fmt::format("Failed to read legacy credentials: {}", text.error()));
  auto plain = decrypt_credentials_text(*text);
  if (!plain) return fail(fmt::format("Failed to decrypt legacy credentials: {}", plain.error()));
  auto creds = records::parse_binance_credentials(*plain);
  security::wipe(*plain);
  if (!creds) return fail(fmt::format("Failed to parse legacy credentials: {}", creds.error()));
  auto target = user_file_for_writing(user_code);
  Status saved = target ? save_user_credentials_unlocked(*target, creds->apiKey, creds->secretKey)
                        : Status(target.take_error());
  security::wipe(creds->secretKey);
  security::wipe(creds->apiSecret);
  if (!saved) return fail(fmt::format("Failed to save migrated credentials: {}", saved.error()));
  if (::unlink(legacy->c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("Failed to remove legacy credentials file: {}", std::strerror(errno)));
  return true;
}

std::string serialize_database_settings(const DatabaseSettings& settings) {
  nlohmann::ordered_json j;
  j["server"] = settings.server;
  j["database"] = settings.database;
  j["username"] = settings.username;
  j["password"] = settings.password;
  j["port"] = settings.port ? nlohmann::ordered_json(*settings.port) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_database_credentials(const DatabaseSettings& settings) {
  std::string plain = serialize_database_settings(settings);
  auto sealed = protect_credentials_text(plain);
  security::wipe(plain);
  if (!sealed) return fail(fmt::format("Failed to encrypt database credentials: {}", sealed.error()));
  auto path = ipc_auth::storage_file_path(kDatabaseCredentialsFile);
  if (!path) return path.take_error();
  files::LockFile lock(lock_dir_of(*path) / kLockFile);
  return write_file_synced(*path, *sealed);
}

}  // namespace quorvel::credential_manager
