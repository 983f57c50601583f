#pragma once
// The paper account: a simulated USDT-margined futures account that the core trades against
// instead of the exchange in paper mode. PaperTradingEngine owns the account state behind one
// asynchronous lock; every operation holds it for its whole read-change sequence. The state
// lives in <local data folder>/paper_trading_state_<user>.json (0600, replaced atomically).
//
// Saves never hold the account up: a change only asks for one; a save task copies the newest
// state under the lock and writes the copy outside it. At most one write runs and at most one
// more waits, so a burst of changes costs a write or two, and a write never carries an older
// state than the one before it.
//
// The state file keeps what the account trades with (balances, positions, open orders,
// leverages, settings) and the newest 1,000 finished orders and 1,000 trades. Older history
// moves to the archive beside it, paper_trading_state_<user>.archive.jsonl (one record a
// line, appended and synced before the state without them is written). A save takes the old
// records out of the state under the lock (a few moves of whole lists) and writes their lines
// outside it. A crash between the two writes leaves records in both files: the next move finds
// them in the archive and does not append them again, and the archive's reader keeps a
// record found twice once. Loading reads the state file only; the history reads read the
// archive once, when they first need it.
//
// Beside the state the book keeps an index of the open orders (with their numbers read once),
// so the fill matcher's tick costs the open orders and not every order ever placed.
//
// A new order learns the market's price from the reader the core sets (none: it rests): an
// order placed across the market (a BUY above it, a SELL below it) fills at once at that
// price, as a taker, as the exchange fills it; the fill matcher announces that fill with its
// own at its next tick.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
// Finished orders, and trades, kept in the state file; older ones go to the archive.
inline constexpr std::size_t kKeptHistory = 1000;

// An open order as the index holds it.
struct OpenOrderRef {
  enum class Direction : std::uint8_t { buy, sell, none };
  std::size_t index = 0;     // into state.orders
  double limit_price = 0;    // `price` read as a number, 0 when it is not one
  double quantity = 0;       // `origQty` read as a number, 0 when it is not a positive one
  Direction direction = Direction::none;  // `side` BUY / SELL (ASCII case ignored)
};

// One fill of a paper order: at its limit price when the market reached it as it rested (a
// maker), at the market's price when it was placed across the market (a taker).
struct PaperFill {
  records::FuturesOrder order;  // as filled
  records::MergedTrade trade;   // its price is the price filled at
  double market_price = 0;
  double limit_price = 0;
  double quantity = 0;
};

using TradeBatch = std::shared_ptr<const std::vector<records::MergedTrade>>;

struct PaperBook {
  records::PaperAccountState state;
  std::vector<OpenOrderRef> open;                  // ascending by index
  std::map<std::string, std::size_t> open_symbols; // symbol -> open orders of it
  std::uint64_t version = 0;                       // changes made to the state
  // Trades this process moved out of the state, a batch per move, oldest first: the history
  // reads see them whether or not their lines have reached the archive yet.
  std::vector<TradeBatch> moved_trades;
  bool archive_cleared = false;                    // reset: the next save empties the archive
  // Fills made as their orders were placed, for the fill matcher to announce.
  std::vector<PaperFill> unannounced_fills;
};

// NEW or PARTIALLY_FILLED.
bool is_open_status(std::string_view status);

// Rebuilds the index from the state (after a load or a reset).
void index_book(PaperBook& book);
// The order at `index` (just appended, status open) enters the index.
void index_new_order(PaperBook& book, std::size_t index);
// The order at `index` left the open statuses; it leaves the index.
void unindex_order(PaperBook& book, std::size_t index);

// The market's last price of a symbol, none when it cannot be known now.
using MarketPriceReader = std::function<runtime::Task<std::optional<double>>(std::string symbol)>;

struct PaperTradingEngine {
  PaperTradingEngine(std::string user, std::filesystem::path path, PaperBook initial,
                     std::shared_ptr<runtime::Clock> clock_in);
  PaperTradingEngine(const PaperTradingEngine&) = delete;
  PaperTradingEngine& operator=(const PaperTradingEngine&) = delete;

  const std::string user_id;
  const std::filesystem::path state_path;
  runtime::AsyncLocked<PaperBook> book;
  const std::shared_ptr<runtime::Clock> clock;
  const std::filesystem::path archive_path;
  // The state file could be neither read nor moved aside: it is kept as it is and never
  // written over in this process (changes live in memory only).
  std::atomic<bool> file_kept{false};

  // Saves (see above). `writer` is held for a whole write; the members below it are the
  // writer's own.
  runtime::AsyncMutex writer;
  std::atomic<bool> save_queued{false};
  std::atomic<std::uint64_t> saved_version{0};
  std::vector<std::string> unwritten_archive;  // lines whose append failed, appended first next time
  bool archive_clear_pending = false;
  // The archive's end was searched for lines of the loaded state (the first move of the
  // process does it); those found are not appended again.
  bool archive_searched = false;
  std::unordered_set<std::string> archived_already;
  // Called between the archive's append and the state's write (tests stop a process there).
  std::function<void()> after_archive_append;

  // The archive file's trades, read once for the history reads (null until then).
  std::mutex archive_mutex;
  std::shared_ptr<const std::vector<records::MergedTrade>> archive_file_trades;
  std::uint64_t archive_generation = 0;  // a reset starts a new one
  runtime::AsyncMutex archive_reader;    // one read of the file at a time

  // Set once by the core; read under the mutex.
  std::mutex market_price_mutex;
  MarketPriceReader market_price;
};
using PaperAccount = std::shared_ptr<PaperTradingEngine>;

// Balance and initial balance 1000, no orders, positions or trades, last_order_id 100000.
records::PaperAccountState new_paper_account_state();

// "paper_trading_state_<user>.archive.jsonl" beside the state file "…<user>.json".
std::filesystem::path paper_archive_path(const std::filesystem::path& state_path);

// "paper_trading_state_<user>.json": the user text with every character that is not an ASCII
// letter or digit removed, "default" for an empty text.
std::string paper_state_file_name(std::string_view user);
// In the local data folder; the bare name when the system reports none.
std::filesystem::path paper_state_path(std::string_view user);

// The account of `user` from its state file. Never fails: a missing file gives a fresh
// account that is saved at once; an unreadable one (not JSON, or not a regular file, a FIFO
// say) is moved aside first (a warning says where), or kept untouched when even that fails.
// A fresh account moves an archive left beside it aside too: that history is not its own.
PaperAccount load_paper_account(std::string user,
                                std::shared_ptr<runtime::Clock> clock = runtime::system_clock());
// The same with the file's path given.
PaperAccount open_paper_account(std::string user, std::filesystem::path path,
                                std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// The state of a file as load_paper_account reads it. `file_kept` (optional) tells that the
// file could be neither read nor moved aside.
records::PaperAccountState read_paper_account_state(const std::filesystem::path& path, bool* file_kept = nullptr);

// Writes the whole state: 0600, replaced atomically (temporary file, fsync, rename). A number
// that is not finite is written as a finite one (0 for NaN, the largest number of its sign
// for an infinity), never as the null the reader refuses.
Status save_paper_account_state(const records::PaperAccountState& state, const std::filesystem::path& path);

// An operation's change, made while it holds the lock: counts it and asks for a save (a task
// started on the caller's executor unless one is waiting already). Nothing is saved while
// the file is kept.
runtime::Task<void> save_paper_book(const PaperAccount& account, PaperBook& book);

// Waits until the newest change is written (or its write failed): the end of the process,
// and tests that read the file.
runtime::Task<void> flush_paper_saves(PaperAccount account);

// The records a save takes out of the state: the finished orders beyond the newest
// kKeptHistory (`orders`, whose entries at the `kept` positions stayed in the state and are
// empty here) and the trades beyond the newest kKeptHistory.
struct MovedHistory {
  std::vector<records::FuturesOrder> orders;
  std::vector<std::size_t> kept;  // ascending
  TradeBatch trades;
};

// Takes the history beyond kKeptHistory out of the book; its trades stay readable in
// `moved_trades`. Costs what the state keeps, not what it moves: the lists change hands
// whole, and the open-order index is rebuilt over the kept orders only.
MovedHistory move_old_history(PaperBook& book);

// The archive's lines of what was moved, oldest first (orders, then trades).
std::vector<std::string> archive_lines_of(const MovedHistory& moved);

// The market's price of the symbol by the account's reader; none without a reader.
runtime::Task<std::optional<double>> paper_market_price(PaperAccount account, std::string symbol);
// Sets the reader new orders ask for the market's price.
void set_paper_market_price_reader(const PaperAccount& account, MarketPriceReader reader);

// The trades the archive file holds (read on the worker pool the first time, then kept);
// empty when there is none.
runtime::Task<std::shared_ptr<const std::vector<records::MergedTrade>>> archived_paper_trades(PaperAccount account);

}  // namespace quorvel::paper_trading
