#include "ipc_auth/sealing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"
#include "platform/user_seal.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::ipc_auth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvel_lib::ipc_auth";
constexpr int kCreateAttempts = 5;
// How long an empty key file counts as one still being written, and how often it is read
// again meanwhile.
constexpr auto kEmptyKeyGrace = std::chrono::seconds(10);
constexpr auto kEmptyKeyPoll = std::chrono::milliseconds(50);

std::optional<std::string> parse_master_key(std::string_view text) {
  std::string_view t = security::trim(text);
  std::optional<std::string> key;
  if (auto bytes = security::hex_decode(t); bytes && bytes->size() == security::kAesKeySize)
    key.emplace(bytes->data(), bytes->size());
  return key;
}

// What reading the key file found. Only a file that was read whole and holds no valid key
// may be moved aside: a key that merely cannot be read now (permissions, a failing disk,
// something else in its place) is still the key every sealed secret needs.
struct KeyFile {
  enum State { valid, missing, not_a_key, unreadable } state = missing;
  std::string key;    // valid
  std::string error;  // unreadable: "Failed to read {path}: {cause}"
  bool empty = false;  // not_a_key: the file holds nothing at all
  std::chrono::system_clock::time_point modified;  // not_a_key: when it was last written
};

KeyFile read_key_file(const fs::path& path) {
  KeyFile out;
  auto unreadable = [&](const std::string& cause) {
    out.state = KeyFile::unreadable;
    out.error = fmt::format("Failed to read {}: {}", path.string(), cause);
    return out;
  };
  // Non-blocking, so a named pipe in the key's place fails instead of hanging.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Missing, unless a link stands there that leads nowhere. Anything else found now was
    // published by another creator in the meantime and is read on the next look.
    struct stat st {};
    if (err == ENOENT && (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) return out;
    return unreadable(std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return unreadable(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      security::wipe(text);
      std::memset(buf, 0, sizeof buf);
      return unreadable(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::memset(buf, 0, sizeof buf);
  if (auto key = parse_master_key(text)) {
    out.state = KeyFile::valid;
    out.key = std::move(*key);
  } else {
    out.state = KeyFile::not_a_key;
    out.empty = text.empty();
    out.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  security::wipe(text);
  return out;
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Publish { created, exists, failed };

// Publishes the key text at path only if no file is there: the text goes to a private
// temporary file first and is then hard-linked into place, so the key file appears
// complete or not at all. Falls back to O_EXCL where hard links are not supported.
Publish publish_exclusive(const fs::path& path, std::string_view text, std::string& error) {
  // Named as the atomic writer names its files, so a crash's leftover is cleared at start.
  const fs::path tmp = files::temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno));
    return Publish::failed;
  }
  ::fchmod(fd, 0600);
  bool ok = write_fully(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    error = fmt::format("Failed to write {}: {}", path.string(), std::strerror(err));
    return Publish::failed;
  }
  Publish result = Publish::created;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      result = Publish::exists;
    } else if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV) {
      int efd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (efd < 0) {
        err = errno;
        result = err == EEXIST ? Publish::exists : Publish::failed;
        if (result == Publish::failed)
          error = fmt::format("Failed to write {}: {}", path.string(), std::strerror(err));
      } else {
        ::fchmod(efd, 0600);
        ok = write_fully(efd, text) && ::fsync(efd) == 0;
        err = errno;
        ::close(efd);
        if (!ok) {
          ::unlink(path.c_str());
          error = fmt::format("Failed to write {}: {}", path.string(), std::strerror(err));
          result = Publish::failed;
        }
      }
    } else {
      error = fmt::format("Failed to write {}: {}", path.string(), std::strerror(err));
      result = Publish::failed;
    }
  }
  ::unlink(tmp.c_str());
  if (result == Publish::created) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return result;
}

}  // namespace

Result<std::string> load_or_create_master_key_in(const fs::path& dir) {
  const fs::path path = dir / kMasterKeyFile;
  // Fast path: a valid key needs no lock, and a key that cannot be read is left alone.
  if (KeyFile found = read_key_file(path); found.state == KeyFile::valid) {
    return found.key;
  } else if (found.state == KeyFile::unreadable) {
    return fail(found.error);
  }

  // Key creation and repair are serialised between processes and threads of this user;
  // readers of a valid key never take the lock. Without it (a file system without flock) the
  // exclusive publish below still keeps one key. Looked at again under the lock: another
  // creator may have made or repaired it meanwhile.
  files::LockFile lock(dir / ".master_key.lock");
  const auto looked_since = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < kCreateAttempts;) {
    KeyFile found = read_key_file(path);
    if (found.state == KeyFile::valid) return found.key;  // another creator won
    if (found.state == KeyFile::unreadable) return fail(found.error);
    if (found.state == KeyFile::not_a_key && found.empty &&
        std::chrono::system_clock::now() - found.modified < kEmptyKeyGrace &&
        std::chrono::steady_clock::now() - looked_since < kEmptyKeyGrace) {
      // A creator that could not link its key into place makes the file and then writes
      // it: an empty file this young is being written, not damaged. Its key arrives in a
      // moment; moving the file aside now would seal secrets under two keys.
      std::this_thread::sleep_for(kEmptyKeyPoll);
      continue;
    }
    ++attempt;
    if (found.state == KeyFile::not_a_key) {
      // Damaged or the wrong length: kept for recovery instead of being overwritten, since
      // secrets sealed under it may still be saved from it.
      auto moved = files::move_aside_corrupt(path);
      if (!moved) return moved.take_error();
      log::warn(kTarget, "⚠️ Master key file was not a valid key; moved aside to {}",
                moved->filename().string());
    }

    auto fresh = security::random_bytes(security::kAesKeySize);
    if (!fresh) return fresh.take_error();
    std::string hex = security::hex_encode(*fresh);
    std::string error;
    const Publish published = publish_exclusive(path, hex, error);
    security::wipe(hex);
    if (published == Publish::created) return *fresh;
    if (published == Publish::failed) return fail(error);
    // Publish::exists: someone created it between our check and our link; read theirs.
  }
  return fail(fmt::format("Failed to write {}: the key file keeps changing", path.string()));
}

Result<std::string> load_or_create_master_key() {
  auto dir = config_dir();
  if (!dir) return dir.take_error();
  return load_or_create_master_key_in(*dir);
}

bool is_protected_secret(std::string_view text) {
  std::string_view t = security::trim(text);
  return t.starts_with(kDpapiPrefix) || t.starts_with(kMasterKeyPrefix);
}

Result<std::string> dpapi_protect(std::string_view secret) {
  const std::string entropy = settings::dpapi_entropy();
  if (auto blob = platform::user_seal()->protect(secret, entropy); blob && !blob->empty())
    return std::string(kDpapiPrefix) + security::base64_encode(*blob);

  auto key = load_or_create_master_key();
  if (!key) return key.take_error();
  auto sealed = security::aes256gcm_seal(*key, secret);
  security::wipe(*key);
  if (!sealed)
    return fail(fmt::format("Failed to encrypt secret with master key: {}", sealed.error()));
  return std::string(kMasterKeyPrefix) + security::base64_encode(*sealed);
}

Result<std::optional<std::string>> dpapi_unprotect(std::string_view text) {
  const std::string_view t = security::trim(text);
  if (t.size() > 8 && t.starts_with(kDpapiPrefix)) {
    auto blob = security::base64_decode(t.substr(kDpapiPrefix.size()));
    if (!blob) return fail(fmt::format("Invalid DPAPI_V2 base64: {}", blob.error()));
    auto plain = platform::user_seal()->unprotect(*blob, settings::dpapi_entropy());
    if (!plain || plain->empty()) return fail("Windows DPAPI CryptUnprotectData failed");
    return std::optional<std::string>(std::move(*plain));
  }
  if (t.size() < 6) return std::optional<std::string>();
  if (t.starts_with(kMasterKeyPrefix)) {
    auto payload = security::base64_decode(t.substr(kMasterKeyPrefix.size()));
    if (!payload) return fail(fmt::format("Invalid MK_V2 base64: {}", payload.error()));
    if (payload->size() < security::kGcmNonceSize) return fail("Invalid MK_V2 payload length");
    auto key = load_or_create_master_key();
    if (!key) return key.take_error();
    auto plain = security::aes256gcm_open(*key, *payload);
    security::wipe(*key);
    if (!plain) return fail(fmt::format("Failed to decrypt MK_V2 payload: {}", plain.error()));
    return std::optional<std::string>(std::move(*plain));
  }
  return std::optional<std::string>();
}

}  // namespace quorvel::ipc_auth
