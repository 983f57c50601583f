#pragma once
// The program's shared state and its commands, built one way for every entry that runs them:
// `quorvel` under its window and `quorvel-invoke`, which runs the same commands without one.
// A command family is registered here and nowhere else, so both reach it.

#include <memory>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "credential_commands/credential_commands.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {

class ShellHost;

struct Program {
  std::shared_ptr<AppState> state;
  // What the credential commands share with the credential intake server the set-up hook
  // starts.
  credential_commands::CredentialCommandDeps credential_deps;
  // The account commands' context: the start-up's launcher-version report uses it too.
  std::shared_ptr<const auth::AccountContext> account;
};

// The e-mail service, the exchange client, the state's HTTP client and the shared state
// (entry steps 6 to 10), every command family registered with the dispatcher, and the
// runtime set as the one commands run on. Once per process. Error: "Failed to create HTTP
// client: {cause}".
Result<Program> build_program(runtime::Runtime& rt);

// The access rules the shell applies before the dispatcher: plug-in commands only as far as
// a grant covers them, the program's own from local content. The refusal text, or none.
std::optional<std::string> check_command_access(const CommandCall& call);

// The user code of the saved sign-in token, if one can be read.
std::optional<std::string> saved_user_code();

// Ends the process at once with the code, its output written out; tasks may still hold the
// state, so nothing is unwound.
[[noreturn]] void end_process(int code);

// A termination request from outside (SIGTERM, SIGINT, SIGHUP) ends the program as its own
// exit does: the shell is asked to end, and 200 ms later the process ends through
// end_process whether or not the shell has (its loop may be stuck).
void watch_termination_signals(std::weak_ptr<ShellHost> app, runtime::Executor executor,
                               std::shared_ptr<runtime::Clock> clock);

}  // namespace quorvel::desktop
