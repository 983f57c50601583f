#pragma once
// What the shell and the program's start-up need of the dispatcher beyond command_call.hpp:
// where command tasks run, the shell's not-found answer, and the inline commands' rules.

#include <string>
#include <string_view>

#include "bin/desktop/dispatch/command_call.hpp"
#include "records/token_data.hpp"
#include "records/utc_instant.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

// The shared runtime on which every command that is not answered inline runs. Set once at
// start-up, before the first page can call; until then such calls are answered with an error.
void set_command_executor(runtime::Executor executor);

// The shell's answer to a call that invoke_handler declined: "Command {name} not found".
std::string command_not_found_text(std::string_view name);

// "{name} is not available in this version": a command of the table whose implementation
// this build does not register.
std::string command_unavailable_text(std::string_view name);

// The token's own rules, at a given instant: valid while `now` is strictly before
// expires_at; needs a refresh when less than a day remains (an expired token included).
bool token_is_valid(const records::TokenData& token, records::UtcInstant now);
bool token_needs_refresh(const records::TokenData& token, records::UtcInstant now);

}  // namespace quorvel::desktop
