#pragma once
// The fixture of the paper account tests: the local data folder in a fresh temporary folder,
// a manual clock, the trade guard's stores emptied, and helpers to read the account.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "paper_trading/account.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::paper_trading::test {

class PaperTest : public ::testing::Test {
 protected:
  // The folder is set here, not in SetUp, so that members of derived fixtures already see it.
  PaperTest() { env_.set("XDG_DATA_HOME", (dir_ / "share").string()).set("HOME", (dir_ / "home").string()); }

  void SetUp() override {
    trade_guard::set_cache_user_id("");
    rt.block_on(reset_guard());
  }
  void TearDown() override { rt.block_on(reset_guard()); }

  static runtime::Task<void> reset_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    for (auto* store : {&trade_guard::live_trade_guard_store(), &trade_guard::paper_trade_guard_store()}) {
      auto records = co_await store->records.lock();
      records->clear();
    }
  }

  PaperAccount open(const std::string& user = "U1") { return load_paper_account(user, clock); }

  std::filesystem::path data_dir() const { return dir_.path() / "share" / "QUORVEL"; }
  std::filesystem::path state_file(const std::string& user = "U1") const {
    return data_dir() / paper_state_file_name(user);
  }
  std::string file_text(const std::string& user = "U1") const {
    auto text = files::read_all(state_file(user));
    return text ? *text : std::string();
  }

  // Saves run behind the operations: waits until the newest change is in the file.
  void flush(const PaperAccount& account) { rt.block_on(flush_paper_saves(account)); }

  static records::PaperAccountState state_of(runtime::Runtime& rt, const PaperAccount& account) {
    return rt.block_on(copy_state(account));
  }
  records::PaperAccountState state_of(const PaperAccount& account) { return state_of(rt, account); }
  static runtime::Task<records::PaperAccountState> copy_state(PaperAccount account) {
    auto book = co_await account->book.lock();
    co_return book->state;
  }

  // Shorthands for the operations.
  Result<records::FuturesOrder> limit(const PaperAccount& a, const std::string& symbol, const std::string& side,
                                      double price, double qty,
                                      std::optional<std::string> client_order_id = std::nullopt) {
    return rt.block_on(create_paper_order(a, symbol, side, price, qty, std::nullopt, std::move(client_order_id)));
  }
  Result<MarketExecution> market(const PaperAccount& a, const std::string& symbol, const std::string& side, double qty,
                                 double price, std::optional<std::string> position_side = std::nullopt,
                                 bool reduce_only = false) {
    return rt.block_on(
        execute_paper_market_order(a, symbol, side, qty, price, std::move(position_side), reduce_only, std::nullopt));
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt{2};
};

}  // namespace quorvel::paper_trading::test
