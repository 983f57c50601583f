#pragma once
// Starting a program with the user's desktop session: a launcher file in the freedesktop
// autostart folder (<config home>/autostart), which session managers start at log-in.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::platform {

// <config home>/autostart/<name>.desktop; none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view name);

// Whether the entry exists (whatever program it starts).
bool autostart_entry_exists(std::string_view name);

// Writes (or replaces) the entry starting `program` (quoted, no arguments).
Status write_autostart_entry(std::string_view name, std::string_view display_name,
                             const std::filesystem::path& program);

// Removes the entry; a missing one is no failure.
Status remove_autostart_entry(std::string_view name);

}  // namespace quorvel::platform
