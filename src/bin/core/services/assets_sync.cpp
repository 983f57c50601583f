#include "bin/core/services/assets_sync.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "binance/streams/market_stream.hpp"
#include "bin/core/startup/startup_assets.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/folders.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace asio = boost::asio;

namespace quorvel::core {

namespace {

using Json = nlohmann::json;

void add_once(std::vector<std::string>& list, const std::string& raw) {
  std::string symbol = symbol_utils::normalize_symbol(raw);
  if (symbol.empty() || std::find(list.begin(), list.end(), symbol) != list.end()) return;
  list.push_back(std::move(symbol));
}

runtime::Task<std::vector<records::FuturesSymbolPosition>> copy_positions(const std::shared_ptr<CoreState>& state) {
  auto positions = co_await state->positions->lock();
  co_return *positions;
}

runtime::Task<void> market_stream_restart(binance::BinanceClient client, std::vector<std::string> symbols) {
  std::optional<std::string> interval(std::string(binance::kDefaultKlineInterval));
  Status started = co_await binance::connect_market_websocket(client, nullptr, std::move(symbols), std::move(interval));
  (void)started;
}

runtime::Task<void> order_cycle_run(std::shared_ptr<CoreEngine> engine) {
  auto seam = engine ? engine->trading_engine_seam() : nullptr;
  if (!seam) co_return;
  auto counts = co_await seam->run_order_update_cycle();
  (void)counts;
}

std::optional<std::filesystem::path> local_folder(const AssetsSyncOptions& options) {
  if (options.data_dir) return options.data_dir;
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

struct Identity {
  std::string base_url;
  std::string user_code;
  std::string device_id;
};

runtime::Task<void> refresh_settings(std::shared_ptr<CoreState> state, Identity identity,
                                     std::optional<std::string> token, const AssetsSyncOptions& options) {
  sync_gateway::SettingsSyncInputs inputs;
  inputs.base_url = identity.base_url;
  inputs.user_code = identity.user_code;
  if (!identity.device_id.empty()) inputs.device_id = identity.device_id;
  inputs.token = std::move(token);
  inputs.settings_document = state->trading_params;
  inputs.engine = state->engine;
  inputs.bot_active = state->bot_active;
  inputs.auto_order_enabled = state->auto_order_enabled;
  inputs.stop_flag = state->bot_paused;
  inputs.data_dir = options.data_dir;
  inputs.clock = state->clock;
  if (!state->engine) co_return;
  std::optional<bool> mode = co_await sync_gateway::sync_user_settings(std::move(inputs));
  (void)mode;
}

// What a paper cycle tracked for positions alone, kept for the switch to live trading; called
// with the tracked list's lock held. Once the slots' generation has moved the switch has begun
// (it takes the record under the same lock): the record is left to it.
void keep_paper_position_symbols(CoreState& state, std::uint64_t generation, bool paper,
                                 std::vector<std::string> symbols) {
  if (account_slots_generation(state) != generation) return;
  state.paper_position_symbols = paper ? std::move(symbols) : std::vector<std::string>{};
}

// No document: with nothing tracked, the live positions' symbols (as they stand, the first
// 6) are tracked so the engine keeps protecting them.
runtime::Task<void> protect_live_positions(std::shared_ptr<CoreState> state) {
  if (!state->engine) co_return;
  // Read before the mode: while it stays, the positions copied below are this mode's.
  const std::uint64_t generation = account_slots_generation(*state);
  const bool paper = co_await trading_mode_is_paper(state);
  std::vector<std::string> tracked = co_await state->engine->get_tracked_symbols();
  if (!tracked.empty()) co_return;
  std::vector<std::string> protect;
  {
    auto positions = co_await state->positions->lock();
    for (const auto& position : *positions) {
      if (protect.size() >= kMaxTrackedAssets) break;
      if (is_live_position(position)) protect.push_back(position.symbol);
    }
  }
  if (protect.empty()) co_return;
  // Under the list's lock, as a cycle's own list: a switch to live trading since the copy (it
  // untracks under this lock) keeps the paper account's symbols out of the live engine, which
  // the next cycle gives the exchange's positions.
  auto list = co_await state->tracked_symbols->lock();
  if (account_slots_generation(*state) != generation) co_return;
  log::status(fmt::format("⚡ [Core Reconcile] Automatically protecting {} live positions: {}", protect.size(),
                          log::escape_for_log(format_symbol_list(protect))));
  co_await state->engine->set_tracked_symbols(protect);
  keep_paper_position_symbols(*state, generation, paper, protect);
  *list = std::move(protect);
}

// The symbols of a tracked list that are there for positions alone: those the document does not
// list.
std::vector<std::string> tracked_for_positions_alone(const Json& document, const std::vector<std::string>& working) {
  const std::vector<records::FuturesSymbolPosition> no_positions;
  const std::vector<std::string> listed =
      working_tracked_list(document, no_positions).value_or(std::vector<std::string>{});
  std::vector<std::string> out;
  for (const std::string& symbol : working)
    if (std::find(listed.begin(), listed.end(), symbol) == listed.end()) out.push_back(symbol);
  return out;
}

runtime::Task<void> follow_document(std::shared_ptr<CoreState> state, Json document, const Identity& identity,
                                    const AssetsSyncOptions& options) {
  const std::uint64_t generation = account_slots_generation(*state);
  // Read after the generation: while it stays, the positions copied below are this mode's.
  const bool paper = co_await trading_mode_is_paper(state);
  std::vector<records::FuturesSymbolPosition> positions = co_await copy_positions(state);
  std::optional<std::vector<std::string>> working = working_tracked_list(document, positions);
  if (!working) co_return;
  std::vector<std::string> current;
  if (state->engine) current = co_await state->engine->get_tracked_symbols();
  if (account_slots_generation(*state) != generation) {
    // A switch to live trading emptied the slots meanwhile: the copy held the paper account's
    // positions, whose symbols the switch has just untracked.
    positions = co_await copy_positions(state);
    working = working_tracked_list(document, positions);
  }
  std::vector<std::string> wanted_sorted = *working;
  std::sort(wanted_sorted.begin(), wanted_sorted.end());
  std::sort(current.begin(), current.end());
  if (wanted_sorted == current) {
    auto list = co_await state->tracked_symbols->lock();
    keep_paper_position_symbols(*state, generation, paper, tracked_for_positions_alone(document, *working));
    co_return;
  }

  log::status("🔄 [Core Reconcile] Synchronizing tracked symbols with Remote DB: " +
              log::escape_for_log(format_symbol_list(*working)));
  {
    auto assets = co_await state->assets->lock();
    *assets = document;
  }
  {
    // The list's lock is held until the engine has the list too: a switch to live trading
    // untracks under the same lock, so the two writes cannot interleave, and a switch that
    // emptied the slots since the copy above is seen here.
    auto list = co_await state->tracked_symbols->lock();
    if (account_slots_generation(*state) != generation) {
      positions = co_await copy_positions(state);
      working = working_tracked_list(document, positions);
    }
    *list = *working;
    keep_paper_position_symbols(*state, generation, paper, tracked_for_positions_alone(document, *working));
    if (state->engine) co_await state->engine->set_tracked_symbols(*working);
  }

  // The local copy: atomic replace, the file name from the sanitised user code.
  auto write_copy = [dir = local_folder(options), code = identity.user_code, document] {
    write_local_mirror(dir, code, document);
  };
  co_await runtime::spawn_blocking(write_copy);

  positions = co_await copy_positions(state);
  std::vector<std::string> symbols = market_union_list(*working, document, positions);
  const auto executor = co_await asio::this_coro::executor;
  runtime::spawn(executor, market_stream_restart(state->client, std::move(symbols)), "assets sync market stream");
  runtime::spawn(executor, order_cycle_run(state->engine), "assets sync order cycle");
}

}  // namespace

bool is_live_position(const records::FuturesSymbolPosition& position) {
  return position.long_qty != 0 || position.short_qty != 0;
}

std::optional<std::vector<std::string>> working_tracked_list(
    const Json& document, const std::vector<records::FuturesSymbolPosition>& positions) {
  std::optional<Json> list = usable_asset_list(document);
  if (!list) return std::nullopt;
  std::vector<std::string> working = tracked_symbols_from(*list);
  for (const auto& position : positions) {
    if (working.size() >= kMaxTrackedAssets) break;
    if (is_live_position(position)) add_once(working, position.symbol);
  }
  return working;
}

runtime::Task<void> untrack_paper_position_symbols(std::shared_ptr<CoreState> state,
                                                   std::vector<std::string> paper_symbols) {
  Json document;
  {
    auto held = co_await state->assets->lock();
    document = *held;
  }
  const std::vector<records::FuturesSymbolPosition> no_positions;
  const std::vector<std::string> listed =
      working_tracked_list(document, no_positions).value_or(std::vector<std::string>{});
  std::vector<std::string> dropped;
  auto drop = [&dropped](std::vector<std::string>& list) {
    const std::size_t before = list.size();
    std::erase_if(list, [&dropped](const std::string& entry) {
      const std::string symbol = symbol_utils::normalize_symbol(entry);
      return std::find(dropped.begin(), dropped.end(), symbol) != dropped.end();
    });
    return list.size() != before;
  };
  bool changed = false;
  {
    // Held while the engine's list is read and written back: an assets cycle writes both under it.
    auto list = co_await state->tracked_symbols->lock();
    // With the positions open now, those the last paper cycle tracked, closed ones among them.
    std::vector<std::string> candidates = std::move(paper_symbols);
    for (std::string& symbol : std::exchange(state->paper_position_symbols, {})) candidates.push_back(std::move(symbol));
    for (const std::string& raw : candidates) {
      const std::string symbol = symbol_utils::normalize_symbol(raw);
      if (std::find(listed.begin(), listed.end(), symbol) != listed.end()) continue;
      add_once(dropped, symbol);
    }
    if (dropped.empty()) co_return;
    changed = drop(*list);
    if (state->engine) {
      std::vector<std::string> current = co_await state->engine->get_tracked_symbols();
      if (drop(current)) {
        changed = true;
        co_await state->engine->set_tracked_symbols(std::move(current));
      }
    }
  }
  if (changed)
    log::status("🔄 [Core] Live trading: no longer tracked, only the paper account held a position on them: " +
                log::escape_for_log(format_symbol_list(dropped)));
}

std::vector<std::string> market_union_list(std::vector<std::string> working, const Json& document,
                                           const std::vector<records::FuturesSymbolPosition>& positions) {
  std::vector<std::string> out;
  for (const std::string& symbol : working) add_once(out, symbol);
  if (document.is_object()) {
    const Json::json_pointer at("/nonchecked/futures");
    if (document.contains(at) && document.at(at).is_array()) {
      for (const Json& entry : document.at(at))
        if (entry.is_string()) add_once(out, entry.get<std::string>());
    }
  }
  for (const auto& position : positions)
    if (is_live_position(position)) add_once(out, position.symbol);
  return out;
}

runtime::Task<void> run_assets_sync_cycle(std::shared_ptr<CoreState> state, AssetsSyncOptions options) {
  Identity identity;
  {
    auto config = co_await state->config->lock();
    identity.base_url = config->api_url;
    identity.user_code = config->user_code;
    identity.device_id = config->device_id;
  }
  if (identity.user_code.empty()) co_return;

  // The token may come from the sealed store on disk: read it off the runtime's threads.
  auto read_token = [] { return ipc_auth::resolve_auth_token(); };
  std::optional<std::string> token = co_await runtime::spawn_blocking(read_token);

  // A load error takes the no-document path; it is not reported.
  std::optional<Json> document;
  if (state->sync_gateway) {
    auto loaded = co_await sync_gateway::load_assets(state->sync_gateway, token, identity.device_id, identity.user_code);
    if (loaded && *loaded) document = std::move(**loaded);
  }
  if (document) {
    co_await follow_document(state, std::move(*document), identity, options);
  } else {
    co_await protect_live_positions(state);
  }
  co_await refresh_settings(state, std::move(identity), std::move(token), options);
}

runtime::Task<void> run_assets_sync_loop(std::shared_ptr<CoreState> state, SharedFlag running) {
  AssetsSyncOptions options;
  co_await run_assets_sync_loop(std::move(state), std::move(running), std::move(options));
}

runtime::Task<void> run_assets_sync_loop(std::shared_ptr<CoreState> state, SharedFlag running,
                                         AssetsSyncOptions options) {
  runtime::Clock& clock = *state->clock;
  co_await clock.sleep_for(options.first_delay);
  auto next = clock.monotonic();
  while (running->load()) {
    if (next > clock.monotonic()) co_await clock.sleep_until(next);
    co_await run_assets_sync_cycle(state, options);
    next += options.interval;
  }
}

}  // namespace quorvel::core
