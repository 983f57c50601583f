#pragma once
// The user's named folders as the freedesktop rules find them: the configuration home, and
// the user directories (desktop, downloads) of user-dirs.dirs.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::platform {

// $XDG_CONFIG_HOME when absolute, else ~/.config; none without a home folder.
std::optional<std::filesystem::path> config_home();

// A user directory by its XDG name ("DESKTOP", "DOWNLOAD"): the variable XDG_<NAME>_DIR of
// the environment when absolute, else the line XDG_<NAME>_DIR="..." of
// <config home>/user-dirs.dirs ("$HOME/..." or an absolute path), else the home folder's
// default (~/Desktop, ~/Downloads). Not created here; none without a home folder.
std::optional<std::filesystem::path> user_dir(std::string_view xdg_name);

std::optional<std::filesystem::path> download_dir();
std::optional<std::filesystem::path> desktop_dir();

}  // namespace quorvel::platform
