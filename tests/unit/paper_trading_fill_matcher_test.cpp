// The paper fill matcher: which orders the last price fills, what a fill does to the account,
// how it is announced, where its prices come from, and the whole loop on the exchange
// simulator's price path and market stream.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/streams/market_stream.hpp"
#include "paper_trading/fill_matcher.hpp"
#include "paper_trading_sim_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::paper_trading::test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class FillMatcherTest : public PaperSimTest {
 protected:
  void SetUp() override {
    PaperSimTest::SetUp();
    core->attach_paper_account(a);
    core->set_trading_params(nlohmann::json{{"hybridPriceMargin", 10}, {"other", "kept"}});
  }

  std::vector<PaperFill> tick() { return rt.block_on(run_paper_fill_tick(*matcher, core, engine)); }
  std::vector<PaperFill> match(FillPrices prices) {
    auto book = rt.block_on(a->book.lock());
    return match_paper_orders(*book, prices, clock->now_ms(), *matcher);
  }
  records::FuturesSymbolPosition position(const std::string& symbol) {
    auto s = state_of(a);
    auto it = s.positions.find(symbol);
    return it == s.positions.end() ? records::FuturesSymbolPosition() : it->second;
  }
  std::size_t ticker_requests() { return sim().request_count("/fapi/v1/ticker/24hr"); }

  PaperAccount a = open();
  std::shared_ptr<PaperFillMatcher> matcher = std::make_shared<PaperFillMatcher>(clock);
};

TEST_F(FillMatcherTest, TheLastPriceDecidesWhichOrdersFill) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 1));     // market at the limit: fills
  ASSERT_TRUE(limit(a, "BTCUSDT", "SELL", 100.5, 1));  // market below: rests
  ASSERT_TRUE(limit(a, "ETHUSDT", "SELL", 50, 1));     // market above: fills
  ASSERT_TRUE(limit(a, "ETHUSDT", "BUY", 49, 1));      // market above: rests
  ASSERT_TRUE(limit(a, "SOLUSDT", "BUY", 1000, 1));    // no price for the symbol: rests
  ASSERT_TRUE(limit(a, "BNBUSDT", "SELL", 100, 1));    // a SELL at 100 with the market at 99.99: rests
  auto fills = match({{"BTCUSDT", 100}, {"ETHUSDT", 50.5}, {"BNBUSDT", 99.99}});
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].order.orderId, 100001u);
  EXPECT_EQ(fills[1].order.orderId, 100003u);
  EXPECT_EQ(fills[1].market_price, 50.5);
  EXPECT_EQ(fills[1].limit_price, 50);
  EXPECT_EQ(rt.block_on(get_paper_open_orders(a, std::nullopt)).size(), 4u);
  // The SELL fills once the market reaches it.
  EXPECT_EQ(match({{"BNBUSDT", 100}}).size(), 1u);
}

TEST_F(FillMatcherTest, AFillClosesTheOppositeSideAndAddsTheRest) {
  // Short 2 at 110 and long 1 at 90 beside it: a BUY of 3 at 100 closes the short (+20) and
  // adds the remaining 1 to the long (entry 95), as a market order would.
  {
    auto book = rt.block_on(a->book.lock());
    records::FuturesSymbolPosition p = new_paper_position("BTCUSDT");
    p.short_qty = 2;
    p.short_entry_price = 110;
    p.long_qty = 1;
    p.long_entry_price = 90;
    book->state.positions["BTCUSDT"] = p;
  }
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 3));
  auto fills = match({{"BTCUSDT", 99}});
  ASSERT_EQ(fills.size(), 1u);
  auto p = position("BTCUSDT");
  EXPECT_EQ(p.short_qty, 0);
  EXPECT_EQ(p.short_entry_price, 0);
  EXPECT_EQ(p.long_qty, 2);
  EXPECT_EQ(p.long_entry_price, 95);
  auto s = state_of(a);
  EXPECT_EQ(s.balance, 1020);
  EXPECT_EQ(s.realized_pnl, 20);
  EXPECT_EQ(s.win_count, 1u);

  // An opening fill counts neither a win nor a loss.
  ASSERT_TRUE(limit(a, "ETHUSDT", "SELL", 10, 1));
  ASSERT_EQ(match({{"ETHUSDT", 11}}).size(), 1u);
  s = state_of(a);
  EXPECT_EQ(s.win_count, 1u);
  EXPECT_EQ(s.loss_count, 0u);
  EXPECT_EQ(position("ETHUSDT").short_qty, 1);

  // The filled order and its trade.
  const auto& order = s.orders[0];
  EXPECT_EQ(order.status, "FILLED");
  EXPECT_EQ(order.executedQty, "3");
  EXPECT_EQ(order.avgPrice, "100");
  EXPECT_EQ(order.cumQuote, "300");
  const auto& trade = s.trades[0];
  EXPECT_EQ(trade.order_id, 100001u);
  EXPECT_EQ(trade.quantity, 3);
  EXPECT_EQ(trade.price, 100);
  EXPECT_DOUBLE_EQ(trade.commission, 300 * 0.0004);
  EXPECT_TRUE(trade.is_maker);
  EXPECT_TRUE(trade.is_buyer);
  EXPECT_EQ(trade.position_side, "BOTH");
  EXPECT_EQ(trade.time, static_cast<std::uint64_t>(clock->now_ms()));
}

TEST_F(FillMatcherTest, AnUnreadableQuantityIsSkippedNeverFilledAtZero) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 100, 1));
  {
    auto book = rt.block_on(a->book.lock());
    book->state.orders[0].origQty = "abc";
    index_book(*book);
  }
  log::Capture logs;
  EXPECT_TRUE(match({{"BTCUSDT", 90}}).empty());
  EXPECT_TRUE(match({{"BTCUSDT", 90}}).empty());
  std::size_t warnings = 0;
  for (const auto& r : logs.records())
    if (r.message.find("Order #100001 on BTCUSDT not filled: its quantity \"abc\" cannot be read") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(state_of(a).orders[0].status, "NEW");
  EXPECT_TRUE(state_of(a).trades.empty());
}

// An order whose fill would put a number that is not finite into the account (a file written
// elsewhere may hold one of 1e200 at 1e200) rests, warned once; the account stays a number.
TEST_F(FillMatcherTest, AFillOutOfRangeIsSkippedAndChangesNothing) {
  struct Case {
    const char* what;
    const char* qty;
    const char* price;
    double market;
    double balance;
  } cases[] = {
      {"notional 1e200 x 1e200", "1e200", "1e200", 1e200, 1000},
      {"the profit takes the balance past the largest number", "1e150", "1e158", 1e159, 1.7e308},
  };
  for (const auto& c : cases) {
    PaperAccount fresh = open("F" + std::to_string(&c - cases));
    ASSERT_TRUE(market(fresh, "BTCUSDT", "BUY", 1e150, 1e150)) << c.what;  // a long to close
    ASSERT_TRUE(limit(fresh, "BTCUSDT", "SELL", 1, 1)) << c.what;
    {
      auto book = rt.block_on(fresh->book.lock());
      book->state.balance = c.balance;
      // Written out in digits, as decimal texts are.
      book->state.orders[0].origQty = fmt::format("{:.0f}", std::stod(c.qty));
      book->state.orders[0].price = fmt::format("{:.0f}", std::stod(c.price));
      index_book(*book);
    }
    const records::PaperAccountState before = state_of(fresh);
    PaperFillMatcher own(clock);
    log::Capture logs;
    for (int i = 0; i < 2; ++i) {
      auto book = rt.block_on(fresh->book.lock());
      EXPECT_TRUE(match_paper_orders(*book, {{"BTCUSDT", c.market}}, clock->now_ms(), own).empty()) << c.what;
    }
    std::size_t warnings = 0;
    for (const auto& r : logs.records())
      if (r.message.find("not filled: its fill would put numbers out of range into the account") != std::string::npos)
        ++warnings;
    EXPECT_EQ(warnings, 1u) << c.what;
    EXPECT_EQ(state_of(fresh), before) << c.what;
  }
}

TEST_F(FillMatcherTest, TradeFlagsFromTheClientOrderId) {
  struct Case {
    std::optional<std::string> cid;
    std::optional<bool> manual, tp_hunt, close;
  } cases[] = {
      {"quor_tp_1", false, true, false},
      {"QUOR_MAN_7", true, false, false},
      {"c_12", false, false, true},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rt.block_on(create_paper_order(a, "XRPUSDT", "BUY", 1, 10, std::nullopt, c.cid)));
    if (!c.cid) {
      auto book = rt.block_on(a->book.lock());
      book->state.orders.back().clientOrderId.reset();
    }
    auto fills = match({{"XRPUSDT", 0.5}});
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].trade.clientOrderId, c.cid);
    EXPECT_EQ(fills[0].trade.isManual, c.manual) << c.cid.value_or("none");
    EXPECT_EQ(fills[0].trade.isTpHunt, c.tp_hunt) << c.cid.value_or("none");
    EXPECT_EQ(fills[0].trade.isCloseOrder, c.close) << c.cid.value_or("none");
  }
}

TEST_F(FillMatcherTest, AGridFillIsAnnouncedToTheEngineTheCoreAndTheEventChannel) {
  auto order = limit(a, "BTCUSDT", "BUY", 64000, 0.5);
  ASSERT_TRUE(order);
  put_ticker("BTCUSDT", 63990);
  ::testing::internal::CaptureStdout();
  auto fills = tick();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_NE(out.find("🎉 [Paper Trading Matcher] FILLED: BTCUSDT BUY 0.5 @ 64000.0000 (cid: Some(\"quor_paper_"),
            std::string::npos)
      << out;
  const std::int64_t now = clock->now_ms();

  ASSERT_EQ(engine->fills().size(), 1u);
  EXPECT_EQ(engine->fills()[0].symbol, "BTCUSDT");
  EXPECT_EQ(engine->fills()[0].side, "BUY");
  EXPECT_EQ(engine->fills()[0].price, 64000);
  EXPECT_EQ(engine->fills()[0].quantity, 0.5);
  EXPECT_EQ(engine->fills()[0].time_ms, now);
  ASSERT_EQ(engine->fill_states().size(), 1u);
  const auto scores = engine->fill_states()[0].scores;
  EXPECT_EQ(std::vector<double>({scores.s1, scores.s2, scores.s3, scores.s4, scores.s5}),
            std::vector<double>({60, 70, 80, 9, 6}));
  EXPECT_EQ(core->last_fill_time(), now);
  EXPECT_EQ(core->trading_params(),
            (nlohmann::json{{"hybridPriceMargin", 60}, {"last1000TradesWeightInPrice", 70},
                            {"safetyMarginMinProfitRate", 80}, {"assetPositionWeightScale", 9},
                            {"bullBearMarketScale", 6}, {"lastFilledOrderTime", now}, {"other", "kept"}}));

  ASSERT_EQ(core->events().size(), 1u);
  const records::CoreEvent event = core->events()[0];
  EXPECT_EQ(event.event_type, "backend-order-filled");
  EXPECT_EQ(event.timestamp, now);
  const nlohmann::json expected = {
      {"s", "BTCUSDT"},     {"symbol", "BTCUSDT"},        {"S", "BUY"},          {"side", "BUY"},
      {"c", *order->clientOrderId}, {"clientOrderId", *order->clientOrderId},
      {"ps", "BOTH"},       {"positionSide", "BOTH"},     {"L", "64000.0000"},   {"price", "64000.0000"},
      {"lastFilledPrice", "64000.0000"}, {"l", "0.5000"}, {"quantity", "0.5000"}, {"lastFilledQty", "0.5000"},
      {"X", "FILLED"},      {"orderStatus", "FILLED"},    {"i", 100001},         {"orderId", 100001},
      {"T", now},           {"transactionTime", now},     {"m", true},           {"isMaker", true},
      {"is_maker", true},   {"maker", true},          {"paperFill", true}};
  EXPECT_EQ(event.payload, expected);

  // The missing-order check runs 300 ms later with the fill price.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(299ms);
  EXPECT_TRUE(engine->missing_checks().empty());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return engine->missing_checks().size() == 1; }));
  EXPECT_EQ(engine->missing_checks()[0].symbol, "BTCUSDT");
  EXPECT_EQ(engine->missing_checks()[0].fill_price, 64000.0);
  EXPECT_EQ(engine->missing_checks()[0].trigger, core_seams::CheckTrigger::automatic);

  // The tick asked for a save.
  flush(a);
  auto saved = records::parse_paper_account_state(file_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->orders[0].status, "FILLED");
}

// The market's price from the exchange client, as the core gives it to the account.
runtime::Task<std::optional<double>> ticker_price(binance::BinanceClient client, std::string symbol) {
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(client, std::move(symbol));
  if (!ticker) co_return std::nullopt;
  co_return ticker->price;
}

// A BUY placed above the market fills as it is placed, at the market's price, and the next tick
// announces it as a taker's fill at that price; a BUY below the market rests and, once the
// market comes down through it, fills at its own price as before.
TEST_F(FillMatcherTest, AnOrderPlacedAcrossTheMarketIsAnnouncedAtTheNextTickAtTheMarketsPrice) {
  binance::BinanceClient reader_client = client;
  set_paper_market_price_reader(
      a, [reader_client](std::string symbol) { return ticker_price(reader_client, std::move(symbol)); });
  put_ticker("BTCUSDT", 63000);
  auto across = limit(a, "BTCUSDT", "BUY", 64000, 0.5);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->status, "FILLED");
  auto below = limit(a, "BTCUSDT", "BUY", 62000, 0.5);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->status, "NEW");
  EXPECT_TRUE(core->events().empty());

  ::testing::internal::CaptureStdout();
  auto fills = tick();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].order.orderId, across->orderId);
  EXPECT_NE(out.find("🎉 [Paper Trading Matcher] FILLED: BTCUSDT BUY 0.5 @ 63000.0000"), std::string::npos) << out;
  ASSERT_EQ(engine->fills().size(), 1u);
  EXPECT_EQ(engine->fills()[0].price, 63000);
  ASSERT_EQ(core->events().size(), 1u);
  const nlohmann::json payload = core->events()[0].payload;
  EXPECT_EQ(payload["L"], "63000.0000");
  EXPECT_EQ(payload["i"], across->orderId);
  EXPECT_EQ(payload["m"], false);
  EXPECT_EQ(payload["isMaker"], false);
  EXPECT_EQ(position("BTCUSDT").long_entry_price, 63000);

  EXPECT_TRUE(tick().empty());  // announced once
  put_ticker("BTCUSDT", 61000);
  fills = tick();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].order.orderId, below->orderId);
  EXPECT_EQ(fills[0].trade.price, 62000);  // the resting order's own price
  EXPECT_TRUE(fills[0].trade.is_maker);
  EXPECT_EQ(core->events().back().payload["m"], true);
  EXPECT_EQ(position("BTCUSDT").long_qty, 1);
  EXPECT_EQ(position("BTCUSDT").long_entry_price, 62500);
}

TEST_F(FillMatcherTest, AnEngineManagedFillGoesToTheTradeGuardOnly) {
  ASSERT_TRUE(rt.block_on(create_paper_order(a, "ETHUSDT", "SELL", 3600, 1, std::nullopt, std::string("quor_tp_9"))));
  put_ticker("ETHUSDT", 3601);
  ASSERT_EQ(tick().size(), 1u);
  EXPECT_TRUE(engine->fills().empty());
  EXPECT_TRUE(engine->fill_states().empty());
  EXPECT_FALSE(core->last_fill_time());
  auto ref = rt.block_on(trade_guard::get_reference_price("ETHUSDT", std::string("SELL")));
  EXPECT_EQ(ref, 3600.0);
  ASSERT_EQ(core->events().size(), 1u);
  EXPECT_EQ(core->events()[0].payload["c"], "quor_tp_9");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(300ms);
  EXPECT_TRUE(eventually([&] { return engine->missing_checks().size() == 1; }));
}

TEST_F(FillMatcherTest, AnOrderWithoutClientOrderIdHasANullInTheEvent) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 64000, 1));
  {
    auto book = rt.block_on(a->book.lock());
    book->state.orders[0].clientOrderId.reset();
  }
  put_ticker("BTCUSDT", 63000);
  auto fills = tick();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_FALSE(fills[0].trade.isManual || fills[0].trade.isTpHunt || fills[0].trade.isCloseOrder);
  EXPECT_TRUE(core->events()[0].payload["c"].is_null());
  EXPECT_EQ(engine->fills().size(), 1u);  // not engine-managed: the grid road
}

TEST_F(FillMatcherTest, PaperModeOffOrNothingOpenAsksForNoPrice) {
  core->paper = false;
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 64000, 1));
  EXPECT_TRUE(tick().empty());
  core->paper = true;
  ASSERT_TRUE(rt.block_on(cancel_paper_order(a, "BTCUSDT", 100001)));
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 0u);
  EXPECT_TRUE(core->events().empty());
}

TEST_F(FillMatcherTest, PricesMissingFromTheStreamAreReadAtMostOnceInFiveSeconds) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 1, 1));
  ASSERT_TRUE(limit(a, "ETHUSDT", "BUY", 1, 1));
  put_ticker("ETHUSDT", 3500);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 1u);  // BTCUSDT alone, by its own read
  EXPECT_EQ(sim().requests().back().query, "symbol=BTCUSDT");
  EXPECT_TRUE(tick().empty());
  clock->advance(4s);
  put_ticker("ETHUSDT", 3500);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 1u);
  clock->advance(1s);
  put_ticker("ETHUSDT", 3500);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 1u);  // the REST read cached BTCUSDT: still current
  clock->advance(31s);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 3u);  // both stale now: one read each

  // More symbols than a few: one all-symbol read instead.
  for (const char* s : {"BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"}) ASSERT_TRUE(limit(a, s, "BUY", 0.01, 1000));
  clock->advance(31s);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(ticker_requests(), 4u);
  EXPECT_EQ(sim().requests().back().query, "");
}

// The whole loop against the simulator's market stream and price path: the orders fill as the
// path crosses them, the account is saved and comes back after a restart.
TEST_F(FillMatcherTest, TradesAgainstTheSimulatorsPricesAndSurvivesARestart) {
  ASSERT_TRUE(rt.block_on(binance::connect_market_websocket(client, nullptr, {"BTCUSDT", "ETHUSDT"}, std::nullopt)));
  ASSERT_TRUE(eventually([&] { return client->ticker_cache.get().count("ETHUSDT") == 1; }));

  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 64000, 0.01));
  ASSERT_TRUE(limit(a, "BTCUSDT", "SELL", 66000, 0.01));
  ASSERT_TRUE(limit(a, "ETHUSDT", "SELL", 3600, 0.5));

  auto open_count = [&] { return rt.block_on(get_paper_open_orders(a, std::nullopt)).size(); };

  // The path: BTC down through 64,000, ETH up through 3,600, BTC back up through 66,000.
  struct Step {
    const char* symbol;
    double price;
    std::size_t open_after;
  } path[] = {{"BTCUSDT", 64500, 3}, {"BTCUSDT", 63900, 2}, {"ETHUSDT", 3550, 2},
              {"ETHUSDT", 3610, 1},  {"BTCUSDT", 65500, 1}, {"BTCUSDT", 66100, 0}};
  for (const auto& step : path) {
    sim().set_price(step.symbol, step.price);
    ASSERT_TRUE(eventually([&] { return client->ticker_cache.get()[step.symbol].price == step.price; }));
    tick();
    EXPECT_EQ(open_count(), step.open_after) << step.symbol << " " << step.price;
  }
  EXPECT_EQ(ticker_requests(), 0u);  // every price came from the stream

  const records::PaperAccountState traded = state_of(a);
  EXPECT_EQ(traded.trades.size(), 3u);
  EXPECT_DOUBLE_EQ(traded.balance, 1000 + (66000 - 64000) * 0.01);
  EXPECT_EQ(traded.win_count, 1u);
  EXPECT_EQ(traded.positions.at("ETHUSDT").short_qty, 0.5);
  EXPECT_EQ(traded.positions.at("BTCUSDT").long_qty, 0);
  EXPECT_EQ(core->events().size(), 3u);
  (void)rt.block_on(binance::disconnect_market_websocket(client));

  // A restart reads the same account back.
  flush(a);
  EXPECT_EQ(*records::parse_paper_account_state(file_text()), traded);
  EXPECT_EQ(state_of(open()), traded);
}

TEST_F(FillMatcherTest, TheLoopTicksEverySecondUntilStopped) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 64000, 0.01));
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ended{false};
  auto loop = [](std::shared_ptr<testing::FakeCoreState> c, std::shared_ptr<testing::FakeTradingEngine> e,
                 std::shared_ptr<std::atomic<bool>> r, std::shared_ptr<PaperFillMatcher> m,
                 std::atomic<bool>* done) -> runtime::Task<void> {
    co_await run_paper_fill_loop(c, e, r, m);
    done->store(true);
  };
  runtime::spawn(rt, loop(core, engine, running, matcher, &ended), "paper fill matcher");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  put_ticker("BTCUSDT", 65000);
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(state_of(a).orders[0].status, "NEW");

  put_ticker("BTCUSDT", 63000);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return state_of(a).orders[0].status == "FILLED"; }));

  running->store(false);
  ASSERT_TRUE(eventually([&] {
    clock->advance_to_next_deadline();
    return ended.load();
  }));
  EXPECT_EQ(engine->fills().size(), 1u);
}

}  // namespace
}  // namespace quorvel::paper_trading::test
