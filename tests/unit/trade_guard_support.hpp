#pragma once
// The fixture of the trade guard tests: the process-wide stores emptied, live mode, no cache
// user, and the local data folder in a fresh temporary folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trade_guard/cache.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::trade_guard::test {

class TradeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (dir_ / "share").string()).set("HOME", (dir_ / "home").string());
    set_cache_user_id("");
    rt.block_on(reset());
  }
  void TearDown() override {
    set_cache_user_id("");
    rt.block_on(reset());
  }

  static runtime::Task<void> reset() {
    co_await set_trade_guard_paper_mode(false);
    for (TradeGuardStore* store : {&live_trade_guard_store(), &paper_trade_guard_store()}) {
      auto records = co_await store->records.lock();
      records->clear();
      store->file_kept = false;
    }
  }

  // A copy of one key's record of a store (none when absent).
  std::optional<RealizedTradePrice> record_of(TradeGuardStore& store, const std::string& key) {
    return rt.block_on(copy_record(&store, key));
  }
  static runtime::Task<std::optional<RealizedTradePrice>> copy_record(TradeGuardStore* store, std::string key) {
    auto records = co_await store->records.lock();
    auto it = records->find(key);
    if (it == records->end()) co_return std::nullopt;
    co_return it->second;
  }

  void record(const std::string& symbol, const std::string& side, double price, double qty, std::int64_t time) {
    rt.block_on(record_realized_trade(symbol, side, price, qty, time));
  }

  std::filesystem::path data_dir() const { return dir_.path() / "share" / "QUORVEL"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  runtime::Runtime rt{2};
};

}  // namespace quorvel::trade_guard::test
