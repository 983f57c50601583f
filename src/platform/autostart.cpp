#include "platform/autostart.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/user_dirs.hpp"

namespace quorvel::platform {
namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry_path(std::string_view name) {
  auto config = config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(name) + ".desktop");
}

bool autostart_entry_exists(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

Status write_autostart_entry(std::string_view name, std::string_view display_name, const fs::path& program) {
  auto path = autostart_entry_path(name);
  if (!path) return Error("No home folder for the autostart entry");
  DesktopEntry entry;
  entry.name = std::string(display_name);
  entry.exec = program;
  auto text = format_desktop_entry(entry);
  if (!text) return text.take_error();
  // Session managers that honour it start the entry; GNOME's switch is on.
  return files::write_atomic(*path, *text + "X-GNOME-Autostart-enabled=true\n");
}

Status remove_autostart_entry(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return Error(fmt::format("Failed to remove {}: {}", path->string(), ec.message()));
  return {};
}

}  // namespace quorvel::platform
