#include "core_client/launch_context.hpp"

#include "ipc_auth/auth_token.hpp"
#include "json/record.hpp"
#include "security/text.hpp"

namespace quorvel::core_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json text_or_null(const Json& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_string()) return Json(nullptr);
  return *it;
}

}  // namespace

std::vector<fs::path> post_update_flag_files(const std::optional<fs::path>& local_app_data, const fs::path& temp_dir) {
  std::vector<fs::path> out = {temp_dir / "quorvel_post_update.flag"};
  if (local_app_data) {
    out.push_back(*local_app_data / "QUORVEL" / "post_update.flag");
    out.push_back(*local_app_data / "QUORVEL" / "quorvel_config" / "post_update.flag");
  } else {
    out.emplace_back("post_update.flag");
    out.emplace_back("post_update.flag");
  }
  return out;
}

std::optional<Json> saved_token_for_launcher() {
  auto token = ipc_auth::load_auth_token();
  if (!token || !*token) return std::nullopt;
  const records::TokenData& t = **token;
  Json out = Json::object();
  out["access_token"] = t.access_token;
  out["email"] = t.email;
  out["is_api_key"] = t.is_api_key;
  out["refresh_token"] = t.refresh_token;
  out["user_code"] = t.user_code;
  out["user_name"] = t.user_name;
  return out;
}

runtime::Task<Json> resolve_launch_context(CoreLink link, LaunchContextInputs in) {
  auto clock = link.clock ? link.clock : runtime::system_clock();
  // 1, 2. How this start came about; the flag files are used up.
  bool post_update = false;
  for (const fs::path& flag : in.post_update_flags) {
    std::error_code ec;
    if (fs::exists(flag, ec)) {
      post_update = true;
      fs::remove(flag, ec);
    }
  }
  for (const std::string& arg : in.args) post_update = post_update || arg == "--post-update" || arg == "--auto-resume";
  // 3. The saved sign-in.
  std::optional<Json> token = in.saved_token ? in.saved_token() : std::nullopt;
  // 4. A local core running for a user.
  bool local_running = false;
  Json user_code = nullptr, user_name = nullptr, device_id = nullptr, active_panel = nullptr;
  std::string host_type = "LOCAL";
  if (auto client = create_http_client()) {
    const int attempts = in.from_tray || post_update ? 5 : 1;
    for (int attempt = 1; attempt <= attempts && !local_running; ++attempt) {
      if (attempt > 1) co_await clock->sleep_for(300ms);
      Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 2500ms);
      if (!answer || !answer->ok()) continue;
      Result<Json> parsed = json::parse_value(answer->body);
      if (!parsed || !parsed->is_object()) continue;
      const Json& status = *parsed;
      const std::string code = trimmed(text_member(status, "userCode"));
      const std::string state = security::ascii_lower(security::trim(text_member(status, "status")));
      if (code.empty() || !(state == "ok" || state == "running" || state == "online")) continue;
      local_running = true;
      user_code = code;
      user_name = text_or_null(status, "userName");
      device_id = text_or_null(status, "deviceId");
      active_panel = text_or_null(status, "activePanel");
      const char* host_key = status.contains("hostType") ? "hostType" : "mode";
      auto host = status.find(host_key);
      if (host != status.end() && host->is_string()) {
        host_type = security::ascii_upper(host->get<std::string>());
      }
    }
  }
  // 5. A start that is clearly not the first records that the first run is over.
  if (in.from_tray || post_update || local_running || token) {
    const bool first_setup = in.is_first_setup_launch && in.is_first_setup_launch();
    if (!first_setup && in.mark_first_run_completed) in.mark_first_run_completed();
  }
  // 6.
  bool first_run = false;
  if (!(in.from_tray || post_update || local_running) && in.check_first_run_state) {
    Result<bool> state = in.check_first_run_state();
    first_run = state && *state;
  }
  Json out = Json::object();
  out["activePanel"] = active_panel;
  out["deviceId"] = device_id;
  out["fromTray"] = in.from_tray;
  out["hostType"] = host_type;
  out["isFirstRun"] = first_run;
  out["isPostUpdate"] = post_update;
  out["localRunning"] = local_running;
  out["savedTokenData"] = token ? *token : Json(nullptr);
  out["userCode"] = user_code;
  out["userName"] = user_name;
  co_return out;
}

}  // namespace quorvel::core_client
