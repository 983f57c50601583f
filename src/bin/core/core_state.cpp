/*
 * Assembles the core's shared record and supplies the small helpers around it: the lock order
 * check, an adapter and two queries. Assembly takes over a bundle of handles and start values,
 * keeps the handles that other components already share, makes the rest, then ties the snapshot
 * pusher to the finished record. The adapter gives the paper fill matcher a narrow view by
 * forwarding its calls to the same slots, so both sides work on one set of values. The order check
 * runs before a second lock is waited for and does nothing when NDEBUG is defined.
 */
#include "bin/core/core_state.hpp"

#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/snapshot/fast_push.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::core {

// Each assignment of markets copies it, so the three sections hold separate arrays and filling one
// leaves the others empty.
nlohmann::json empty_assets_document() {
  nlohmann::json markets = nlohmann::json::object();
  markets["futures"] = nlohmann::json::array();
  markets["spot"] = nlohmann::json::array();
  nlohmann::json doc = nlohmann::json::object();
  doc["checked"] = markets;
  doc["nonchecked"] = markets;
  doc["traded"] = markets;
  return doc;
}

// The views point at string literals and stay valid for the whole run. The switch has no default,
// so a new rank needs its own case here to get a name.
std::string_view slot_rank_name(SlotRank rank) {
  switch (rank) {
    case SlotRank::unranked: return "unranked";
    case SlotRank::command_ids_seen: return "command_ids_seen";
    case SlotRank::command_acks: return "command_acks";
    case SlotRank::assets: return "assets";
    case SlotRank::config: return "config";
    case SlotRank::tracked_symbols: return "tracked_symbols";
    case SlotRank::trading_params: return "trading_params";
    case SlotRank::open_orders: return "open_orders";
    case SlotRank::positions: return "positions";
    case SlotRank::balance_summary: return "balance_summary";
    case SlotRank::last_balance: return "last_balance";
    case SlotRank::trades_by_symbol: return "trades_by_symbol";
    case SlotRank::precision_rules: return "precision_rules";
    case SlotRank::language: return "language";
    case SlotRank::pwa_last_seen: return "pwa_last_seen";
    case SlotRank::desktop_last_seen: return "desktop_last_seen";
    case SlotRank::active_panel: return "active_panel";
    case SlotRank::opportunities: return "opportunities";
    case SlotRank::onchain: return "onchain";
    case SlotRank::version_info: return "version_info";
    case SlotRank::harvest_baseline_balance: return "harvest_baseline_balance";
    case SlotRank::last_harvest: return "last_harvest";
    case SlotRank::database_config: return "database_config";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast.
  return "unknown";
}

// lock_slot_after calls this before it starts to wait, so a wrong order is reported at the call
// instead of showing up as a hang. Ranks must strictly rise: holding open_orders (7) and asking
// for positions (8) passes, while the reverse, or the same member twice, aborts.
void check_lock_order(SlotRank held, bool held_owns_lock, SlotRank next) {
#ifndef NDEBUG
  if (held_owns_lock && lock_order_allows(held, next)) return;
  const std::string_view held_name = slot_rank_name(held);
  const std::string_view next_name = slot_rank_name(next);
  // A string_view carries no promise of a terminating null, so each name is printed with its
  // length as the precision, which printf takes as an int.
  std::fprintf(stderr, "lock order violated: waiting for %.*s while holding %.*s%s\n",
               static_cast<int>(next_name.size()), next_name.data(), static_cast<int>(held_name.size()),
               held_name.data(), held_owns_lock ? "" : " (a guard that holds nothing)");
  std::abort();
#else
  (void)held;
  (void)held_owns_lock;
  (void)next;
#endif
}

// Where a shared handle is given, the plain start value beside it in parts is ignored; otherwise
// that value or an empty one fills a new slot. Parts is taken by value, so its members can be
// moved out, each after its last use.
std::shared_ptr<CoreState> make_core_state(CoreStateParts parts) {
  // Resolved first because the record and the default start times below use the same clock.
  auto clock = parts.clock ? parts.clock : runtime::system_clock();
  auto state = std::make_shared<CoreState>(clock, std::move(parts.client));
  // Copied rather than moved, because the language slot further down still reads parts.config.
  state->config = make_shared_locked<CoreConfig>(parts.config);
  auto flag = [](bool v) { return std::make_shared<std::atomic<bool>>(v); };
  auto counter = [](std::int64_t v) { return std::make_shared<std::atomic<std::int64_t>>(v); };

  state->database_config = parts.shared_database_config ? parts.shared_database_config
                                                         : make_shared_locked<std::optional<DatabaseConfig>>();
  state->sync_gateway = parts.sync_gateway;
  state->tracked_symbols = parts.shared_tracked_symbols
                               ? parts.shared_tracked_symbols
                               : make_shared_locked<std::vector<std::string>>(std::move(parts.tracked_symbols));
  // A given handle wins over a given document, and a null document becomes the empty one, so the
  // slot starts with the three sections in place.
  state->assets = parts.shared_assets ? parts.shared_assets
                                      : make_shared_locked<nlohmann::json>(
                                            parts.assets.is_null() ? empty_assets_document() : std::move(parts.assets));
  state->running = parts.running ? parts.running : flag(true);
  state->engine = std::move(parts.engine);
  state->event_broker = std::move(parts.event_broker);
  state->event_sender = std::move(parts.event_sender);
  state->precision_rules = parts.shared_precision_rules ? parts.shared_precision_rules
                                                        : make_shared_locked<std::map<std::string, nlohmann::json>>();
  state->trades_by_symbol =
      parts.shared_trades_by_symbol ? parts.shared_trades_by_symbol
                                    : make_shared_locked<std::map<std::string, std::vector<records::MergedTrade>>>();
  state->trade_history_cursors = std::make_shared<TradeHistoryCursors>();
  state->bot_active = parts.shared_bot_active ? parts.shared_bot_active : flag(false);
  state->auto_order_enabled = parts.shared_auto_order_enabled ? parts.shared_auto_order_enabled : flag(false);
  state->trading_params = parts.shared_trading_params
                              ? parts.shared_trading_params
                              : make_shared_locked<nlohmann::json>(std::move(parts.trading_params));
  state->balance_summary = make_shared_locked<records::FuturesAccountBalanceSummary>();
  state->last_balance = make_shared_locked<double>(0.0);
  state->positions = make_shared_locked<std::vector<records::FuturesSymbolPosition>>();
  state->open_orders = parts.open_orders ? parts.open_orders
                                         : make_shared_locked<std::vector<records::FuturesOrder>>();
  state->pwa_last_seen = make_shared_locked<std::optional<MonotonicInstant>>();
  state->desktop_last_seen = make_shared_locked<std::optional<MonotonicInstant>>();
  state->command_acks = make_shared_locked<remote::CommandAckCache>();
  // Zero lets the first fill with a positive time replace it, since the stored time only moves
  // forward.
  state->last_filled_order_time = counter(0);
  state->opportunities = make_shared_locked<std::vector<records::OpportunitySignal>>(std::move(parts.opportunities));
  // This and started_at_ms fall back to separate clock readings, so the two may differ slightly
  // when neither is given.
  state->started_at = counter(parts.started_at.value_or(clock->now_ms()));
  state->onchain = make_shared_locked<OnChainState>(std::move(parts.onchain));
  state->version_info = parts.shared_version_info
                            ? std::move(parts.shared_version_info)
                            : make_shared_locked<records::VersionStatus>(std::move(parts.version_info));
  state->bot_paused = flag(true);
  state->paper_account = std::move(parts.paper_account);
  state->language = make_shared_locked<std::string>(parts.config.language);
  state->command_ids_seen = make_shared_locked<std::map<std::string, std::int64_t>>();
  state->started_at_ms = parts.started_at_ms.value_or(clock->now_ms());
  state->autonomous_warmup_ms = parts.autonomous_warmup_ms.value_or(kAutonomousWarmupMs);
  state->active_panel = make_shared_locked<std::string>();
  state->last_harvest_time = counter(0);
  state->last_scan_time = counter(0);
  state->harvest_baseline_balance = make_shared_locked<std::optional<double>>();
  state->last_harvest = make_shared_locked<std::optional<HarvestRecord>>();
  state->dispatcher = std::move(parts.dispatcher);
  state->updater = std::move(parts.updater);
  state->tray = std::move(parts.tray);
  state->state_push_pacing = std::make_shared<StatePushPacing>(state->clock);
  // Without a gateway the snapshot pusher stays null, so its users must test it first.
  if (state->sync_gateway) {
    // The lane's pauses read the core's clock like every other wait of the core.
    state->sync_gateway->lane->use_clock(state->clock);
    state->snapshot_pusher = std::make_shared<SnapshotPusher>(state->sync_gateway, state->clock);
    // The record owns the pusher and the pusher holds this callback. A shared pointer captured
    // here would close a cycle and keep the record alive forever.
    std::weak_ptr<CoreState> weak = state;
    state->snapshot_pusher->set_refresh([weak] { return refresh_fast_snapshot(weak); });
  }
  return state;
}

namespace {

// Shares ownership of the record, so the record lives at least as long as the view does.
class CoreStateView final : public core_seams::CoreStateSeam {
 public:
  explicit CoreStateView(std::shared_ptr<CoreState> state) : state_(std::move(state)) {}

  // The flag is copied out under the lock, so the answer may be out of date by the time the caller
  // uses it.
  runtime::Task<bool> paper_trading_enabled() override {
    auto config = co_await state_->config->lock();
    co_return config->paper;
  }
  // Gives null when the record has no paper account.
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override {
    co_return state_->paper_account ? state_->paper_account->paper_trading_engine() : nullptr;
  }
  binance::BinanceClient exchange_client() override { return state_->client; }
  // With no event channel the event is dropped without a report.
  void send_event(records::CoreEvent event) override {
    if (state_->event_sender) state_->event_sender->send(std::move(event));
  }
  // Keeps the latest time seen: with 1000 stored, 1500 replaces it and 900 changes nothing.
  runtime::Task<void> store_last_fill_time(std::int64_t fill_time_ms) override {
    std::int64_t seen = state_->last_filled_order_time->load();
    // A failed exchange reloads seen with the current value, so the loop needs no body. If another
    // task stores 1700 while this one tries 1500, the retry sees 1700 and stops.
    while (fill_time_ms > seen && !state_->last_filled_order_time->compare_exchange_weak(seen, fill_time_ms)) {
    }
    co_return;
  }
  // The change is called with the lock held and edits the stored document in place, so it must not
  // wait for the trading_params lock itself.
  runtime::Task<void> update_trading_params(core_seams::TradingParamsChange change) override {
    auto params = co_await state_->trading_params->lock();
    change(*params);
  }

 private:
  std::shared_ptr<CoreState> state_;
};

}  // namespace

// Only the prefix is tested, and case matters: "launch-17-ab" matches, "Launch-17-ab" does not,
// and a missing id gives false.
bool is_launcher_command_id(const std::optional<std::string>& command_id) {
  return command_id && command_id->starts_with("launch-");
}

std::shared_ptr<core_seams::CoreStateSeam> make_core_state_seam(std::shared_ptr<CoreState> state) {
  return std::make_shared<CoreStateView>(std::move(state));
}

// The handle is taken by value so that the coroutine keeps the record alive while it waits for the
// lock. The caller must not already hold the config lock.
runtime::Task<bool> trading_mode_is_paper(std::shared_ptr<CoreState> state) {
  auto config = co_await lock_slot<&CoreState::config>(*state);
  co_return config->paper;
}

}  // namespace quorvel::core
