#include "bin/core/links/core_engine.hpp"

#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/missing_check.hpp"

namespace quorvel::core {
namespace {

class EngineHandle final : public CoreEngine {
 public:
  explicit EngineHandle(trading_engine::Engine engine)
      : engine_(std::move(engine)), seam_(trading_engine::make_trading_engine_seam(engine_)) {}

  // sync_gateway::SettingsEngine
  runtime::AsyncLocked<records::TradingEngineConfig>& engine_config() override { return engine_->config; }
  std::atomic<std::int64_t>& last_fill_time_ms() override { return engine_->last_fill_time; }

  // event_broker::FillEngine
  runtime::Task<void> record_fill(std::string symbol, std::string side, double price, double quantity,
                                  std::int64_t time_ms) override {
    co_await trading_engine::record_fill(engine_, std::move(symbol), std::move(side), price, quantity, time_ms);
  }
  runtime::Task<bool> is_symbol_tracked(std::string symbol) override {
    co_return co_await trading_engine::is_symbol_tracked(engine_, std::move(symbol));
  }
  runtime::Task<Status> check_missing_orders(std::string symbol, std::optional<double> filled_price) override {
    Result<std::uint64_t> created = co_await trading_engine::check_missing_orders(
        engine_, std::move(symbol), filled_price, trading_engine::CheckTrigger::automatic);
    if (!created) co_return created.take_error();
    co_return Status();
  }

  // CoreEngine
  std::shared_ptr<core_seams::TradingEngineSeam> trading_engine_seam() override { return seam_; }
  std::shared_ptr<trading_engine::TradingEngine> engine_record() override { return engine_; }
  runtime::Task<std::vector<std::string>> get_tracked_symbols() override {
    co_return co_await trading_engine::get_tracked_symbols(engine_);
  }
  runtime::Task<void> set_tracked_symbols(std::vector<std::string> symbols) override {
    co_await trading_engine::set_tracked_symbols(engine_, std::move(symbols));
  }
  runtime::Task<EngineReadings> read_readings() override {
    EngineReadings readings;
    readings.btc_rsi = *co_await engine_->btc_rsi.lock();
    readings.eth_rsi = *co_await engine_->eth_rsi.lock();
    readings.last_cycle_completed_at = *co_await engine_->last_cycle_completed_at_ms.lock();
    readings.decay_speed = *co_await engine_->decay_speed.lock();
    co_return readings;
  }
  runtime::Task<EngineFreshness> read_freshness() override {
    EngineFreshness freshness;
    freshness.symbol_freshness = *co_await engine_->symbol_freshness.lock();
    freshness.last_filled_times = *co_await engine_->last_fill_times.lock();
    co_return freshness;
  }
  void stop_trading_engine() override { trading_engine::stop_trading_engine(*engine_); }
  runtime::Task<void> set_paper_trading_mode(bool paper, std::string user_code) override {
    co_await core::set_paper_trading_mode(engine_, paper, std::move(user_code));
  }
  runtime::Task<void> register_manual_order(std::string symbol, std::string side, std::uint64_t order_id,
                                            double price, double quantity, double market_price) override {
    co_await trading_engine::register_manual_order(engine_, std::move(symbol), std::move(side), order_id, price,
                                                   quantity, market_price);
  }

 private:
  trading_engine::Engine engine_;
  std::shared_ptr<core_seams::TradingEngineSeam> seam_;
};

}  // namespace

std::shared_ptr<CoreEngine> make_core_engine(trading_engine::Engine engine) {
  return std::make_shared<EngineHandle>(std::move(engine));
}

runtime::Task<void> set_paper_trading_mode(trading_engine::Engine engine, bool paper, std::string user_code) {
  co_await trade_guard::set_trade_guard_paper_mode(paper);
  co_await trading_engine::put_in_balance_history(std::move(engine), paper, std::move(user_code));
}

}  // namespace quorvel::core
