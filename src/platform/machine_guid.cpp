#include "platform/machine_guid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::platform {

std::vector<std::filesystem::path> default_machine_id_paths() {
  // A named file stands for the machine (an installation image, two machines in one test).
  if (std::string file = settings::machine_id_file(); !file.empty()) return {file};
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

Result<std::string> read_machine_guid(const std::vector<std::filesystem::path>& candidates) {
  std::string last_error = "No machine id file (os error 2)";
  for (const auto& path : candidates) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      last_error = fmt::format("{} (os error {})", std::strerror(err), err);
      continue;
    }
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string id(security::trim(text));
    // systemd writes "uninitialized" into an image's machine-id until first boot.
    if (id.empty() || id == "uninitialized") {
      last_error = fmt::format("machine id in {} is empty", path.string());
      continue;
    }
    return id;
  }
  return fail(last_error);
}

}  // namespace quorvel::platform
