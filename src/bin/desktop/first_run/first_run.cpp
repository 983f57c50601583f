/*
 * Decides from marker files and launch arguments whether this start is the first one, and creates
 * the desktop shortcut. The functions share no state but the context passed to them and the files
 * on disk. The check goes through its signs in a fixed order and answers at the first that
 * applies. A "no" drawn from anything but the completed flag also tries to write that flag, so
 * later starts settle at the first test. A "yes" writes no flag and can repeat on later starts
 * until mark_first_run_completed succeeds.
 */
#include "bin/desktop/first_run/first_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/folders.hpp"
#include "platform/user_dirs.hpp"
#include "security/text.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFirstRunLogTarget = "quorvel::first_run";
constexpr std::string_view kShortcutFile = "QUORVEL.desktop";
constexpr std::string_view kProgramFile = "quorvel";

// Every file-system failure of the checks reads as "not there".
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// An unknown path and a file already gone are both fine here; the error-code form of remove
// reports a failure without throwing, and the code is dropped.
void remove_quietly(const std::optional<fs::path>& p) {
  if (!p) return;
  std::error_code ec;
  fs::remove(*p, ec);
}

bool has_arg(const FirstRunContext& ctx, std::string_view flag) {
  return std::find(ctx.args.begin(), ctx.args.end(), flag) != ctx.args.end();
}

bool has_launch_flag(const FirstRunContext& ctx) {
  return std::any_of(std::begin(kNotFirstRunFlags), std::end(kNotFirstRunFlags),
                     [&](std::string_view f) { return has_arg(ctx, f); });
}

// A folder that cannot be listed counts as empty.
bool holds_a_regular_file(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // A separate error code keeps a failed type query on one entry from ending the walk. Only
    // direct entries are examined, so a file inside a subfolder does not count.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) return true;
  }
  return false;
}

// Marking on the way to a "not a first run" answer: a failure changes nothing.
void mark_quietly(const FirstRunContext& ctx) { (void)mark_first_run_completed(ctx); }

}  // namespace

FirstRunContext first_run_context(std::vector<std::string> args) {
  FirstRunContext ctx;
  if (auto cfg = platform::config_home()) ctx.app_config_dir = *cfg / kAppIdentifier;
  ctx.local_app_data = platform::local_app_data_dir();
  std::error_code ec;
  ctx.temp_dir = fs::temp_directory_path(ec);
  if (ec) ctx.temp_dir = "/tmp";
  ctx.args = std::move(args);
  ctx.desktop_dir = platform::desktop_dir();
  std::error_code exe_ec;
  // The link names the running program file. When that file has been deleted since the start,
  // Linux adds " (deleted)" to the name, and create_desktop_shortcut then normally finds no such
  // file and falls back to the resource folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", exe_ec);
  if (!exe_ec && !exe.empty()) ctx.program_path = exe;
  ctx.resource_dir = platform::program_dir();
  return ctx;
}

std::optional<fs::path> local_data_folder(const FirstRunContext& ctx) {
  if (!ctx.local_app_data) return std::nullopt;
  return *ctx.local_app_data / ipc_auth::kLocalDataFolder;
}

// Asking for the path creates the folder, so even a mere check can write to disk. A folder that
// already exists is no error.
Result<fs::path> get_first_run_flag_path(const FirstRunContext& ctx) {
  if (!ctx.app_config_dir) return Error("App config directory bulunamadı");
  std::error_code ec;
  fs::create_directories(*ctx.app_config_dir, ec);
  if (ec) return Error(fmt::format("App config directory oluşturulamadı: {}", ec.message()));
  return *ctx.app_config_dir / kFirstRunFlagFile;
}

std::optional<fs::path> get_first_install_flag_path(const FirstRunContext& ctx) {
  auto dir = local_data_folder(ctx);
  if (!dir) return std::nullopt;
  return *dir / kFirstInstallFlagFile;
}

bool is_first_setup_launch(const FirstRunContext& ctx) {
  if (has_arg(ctx, kFirstSetupFlag)) return true;
  auto flag = get_first_install_flag_path(ctx);
  return flag && present(*flag);
}

Status mark_first_run_completed(const FirstRunContext& ctx) {
  auto path = get_first_run_flag_path(ctx);
  if (!path) return path.take_error();
  // The completed flag is written before the install flag is removed: if the write fails, the
  // install flag is still there and the next start can still count as a first set-up.
  if (auto written = files::write_atomic(*path, "completed"); !written)
    return Error(fmt::format("First-run flag yazılamadı: {}", written.error()));
  remove_quietly(get_first_install_flag_path(ctx));
  log::info(kFirstRunLogTarget, "✅ First-run flag işaretlendi: {}", log::escape_for_log(path->string()));
  return {};
}

Result<bool> check_first_run_state(const FirstRunContext& ctx) {
  auto flag = get_first_run_flag_path(ctx);
  if (!flag) return flag.take_error();
  if (present(*flag)) {
    // Clears an install flag that is still around, for instance because its removal failed when
    // the first run was marked.
    remove_quietly(get_first_install_flag_path(ctx));
    return false;
  }
  // Tested before the first set-up signs, so a start with both --from-tray and --first-setup is
  // not a first run.
  if (has_launch_flag(ctx)) {
    mark_quietly(ctx);
    return false;
  }
  const auto data = local_data_folder(ctx);
  // The update flag may lie in the temporary folder, the data folder or its configuration
  // subfolder; the last two are tested only when the data folder is known. The flag is only tested
  // for here, not removed.
  bool post_update = present(ctx.temp_dir / kTempPostUpdateFlagFile);
  if (data)
    post_update = post_update || present(*data / kPostUpdateFlagFile) ||
                  present(*data / ipc_auth::kConfigFolder / kPostUpdateFlagFile);
  if (post_update) {
    mark_quietly(ctx);
    return false;
  }
  // A declared first set-up outranks the traces tested below, so a leftover auth_token.enc does
  // not turn the answer into "no".
  if (is_first_setup_launch(ctx)) return true;
  // With no known data folder there is nowhere to look for traces, and the start counts as the
  // first.
  if (!data) return true;
  if (present(*data / "update_result.json") || present(*data / "core_last_args.txt") ||
      present(*data / ipc_auth::kConfigFolder / "auth_token.enc")) {
    mark_quietly(ctx);
    return false;
  }
  if (holds_a_regular_file(*data / ipc_auth::kStorageFolder)) {
    mark_quietly(ctx);
    return false;
  }
  return true;
}

Result<fs::path> create_desktop_shortcut(const FirstRunContext& ctx) {
  log::info(kFirstRunLogTarget, "🔗 Desktop shortcut oluşturuluyor...");
  fs::path target;
  if (ctx.program_path && present(*ctx.program_path)) {
    target = *ctx.program_path;
  } else {
    if (!ctx.resource_dir) return Error("Resource directory bulunamadı");
    target = *ctx.resource_dir / kProgramFile;
  }
  fs::path working_dir = target.parent_path();
  // A bare file name such as "quorvel" has an empty parent path, so the resource folder stands in
  // as the working folder.
  if (working_dir.empty()) {
    if (!ctx.resource_dir) return Error("Executable directory bulunamadı");
    working_dir = *ctx.resource_dir;
  }
  if (!security::is_valid_utf8(target.string())) return Error("Exe path string'e çevrilemedi");
  if (!security::is_valid_utf8(working_dir.string())) return Error("Working dir string'e çevrilemedi");
  if (!ctx.desktop_dir) return Error("Desktop directory bulunamadı");

  platform::DesktopEntry entry;
  entry.name = "QUORVEL";
  entry.comment = std::string(kShortcutDescription);
  entry.exec = target;
  entry.working_dir = working_dir;
  entry.icon = "quorvel";
  const fs::path shortcut = *ctx.desktop_dir / kShortcutFile;
  std::error_code ec;
  // The error code is not read; the result of the write below decides whether the shortcut counts
  // as made.
  fs::create_directories(*ctx.desktop_dir, ec);
  if (auto saved = platform::write_desktop_entry(shortcut, entry); !saved)
    return Error(fmt::format("Shortcut save başarısız: {}", saved.error()));
  log::info(kFirstRunLogTarget, "✅ Desktop shortcut oluşturuldu: {}", log::escape_for_log(shortcut.string()));
  return shortcut;
}

nlohmann::ordered_json first_run_step_json(const FirstRunStep& step) {
  // The ordered type keeps the keys as inserted, where the plain json type would sort them by name
  // and put "can_continue" first.
  nlohmann::ordered_json out;
  out["step"] = step.step;
  out["success"] = step.success;
  out["message"] = step.message;
  out["can_continue"] = step.can_continue;
  return out;
}

std::string first_run_check_failed(std::string_view error) {
  return fmt::format("First-run check failed: {}", error);
}

std::string first_run_setup_failed(std::string_view error) {
  return fmt::format("First-run setup failed: {}", error);
}

}  // namespace quorvel::desktop
