#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace quorvel::files {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of bytes to fd, retrying short writes and EINTR.
bool write_fully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{:016x}", ::getpid(), rng());
}

}  // namespace

Status ensure_dir(const fs::path& dir, Mode mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Create parents one by one so each new folder gets the intended permission bits
    // from the start, with no window where a secret folder is world-readable.
    fs::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (fs::exists(partial, ec)) continue;
      const mode_t bits = mode == Mode::secret ? 0700 : 0755;
      if (::mkdir(partial.c_str(), bits) != 0 && errno != EEXIST)
        return fail(fmt::format("Failed to create folder {}: {}", partial.string(),
                                errno_text(errno)));
    }
  }
  if (!fs::is_directory(dir, ec))
    return fail(fmt::format("Failed to create folder {}: not a folder", dir.string()));
  if (mode == Mode::secret && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("Failed to protect folder {}: {}", dir.string(), errno_text(errno)));
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes, Mode mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto s = ensure_dir(dir, mode); !s) return s;

  const fs::path tmp = dir / (path.filename().string() + temp_suffix());
  const mode_t bits = mode == Mode::secret ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0)
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(errno)));
  // The umask may have narrowed the bits; secrets must be exactly 0600 either way.
  ::fchmod(fd, bits);
  bool ok = write_fully(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(err)));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string utc_stamp_for_filename() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<fs::path> move_aside_corrupt(const fs::path& path) {
  fs::path target = path;
  target += ".corrupt-" + utc_stamp_for_filename();
  // Two failures within one second must not overwrite the first copy.
  for (int i = 1; fs::exists(target); ++i) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", utc_stamp_for_filename(), i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0)
    return fail(fmt::format("Failed to move {} aside: {}", path.string(), errno_text(errno)));
  return target;
}

}  // namespace quorvel::files
