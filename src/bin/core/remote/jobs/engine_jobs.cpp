#include "bin/core/remote/jobs/engine_jobs.hpp"

#include <fmt/format.h>

#include <map>

#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/streams/market_stream.hpp"
#include "paper_trading/orders.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;
using core_seams::CheckTrigger;

namespace {

std::shared_ptr<core_seams::TradingEngineSeam> seam_of(const std::shared_ptr<CoreEngine>& engine) {
  return engine ? engine->trading_engine_seam() : nullptr;
}

// One missing-order check per symbol, in order; each error is dropped.
runtime::Task<void> check_each(std::shared_ptr<core_seams::TradingEngineSeam> seam, std::vector<std::string> symbols,
                               CheckTrigger trigger) {
  if (!seam) co_return;
  for (std::string& symbol : symbols) {
    std::optional<double> no_fill;
    Result<std::uint64_t> created = co_await seam->check_missing_orders(std::move(symbol), no_fill, trigger);
    (void)created;
  }
}

runtime::Task<void> run_cycle(const std::shared_ptr<core_seams::TradingEngineSeam>& seam) {
  if (!seam) co_return;
  Result<core_seams::OrderCycleCounts> counts = co_await seam->run_order_update_cycle();
  (void)counts;
}

// Paper mode: every figure is read from the paper account first; then the three slots are
// replaced under one hold, in the lock order (open orders, positions, account figures, last
// valid balance), so a reader never sees the orders of one moment beside the positions of
// another, and the account event loop, which takes the same order, never waits on us in a
// circle.
//
// Nothing is stored (false) when a switch to live trading emptied the slots since `generation`
// was read: the paper account's records would stand in the live account's place.
runtime::Task<bool> restore_paper_slots(std::shared_ptr<CoreState> state,
                                        std::map<std::string, records::TickerSnapshot> tickers,
                                        std::uint64_t generation) {
  if (!state->paper_account) co_return true;
  paper_trading::PaperAccount account = state->paper_account->paper_trading_engine();
  records::FuturesAccountBalanceSummary summary =
      co_await state->paper_account->get_paper_account_summary(std::move(tickers));
  std::vector<records::FuturesSymbolPosition> positions;
  std::vector<records::FuturesOrder> orders;
  if (account) {
    positions = co_await paper_trading::get_paper_positions(account);
    std::optional<std::string> every_symbol;
    orders = co_await paper_trading::get_paper_open_orders(account, std::move(every_symbol));
  }
  const double margin = summary.total_margin_balance;

  auto held_orders = co_await lock_slot<&CoreState::open_orders>(*state);
  // The switch empties the slots and moves the generation under this lock too.
  if (account_slots_generation(*state) != generation) co_return false;
  auto held_positions = co_await lock_slot_after<&CoreState::positions>(*state, held_orders);
  auto held_summary = co_await lock_slot_after<&CoreState::balance_summary>(*state, held_positions);
  *held_summary = std::move(summary);
  if (margin >= kValidBalanceFloor) {
    auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, held_summary);
    *last = margin;
  }
  log::status(fmt::format("✅ [Core Recovery] Fresh paper balance hydrated: ${:.2f}", margin));
  *held_positions = std::move(positions);
  *held_orders = std::move(orders);
  co_return true;
}

// Real mode: each read on its own; a failed one leaves its slot as it was. No lock is held
// while a request runs. Each answer is stored under the mode's lock: after a switch to paper
// trading the slots are the paper account's, so nothing more is stored and the restore ends.
// False when that happened.
runtime::Task<bool> restore_real_slots(std::shared_ptr<CoreState> state) {
  Result<records::FuturesAccountBalanceSummary> summary =
      co_await binance::get_futures_account_balance_summary(state->client);
  if (summary) {
    const double margin = summary->total_margin_balance;
    auto mode = co_await lock_slot<&CoreState::config>(*state);
    if (mode->paper) co_return false;
    auto held_summary = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
    *held_summary = std::move(*summary);
    if (margin >= kValidBalanceFloor) {
      auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, held_summary);
      *last = margin;
    }
    log::status(fmt::format("✅ [Core Recovery] Fresh balance hydrated from Binance REST: ${:.2f}", margin));
  }

  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(state->client);
  if (positions) {
    auto mode = co_await lock_slot<&CoreState::config>(*state);
    if (mode->paper) co_return false;
    auto held = co_await lock_slot_after<&CoreState::positions>(*state, mode);
    *held = std::move(*positions);
  }

  std::optional<std::string> every_symbol;
  Result<std::vector<records::FuturesOrder>> orders =
      co_await binance::get_futures_orders(state->client, std::move(every_symbol));
  if (orders) {
    auto mode = co_await lock_slot<&CoreState::config>(*state);
    if (mode->paper) co_return false;
    auto held = co_await lock_slot_after<&CoreState::open_orders>(*state, mode);
    *held = std::move(*orders);
  }
  co_return true;
}

void print_restore_aborted() {
  log::status("⚠️ [Core Recovery] Trading mode changed during the engine state restore. Aborting restore.");
}

// True, with the line, when the trading mode is no longer the one the restore was asked in.
runtime::Task<bool> mode_changed(std::shared_ptr<CoreState> state, bool paper) {
  bool now_paper = false;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    now_paper = config->paper;
  }
  if (now_paper == paper) co_return false;
  print_restore_aborted();
  co_return true;
}

}  // namespace

runtime::Task<void> restore_engine_state(std::shared_ptr<CoreState> state, bool paper) {
  if (!state) co_return;
  // Read before the mode: a switch to live trading after the mode was read moves it.
  const std::uint64_t generation = account_slots_generation(*state);
  // The flag was read when the command came; the job may start after a switch.
  if (co_await mode_changed(state, paper)) co_return;
  // The paper account is valued at its positions' prices, which the market stream may not
  // follow.
  std::vector<std::string> priced_symbols;
  if (paper && state->paper_account) {
    if (paper_trading::PaperAccount account = state->paper_account->paper_trading_engine()) {
      const std::vector<records::FuturesSymbolPosition> held = co_await paper_trading::get_paper_positions(account);
      priced_symbols = binance::position_symbols(held);
    }
  }
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  if (paper) {
    const bool stored = co_await restore_paper_slots(state, std::move(tickers), generation);
    if (!stored) {
      print_restore_aborted();
      co_return;
    }
  } else {
    const bool stored = co_await restore_real_slots(state);
    if (!stored) {
      print_restore_aborted();
      co_return;
    }
  }

  // The engine's checks place orders on the account of the mode it is in now: a pass begun in
  // the other mode places none.
  if (co_await mode_changed(state, paper)) co_return;
  if (state->engine) {
    std::vector<std::string> tracked = co_await state->engine->get_tracked_symbols();
    co_await check_each(seam_of(state->engine), std::move(tracked), CheckTrigger::automatic);
  }
  co_await push_fast_snapshot(state);
}

runtime::Task<void> push_engine_resumed_ack(std::shared_ptr<CoreState> state, std::string command_id,
                                            std::string device_id) {
  if (!state) co_return;
  Json ack = Json::object();
  ack["action"] = "engine_resumed";
  ack["at"] = state->clock->now_ms();
  ack["ok"] = true;
  ack["success"] = true;
  std::optional<std::string> id(command_id);
  co_await record_command_ack(state, std::move(id), ack);
  if (!state->sync_gateway) co_return;
  Json mini = Json::object();
  mini["botActive"] = true;
  mini["botStatus"] = "RUNNING";
  std::optional<std::string> no_user_code;
  Json document = ack_document(command_id, ack, mini, no_user_code, state->clock->now_ms());
  // The gateway's client bounds the request (15 s); the outcome is not looked at: the
  // acknowledgement stays cached for the periodic snapshots.
  Status pushed = co_await sync_gateway::push_mini_state(state->sync_gateway, std::move(device_id), std::move(document));
  (void)pushed;
}

runtime::Task<void> run_explicit_missing_order_check(std::shared_ptr<CoreEngine> engine,
                                                     std::optional<std::string> symbol) {
  if (!engine) co_return;
  std::vector<std::string> symbols;
  if (symbol) {
    std::string normalized = symbol_utils::normalize_symbol(*symbol);
    if (!is_exchange_symbol(normalized)) {
      log::status_err("⚠️ [Core] Missing order check refused: invalid symbol '" + log::escape_for_log(*symbol) + "'");
      co_return;
    }
    symbols.push_back(std::move(normalized));
  } else {
    symbols = co_await engine->get_tracked_symbols();
  }
  co_await check_each(seam_of(engine), std::move(symbols), CheckTrigger::explicit_request);
}

runtime::Task<void> run_engine_cycle_job(std::shared_ptr<CoreEngine> engine) {
  co_await run_cycle(seam_of(engine));
}

runtime::Task<void> run_engine_cycle_and_missing_orders(std::shared_ptr<CoreEngine> engine,
                                                        std::vector<std::string> symbols) {
  auto seam = seam_of(engine);
  co_await run_cycle(seam);
  co_await check_each(seam, std::move(symbols), CheckTrigger::automatic);
}

runtime::Task<void> run_engine_cycle_after_algo_settings(std::shared_ptr<CoreEngine> engine) {
  if (!engine) co_return;
  auto seam = seam_of(engine);
  co_await run_cycle(seam);
  std::vector<std::string> tracked = co_await engine->get_tracked_symbols();
  co_await check_each(seam, std::move(tracked), CheckTrigger::automatic);
}

runtime::Task<void> restart_market_stream_job(binance::BinanceClient client, std::vector<std::string> symbols) {
  std::optional<std::string> interval(std::string(binance::kDefaultKlineInterval));
  Status started = co_await binance::connect_market_websocket(client, nullptr, std::move(symbols), std::move(interval));
  (void)started;
}

runtime::Task<void> restart_account_stream_job(binance::BinanceClient client) {
  Status started = co_await binance::start_account_stream(client, nullptr);
  if (started) {
    log::status("✅ [Core] Account WebSocket connected with new credentials!");
  } else {
    log::status_err("⚠️ [Core] Account WebSocket connection error: " + log::escape_for_log(started.error()));
  }
}

// ---- The starters ----------------------------------------------------------------------

void CoreCommandJobs::restore_engine_state(RestoreEngineStateJob job) {
  auto s = state();
  if (!s) return;
  start(remote::restore_engine_state(std::move(s), job.paper), "restore_engine_state");
}

void CoreCommandJobs::push_engine_resumed_ack(EngineResumedAckJob job) {
  auto s = state();
  if (!s) return;
  start(remote::push_engine_resumed_ack(std::move(s), std::move(job.command_id), std::move(job.device_id)),
        "push_engine_resumed_ack");
}

void CoreCommandJobs::run_explicit_missing_order_check(ExplicitMissingOrderCheckJob job) {
  auto s = state();
  if (!s) return;
  start(remote::run_explicit_missing_order_check(s->engine, std::move(job.symbol)), "run_explicit_missing_order_check");
}

void CoreCommandJobs::restart_account_stream_job() {
  auto s = state();
  if (!s) return;
  start(remote::restart_account_stream_job(s->client), "restart_account_stream_job");
}

void CoreCommandJobs::run_engine_cycle_job() {
  auto s = state();
  if (!s) return;
  start(remote::run_engine_cycle_job(s->engine), "run_engine_cycle_job");
}

// UPDATE_ASSETS hands over the tracked list after the update; the algorithm settings hand
// over none, and the job reads the tracked symbols after its cycle.
void CoreCommandJobs::run_engine_cycle_and_missing_orders(EngineCycleAndMissingOrdersJob job) {
  auto s = state();
  if (!s) return;
  if (job.symbols) {
    start(remote::run_engine_cycle_and_missing_orders(s->engine, std::move(*job.symbols)),
          "run_engine_cycle_and_missing_orders");
  } else {
    start(remote::run_engine_cycle_after_algo_settings(s->engine), "run_engine_cycle_after_algo_settings");
  }
}

void CoreCommandJobs::restart_market_stream_job(MarketStreamRestartJob job) {
  auto s = state();
  if (!s) return;
  start(remote::restart_market_stream_job(s->client, std::move(job.symbols)), "restart_market_stream_job");
}

}  // namespace quorvel::core::remote
