#pragma once
// The two local secret folders under the user's local application data:
//   QUORVEL/quorvel_config  sign-in token, device secrets, master key, shared local secret
//   QUORVEL/quorvel_data    exchange credential files
// Both programs use the same names, so what one writes the other reads. The folders are
// created 0700 and secret files are written 0600, replaced atomically.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::ipc_auth {

inline constexpr std::string_view kLocalDataFolder = "QUORVEL";
inline constexpr std::string_view kConfigFolder = "quorvel_config";
inline constexpr std::string_view kStorageFolder = "quorvel_data";

// <local app data>/QUORVEL (not created here).
Result<std::filesystem::path> local_data_dir();

// <local app data>/QUORVEL/quorvel_config, created when missing.
Result<std::filesystem::path> config_dir();

// <local app data>/QUORVEL/quorvel_data, created when missing. On first creation the
// regular files of an older quorvel_data folder beside the program are copied in.
Result<std::filesystem::path> storage_dir();

// storage_dir with its two inputs given: the local application-data folder and the
// folder of the running program (none when unknown).
Result<std::filesystem::path> storage_dir_at(const std::filesystem::path& local_app_data,
                                             const std::optional<std::filesystem::path>& program_dir);

// storage_dir() / name.
Result<std::filesystem::path> storage_file_path(std::string_view name);

// Removes the atomic writer's temporary files that a crashed process left in the local data
// folder and its two secret folders (they may hold key material); the programs call it as
// they start. Only files of our own temporary naming whose writer no longer runs; folders
// that do not exist are not created. Each removal is logged (info). Returns the paths.
std::vector<std::filesystem::path> remove_leftover_temp_files();

// Writes text as the whole content of path: 0600, atomically replaced, flushed to disk.
// Error: "Failed to write {path}: {cause}".
Status write_secret_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvel::ipc_auth
