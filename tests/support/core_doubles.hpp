#pragma once
// Test doubles of the trading engine and the paper account as the core's shared state holds
// them (bin/core/core_state.hpp): they record every call and answer what the test set.
// Header-only: include it from tests that link the core (core_*_test) or the modules whose
// seams they fill (event_broker_*, sync_gateway_*).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "event_broker/event_broker.hpp"
#include "records/engine_settings.hpp"
#include "runtime/async_mutex.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace quorvel::testing {

// Both seams of the engine, for tests of the modules that define them.
class EngineSeams : public sync_gateway::SettingsEngine, public event_broker::FillEngine {};

// The engine's configuration and last-fill time, and its fill bookkeeping, as recordings.
// Base is the seam class the code under test holds (EngineSeams, or core::CoreEngine).
template <class Base>
class FakeEngineOf : public Base {
 public:
  struct Fill {
    std::string symbol, side;
    double price = 0, quantity = 0;
    std::int64_t time_ms = 0;
  };
  struct Check {
    std::string symbol;
    std::optional<double> filled_price;
  };

  runtime::AsyncLocked<records::TradingEngineConfig>& engine_config() override { return config_; }
  std::atomic<std::int64_t>& last_fill_time_ms() override { return last_fill_; }

  runtime::Task<void> record_fill(std::string symbol, std::string side, double price, double quantity,
                                  std::int64_t time_ms) override {
    ++fills_entered_;
    // A test holding the gate stops the caller here, in the middle of its handling of the fill.
    { runtime::AsyncMutex::Guard passed = co_await fill_gate.lock(); }
    std::lock_guard lock(mutex_);
    fills_.push_back(Fill{std::move(symbol), std::move(side), price, quantity, time_ms});
  }
  // How many record_fill calls began (also those the gate holds).
  int fills_entered() const { return fills_entered_.load(); }
  runtime::AsyncMutex fill_gate;
  runtime::Task<bool> is_symbol_tracked(std::string symbol) override {
    std::lock_guard lock(mutex_);
    co_return tracked_.count(symbol) > 0;
  }
  runtime::Task<Status> check_missing_orders(std::string symbol, std::optional<double> filled_price) override {
    std::lock_guard lock(mutex_);
    checks_.push_back(Check{symbol, filled_price});
    if (check_error_) co_return Status(fail(*check_error_));
    co_return Status();
  }

  void track(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    tracked_.insert(symbol);
  }
  void fail_checks(std::string error) {
    std::lock_guard lock(mutex_);
    check_error_ = std::move(error);
  }
  std::vector<Fill> fills() const {
    std::lock_guard lock(mutex_);
    return fills_;
  }
  std::vector<Check> checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  // The configuration, read without waiting (tests call this while nothing else runs).
  records::TradingEngineConfig config_now() {
    auto guard = config_.try_lock();
    return guard ? *guard : records::TradingEngineConfig{};
  }
  void set_config(const records::TradingEngineConfig& c) {
    auto guard = config_.try_lock();
    if (guard) *guard = c;
  }

 private:
  runtime::AsyncLocked<records::TradingEngineConfig> config_;
  std::atomic<std::int64_t> last_fill_{0};
  mutable std::mutex mutex_;
  std::atomic<int> fills_entered_{0};
  std::set<std::string> tracked_;
  std::vector<Fill> fills_;
  std::vector<Check> checks_;
  std::optional<std::string> check_error_;
};

using FakeEngine = FakeEngineOf<EngineSeams>;

}  // namespace quorvel::testing
