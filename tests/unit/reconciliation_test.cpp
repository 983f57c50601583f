// Reconciliation against the exchange simulator's open orders (live) and the paper account
// (paper): the report, the last known orders, and the background order cycle.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "binance/orders/orders.hpp"
#include "paper_trading_sim_support.hpp"
#include "reconciliation.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::reconciliation {
namespace {

using namespace std::chrono_literals;
using paper_trading::test::PaperSimTest;
using testing::eventually;

class ReconciliationTest : public PaperSimTest {
 protected:
  Result<records::ReconciliationReport> reconcile(std::shared_ptr<core_seams::LastKnownOrders> store) {
    return rt.block_on(run_reconciliation(client, engine, std::move(store)));
  }
  std::vector<records::FuturesOrder> cached() { return *store->try_lock(); }
  bool logged(const std::string& line) const { return capture.contains(line); }

  std::shared_ptr<core_seams::LastKnownOrders> store = std::make_shared<core_seams::LastKnownOrders>();
  log::Capture capture;
};

TEST_F(ReconciliationTest, LiveModeTakesTheExchangesOpenOrders) {
  for (int i = 0; i < 7; ++i) {
    auto placed = rt.block_on(binance::create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 50000 - i * 10.0));
    ASSERT_TRUE(placed) << placed.error();
  }
  engine->hold_cycles_on(clock);
  auto report = reconcile(store);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->live_open_orders_count, 7u);
  EXPECT_EQ(report->missing_orders_created, 0u);
  EXPECT_EQ(report->fills_detected, 0u);
  EXPECT_EQ(report->timestamp, clock->now_ms());
  ASSERT_EQ(cached().size(), 7u);
  EXPECT_EQ(cached()[0].symbol, "BTCUSDT");
  EXPECT_TRUE(logged("🔄 [Reconciliation] Starting ground truth reconciliation against Binance REST..."));
  EXPECT_TRUE(logged("✅ [Reconciliation] Binance returned 7 live open orders"));
  EXPECT_TRUE(logged("💾 [Reconciliation] Successfully cached 7 open orders into last_known_orders"));
  EXPECT_TRUE(logged("🎯 [Reconciliation] Fast return. Live open orders count: 7"));

  // The report came back while the background cycle still runs.
  EXPECT_FALSE(logged("🎯 [Reconciliation Background Cycle] Completed. Missing created: 2, Sanitized: 1"));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return logged("🎯 [Reconciliation Background Cycle] Completed. Missing created: 2, Sanitized: 1"); }));
  EXPECT_EQ(engine->cycles(), 1u);
}

TEST_F(ReconciliationTest, AFailedExchangeReadChangesNothing) {
  {
    auto held = store->try_lock();
    held->resize(2);
  }
  sim().set_api_key_ip_restricted(paper_trading::test::kSimApiKey, true);
  auto report = reconcile(store);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().find("-2015"), std::string::npos) << report.error();
  EXPECT_EQ(cached().size(), 2u);
  EXPECT_EQ(engine->cycles(), 0u);
}

TEST_F(ReconciliationTest, PaperModeCountsOnlyOpenPaperOrders) {
  engine->paper = true;
  paper_trading::PaperAccount a = open();
  engine->attach_paper_account(a);
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 1));
  ASSERT_TRUE(limit(a, "ETHUSDT", "SELL", 5000, 1));
  ASSERT_TRUE(limit(a, "SOLUSDT", "BUY", 100, 1));
  ASSERT_TRUE(rt.block_on(paper_trading::cancel_paper_order(a, "SOLUSDT", 100003)));
  {
    auto book = rt.block_on(a->book.lock());
    book->state.orders[1].status = "PARTIALLY_FILLED";
    book->state.orders.push_back(book->state.orders[0]);
    book->state.orders.back().status = "FILLED";
    paper_trading::index_book(*book);
  }
  auto report = reconcile(store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->live_open_orders_count, 2u);
  EXPECT_EQ(cached().size(), 2u);
  EXPECT_TRUE(logged("✅ [Reconciliation] PaperTrading returned 2 live open orders"));
  EXPECT_EQ(sim().request_count(), 0u);
  EXPECT_TRUE(eventually([&] { return engine->cycles() == 1; }));
}

TEST_F(ReconciliationTest, PaperModeWithoutAnAccountEmptiesTheCache) {
  engine->paper = true;
  {
    auto held = store->try_lock();
    held->resize(3);
  }
  engine->fail_cycles_with("cycle already running");
  auto report = reconcile(store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->live_open_orders_count, 0u);
  EXPECT_TRUE(cached().empty());
  EXPECT_TRUE(eventually([&] { return logged("⚠️ [Reconciliation Background Cycle] Error: cycle already running"); }));
}

TEST_F(ReconciliationTest, WithoutAStoreEverythingElseRuns) {
  engine->paper = true;
  auto report = reconcile(nullptr);
  ASSERT_TRUE(report);
  EXPECT_FALSE(logged("💾 [Reconciliation] Successfully cached 0 open orders into last_known_orders"));
  EXPECT_TRUE(logged("🎯 [Reconciliation] Fast return. Live open orders count: 0"));
  EXPECT_TRUE(eventually([&] { return engine->cycles() == 1; }));
}

}  // namespace
}  // namespace quorvel::reconciliation
