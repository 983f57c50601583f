#pragma once
// The remote-server commands of the desktop program: provisioning a Linux server over SSH
// (with its progress events), the remote core's status and stop, the remote-mode state
// file, the hand-made guides and the exchange-key script. Their work is in the module
// remote_provisioner; the commands read the arguments and shape the answers.

#include <filesystem>
#include <functional>
#include <memory>

#include "remote_provisioner/session.hpp"
#include "runtime/async_mutex.hpp"

namespace quorvel::desktop {

struct RemoteServerCommandDeps {
  // Held around each load of the user's stored exchange keys (AppState's credential lock).
  std::shared_ptr<runtime::AsyncMutex> credentials_lock = std::make_shared<runtime::AsyncMutex>();
  remote_provisioner::RemoteTools tools;
  // Shows a written guide or script to the user; by default the desktop's opener of files,
  // when a graphical session runs. Failures are ignored.
  std::function<void(const std::filesystem::path&)> show_file;
};

// Registers provision_remote_vds_server, save_vds_state, load_vds_state,
// check_remote_core_status, stop_remote_vds_server, generate_vds_install_guide,
// generate_vds_stop_guide and generate_api_keys_script with the dispatcher.
void register_remote_server_commands(RemoteServerCommandDeps deps);

// Opens the file with xdg-open, without waiting for it; nothing without a display.
void open_with_desktop(const std::filesystem::path& file);

}  // namespace quorvel::desktop
