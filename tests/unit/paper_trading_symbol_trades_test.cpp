// The per-symbol trade collection of the last-trade-price refresh: from the paper account in
// paper mode, from the exchange simulator's trade history otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "paper_trading/symbol_trades.hpp"
#include "paper_trading_sim_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::paper_trading::test {
namespace {

using namespace std::chrono_literals;

class SymbolTradesTest : public PaperSimTest {
 protected:
  SymbolTradesTask task_for(const std::string& symbol, bool is_paper, PaperAccount paper, std::uint32_t limit = 1000) {
    SymbolTradesTask t{symbol, client, std::move(paper), limit, is_paper};
    return t;
  }

  // Runs the collection, moving the manual clock (and the exchange's) through the walk's pauses.
  SymbolTrades collect(SymbolTradesTask task) {
    std::optional<SymbolTrades> out;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      out.emplace(rt.block_on(collect_symbol_trades(std::move(task))));
      done = true;
    });
    while (!done) {
      if (clock->sleepers() > 0 && clock->advance_to_next_deadline()) sim().set_time(clock->now_ms());
      else std::this_thread::sleep_for(200us);
    }
    runner.join();
    return std::move(*out);
  }

  void seed_fill(const std::string& symbol, std::int64_t order_id, std::int64_t age_ms, double qty, double price) {
    testing::SimTrade t;
    t.symbol = symbol;
    t.order_id = order_id;
    t.side = "BUY";
    t.position_side = "BOTH";
    t.qty = qty;
    t.price = price;
    t.quote_qty = qty * price;
    t.commission = 0.01;
    t.commission_asset = "USDT";
    t.time = clock->now_ms() - age_ms;
    sim().add_trade(t);
  }
};

TEST_F(SymbolTradesTest, PaperModeReadsTheAccountAndNeverTheExchange) {
  SymbolTrades none = collect(task_for("BTCUSDT", true, nullptr));
  EXPECT_EQ(none.symbol, "BTCUSDT");
  ASSERT_TRUE(none.trades);
  EXPECT_TRUE(none.trades->empty());

  PaperAccount a = open();
  ASSERT_TRUE(market(a, "ETHUSDT", "BUY", 1, 3000));
  SymbolTrades other = collect(task_for("BTCUSDT", true, a));
  ASSERT_TRUE(other.trades);
  EXPECT_TRUE(other.trades->empty());

  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 60000));
  SymbolTrades mine = collect(task_for("btcusdt", true, a));
  ASSERT_TRUE(mine.trades);
  ASSERT_EQ(mine.trades->size(), 1u);
  EXPECT_EQ(mine.trades->at(0).price, 60000);
  EXPECT_EQ(sim().request_count(), 0u);
}

TEST_F(SymbolTradesTest, LiveModeMergesTheNewestFillsPerOrder) {
  seed_fill("SOLUSDT", 11, 3'600'000, 1, 150);
  seed_fill("SOLUSDT", 12, 1'800'000, 1, 151);
  seed_fill("SOLUSDT", 12, 1'700'000, 3, 155);
  seed_fill("SOLUSDT", 13, 60'000, 2, 160);

  SymbolTrades all = collect(task_for("SOLUSDT", false, nullptr));
  ASSERT_TRUE(all.trades) << all.trades.error();
  ASSERT_EQ(all.trades->size(), 3u);
  const records::MergedTrade& merged = all.trades->at(1);
  EXPECT_EQ(merged.order_id, 12u);
  EXPECT_EQ(merged.quantity, 4);
  EXPECT_EQ(merged.trade_count, 2u);
  EXPECT_DOUBLE_EQ(merged.price, (151 + 3 * 155) / 4.0);

  // A limit of 0 still asks for one fill: the newest.
  SymbolTrades one = collect(task_for("SOLUSDT", false, nullptr, 0));
  ASSERT_TRUE(one.trades) << one.trades.error();
  ASSERT_EQ(one.trades->size(), 1u);
  EXPECT_EQ(one.trades->at(0).order_id, 13u);
}

TEST_F(SymbolTradesTest, ARejectedKeyComesBackAsTheErrorText) {
  sim().set_api_key_ip_restricted(kSimApiKey, true);
  SymbolTrades refused = collect(task_for("XRPUSDT", false, nullptr));
  EXPECT_EQ(refused.symbol, "XRPUSDT");
  ASSERT_FALSE(refused.trades);
  EXPECT_NE(refused.trades.error().find("-2015"), std::string::npos) << refused.trades.error();
}

}  // namespace
}  // namespace quorvel::paper_trading::test
