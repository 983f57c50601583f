#include "bin/core/remote/jobs/traded_assets.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "ipc_auth/auth_token.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

bool names_symbol(const Json& entry, const std::string& symbol) {
  return entry.is_string() && symbol_utils::normalize_symbol(entry.get_ref<const std::string&>()) == symbol;
}

// The array under /<kind>/futures, made an array when it is missing or not one.
Json& futures_list(Json& assets, const char* kind) {
  Json& market = assets[kind];
  if (!market.is_object()) market = Json::object();
  Json& list = market["futures"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// The saved sign-in token is read from its sealed file: off the runtime's threads.
runtime::Task<void> save_traded_assets(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string user_code,
                                       std::string device_id, std::string assets_text) {
  auto read_token = [] { return ipc_auth::resolve_auth_token(); };
  std::optional<std::string> token = co_await runtime::spawn_blocking(read_token);
  std::optional<std::string> device;
  if (!device_id.empty()) device = device_id;
  Status saved = co_await sync_gateway::save_assets(std::move(gateway), std::move(user_code), std::move(device),
                                                    token.value_or(std::string()), std::move(assets_text));
  if (!saved) log::status_err("⚠️ [Core] Failed to save updated QuorAssets to DB: " + log::escape_for_log(saved.error()));
}

}  // namespace

bool add_traded_symbol(Json& assets, const std::string& symbol) {
  if (!assets.is_object()) assets = empty_assets_document();
  if (auto checked = assets.find("checked"); checked != assets.end() && checked->is_object()) {
    if (auto list = checked->find("futures"); list != checked->end() && list->is_array()) {
      for (const Json& entry : *list)
        if (names_symbol(entry, symbol)) return false;
    }
  }

  bool changed = false;
  Json& nonchecked = futures_list(assets, "nonchecked");
  if (std::none_of(nonchecked.begin(), nonchecked.end(), [&](const Json& e) { return names_symbol(e, symbol); })) {
    // Text entries sorted; anything else in the list stays after them as it was.
    std::vector<std::string> texts;
    Json others = Json::array();
    for (const Json& entry : nonchecked) {
      if (entry.is_string()) texts.push_back(entry.get<std::string>());
      else others.push_back(entry);
    }
    texts.push_back(symbol);
    std::sort(texts.begin(), texts.end());
    Json rebuilt = Json::array();
    for (std::string& text : texts) rebuilt.push_back(std::move(text));
    for (Json& other : others) rebuilt.push_back(std::move(other));
    nonchecked = std::move(rebuilt);
    changed = true;
  }

  Json& traded = futures_list(assets, "traded");
  const std::size_t before = traded.size();
  Json kept = Json::array();
  for (Json& entry : traded)
    if (!names_symbol(entry, symbol)) kept.push_back(std::move(entry));
  traded = std::move(kept);
  if (traded.size() != before) changed = true;
  return changed;
}

runtime::Task<bool> record_traded_asset(CommandContext ctx, std::string user_code, std::string device_id,
                                        std::string symbol_text) {
  const std::string symbol = symbol_utils::normalize_symbol(symbol_text);
  if (symbol.empty()) co_return false;
  std::shared_ptr<CoreState> state = ctx.state;
  std::string assets_text;
  {
    auto assets = co_await state->assets->lock();
    if (!add_traded_symbol(*assets, symbol)) co_return false;
    try {
      assets_text = assets->dump();
    } catch (const Json::exception&) {
      assets_text.clear();  // a list text that is not UTF-8: kept here, not saved
    }
  }
  log::status("📝 [Core] Recorded new traded asset in QuorAssets (nonchecked) for " + log::escape_for_log(symbol));
  if (state->sync_gateway && !assets_text.empty()) {
    runtime::spawn(ctx.executor, save_traded_assets(state->sync_gateway, std::move(user_code), std::move(device_id),
                                                    std::move(assets_text)),
                   "save_traded_assets");
  }
  co_return true;
}

}  // namespace quorvel::core::remote
