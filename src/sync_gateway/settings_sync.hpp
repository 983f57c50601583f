#pragma once
// sync_user_settings: fetches the user's settings from the cloud, keeps a local copy of
// them in two files, and applies them to the running core (the settings document, the
// engine configuration, the bot-active and auto-order switches, the engine's last-fill
// time). The core's start-up calls it once over the built-in default settings, and the
// assets sync every 60 s.
//
// Locks: the settings document first, the engine configuration second; both are released
// together at the end, the configuration first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "records/engine_settings.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::sync_gateway {

// What the settings sync needs of the trading engine: its configuration behind the
// engine's asynchronous lock, and its last-fill time (ms since the Unix epoch, 0: none).
class SettingsEngine {
 public:
  virtual ~SettingsEngine() = default;
  virtual runtime::AsyncLocked<records::TradingEngineConfig>& engine_config() = 0;
  virtual std::atomic<std::int64_t>& last_fill_time_ms() = 0;
};

inline constexpr std::chrono::seconds kSettingsTimeout{6};
inline constexpr std::string_view kLastSettingsFile = "core_last_settings.json";

struct SettingsSyncInputs {
  std::string base_url;
  std::string user_code;  // empty: no request at all
  std::optional<std::string> device_id;
  std::optional<std::string> token;  // the user's sign-in token
  std::shared_ptr<runtime::AsyncLocked<nlohmann::json>> settings_document;
  std::shared_ptr<SettingsEngine> engine;
  std::shared_ptr<std::atomic<bool>> bot_active;
  std::shared_ptr<std::atomic<bool>> auto_order_enabled;
  std::shared_ptr<std::atomic<bool>> stop_flag;  // optional: while set the bot stays off
  // The folder of the two settings files; unset: the local data folder (QUORVEL).
  std::optional<std::filesystem::path> data_dir;
  // Replaces the call's client settings (6 s for the whole request); tests.
  std::optional<net::HttpClientOptions> client_options;
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
};

// "user_settings_<id>.json" with the user code passed through sanitize_identifier; none when
// nothing of the code is left.
std::optional<std::string> user_settings_file_name(std::string_view user_code);

// The paper-trading choice of the settings (true: paper), or none. Never fails: a failure
// ends the call with no result and no change; an answer that is not JSON or has no usable
// "settings" also logs a warning. The cloud's tradingParams are merged over the document
// (what the cloud sends wins; what it leaves out keeps its value).
runtime::Task<std::optional<bool>> sync_user_settings(SettingsSyncInputs inputs);

// The settings part of the sync after a successful fetch: merges, applies and decides the
// paper-trading choice. The caller passes the fetched settings object. Exposed for tests of
// the alias table.
runtime::Task<std::optional<bool>> apply_user_settings(const SettingsSyncInputs& inputs,
                                                       const nlohmann::json& settings);

}  // namespace quorvel::sync_gateway
