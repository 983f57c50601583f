#pragma once
// The assets sync loop: once a minute the user's symbol lists document is loaded from the
// cloud and the engine's tracked symbols follow its checked futures list, topped up with the
// symbols of live positions (at most 6 in all). A change of the tracked set also takes the
// cloud's document into CoreState::assets, keeps its local copy on disk, restarts the market
// stream for every symbol of interest and runs one order update cycle. Without a document
// (none, or the cloud unreachable) and with nothing tracked, the live positions' symbols are
// tracked so they stay protected. Each cycle ends with a refresh of the user's settings.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kAssetsSyncFirstDelay{10};
inline constexpr std::chrono::seconds kAssetsSyncInterval{60};

struct AssetsSyncOptions {
  std::chrono::milliseconds first_delay = kAssetsSyncFirstDelay;
  std::chrono::milliseconds interval = kAssetsSyncInterval;
  // The folder of the local copy and of the settings files; unset: the local data folder.
  std::optional<std::filesystem::path> data_dir;
};

// Runs until `running` is cleared: after the first delay one cycle per interval; ticks that
// fell due during a long cycle follow at once. A cycle that has begun runs to its end.
runtime::Task<void> run_assets_sync_loop(std::shared_ptr<CoreState> state, SharedFlag running);
runtime::Task<void> run_assets_sync_loop(std::shared_ptr<CoreState> state, SharedFlag running,
                                         AssetsSyncOptions options);

// One cycle (see above).
runtime::Task<void> run_assets_sync_cycle(std::shared_ptr<CoreState> state, AssetsSyncOptions options);

// The working list: the document's checked futures list (or the flat list at /checked),
// normalised, each once, the first 6; then the live positions' symbols while fewer than 6.
// None when the document has no usable checked list.
std::optional<std::vector<std::string>> working_tracked_list(
    const nlohmann::json& document, const std::vector<records::FuturesSymbolPosition>& positions);

// The working list, then the document's nonchecked futures symbols, then every live
// position's symbol; normalised, non-empty, each once; no cap.
std::vector<std::string> market_union_list(std::vector<std::string> working, const nlohmann::json& document,
                                           const std::vector<records::FuturesSymbolPosition>& positions);

// A position is live here when either quantity is not exactly zero.
bool is_live_position(const records::FuturesSymbolPosition& position);

// After a switch from paper to live trading, given the symbols of the paper account's open
// positions: the cycles top the tracked list up with the positions' symbols, so in paper mode
// it came to hold the paper positions' symbols, and the live jobs (the missing orders the user
// asks for, the automatic scans and cycles) would place real orders for symbols the user never
// listed. Those of them the document in CoreState::assets does not list are taken out of the
// engine's tracked list and CoreState::tracked_symbols; a live position's symbol comes back
// with the next cycle, as a new position's does.
runtime::Task<void> untrack_paper_position_symbols(std::shared_ptr<CoreState> state,
                                                   std::vector<std::string> paper_symbols);

}  // namespace quorvel::core
