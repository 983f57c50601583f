#pragma once
// What the pages may call. Plug-in commands ("plugin:<plug-in>|<command>") run only when a
// grant covers them: every grant is for local content in the window "main". The program's
// own commands are admitted from local content in any window, except the secret commands,
// which answer local content in "main" only. File-system calls are further held to the
// user's download folder. Fixed when the program is built; read-only afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/dispatch/command_call.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view kMainWindow = "main";

struct CommandGrant {
  bool local_only = true;                    // else remote content matching `remote_url`
  std::string remote_url;                    // URL pattern for remote content
  std::vector<std::string> windows;          // window-label glob patterns
  std::vector<std::string> webviews;         // web-view-label glob patterns
  std::optional<std::uint32_t> scope;        // key into command_scopes
};

struct ScopeRules {
  std::vector<nlohmann::json> allow;  // for fs: {"path": "<pattern>"}
  std::vector<nlohmann::json> deny;
};

struct AccessRules {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<std::uint32_t, ScopeRules> command_scopes;
  std::map<std::string, ScopeRules, std::less<>> plugin_scopes;
  bool covers_program_commands = false;
};

// The program's rules, built once.
const AccessRules& access_rules();

// "Command {key} not allowed by ACL".
std::string acl_refusal_text(std::string_view key);

// The grants that admit a plug-in command key for this caller; empty when none does.
std::vector<const CommandGrant*> matching_grants(const AccessRules& rules, std::string_view key,
                                                 const CallOrigin& origin,
                                                 std::string_view webview_label = {});

// The shell's check before running a plug-in command; the refusal text when none admits it.
Status check_plugin_command(std::string_view key, const CallOrigin& origin,
                            std::string_view webview_label = {});

// The shell's check before invoke_handler for a program command (any name: an unknown name
// from local content passes, to be answered as not found).
Status check_program_command(std::string_view name, const CallOrigin& origin);

// The program commands that hand out local secrets (the launch context's saved sign-in too).
bool is_secret_command(std::string_view name);

// The file-system scope: ok when `path` lies in the download folder or below it, else
// "forbidden path: {path}". Relative paths and paths that leave the folder through ".." or
// a symbolic link are outside.
Status check_fs_path(const std::filesystem::path& path, const std::filesystem::path& download_dir);

// The same against the user's download folder; refused when it cannot be determined.
Status check_fs_path(const std::filesystem::path& path);

}  // namespace quorvel::desktop
