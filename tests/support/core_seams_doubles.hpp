#pragma once
// Test doubles of the trading engine and the core's shared state as the order guards, the
// paper fill matcher and reconciliation see them (core_seams/*.hpp): they record every call
// and answer what the test scripts. Header-only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "core_seams/core_state_seam.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "records/core_event.hpp"
#include "runtime/clock.hpp"

namespace quorvel::testing {

class FakeTradingEngine final : public core_seams::TradingEngineSeam {
 public:
  struct MissingCheck {
    std::string symbol;
    std::optional<double> fill_price;
    core_seams::CheckTrigger trigger = core_seams::CheckTrigger::automatic;
  };
  struct FillState {
    std::int64_t fill_time_ms = 0;
    core_seams::StrategyScores scores;
  };

  runtime::Task<bool> paper_mode() override { co_return paper.load(); }
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override {
    std::lock_guard<std::mutex> lock(mutex_);
    co_return paper_account_;
  }
  runtime::Task<Result<core_seams::OrderCycleCounts>> run_order_update_cycle() override {
    std::shared_ptr<runtime::Clock> hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold = cycle_hold_;
    }
    if (hold) co_await hold->sleep_for(std::chrono::seconds(1));
    Result<core_seams::OrderCycleCounts> out = cycle_result();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++cycles_;
    }
    co_return out;
  }
  runtime::Task<Result<std::uint64_t>> check_missing_orders(std::string symbol, std::optional<double> fill_price,
                                                            core_seams::CheckTrigger trigger) override {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_.push_back(MissingCheck{symbol, fill_price, trigger});
    if (auto it = check_errors_.find(symbol); it != check_errors_.end()) co_return Result<std::uint64_t>(fail(it->second));
    co_return missing_created_per_check_;
  }
  runtime::Task<void> set_fill_state(std::int64_t fill_time_ms, core_seams::StrategyScores scores) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fill_states_.push_back(FillState{fill_time_ms, scores});
    co_return;
  }
  runtime::Task<void> record_fill(core_seams::FillRecord fill) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fills_.push_back(std::move(fill));
    co_return;
  }

  // Scripting.
  std::atomic<bool> paper{false};
  void attach_paper_account(std::shared_ptr<paper_trading::PaperTradingEngine> account) {
    std::lock_guard<std::mutex> lock(mutex_);
    paper_account_ = std::move(account);
  }
  // Each cycle then waits one second of this clock before it ends.
  void hold_cycles_on(std::shared_ptr<runtime::Clock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    cycle_hold_ = std::move(clock);
  }
  void fail_cycles_with(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    cycle_error_ = std::move(text);
  }
  // Each missing-order check reports this many orders created (0 unless set)...
  void create_per_check(std::uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_created_per_check_ = count;
  }
  // ... except for a symbol whose check fails with this text.
  void fail_checks_of(std::string symbol, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_errors_[std::move(symbol)] = std::move(text);
  }

  // Inspection.
  std::size_t cycles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cycles_;
  }
  std::vector<MissingCheck> missing_checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  std::vector<FillState> fill_states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fill_states_;
  }
  std::vector<core_seams::FillRecord> fills() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fills_;
  }

 private:
  Result<core_seams::OrderCycleCounts> cycle_result() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cycle_error_) return fail(*cycle_error_);
    core_seams::OrderCycleCounts counts;
    counts.missing_created = 2;
    counts.sanitized = 1;
    return counts;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<paper_trading::PaperTradingEngine> paper_account_;
  std::optional<std::string> cycle_error_;
  std::shared_ptr<runtime::Clock> cycle_hold_;
  std::uint64_t missing_created_per_check_ = 0;
  std::map<std::string, std::string> check_errors_;
  std::size_t cycles_ = 0;
  std::vector<MissingCheck> checks_;
  std::vector<FillState> fill_states_;
  std::vector<core_seams::FillRecord> fills_;
};

class FakeCoreState final : public core_seams::CoreStateSeam {
 public:
  explicit FakeCoreState(binance::BinanceClient client) : client_(std::move(client)) {}

  runtime::Task<bool> paper_trading_enabled() override { co_return paper.load(); }
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override {
    std::lock_guard<std::mutex> lock(mutex_);
    co_return paper_account_;
  }
  binance::BinanceClient exchange_client() override { return client_; }
  void send_event(records::CoreEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  runtime::Task<void> store_last_fill_time(std::int64_t fill_time_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_fill_time_ = fill_time_ms;
    co_return;
  }
  runtime::Task<void> update_trading_params(core_seams::TradingParamsChange change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    change(trading_params_);
    co_return;
  }

  // Scripting.
  std::atomic<bool> paper{true};
  void attach_paper_account(std::shared_ptr<paper_trading::PaperTradingEngine> account) {
    std::lock_guard<std::mutex> lock(mutex_);
    paper_account_ = std::move(account);
  }
  void set_trading_params(nlohmann::json params) {
    std::lock_guard<std::mutex> lock(mutex_);
    trading_params_ = std::move(params);
  }

  // Inspection.
  std::vector<records::CoreEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::optional<std::int64_t> last_fill_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_fill_time_;
  }
  nlohmann::json trading_params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trading_params_;
  }

 private:
  binance::BinanceClient client_;
  mutable std::mutex mutex_;
  std::shared_ptr<paper_trading::PaperTradingEngine> paper_account_;
  std::vector<records::CoreEvent> events_;
  std::optional<std::int64_t> last_fill_time_;
  nlohmann::json trading_params_ = nlohmann::json::object();
};

}  // namespace quorvel::testing
