#include "bin/core/startup_tasks.hpp"

#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/services/precision_rules.hpp"
#include "paper_trading/fill_matcher.hpp"
#include "reconciliation.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {
namespace {

// Sleeps `total` in short steps so a cleared running flag ends the wait soon.
runtime::Task<bool> sleep_while_running(runtime::Clock& clock, const std::atomic<bool>& running,
                                        std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds step{500};
  while (total.count() > 0 && running.load()) {
    const auto now = std::min(step, total);
    co_await clock.sleep_for(now);
    total -= now;
  }
  co_return running.load();
}

}  // namespace

void arm_engine_and_launch_tasks(std::shared_ptr<CoreState> state, trading_engine::Engine engine,
                                 runtime::Executor executor, bool live_credentials) {
  engine->is_hydrated.store(true);
  log::status("🎯 [Core] Ground Truth is 100% READY. Arming Trading Engine...");
  trading_engine::start_trading_engine(engine, executor);

  auto seam = trading_engine::make_trading_engine_seam(engine);
  runtime::spawn(executor, run_initial_reconciliation(state->client, seam, state->open_orders),
                 "initial reconciliation");
  runtime::spawn(executor, refresh_precision_rules_hourly(state->client, state->precision_rules, state->running),
                 "precision rules");
  runtime::spawn(executor, arm_harvest_baseline(state), "harvest baseline");
  runtime::spawn(executor, run_last_price_refresh(state, live_credentials), "last price refresh");
  auto matcher = std::make_shared<paper_trading::PaperFillMatcher>(state->clock);
  runtime::spawn(executor,
                 paper_trading::run_paper_fill_loop(make_core_state_seam(state), seam, state->running, matcher),
                 "paper fill loop");
  if (state->sync_gateway) runtime::spawn(executor, remote::poll_remote_commands(state), "poll_remote_commands");
  runtime::spawn(executor, run_assets_sync_loop(state, state->running), "assets sync loop");

  log::status("🚀 All engine background tasks successfully running.");
  log::status("💡 Press CTRL+C to gracefully shutdown.");
}

runtime::Task<void> run_initial_reconciliation(binance::BinanceClient client,
                                               std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                               SharedLocked<std::vector<records::FuturesOrder>> open_orders) {
  auto report = co_await reconciliation::run_reconciliation(std::move(client), std::move(engine),
                                                            std::move(open_orders));
  if (!report) log::status_err(fmt::format("⚠️ Initial ground truth reconciliation warning: {}",
                                             log::escape_for_log(report.error())));
}

runtime::Task<void> arm_harvest_baseline(std::shared_ptr<CoreState> state, std::chrono::milliseconds delay) {
  if (!co_await sleep_while_running(*state->clock, *state->running, delay)) co_return;
  double balance = 0;
  {
    auto last = co_await state->last_balance->lock();
    balance = *last;
  }
  if (balance <= 0) co_return;
  auto baseline = co_await state->harvest_baseline_balance->lock();
  if (!baseline->has_value()) *baseline = balance;
}

std::vector<std::string> watched_futures_symbols(const nlohmann::json& assets) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const char* list : {"/checked/futures", "/nonchecked/futures"}) {
    const nlohmann::json::json_pointer pointer(list);
    if (!assets.is_object() || !assets.contains(pointer)) continue;
    const nlohmann::json& symbols = assets.at(pointer);
    if (!symbols.is_array()) continue;
    for (const auto& item : symbols) {
      if (!item.is_string()) continue;
      std::string symbol = symbol_utils::normalize_symbol(item.get<std::string>());
      if (!symbol.empty() && seen.insert(symbol).second) out.push_back(std::move(symbol));
    }
  }
  return out;
}

runtime::Task<void> run_last_price_refresh(std::shared_ptr<CoreState> state, bool live_credentials,
                                           std::chrono::milliseconds interval) {
  while (co_await sleep_while_running(*state->clock, *state->running, interval)) {
    bool paper = false;
    {
      auto config = co_await state->config->lock();
      paper = config->paper;
    }
    if (!paper && !live_credentials) continue;  // no source of trades
    std::vector<std::string> symbols;
    {
      auto assets = co_await state->assets->lock();
      symbols = watched_futures_symbols(*assets);
    }
    if (symbols.empty()) continue;
    paper_trading::PaperAccount account =
        state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
    co_await refresh_last_trade_price(kLastPriceTradeLimit, state->client, std::move(symbols),
                                      state->trades_by_symbol, std::move(account), paper);
  }
}

}  // namespace quorvel::core
