#include "bin/core/startup/startup_tasks.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/autonomous/auto_close.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "bin/core/scanner/core_scanner.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/onchain/onchain_tasks.hpp"
#include "bin/core/services/precision_rules.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "bin/core/services/heap_trim.hpp"
#include "bin/core/supervisor/supervisor_loop.hpp"
#include "bin/core/links/update_trigger.hpp"
#include "paper_trading/fill_matcher.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/counter_order.hpp"

namespace quorvel::core {

void arm_engine_and_launch_tasks(std::shared_ptr<CoreState> state, trading_engine::Engine engine,
                                 runtime::Executor executor, bool live_credentials,
                                 std::optional<runtime::BroadcastReceiver<records::CoreEvent>> first_receiver) {
  engine->is_hydrated.store(true);
  log::status("🎯 [Core] Ground Truth is 100% READY. Arming Trading Engine...");
  trading_engine::start_trading_engine(engine, executor);
  // The tray's update item (a desktop core only) starts update tasks from here on.
  register_update_trigger(*state, executor);

  auto seam = trading_engine::make_trading_engine_seam(engine);
  runtime::spawn(executor, run_initial_reconciliation(state, seam), "initial reconciliation");
  runtime::spawn(executor, refresh_precision_rules_hourly(state->client, state->precision_rules, state->running),
                 "precision rules");
  const std::chrono::milliseconds warmup(state->autonomous_warmup_ms);
  runtime::spawn(executor, arm_harvest_baseline(state, warmup), "harvest baseline");
  runtime::spawn(executor, run_last_price_refresh(state, live_credentials), "last price refresh");
  runtime::spawn(executor, run_trading_params_tick(state->running, state), "trading params tick");
  if (state->event_sender) {
    AccountEventHandles handles;
    handles.state = state;
    handles.counter_order = [engine](std::string symbol, std::string side, double price, bool paper) {
      return trading_engine::counter_order_after_fill(engine, std::move(symbol), std::move(side), price, paper);
    };
    runtime::BroadcastReceiver<records::CoreEvent> events =
        first_receiver ? std::move(*first_receiver) : state->event_sender->subscribe();
    runtime::spawn(executor, run_account_event_loop(std::move(events), state->running, std::move(handles)),
                   "account event loop");
  }
  runtime::spawn(executor, run_core_supervisor(state, state->running), "core supervisor");
  runtime::spawn(executor, run_auto_close_tick(state->running, state), "auto close tick");
  auto matcher = std::make_shared<paper_trading::PaperFillMatcher>(state->clock);
  runtime::spawn(executor,
                 paper_trading::run_paper_fill_loop(make_core_state_seam(state), seam, state->running, matcher),
                 "paper fill loop");
  launch_core_onchain_analyzer(state, executor);  // before the remote commands that use it
  if (state->sync_gateway) runtime::spawn(executor, remote::poll_remote_commands(state), "poll_remote_commands");
  runtime::spawn(executor, run_assets_sync_loop(state, state->running), "assets sync loop");
  runtime::spawn(executor, run_heap_trim_tick(state->running, state), "heap trim");
  start_core_opportunity_scanner(state, executor);

  log::status("🚀 All engine background tasks successfully running.");
  log::status("💡 Press CTRL+C to gracefully shutdown.");
}

runtime::Task<void> run_initial_reconciliation(std::shared_ptr<CoreState> state,
                                               std::shared_ptr<core_seams::TradingEngineSeam> engine) {
  co_await state->clock->sleep_for(kInitialReconciliationDelay);
  auto report = co_await reconcile_open_orders(std::move(state), std::move(engine));
  if (!report) log::status_err(fmt::format("⚠️ Initial ground truth reconciliation warning: {}",
                                             log::escape_for_log(report.error())));
}

}  // namespace quorvel::core
