#pragma once
// The trading engine as the core's shared state holds it (core::CoreEngine), as a recording:
// the configuration, fill bookkeeping and missing-order checks of FakeEngineOf, plus the
// tracked symbols, readings, freshness, stop and mode switches the local API uses, and an
// order-guard seam (FakeTradingEngine) for its cycles and counted missing-order passes.
// Header-only, for tests that link the core (core_*_test).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bin/core/core_state.hpp"
#include "support/core_doubles.hpp"
#include "support/core_seams_doubles.hpp"

namespace quorvel::testing {

class FakeCoreEngine final : public FakeEngineOf<core::CoreEngine> {
 public:
  struct ModeSwitch {
    bool paper = false;
    std::string user_code;
  };
  struct ManualOrder {
    std::string symbol, side;
    std::uint64_t order_id = 0;
    double price = 0, quantity = 0, market_price = 0;
  };

  std::shared_ptr<core_seams::TradingEngineSeam> trading_engine_seam() override {
    if (real_seam) return real_seam;
    return seam;
  }
  runtime::Task<std::vector<std::string>> get_tracked_symbols() override {
    if (on_tracked_read) {
      // Once: what runs here came about while the caller waited for the list.
      std::function<runtime::Task<void>()> hook = std::exchange(on_tracked_read, nullptr);
      co_await hook();
    }
    std::lock_guard lock(mutex_);
    co_return tracked_;
  }
  runtime::Task<void> set_tracked_symbols(std::vector<std::string> symbols) override {
    std::lock_guard lock(mutex_);
    tracked_ = std::move(symbols);
    ++tracked_sets_;
    co_return;
  }
  runtime::Task<core::EngineReadings> read_readings() override {
    std::lock_guard lock(mutex_);
    co_return readings_;
  }
  runtime::Task<core::EngineFreshness> read_freshness() override {
    std::lock_guard lock(mutex_);
    co_return freshness_;
  }
  void stop_trading_engine() override { ++stops; }
  runtime::Task<void> set_paper_trading_mode(bool paper, std::string user_code) override {
    std::lock_guard lock(mutex_);
    switches_.push_back(ModeSwitch{paper, std::move(user_code)});
    co_return;
  }
  runtime::Task<void> register_manual_order(std::string symbol, std::string side, std::uint64_t order_id,
                                            double price, double quantity, double market_price) override {
    std::lock_guard lock(mutex_);
    manual_orders_.push_back(ManualOrder{std::move(symbol), std::move(side), order_id, price, quantity, market_price});
    co_return;
  }

  // Scripting and inspection.
  std::function<runtime::Task<void>()> on_tracked_read;  // run before the next read of the list, once
  void set_tracked(std::vector<std::string> symbols) {
    std::lock_guard lock(mutex_);
    tracked_ = std::move(symbols);
  }
  std::vector<std::string> tracked() const {
    std::lock_guard lock(mutex_);
    return tracked_;
  }
  std::size_t tracked_sets() const {
    std::lock_guard lock(mutex_);
    return tracked_sets_;
  }
  void set_readings(core::EngineReadings readings) {
    std::lock_guard lock(mutex_);
    readings_ = readings;
  }
  void set_freshness(core::EngineFreshness freshness) {
    std::lock_guard lock(mutex_);
    freshness_ = std::move(freshness);
  }
  std::vector<ModeSwitch> mode_switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  std::vector<ManualOrder> manual_orders() const {
    std::lock_guard lock(mutex_);
    return manual_orders_;
  }

  std::shared_ptr<FakeTradingEngine> seam = std::make_shared<FakeTradingEngine>();
  // Set by a test that puts a real trading engine behind the routes instead of the recording.
  std::shared_ptr<core_seams::TradingEngineSeam> real_seam;
  std::atomic<int> stops{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tracked_;
  std::size_t tracked_sets_ = 0;
  core::EngineReadings readings_;
  core::EngineFreshness freshness_;
  std::vector<ModeSwitch> switches_;
  std::vector<ManualOrder> manual_orders_;
};

}  // namespace quorvel::testing
