#include "records/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvel::records {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(fmt::format("Failed to read {}: {}", path.string(), ec.message()));
  if (!exists) return std::optional<std::string>();
  // Opened without waiting: a FIFO (or a device) put in place of the file would otherwise
  // hold the start until something writes to it. Only a regular file is a state file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("Failed to read {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("Failed to read {}: not a regular file", path.string()));
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Status set_aside_unreadable_state_file(const std::filesystem::path& path, std::string_view target,
                                       std::string_view tag, std::string_view cause) {
  auto moved = files::move_aside_corrupt(path);
  if (!moved.ok()) {
    log::warn(target, "⚠️ {} Unreadable state file {} kept in place ({}); {}", tag,
              log::escape_for_log(path.string()), log::escape_for_log(cause), log::escape_for_log(moved.error()));
    return moved.take_error();
  }
  log::warn(target, "⚠️ {} Unreadable state file {} moved aside to {} ({}); starting fresh", tag,
            log::escape_for_log(path.string()), log::escape_for_log(moved->string()), log::escape_for_log(cause));
  return {};
}

}  // namespace quorvel::records
