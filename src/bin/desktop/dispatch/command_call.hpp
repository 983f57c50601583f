#pragma once
// One call of a program command made by a page, and the dispatcher that answers it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;
struct AppState;

// Where a call came from, as the shell saw it.
struct CallOrigin {
  std::string window_label;  // "main", "news_browser", ...
  std::string url;           // the calling document's address
  bool local = false;        // the program's own scheme in a trusted window
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // the named arguments (an object)
  CallOrigin origin;
  // Answers the call once: the JSON result, or the error text as the call's rejection.
  std::function<void(Result<nlohmann::json>)> answer;
};

// true when `name` is one of the program's commands (the call is answered now or later);
// false leaves the call to the shell, which answers "Command {name} not found".
bool invoke_handler(ShellHost& app, std::shared_ptr<AppState> state, CommandCall call);

// What a command's implementation receives besides its arguments (already checked against
// the command table's kinds).
struct CommandContext {
  ShellHost& app;
  std::shared_ptr<AppState> state;
  CallOrigin origin;
};

using CommandFn =
    std::function<runtime::Task<Result<nlohmann::json>>(CommandContext&, const nlohmann::json&)>;

// Fills a command of the table with its implementation; a command of the table without
// one answers that it is not available in this version.
void register_command(std::string_view name, CommandFn fn);

}  // namespace quorvel::desktop
