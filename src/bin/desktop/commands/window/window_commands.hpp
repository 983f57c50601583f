#pragma once
// The commands on the program's windows and the display: the main window (show, hide,
// maximise, title, close button, the splash window), its three layouts, the screen
// resolution, the wake lock with its keep-alive pings, the deprecated screenshots and the
// memory trim. Window operations are requests handed to the shell's main thread; a command
// goes on once its request is handed over.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/display_modes.hpp"
#include "runtime/clock.hpp"

namespace quorvel::desktop {

struct WindowCommandDeps {
  std::shared_ptr<runtime::Clock> clock;  // the layouts' waits, the keep-alive's interval
};

void register_window_commands(WindowCommandDeps deps);

// The resolution commands' answers from what the display reports (the commands call them
// with the platform's answers; tests with their own).
inline constexpr std::string_view kResolutionUnreadable = "Ekran çözünürlüğü okunamadı";
inline constexpr std::string_view kModesUnreadable = "Desteklenen çözünürlükler okunamadı";
inline constexpr std::string_view kCurrentModeUnreadable = "Mevcut çözünürlük ayarları okunamadı";
inline constexpr std::string_view kResolutionNotChanged = "Çözünürlük değiştirilemedi";
inline constexpr std::string_view kCurrentSettingsUnreadable = "Mevcut ayarlar okunamadı";
inline constexpr std::string_view kResolutionNotRestored =
    "Çözünürlük geri yüklenemedi - lütfen manuel olarak ayarlayın";
// "{width}x{height} çözünürlüğü bu ekran tarafından desteklenmiyor"
std::string unsupported_resolution_text(std::uint32_t width, std::uint32_t height);

// [width, height]
nlohmann::json resolution_json(const platform::DisplayMode& mode);

}  // namespace quorvel::desktop
