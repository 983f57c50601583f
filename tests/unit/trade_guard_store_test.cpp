// The trade guard's memory of fills: the record arithmetic, the two stores and the paper flag.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trade_guard_support.hpp"

namespace quorvel::trade_guard::test {
namespace {

using records::MergedTrade;

TEST(TradeGuardRecord, FillsKeepTheNewestFiveAndSkipRepeats) {
  RealizedTradePrice r;
  for (int i = 1; i <= 6; ++i) apply_fill(r, "BUY", 100.0 + i, 1.0, i * 1000);
  ASSERT_EQ(r.recent_buys.size(), 5u);
  EXPECT_EQ(r.recent_buys.front().price, 102.0);  // oldest first, the first fill gone
  EXPECT_EQ(r.recent_buys.back().price, 106.0);
  EXPECT_EQ(r.last_buy_price, 106.0);
  EXPECT_EQ(r.last_buy_time, 6000);

  // The same time with a price within 1e-8: last prices follow, the history does not grow.
  apply_fill(r, "BUY", 106.000000005, 2.0, 6000);
  EXPECT_EQ(r.recent_buys.size(), 5u);
  EXPECT_EQ(r.recent_buys.back().qty, 1.0);
  EXPECT_EQ(r.last_buy_price, 106.000000005);

  // An older fill enters the history without moving the last buy price.
  apply_fill(r, "BUY", 90.0, 1.0, 10);
  EXPECT_EQ(r.recent_buys.back().price, 90.0);
  EXPECT_EQ(r.last_buy_price, 106.000000005);
  EXPECT_EQ(r.last_trade_time, 6000);
}

TEST(TradeGuardRecord, SideWords) {
  struct Case {
    const char* side;
    bool buy_side;
    bool sell_side;
  } cases[] = {{"BUY", true, false},  {"ALIŞ", true, false}, {"SELL", false, true},
               {"SATIŞ", false, true}, {"long", false, false}};
  for (const auto& c : cases) {
    RealizedTradePrice r;
    apply_fill(r, side_text(c.side), 50.0, 1.0, 7);
    EXPECT_EQ(r.last_buy_price.has_value(), c.buy_side) << c.side;
    EXPECT_EQ(r.last_sell_price.has_value(), c.sell_side) << c.side;
    EXPECT_EQ(r.last_trade_price, 50.0) << c.side;
    EXPECT_EQ(r.last_realized_side, side_text(c.side)) << c.side;
  }
  EXPECT_EQ(side_text(" long "), "LONG");
  EXPECT_EQ(side_text("alış"), "ALIŞ");
  EXPECT_EQ(parse_side("buy"), Side::buy);
  EXPECT_EQ(parse_side("satış"), Side::sell);
  EXPECT_EQ(parse_side("LONG"), std::nullopt);
}

TEST(TradeGuardRecord, SeedSortsByTimeAndMergesIntoTheRecord) {
  RealizedTradePrice r;
  apply_fill(r, "SELL", 120.0, 1.0, 500);
  auto trade = [](double price, double qty, std::uint64_t time, bool buyer) {
    MergedTrade t;
    t.price = price;
    t.quantity = qty;
    t.time = time;
    t.is_buyer = buyer;
    return t;
  };
  apply_seed(r, {trade(110, 0, 300, true), trade(100, 2, 100, true), trade(130, 1, 900, false)});
  EXPECT_EQ(r.last_buy_price, 110.0);  // newest buy by time, not by list order
  ASSERT_EQ(r.recent_buys.size(), 2u);
  EXPECT_EQ(r.recent_buys[0].price, 100.0);
  EXPECT_EQ(r.recent_buys[1].qty, 1.0);  // quantity 0 counts as 1
  EXPECT_EQ(r.last_sell_price, 130.0);
  EXPECT_EQ(r.recent_sells.size(), 2u);  // merged into the earlier sell
  EXPECT_EQ(r.last_trade_price, 130.0);
  EXPECT_EQ(r.last_realized_side, "SELL");
}

TEST(TradeGuardRecord, ReferenceAndAverage) {
  RealizedTradePrice r;
  EXPECT_EQ(reference_price_of(r, Side::buy), std::nullopt);
  EXPECT_EQ(recent_average_of(r, true), std::nullopt);

  apply_fill(r, "BUY", 100.0, 1.0, 1);
  apply_fill(r, "BUY", 110.0, 3.0, 2);
  apply_fill(r, "SELL", 120.0, 1.0, 3);
  EXPECT_EQ(reference_price_of(r, Side::buy), 110.0);
  EXPECT_EQ(reference_price_of(r, Side::sell), 120.0);
  EXPECT_EQ(reference_price_of(r, std::nullopt), 120.0);  // last trade
  EXPECT_DOUBLE_EQ(*recent_average_of(r, true), 107.5);  // (100 + 330) / 4
  EXPECT_EQ(recent_average_of(r, false), 120.0);

  RealizedReference ref = realized_reference_of(r);
  EXPECT_EQ(ref.price, 120.0);
  EXPECT_EQ(ref.side, "SELL");

  // Points without a usable quantity fall back to the plain mean of their prices; an empty
  // history to the side's last price as stored.
  RealizedTradePrice zero_qty;
  zero_qty.recent_sells = {TradePoint{10, 0, 1}, TradePoint{20, 0, 2}};
  EXPECT_EQ(recent_average_of(zero_qty, false), 15.0);
  RealizedTradePrice no_history;
  no_history.last_buy_price = -3.0;
  EXPECT_EQ(recent_average_of(no_history, true), -3.0);
  // A buy side without its own positive price falls back to the last trade price.
  no_history.last_trade_price = 40.0;
  EXPECT_EQ(reference_price_of(no_history, Side::buy), 40.0);
}

TEST_F(TradeGuardTest, RecordsUnderTheBaseAssetKeyAndIgnoresUnusablePrices) {
  record("btcusdt", "buy", 100.0, 0.0, 1000);
  record("BTC", "SELL", 101.0, 2.0, 2000);
  record("BTCUSDT", "BUY", 0.0, 1.0, 3000);
  record("BTCUSDT", "BUY", std::numeric_limits<double>::quiet_NaN(), 1.0, 3000);
  record("   ", "BUY", 5.0, 1.0, 3000);

  auto r = record_of(live_trade_guard_store(), "BTC");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_buy_price, 100.0);
  EXPECT_EQ(r->recent_buys.front().qty, 1.0);
  EXPECT_EQ(r->last_trade_price, 101.0);
  EXPECT_EQ(r->last_trade_time, 2000);
  EXPECT_EQ(rt.block_on(get_reference_price("btc", std::string("BUY"))), 100.0);
  EXPECT_EQ(rt.block_on(get_recent_average_price("BTCUSDT", "SELL")), 101.0);
  EXPECT_EQ(live_trade_guard_store().records.try_lock()->size(), 1u);
}

TEST_F(TradeGuardTest, PaperFlagPicksTheStore) {
  rt.block_on(set_trade_guard_paper_mode(true));
  EXPECT_TRUE(is_trade_guard_paper_mode());
  record("ETHUSDT", "BUY", 2000.0, 1.0, 1);
  EXPECT_TRUE(record_of(paper_trade_guard_store(), "ETH"));
  EXPECT_FALSE(record_of(live_trade_guard_store(), "ETH"));
  rt.block_on(set_trade_guard_paper_mode(false));
  EXPECT_EQ(rt.block_on(get_realized_trade_price("ETH")).price, std::nullopt);
}

TEST_F(TradeGuardTest, ResetPriceSetsOrRemovesTheRecord) {
  record("SOLUSDT", "SELL", 150.0, 1.0, 5);
  rt.block_on(reset_trade_guard_price("SOLUSDT", 140.0));
  auto r = record_of(live_trade_guard_store(), "SOL");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_buy_price, 140.0);
  EXPECT_EQ(r->last_sell_price, 140.0);
  EXPECT_EQ(r->last_trade_price, 140.0);
  EXPECT_GT(r->last_trade_time, 5);
  EXPECT_EQ(r->recent_sells.size(), 1u);

  rt.block_on(reset_trade_guard_price("SOLUSDT", 0.0));
  EXPECT_EQ(record_of(live_trade_guard_store(), "SOL")->last_trade_price, 140.0);
  rt.block_on(reset_trade_guard_price("SOLUSDT", std::nullopt));
  EXPECT_FALSE(record_of(live_trade_guard_store(), "SOL"));
}

}  // namespace
}  // namespace quorvel::trade_guard::test
