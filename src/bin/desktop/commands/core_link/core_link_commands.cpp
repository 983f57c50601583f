#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/commands/core_link/core_link_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/first_run/first_run.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/uninstall_handback.hpp"
#include "bin/uninstall/handback.hpp"
#include "core_client/app_update.hpp"
#include "core_client/data_queries.hpp"
#include "core_client/heartbeat.hpp"
#include "core_client/key_handover.hpp"
#include "core_client/launch_context.hpp"
#include "core_client/link.hpp"
#include "core_client/local_core.hpp"
#include "core_client/routed.hpp"
#include "core_client/uninstall.hpp"
#include "core_tray/tray_window.hpp"
#include "platform/folders.hpp"
#include "platform/system_awake.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {
namespace {

namespace cc = core_client;
using Json = nlohmann::json;

std::uint64_t u64_arg(const Json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Settings are read at every call, so the port and the folders follow the environment.
cc::CoreLink link() { return cc::default_core_link(); }

cc::ExchangeAccess access_of(const CoreLinkDeps& deps) {
  cc::ExchangeAccess access;
  access.credentials_lock = deps.credentials_lock;
  return access;
}

runtime::Task<Result<Json>> text_answer(runtime::Task<Result<std::string>> task) {
  Result<std::string> out = co_await std::move(task);
  if (!out) co_return Result<Json>(out.take_error());
  co_return Json(std::move(*out));
}

runtime::Task<Result<Json>> value_answer(runtime::Task<Json> task) {
  Json out = co_await std::move(task);
  co_return out;
}

runtime::Task<Result<Json>> ordered_answer(runtime::Task<Result<nlohmann::ordered_json>> task) {
  Result<nlohmann::ordered_json> out = co_await std::move(task);
  if (!out) co_return Result<Json>(out.take_error());
  // The dispatcher's answers are plain JSON values, whose members come out in name order.
  co_return Json::parse(cc::json_text(*out));
}

// Each cancel names its market (none: futures); a misspelt one is refused before anything
// is asked of the core or the exchange.
runtime::Task<Result<Json>> cancel_order(cc::ExchangeAccess access, Json args) {
  Result<std::optional<std::string>> market_type = market_type_arg(args);
  if (!market_type) co_return market_type.take_error();
  std::string user_code = text_arg(args, "userCode").value_or("");
  std::string symbol = text_arg(args, "symbol").value_or("");
  const std::uint64_t order_id = u64_arg(args, "orderId");
  Result<Json> out = co_await cc::cancel_futures_order(link(), std::move(access), std::move(user_code),
                                                       std::move(symbol), order_id, std::move(*market_type));
  co_return out;
}

// Every item's market is checked before the first cancel: a bad one cancels nothing.
runtime::Task<Result<Json>> cancel_orders_bulk(cc::ExchangeAccess access, Json args) {
  std::vector<cc::OrderRef> orders;
  if (args.contains("orders") && args["orders"].is_array()) {
    for (const Json& item : args["orders"]) {
      Result<std::optional<std::string>> market_type = market_type_arg(item);
      if (!market_type) co_return market_type.take_error();
      cc::OrderRef ref;
      ref.symbol = text_arg(item, "symbol").value_or("");
      ref.order_id = u64_arg(item, "orderId");
      ref.market_type = market_type->value_or("futures");
      orders.push_back(std::move(ref));
    }
  }
  std::string user_code = text_arg(args, "userCode").value_or("");
  runtime::Task<Result<nlohmann::ordered_json>> cancelling =
      cc::cancel_futures_orders_bulk(std::move(access), std::move(user_code), std::move(orders));
  Result<Json> out = co_await ordered_answer(std::move(cancelling));
  co_return out;
}

runtime::Task<Result<Json>> stop_answer(std::optional<std::string> user_code, std::optional<std::string> device_id) {
  cc::StopHooks hooks;
  hooks.close_webapp_windows = [] { core_tray::close_webapp_windows(); };
  std::string out = co_await cc::stop_local_core(link(), std::move(user_code), cc::default_core_places(), hooks,
                                                 std::move(device_id));
  co_return Json(std::move(out));
}

runtime::Task<Result<Json>> update_result_answer() { co_return cc::get_update_result(); }

runtime::Task<Result<Json>> bool_answer(runtime::Task<Result<bool>> task) {
  Result<bool> out = co_await std::move(task);
  if (!out) co_return Result<Json>(out.take_error());
  co_return Json(*out);
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  Result<std::string> raw = files::read_all("/proc/self/cmdline");
  if (!raw) return args;
  std::string current;
  for (char c : *raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

runtime::Task<Result<Json>> launch_context() {
  FirstRunContext first_run = first_run_context(own_arguments());
  cc::LaunchContextInputs in;
  in.from_tray = FROM_TRAY.load();
  in.args = first_run.args;
  in.post_update_flags = cc::post_update_flag_files(first_run.local_app_data, first_run.temp_dir);
  in.saved_token = [] { return cc::saved_token_for_launcher(); };
  in.is_first_setup_launch = [first_run] { return is_first_setup_launch(first_run); };
  in.mark_first_run_completed = [first_run] { (void)mark_first_run_completed(first_run); };
  in.check_first_run_state = [first_run] { return check_first_run_state(first_run); };
  Json out = co_await cc::resolve_launch_context(link(), std::move(in));
  co_return out;
}

cc::SafeUninstallHooks uninstall_hooks(ShellHost& app, const CoreLinkDeps& deps) {
  cc::SafeUninstallHooks hooks;
  hooks.close_webapp_windows = [] { core_tray::close_webapp_windows(); };
  hooks.unregister_restart = [] { platform::unregister_application_restart(); };
  hooks.handed_back = [] { tell_uninstall_handback(uninstall::kHandedBack); };
  ShellHost* shell = &app;  // the shell outlives every command and task
  hooks.exit_app = [shell](int code) { shell->exit_app(code); };
  hooks.exit_process = deps.exit_process;
  return hooks;
}

}  // namespace

void register_core_link_commands(CoreLinkDeps deps) {
  auto d = std::make_shared<const CoreLinkDeps>(std::move(deps));

  // Status.
  register_command("check_core_status", [](CommandContext&, const Json&) { return cc::check_core_status(link()); });
  register_command("check_local_service_status", [](CommandContext&, const Json&) {
    return value_answer(cc::local_service_status(link()));
  });

  // Launch and stop.
  register_command("start_local_service", [](CommandContext&, const Json& args) {
    cc::LaunchRequest request;
    request.user_code = text_arg(args, "userCode").value_or("");
    request.device_id = text_arg(args, "deviceId").value_or("");
    request.is_paper = bool_arg(args, "isPaper").value_or(false);
    request.language = text_arg(args, "language");
    return text_answer(cc::start_local_core(link(), std::move(request), cc::default_core_places()));
  });
  register_command("stop_local_service", [](CommandContext&, const Json& args) {
    return stop_answer(text_arg(args, "userCode"), text_arg(args, "deviceId"));
  });

  // Orders, positions and balance: the user's core first.
  register_command("cancel_futures_order", [d](CommandContext&, const Json& args) {
    return cancel_order(access_of(*d), args);
  });
  register_command("get_futures_orders", [d](CommandContext&, const Json& args) {
    return cc::get_futures_orders(link(), access_of(*d), text_arg(args, "userCode").value_or(""),
                                  text_arg(args, "marketType"), text_arg(args, "symbol"));
  });
  register_command("cancel_futures_orders_bulk", [d](CommandContext&, const Json& args) {
    return cancel_orders_bulk(access_of(*d), args);
  });
  register_command("get_futures_positions", [d](CommandContext& ctx, const Json& args) {
    ShellHost* shell = &ctx.app;
    cc::EmitEvent emit = [shell](std::string_view event, const Json& payload) { shell->emit_event(event, payload); };
    return cc::get_futures_positions(link(), access_of(*d), text_arg(args, "userCode").value_or(""),
                                     text_arg(args, "marketType"), std::move(emit));
  });
  register_command("get_futures_account_balance_summary", [d](CommandContext&, const Json& args) {
    return cc::get_futures_account_balance_summary(link(), access_of(*d), text_arg(args, "userCode").value_or(""),
                                                   text_arg(args, "marketType"), cc::balance_summary_cache());
  });

  // The engine heartbeat and the core's data.
  register_command("check_engine_heartbeat", [](CommandContext&, const Json& args) {
    return text_answer(cc::check_engine_heartbeat(link(), text_arg(args, "userCode").value_or("")));
  });
  register_command("get_core_market_data", [](CommandContext&, const Json&) { return cc::get_core_market_data(link()); });
  register_command("get_core_orders", [](CommandContext&, const Json&) { return cc::get_core_orders(link()); });
  register_command("get_core_balance", [](CommandContext&, const Json&) { return cc::get_core_balance(link()); });
  register_command("get_core_opportunities", [](CommandContext&, const Json&) {
    return value_answer(cc::get_core_opportunities(link(), platform::program_dir()));
  });
  register_command("get_core_onchain", [](CommandContext&, const Json&) {
    return value_answer(cc::get_core_onchain(link(), platform::program_dir()));
  });

  // The key form.
  register_command("save_user_api_credentials", [d](CommandContext&, const Json& args) {
    return text_answer(cc::save_user_api_credentials(link(), d->credentials_lock, text_arg(args, "userCode"),
                                                     text_arg(args, "apiKey"), text_arg(args, "secretKey"),
                                                     text_arg(args, "deviceId")));
  });

  // The launcher's launch context (its saved sign-in goes to the main window only: the
  // access rules hold it with the local secrets).
  register_command("get_launcher_launch_context", [](CommandContext&, const Json&) { return launch_context(); });

  // The program's own version and updates.
  register_command("check_app_version_status", [](CommandContext&, const Json& args) {
    return value_answer(cc::run_app_version_check(link(), text_arg(args, "userCode")));
  });
  register_command("trigger_app_update", [d](CommandContext&, const Json& args) {
    return cc::trigger_app_update(text_arg(args, "version").value_or(""), d->exit_process);
  });
  register_command("get_update_result", [](CommandContext&, const Json&) { return update_result_answer(); });
  register_command("check_update_file_exists", [](CommandContext&, const Json& args) {
    return bool_answer(cc::check_update_file_exists(text_arg(args, "version").value_or("")));
  });

  // The safe uninstall.
  register_command("get_uninstall_preflight_summary", [d](CommandContext&, const Json& args) {
    return cc::get_uninstall_preflight_summary(link(), access_of(*d), cc::default_core_places(),
                                               cc::default_uninstall_places(), text_arg(args, "userCode"),
                                               text_arg(args, "deviceId"));
  });
  register_command("execute_safe_uninstall", [d](CommandContext& ctx, const Json& args) {
    cc::SafeUninstallRequest request;
    request.user_code = text_arg(args, "userCode");
    request.device_id = text_arg(args, "deviceId");
    request.close_positions = bool_arg(args, "closePositions").value_or(false);
    request.cancel_orders = bool_arg(args, "cancelOrders").value_or(false);
    request.stop_remote_service = bool_arg(args, "stopRemoteService").value_or(false);
    request.from_nsis_preflight = bool_arg(args, "fromNsisPreflight").value_or(false);
    return cc::execute_safe_uninstall(link(), access_of(*d), cc::default_core_places(), cc::default_uninstall_places(),
                                      std::move(request), uninstall_hooks(ctx.app, *d));
  });
}

runtime::Task<void> stop_local_core_on_exit(std::optional<std::string> user_code, std::optional<std::string> device_id) {
  Result<Json> answer = co_await stop_answer(std::move(user_code), std::move(device_id));
  (void)answer;
}

runtime::Task<void> finish_unfinished_core_stop() {
  std::optional<cc::UnfinishedCoreStop> stop = cc::unfinished_core_stop();
  if (!stop) co_return;
  log::info("quorvel", "{}",
            log::escape_for_log("🛑 Closing during a stop of the local core: the stop is finished first (requested "
                                "user: " + stop->requested_user.value_or("(none)") + ")"));
  Result<Json> answer = co_await stop_answer(std::move(stop->requested_user), std::move(stop->requested_device));
  (void)answer;
}

void release_core_process(const runtime::Executor& executor) {
  auto slot = cc::core_child_slot()->try_lock();
  if (slot) {
    slot->reset();
    return;
  }
  runtime::spawn(executor, cc::release_core_child(), "release core process");
}

runtime::Task<void> background_version_check() {
  Json answer = co_await cc::run_app_version_check(link(), std::nullopt);
  (void)answer;
}

}  // namespace quorvel::desktop
