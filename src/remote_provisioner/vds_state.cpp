#include "remote_provisioner/vds_state.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "platform/user_dirs.hpp"
#include "security/text.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;

std::optional<fs::path> vds_state_file() {
  auto home = platform::config_home();
  if (!home) return std::nullopt;
  return *home / "quorvel" / "vds_state.json";
}

std::string vds_state_text(const VdsStateArgs& args, std::uint64_t saved_at_ms) {
  nlohmann::json state = nlohmann::json::object();  // sorted keys
  state["deviceId"] = args.device_id.value_or("");
  state["savedAt"] = saved_at_ms;
  state["userCode"] = args.user_code;
  state["userName"] = args.user_name.value_or("");
  state["vdsModeEnabled"] = args.vds_mode_enabled.value_or(true);
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> save_vds_state(const VdsStateArgs& args, std::optional<fs::path> file) {
  if (!file) return fail("Cannot determine config directory");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail("Failed to create config dir: " + ec.message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::string text = vds_state_text(args, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  files::LockFile lock(file->string() + ".lock", false);
  if (auto written = files::write_atomic(*file, text); !written) {
    return fail("Failed to write VDS state file: " + written.error());
  }
  return file->string();
}

Result<std::string> load_vds_state(std::optional<fs::path> file) {
  if (!file) return fail("Cannot determine config directory");
  std::error_code ec;
  if (!fs::exists(*file, ec)) return fail("VDS state file not found");
  auto text = files::read_all(*file);
  if (!text) return fail("Failed to read VDS state file: " + text.error());
  if (!security::is_valid_utf8(*text)) return fail("Failed to read VDS state file: stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace quorvel::remote_provisioner
