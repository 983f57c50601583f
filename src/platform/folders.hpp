#pragma once
// Where the programs keep per-user data and where the running program lives.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// The per-user local application-data folder: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share ($HOME, else the password database). None when neither is known.
// The folder is not created here.
std::optional<std::filesystem::path> local_app_data_dir();

// The folder that holds the running program file (from /proc/self/exe); none when the
// link cannot be read.
std::optional<std::filesystem::path> program_dir();

// The running program file itself (from /proc/self/exe); none when the link cannot be read.
std::optional<std::filesystem::path> program_path();

// The process's command line as it started (program first), from /proc/self/cmdline;
// empty when it cannot be read.
std::vector<std::string> process_arguments();

}  // namespace quorvel::platform
