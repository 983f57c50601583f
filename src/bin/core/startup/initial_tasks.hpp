#pragma once
// The one-off tasks the start-up hands work to and does not wait for: the first heartbeat,
// the version report to the user's record in the cloud, and the first market and account
// streams. Each runs once; failures are printed and never stop the core.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {

inline constexpr int kVersionReportAttempts = 3;
inline constexpr std::chrono::milliseconds kVersionReportPause{1500};  // times the attempt
inline constexpr std::chrono::seconds kVersionReportTimeout{6};

// One heartbeat with status "PAUSED" and the core's version; its answer is dropped.
runtime::Task<void> send_startup_heartbeat(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string user_code,
                                           std::string device_id, std::string host_type);

// The version report's body: UserCode, deviceId (only when not empty), isActive, isUser,
// userCode, version, keys in byte order.
nlohmann::json version_report_body(const std::string& user_code, const std::string& device_id,
                                   const std::string& version);

struct VersionReport {
  std::string base_url;  // trailing '/' removed by the task
  std::string device_id;
  std::string version;
  std::optional<std::string> token;  // the sign-in token
  std::string user_code;
  std::shared_ptr<runtime::Clock> clock;                 // null: the system clock
  std::optional<net::HttpClientOptions> client_options;  // tests; else 6 s for a request
};

// POST <base>/api/user?op=update-status, up to 3 attempts with attempt x 1.5 s between (also
// after the last). Prints "✅ [Core] dbo.QuorUsers Version (v{}) and IsActive successfully
// synchronized for {}" or, per failed attempt, a warning on standard error.
runtime::Task<void> register_core_version(VersionReport report);

// Opens the market stream (tickers and 15-minute klines) for the symbols, BTC/ETH/BNB added.
runtime::Task<void> start_initial_market_stream(std::vector<std::string> symbols, binance::BinanceClient client);

// Opens the account stream; a failure is printed on standard error.
runtime::Task<void> start_initial_account_stream(binance::BinanceClient client);

}  // namespace quorvel::core
