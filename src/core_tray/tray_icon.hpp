#pragma once
// The tray's icon: a PNG carried in the program, with files beside the program as fallbacks.

#include <filesystem>
#include <optional>
#include <span>

#include "base/result.hpp"

namespace quorvel::core_tray {

inline constexpr int kTrayIconSize = 32;

// The embedded 32 x 32 PNG.
std::span<const unsigned char> embedded_tray_icon();

// The first icon file that exists: icon.png in the program's folder, in its resources
// sub-folder, in its icons sub-folder.
std::optional<std::filesystem::path> tray_icon_fallback(const std::filesystem::path& program_dir);

// The embedded image written as dir/quorvel-tray.png (for a desktop that takes icons by path).
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& dir);

}  // namespace quorvel::core_tray
