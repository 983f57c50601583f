#include "core_tray/tray_launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core_tray/tray_state.hpp"
#include "settings.hpp"

extern char** environ;

namespace quorvel::core_tray {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A path as a quoted text for a log line.
std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", log::escape_for_log(path.string())); }

std::string quoted_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += quoted(paths[i]);
  }
  return out + "]";
}

bool refused_code_point(char32_t cp) {
  if (cp < 32 || cp == ' ' || (cp >= 127 && cp <= 159)) return true;
  switch (cp) {
    case U'"': case U'$': case U'\'': case U'<': case U'>': case U'^': case U'`': case U'|':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: break;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

// Refused characters anywhere, or bytes that are not UTF-8.
bool has_unsafe_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8::sequence_at(text, i, cp);
    if (length == 0 || refused_code_point(cp)) return true;
    i += length;
  }
  return false;
}

bool allowed_host(std::string_view scheme, std::string_view host) {
  const std::string domain = ascii_lower(settings::vendor_domain());
  if (scheme == "https" && (host == domain || host == "www." + domain || host == "m." + domain)) return true;
  return (scheme == "https" || scheme == "http") && (host == "localhost" || host == "127.0.0.1");
}

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, the space as
// "+", every other byte as %XX.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> normalised(std::string_view address, std::string* reason = nullptr) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    if (reason) *reason = parsed.error().message();
    return std::nullopt;
  }
  boost::urls::url url(*parsed);
  // The parser reads "host:80a/" as port 80 and the path "a/": a path right after an
  // authority must begin with "/".
  const bool stray_path = url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/';
  const std::string_view port = url.has_port() ? std::string_view(url.port()) : std::string_view();
  const bool bad_port = port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        (!port.empty() && std::stoul(std::string(port)) > 65535);
  if (stray_path || bad_port) {
    if (reason) *reason = "invalid port number";
    return std::nullopt;
  }
  if (url.has_authority() && url.encoded_path().empty()) url.set_encoded_path("/");
  url.normalize();
  return std::string(url.buffer());
}

}  // namespace

LaunchPlaces default_launch_places() {
  LaunchPlaces places;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) places.program_dir = self.parent_path();
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // A relative entry ("", ".") would start a program from the working folder.
      if (!entry.empty() && entry.front() == '/') places.path_dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  places.browsers = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium",
                     "/usr/bin/chromium-browser",     "/snap/bin/chromium",     "/usr/bin/microsoft-edge-stable",
                     "/usr/bin/microsoft-edge",       "/usr/bin/brave-browser"};
  places.url_opener = settings::url_opener();
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/') {
    places.shortcut_dirs.push_back(fs::path(data_home) / "applications");
  } else if (home && *home == '/') {
    places.shortcut_dirs.push_back(fs::path(home) / ".local" / "share" / "applications");
  }
  if (home && *home == '/') places.shortcut_dirs.push_back(fs::path(home) / "Desktop");
  places.shortcut_launcher = "/usr/bin/gio";
  return places;
}

std::optional<std::uint32_t> find_process(const LaunchPlaces& places) {
  std::error_code ec;
  fs::directory_iterator it(places.proc_root, ec);
  if (ec) return std::nullopt;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid == self) continue;
    auto comm = files::read_all(it->path() / "comm");
    if (!comm || comm->empty()) continue;  // the process ended meanwhile
    const std::string line = comm->substr(0, comm->find('\n'));
    const std::string lowered = ascii_lower(line);
    if (lowered == "quorvel" || lowered == "quorvel.exe") return pid;
  }
  return std::nullopt;
}

std::vector<fs::path> desktop_program_candidates(const LaunchPlaces& places) {
  std::vector<fs::path> out;
  if (!places.program_dir.empty() && places.program_dir.is_absolute()) {
    out.push_back(places.program_dir / "quorvel");
    out.push_back((places.program_dir.parent_path() / "desktop" / "quorvel").lexically_normal());
  }
  for (const fs::path& dir : places.path_dirs) {
    if (dir.is_absolute()) out.push_back(dir / "quorvel");
  }
  return out;
}

bool launch_desktop_app(const LaunchPlaces& places) {
  const std::vector<fs::path> candidates = desktop_program_candidates(places);
  const fs::path* chosen = nullptr;
  for (const fs::path& candidate : candidates) {
    if (is_executable_file(candidate)) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) {
    log::status_err("⚠️ [CoreTray] quorvel.exe not found in candidates: " + quoted_list(candidates));
    return false;
  }
  const std::vector<std::string> args{std::string(kFromTrayArg)};
  log::status(fmt::format("🚀 [CoreTray] Launching QUORVEL Desktop: {} with args: [\"{}\"]", quoted(*chosen),
                          kFromTrayArg));
  return spawn_detached(*chosen, args, chosen->parent_path()).ok();
}

std::optional<fs::path> find_browser(const LaunchPlaces& places) {
  for (const fs::path& browser : places.browsers) {
    if (is_executable_file(browser)) return browser;
  }
  return std::nullopt;
}

std::optional<fs::path> find_webapp_shortcut(const LaunchPlaces& places) {
  for (const fs::path& dir : places.shortcut_dirs) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) continue;  // missing or unreadable: nothing there
    std::sort(entries.begin(), entries.end());
    const std::string folder = ascii_lower(dir.string());
    const bool apps_folder = folder.find("apps") != std::string::npos || folder.find("uygulamalar") != std::string::npos;
    for (const fs::path& entry : entries) {
      if (ascii_lower(entry.extension().string()) != ".desktop") continue;
      const std::string name = ascii_lower(entry.stem().string());
      auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
      const bool match = apps_folder ? (has("quor") || has("remote"))
                                     : (has("quorvel remote") || has("quor remote") || has("quorvel mobile") ||
                                        has("quormob") || has("pwa"));
      if (match) return entry;
    }
  }
  return std::nullopt;
}

std::string mobile_webapp_base() { return "https://" + settings::mobile_webapp_host(); }

std::string mobile_webapp_url(const std::optional<std::string>& device_id, std::string_view language) {
  std::string lang = trim_upper(language);
  if (lang != "TR" && lang != "EN" && lang != "RU" && lang != "ZN") lang = "TR";
  const std::string base = mobile_webapp_base();
  const std::string id = device_id ? trim_upper(*device_id) : std::string();
  if (!id.empty()) {
    if (auto url = normalised(base)) {
      // Only the device id: the device secret never goes into an address a browser keeps.
      const char joint = url->find('?') == std::string::npos ? '?' : '&';
      return fmt::format("{}{}id={}&lang={}", *url, joint, form_encode(id), form_encode(lang));
    }
  }
  return base + "?lang=" + lang;
}

Result<std::string> check_mobile_webapp_address(std::string_view address) {
  std::string trimmed(trim_blanks(address));
  if (trimmed.empty()) trimmed = mobile_webapp_base();
  if (has_unsafe_characters(trimmed)) return fail("Unsafe characters in PWA URL");
  std::string reason;
  auto url = normalised(trimmed, &reason);
  if (!url) return fail("Invalid PWA URL: " + reason);
  const boost::urls::url_view view(*url);
  if (!allowed_host(ascii_lower(view.scheme()), ascii_lower(view.encoded_host()))) {
    return fail("Disallowed PWA host or scheme: " + trimmed);
  }
  return *url;
}

std::string without_secret_parameter(std::string_view params, bool keep_key) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= params.size()) {
    auto end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view pair = params.substr(start, end - start);
    start = end + 1;
    const bool secret = pair == "k" || pair.substr(0, 2) == "k=";
    if (secret && !keep_key) continue;
    if (!first) out += '&';
    first = false;
    out += secret ? std::string_view("k=") : pair;
  }
  return out;
}

std::string fragment_without_secret(std::string_view fragment, bool keep_key) {
  const auto query_at = fragment.rfind('?');
  if (query_at == std::string_view::npos && fragment.find('=') == std::string_view::npos && fragment != "k") {
    return std::string(fragment);
  }
  const std::size_t from = query_at == std::string_view::npos ? 0 : query_at + 1;
  std::string head(fragment.substr(0, from));
  const std::string params = without_secret_parameter(fragment.substr(from), keep_key);
  if (params.empty() && !head.empty() && head.back() == '?') head.pop_back();
  return head + params;
}

std::string address_for_log(std::string_view address) {
  const auto fragment_at = address.find('#');
  const std::string_view before = address.substr(0, fragment_at);
  const auto query_at = before.find('?');
  std::string out(before.substr(0, query_at == std::string_view::npos ? before.size() : query_at + 1));
  if (query_at != std::string_view::npos) out += without_secret_parameter(before.substr(query_at + 1), true);
  if (fragment_at != std::string_view::npos) {
    out += '#';
    out += fragment_without_secret(address.substr(fragment_at + 1), true);
  }
  return out;
}

bool open_mobile_webapp(std::string_view address, const LaunchPlaces& places) {
  return open_mobile_webapp(address, places, nullptr);
}

bool open_mobile_webapp(std::string_view address, const LaunchPlaces& places, WebappLaunch* launch) {
  auto checked = check_mobile_webapp_address(address);
  if (!checked) {
    log::status_err("🛑 [PWA] Blocked invalid launch URL: " + log::escape_for_log(address_for_log(checked.error())));
    return false;
  }
  const std::string url = std::move(*checked);
  const bool wide = url.find("view=tablet") != std::string::npos || url.find("view=wide") != std::string::npos;
  const std::string window_arg = wide ? "--start-maximized" : "--window-size=412,892";
  if (url.find('?') == std::string::npos) {
    if (auto shortcut = find_webapp_shortcut(places)) {
      const std::vector<std::string> args{"launch", shortcut->string()};
      if (spawn_detached(places.shortcut_launcher, args)) {
        log::status("🚀 [PWA] Kurulu PWA kısayolu ShellExecute ile başlatıldı: " + quoted(*shortcut));
        return true;
      }
    }
  }
  if (auto browser = find_browser(places)) {
    log::status("🚀 [PWA] Chromium bağımsız uygulama modunda (--app) açılıyor: " + quoted(*browser));
    const std::vector<std::string> args{"--app=" + url, window_arg};
    if (auto started = spawn_detached(*browser, args)) {
      if (launch) *launch = WebappLaunch{*started, *browser};
      return true;
    }
  }
  log::status("ℹ️ [PWA] Standart tarayıcı ile açılıyor: " + log::escape_for_log(address_for_log(url)));
  const std::vector<std::string> args{url};
  return spawn_detached(places.url_opener, args).ok();
}

bool open_website(const LaunchPlaces& places) {
  const std::vector<std::string> args{"https://" + tray_site_host()};
  return spawn_detached(places.url_opener, args).ok();
}

Result<int> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                           const std::optional<fs::path>& cwd) {
  if (!program.is_absolute()) return fail("Refusing to start a program without an absolute path");
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The core's sockets and files stay with the core; the child starts its own session with
  // the signals back at their defaults (the core ignores SIGPIPE).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("Failed to start {}: {}", program.string(), std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace quorvel::core_tray
