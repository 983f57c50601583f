#include "bin/core/startup/startup_assets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core_tray/tray_state.hpp"
#include "bin/core/startup/initial_tasks.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

std::optional<nlohmann::json> usable_asset_list(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const nlohmann::json* found = nullptr;
  auto checked = document.find("checked");
  if (checked != document.end()) {
    if (checked->is_object() && checked->contains("futures")) {
      found = &(*checked)["futures"];
    } else {
      found = &*checked;
    }
  }
  if (!found || !found->is_array()) return std::nullopt;
  return *found;
}

namespace {
void add_symbol(std::vector<std::string>& out, const nlohmann::json& element) {
  if (!element.is_string()) return;
  std::string symbol = symbol_utils::normalize_symbol(element.get_ref<const std::string&>());
  if (symbol.empty() || std::find(out.begin(), out.end(), symbol) != out.end()) return;
  out.push_back(std::move(symbol));
}
}  // namespace

std::vector<std::string> tracked_symbols_from(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& element : list) add_symbol(out, element);
  if (out.size() > kMaxTrackedAssets) out.resize(kMaxTrackedAssets);
  return out;
}

std::string format_symbol_list(const std::vector<std::string>& symbols) {
  std::string out = "[";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i) out += ", ";
    out += '"' + symbols[i] + '"';
  }
  return out + "]";
}

std::optional<std::string> local_assets_file_name(std::string_view user_code) {
  std::string id = ipc_auth::sanitize_identifier(user_code);
  if (id.empty()) return std::nullopt;
  return "user_active_assets_" + id + ".json";
}

std::vector<std::string> first_market_symbols(std::vector<std::string> tracked, const nlohmann::json& assets) {
  if (!assets.is_object()) return tracked;
  auto nonchecked = assets.find("nonchecked");
  if (nonchecked == assets.end() || !nonchecked->is_object()) return tracked;
  auto futures = nonchecked->find("futures");
  if (futures == nonchecked->end() || !futures->is_array()) return tracked;
  for (const auto& element : *futures) add_symbol(tracked, element);
  return tracked;
}

void write_local_mirror(const std::optional<fs::path>& dir, std::string_view user_code,
                        const nlohmann::json& document) {
  auto name = local_assets_file_name(user_code);
  if (!dir || !name) return;
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception&) {
    text.clear();
  }
  (void)files::ensure_dir(*dir);
  (void)files::write_atomic(*dir / *name, text);
}

namespace {

std::optional<fs::path> data_dir_of(const StartupFolders& folders) {
  if (folders.data_dir) return folders.data_dir;
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// The tracked list from a document, handed to the engine; the caller holds the assets lock,
// this holds the list's lock until the source's line is printed.
runtime::Task<void> fill_tracked_list(StartupServices& services, const nlohmann::json& list,
                                      const std::string& message_prefix) {
  auto tracked = co_await services.tracked_symbols->lock();
  *tracked = tracked_symbols_from(list);
  if (services.core_engine) co_await services.core_engine->set_tracked_symbols(*tracked);
  log::status(message_prefix + log::escape_for_log(format_symbol_list(*tracked)));
}

}  // namespace

runtime::Task<void> load_tracked_assets(const CoreConfig& config, StartupServices& services,
                                        const StartupFolders& folders) {
  fill_missing_handles(services);
  if (config.user_code.empty()) co_return;
  const auto dir = data_dir_of(folders);

  // 1. The cloud's document.
  if (services.sync_gateway) {
    auto token = ipc_auth::resolve_auth_token();
    auto answer = co_await sync_gateway::load_assets_answer(services.sync_gateway, std::move(token),
                                                            config.device_id, config.user_code);
    using Form = sync_gateway::AssetsAnswer::Form;
    if (!answer) {
      log::status_err(fmt::format("⚠️ [Core] Remote QuorAssets load error: {}", log::escape_for_log(answer.error())));
    } else if (answer->form == Form::absent) {
      log::status(fmt::format("ℹ️ [Core] No QuorAssets found on Remote DB for user: {}",
                              log::escape_for_log(config.user_code)));
    } else if (answer->form == Form::unreadable_text || answer->document.is_null()) {
      // Garbage from the cloud never wipes the list: the next sources (the local mirror
      // among them) are tried and the mirror is not written.
      log::status_err("⚠️ [Core] Remote QuorAssets answer is not an assets document; keeping the previous list");
    } else {
      log::status("✅ Authoritative QuorAssets loaded from Remote DB");
      auto assets = co_await services.assets->lock();
      *assets = std::move(answer->document);
      write_local_mirror(dir, config.user_code, *assets);
      const nlohmann::json list = usable_asset_list(*assets).value_or(nlohmann::json::array());
      co_await fill_tracked_list(services, list, "Monitoring close-watch assets (capped at 6): ");
      co_return;
    }
  }

  // 2. The paper account's kept value.
  if (services.paper_account) {
    auto kept = co_await paper_trading::get_paper_tracked_assets(services.paper_account->paper_trading_engine());
    if (kept) {
      auto assets = co_await services.assets->lock();
      *assets = std::move(*kept);
      if (auto list = usable_asset_list(*assets))
        co_await fill_tracked_list(services, *list, "✅ Loaded close-watch assets from Paper Trading state (capped at 6): ");
      co_return;
    }
  }

  // 3. The local mirror.
  auto name = local_assets_file_name(config.user_code);
  if (!dir || !name) co_return;
  const fs::path path = *dir / *name;
  std::error_code ec;
  if (!fs::exists(path, ec)) co_return;
  auto text = files::read_all(path);
  if (!text) co_return;
  auto document = sync_gateway::parse_cloud_json(*text);
  if (!document) co_return;
  auto assets = co_await services.assets->lock();
  *assets = std::move(*document);
  if (auto list = usable_asset_list(*assets)) {
    co_await fill_tracked_list(services, *list,
                               fmt::format("✅ Loaded close-watch assets from local file {} (capped at 6): ",
                                           path.string()));
  }
}

runtime::Task<void> register_at_startup(const CoreConfig& config, StartupServices& services) {
  const std::string host_type = sync_gateway::host_type_for_mode(config.mode);
  if (config.device_id.empty()) {
    log::status("ℹ️ [Core] No authoritative DeviceID assigned yet. Awaiting generation via Launcher Step 3.");
  } else if (services.sync_gateway) {
    auto clock = services.clock ? services.clock : runtime::system_clock();
    auto registered = co_await sync_gateway::register_device(services.sync_gateway, config.device_id,
                                                             config.user_code, config.mode, clock->now_ms());
    if (registered) {
      log::status(fmt::format("✅ Device registered with Central Gateway: {}", config.device_id));
      // Also without a tray (a server core): the values are only kept then.
      core_tray::init_tray_state(config.device_id, config.api_url, config.user_code);
    } else {
      log::status(fmt::format("⚠️ Initial device registration warning: {}", log::escape_for_log(registered.error())));
    }
    if (!config.user_code.empty()) {
      runtime::spawn(services.executor,
                     send_startup_heartbeat(services.sync_gateway, config.user_code, config.device_id, host_type),
                     "startup heartbeat");
    }
  }
  if (!config.user_code.empty()) {
    VersionReport report;
    report.base_url = config.api_url;
    report.device_id = config.device_id;
    report.version = std::string(sync_gateway::kCoreVersion);
    report.token = ipc_auth::resolve_auth_token();
    report.user_code = config.user_code;
    report.clock = services.clock;
    runtime::spawn(services.executor, register_core_version(std::move(report)), "version report");
  }
}

runtime::Task<SharedLocked<std::vector<records::FuturesOrder>>> start_first_market_stream(
    StartupServices& services) {
  fill_missing_handles(services);
  std::vector<std::string> symbols;
  {
    auto tracked = co_await services.tracked_symbols->lock();
    symbols = *tracked;
  }
  {
    auto assets = co_await services.assets->lock();
    symbols = first_market_symbols(std::move(symbols), *assets);
  }
  runtime::spawn(services.executor, start_initial_market_stream(std::move(symbols), services.client),
                 "initial market stream");
  co_return make_shared_locked<std::vector<records::FuturesOrder>>();
}

}  // namespace quorvel::core
