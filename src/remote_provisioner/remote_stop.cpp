#include "remote_provisioner/remote_stop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "net/http_client.hpp"
#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::remote_provisioner {
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint64_t kStopScriptLimit = 60;

std::string shown(const std::optional<std::string>& value) {
  return value ? log::escape_for_log(*value) : std::string("(none)");
}

// The PIDs of the script's CORE_PROCESSES_LEFT line, one blank between them; anything else
// the server wrote there is dropped, so only numbers reach the answer.
std::string pid_list(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (gap && !out.empty()) out += ' ';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out.empty() ? std::string("?") : out;
}

// What one cloud request of the central stop came to: none when it was taken.
runtime::Task<std::optional<std::string>> send_to_cloud(net::HttpClient& client, std::string url,
                                                        std::optional<std::string> body, std::string device_id) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  ipc_auth::apply_auth_headers(request, std::string_view(device_id));
  auto answer = co_await client.send(request);
  if (!answer) co_return answer.error();
  if (!answer->ok()) co_return "HTTP " + sync_gateway::status_text(answer->status);
  co_return std::nullopt;
}

struct CloudStop {
  bool attempted = false;
  bool command_taken = false;       // the stop command reached the device's queue
  std::vector<std::string> problems;  // "komut: HTTP 401 Unauthorized", ...
};

runtime::Task<CloudStop> central_stop(const std::string& api_base, const std::string& user_code,
                                      const std::string& device_id, runtime::Clock& clock) {
  CloudStop stop;
  stop.attempted = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::HttpClient::create(executor, sync_gateway::cloud_client_options(3s));
  if (!client) {
    stop.problems.push_back("istemci: " + client.error());
    co_return stop;
  }
  json payload = json::object();
  payload["reason"] = "user_stop_service";
  payload["targetPlatform"] = "VDS";
  payload["timestamp"] = clock.now_ms();
  payload["userCode"] = user_code;
  json command = json::object();
  command["cmd"] = "STOP_SERVICE";
  command["payload"] = payload;
  command["timestamp"] = clock.now_ms();
  std::string url = api_base + "/api/sync?op=command";
  sync_gateway::append_query(url, "deviceId", device_id);
  std::optional<std::string> body = command.dump();
  std::optional<std::string> failed = co_await send_to_cloud(*client, url, body, device_id);
  stop.command_taken = !failed;
  if (failed) stop.problems.push_back("durdurma komutu: " + *failed);

  json offline = json::object();
  offline["active"] = false;
  offline["botActive"] = false;
  offline["botStatus"] = "PAUSED";
  offline["coreLive"] = false;
  offline["lastSeen"] = clock.now_ms();
  offline["serviceStopped"] = true;
  offline["status"] = "offline";
  url = api_base + "/api/sync?op=push";
  sync_gateway::append_query(url, "deviceId", device_id);
  body = offline.dump();
  failed = co_await send_to_cloud(*client, url, body, device_id);
  if (failed) stop.problems.push_back("çevrimdışı durum: " + *failed);

  if (!user_code.empty()) {
    url = api_base + "/api/sync?op=heartbeat";
    sync_gateway::append_query(url, "userCode", user_code);
    url += "&hostType=VDS&status=STOPPED";
    sync_gateway::append_query(url, "deviceId", device_id);
    const std::optional<std::string> no_body;
    failed = co_await send_to_cloud(*client, url, no_body, device_id);
    if (failed) stop.problems.push_back("durdu sinyali: " + *failed);
  }
  co_return stop;
}

}  // namespace

runtime::Task<records::RemoteStopResult> stop_remote_linux_service(records::RemoteServerConfig config,
                                                                   std::string api_base,
                                                                   std::optional<std::string> user_code,
                                                                   std::optional<std::string> device_id,
                                                                   RemoteTools tools) {
  log::info(kLogTarget, "🛑 [stop_remote_linux_service] Stopping service on {}:{} (user={}, dev={})...",
            log::escape_for_log(config.host), config.port, shown(user_code), shown(device_id));
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();

  CloudStop cloud;
  if (device_id && !device_id->empty()) {
    cloud = co_await central_stop(api_base, user_code.value_or(""), *device_id, *tools.clock);
  }

  // The SSH stop: connecting and the script together within 6 s on the program's clock.
  tools.deadline = tools.clock->monotonic() + kSshStopLimit;
  std::optional<std::string> ssh_error;
  std::optional<RemoteScriptOutput> ran;
  auto session = co_await connect_remote_server(config, tools);
  if (!session) {
    ssh_error = session.error();
  } else {
    const std::string script = build_sudo_preamble(*session, stop_script());
    auto out = co_await exec_remote_script(*session, script, kStopScriptLimit, tools);
    if (out) ran = std::move(*out);
    else ssh_error = out.error();
  }
  const bool timed_out = !ran && tools.clock->monotonic() >= *tools.deadline;

  records::RemoteStopResult result;
  bool stopped = false;
  // The PIDs of core processes the script could not end (a core started outside the service,
  // owned by a user the login cannot act for): the core may still trade, so the stop failed.
  std::optional<std::string> cores_left;
  if (ran) {
    bool seen_active = false;
    bool password_refused = false;
    for (const std::string& line : split_lines(ran->out)) {
      const std::string_view l = security::trim_ascii(line);
      if (l == kSudoPasswordRefused) password_refused = true;
      if (l == "SERVICE_STATUS:ACTIVE") seen_active = true;
      if (l == "SERVICE_STATUS:INACTIVE") stopped = true;
      if (l.rfind(kCoreProcessesLeft, 0) == 0) cores_left = pid_list(l.substr(kCoreProcessesLeft.size()));
    }
    // Without the password the service could not be stopped: the password is what failed,
    // not the server. A stop that went on without it and ended the service says it too.
    const bool refused_unstopped = password_refused && !stopped && !cores_left;
    if (refused_unstopped) {
      ssh_error = std::string(kSudoPasswordRefusedText);
    } else if (cores_left) {
      result.isActive = seen_active;
      log::warn(kLogTarget, "⚠️ [stop_remote_linux_service] quorvel-core processes still running after the stop: {}",
                *cores_left);
      result.message = "❌ quorvel-core tamamen durdurulamadı: sunucuda hâlâ çalışan quorvel-core süreçleri "
                       "sonlandırılamadı (PID: " + *cores_left + "). Bu süreçleri sunucuda yetkili bir kullanıcıyla "
                       "sonlandırın.";
    } else if (seen_active) {
      result.isActive = true;
      result.message = "⚠️ Servis kapatma komutu iletildi, motor durduruluyor.";
    } else if (stopped) {
      result.message = "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı.";
      if (password_refused) {
        log::warn(kLogTarget, "⚠️ [stop_remote_linux_service] {}; stopped without it", kSudoPasswordRefusedText);
        result.message += " (⚠️ " + std::string(kSudoPasswordRefusedText) + ")";
      }
    } else {
      ssh_error = fmt::format("durdurma betiği durum bildirmedi (çıkış kodu: {})", ran->exit_code);
    }
  }
  if (!ran || (!stopped && !result.isActive && !cores_left)) {
    if (timed_out) {
      log::warn(kLogTarget, "⚠️ [stop_remote_linux_service] SSH connection timed out (6s). Central API stop already active.");
    } else {
      log::warn(kLogTarget, "⚠️ [stop_remote_linux_service] SSH stop warning: {}. Central API stop already active.",
                ssh_error.value_or(""));
    }
    if (cloud.command_taken) {
      result.message = "✅ Bulut sunucuya servis durdurma sinyali iletildi ve oturum başarıyla sonlandırıldı.";
    } else {
      result.message = "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (" +
                       (timed_out ? std::string("zaman aşımı (6s)") : ssh_error.value_or("bilinmeyen hata")) + ")";
      result.message += cloud.attempted ? " ve bulut durdurma komutu iletilemedi." : "; bulut durdurması için cihaz kimliği verilmedi.";
    }
    if (cloud.command_taken) {
      result.message += " (SSH ile doğrudan durdurma yapılamadı: " +
                        (timed_out ? std::string("zaman aşımı (6s)") : ssh_error.value_or("")) + ")";
    }
  }
  if (!cloud.problems.empty()) {
    std::string joined;
    for (const std::string& p : cloud.problems) joined += (joined.empty() ? "" : "; ") + p;
    result.message += " ⚠️ Bulut isteklerinde hata: " + joined + ".";
  }
  result.success = !cores_left && (stopped || cloud.command_taken);
  co_return result;
}

runtime::Task<records::RemoteStopResult> stop_remote_vds_server(records::RemoteServerConfig config,
                                                                std::optional<std::string> user_code,
                                                                std::optional<std::string> device_id,
                                                                RemoteTools tools) {
  std::string api_base = ipc_auth::get_api_base_url();
  log::info("quorvel", "🛑 [stop_remote_vds_server] Request to stop service on host={}:{}, user={}, dev={}",
            log::escape_for_log(config.host), config.port, shown(user_code), shown(device_id));
  records::RemoteStopResult result =
      co_await stop_remote_linux_service(std::move(config), std::move(api_base), std::move(user_code),
                                         std::move(device_id), std::move(tools));
  co_return result;
}

}  // namespace quorvel::remote_provisioner
