#include "core_tray/tray_state.hpp"

namespace quorvel::core_tray {

void show_update_notice(records::UpdateType, std::string, std::uint32_t, bool, bool,
                        std::optional<std::string>) {}

}  // namespace quorvel::core_tray
