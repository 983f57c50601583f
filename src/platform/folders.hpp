#pragma once
// Where the programs keep per-user data and where the running program lives.

#include <filesystem>
#include <optional>

namespace quorvel::platform {

// The per-user local application-data folder: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share ($HOME, else the password database). None when neither is known.
// The folder is not created here.
std::optional<std::filesystem::path> local_app_data_dir();

// The per-user roaming application-data (configuration) folder: $XDG_CONFIG_HOME when it is
// an absolute path, else ~/.config. None when neither is known. Not created here.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The user's desktop folder: XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs ("$HOME/..." or an
// absolute path), else ~/Desktop. None without a home folder. Not created here.
std::optional<std::filesystem::path> desktop_dir();

// The folder that holds the running program file (from /proc/self/exe); none when the
// link cannot be read.
std::optional<std::filesystem::path> program_dir();

}  // namespace quorvel::platform
