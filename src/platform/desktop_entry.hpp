#pragma once
// A launcher file of the freedesktop Desktop Entry form: what a shortcut on the user's
// desktop is on Linux.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvel::platform {

struct DesktopEntry {
  std::string name;                   // Name=
  std::string comment;                // Comment=
  std::filesystem::path exec;         // the program; quoted into Exec=
  std::filesystem::path working_dir;  // Path=
  std::string icon;                   // Icon=: a theme icon name or an absolute file
};

// The file's text. Errors when a value cannot be written on one line (a line break or
// another control character) or is not valid UTF-8: "invalid {field} for a desktop entry".
Result<std::string> format_desktop_entry(const DesktopEntry& entry);

// Writes (or replaces) the file, executable by its owner as desktop environments require
// of a trusted launcher.
Status write_desktop_entry(const std::filesystem::path& file, const DesktopEntry& entry);

}  // namespace quorvel::platform
