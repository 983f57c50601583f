/*
 * Computes a small RGBA picture from each pixel's distance to the centre on first use, then hands
 * out that same picture for the rest of the run.
 */
#include "bin/desktop/embedded/window_icon.hpp"

#include <array>
#include <cmath>

namespace quorvel::desktop {

namespace {

constexpr std::uint32_t side = 16;

// The program's mark: a gold ring with a tail on a dark disc, transparent outside.
std::array<unsigned char, side * side * 4> draw_icon() {
  std::array<unsigned char, side * side * 4> px{};
  const double c = (side - 1) / 2.0;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // Offsets are fractions of the side, measured from 7.5: pixel (13, 13) gives 0.344 both ways
      // and r = 0.486, outside the ring but still tail.
      const double dx = (x - c) / side;
      const double dy = (y - c) / side;
      const double r = std::hypot(dx, dy);
      const bool ring = r > 0.26 && r < 0.42;
      const bool tail = dx > 0.08 && dy > 0.08 && std::abs(dx - dy) < 0.08 && r < 0.5;
      unsigned char* p = &px[(y * side + x) * 4];
      if (ring || tail) {
        p[0] = 240, p[1] = 185, p[2] = 11, p[3] = 255;
      } else if (r < 0.5) {
        p[0] = 15, p[1] = 15, p[2] = 35, p[3] = 255;
      }
    }
  }
  return px;
}

}  // namespace

const WindowIcon& default_window_icon() {
  // The icon only views these pixels, so they must be static too.
  static const auto pixels = draw_icon();
  static const WindowIcon icon{side, side, pixels};
  return icon;
}

}  // namespace quorvel::desktop
