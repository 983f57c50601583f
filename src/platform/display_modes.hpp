#pragma once
// The screen resolution of the primary display through the X server's RandR extension
// (libX11 and libXrandr, loaded at run time, so programs without a display never need
// them). Without an X display, under a Wayland session, or without RandR 1.2, nothing can
// be read or changed.
//
// A mode changed through set_display_mode is remembered as it was before the first change,
// and restore_display_mode_at_exit puts it back: the program calls that on every way out.

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::platform {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// The primary output's mode now; none when there is no display to ask.
std::optional<DisplayMode> current_display_mode();

// Every mode the primary output offers, in the server's order; none when there is no
// display to ask.
std::optional<std::vector<DisplayMode>> offered_display_modes();

// The widest offered mode, the tallest among the widest; none when no mode has a size.
std::optional<DisplayMode> largest_display_mode(const std::vector<DisplayMode>& modes);

enum class ModeChange {
  done,
  not_offered,  // the output has no mode of that size
  failed,       // the server refused the change
  unavailable,  // no display to ask
};

// Whether the primary output offers a mode of that size (changes nothing).
ModeChange test_display_mode(DisplayMode mode);

// Puts the primary output in a mode of that size that it offers (a refresh rate closest to
// the current one), the screen resized to hold it.
ModeChange set_display_mode(DisplayMode mode);

// The mode before the program's first change, while a change of the program's stands.
std::optional<DisplayMode> display_mode_to_restore();

// Puts back the mode of before the program's first change, when one stands; nothing else.
void restore_display_mode_at_exit();

}  // namespace quorvel::platform
