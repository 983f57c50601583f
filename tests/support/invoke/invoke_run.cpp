#include "support/invoke/invoke_run.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/gtk_shell.hpp"
#include "bin/desktop/startup/program.hpp"
#include "order_manager/order_manager.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::invoke {
namespace {

using nlohmann::json;

constexpr std::string_view kWindowCommands[] = {
    "apply_launcher_window_mode", "apply_vds_window_mode",  "close_in_app_browser",
    "close_splash_window",        "disable_window_close_button", "exit_and_restart_desktop",
    "exit_launcher_only",         "hide_to_tray",           "is_window_maximized",
    "maximize_window",            "open_in_app_browser",    "resize_vds_window",
    "set_window_maximizable",     "set_window_title",       "show_main_window",
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

const char* json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    default: return "a number";
  }
}

}  // namespace

bool needs_window(std::string_view name) {
  for (std::string_view command : kWindowCommands)
    if (command == name) return true;
  return false;
}

std::span<const std::string_view> window_commands() { return kWindowCommands; }

std::string window_only_text(std::string_view name) {
  return fmt::format("{} needs the program's window, which quorvel-invoke does not open", name);
}

Result<json> parse_args_json(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return json::object();
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return Error(fmt::format("ARGS_JSON is not a JSON object: {}", e.what()));
  }
  if (!value.is_object()) return Error(fmt::format("ARGS_JSON is not a JSON object: it is {}", json_kind(value)));
  return value;
}

std::optional<Result<ScriptLine>> parse_script_line(std::string_view line) {
  line = trimmed(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) ++end;
  ScriptLine parsed;
  parsed.command = std::string(line.substr(0, end));
  // A line that opens with JSON has lost its command; sending the JSON as a name would only
  // hide that behind "not found".
  const char first = parsed.command.front();
  if (first == '{' || first == '[' || first == '"') return Result<ScriptLine>(Error("no command before ARGS_JSON"));
  auto args = parse_args_json(line.substr(end));
  if (!args) return Result<ScriptLine>(args.take_error());
  parsed.args = std::move(*args);
  return Result<ScriptLine>(std::move(parsed));
}

desktop::CallOrigin main_window_origin() {
  desktop::CallOrigin origin;
  origin.window_label = std::string(desktop::kMainWindow);
  origin.url = desktop::app_page_url(desktop::kMainWindowSettings.page);
  origin.local = desktop::is_local_origin(origin.window_label, origin.url);
  return origin;
}

Result<json> invoke_command(HeadlessShell& shell, const std::shared_ptr<desktop::AppState>& state, std::string name,
                            json args) {
  desktop::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.origin = main_window_origin();
  // The shell's own order: its access rules, then the program's handler, else not found.
  if (auto refusal = desktop::check_command_access(call)) return Error(*refusal);
  if (needs_window(call.name)) return Error(window_only_text(call.name));
  call.answer = shell.answer_slot();
  const std::string called = call.name;
  if (!desktop::invoke_handler(shell, state, std::move(call))) return Error(desktop::command_not_found_text(called));
  return shell.wait_for_answer();
}

std::string answer_line(const Result<json>& answer) {
  json line = json::object();
  if (answer)
    line["ok"] = answer.value();
  else
    line["error"] = answer.error();
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

void run_script(std::string_view script, HeadlessShell& shell, const std::shared_ptr<desktop::AppState>& state,
                const std::function<void(std::string_view)>& write_line) {
  auto next_line = [&script]() -> std::optional<std::string> {
    if (script.empty()) return std::nullopt;
    const std::size_t end = script.find('\n');
    std::string text(script.substr(0, end));
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    return text;
  };
  run_script_lines(next_line, shell, state, write_line);
}

void run_script_lines(const std::function<std::optional<std::string>()>& next_line, HeadlessShell& shell,
                      const std::shared_ptr<desktop::AppState>& state,
                      const std::function<void(std::string_view)>& write_line, QueuedRequests* queued) {
  std::size_t number = 0;
  for (std::optional<std::string> text = next_line(); text; text = next_line()) {
    ++number;
    auto line = parse_script_line(*text);
    if (!line) continue;
    if (!*line) {
      write_line(answer_line(Error(fmt::format("line {}: {}", number, line->error()))));
      continue;
    }
    const std::string command = (*line)->command;
    const Result<json> answer = invoke_command(shell, state, std::move((*line)->command), std::move((*line)->args));
    if (queued) queued->note_answer(command, answer);
    write_line(answer_line(answer));
  }
}

struct QueuedRequests::Ids {
  mutable std::mutex mutex;
  std::set<std::string, std::less<>> answered;
  std::set<std::string, std::less<>> ended;  // may come before the answer is noted
};

QueuedRequests::QueuedRequests(HeadlessShell& shell) : ids_(std::make_shared<Ids>()) {
  for (const char* event : {"queue-request-completed", "queue-request-failed"}) {
    shell.listen_event(event, [ids = ids_](std::string payload) {
      const json body = json::parse(payload, nullptr, false);
      if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return;
      std::lock_guard lock(ids->mutex);
      ids->ended.insert(body["id"].get<std::string>());
    });
  }
}

void QueuedRequests::note_answer(std::string_view command, const Result<json>& answer) {
  if (command != "queue_merged_trades_request" || !answer || !answer->is_string()) return;
  std::lock_guard lock(ids_->mutex);
  ids_->answered.insert(answer->get<std::string>());
}

std::size_t QueuedRequests::unsettled() const {
  std::lock_guard lock(ids_->mutex);
  std::size_t left = 0;
  for (const std::string& id : ids_->answered)
    if (!ids_->ended.contains(id)) ++left;
  return left;
}

namespace {

runtime::Task<void> watch_queue(const QueuedRequests& queued, std::shared_ptr<desktop::AppState> state,
                                std::chrono::milliseconds bound, std::function<void(Result<json>)> answer) {
  std::shared_ptr<runtime::Clock> clock;
  {
    auto outer = co_await state->order_manager->lock();
    clock = outer->clock;
  }
  const runtime::Clock::time_point deadline = clock->monotonic() + bound;
  for (;;) {
    const std::size_t left = queued.unsettled();
    if (left == 0 || clock->monotonic() >= deadline) {
      answer(json(left));
      co_return;
    }
    co_await clock->sleep_for(std::chrono::milliseconds(order_manager::kTurnMs));
  }
}

}  // namespace

std::size_t wait_for_queue_to_settle(HeadlessShell& shell, const QueuedRequests& queued,
                                     const std::shared_ptr<desktop::AppState>& state, const runtime::Executor& executor,
                                     std::chrono::milliseconds bound) {
  if (queued.unsettled() == 0) return 0;
  runtime::spawn(executor, watch_queue(queued, state, bound, shell.answer_slot()), "settle the request queue");
  Result<json> left = shell.wait_for_answer();
  return left ? left->get<std::size_t>() : 0;
}

}  // namespace quorvel::invoke
