#pragma once
// Whether the desktop program runs for the first time on this computer, and the first-run
// set-up (a desktop shortcut and the flag that the first run is over). A start from the
// tray, after an update, after a sign-in redirect or after the core service stopped is never
// a first run, nor is a computer where an earlier installation left traces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view kAppIdentifier = "com.quorvel.app";
inline constexpr std::string_view kFirstRunFlagFile = "first_run_completed";
inline constexpr std::string_view kFirstInstallFlagFile = "first_install_setup.flag";
inline constexpr std::string_view kTempPostUpdateFlagFile = "quorvel_post_update.flag";
inline constexpr std::string_view kPostUpdateFlagFile = "post_update.flag";
inline constexpr std::string_view kShortcutDescription = "QUORVEL - Automated Trading Bot";

// The launch flags that rule out a first run, each a whole argument.
inline constexpr std::string_view kNotFirstRunFlags[] = {
    "--from-tray", "--post-update", "--auto-resume", "--redirect-login", "--service-stopped"};
inline constexpr std::string_view kFirstSetupFlag = "--first-setup";

// One step of the first-run set-up as the interface lists it.
struct FirstRunStep {
  std::string step;
  bool success = false;
  std::string message;
  bool can_continue = false;
};

// {"step", "success", "message", "can_continue"}, in this order.
nlohmann::ordered_json first_run_step_json(const FirstRunStep& step);

// Where the checks look. The process's own values come from first_run_context(); tests
// build one over temporary folders.
struct FirstRunContext {
  std::optional<std::filesystem::path> app_config_dir;  // the shell's folder for the identifier
  std::optional<std::filesystem::path> local_app_data;  // the user's local application data
  std::filesystem::path temp_dir;                       // the system's temporary folder
  std::vector<std::string> args;                        // the command line
  std::optional<std::filesystem::path> desktop_dir;     // where the shortcut goes
  std::optional<std::filesystem::path> program_path;    // the running program file
  std::optional<std::filesystem::path> resource_dir;    // the shell's resource folder
};

// The process's context: <config home>/com.quorvel.app, the XDG data home, the temporary
// folder, the desktop folder and /proc/self/exe, with the given command line.
FirstRunContext first_run_context(std::vector<std::string> args);

// <local app data>/QUORVEL; none when the local application-data folder is unknown.
std::optional<std::filesystem::path> local_data_folder(const FirstRunContext& ctx);

// The path of first_run_completed, its folder created. Errors:
// "App config directory bulunamadı", "App config directory oluşturulamadı: {cause}".
Result<std::filesystem::path> get_first_run_flag_path(const FirstRunContext& ctx);

// first_install_setup.flag in the local data folder; none when that folder is unknown.
std::optional<std::filesystem::path> get_first_install_flag_path(const FirstRunContext& ctx);

// --first-setup on the command line, or first_install_setup.flag present.
bool is_first_setup_launch(const FirstRunContext& ctx);

// Writes "completed" into first_run_completed and removes first_install_setup.flag (a
// failed removal is ignored). Errors: those of the flag path, "First-run flag yazılamadı: {cause}".
Status mark_first_run_completed(const FirstRunContext& ctx);

// true for a first run. Only a missing or uncreatable configuration folder is an error;
// every other file-system failure reads as an absent file.
Result<bool> check_first_run_state(const FirstRunContext& ctx);

// Creates or replaces the shortcut QUORVEL.desktop on the user's desktop, pointing at the
// running program (else the program file in the resource folder). Errors name the step:
// "Resource directory bulunamadı", "Executable directory bulunamadı",
// "Exe path string'e çevrilemedi", "Working dir string'e çevrilemedi",
// "Desktop directory bulunamadı", "Shortcut save başarısız: {cause}".
Result<std::filesystem::path> create_desktop_shortcut(const FirstRunContext& ctx);

// The commands' texts: "First-run check failed: {error}", "First-run setup failed: {error}".
std::string first_run_check_failed(std::string_view error);
std::string first_run_setup_failed(std::string_view error);

}  // namespace quorvel::desktop
