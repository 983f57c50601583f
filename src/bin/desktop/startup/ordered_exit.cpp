#include "bin/desktop/startup/ordered_exit.hpp"

#include <chrono>
#include <cstdio>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "net/http_client.hpp"
#include "net/network_thread.hpp"
#include "platform/user_dirs.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

std::string trimmed(const std::string& s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<bool> opt_bool(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
std::optional<std::string> opt_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string shown(const std::optional<bool>& v) {
  return v ? std::string("Some(") + (*v ? "true" : "false") + ")" : "None";
}
std::string shown(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// A text member of the state file that holds more than white space.
std::optional<std::string> state_file_text(const std::optional<std::filesystem::path>& file, const char* key) {
  if (!file) return std::nullopt;
  auto text = files::read_all(*file);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto v = opt_text(doc, key);
  if (!v || trimmed(*v).empty()) return std::nullopt;
  return v;
}

void err_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

runtime::Task<void> mark_inactive_request(std::string base, std::string user_code,
                                          std::optional<std::string> device_id,
                                          std::optional<std::string> machine_id) {
  net::HttpClientOptions options;
  options.total_timeout = 10s;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = std::filesystem::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) co_return;
  nlohmann::ordered_json body;
  body["userCode"] = user_code;
  body["UserCode"] = user_code;
  body["isActive"] = false;
  body["isUser"] = false;
  body["force"] = true;
  body["machineId"] = machine_id.value_or("");
  body["deviceId"] = device_id.value_or("");
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/user?op=update-status";
  request.headers.push_back({"Content-Type", "application/json"});
  std::optional<std::string_view> device;
  if (device_id) device = *device_id;
  ipc_auth::apply_auth_headers(request, device);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = 2s;
  auto response = co_await client.value().send(std::move(request));
  (void)response;  // dropped, whatever it is
}

runtime::Task<void> locked_report(std::shared_ptr<AppState> state,
                                  std::function<runtime::Task<void>(std::string, std::optional<std::string>)> report,
                                  std::string user_code, std::optional<std::string> machine_id) {
  auto guard = co_await state->database_config->lock();
  if (report) co_await report(std::move(user_code), std::move(machine_id));
}

}  // namespace

ExitArgs exit_args_from_json(const nlohmann::json& args) {
  ExitArgs a;
  if (!args.is_object()) return a;
  a.is_vds = opt_bool(args, "isVds");
  a.is_session_takeover = opt_bool(args, "isSessionTakeover");
  a.device_id = opt_text(args, "deviceId");
  a.user_code = opt_text(args, "userCode");
  a.lang = opt_text(args, "lang");
  a.host_type = opt_text(args, "hostType");
  a.stop_service = opt_bool(args, "stopService");
  return a;
}

std::string exit_entry_line(const ExitArgs& a) {
  return "🚪 Exit command received, shutting down application (is_vds=" + shown(a.is_vds) +
         ", is_session_takeover=" + shown(a.is_session_takeover) + ", deviceId=" + shown(a.device_id) +
         ", userCode=" + shown(a.user_code) + ", lang=" + shown(a.lang) + ", stop_service=" +
         shown(a.stop_service) + ")...";
}

std::optional<std::filesystem::path> default_vds_state_file() {
  auto dir = platform::config_home();
  if (!dir) return std::nullopt;
  return *dir / "quorvel" / "vds_state.json";
}

ExitIdentity resolve_exit_identity(const ExitArgs& args, const ExitNeighbours& n) {
  ExitIdentity id;
  const auto state_file = n.vds_state_file ? n.vds_state_file : default_vds_state_file();
  if (args.user_code && !trimmed(*args.user_code).empty()) {
    id.user_code = args.user_code;
  } else if (auto saved = n.saved_user_code ? n.saved_user_code() : std::nullopt;
             saved && !trimmed(*saved).empty()) {
    id.user_code = saved;
  } else {
    id.user_code = state_file_text(state_file, "userCode");
  }
  if (args.device_id && !trimmed(*args.device_id).empty() && trimmed(*args.device_id) != "cleanup_user") {
    id.device_id = args.device_id;
  } else {
    id.device_id = state_file_text(state_file, "deviceId");
  }
  return id;
}

namespace {

runtime::Task<void> exit_steps(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state, ExitArgs args,
                               ExitNeighbours n, std::shared_ptr<runtime::Clock> clock) {
  err_line(exit_entry_line(args));
  const ExitIdentity id = resolve_exit_identity(args, n);
  bool mark_inactive = true;
  if (args.is_session_takeover.value_or(false)) {
    if (n.stop_local_core) co_await n.stop_local_core(id.user_code, id.device_id);
    err_line("🛡️ [exit_app] Session taken over by another computer: skipping the user status deactivation.");
    mark_inactive = false;
  } else if (args.stop_service.value_or(false)) {
    err_line("🛑 [exit_app] stop_service=true requested: Completely terminating local core engine and closing PWA windows...");
    if (n.close_webapp_windows) co_await n.close_webapp_windows();
    if (n.stop_local_core) co_await n.stop_local_core(id.user_code, id.device_id);
  } else {
    err_line("🛡️ [exit_app] Launcher GUI exiting. quorvel-core engine remains running 24/7 in background.");
  }
  if (mark_inactive) {
    const std::string base = resolve_vds_api_base();
    if (id.user_code) {
      std::optional<std::string> machine = n.machine_id ? n.machine_id() : std::nullopt;
      co_await mark_inactive_request(base, *id.user_code, id.device_id, machine);
      auto report = locked_report(state, n.report_login_status, *id.user_code, machine);
      auto timed = co_await runtime::with_timeout(*clock, std::move(report), 1500ms);
      (void)timed;
      err_line("✅ [exit_app] Exit update of the user record (IsActive=false, IsUser=false) attempted for " +
               *id.user_code);
    }
  }
  // The line goes out before the windows close: the last window's end also ends the toolkit's
  // main loop, and the process with it, which can come before this task's next step.
  err_line("✅ Application shutdown complete - exiting process");
  for (const auto& label : app->window_labels()) app->close_window(label, true);
  if (n.exit_process) n.exit_process(0);
}

}  // namespace

// The ordered exit is the program's stop: from its first line on no other task starts, and
// those running end at their next await.
runtime::Task<void> exit_app(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state, ExitArgs args,
                             ExitNeighbours n) {
  auto clock = n.clock ? n.clock : runtime::system_clock();
  runtime::Task<void> steps = exit_steps(std::move(app), std::move(state), std::move(args), std::move(n), clock);
  co_await runtime::carry_stop(std::move(steps), *clock);
}

}  // namespace quorvel::desktop
