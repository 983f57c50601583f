#pragma once
// Opening the desktop program and the vendor's mobile web app from the tray. Programs start
// from an argument vector (never through a shell), detached from the core's session, with
// none of the core's descriptors but the standard three; nothing starts from the working
// folder: every program is named by an absolute path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::core_tray {

// Where the launches look. default_launch_places() reads the running program file, PATH and
// the usual browser locations; tests point every member at temp folders.
struct LaunchPlaces {
  std::filesystem::path program_dir;                 // folder of the running program file
  std::vector<std::filesystem::path> path_dirs;      // PATH's absolute folders, in order
  std::vector<std::filesystem::path> browsers;       // Chromium-based browsers, in order
  std::filesystem::path url_opener;                  // the desktop's opener of addresses
  std::vector<std::filesystem::path> shortcut_dirs;  // where installed web-app shortcuts lie
  std::filesystem::path shortcut_launcher;           // starts a .desktop shortcut ("launch <file>")
  std::filesystem::path proc_root = "/proc";         // the process list
};

LaunchPlaces default_launch_places();

// The desktop program's argument when the tray starts it.
inline constexpr std::string_view kFromTrayArg = "--from-tray";

// The first running process, other than this one, whose name lower-cased is "quorvel" or
// "quorvel.exe"; none when there is none or the list cannot be read.
std::optional<std::uint32_t> find_process(const LaunchPlaces& places);

// Where the desktop program is looked for, in order: beside the running program file, the
// build tree's desktop folder next to it, then each absolute folder of PATH.
std::vector<std::filesystem::path> desktop_program_candidates(const LaunchPlaces& places);

// Starts the first candidate that is an executable file with --from-tray, in its own folder.
// Reports on the console only; false when nothing was started.
bool launch_desktop_app(const LaunchPlaces& places);

// The first browser candidate that is an executable file.
std::optional<std::filesystem::path> find_browser(const LaunchPlaces& places);

// The first installed web-app shortcut (a .desktop file), folders in order, names in byte
// order within a folder: in a folder whose path holds "apps" or "uygulamalar" a name with
// "quor" or "remote"; elsewhere one with "quorvel remote", "quor remote", "quorvel mobile",
// "quormob" or "pwa" (names lower-cased, without the extension).
std::optional<std::filesystem::path> find_webapp_shortcut(const LaunchPlaces& places);

// "https://" and the mobile web app's host.
std::string mobile_webapp_base();

// The address the tray's mobile item opens: the base with `id` (when the device id is not
// blank) and `lang`, form-encoded. The device secret is never part of it.
std::string mobile_webapp_url(const std::optional<std::string>& device_id, std::string_view language);

// The checked, normalised address, or "Unsafe characters in PWA URL", "Invalid PWA URL: "
// with the reason, "Disallowed PWA host or scheme: " with the trimmed address. Blank: the
// base address.
Result<std::string> check_mobile_webapp_address(std::string_view address);

// The address for a log line: the value of every `k` parameter (the device secret) left
// out, in the query and in the fragment alike.
std::string address_for_log(std::string_view address);

// A parameter list ("id=1&k=S&lang=EN") without its `k` parameters, or, with `keep_key`,
// with each of them as "k=" alone.
std::string without_secret_parameter(std::string_view params, bool keep_key);
// A fragment (without its "#") whose parameters lose the secret the same way: those after its
// last "?" ("/pair?id=1&k=S"), else the whole fragment when it reads as parameters ("k=S",
// "id=1&k=S", "k"); a plain anchor ("top") stays.
std::string fragment_without_secret(std::string_view fragment, bool keep_key);

// Opens the mobile web app: an address without a query through an installed web-app shortcut
// when there is one, else a Chromium-based browser's application window (maximised for
// "view=tablet" or "view=wide", else 412 x 892), else the desktop's opener of addresses.
bool open_mobile_webapp(std::string_view address, const LaunchPlaces& places);

// The browser process that opened the web app in its application window.
struct WebappLaunch {
  int pid = 0;
  std::filesystem::path program;
};
// The same; `launch` (when given) learns the browser process when that way was taken.
bool open_mobile_webapp(std::string_view address, const LaunchPlaces& places, WebappLaunch* launch);

// Opens "https://" and the web site host with the desktop's opener of addresses.
bool open_website(const LaunchPlaces& places);

// Starts program with args (argv[0] is the program's path) in cwd when given; the child is
// reaped by a thread of its own. The process id, or why it could not start.
Result<int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace quorvel::core_tray
