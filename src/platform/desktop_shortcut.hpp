#pragma once
// The program's shortcut on the user's desktop: a desktop entry file (QUORVEL.desktop).

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvel::platform {

struct ShortcutSpec {
  std::string file_name = "QUORVEL.desktop";
  std::string name = "QUORVEL";
  std::string description;            // Comment=
  std::filesystem::path target;       // the program file
  std::filesystem::path working_dir;  // Path=
  std::filesystem::path icon;         // Icon= (may be empty)
};

// The desktop entry's text, with the program path quoted as the entry format requires.
std::string desktop_entry_text(const ShortcutSpec& spec);

// Writes the entry into the user's desktop folder (created when missing), executable by
// the user only; gives the file's path. Errors name the step that failed.
Result<std::filesystem::path> create_desktop_shortcut(const ShortcutSpec& spec);

}  // namespace quorvel::platform
