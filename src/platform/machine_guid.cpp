#include "platform/machine_guid.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "security/text.hpp"

namespace quorvel::platform {

std::vector<std::filesystem::path> default_machine_id_paths() {
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

Result<std::string> read_machine_guid(const std::vector<std::filesystem::path>& candidates) {
  std::string last_error = "No machine id file (os error 2)";
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      const int err = errno;
      last_error = fmt::format("{} (os error {})", std::strerror(err), err);
      continue;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string id(security::trim(buf.str()));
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
