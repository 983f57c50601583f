#pragma once
// Reading a command call's named arguments against the command table: the first argument
// that is missing or of the wrong kind ends the call with its error text, in the table's
// order, before the command runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/dispatch/command_table.hpp"

namespace quorvel::desktop {

// Why `value` is not of `kind` ("invalid type: string \"x\", expected a boolean"); ok when
// it is. Null is a wrong kind here: optional arguments are handled by the caller.
Status check_arg_kind(ArgKind kind, const nlohmann::json& value);

// The call's arguments as the command's function receives them: an object holding each
// present argument of the table under its key (absent optional arguments are left out,
// other members of the call are dropped). Errors, for the first failing argument:
//   "command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: {cause}"
//   "command {name} expected a value for key {key} but the IPC call used a bytes payload"
// `args` that is neither an object nor bytes is read as an object without members.
Result<nlohmann::json> extract_arguments(const CommandEntry& entry, const nlohmann::json& args);

// Readers of one argument inside a command's function: the dispatcher has checked each
// argument's kind, so an absent one, a null and one of another kind all read as not set.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key);
std::optional<bool> bool_arg(const nlohmann::json& args, const char* key);
std::optional<std::int64_t> integer_arg(const nlohmann::json& args, const char* key);

// The market a call names for itself (`marketType`, also inside an item of a list): absent
// stays absent (the command's own default), "futures" and "spot" as written. Any other text
// is refused before anything is sent, since a misspelt market would otherwise fall to
// futures and act there: "Invalid market type: \"{value as received}\" (expected \"futures\"
// or \"spot\")".
Result<std::optional<std::string>> market_type_arg(const nlohmann::json& args);

}  // namespace quorvel::desktop
