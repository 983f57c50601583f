#include "bin/desktop/access/access_rules.hpp"

#include <fnmatch.h>

#include <array>

#include <fmt/format.h>

#include "platform/user_dirs.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;
namespace {

// The plug-in commands the pages may call, by plug-in. Window setters beyond position,
// size and resizing, web-view creation, the store and every file-system command but the
// two reads are left out on purpose.
struct PluginGrants {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

constexpr std::string_view kApp[] = {"bundle_type", "identifier", "name", "version", "shell_version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kPath[] = {"basename", "dirname", "extname", "is_absolute",
                                      "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {
    "available_monitors", "center", "close", "current_monitor", "cursor_position", "destroy",
    "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_position",
    "set_resizable", "set_size", "show", "theme", "title"};
constexpr std::string_view kDialog[] = {"ask", "confirm", "message", "open", "save"};
// No page writes files; a write grant would only widen what a compromised page could do.
constexpr std::string_view kFs[] = {"exists", "read_text_file"};

constexpr PluginGrants kGrants[] = {
    {"app", kApp},       {"event", kEvent},   {"image", kImage},
    {"menu", kMenu},     {"path", kPath},     {"resources", kResources},
    {"tray", kTray},     {"webview", kWebview}, {"window", kWindow},
    {"dialog", kDialog}, {"fs", kFs},
};

// Two keys carry a second, identical grant; it decides nothing more.
constexpr std::string_view kDoubleGranted[] = {"plugin:event|listen", "plugin:dialog|message"};

// The launch context carries the saved sign-in's tokens: it is held like the local secrets.
constexpr std::string_view kSecretCommands[] = {"get_core_ipc_secret", "get_device_secret_cmd",
                                                "get_launcher_launch_context"};

CommandGrant main_window_grant() {
  CommandGrant grant;
  grant.local_only = true;
  grant.windows = {std::string(kMainWindow)};
  return grant;
}

AccessRules build_rules() {
  AccessRules rules;
  for (const auto& group : kGrants)
    for (std::string_view command : group.commands)
      rules.allowed_commands[fmt::format("plugin:{}|{}", group.plugin, command)].push_back(main_window_grant());
  for (std::string_view key : kDoubleGranted)
    rules.allowed_commands[std::string(key)].push_back(main_window_grant());

  ScopeRules fs_scope;
  for (std::string_view pattern : {"$DOWNLOAD", "$DOWNLOAD/*", "$DOWNLOAD", "$DOWNLOAD", "$DOWNLOAD/**"})
    fs_scope.allow.push_back(nlohmann::json{{"path", pattern}});
  rules.plugin_scopes.emplace("fs", std::move(fs_scope));
  rules.covers_program_commands = false;
  return rules;
}

bool glob_matches(const std::string& pattern, std::string_view label) {
  const std::string text(label);
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

const AccessRules& access_rules() {
  static const AccessRules rules = build_rules();
  return rules;
}

std::string acl_refusal_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

std::vector<const CommandGrant*> matching_grants(const AccessRules& rules, std::string_view key,
                                                 const CallOrigin& origin,
                                                 std::string_view webview_label) {
  std::vector<const CommandGrant*> out;
  if (auto denied = rules.denied_commands.find(key); denied != rules.denied_commands.end() &&
                                                     !denied->second.empty())
    return out;
  auto it = rules.allowed_commands.find(key);
  if (it == rules.allowed_commands.end()) return out;
  for (const CommandGrant& grant : it->second) {
    // Remote grants are not used by this program; their URL patterns are never matched.
    if (grant.local_only != origin.local || !grant.local_only) continue;
    bool window_ok = false;
    for (const auto& w : grant.windows) window_ok = window_ok || glob_matches(w, origin.window_label);
    for (const auto& v : grant.webviews)
      window_ok = window_ok || (!webview_label.empty() && glob_matches(v, webview_label));
    if (window_ok) out.push_back(&grant);
  }
  return out;
}

Status check_plugin_command(std::string_view key, const CallOrigin& origin,
                            std::string_view webview_label) {
  if (matching_grants(access_rules(), key, origin, webview_label).empty())
    return Error(acl_refusal_text(key));
  return {};
}

bool is_secret_command(std::string_view name) {
  for (std::string_view secret : kSecretCommands)
    if (name == secret) return true;
  return false;
}

Status check_program_command(std::string_view name, const CallOrigin& origin) {
  if (!origin.local) return Error(acl_refusal_text(name));
  // The local secrets go only to the program's own pages in its main window.
  if (is_secret_command(name) && origin.window_label != kMainWindow) return Error(acl_refusal_text(name));
  return {};
}

Status check_fs_path(const fs::path& path, const fs::path& download_dir) {
  const auto refuse = [&] { return Status(Error(fmt::format("forbidden path: {}", path.string()))); };
  if (!path.is_absolute() || !download_dir.is_absolute()) return refuse();
  std::error_code ec;
  // Resolves "..", "." and the symbolic links of the part that exists, so neither can lead
  // out of the folder.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return refuse();
  const fs::path base = fs::weakly_canonical(download_dir, ec);
  if (ec) return refuse();
  if (!inside(real, base)) return refuse();
  return {};
}

Status check_fs_path(const fs::path& path) {
  auto dir = platform::download_dir();
  if (!dir) return Error(fmt::format("forbidden path: {}", path.string()));
  return check_fs_path(path, *dir);
}

}  // namespace quorvel::desktop
