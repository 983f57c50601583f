#include "bin/desktop/dispatch/dispatcher.hpp"

#include <vector>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/dispatch/command_table.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "bin/desktop/startup/uninstall_handback.hpp"
#include "bin/uninstall/handback.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/env_value.hpp"
#include "ipc_auth/identifiers.hpp"
#include "platform/display_modes.hpp"
#include "runtime/runtime.hpp"
#include "security/text.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

// Implementations registered at start-up, by position in the command table. Written before
// the pages load, read by every call: a shared lock keeps a late registration safe.
struct Registry {
  std::shared_mutex mutex;
  std::vector<CommandFn> fns = std::vector<CommandFn>(command_table().size());
  std::optional<runtime::Executor> executor;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::size_t index_of(const CommandEntry& entry) {
  return static_cast<std::size_t>(&entry - command_table().data());
}

CommandFn registered(const CommandEntry& entry) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.fns[index_of(entry)];
}

std::optional<runtime::Executor> command_executor() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.executor;
}

Result<records::TokenData> token_argument(const json& args) {
  return records::parse_token_data(args.at("tokenData").dump());
}

// The inline commands. Short by rule: memory, or one small local file.
Result<json> run_inline(std::string_view name, const json& args) {
  if (name == "auth_is_token_valid" || name == "auth_needs_refresh") {
    auto token = token_argument(args);
    if (!token) return token.take_error();
    const auto now = records::utc_instant_from(std::chrono::system_clock::now());
    return json(name == "auth_is_token_valid" ? token_is_valid(*token, now)
                                              : token_needs_refresh(*token, now));
  }
  if (name == "save_device_secret_cmd") {
    auto stored = ipc_auth::store_device_secret(args.at("deviceId").get_ref<const std::string&>(),
                                                args.at("secret").get_ref<const std::string&>());
    if (!stored) return stored.take_error();
    return json(nullptr);
  }
  if (name == "get_device_secret_cmd") {
    const std::string_view id = security::trim(args.at("deviceId").get_ref<const std::string&>());
    if (id.empty()) return json("");
    // An id with no usable character names no device: it must not read the secret stored
    // last for another one.
    if (ipc_auth::device_key(id).empty() && !ipc_auth::env_trimmed("DEVICE_SECRET")) return json("");
    return json(ipc_auth::load_device_secret(id).value_or(""));
  }
  if (name == "get_core_ipc_secret") return json(ipc_auth::core_ipc_secret());
  if (name == "is_uninstall_preflight_mode") return json(UNINSTALL_PREFLIGHT.load());
  if (name == "cancel_uninstall_preflight") {
    // The waiting uninstaller removes nothing, and says so.
    tell_uninstall_handback(uninstall::kCancelled);
    platform::restore_display_mode_at_exit();
    std::_Exit(1);
  }
  if (name == "force_exit_process") {
    std::fputs("🔴 Force exit process command received - terminating immediately...\n", stderr);
    std::fflush(stderr);
    // Immediate, but a resolution the program set does not outlive it.
    platform::restore_display_mode_at_exit();
    // A sign-in being saved or removed right now finishes first: the file is never left
    // half way between two sign-ins.
    ipc_auth::hold_token_writes();
    std::_Exit(0);
  }
  return Error(command_unavailable_text(name));
}

runtime::Task<void> run_command(ShellHost& app, std::shared_ptr<AppState> state,
                                const CommandEntry* entry, CommandCall call) {
  auto args = extract_arguments(*entry, call.args);
  if (!args) {
    call.answer(args.take_error());
    co_return;
  }
  CommandFn fn = registered(*entry);
  if (!fn) {
    call.answer(Error(command_unavailable_text(entry->name)));
    co_return;
  }
  CommandContext context{app, std::move(state), call.origin};
  std::optional<Result<json>> result;
  std::string failure;
  try {
    auto task = fn(context, *args);
    auto outcome = co_await std::move(task);
    result.emplace(std::move(outcome));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) result.emplace(Error(fmt::format("command {} failed: {}", entry->name, failure)));
  call.answer(std::move(*result));
}

}  // namespace

void set_command_executor(runtime::Executor executor) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.executor = std::move(executor);
}

void register_command(std::string_view name, CommandFn fn) {
  const CommandEntry* entry = find_command(name);
  // Only table commands can be called; an unknown name here is a programming error.
  if (!entry || entry->synchronous) return;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.fns[index_of(*entry)] = std::move(fn);
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string command_unavailable_text(std::string_view name) {
  return fmt::format("{} is not available in this version", name);
}

bool token_is_valid(const records::TokenData& token, records::UtcInstant now) {
  return now < token.expires_at;
}

bool token_needs_refresh(const records::TokenData& token, records::UtcInstant now) {
  // expires_at - now < one day, compared without subtracting (far dates would overflow).
  records::UtcInstant a_day_on = now;
  a_day_on.seconds += 86'400;
  return token.expires_at < a_day_on;
}

bool invoke_handler(ShellHost& app, std::shared_ptr<AppState> state, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;

  // The shell checks this before calling; checked again here so that no path of the shell
  // can hand a remote page a program command.
  if (auto admitted = check_program_command(call.name, call.origin); !admitted) {
    call.answer(admitted.take_error());
    return true;
  }

  if (entry->synchronous) {
    auto args = extract_arguments(*entry, call.args);
    if (!args) {
      call.answer(args.take_error());
      return true;
    }
    call.answer(run_inline(entry->name, *args));
    return true;
  }

  auto executor = command_executor();
  if (!executor) {
    call.answer(Error(fmt::format("command {} cannot run: the command runtime is not started", call.name)));
    return true;
  }
  std::string task_name = fmt::format("command {}", entry->name);
  runtime::spawn(*executor, run_command(app, std::move(state), entry, std::move(call)),
                 std::move(task_name));
  return true;
}

}  // namespace quorvel::desktop
