#include "bin/desktop/startup/second_start.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/uninstall_handback.hpp"

namespace quorvel::desktop {
namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::optional<SecondStartAction> second_start_action(const std::vector<std::string>& args) {
  if (has(args, "--uninstall-preflight"))
    return SecondStartAction{
        SecondStartReason::uninstall_preflight,
        "🛡️ [Launcher] Received --uninstall-preflight signal! Opening Safe Uninstall modal...",
        "if (window.openSafeUninstallModal) { window.openSafeUninstallModal({ fromNsisPreflight: "
        "true }); }"};
  if (has(args, "--redirect-login") || has(args, "--service-stopped"))
    return SecondStartAction{
        SecondStartReason::return_to_login,
        "🛑 [Launcher] Received --service-stopped signal! Redirecting to login page immediately...",
        "if (window.handleForceReturnToLogin) { window.handleForceReturnToLogin(); } else { "
        "window.location.reload(); }"};
  if (has(args, "--from-tray"))
    return SecondStartAction{
        SecondStartReason::from_tray,
        "🚀 [Launcher] Received --from-tray signal! Navigating to Step 3 directly...",
        "if (window.handleLaunchedFromTray) { window.handleLaunchedFromTray(); }"};
  return std::nullopt;
}

std::string second_start_line(const std::vector<std::string>& args, const std::string& cwd) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += nlohmann::json(args[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  list += "]";
  return std::string(kProductName) + ", " + list + ", " + cwd;
}

void on_second_instance(ShellHost& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  log::status(second_start_line(args, cwd));
  if (!app.has_window("main")) return;
  app.window_request("main", WindowRequest{WindowRequest::Op::show});
  app.window_request("main", WindowRequest{WindowRequest::Op::unminimize});
  app.window_request("main", WindowRequest{WindowRequest::Op::focus});
  auto action = second_start_action(args);
  if (!action) return;
  log::status(action->line);
  if (action->reason == SecondStartReason::uninstall_preflight) {
    UNINSTALL_PREFLIGHT.store(true);
    // The uninstaller that started the later one waits for this program's outcome: the file
    // is taken before the later start is answered and ends.
    (void)take_uninstall_handback(args);
  }
  if (action->reason == SecondStartReason::from_tray) FROM_TRAY.store(true);
  app.eval_script("main", action->script);
}

}  // namespace quorvel::desktop
