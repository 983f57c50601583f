#pragma once
// CoreState: the one record through which the core's tasks share state. The start-up builds
// it once (make_core_state) from the handles it created, then hands references to the local
// API, the long-running tasks and, through them, every handler and job. The record is never
// replaced or locked as a whole: each member is an immutable value, a shared atomic value,
// or a shared object behind an asynchronous lock of its own, held only to copy or update it.
//
// Lock order: one table, `SlotRank` below. A task that holds one member's lock waits for
// another only when that one ranks higher; `lock_slot_after` takes the second lock and checks
// the order in debug builds. The engine's configuration (its own lock, outside this record)
// comes after `trading_params` and `config`; the engine's balance history (which carries its
// own mode) is taken with no member lock held, after the history's file lock where both are
// held (the appends' save, a mode switch putting the history in); the paper account's lock
// comes after every member here. Everywhere else one member lock at a time.
//
// Names of the members as other parts of the core know them: `trading_params` is the user's
// settings document, `balance_summary` the account figures, `last_balance` the last valid
// balance, `assets` the tracked-assets document, `bot_paused` the stop flag.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/startup/config.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "core_seams/core_state_seam.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "event_broker/event_broker.hpp"
#include "onchain/alerts.hpp"
#include "records/balance.hpp"
#include "records/core_event.hpp"
#include "records/futures_order.hpp"
#include "records/market_data.hpp"
#include "records/onchain.hpp"
#include "records/opportunity_signal.hpp"
#include "records/position.hpp"
#include "records/remote_command.hpp"
#include "records/trade.hpp"
#include "records/version_status.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace quorvel::paper_trading {
struct PaperTradingEngine;
}
namespace quorvel::trading_engine {
struct TradingEngine;
}

namespace quorvel::core {

class SnapshotPusher;  // snapshot/fast_push.hpp
struct TradeHistoryCursors;  // services/last_trade_price.hpp
class ProcessEnd;      // shutdown.hpp

// A value shared by handle behind an asynchronous lock of its own.
template <class T>
using SharedLocked = std::shared_ptr<runtime::AsyncLocked<T>>;

template <class T, class... A>
SharedLocked<T> make_shared_locked(A&&... args) {
  return std::make_shared<runtime::AsyncLocked<T>>(std::forward<A>(args)...);
}

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::int64_t>>;
using MonotonicInstant = runtime::Clock::time_point;

// The engine's market readings as the local API's status reports them.
struct EngineReadings {
  double btc_rsi = 50.0;
  double eth_rsi = 50.0;
  std::int64_t last_cycle_completed_at = 0;  // ms since the Unix epoch; 0: none yet
  double decay_speed = 1.0;  // the market barometer's, 0.65..2.0; 1.0 a neutral market
};

// The engine's per-symbol freshness and last fill times.
struct EngineFreshness {
  std::map<std::string, double> symbol_freshness;
  std::map<std::string, std::int64_t> last_filled_times;
};

// The trading engine as the core's shared state holds it: what the settings sync, the event
// broker and the local API call. The engine itself fills this seam.
class CoreEngine : public sync_gateway::SettingsEngine, public event_broker::FillEngine {
 public:
  // The engine as the order guards and reconciliation see it: the order update cycle and the
  // missing-order pass that counts the orders it created.
  virtual std::shared_ptr<core_seams::TradingEngineSeam> trading_engine_seam() = 0;
  virtual runtime::Task<std::vector<std::string>> get_tracked_symbols() = 0;
  // Replaces the tracked symbols with at most 6, normalised.
  virtual runtime::Task<void> set_tracked_symbols(std::vector<std::string> symbols) = 0;
  virtual runtime::Task<EngineReadings> read_readings() = 0;
  virtual runtime::Task<EngineFreshness> read_freshness() = 0;
  // Clears the engine's running flag: its loops end at their next turn.
  virtual void stop_trading_engine() = 0;
  // Switches the process-wide paper or real mode (the trade guard's store with it) and, for
  // a user code that is not empty, loads that user's balance history of the new mode.
  virtual runtime::Task<void> set_paper_trading_mode(bool paper, std::string user_code) = 0;
  // Puts a manual order (placed by a remote order command) in the engine's manual order
  // tracker under the symbol and the upper-cased side text, so the engine keeps clear of it.
  virtual runtime::Task<void> register_manual_order(std::string symbol, std::string side, std::uint64_t order_id,
                                                    double price, double quantity, double market_price) = 0;
  // The engine's own record (balance history, configuration, shield state, readings), for
  // the supervisor and the position managers; null behind a test double.
  virtual std::shared_ptr<trading_engine::TradingEngine> engine_record() { return nullptr; }
};

// Where a command came in. The cloud's queue carries the mobile panel's commands (and the
// launcher's copies of its own); the local command route is reached only by the desktop
// program holding the shared local secret.
enum class CommandEntry { cloud_queue, local_route };

// The dispatcher of remote commands (the cloud's queue and the local command route).
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Runs one command through the dispatcher's frame (duplicate check, paper-flag sync, name
  // match, acknowledgement); returns when the command is done or handed to its job.
  virtual runtime::Task<void> process_remote_command(records::RemoteCommand command, CommandEntry entry) = 0;
  runtime::Task<void> process_remote_command(records::RemoteCommand command) {
    return process_remote_command(std::move(command), CommandEntry::cloud_queue);
  }
};

// The launcher queues copies of its own commands for its core through the cloud, under ids
// "launch-<ms>-<random>"; they are the desktop's, not a sign of the mobile panel.
bool is_launcher_command_id(const std::optional<std::string>& command_id);

// Who asks for an update. Only the user at this machine (the local API, the tray) may name
// a version older than the running one; a remote command may not roll the core back to any
// release ever signed.
enum class UpdateAsker { local_user, remote_command };

// The updater and the core's tray, as the local API uses them.
class CoreUpdater {
 public:
  virtual ~CoreUpdater() = default;
  // One update attempt to the version ("" when the caller named none).
  virtual runtime::Task<Status> perform_update(std::string version, UpdateAsker asker) = 0;
  // The update result to show once (with "should_display": true), marking it shown; none
  // when there is nothing to show.
  virtual runtime::Task<std::optional<nlohmann::json>> read_update_result() = 0;
  // Closes the mobile panel's web-app windows (before the process ends).
  virtual void close_webapp_windows() = 0;
};

// The opportunity scanner as the scan commands use it: one full scan at once (the tickers
// and candles of its symbol tiers, the threshold from the user's settings), its signals
// stored in `opportunities` with `last_scan_time`, pushed and summarised to the cloud.
class OpportunityScanner {
 public:
  virtual ~OpportunityScanner() = default;
  virtual runtime::Task<Result<std::vector<records::OpportunitySignal>>> scan_opportunities(
      std::string device_id, std::string cloud_base, std::string user_code) = 0;
};

// The core's tray as the commands use it.
class CoreTray {
 public:
  virtual ~CoreTray() = default;
  // Shows the running (true) or stopped state.
  virtual void set_tray_running(bool running) = 0;
  // Stores the text trimmed and upper-cased as the tray's text (the language code).
  virtual void set_tray_status_text(std::string text) = 0;
  // Keeps the callback that the tray's update item calls (from any thread, any number of
  // times). By default the process-wide slot that trigger_update_from_tray calls
  // (update_trigger.hpp).
  virtual void set_update_trigger(std::function<void()> trigger);
};

// Three prices of one position: as a whole, its long side and its short side.
struct LiquidationPrices {
  double overall = 0;
  double long_side = 0;
  double short_side = 0;
};

// The paper account as the state snapshot uses it, with the margin arithmetic of the paper
// account's module. The paper account itself fills this seam.
class PaperAccount {
 public:
  virtual ~PaperAccount() = default;
  // The paper account's totals against the live prices (symbol -> ticker), under its lock.
  virtual runtime::Task<records::FuturesAccountBalanceSummary> get_paper_account_summary(
      std::map<std::string, records::TickerSnapshot> prices) = 0;
  // Maintenance margin of both sides of a position at the price (USDT); 0 when the price is
  // not above 0.
  virtual double calculate_maintenance_margin(const std::string& symbol, double long_qty,
                                              double short_qty, double price) const = 0;
  // Liquidation prices of a position from the wallet balance and the other positions'
  // maintenance margin.
  virtual LiquidationPrices estimate_liquidation_prices(const std::string& symbol, double long_qty,
                                                        double short_qty, double price,
                                                        double wallet_balance,
                                                        double other_margin) const = 0;
  // The paper account itself, for its order and position operations.
  virtual std::shared_ptr<paper_trading::PaperTradingEngine> paper_trading_engine() const = 0;
};

// One order of a profit harvest.
struct HarvestedOrder {
  std::string symbol;
  std::string side;
  std::string position_side;
  double quantity = 0;
  double price = 0;
  double notional = 0;  // quantity x price, USDT
};

// The last harvest that placed orders; the replenishment sets `replenished`.
struct HarvestRecord {
  std::string bias;  // "LONG" or "SHORT"
  std::vector<HarvestedOrder> orders;
  std::int64_t time = 0;         // epoch seconds of the harvest
  double balance = 0;            // the confirmed balance (the peak)
  double reference_balance = 0;  // the wave's reference
  std::int64_t cooldown_secs = 0;
  bool replenished = false;
  bool paper = false;  // the account it sold on: only that account's replenishment buys back
};

// The optional slot of the service assembly: four texts and one number, empty in the core.
struct DatabaseConfig {
  std::string host;
  std::string database;
  std::string user_name;
  std::string password;
  std::int64_t port = 0;
};

// What an account-position-update event says of one side of a symbol's position.
struct AccountPositionChange {
  std::string symbol;       // normalised
  std::string side;         // BOTH, LONG or SHORT
  double amount = 0;        // signed for BOTH
  double entry_price = 0;
  std::string margin_type;  // of a position the event adds
  bool adds = false;        // a symbol not held yet is added (the stream keeps the account)
};

// What the core holds of the live account against the exchange (account/account_sync.hpp):
// when its open orders, positions and balance were last read whole, under which connection of
// the account stream, and the open-order and position changes account events made while a
// whole read was under way. Behind a plain lock: held for a few instructions, never across a
// wait.
struct AccountSync {
  std::mutex mutex;
  std::optional<std::int64_t> read_at_ms;  // the start of the last whole read that stored all three
  std::uint64_t stream_epoch = 0;           // the stream's epoch it ran in (live all along); 0: none
  // Since when the stream has been found in its present state (up without a read of its
  // connection, or down), and the epoch it was found in.
  std::optional<std::int64_t> state_since_ms;
  std::uint64_t state_epoch = 0;
  int reads_under_way = 0;  // whole reads
  // Reads whose answers get the account events' changes laid over them: the whole reads and
  // the reads of the positions or the open orders alone (begin_partial_read). Changes are
  // noted while one is under way.
  int overlaid_reads = 0;
  // Whole reads that failed in a row, and before when the supervisor tries no other.
  int failed_reads = 0;
  std::optional<std::int64_t> retry_at_ms;
  std::uint64_t change_seq = 0;
  // Counts the times the slots were emptied of another account's records (forget_kept_account).
  std::uint64_t slots_generation = 0;
  // Order id -> (sequence, the order while open; none once it left the open list).
  std::map<std::uint64_t, std::pair<std::uint64_t, std::optional<records::FuturesOrder>>> changes;
  // (upper-cased symbol, side) -> (sequence, the position event's last word on it).
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, AccountPositionChange>> position_changes;
};

// The account figures' re-read after account events while the stream keeps the account
// (account/account_followups.hpp): one task at a time, its reads spaced out.
struct AccountFiguresRead {
  std::mutex mutex;  // held for a copy or an update only
  bool running = false;         // a re-read task is waiting or reading
  bool again = false;           // an event came after the running task's read began
  std::int64_t last_read_ms = 0;  // when the last re-read began (core clock, ms)
};

// The on-chain analyzer's memory of its alert rules (onchain/alerts.hpp).
using OnChainAlarmState = onchain::OnChainAlarmState;

// The on-chain analyzer's working state.
struct OnChainState {
  records::OnChainData data;
  OnChainAlarmState alarm_state;
  records::OnChainAlarmSettings settings;
  double taker_buy_avg = 50.2;
  double long_ratio_avg = 52.0;
};

// The stored readings an on-chain cycle's feeds fall back on when a fetch fails.
struct OnchainFallbacks {
  std::vector<records::FnGData> fng_data;
  double taker_buy_ratio = 50.0;
  double taker_buy_avg = 50.2;
  double long_ratio = 50.0;
  double long_ratio_avg = 52.0;
  std::optional<double> defi_tvl;
  std::optional<double> eth_gas_price;
};

// What one fetch of every on-chain feed gave.
struct OnchainReadings {
  std::vector<records::FnGData> fng_data;  // empty: keep the stored history
  double taker_buy_ratio = 50.0;           // with its companion figure
  double taker_buy_avg = 50.2;
  double long_ratio = 50.0;
  double long_ratio_avg = 52.0;
  double defi_tvl = 0;                     // kept only when above 0
  double eth_gas_price = 0;                // kept only when above 0
  std::optional<std::int64_t> active_addresses;
  std::optional<std::int64_t> tx_count_24h;
  std::vector<records::WhaleTx> whale_txs;  // in the order the feed gave them
};

// The on-chain analyzer's pieces that an immediate cycle runs.
class OnchainAnalyzer {
 public:
  virtual ~OnchainAnalyzer() = default;
  // Fetches every feed at once and waits for all; never fails (a failed feed gives its
  // fall-back).
  virtual runtime::Task<OnchainReadings> fetch_readings(OnchainFallbacks fallbacks) = 0;
  // After the new readings are stored: the unified index with its inputs and the outlook
  // written into `state.data`, and the new alerts for the readings under the stored alarm
  // settings, in the order built.
  virtual std::vector<records::OnChainAlert> analyze(OnChainState& state, std::int64_t now_ms) = 0;
};

// What the account event loop keeps across a gap of the account stream (account/gap_fills.hpp):
// the open orders it knew when the stream was lost, and the orders whose fill it has booked
// (the newest ids, so a fill read back after a gap and its late event are booked once).
struct AccountGapBook {
  std::mutex mutex;  // held for a copy or an update only
  std::map<std::uint64_t, records::FuturesOrder> watched;
  std::deque<std::uint64_t> booked_oldest_first;
  std::set<std::uint64_t> booked;
};

// The position managers' warm-up after the start, unless the installation sets another
// (settings.hpp: autonomous_warmup_seconds).
inline constexpr std::int64_t kAutonomousWarmupMs = 300'000;

// The supervisor's state push and heartbeat: each pauses after the cloud failed, and a
// failure line that repeats is written once a minute with its count.
struct StatePushPacing {
  explicit StatePushPacing(std::shared_ptr<runtime::Clock> clock) : push(clock), heartbeat(clock) {}
  sync_gateway::PushBackoff push;
  sync_gateway::PushBackoff heartbeat;
  log::RepeatFilter failure_lines;
};

struct CoreState {
  CoreState(std::shared_ptr<runtime::Clock> clock_, binance::BinanceClient client_)
      : clock(std::move(clock_)), client(std::move(client_)) {}

  // The core's clock: wall time of the documents, monotonic time of presence and waits.
  std::shared_ptr<runtime::Clock> clock;

  SharedLocked<CoreConfig> config;
  binance::BinanceClient client;  // also holds the account stream's task slots
  SharedLocked<std::optional<DatabaseConfig>> database_config;
  std::shared_ptr<sync_gateway::SyncGateway> sync_gateway;  // null when it could not be made
  SharedLocked<std::vector<std::string>> tracked_symbols;
  // The symbols the last assets cycle in paper trading tracked for the paper account's positions
  // alone (the assets document does not list them): the switch to live trading untracks them
  // with the positions open then, so a position closed since that cycle leaves its symbol too.
  // Written and taken under tracked_symbols' lock.
  std::vector<std::string> paper_position_symbols;
  SharedLocked<nlohmann::json> assets;
  SharedFlag running;
  std::shared_ptr<CoreEngine> engine;
  std::shared_ptr<event_broker::EventBroker> event_broker;
  std::shared_ptr<runtime::Broadcast<records::CoreEvent>> event_sender;
  SharedLocked<std::map<std::string, nlohmann::json>> precision_rules;
  SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>> trades_by_symbol;
  // Where the reads of each symbol's trade history stand (null: every refresh reads afresh).
  std::shared_ptr<TradeHistoryCursors> trade_history_cursors;
  SharedFlag bot_active;
  SharedFlag auto_order_enabled;
  SharedLocked<nlohmann::json> trading_params;
  SharedLocked<records::FuturesAccountBalanceSummary> balance_summary;
  SharedLocked<double> last_balance;
  SharedLocked<std::vector<records::FuturesSymbolPosition>> positions;
  SharedLocked<std::vector<records::FuturesOrder>> open_orders;
  std::shared_ptr<AccountSync> account_sync = std::make_shared<AccountSync>();
  std::shared_ptr<AccountFiguresRead> account_figures_read = std::make_shared<AccountFiguresRead>();
  SharedLocked<std::optional<MonotonicInstant>> pwa_last_seen;
  SharedLocked<std::optional<MonotonicInstant>> desktop_last_seen;
  SharedLocked<remote::CommandAckCache> command_acks;
  SharedCounter last_filled_order_time;
  SharedLocked<std::vector<records::OpportunitySignal>> opportunities;
  SharedCounter started_at;
  SharedLocked<OnChainState> onchain;
  SharedLocked<records::VersionStatus> version_info;
  SharedFlag bot_paused;
  std::shared_ptr<PaperAccount> paper_account;
  SharedLocked<std::string> language;
  // Remote command id -> when it was last accepted (ms); kept here, not in the poll task, so
  // a restarted poll loop still knows the commands it ran.
  SharedLocked<std::map<std::string, std::int64_t>> command_ids_seen;
  std::int64_t started_at_ms = 0;
  // How long after started_at_ms the position managers stay idle (the shield, the harvest and
  // its replenishment) and the harvest waits for its first baseline.
  std::int64_t autonomous_warmup_ms = kAutonomousWarmupMs;

  // Members whose roles the using parts set.
  SharedLocked<std::string> active_panel;       // "PWA", "DESKTOP" or ""
  SharedCounter last_harvest_time;               // 0: no harvest yet
  SharedCounter last_scan_time;                  // the opportunity scanner's, ms
  SharedLocked<std::optional<double>> harvest_baseline_balance;
  SharedLocked<std::optional<HarvestRecord>> last_harvest;

  // The fast snapshot's push queue: at most one push in flight (snapshot/fast_push.hpp).
  std::shared_ptr<SnapshotPusher> snapshot_pusher;
  // The account stream's gaps and the fills booked (account/gap_fills.hpp).
  std::shared_ptr<AccountGapBook> account_gap = std::make_shared<AccountGapBook>();
  // The supervisor's pushes (supervisor/status_publish.hpp).
  std::shared_ptr<StatePushPacing> state_push_pacing;

  // Services of later parts of the core; null until they are built and wired in.
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<CoreUpdater> updater;
  std::shared_ptr<CoreTray> tray;  // null: no tray (a service)
  std::shared_ptr<OpportunityScanner> scanner;         // null: no scanner in this version
  std::shared_ptr<OnchainAnalyzer> onchain_analyzer;   // null: no analyzer in this version

  // Set by the first stop that begins (shutdown.hpp): exactly one stop ends the process.
  SharedFlag stop_claimed = std::make_shared<std::atomic<bool>>(false);
  // How the stop ends the process; null: the process's own end (tests put a stand-in here).
  std::shared_ptr<ProcessEnd> process_end;
};

// ---- Lock order -------------------------------------------------------------------------

// The lock order of the shared members, lowest first: while holding a member's lock a task
// may wait only for a member of a higher rank. The order comes from the places that hold two
// locks: the dispatcher's duplicate path (seen command ids, the acknowledgements, then the
// trading state), the local API's assets route (the assets document before the trading
// state and the tracked symbols), the status route (the trading state before the lists it
// reads), and the account slots (open orders, positions, account figures, the last valid
// balance, executed trades: the start-up hydration, the engine-state restore and the account
// event loop all take them in this order).
enum class SlotRank : std::uint8_t {
  unranked = 0,
  command_ids_seen,
  command_acks,
  assets,
  config,
  tracked_symbols,
  trading_params,
  open_orders,
  positions,
  balance_summary,
  last_balance,
  trades_by_symbol,
  // Taken alone or last.
  precision_rules,
  language,
  pwa_last_seen,
  desktop_last_seen,
  active_panel,
  opportunities,
  onchain,
  version_info,
  harvest_baseline_balance,
  last_harvest,
  database_config,
};

// The member's rank; a member that is not in the table has none (and cannot be locked
// through lock_slot).
template <auto Member>
inline constexpr SlotRank kSlotRank = SlotRank::unranked;
template <> inline constexpr SlotRank kSlotRank<&CoreState::command_ids_seen> = SlotRank::command_ids_seen;
template <> inline constexpr SlotRank kSlotRank<&CoreState::command_acks> = SlotRank::command_acks;
template <> inline constexpr SlotRank kSlotRank<&CoreState::assets> = SlotRank::assets;
template <> inline constexpr SlotRank kSlotRank<&CoreState::config> = SlotRank::config;
template <> inline constexpr SlotRank kSlotRank<&CoreState::tracked_symbols> = SlotRank::tracked_symbols;
template <> inline constexpr SlotRank kSlotRank<&CoreState::trading_params> = SlotRank::trading_params;
template <> inline constexpr SlotRank kSlotRank<&CoreState::open_orders> = SlotRank::open_orders;
template <> inline constexpr SlotRank kSlotRank<&CoreState::positions> = SlotRank::positions;
template <> inline constexpr SlotRank kSlotRank<&CoreState::balance_summary> = SlotRank::balance_summary;
template <> inline constexpr SlotRank kSlotRank<&CoreState::last_balance> = SlotRank::last_balance;
template <> inline constexpr SlotRank kSlotRank<&CoreState::trades_by_symbol> = SlotRank::trades_by_symbol;
template <> inline constexpr SlotRank kSlotRank<&CoreState::precision_rules> = SlotRank::precision_rules;
template <> inline constexpr SlotRank kSlotRank<&CoreState::language> = SlotRank::language;
template <> inline constexpr SlotRank kSlotRank<&CoreState::pwa_last_seen> = SlotRank::pwa_last_seen;
template <> inline constexpr SlotRank kSlotRank<&CoreState::desktop_last_seen> = SlotRank::desktop_last_seen;
template <> inline constexpr SlotRank kSlotRank<&CoreState::active_panel> = SlotRank::active_panel;
template <> inline constexpr SlotRank kSlotRank<&CoreState::opportunities> = SlotRank::opportunities;
template <> inline constexpr SlotRank kSlotRank<&CoreState::onchain> = SlotRank::onchain;
template <> inline constexpr SlotRank kSlotRank<&CoreState::version_info> = SlotRank::version_info;
template <> inline constexpr SlotRank kSlotRank<&CoreState::harvest_baseline_balance> =
    SlotRank::harvest_baseline_balance;
template <> inline constexpr SlotRank kSlotRank<&CoreState::last_harvest> = SlotRank::last_harvest;
template <> inline constexpr SlotRank kSlotRank<&CoreState::database_config> = SlotRank::database_config;

// The member's name, for the order check's message.
std::string_view slot_rank_name(SlotRank rank);

// True when a task holding `held` may wait for `next`: both are ranked and `next` is higher.
constexpr bool lock_order_allows(SlotRank held, SlotRank next) {
  return held != SlotRank::unranked && next != SlotRank::unranked && held < next;
}

// Debug builds: a wait that breaks the order (or a second lock taken after a guard that
// holds nothing) prints both members on standard error and aborts. Release builds: nothing.
void check_lock_order(SlotRank held, bool held_owns_lock, SlotRank next);

// A member's lock with the member's rank, from lock_slot or lock_slot_after.
template <class T>
class [[nodiscard]] RankedGuard {
 public:
  RankedGuard() = default;
  RankedGuard(SharedLocked<T> slot, typename runtime::AsyncLocked<T>::Guard guard, SlotRank rank)
      : slot_(std::move(slot)), guard_(std::move(guard)), rank_(rank) {}

  T& operator*() const { return *guard_; }
  T* operator->() const { return guard_.operator->(); }
  SlotRank rank() const { return rank_; }
  bool owns_lock() const { return guard_.owns_lock(); }
  explicit operator bool() const { return owns_lock(); }
  void unlock() { guard_ = typename runtime::AsyncLocked<T>::Guard(); }

 private:
  SharedLocked<T> slot_;  // keeps the value alive while the guard points into it
  typename runtime::AsyncLocked<T>::Guard guard_;
  SlotRank rank_ = SlotRank::unranked;
};

namespace detail {
template <class M>
struct SlotMember;
template <class T>
struct SlotMember<SharedLocked<T> CoreState::*> {
  using Value = T;
};

template <class T>
runtime::Task<RankedGuard<T>> lock_ranked(SharedLocked<T> slot, SlotRank rank) {
  auto guard = co_await slot->lock();
  RankedGuard<T> out(std::move(slot), std::move(guard), rank);
  co_return out;
}
}  // namespace detail

template <auto Member>
using SlotValue = typename detail::SlotMember<decltype(Member)>::Value;

// The member's lock, waited for with no other member's lock held.
//   auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
template <auto Member>
runtime::Task<RankedGuard<SlotValue<Member>>> lock_slot(const CoreState& state) {
  static_assert(kSlotRank<Member> != SlotRank::unranked, "the member has no place in the lock order");
  return detail::lock_ranked<SlotValue<Member>>(state.*Member, kSlotRank<Member>);
}

// The member's lock, waited for while `held` (the last lock the task took) is held; the
// member must rank above it (checked in debug builds).
//   auto positions = co_await lock_slot_after<&CoreState::positions>(*state, orders);
template <auto Member, class H>
runtime::Task<RankedGuard<SlotValue<Member>>> lock_slot_after(const CoreState& state, const RankedGuard<H>& held) {
  check_lock_order(held.rank(), held.owns_lock(), kSlotRank<Member>);
  return lock_slot<Member>(state);
}

// The core's trading mode now: true when it trades on paper (the configuration's flag, read
// under its lock and released at once).
runtime::Task<bool> trading_mode_is_paper(std::shared_ptr<CoreState> state);

// The handles the start-up made before the record is assembled.
struct CoreStateParts {
  explicit CoreStateParts(binance::BinanceClient client_) : client(std::move(client_)) {}

  CoreConfig config;
  binance::BinanceClient client;
  std::shared_ptr<sync_gateway::SyncGateway> sync_gateway;
  std::shared_ptr<CoreEngine> engine;
  std::shared_ptr<PaperAccount> paper_account;
  std::shared_ptr<event_broker::EventBroker> event_broker;
  std::shared_ptr<runtime::Broadcast<records::CoreEvent>> event_sender;
  SharedFlag running;  // null: a new flag, set
  // The open-order list shared with the engine; null: a new empty list.
  SharedLocked<std::vector<records::FuturesOrder>> open_orders;
  nlohmann::json trading_params = nlohmann::json::object();  // the defaults, or the cloud's
  nlohmann::json assets;  // null: the empty assets document
  std::vector<std::string> tracked_symbols;
  std::vector<records::OpportunitySignal> opportunities;
  OnChainState onchain;
  records::VersionStatus version_info;
  SharedLocked<records::VersionStatus> shared_version_info;  // the updater's; null: from version_info
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<CoreUpdater> updater;
  std::shared_ptr<CoreTray> tray;  // null: no tray

  // Handles the start-up made before the record and shares with others (the engine, the
  // settings sync, the first tasks); each null one is made from the value above, or empty.
  SharedLocked<std::optional<DatabaseConfig>> shared_database_config;
  SharedLocked<std::vector<std::string>> shared_tracked_symbols;
  SharedLocked<nlohmann::json> shared_assets;
  SharedLocked<std::map<std::string, nlohmann::json>> shared_precision_rules;
  SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>> shared_trades_by_symbol;
  SharedFlag shared_bot_active;
  SharedFlag shared_auto_order_enabled;
  SharedLocked<nlohmann::json> shared_trading_params;
  // When set: the times the start-up took (after the settings fetch, after the opportunity
  // file); else now.
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> autonomous_warmup_ms;  // none: kAutonomousWarmupMs
};

// The empty assets document: checked, nonchecked and traded, each with futures and spot.
nlohmann::json empty_assets_document();

// Assembles the record with the start values of every member: the flags bot_active and
// auto_order_enabled false, bot_paused true, running true; balances zero; empty lists,
// maps and presence; the language of the configuration; started_at and started_at_ms now.
std::shared_ptr<CoreState> make_core_state(CoreStateParts parts);

// The shared state as the paper fill matcher sees it: the configuration's paper flag, the
// paper account, the exchange client, the event channel, the time of the last fill and the
// trading parameter object.
std::shared_ptr<core_seams::CoreStateSeam> make_core_state_seam(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
