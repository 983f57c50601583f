#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace quorvel::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The value of one line of user-dirs.dirs: "$HOME/Name" or "/abs/path", with backslash
// escapes; none for anything else (the backslash of an escape is dropped).
std::optional<fs::path> from_user_dirs_file(const fs::path& file, const std::string& variable,
                                            const fs::path& home_dir) {
  auto text = files::read_all(file);
  std::istringstream in(text ? *text : std::string());
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    if (line.rfind(variable + "=\"", 0) != 0) continue;
    std::string raw = line.substr(variable.size() + 2);
    auto end = raw.rfind('"');
    if (end == std::string::npos) continue;
    raw.resize(end);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      // "$HOME/" alone means the home folder itself, which the rules treat as unset.
      if (rest.size() <= 1) continue;
      found = home_dir / rest.substr(1);
    } else if (!value.empty() && value[0] == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> user_dir(std::string_view xdg_name) {
  const std::string variable = "XDG_" + std::string(xdg_name) + "_DIR";
  if (const char* env = std::getenv(variable.c_str()); env && *env == '/') return fs::path(env);
  auto h = home();
  if (!h) return std::nullopt;
  if (auto cfg = config_home())
    if (auto found = from_user_dirs_file(*cfg / "user-dirs.dirs", variable, *h)) return found;
  if (xdg_name == "DESKTOP") return *h / "Desktop";
  if (xdg_name == "DOWNLOAD") return *h / "Downloads";
  return std::nullopt;
}

std::optional<fs::path> download_dir() { return user_dir("DOWNLOAD"); }
std::optional<fs::path> desktop_dir() { return user_dir("DESKTOP"); }

}  // namespace quorvel::platform
