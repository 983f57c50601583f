#include "bin/desktop/plugins/path_plugin.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/folders.hpp"
#include "platform/user_dirs.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> env_or_home(const char* name, const std::optional<fs::path>& home, const char* rel) {
  if (auto p = absolute_env(name)) return p;
  if (!home) return std::nullopt;
  return *home / rel;
}

Result<std::string> path_text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return Error(std::string("missing text argument ") + key);
  return it->get<std::string>();
}

Result<std::vector<std::string>> texts_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return Error(std::string("missing list argument ") + key);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return Error(std::string("argument ") + key + " holds a value that is not text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Lexically normal, without the trailing separator normalisation leaves after a folder.
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return s;
}

std::optional<fs::path> app_folder(const std::optional<fs::path>& base, const std::string& app_id) {
  if (!base || app_id.empty()) return std::nullopt;
  return *base / app_id;
}

std::optional<fs::path> folder_by_name(const PathFolders& f, std::string_view name) {
  if (name == "Audio") return f.audio;
  if (name == "Cache") return f.cache;
  if (name == "Config") return f.config;
  if (name == "Data" || name == "LocalData") return f.data;
  if (name == "Document") return f.document;
  if (name == "Download") return f.download;
  if (name == "Picture") return f.picture;
  if (name == "Public") return f.public_share;
  if (name == "Video") return f.video;
  if (name == "Resource") return f.resource;
  if (name == "Temp") return f.temp;
  if (name == "AppConfig") return app_folder(f.config, f.app_id);
  if (name == "AppData" || name == "AppLocalData") return app_folder(f.data, f.app_id);
  if (name == "AppCache") return app_folder(f.cache, f.app_id);
  if (name == "AppLog") return f.data && !f.app_id.empty() ? std::optional(*f.data / f.app_id / "logs") : std::nullopt;
  if (name == "Desktop") return f.desktop;
  if (name == "Executable") return f.executable;
  if (name == "Font") return f.data ? std::optional(*f.data / "fonts") : std::nullopt;
  if (name == "Home") return f.home;
  if (name == "Runtime") return f.runtime;
  if (name == "Template") return f.templates;
  return std::nullopt;
}

constexpr std::string_view kNumbered[] = {
    "",          "Audio",     "Cache",        "Config",   "Data",    "LocalData", "Document", "Download",
    "Picture",   "Public",    "Video",        "Resource", "Temp",    "AppConfig", "AppData",  "AppLocalData",
    "AppCache",  "AppLog",    "Desktop",      "Executable", "Font",  "Home",      "Runtime",  "Template"};

}  // namespace

PathFolders path_folders_from_environment(std::string app_id) {
  PathFolders f;
  f.home = absolute_env("HOME");
  f.config = platform::config_home();
  f.data = env_or_home("XDG_DATA_HOME", f.home, ".local/share");
  f.cache = env_or_home("XDG_CACHE_HOME", f.home, ".cache");
  f.runtime = absolute_env("XDG_RUNTIME_DIR");
  f.audio = platform::user_dir("MUSIC");
  f.desktop = platform::user_dir("DESKTOP");
  f.document = platform::user_dir("DOCUMENTS");
  f.download = platform::user_dir("DOWNLOAD");
  f.picture = platform::user_dir("PICTURES");
  f.public_share = platform::user_dir("PUBLICSHARE");
  f.video = platform::user_dir("VIDEOS");
  f.templates = platform::user_dir("TEMPLATES");
  f.resource = platform::program_dir();
  if (f.home) f.executable = *f.home / ".local/bin";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) f.temp = tmp;
  f.cwd = fs::current_path(ec);
  f.app_id = std::move(app_id);
  return f;
}

Result<fs::path> base_directory(const PathFolders& folders, const nlohmann::json& directory) {
  std::string_view name;
  if (directory.is_number_integer() || directory.is_number_unsigned()) {
    const auto n = directory.get<long long>();
    if (n < 1 || n >= static_cast<long long>(std::size(kNumbered))) return Error("Unknown base directory " + directory.dump());
    name = kNumbered[n];
  } else if (directory.is_string()) {
    name = directory.get_ref<const std::string&>();
  } else {
    return Error("Unknown base directory " + directory.dump());
  }
  auto found = folder_by_name(folders, name);
  if (!found) {
    if (std::find(std::begin(kNumbered) + 1, std::end(kNumbered), name) == std::end(kNumbered))
      return Error("Unknown base directory " + directory.dump());
    return Error("The " + std::string(name) + " folder is not known on this system");
  }
  return *found;
}

Result<fs::path> resolve_under(const fs::path& base, std::string_view path) {
  const fs::path rel(path);
  if (rel.is_absolute()) return Error("Path must be relative to its base folder: " + std::string(path));
  const fs::path normal = rel.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return Error("Path leaves its base folder: " + std::string(path));
  if (normal.empty() || normal == ".") return base.lexically_normal();
  return (base / normal).lexically_normal();
}

Result<nlohmann::json> path_plugin_call(const PathFolders& folders, std::string_view command,
                                        const nlohmann::json& args) {
  constexpr std::string_view kServed[] = {"basename", "dirname", "extname", "is_absolute",
                                          "join", "normalize", "resolve", "resolve_directory"};
  if (std::find(std::begin(kServed), std::end(kServed), command) == std::end(kServed))
    return Error("Command plugin:path|" + std::string(command) + " is not supported by this program");
  if (command == "resolve_directory") {
    auto dir = args.find("directory");
    if (dir == args.end()) return Error("missing argument directory");
    auto base = base_directory(folders, *dir);
    if (!base) return base.take_error();
    std::string rel;
    if (auto p = args.find("path"); p != args.end() && !p->is_null()) {
      if (!p->is_string()) return Error("argument path is not text");
      rel = p->get<std::string>();
    }
    auto resolved = resolve_under(*base, rel);
    if (!resolved) return resolved.take_error();
    return normal_text(*resolved);
  }
  if (command == "join" || command == "resolve") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return parts.take_error();
    fs::path joined = command == "resolve" ? folders.cwd : fs::path();
    for (const auto& p : *parts) joined /= p;
    if (command == "join" && joined.empty()) return std::string(".");
    return normal_text(joined);
  }
  auto path = path_text_arg(args, "path");
  if (!path) return path.take_error();
  const fs::path p(*path);
  if (command == "normalize") return path->empty() ? std::string(".") : normal_text(p);
  if (command == "is_absolute") return p.is_absolute();
  if (command == "dirname") {
    std::string s = *path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const fs::path parent = fs::path(s).parent_path();
    if (s == "/") return Error("Path has no parent: /");
    if (parent.empty()) return std::string(".");
    return parent.string();
  }
  if (command == "extname") {
    const fs::path ext = p.filename().extension();
    if (ext.empty()) return Error("Path has no extension: " + *path);
    return ext.string().substr(1);
  }
  if (command == "basename") {
    std::string s = *path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string name = fs::path(s).filename().string();
    if (name.empty()) return Error("Path has no file name: " + *path);
    if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const std::string& e = ext->get_ref<const std::string&>();
      if (!e.empty() && name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
        name.resize(name.size() - e.size());
    }
    return name;
  }
  return Error("Command plugin:path|" + std::string(command) + " is not supported by this program");
}

}  // namespace quorvel::desktop
