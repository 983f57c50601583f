#pragma once
// How this start of the desktop program came about and what it finds: started from the
// core's tray or after an update, a saved sign-in, a local core that runs and for whom, and
// whether this is the first run. Gathering it consumes the post-update flag files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

struct LaunchContextInputs {
  bool from_tray = false;
  std::vector<std::string> args;                      // the program's command line
  std::vector<std::filesystem::path> post_update_flags;
  // The saved sign-in as {user_code, user_name, access_token, refresh_token, email,
  // is_api_key}; none when none is saved or it cannot be read.
  std::function<std::optional<nlohmann::json>()> saved_token;
  std::function<bool()> is_first_setup_launch;
  std::function<void()> mark_first_run_completed;  // its error is dropped
  std::function<Result<bool>()> check_first_run_state;
};

// The three post-update flag files: the temporary folder's quorvel_post_update.flag and
// post_update.flag in <local data>/QUORVEL and its quorvel_config (relative
// "post_update.flag" twice when the local data folder is unknown).
std::vector<std::filesystem::path> post_update_flag_files(const std::optional<std::filesystem::path>& local_app_data,
                                                          const std::filesystem::path& temp_dir);

// The saved sign-in token's members for the launcher; none when none can be read.
std::optional<nlohmann::json> saved_token_for_launcher();

// The launch context object; never fails.
runtime::Task<nlohmann::json> resolve_launch_context(CoreLink link, LaunchContextInputs inputs);

}  // namespace quorvel::core_client
