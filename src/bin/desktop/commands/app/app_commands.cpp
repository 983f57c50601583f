#include "bin/desktop/commands/app/app_commands.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "bin/desktop/requests/request_helpers.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/program.hpp"
#include "core_tray/tray_state.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/folders.hpp"
#include "net/http_client.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "platform/relaunch.hpp"
#include "platform/user_dirs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"
#include "security/text.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kFirstRunTarget = "quorvel::first_run";
constexpr auto kExitCallLimit = 1500ms;

void err_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> opt_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Empty or white space only counts as absent; a present value stays as given.
std::optional<std::string> present(std::optional<std::string> v) {
  if (!v || security::trim(*v).empty()) return std::nullopt;
  return v;
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

struct Family {
  AppCommandDeps deps;
};

std::vector<std::string> command_line(const Family& f) {
  return f.deps.arguments ? f.deps.arguments() : platform::process_arguments();
}

FirstRunContext run_context(const Family& f) { return first_run_context(command_line(f)); }

// ---- life cycle ----

runtime::Task<Result<json>> initialize_app(CommandContext&, const json&) { co_return json(nullptr); }

runtime::Task<Result<json>> check_is_first_run(CommandContext&, const json&, std::shared_ptr<Family> f) {
  auto state = check_first_run_state(run_context(*f));
  if (!state) co_return Error(first_run_check_failed(state.error()));
  co_return json(*state);
}

runtime::Task<Result<json>> run_first_run_setup(CommandContext&, const json&, std::shared_ptr<Family> f) {
  log::info(kFirstRunTarget, "🚀 First-run setup başlıyor...");
  const FirstRunContext ctx = run_context(*f);
  const bool shortcut = create_desktop_shortcut(ctx).ok();
  FirstRunStep step;
  step.step = "shortcut";
  step.success = true;
  step.can_continue = true;
  step.message = shortcut ? "Desktop icon ready" : "Setup completed";
  if (auto marked = mark_first_run_completed(ctx); !marked) co_return Error(first_run_setup_failed(marked.error()));
  log::info(kFirstRunTarget, "✅ First-run setup tamamlandı");
  json steps = json::array();
  steps.push_back(json::parse(first_run_step_json(step).dump()));
  co_return steps;
}

runtime::Task<Result<json>> get_launcher_launch_context(CommandContext& ctx, const json&, std::shared_ptr<Family> f) {
  if (f->deps.resolve_launch_context) co_return co_await f->deps.resolve_launch_context(ctx.app);
  co_return launch_context_without_core(run_context(*f));
}

runtime::Task<Result<json>> get_app_version(CommandContext&, const json&) { co_return json(std::string(kAppVersion)); }

runtime::Task<Result<json>> get_platform(CommandContext&, const json&) { co_return json("linux"); }

runtime::Task<Result<json>> log_message(CommandContext&, const json&) { co_return json(nullptr); }

// ---- exit and restart ----

runtime::Task<void> exit_after_delay(std::shared_ptr<runtime::Clock> clock, std::function<void(int)> exit_process) {
  co_await clock->sleep_for(200ms);
  exit_process(0);
}

runtime::Task<Result<json>> exit_launcher_only(CommandContext& ctx, const json&, std::shared_ptr<Family> f) {
  err_line("🚪 [exit_launcher_only] Closing Launcher UI, keeping quorvel-core alive in background...");
  if (f->deps.release_local_core_process) co_await f->deps.release_local_core_process();
  ctx.app.exit_app(0);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The program's stop begins here: nothing else starts in its last 200 ms.
  runtime::spawn_stop(executor, exit_after_delay(f->deps.clock, f->deps.exit_process), "exit after delay");
  co_return json(nullptr);
}

// One fire-and-forget call of the exit: its answer and failure are dropped.
runtime::Task<void> exit_call(net::HttpClient client, net::HttpRequest request) {
  auto answer = co_await client.send(std::move(request));
  (void)answer;
}

runtime::Task<void> locked_report(std::shared_ptr<AppState> state, std::shared_ptr<Family> f, std::string user_code,
                                  std::optional<std::string> machine_id) {
  auto guard = co_await state->database_config->lock();
  co_await f->deps.report_login_status(std::move(user_code), std::move(machine_id));
}

runtime::Task<void> exit_and_restart_steps(CommandContext& ctx, const json& args, std::shared_ptr<Family> f) {
  err_line("🔄 [exit_and_restart_desktop] Initiating clean exit and restarting Quorvel Desktop...");
  const std::optional<std::string> given_user = opt_text(args, "userCode");
  const std::optional<std::string> device_id = present(opt_text(args, "deviceId"));
  if (f->deps.stop_local_core) co_await f->deps.stop_local_core(given_user, device_id);
  const std::string base = resolve_vds_api_base();
  const std::optional<std::string> user_code = present(given_user);
  const auto now_ms = f->deps.clock->now_ms();
  if (device_id) {
    if (auto client = create_http_client()) {
      nlohmann::ordered_json offline;
      offline["status"] = "offline";
      offline["active"] = false;
      offline["userCode"] = user_code.value_or("");
      offline["lastSeen"] = now_ms;
      net::HttpRequest push;
      push.method = "POST";
      push.url = fmt::format("{}/api/sync?op=push&deviceId={}", base, encode_query_value(*device_id));
      push.headers.emplace_back("Content-Type", "application/json");
      std::optional<std::string_view> device = *device_id;
      ipc_auth::apply_auth_headers(push, device);
      push.body = offline.dump(-1, ' ', false, json::error_handler_t::replace);
      push.timeout = kExitCallLimit;
      co_await exit_call(*client, std::move(push));
      if (user_code) {
        net::HttpRequest heartbeat;
        heartbeat.method = "POST";
        heartbeat.url = fmt::format("{}/api/sync?op=heartbeat&userCode={}&hostType=LOCAL&status=STOPPED&deviceId={}",
                                    base, encode_query_value(*user_code), encode_query_value(*device_id));
        ipc_auth::apply_auth_headers(heartbeat, device);
        heartbeat.timeout = kExitCallLimit;
        co_await exit_call(*client, std::move(heartbeat));
      }
    }
  }
  if (user_code) {
    const std::optional<std::string> machine = f->deps.machine_id ? f->deps.machine_id() : std::nullopt;
    if (auto client = create_http_client()) {
      // The keys in the order the cloud's handler reads them, as the ordered exit sends them.
      nlohmann::ordered_json status;
      status["userCode"] = *user_code;
      status["UserCode"] = *user_code;
      status["isActive"] = false;
      status["isUser"] = false;
      status["force"] = true;
      status["machineId"] = machine.value_or("");
      status["deviceId"] = device_id.value_or("");
      net::HttpRequest update;
      update.method = "POST";
      update.url = base + "/api/user?op=update-status";
      update.headers.emplace_back("Content-Type", "application/json");
      std::optional<std::string_view> device;
      if (device_id) device = *device_id;
      ipc_auth::apply_auth_headers(update, device);
      update.body = status.dump(-1, ' ', false, json::error_handler_t::replace);
      update.timeout = kExitCallLimit;
      co_await exit_call(*client, std::move(update));
    }
    if (f->deps.report_login_status) {
      auto report = locked_report(ctx.state, f, *user_code, machine);
      auto timed = co_await runtime::with_timeout(*f->deps.clock, std::move(report), kExitCallLimit);
      (void)timed;
    }
  }
  for (const auto& label : ctx.app.window_labels()) ctx.app.close_window(label, true);
  if (auto program = platform::program_path()) {
    err_line("🚀 [exit_and_restart_desktop] Relaunching: " + program->string());
    // The new instance starts as at an ordinary start, without arguments: this one's start
    // flags (from the tray, after an update, the uninstall's preflight) told how this start
    // came about and would send the new one down the same road after a log-out.
    const std::vector<std::string> relaunch_args;
    auto started = f->deps.relaunch(*program, relaunch_args);
    if (!started) err_line("⚠️ [exit_and_restart_desktop] " + started.error());
  }
  f->deps.exit_process(0);
}

// The exit is the program's stop: no other task starts from its first line on, and those
// running end at their next await.
runtime::Task<Result<json>> exit_and_restart_desktop(CommandContext& ctx, const json& args, std::shared_ptr<Family> f) {
  runtime::Task<void> steps = exit_and_restart_steps(ctx, args, f);
  co_await runtime::carry_stop(std::move(steps), *f->deps.clock);
  co_return json(nullptr);
}

// ---- language and autostart ----

runtime::Task<Result<json>> set_app_language(CommandContext&, const json& args) {
  if (auto file = language_file()) {
    const std::string code = security::ascii_upper(security::trim(args.at("lang").get_ref<const std::string&>()));
    (void)files::write_atomic(*file, code);
  }
  co_return json(nullptr);
}

runtime::Task<Result<json>> set_tray_language(CommandContext&, const json& args) {
  core_tray::set_core_tray_language(args.at("lang").get<std::string>());
  co_return json(nullptr);
}

runtime::Task<Result<json>> get_os_autostart(CommandContext&, const json&) {
  co_return json(platform::autostart_entry_exists(kAutostartName));
}

runtime::Task<Result<json>> set_os_autostart(CommandContext&, const json& args) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) co_return Error(ec.message());
  if (!security::is_valid_utf8(program.string())) co_return Error("Invalid executable path");
  if (args.at("enable").get<bool>()) {
    (void)platform::write_autostart_entry(kAutostartName, kProductName, program);
  } else {
    (void)platform::remove_autostart_entry(kAutostartName);
  }
  co_return json(nullptr);
}

using Plain = runtime::Task<Result<json>> (*)(CommandContext&, const json&);
using WithFamily = runtime::Task<Result<json>> (*)(CommandContext&, const json&, std::shared_ptr<Family>);

void plain(std::string_view name, Plain fn) {
  register_command(name, [fn](CommandContext& ctx, const json& args) { return fn(ctx, args); });
}

void with_family(std::string_view name, WithFamily fn, std::shared_ptr<Family> f) {
  register_command(name, [fn, f](CommandContext& ctx, const json& args) { return fn(ctx, args, f); });
}

json token_json(const records::TokenData& t) {
  json out;
  out["user_code"] = t.user_code;
  out["user_name"] = t.user_name;
  out["access_token"] = t.access_token;
  out["refresh_token"] = t.refresh_token;
  out["email"] = t.email;
  out["binance_trx"] = t.binance_trx ? json(*t.binance_trx) : json(nullptr);
  out["user_mode"] = t.user_mode ? json(*t.user_mode) : json(nullptr);
  out["is_allowed"] = t.is_allowed;
  out["is_api_key"] = t.is_api_key;
  return out;
}

}  // namespace

std::optional<fs::path> language_file() {
  auto config = platform::config_home();
  if (!config) return std::nullopt;
  return *config / "quorvel" / "selected_lang.txt";
}

json launch_context_without_core(const FirstRunContext& ctx) {
  const bool from_tray = FROM_TRAY.load();
  std::vector<fs::path> flags{ctx.temp_dir / kTempPostUpdateFlagFile};
  if (auto local = local_data_folder(ctx)) {
    flags.push_back(*local / kPostUpdateFlagFile);
    flags.push_back(*local / ipc_auth::kConfigFolder / kPostUpdateFlagFile);
  }
  bool post_update = has_arg(ctx.args, "--post-update") || has_arg(ctx.args, "--auto-resume");
  for (const fs::path& flag : flags) {
    std::error_code ec;
    if (fs::exists(flag, ec)) {
      post_update = true;
      fs::remove(flag, ec);
    }
  }
  json saved = nullptr;
  if (auto token = ipc_auth::load_auth_token(); token && *token) saved = token_json(**token);
  if ((from_tray || post_update || !saved.is_null()) && !is_first_setup_launch(ctx))
    (void)mark_first_run_completed(ctx);
  bool first_run = false;
  if (!from_tray && !post_update) {
    auto state = check_first_run_state(ctx);
    first_run = state ? *state : false;
  }
  json out;
  out["fromTray"] = from_tray;
  out["localRunning"] = false;
  out["userCode"] = nullptr;
  out["userName"] = nullptr;
  out["deviceId"] = nullptr;
  out["activePanel"] = nullptr;
  out["hostType"] = "LOCAL";
  out["isPostUpdate"] = post_update;
  out["isFirstRun"] = first_run;
  out["savedTokenData"] = std::move(saved);
  return out;
}

void register_app_commands(AppCommandDeps deps) {
  if (!deps.clock) deps.clock = runtime::system_clock();
  if (!deps.exit_process) deps.exit_process = end_process;
  if (!deps.relaunch) deps.relaunch = platform::relaunch_after_exit;
  auto f = std::make_shared<Family>(Family{std::move(deps)});
  plain("initialize_app", initialize_app);
  with_family("check_is_first_run", check_is_first_run, f);
  with_family("run_first_run_setup", run_first_run_setup, f);
  with_family("get_launcher_launch_context", get_launcher_launch_context, f);
  plain("get_app_version", get_app_version);
  plain("get_platform", get_platform);
  plain("log_message", log_message);
  with_family("exit_launcher_only", exit_launcher_only, f);
  with_family("exit_and_restart_desktop", exit_and_restart_desktop, f);
  plain("set_app_language", set_app_language);
  plain("set_tray_language", set_tray_language);
  plain("get_os_autostart", get_os_autostart);
  plain("set_os_autostart", set_os_autostart);
}

}  // namespace quorvel::desktop
