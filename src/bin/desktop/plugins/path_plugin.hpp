#pragma once
// The path plug-in (`plugin:path|*`): pure path functions over the user's folders. The
// folders are read once from the environment; tests build them by hand.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvel::desktop {

// The folders a page may name as a base; an unset one is refused when asked for.
struct PathFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config;      // $XDG_CONFIG_HOME or ~/.config
  std::optional<std::filesystem::path> data;        // $XDG_DATA_HOME or ~/.local/share
  std::optional<std::filesystem::path> cache;       // $XDG_CACHE_HOME or ~/.cache
  std::optional<std::filesystem::path> runtime;     // $XDG_RUNTIME_DIR
  std::optional<std::filesystem::path> audio;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> document;
  std::optional<std::filesystem::path> download;
  std::optional<std::filesystem::path> picture;
  std::optional<std::filesystem::path> public_share;
  std::optional<std::filesystem::path> video;
  std::optional<std::filesystem::path> templates;
  std::optional<std::filesystem::path> resource;    // the program's folder
  std::optional<std::filesystem::path> executable;  // ~/.local/bin
  std::optional<std::filesystem::path> temp;
  std::filesystem::path cwd;                         // what `resolve` starts from
  std::string app_id;                                // the app folders' name under the bases
};

// The folders of this user and program, as the freedesktop rules find them.
PathFolders path_folders_from_environment(std::string app_id);

// The base folder a page names by number (the web-view plug-ins' numbering: 1 audio ...
// 23 template) or by name ("Download", "AppData"); none when unknown or unset.
Result<std::filesystem::path> base_directory(const PathFolders& folders, const nlohmann::json& directory);

// `base` joined with the relative `path`, refused when the path is absolute or climbs out of
// the base with "..".
Result<std::filesystem::path> resolve_under(const std::filesystem::path& base, std::string_view path);

// Answers one call of the path plug-in; `command` is the part after "plugin:path|".
Result<nlohmann::json> path_plugin_call(const PathFolders& folders, std::string_view command,
                                        const nlohmann::json& args);

}  // namespace quorvel::desktop
