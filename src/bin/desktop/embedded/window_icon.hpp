#pragma once
// The default icon of the program's windows: one small RGBA image, kept uncompressed.

#include <cstdint>
#include <span>

namespace quorvel::desktop {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes, rows top to bottom
};

// 16 by 16 pixels, 8 bits a channel (1,024 bytes).
const WindowIcon& default_window_icon();

}  // namespace quorvel::desktop
