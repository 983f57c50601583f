#pragma once
// The trade guard's cache files in the local data folder:
//   trade_guard_cache_<user>.json        the live store
//   trade_guard_cache_paper_<user>.json  the paper store
// one compact JSON object of symbol key -> RealizedTradePrice. A save waits for the store (it
// is never skipped because the store is busy) and replaces the file atomically, 0600. A file
// that cannot be read is moved aside as "<name>.corrupt-<UTC time>" with a warning; one that
// cannot even be moved aside is kept and never written over.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/task.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::trade_guard {

// The user id as it may appear in a file name (sanitize_identifier): trimmed, ASCII letters,
// digits, '-' and '_' kept, every other character dropped, so an outside text never changes
// the folder of the file. A user id with nothing left has no cache file.
std::string cache_file_user_part(std::string_view user_id);

// <local data folder>/trade_guard_cache[_paper]_<user>.json; the bare name when the system
// reports no local data folder.
std::filesystem::path trade_guard_cache_path(std::string_view user_id, bool paper);

runtime::Task<Status> save_trade_guard_store(TradeGuardStore& store, std::string user_id);

// Replaces the mode's store by its cache file when the file exists and reads; prints
// "💾 [TradeGuard] Loaded <n> REAL|PAPER symbols from local disk cache (<path>)". Anything else
// leaves the store as it was. An empty user id does nothing.
runtime::Task<void> load_trade_guard_cache(std::string user_id, bool paper);
// The live file, then the paper file (core start-up).
runtime::Task<void> load_trade_guard_caches(std::string user_id);

// Deletes the mode's cache file of the user; errors ignored.
void remove_trade_guard_cache_file(std::string_view user_id, bool paper);

}  // namespace quorvel::trade_guard
