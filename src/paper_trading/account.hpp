#pragma once
// The paper account: a simulated USDT-margined futures account that the core trades against
// instead of the exchange in paper mode. PaperTradingEngine owns the account state behind one
// asynchronous lock; every operation holds it for its whole read-change-save sequence and
// saves the whole state before releasing it. The state lives in
// <local data folder>/paper_trading_state_<user>.json (0600, replaced atomically).
//
// Beside the state the book keeps an index of the open orders (with their numbers read once),
// so the fill matcher's tick costs the open orders and not every order ever placed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core_seams/paper_mode.hpp"
#include "records/paper_account.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {

inline constexpr std::string_view kLogTarget = "quorvel_lib::paper_trading";
using core_seams::kPaperAccountNotLoaded;

inline constexpr double kStartBalance = 1000.0;
inline constexpr std::uint64_t kFirstLastOrderId = 100000;

// An open order as the index holds it.
struct OpenOrderRef {
  enum class Direction : std::uint8_t { buy, sell, none };
  std::size_t index = 0;     // into state.orders
  double limit_price = 0;    // `price` read as a number, 0 when it is not one
  double quantity = 0;       // `origQty` read as a number, 0 when it is not a positive one
  Direction direction = Direction::none;  // `side` BUY / SELL (ASCII case ignored)
};

struct PaperBook {
  records::PaperAccountState state;
  std::vector<OpenOrderRef> open;                  // ascending by index
  std::map<std::string, std::size_t> open_symbols; // symbol -> open orders of it
};

// NEW or PARTIALLY_FILLED.
bool is_open_status(std::string_view status);

// Rebuilds the index from the state (after a load or a reset).
void index_book(PaperBook& book);
// The order at `index` (just appended, status open) enters the index.
void index_new_order(PaperBook& book, std::size_t index);
// The order at `index` left the open statuses; it leaves the index.
void unindex_order(PaperBook& book, std::size_t index);

struct PaperTradingEngine {
  PaperTradingEngine(std::string user, std::filesystem::path path, PaperBook initial,
                     std::shared_ptr<runtime::Clock> clock_in);
  PaperTradingEngine(const PaperTradingEngine&) = delete;
  PaperTradingEngine& operator=(const PaperTradingEngine&) = delete;

  const std::string user_id;
  const std::filesystem::path state_path;
  runtime::AsyncLocked<PaperBook> book;
  const std::shared_ptr<runtime::Clock> clock;
  // The state file could be neither read nor moved aside: it is kept as it is and never
  // written over in this process (changes live in memory only).
  std::atomic<bool> file_kept{false};
};
using PaperAccount = std::shared_ptr<PaperTradingEngine>;

// Balance and initial balance 1000, no orders, positions or trades, last_order_id 100000.
records::PaperAccountState new_paper_account_state();

// "paper_trading_state_<user>.json": the user text with every character that is not an ASCII
// letter or digit removed, "default" for an empty text.
std::string paper_state_file_name(std::string_view user);
// In the local data folder; the bare name when the system reports none.
std::filesystem::path paper_state_path(std::string_view user);

// The account of `user` from its state file. Never fails: a missing file gives a fresh
// account that is saved at once; an unreadable one is moved aside first (a warning says
// where), or kept untouched when even that fails.
PaperAccount load_paper_account(std::string user,
                                std::shared_ptr<runtime::Clock> clock = runtime::system_clock());
// The same with the file's path given.
PaperAccount open_paper_account(std::string user, std::filesystem::path path,
                                std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// The state of a file as load_paper_account reads it. `file_kept` (optional) tells that the
// file could be neither read nor moved aside.
records::PaperAccountState read_paper_account_state(const std::filesystem::path& path, bool* file_kept = nullptr);

// Writes the whole state: 0600, replaced atomically (temporary file, fsync, rename).
Status save_paper_account_state(const records::PaperAccountState& state, const std::filesystem::path& path);

// The save of an operation, made while it holds the lock: on the worker pool (the file can
// be large), skipped while the file is kept; a failure is logged and the in-memory change
// stays.
runtime::Task<void> save_paper_book(const PaperTradingEngine& account, const PaperBook& book);

}  // namespace quorvel::paper_trading
