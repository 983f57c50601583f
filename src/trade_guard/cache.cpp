/*
 * Writes a trade guard store to its user's file and reads it back. A save holds the file lock
 * throughout but the records lock just while it turns the records into text; a load reads and
 * trims under the file lock, then swaps the result in. Both share file_kept, which a failed load
 * sets and which makes later saves do nothing.
 */
#include "trade_guard/cache.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "records/trade_price.hpp"

namespace quorvel::trade_guard {
namespace fs = std::filesystem;

std::string cache_file_user_part(std::string_view user_id) { return ipc_auth::sanitize_identifier(user_id); }

fs::path trade_guard_cache_path(std::string_view user_id, bool paper) {
  const std::string name = (paper ? "trade_guard_cache_paper_" : "trade_guard_cache_") +
                           cache_file_user_part(user_id) + ".json";
  auto folder = ipc_auth::local_data_dir();
  return folder ? *folder / name : fs::path(name);
}

runtime::Task<Status> save_trade_guard_store(TradeGuardStore& store, std::string user_id) {
  if (cache_file_user_part(user_id).empty()) co_return Status();
  auto file = co_await store.file_mutex.lock();
  // Counts as success, so a caller cannot tell from the status that nothing was written.
  if (store.file_kept) co_return Status();
  std::string text;
  {
    // Released before the disk write, so readers and new fills do not wait for the file.
    auto records = co_await store.records.lock();
    text = records::serialize_realized_trade_prices(*records);
  }
  const fs::path path = trade_guard_cache_path(user_id, store.paper);
  Status written = files::write_atomic(path, text, files::Mode::secret);
  // Logged here because callers such as record_realized_trade discard the status.
  if (!written) log::warn(kLogTarget, "⚠️ [TradeGuard] Cache not saved: {}", log::escape_for_log(written.error()));
  co_return written;
}

runtime::Task<void> load_trade_guard_cache(std::string user_id, bool paper) {
  if (cache_file_user_part(user_id).empty()) co_return;
  TradeGuardStore& store = paper ? paper_trade_guard_store() : live_trade_guard_store();
  const fs::path path = trade_guard_cache_path(user_id, paper);
  auto file = co_await store.file_mutex.lock();
  auto loaded = records::load_trade_guard_cache_file(path);
  if (!loaded) {
    // Neither readable nor movable: keep the user's file untouched from now on.
    store.file_kept = true;
    co_return;
  }
  // Any load that succeeds, even one without a value, allows saves again.
  store.file_kept = false;
  if (!loaded->has_value()) co_return;
  GuardRecords fresh = std::move(**loaded);
  for (auto& [key, record] : fresh) trim_histories(record);
  // Counted before the swap, after which fresh holds the store's former records.
  const std::size_t count = fresh.size();
  {
    auto records = co_await store.records.lock();
    records->swap(fresh);
  }
  log::status(fmt::format("💾 [TradeGuard] Loaded {} {} symbols from local disk cache ({})", count,
                          paper ? "PAPER" : "REAL", path.string()));
}

runtime::Task<void> load_trade_guard_caches(std::string user_id) {
  co_await load_trade_guard_cache(user_id, false);
  co_await load_trade_guard_cache(std::move(user_id), true);
}

// Takes no lock itself; clear_paper_trade_guard calls it while holding the store's file_mutex,
// which keeps a save from running at the same moment.
void remove_trade_guard_cache_file(std::string_view user_id, bool paper) {
  if (cache_file_user_part(user_id).empty()) return;
  std::error_code ec;
  fs::remove(trade_guard_cache_path(user_id, paper), ec);
}

}  // namespace quorvel::trade_guard
