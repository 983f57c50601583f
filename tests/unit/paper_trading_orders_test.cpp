// The paper account's operations: limit orders, market orders and reductions on two-sided
// positions, cancels, leverage, reset, and the refusal of bad input.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "paper_trading_support.hpp"

namespace quorvel::paper_trading::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PaperNumbers, FormatNumberTrimmed) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{1.5, "1.5"},        {100, "100"},          {0.0123456, "0.012346"}, {0.000012345678, "0.00001235"},
               {0.0100, "0.01"},    {1.00004, "1"},        {0, "0"},                {-3, "0"},
               {kNaN, "0"},         {kInf, "0"},           {1e-9, "0"},             {65432.123456, "65432.1235"}};
  for (const auto& c : cases) EXPECT_EQ(format_number_trimmed(c.x), c.text) << c.x;
}

TEST(PaperNumbers, OrderIdsFromOutside) {
  EXPECT_EQ(*parse_order_id("100001"), 100001u);
  EXPECT_EQ(*parse_order_id("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "12a", "-1", "+5", " 1", "1.0", "18446744073709551616"}) {
    auto r = parse_order_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("Invalid order id: \"", 0), 0u) << r.error();
  }
}

class PaperOrdersTest : public PaperTest {
 protected:
  PaperAccount a = open();
  records::FuturesSymbolPosition position(const std::string& symbol) {
    auto s = state_of(a);
    auto it = s.positions.find(symbol);
    return it == s.positions.end() ? records::FuturesSymbolPosition() : it->second;
  }
};

TEST_F(PaperOrdersTest, ALimitOrderOnAFreshAccount) {
  log::Capture logs;
  auto order = limit(a, "btc", "buy", 50000.0, 0.0100);
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->orderId, 100001u);
  EXPECT_EQ(order->symbol, "BTCUSDT");
  EXPECT_EQ(order->side, "BUY");
  EXPECT_EQ(order->origQty, "0.01");
  EXPECT_EQ(order->price, "50000");
  EXPECT_EQ(order->executedQty, "0");
  EXPECT_EQ(order->status, "NEW");
  EXPECT_EQ(order->type, "LIMIT");
  EXPECT_EQ(order->positionSide, "BOTH");
  EXPECT_EQ(order->clientOrderId, "quor_paper_" + std::to_string(clock->now_ms()));
  EXPECT_EQ(order->time, static_cast<std::uint64_t>(clock->now_ms()));
  EXPECT_TRUE(logs.contains("📝 [PaperTrading] Simulated order created: #100001 BTCUSDT BUY 0.01 @ 50000 (Total open: 1)"));

  // The Turkish words keep their meaning.
  auto sell = limit(a, "ETHUSDT", "SATIŞ", 2500, 1, "quor_man_1");
  ASSERT_TRUE(sell);
  EXPECT_EQ(sell->side, "SELL");
  EXPECT_EQ(sell->clientOrderId, "quor_man_1");
}

// The market's price as the account's reader gives it: the price of the map, none for a symbol
// without one.
runtime::Task<std::optional<double>> price_in(std::map<std::string, double> prices, std::string symbol) {
  auto it = prices.find(symbol);
  if (it == prices.end()) co_return std::nullopt;
  co_return it->second;
}

void read_prices(const PaperAccount& account, std::map<std::string, double> prices) {
  set_paper_market_price_reader(account, [prices](std::string symbol) { return price_in(prices, std::move(symbol)); });
}

// An order placed across the market fills at once, whole, at the market's price as a taker
// (the exchange fills it against the book); one at the market's price or on the near side, or
// placed while no price is known, rests at its limit as before.
TEST_F(PaperOrdersTest, AnOrderPlacedAcrossTheMarketFillsAtOnceAtTheMarketsPrice) {
  struct Case {
    const char* side;
    double limit;
    std::optional<double> market;  // the reader's price
    bool fills;
  } cases[] = {
      {"BUY", 400, 149.86, true},  // a BUY far above the market
      {"BUY", 100, 100, false},    // at the market: the fill matcher fills it there
      {"BUY", 99, 100, false},     // below it: rests
      {"SELL", 100, 120, true},    // a SELL below the market
      {"SELL", 120, 120, false},
      {"SELL", 121, 120, false},
      {"BUY", 400, std::nullopt, false},  // no price known: rests
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} market {}", c.side, c.limit, c.market.value_or(0)));
    PaperAccount acc = open("X" + std::to_string(++n));
    std::map<std::string, double> prices;
    if (c.market) prices["SOLUSDT"] = *c.market;
    read_prices(acc, prices);
    auto order =
        rt.block_on(create_paper_order(acc, "SOLUSDT", c.side, c.limit, 2, std::nullopt, std::string("quor_man_7")));
    ASSERT_TRUE(order) << order.error();
    const records::PaperAccountState s = state_of(acc);
    const bool buy = std::string(c.side) == "BUY";
    if (!c.fills) {
      EXPECT_EQ(order->status, "NEW");
      EXPECT_TRUE(s.trades.empty());
      EXPECT_EQ(rt.block_on(get_paper_open_orders(acc, std::nullopt)).size(), 1u);
      continue;
    }
    EXPECT_EQ(order->status, "FILLED");
    EXPECT_EQ(order->price, format_number_trimmed(c.limit));  // the limit stays what was asked
    const double at = *c.market;
    EXPECT_EQ(order->avgPrice, format_number_trimmed(at));
    EXPECT_EQ(order->executedQty, "2");
    EXPECT_EQ(s.orders.at(0), *order);
    EXPECT_TRUE(rt.block_on(get_paper_open_orders(acc, std::nullopt)).empty());
    const records::FuturesSymbolPosition& p = s.positions.at("SOLUSDT");
    EXPECT_EQ(buy ? p.long_qty : p.short_qty, 2);
    EXPECT_EQ(buy ? p.long_entry_price : p.short_entry_price, at);
    EXPECT_EQ(s.balance, 1000);
    ASSERT_EQ(s.trades.size(), 1u);
    EXPECT_EQ(s.trades[0].order_id, order->orderId);
    EXPECT_EQ(s.trades[0].price, at);
    EXPECT_DOUBLE_EQ(s.trades[0].commission, 2 * at * 0.0004);
    EXPECT_FALSE(s.trades[0].is_maker);
    EXPECT_EQ(s.trades[0].isManual, true);
    // Announced by the fill matcher at its next tick.
    auto book = rt.block_on(acc->book.lock());
    ASSERT_EQ(book->unannounced_fills.size(), 1u);
    EXPECT_EQ(book->unannounced_fills[0].trade, s.trades[0]);
  }
}

// Across a short, the BUY closes it at the market's price and the rest opens a long there.
TEST_F(PaperOrdersTest, AnOrderAcrossTheMarketClosesTheOppositeSideAtTheMarketsPrice) {
  ASSERT_TRUE(market(a, "SOLUSDT", "SELL", 1, 160));
  read_prices(a, {{"SOLUSDT", 149.86}});
  auto order = limit(a, "SOLUSDT", "BUY", 400, 3);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, "FILLED");
  const auto p = position("SOLUSDT");
  EXPECT_EQ(p.short_qty, 0);
  EXPECT_EQ(p.long_qty, 2);
  EXPECT_EQ(p.long_entry_price, 149.86);
  const auto s = state_of(a);
  EXPECT_NEAR(s.balance, 1000 + (160 - 149.86), 1e-9);
  EXPECT_NEAR(s.realized_pnl, 160 - 149.86, 1e-9);
}

TEST_F(PaperOrdersTest, MarketOrdersOnTwoSidedPositions) {
  // Buy 1 at 100, then 1 at 200: long 2 at 150, nothing realised, no win counted.
  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 100));
  ASSERT_TRUE(market(a, "BTCUSDT", "buy", 1, 200));
  auto p = position("BTCUSDT");
  EXPECT_EQ(p.long_qty, 2);
  EXPECT_EQ(p.long_entry_price, 150);
  EXPECT_EQ(p.margin_type, "cross");
  EXPECT_EQ(p.leverage, 20);
  auto s = state_of(a);
  EXPECT_EQ(s.win_count, 0u);
  EXPECT_EQ(s.loss_count, 0u);
  EXPECT_EQ(s.realized_pnl, 0);

  // Sell 3 at 160: closes the long (+20), opens a short of 1.
  auto done = market(a, "BTCUSDT", "SELL", 3, 160);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->legs.size(), 2u);
  EXPECT_EQ(done->legs[0].side, "SELL");
  EXPECT_EQ(done->legs[0].position_side, "LONG");
  EXPECT_EQ(done->legs[0].quantity, 2);
  EXPECT_EQ(done->legs[1].position_side, "SHORT");
  EXPECT_EQ(done->legs[1].quantity, 1);
  EXPECT_EQ(done->legs[1].order_id, 100004u);
  EXPECT_DOUBLE_EQ(done->legs[1].commission, 160 * 0.0004);
  EXPECT_EQ(done->realized_pnl, 20);
  p = position("BTCUSDT");
  EXPECT_EQ(p.long_qty, 0);
  EXPECT_EQ(p.long_entry_price, 0);
  EXPECT_EQ(p.short_qty, 1);
  EXPECT_EQ(p.short_entry_price, 160);
  s = state_of(a);
  EXPECT_EQ(s.balance, 1020);
  EXPECT_EQ(s.win_count, 1u);
  EXPECT_EQ(s.trades.size(), 4u);

  // Buy 1 at 170 closes the short at a loss of 10.
  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 170));
  s = state_of(a);
  EXPECT_EQ(s.balance, 1010);
  EXPECT_EQ(s.loss_count, 1u);
  EXPECT_EQ(position("BTCUSDT").short_qty, 0);
  EXPECT_EQ(position("BTCUSDT").long_qty, 0);
}

TEST_F(PaperOrdersTest, PositionSideAndReduceOnlyNarrowAMarketOrder) {
  ASSERT_TRUE(market(a, "ETHUSDT", "BUY", 2, 150));
  // With position side LONG only the close leg happens: no short is opened.
  auto close_only = market(a, "ETHUSDT", "SELL", 3, 160, "long");
  ASSERT_TRUE(close_only);
  EXPECT_EQ(close_only->legs.size(), 1u);
  EXPECT_EQ(position("ETHUSDT").short_qty, 0);

  // Reduce-only without a position to reduce: refused, no identifier used.
  const std::uint64_t last = state_of(a).last_order_id;
  auto refused = market(a, "ETHUSDT", "SELL", 1, 160, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No position reduced/opened for ETHUSDT (SELL None, reduce_only=true)");
  auto refused_side = market(a, "ETHUSDT", "BUY", 1, 160, "SHORT");
  ASSERT_FALSE(refused_side);
  EXPECT_EQ(refused_side.error(), "No position reduced/opened for ETHUSDT (BUY Some(\"SHORT\"), reduce_only=false)");
  EXPECT_EQ(state_of(a).last_order_id, last);

  // Explicit SHORT on a sell opens short even while long.
  ASSERT_TRUE(market(a, "SOLUSDT", "BUY", 1, 10));
  ASSERT_TRUE(market(a, "SOLUSDT", "SELL", 1, 11, "SHORT"));
  EXPECT_EQ(position("SOLUSDT").long_qty, 1);
  EXPECT_EQ(position("SOLUSDT").short_qty, 1);
}

TEST_F(PaperOrdersTest, DustIsNeitherKeptNorOpened) {
  ASSERT_TRUE(market(a, "XRPUSDT", "BUY", 1, 1));
  // The remainder of 5e-9 after the close opens nothing.
  auto done = market(a, "XRPUSDT", "SELL", 1.000000005, 1.1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->legs.size(), 1u);
  EXPECT_EQ(position("XRPUSDT").short_qty, 0);
  // A close that leaves 1e-8 or less sets the side to 0 with entry 0.
  ASSERT_TRUE(market(a, "DOGEUSDT", "SELL", 1, 1));
  ASSERT_TRUE(market(a, "DOGEUSDT", "BUY", 0.999999995, 0.9));
  EXPECT_EQ(position("DOGEUSDT").short_qty, 0);
  EXPECT_EQ(position("DOGEUSDT").short_entry_price, 0);
}

TEST_F(PaperOrdersTest, Reductions) {
  EXPECT_EQ(rt.block_on(close_paper_position(a, "BNBUSDT", 300)).error(), "Position for BNBUSDT not found");
  ASSERT_TRUE(market(a, "BNBUSDT", "BUY", 2, 300));
  ASSERT_TRUE(market(a, "BNBUSDT", "SELL", 1, 310, "SHORT"));

  // A side that has nothing changes nothing and counts neither a win nor a loss.
  ASSERT_TRUE(rt.block_on(close_paper_position(a, "BNBUSDT", 305)).ok());
  auto s = state_of(a);
  EXPECT_EQ(s.win_count, 1u);  // long +10 and short +5 in one reduction: one result
  EXPECT_DOUBLE_EQ(s.balance, 1015);

  ASSERT_TRUE(market(a, "BNBUSDT", "BUY", 2, 300));
  auto none = rt.block_on(reduce_paper_position(a, "BNBUSDT", std::string("SHORT"), std::nullopt, 290));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(state_of(a).win_count, 1u);

  auto part = rt.block_on(reduce_paper_position(a, "bnb", std::string("long"), 0.5, 320));
  ASSERT_TRUE(part);
  EXPECT_DOUBLE_EQ(*part, 10);
  auto p = position("BNBUSDT");
  EXPECT_EQ(p.long_qty, 1.5);
  auto legs = rt.block_on(get_paper_trades(a, std::string("bnbusdt")));
  EXPECT_EQ(legs.back().side, "SELL");
  EXPECT_EQ(legs.back().isManual, false);
  EXPECT_FALSE(legs.back().clientOrderId);
}

TEST_F(PaperOrdersTest, CancelsAndQueries) {
  auto b1 = limit(a, "BTCUSDT", "BUY", 100, 1);
  auto b2 = limit(a, "BTCUSDT", "SELL", 110, 1);
  auto e1 = limit(a, "ETHUSDT", "BUY", 10, 1);
  ASSERT_TRUE(b1 && b2 && e1);

  EXPECT_EQ(*rt.block_on(cancel_paper_orders(a, std::string("btcusdt"), std::string("sell"))), 1u);
  EXPECT_FALSE(rt.block_on(cancel_paper_order(a, "BTCUSDT", b2->orderId)));  // already cancelled
  EXPECT_FALSE(rt.block_on(cancel_paper_order(a, "BTCUSDT", 999)));
  EXPECT_TRUE(rt.block_on(cancel_paper_order(a, "whatever", e1->orderId)));
  auto open_orders = rt.block_on(get_paper_open_orders(a, std::nullopt));
  ASSERT_EQ(open_orders.size(), 1u);
  EXPECT_EQ(open_orders[0].orderId, b1->orderId);
  EXPECT_EQ(rt.block_on(get_paper_open_orders(a, std::string("ethusdt"))).size(), 0u);
  EXPECT_EQ(*rt.block_on(cancel_paper_orders(a, std::nullopt, std::nullopt)), 1u);
  EXPECT_EQ(state_of(a).orders.size(), 3u);  // cancelled orders stay in the list

  auto bad_side = rt.block_on(cancel_paper_orders(a, std::nullopt, std::string("LONG")));
  ASSERT_FALSE(bad_side);
  EXPECT_EQ(bad_side.error(), "Invalid order side: \"LONG\" (expected BUY or SELL)");
}

TEST_F(PaperOrdersTest, LeverageAndPositionsList) {
  ASSERT_TRUE(rt.block_on(set_paper_leverage(a, "ETH", 3)));
  // Stored under ETHUSDT; a value under the base asset alone also counts.
  EXPECT_EQ(rt.block_on(get_paper_leverage(a, "ethusdt")), 3u);
  {
    auto book = rt.block_on(a->book.lock());
    book->state.leverages.clear();
    book->state.leverages["ETH"] = 4;
  }
  EXPECT_EQ(rt.block_on(get_paper_leverage(a, "ETHUSDT")), 4u);
  EXPECT_EQ(rt.block_on(get_paper_leverage(a, "BTCUSDT")), 10u);

  ASSERT_TRUE(market(a, "ETHUSDT", "BUY", 1, 2000));
  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 100));
  ASSERT_TRUE(market(a, "BTCUSDT", "SELL", 1, 100));
  auto positions = rt.block_on(get_paper_positions(a));
  ASSERT_EQ(positions.size(), 1u);  // the closed BTC record is not listed
  EXPECT_EQ(positions[0].symbol, "ETHUSDT");
  EXPECT_EQ(positions[0].leverage, 4);
}

TEST_F(PaperOrdersTest, ResetKeepsNumberingLeveragesAndTrackedAssets) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 1));
  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 100));
  ASSERT_TRUE(rt.block_on(set_paper_leverage(a, "BTCUSDT", 5)));
  rt.block_on(set_paper_tracked_assets(a, nlohmann::json{{"checked", {"BTC"}}}));
  rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
  ASSERT_TRUE(market(a, "ETHUSDT", "SELL", 1, 2000));
  EXPECT_FALSE(trade_guard::paper_trade_guard_store().records.try_lock()->empty());

  rt.block_on(reset_paper_account(a));
  auto s = state_of(a);
  EXPECT_EQ(s.balance, 1000);
  EXPECT_TRUE(s.orders.empty() && s.positions.empty() && s.trades.empty());
  EXPECT_EQ(s.leverages.at("BTCUSDT"), 5u);
  EXPECT_EQ(s.tracked_assets, (nlohmann::json{{"checked", {"BTC"}}}));
  EXPECT_TRUE(trade_guard::paper_trade_guard_store().records.try_lock()->empty());
  auto next = limit(a, "BTCUSDT", "BUY", 100, 1);
  EXPECT_EQ(next->orderId, 100004u);  // continues after the order and two trade legs
  flush(a);
  EXPECT_EQ(*records::parse_paper_account_state(file_text()), state_of(a));
}

TEST_F(PaperOrdersTest, AMarketOrderReachesTheTradeGuard) {
  ASSERT_TRUE(market(a, "SOLUSDT", "ALIŞ", 2, 150));
  auto ref = rt.block_on(trade_guard::get_reference_price("SOL", std::string("BUY")));
  EXPECT_EQ(ref, 150.0);
}

TEST_F(PaperOrdersTest, BadInputChangesNothing) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 1));
  ASSERT_TRUE(market(a, "BTCUSDT", "BUY", 1, 100));
  const records::PaperAccountState before = state_of(a);
  flush(a);
  const std::string file_before = file_text();

  struct Case {
    const char* what;
    std::function<Status()> call;
    const char* error;
  };
  auto status_of = [](auto result) -> Status {
    if (result) return {};
    return result.take_error();
  };
  const Case cases[] = {
      {"limit: blank symbol", [&] { return status_of(limit(a, "  ", "BUY", 1, 1)); }, "Unknown symbol: \"  \""},
      {"limit: symbol with a separator", [&] { return status_of(limit(a, "BTC/USDT", "BUY", 1, 1)); },
       "Unknown symbol: \"BTC/USDT\""},
      {"limit: side", [&] { return status_of(limit(a, "BTCUSDT", "LONG", 1, 1)); },
       "Invalid order side: \"LONG\" (expected BUY or SELL)"},
      {"limit: NaN price", [&] { return status_of(limit(a, "BTCUSDT", "BUY", kNaN, 1)); },
       "Invalid paper order: quantity and price must be positive finite numbers (quantity=1, price=NaN)"},
      {"limit: zero quantity", [&] { return status_of(limit(a, "BTCUSDT", "BUY", 1, 0)); },
       "Invalid paper order: quantity and price must be positive finite numbers (quantity=0, price=1)"},
      {"limit: quantity too small to write", [&] { return status_of(limit(a, "BTCUSDT", "BUY", 1, 1e-9)); },
       "Invalid paper order: quantity and price must be positive finite numbers (quantity=0.000000001, price=1)"},
      {"market: infinite price", [&] { return status_of(market(a, "BTCUSDT", "SELL", 1, kInf)); },
       "Invalid quantity or price for market order"},
      {"market: negative quantity", [&] { return status_of(market(a, "BTCUSDT", "SELL", -1, 100)); },
       "Invalid quantity or price for market order"},
      {"market: side", [&] { return status_of(market(a, "BTCUSDT", "SHORT", 1, 100)); },
       "Invalid order side: \"SHORT\" (expected BUY or SELL)"},
      {"market: symbol", [&] { return status_of(market(a, "", "SELL", 1, 100)); }, "Unknown symbol: \"\""},
      {"reduce: price", [&] { return status_of(rt.block_on(close_paper_position(a, "BTCUSDT", 0))); },
       "Invalid price for position reduction: 0"},
      {"reduce: quantity",
       [&] { return status_of(rt.block_on(reduce_paper_position(a, "BTCUSDT", std::nullopt, kNaN, 100))); },
       "Invalid quantity for position reduction: NaN"},
      {"reduce: position side",
       [&] { return status_of(rt.block_on(reduce_paper_position(a, "BTCUSDT", std::string("up"), 1.0, 100))); },
       "Invalid position side: \"up\" (expected LONG or SHORT)"},
      {"leverage: symbol", [&] { return rt.block_on(set_paper_leverage(a, "???", 5)); }, "Unknown symbol: \"???\""},
  };
  for (const auto& c : cases) {
    Status s = c.call();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }
  EXPECT_EQ(state_of(a), before);
  flush(a);
  EXPECT_EQ(file_text(), file_before);
}

// Finite but huge numbers multiply to infinity: an order whose notional, margin or resulting
// balance would not be a number is refused, the account and its file as they were, and the
// file still reads back.
TEST_F(PaperOrdersTest, NumbersOutOfRangeAreRefusedAndChangeNothing) {
  ASSERT_TRUE(rt.block_on(set_paper_leverage(a, "ETHUSDT", 1)));
  ASSERT_TRUE(limit(a, "ETHUSDT", "BUY", 1e154, 1e154));  // margin 1e308 at leverage 1: still a number
  ASSERT_TRUE(market(a, "SOLUSDT", "BUY", 1e150, 1e150));  // a long of 1e150 entered at 1e150
  {
    // A balance near the largest number, as a long run of wins might leave it.
    auto book = rt.block_on(a->book.lock());
    book->state.balance = 1.7e308;
    rt.block_on(save_paper_book(a, *book));  // a change made by hand asks for its save too
  }
  const records::PaperAccountState before = state_of(a);
  flush(a);
  const std::string file_before = file_text();

  auto status_of = [](auto result) -> Status {
    if (result) return {};
    return result.take_error();
  };
  struct Case {
    const char* what;
    std::function<Status()> call;
    const char* error;
  } cases[] = {
      {"limit: 1e200 x 1e200", [&] { return status_of(limit(a, "BTCUSDT", "BUY", 1e200, 1e200)); },
       "Invalid paper order: notional, margin or balance out of range (quantity=1e+200, price=1e+200)"},
      {"limit: the open orders' margin at leverage 1 overflows",
       [&] { return status_of(limit(a, "ETHUSDT", "BUY", 1e154, 1e154)); },
       "Invalid paper order: notional, margin or balance out of range (quantity=1e+154, price=1e+154)"},
      {"market: 1e200 x 1e200", [&] { return status_of(market(a, "BTCUSDT", "BUY", 1e200, 1e200)); },
       "Invalid market order: notional, margin or balance out of range (quantity=1e+200, price=1e+200)"},
      {"market: the profit would take the balance past the largest number",
       [&] { return status_of(market(a, "SOLUSDT", "SELL", 1e150, 1e158)); },
       "Invalid market order: notional, margin or balance out of range (quantity=1e+150, price=1e+158)"},
      {"close: the same profit by a reduction",
       [&] { return status_of(rt.block_on(close_paper_position(a, "SOLUSDT", 1e158))); },
       "Invalid position reduction: notional, margin or balance out of range (quantity=1e+150, price=1e+158)"},
  };
  for (const auto& c : cases) {
    Status s = c.call();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
    EXPECT_EQ(state_of(a), before) << c.what;
  }
  flush(a);
  EXPECT_EQ(file_text(), file_before);
  EXPECT_EQ(state_of(open()), before);
}

}  // namespace
}  // namespace quorvel::paper_trading::test
