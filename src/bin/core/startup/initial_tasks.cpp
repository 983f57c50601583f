#include "bin/core/startup/initial_tasks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/streams/market_stream.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core {

runtime::Task<void> send_startup_heartbeat(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string user_code,
                                           std::string device_id, std::string host_type) {
  if (!gateway) co_return;
  std::string status = "PAUSED";
  std::string version(sync_gateway::kCoreVersion);
  (void)co_await sync_gateway::send_heartbeat(std::move(gateway), std::move(user_code), std::move(host_type),
                                              std::move(status), std::move(device_id), std::move(version));
}

nlohmann::json version_report_body(const std::string& user_code, const std::string& device_id,
                                   const std::string& version) {
  nlohmann::json body = nlohmann::json::object();  // keys kept in byte order
  body["UserCode"] = user_code;
  if (!device_id.empty()) body["deviceId"] = device_id;
  body["isActive"] = true;
  body["isUser"] = true;
  body["userCode"] = user_code;
  body["version"] = version;
  return body;
}

runtime::Task<void> register_core_version(VersionReport report) {
  auto clock = report.clock ? report.clock : runtime::system_clock();
  std::string base = report.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string body = version_report_body(report.user_code, report.device_id, report.version).dump();
  const net::HttpClientOptions options = report.client_options
                                             ? *report.client_options
                                             : sync_gateway::cloud_client_options(kVersionReportTimeout);
  for (int attempt = 1; attempt <= kVersionReportAttempts; ++attempt) {
    net::HttpClient client = sync_gateway::build_cloud_client_or_default(options);
    net::HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/user";
    sync_gateway::append_query(request.url, "op", "update-status");
    if (report.device_id.empty()) {
      ipc_auth::apply_core_auth_headers(request);
    } else {
      ipc_auth::apply_core_auth_headers(request, std::string_view(report.device_id));
    }
    // The report's own token only where the core's headers carry none: one Authorization.
    const bool authorized = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
      return security::ascii_iequals(h.first, "Authorization");
    });
    if (report.token && !authorized) {
      std::string token(security::trim(*report.token));
      if (!token.empty()) request.headers.emplace_back("Authorization", ipc_auth::bearer_value(token));
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
      log::status_err(fmt::format("⚠️ [Core] Failed to synchronize dbo.QuorUsers Version: {} (attempt {}/{})",
                                  log::escape_for_log(answer.error()), attempt, kVersionReportAttempts));
    } else if (answer->ok()) {
      log::status(fmt::format("✅ [Core] dbo.QuorUsers Version (v{}) and IsActive successfully synchronized for {}",
                              report.version, log::escape_for_log(report.user_code)));
      co_return;
    } else {
      log::status_err(fmt::format("⚠️ [Core] dbo.QuorUsers Version update response ({}): {} (attempt {}/{})",
                                  sync_gateway::status_text(answer->status),
                                  sync_gateway::excerpt_body(answer->body), attempt,
                                  kVersionReportAttempts));
    }
    co_await clock->sleep_for(kVersionReportPause * attempt);
  }
}

runtime::Task<void> start_initial_market_stream(std::vector<std::string> symbols, binance::BinanceClient client) {
  std::optional<std::string> interval(std::string(binance::kDefaultKlineInterval));
  auto started = co_await binance::connect_market_websocket(client, nullptr, std::move(symbols), std::move(interval));
  if (started) {
    log::status("✅ Initial TWS (Market Data Stream) connected (including BTC/ETH/BNB).");
  } else {
    log::status(fmt::format("⚠️ Initial Market WebSocket connection warning: {}",
                            log::escape_for_log(started.error())));
  }
}

runtime::Task<void> start_initial_account_stream(binance::BinanceClient client) {
  auto started = co_await binance::start_account_stream(client, nullptr);
  if (!started) log::status_err(fmt::format("⚠️ Initial Account WebSocket connection warning: {}",
                                                  log::escape_for_log(started.error())));
}

}  // namespace quorvel::core
