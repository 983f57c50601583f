#include "bin/core/startup/env_files.hpp"

#include <array>
#include <system_error>

#include "settings.hpp"

namespace quorvel::core {
namespace {

constexpr std::string_view kLogTarget = "quorvel_core";

// The names a .env file may set: the core's own settings, as the remote server's file
// carries them. Everything else stays as the real environment has it: above all the
// variables that decide where the secret stores live (HOME, XDG_DATA_HOME), the program's
// settings (cloud address, vendor domain, CA bundle), the system's proxies and loader, and
// the shared local secret of the local API (CORE_IPC_SECRET), which would hand whoever
// wrote the file the key to the core's local interface.
constexpr std::array<std::string_view, 12> kDotenvSettings = {
    // The configuration.
    "QUORVEL_MODE", "QUORVEL_DEVICE_ID", "QUORVEL_USER_CODE", "QUORVEL_USER_NAME",
    "QUORVEL_PORT", "QUORVEL_LANG", "API_URL",
    // What the server's file holds beside it, and the exchange client's proxy.
    "BINANCE_API_KEY", "BINANCE_SECRET_KEY", "AUTH_TOKEN", "DEVICE_SECRET", "QUORVEL_PROXY",
};

}  // namespace

DotenvParse parse_dotenv(std::string_view text) { return platform::parse_dotenv(text); }

bool is_dotenv_setting(std::string_view name) {
  for (std::string_view setting : kDotenvSettings)
    if (setting == name) return true;
  return false;
}

bool apply_dotenv_file(const std::filesystem::path& file) {
  return platform::apply_dotenv_file(file, is_dotenv_setting, kLogTarget);
}

std::optional<std::filesystem::path> find_dotenv_upwards(const std::filesystem::path& dir) {
  return platform::find_dotenv_upwards(dir);
}

EnvFileLocations default_env_file_locations() {
  EnvFileLocations locations;
  std::error_code ec;
  locations.working_dir = std::filesystem::current_path(ec);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) locations.program_dir = exe.parent_path();
  // The same file the credential commands rewrite.
  locations.server_file = settings::server_env_file();
  return locations;
}

void load_env_files(const EnvFileLocations& locations) {
  if (!locations.working_dir.empty()) {
    if (auto found = find_dotenv_upwards(locations.working_dir)) apply_dotenv_file(*found);
  }
  if (locations.program_dir) apply_dotenv_file(*locations.program_dir / ".env");
  apply_dotenv_file(locations.server_file);
}

}  // namespace quorvel::core
