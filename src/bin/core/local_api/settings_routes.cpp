// The settings and assets routes: the engine's configuration read and replaced whole, the
// user's settings as kept from the cloud, and the symbol lists read and replaced whole (with
// the paper account's copy, the local file, the tracked symbols and one engine cycle).
// Neither write changes the trading mode.

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/local_api/bodies.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "bin/core/local_api/request.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "json/writer.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "runtime/blocking.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxTrackedSymbols = 6;

// <local data folder>/user_active_assets_<user>.json, the user part sanitised; none when
// the folder is unknown or nothing of the user code is left.
std::optional<std::filesystem::path> assets_file_path(std::string_view user_code) {
  const std::string user = ipc_auth::sanitize_identifier(user_code);
  if (user.empty()) return std::nullopt;
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("user_active_assets_{}.json", user);
}

// The array under /checked/futures; null when there is none.
const Json* checked_futures_of(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto checked = document.find("checked");
  if (checked == document.end() || !checked->is_object()) return nullptr;
  auto futures = checked->find("futures");
  if (futures == checked->end() || !futures->is_array()) return nullptr;
  return &*futures;
}

runtime::Task<void> write_assets_file(std::filesystem::path path, std::string text) {
  auto write = [&] { return files::write_atomic(path, text); };
  Status written = co_await runtime::spawn_blocking(write);
  if (!written)
    log::warn("quorvel_core", "[Core IPC /api/assets] Could not write {}: {}",
              log::escape_for_log(path.filename().string()),
              log::escape_for_log(written.error()));
}

}  // namespace

runtime::Task<ApiAnswer> handle_settings_get(std::shared_ptr<ApiContext> ctx) {
  auto engine = ctx->state->engine;
  if (!engine) co_return error_answer(kUnavailable, "Trading engine unavailable");
  records::TradingEngineConfig config;
  {
    auto held = co_await engine->engine_config().lock();
    config = *held;
  }
  co_return answer(kOk, json::to_text(records::trading_engine_config_to_value(config)));
}

runtime::Task<ApiAnswer> handle_settings_post(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto parsed = records::parse_trading_engine_config(settings_body(request_text));
  if (!parsed) co_return error_answer(kBadRequest, "Invalid settings format");
  auto engine = ctx->state->engine;
  if (!engine) co_return error_answer(kUnavailable, "Trading engine unavailable");
  std::vector<std::string> refused;
  {
    auto held = co_await engine->engine_config().lock();
    records::TradingEngineConfig incoming = *parsed;
    // The trading mode changes only through its own routes and commands.
    incoming.is_paper_trading = held->is_paper_trading;
    // The engine's own ranges: a value out of range refuses the whole request, so the
    // configuration never holds half of one.
    trading_engine::ConfigMerge merged = trading_engine::merge_trading_engine_config(*held, incoming);
    refused = std::move(merged.refused);
    if (refused.empty()) *held = incoming;
  }
  if (!refused.empty()) {
    std::string names;
    for (const std::string& name : refused) names += (names.empty() ? "" : ", ") + name;
    log::warn("quorvel_core", "[Core IPC /api/settings] Refused: {} out of range, previous values kept", names);
    co_return error_answer(kBadRequest, fmt::format("Invalid settings format: {} out of range", names));
  }
  co_return answer(kOk, R"({"status":"settings_updated"})");
}

runtime::Task<ApiAnswer> handle_user_settings(std::shared_ptr<ApiContext> ctx) {
  Json settings;
  {
    auto held = co_await ctx->state->trading_params->lock();
    settings = *held;
  }
  const bool paper = co_await read_paper_flag(ctx->state);
  Json inner = Json::object();
  inner["isPaperTrading"] = paper;
  inner["tradingParams"] = std::move(settings);
  Json body = Json::object();
  body["settings"] = std::move(inner);
  body["success"] = true;
  co_return answer(kOk, json::to_text(body));
}

runtime::Task<ApiAnswer> handle_assets_get(std::shared_ptr<ApiContext> ctx) {
  Json assets;
  {
    auto held = co_await ctx->state->assets->lock();
    assets = *held;
  }
  co_return answer(kOk, json::to_text(assets));
}

runtime::Task<ApiAnswer> handle_assets_post(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  auto posted = read_json_body(settings_body(request_text));
  if (!posted) co_return error_answer(kBadRequest, "Invalid JSON");
  const Json document = std::move(*posted);

  const std::optional<std::string> target = text_field(document, {"userCode", "user_code"});
  const std::string core_user = co_await read_core_user(state);
  if (is_user_mismatch(target, core_user)) {
    log::status_err(fmt::format("🛡️ [/api/assets rejected] Target user does not match core user '{}'", core_user));
    Json body = Json::object();
    body["coreUser"] = core_user;
    body["error"] = "User mismatch";
    co_return answer(kForbidden, json::to_text(body));
  }

  // Held to the end, so two replacements never interleave (then the paper account,
  // the trading state and the tracked symbols, one at a time).
  auto assets = co_await state->assets->lock();
  const bool changed = *assets != document;
  *assets = document;

  if (auto account = paper_engine_of(*state)) {
    std::optional<Json> copy(document);
    co_await paper_trading::set_paper_tracked_assets(account, std::move(copy));
  }

  if (changed) {
    const std::string user = co_await read_core_user(state);
    if (auto path = assets_file_path(user))
      co_await write_assets_file(*path, json::to_text(document, json::Layout::indented));
  }

  if (const Json* list = checked_futures_of(document)) {
    std::vector<std::string> symbols;
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      if (symbols.size() == kMaxTrackedSymbols) break;
      symbols.push_back(item.get<std::string>());
    }
    auto tracked = co_await state->tracked_symbols->lock();
    *tracked = symbols;
    if (state->engine) co_await state->engine->set_tracked_symbols(symbols);
    log::status(fmt::format("✅ [Core IPC /api/assets] Monitoring close-watch assets (capped at 6): {}",
                            log::escape_for_log(debug_list(symbols))));
  }

  start_job(*ctx, run_engine_cycle_job(state->engine), "run_engine_cycle_job");
  co_return answer(kOk, R"({"status":"updated"})");
}

}  // namespace quorvel::core::local_api
