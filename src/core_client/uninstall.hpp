#pragma once
// The safe uninstall: who is uninstalling, what is still at stake (the preflight summary of
// open positions and orders from the best source that answers), and the sequence that
// cancels and closes what the user asks, stops this user's local core and, when asked, the
// remote engine, writes the receipt for the uninstaller and hands over to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "core_client/local_core.hpp"
#include "core_client/routed.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

inline constexpr std::string_view kReceiptFileName = "quorvel_uninstall_receipt.json";
inline constexpr std::string_view kUninstallerName = "uninstall";

struct UninstallPlaces {
  // vds_state.json of the remote-server mode (none: not known).
  std::optional<std::filesystem::path> vds_state_file;
  // The saved sign-in token's user code (none: no token or unreadable).
  std::function<std::optional<std::string>()> saved_user_code;
  std::optional<std::filesystem::path> program_dir;
  std::optional<std::filesystem::path> local_app_data;
  std::filesystem::path temp_dir;
};

// The process's places: <config home>/quorvel/vds_state.json, the saved sign-in token, the
// program's folder, the local application data and the temporary folder.
UninstallPlaces default_uninstall_places();

struct UninstallIdentity {
  std::string user_code;
  std::string device_id;
};

// The arguments trimmed; an empty user code from the saved sign-in, then what is still
// empty from vds_state.json (read at most once).
UninstallIdentity load_vds_state_file(const std::optional<std::string>& user_code,
                                      const std::optional<std::string>& device_id, const UninstallPlaces& places);

// The uninstaller: "uninstall" beside the program, else in <local data>/QUORVEL; only a
// regular file that is executable and owned by this user or root.
std::optional<std::filesystem::path> find_uninstaller(const UninstallPlaces& places);

// get_uninstall_preflight_summary: the sixteen-member summary. Error: the HTTP client
// builder's text.
runtime::Task<Result<nlohmann::json>> get_uninstall_preflight_summary(CoreLink link, ExchangeAccess access,
                                                                      CorePlaces core_places,
                                                                      UninstallPlaces places,
                                                                      std::optional<std::string> user_code,
                                                                      std::optional<std::string> device_id);

struct SafeUninstallRequest {
  std::optional<std::string> user_code;
  std::optional<std::string> device_id;
  bool close_positions = false;
  bool cancel_orders = false;
  bool stop_remote_service = false;
  bool from_nsis_preflight = false;
};

struct SafeUninstallHooks {
  std::function<void()> close_webapp_windows;
  std::function<void()> unregister_restart;
  // In preflight mode: tells the waiting uninstaller that the account is settled and the
  // removal may go on, before the program ends.
  std::function<void()> handed_back;
  // The delayed exit after the answer: the shell asked to exit, then the process ended.
  std::function<void(int)> exit_app;
  std::function<void(int)> exit_process;
  runtime::Executor executor;  // where the delayed exit runs; unset: the command's own
};

// execute_safe_uninstall: {"handedOff": true, "mode": "nsis_preflight_return"},
// {"handedOff": true, "uninstallerPath": …} or {"devModeNoUninstaller": true, "handedOff": false}.
// It acts for the identity the summary showed (the local core's user when the request and the
// saved sign-in name none). The core's cancel and close count as done for the account only
// when the core trades live and its answer says it succeeded; otherwise the orders and
// positions are cancelled and closed on the exchange directly.
// Errors: the HTTP client builder's text; "Failed to start uninstaller {path}: {cause}".
runtime::Task<Result<nlohmann::json>> execute_safe_uninstall(CoreLink link, ExchangeAccess access,
                                                             CorePlaces core_places, UninstallPlaces places,
                                                             SafeUninstallRequest request, SafeUninstallHooks hooks);

}  // namespace quorvel::core_client
