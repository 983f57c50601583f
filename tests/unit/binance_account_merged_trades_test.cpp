// The merged trade list: fills folded per order, the 28-day limit, the cap, and what the list
// says when the exchange gives nothing or cannot be read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "binance_account_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using records::MergedTrade;
using records::UserTrade;
using testing::AccountSimTest;
using testing::SimFault;
using testing::SimMarket;
using testing::SimTrade;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::uint64_t k28Days = 2'419'200'000;
const std::string kTrades = "/fapi/v1/userTrades";

UserTrade fill(std::uint64_t id, std::uint64_t order_id, std::string qty, std::string price, std::uint64_t time) {
  UserTrade t;
  t.symbol = "BTCUSDT";
  t.id = id;
  t.orderId = order_id;
  t.side = "BUY";
  t.qty = std::move(qty);
  t.price = std::move(price);
  t.quoteQty = "999";  // never used: the quote amount is quantity times price
  t.commission = "0.5";
  t.commissionAsset = "USDT";
  t.time = time;
  t.is_maker = true;
  return t;
}

TEST(MergeFillsByOrder, FoldsTheFillsOfEachOrder) {
  std::vector<UserTrade> fills = {fill(1, 7, "1", "10", 100), fill(2, 8, "5", "20", 150), fill(3, 7, "2", "13", 300),
                                  fill(4, 7, "1", "10", 200)};
  fills[0].position_side = "LONG";
  auto merged = merge_fills_by_order(fills);
  ASSERT_EQ(merged.size(), 2u);
  const MergedTrade& m = merged[0];  // groups in order of their first fill
  EXPECT_EQ(m.order_id, 7u);
  EXPECT_EQ(m.symbol, "BTCUSDT");
  EXPECT_EQ(m.side, "BUY");
  EXPECT_TRUE(m.is_buyer);
  EXPECT_DOUBLE_EQ(m.quantity, 4);
  EXPECT_DOUBLE_EQ(m.quote_qty, 46);
  EXPECT_DOUBLE_EQ(m.price, 11.5);
  EXPECT_DOUBLE_EQ(m.commission, 1.5);
  EXPECT_EQ(m.commission_asset, "USDT");
  EXPECT_EQ(m.time, 300u);  // the latest fill
  EXPECT_EQ(m.trade_count, 3u);
  EXPECT_TRUE(m.is_maker);
  EXPECT_EQ(m.position_side, "LONG");
  EXPECT_FALSE(m.clientOrderId || m.isManual || m.isTpHunt || m.isCloseOrder);
  EXPECT_EQ(merged[1].order_id, 8u);
  EXPECT_EQ(merged[1].trade_count, 1u);
  EXPECT_DOUBLE_EQ(merged[1].price, 20);
}

TEST(MergeFillsByOrder, EdgeCasesOfOneOrder) {
  struct Case {
    const char* what;
    std::vector<UserTrade> fills;
    double quantity, price;
    bool is_maker;
    std::string side;
    bool is_buyer;
  } cases[] = {
      {"unreadable amounts add 0", {fill(1, 1, "x", "10", 1), fill(2, 1, "2", "abc", 2)}, 2, 0, true, "BUY", true},
      {"no quantity: price 0", {fill(1, 1, "0", "10", 1)}, 0, 0, true, "BUY", true},
      {"one fill without a maker flag", {[] { auto f = fill(1, 1, "1", "10", 1); f.is_maker.reset(); return f; }()},
       1, 10, false, "BUY", true},
      {"one taker fill among makers",
       {fill(1, 1, "1", "10", 1), [] { auto f = fill(2, 1, "1", "10", 2); f.is_maker = false; return f; }()},
       2, 10, false, "BUY", true},
      {"no side and not a buyer",
       {[] { auto f = fill(1, 1, "1", "10", 1); f.side.reset(); f.is_buyer = false; return f; }()},
       1, 10, true, "SELL", false},
      {"no side and a buyer",
       {[] { auto f = fill(1, 1, "1", "10", 1); f.side.reset(); f.is_buyer = true; return f; }()},
       1, 10, true, "BUY", true},
      {"a side in lower case", {[] { auto f = fill(1, 1, "1", "10", 1); f.side = "sell"; return f; }()},
       1, 10, true, "SELL", false},
  };
  for (const auto& c : cases) {
    auto merged = merge_fills_by_order(c.fills);
    ASSERT_EQ(merged.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].quantity, c.quantity) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].price, c.price) << c.what;
    EXPECT_EQ(merged[0].is_maker, c.is_maker) << c.what;
    EXPECT_EQ(merged[0].side, c.side) << c.what;
    EXPECT_EQ(merged[0].is_buyer, c.is_buyer) << c.what;
  }
}

TEST(FinishMergedList, AgeLimitNewestFirstAndCap) {
  const std::uint64_t now = 10'000'000'000;
  auto order = [](std::uint64_t id, std::uint64_t time) {
    MergedTrade m;
    m.order_id = id;
    m.time = time;
    return m;
  };
  std::vector<MergedTrade> list = {order(1, now - k28Days - 1), order(2, now - k28Days), order(3, now - 10),
                                   order(4, now - 5), order(5, now - 10), order(6, now)};
  auto all = finish_merged_list(list, now, 5000, false);
  std::vector<std::uint64_t> ids;
  for (const auto& m : all) ids.push_back(m.order_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 4, 3, 5, 2}));  // stable among equal times

  auto capped = finish_merged_list(list, now, 3, false);
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(capped[2].order_id, 3u);
  EXPECT_EQ(finish_merged_list(list, now, 3, true).size(), 5u);  // deep: no cap
}

class MergedTradesTest : public AccountSimTest {
 protected:
  static void seed(const std::string& symbol, std::int64_t order_id, std::int64_t time, double qty, double price) {
    seed_futures_fill(symbol, order_id, time, qty, price, "SELL", true);
  }
  std::int64_t now() { return clock().now_ms(); }
};

TEST_F(MergedTradesTest, OrdersOfTheLastTwentyEightDaysNewestFirst) {
  const std::int64_t n = now();
  seed("T21USDT", 1, n - 3 * kHour, 1, 10);
  seed("T21USDT", 1, n - 2 * kHour, 2, 13);  // a second fill of order 1
  seed("T21USDT", 2, n - 9 * kDay, 1, 20);   // beyond the latest page: found by a window
  seed("T21USDT", 3, n - 20 * kDay, 4, 5);
  seed("T21USDT", 4, n - 30 * kDay, 1, 1);   // too old
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T21USDT", std::nullopt, false));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].order_id, 1u);
  EXPECT_DOUBLE_EQ((*list)[0].quantity, 3);
  EXPECT_DOUBLE_EQ((*list)[0].quote_qty, 36);
  EXPECT_EQ((*list)[0].trade_count, 2u);
  EXPECT_EQ((*list)[0].time, static_cast<std::uint64_t>(n - 2 * kHour));
  EXPECT_EQ((*list)[0].side, "SELL");
  EXPECT_FALSE((*list)[0].is_buyer);
  EXPECT_TRUE((*list)[0].is_maker);
  EXPECT_EQ((*list)[0].position_side, "BOTH");
  EXPECT_EQ((*list)[1].order_id, 2u);
  EXPECT_EQ((*list)[2].order_id, 3u);

  // Every page asks for 1000 fills.
  for (const auto& r : requests_to(kTrades)) EXPECT_EQ(param(r.query, "limit"), "1000");

  Result<std::vector<MergedTrade>> capped = run_advancing(fetch_merged_user_trades(client(), "T21USDT", 2u, false));
  ASSERT_TRUE(capped.ok());
  ASSERT_EQ(capped->size(), 2u);
  EXPECT_EQ((*capped)[1].order_id, 2u);
  Result<std::vector<MergedTrade>> deep = run_advancing(fetch_merged_user_trades(client(), "T21USDT", 1u, true));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->size(), 3u);
  Result<std::vector<MergedTrade>> zero = run_advancing(fetch_merged_user_trades(client(), "T21USDT", 0u, false));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->size(), 1u);  // a limit of 0 is a cap of 1
}

TEST_F(MergedTradesTest, AnOrderOlderThanTwentyEightDaysIsLeftOutEvenFromTheLatestPage) {
  const std::int64_t n = now();
  const std::string old_fill = R"({"symbol":"T22USDT","id":1,"orderId":1,"side":"BUY","qty":"1","price":"1","quoteQty":"1",)"
                               R"("commission":"0","commissionAsset":"USDT","time":)" +
                               std::to_string(n - 29 * kDay) + R"(,"buyer":true,"maker":false})";
  const std::string new_fill = R"({"symbol":"T22USDT","id":2,"orderId":2,"side":"BUY","qty":"1","price":"1","quoteQty":"1",)"
                               R"("commission":"0","commissionAsset":"USDT","time":)" +
                               std::to_string(n - kHour) + R"(,"buyer":true,"maker":false})";
  sim().script_fault(answer(200, "[" + old_fill + "," + new_fill + "]").on(kTrades));
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T22USDT", std::nullopt, false));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].order_id, 2u);
}

TEST_F(MergedTradesTest, AFillSeenTwiceCountsOnce) {
  const std::int64_t n = now();
  const std::string a = R"({"symbol":"T23USDT","id":5,"orderId":9,"side":"BUY","qty":"2","price":"3","quoteQty":"6",)"
                        R"("commission":"0","commissionAsset":"USDT","time":)" +
                        std::to_string(n - kHour) + R"(,"buyer":true,"maker":false})";
  sim().script_fault(answer(200, "[" + a + "]").on(kTrades));  // the latest page
  sim().script_fault(answer(200, "[" + a + "]").on(kTrades));  // the first window
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T23USDT", std::nullopt, false));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].trade_count, 1u);
  EXPECT_DOUBLE_EQ((*list)[0].quantity, 2);
}

TEST_F(MergedTradesTest, NothingTradedIsAnEmptyListAfterTheWalkerLookedToo) {
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T24USDT", std::nullopt, false));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  std::size_t latest_pages = 0;
  for (const auto& r : requests_to(kTrades))
    if (!param(r.query, "startTime")) ++latest_pages;
  EXPECT_EQ(latest_pages, 2u);  // its own and the walker's
}

TEST_F(MergedTradesTest, SomePagesFailingStillGivesWhatCouldBeRead) {
  const std::int64_t n = now();
  seed("T25USDT", 1, n - 10 * kDay, 1, 10);
  // The latest page and the first window fail, even with a rejected key's words.
  sim().script_fault(SimFault::exchange_error(-2015).on(kTrades));
  sim().script_fault(SimFault::exchange_error(-1000).on(kTrades));
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T25USDT", std::nullopt, false));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].order_id, 1u);
}

TEST_F(MergedTradesTest, EveryRequestFailingIsAnError) {
  sim().script_fault(SimFault::exchange_error(-1000).on(kTrades).times(1000));
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T26USDT", std::nullopt, false));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(),
            R"(Failed to read trade history of T26USDT: API request failed: {"code":-1000,"msg":"An unknown error occured while processing the request."})");
  // The latest page, 5 windows, and the walker's latest page and 5 windows.
  EXPECT_EQ(requests_to(kTrades).size(), 12u);
}

TEST_F(MergedTradesTest, ABannedAddressIsAnErrorAndTheBanIsRecorded) {
  const std::int64_t until = now() + 600'000;
  sim().set_ip_ban(until);
  Result<std::vector<MergedTrade>> list = run_advancing(fetch_merged_user_trades(client(), "T27USDT", std::nullopt, true));
  sim().clear_ip_ban();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("Failed to read trade history of T27USDT: API request failed: ", 0), 0u) << list.error();
  EXPECT_NE(list.error().find("banned until"), std::string::npos);
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);
  EXPECT_EQ(requests_to(kTrades).size(), 1u);  // everything after met the ban at the gate
}

}  // namespace
}  // namespace quorvel::binance
