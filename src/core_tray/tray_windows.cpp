#include "core_tray/tray_windows.hpp"

namespace quorvel::core_tray {

namespace {

class NoWindowSystem final : public TrayWindows {
 public:
  bool webapp_window_open(std::optional<std::uint32_t>) override { return false; }
  bool raise_webapp_window(std::optional<std::uint32_t>) override { return false; }
  bool raise_process_window(std::uint32_t) override { return false; }
  bool close_webapp_window(std::optional<std::uint32_t>) override { return false; }
};

}  // namespace

std::shared_ptr<TrayWindows> no_window_system() { return std::make_shared<NoWindowSystem>(); }

}  // namespace quorvel::core_tray
