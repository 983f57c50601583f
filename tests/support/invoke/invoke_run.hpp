#pragma once
// What quorvel-invoke does with a command: reads its arguments, calls it as the main
// window's local content through the shell's access rules and the real dispatcher, waits for
// its answer, and writes the answer as the tool prints it; a script of such calls, one a line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "runtime/runtime.hpp"
#include "support/invoke/headless_shell.hpp"

namespace quorvel::desktop {
struct AppState;
}

namespace quorvel::invoke {

// The commands whose whole work is on the program's windows (their layout, their pages, the
// window's restart); without a window they answer window_only_text.
bool needs_window(std::string_view name);
std::span<const std::string_view> window_commands();
std::string window_only_text(std::string_view name);

// The arguments of a call: nothing or blanks is {}; else a JSON object.
// Error: "ARGS_JSON is not a JSON object: {cause}".
Result<nlohmann::json> parse_args_json(std::string_view text);

struct ScriptLine {
  std::string command;
  nlohmann::json args;
};

// One line of a script, "COMMAND [ARGS_JSON]": none for a blank line or a comment (first
// non-blank character '#'); an error for a line that starts with JSON instead of a command
// ("no command before ARGS_JSON") or whose ARGS_JSON is not an object.
std::optional<Result<ScriptLine>> parse_script_line(std::string_view line);

// Where the calls come from: a page of the program's own interface in the window "main".
desktop::CallOrigin main_window_origin();

// Calls the command and waits for its answer, running the shell's main-thread work
// meanwhile. In order: the shell's access refusal, window_only_text, the dispatcher's
// answer, or "Command {name} not found" for a name it does not know.
Result<nlohmann::json> invoke_command(HeadlessShell& shell, const std::shared_ptr<desktop::AppState>& state,
                                      std::string name, nlohmann::json args);

// A script's answer line: {"ok":<answer>} or {"error":"<text>"}.
std::string answer_line(const Result<nlohmann::json>& answer);

// Runs every line of the script text in order and passes one answer line for each line that
// is not blank or a comment to `write_line` (no line end). A bad line answers its error,
// "line {n}: " first, and the script goes on.
void run_script(std::string_view script, HeadlessShell& shell, const std::shared_ptr<desktop::AppState>& state,
                const std::function<void(std::string_view)>& write_line);

// The requests a run queued that have not had their last event yet: an id answered by
// queue_merged_trades_request stays until queue-request-completed or queue-request-failed
// names it (a duplicate's answer names the request it joined). Its event, not the queue
// going empty, ends a request: the worker empties the queue before it sends the events.
class QueuedRequests {
 public:
  // Listens on the shell for the two events.
  explicit QueuedRequests(HeadlessShell& shell);
  void note_answer(std::string_view command, const Result<nlohmann::json>& answer);
  std::size_t unsettled() const;

 private:
  struct Ids;
  std::shared_ptr<Ids> ids_;
};

// The same for lines as they come: `next_line` gives the next line (without its end) and
// none at the end of the input; each line runs before the next is asked for, so a driver can
// write a line, read its answer and decide on the next one. `queued` (if given) hears every
// answer.
void run_script_lines(const std::function<std::optional<std::string>()>& next_line, HeadlessShell& shell,
                      const std::shared_ptr<desktop::AppState>& state,
                      const std::function<void(std::string_view)>& write_line, QueuedRequests* queued = nullptr);

// Waits (running the shell's main-thread work) until every request the run queued has had
// its last event, or `bound` has passed on the order manager's clock; looks once a queue
// turn. The requests still unsettled then; 0 when all settled.
std::size_t wait_for_queue_to_settle(HeadlessShell& shell, const QueuedRequests& queued,
                                     const std::shared_ptr<desktop::AppState>& state, const runtime::Executor& executor,
                                     std::chrono::milliseconds bound);

}  // namespace quorvel::invoke
