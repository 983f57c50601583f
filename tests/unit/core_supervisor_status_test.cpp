// The supervisor's closing steps: the views of a pass, the status document and the state
// push with the tray and the heartbeat, against a real engine record and the cloud stand-in
// over TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "binance/transport/client.hpp"
#include "bin/core/links/core_engine.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/supervisor/status_document.hpp"
#include "bin/core/supervisor/status_publish.hpp"
#include "bin/core/supervisor/status_views.hpp"
#include "bin/core/supervisor/supervisor_pass.hpp"
#include "json/writer.hpp"
#include "paper_trading/account.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace core_supervisor_status_test {

using namespace std::chrono_literals;
using nlohmann::json;
using records::FuturesSymbolPosition;
using records::MergedTrade;
using testing::CloudFault;
using testing::CloudOp;
using testing::eventually;

// Keeps each tray call as a string in the order it came, so a test can check both the values and
// their sequence. A publish with the algo off leaves "stopped" and then "text:EN". The fixture and
// the core state share one instance, which lets the test read what the publisher wrote.
class RecordingTray final : public CoreTray {
 public:
  void set_tray_running(bool running) override { calls.push_back(running ? "running" : "stopped"); }
  void set_tray_status_text(std::string text) override { calls.push_back("text:" + text); }
  std::vector<std::string> calls;
};

// Sets only the symbol and the two quantities. Leverage, margin type and prices keep the record's
// defaults, and some tests rely on that: a position without a margin type is expected to come out
// as "cross".
FuturesSymbolPosition position(std::string symbol, double long_qty, double short_qty) {
  FuturesSymbolPosition p;
  p.symbol = std::move(symbol);
  p.long_qty = long_qty;
  p.short_qty = short_qty;
  return p;
}

// Takes the side text and the buyer flag separately so that a test can make them disagree, as with
// a "buy" whose flag is false.
MergedTrade trade(std::string symbol, std::string side, bool is_buyer, double qty, double price, std::uint64_t time) {
  MergedTrade t;
  t.symbol = std::move(symbol);
  t.side = std::move(side);
  t.is_buyer = is_buyer;
  t.quantity = qty;
  t.price = price;
  t.time = time;
  return t;
}

// The keys of a written object in the order the text holds them.
std::vector<std::string> written_keys(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys as the text has them. The plain json type sorts its keys on
  // parsing, so a check of the written order through it would pass whatever the text held.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SupervisorStatusTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    binance::ExchangeSharedOptions exchange;
    exchange.clock = clock_;
    // The client has to exist first: the engine record and the state parts below are both built
    // from it.
    client_.emplace(binance::create_binance_client(binance::make_exchange_shared(exchange)));
    auto gateway = sync_gateway::create_sync_gateway();
    // A fatal failure in SetUp keeps the test body from running, so no test starts with a
    // half-built state.
    ASSERT_TRUE(gateway);
    record_ = trading_engine::new_trading_engine(*client_, records::TradingEngineConfig{});
    CoreStateParts parts(*client_);
    parts.config.mode = "local";
    parts.config.device_id = kDevice;
    parts.config.user_code = kUser;
    parts.config.language = "EN";
    parts.sync_gateway = *gateway;
    parts.engine = make_core_engine(record_);
    parts.clock = clock_;
    state_ = make_core_state(std::move(parts));
    // The state gets the same recorder that the fixture keeps, so calls made through the state
    // show up in tray_->calls.
    state_->tray = tray_;
  }

  // Changes one member of the shared state under its lock. It tries the lock instead of waiting,
  // so a lock left held elsewhere shows as a failure and not as a hang. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  template <class T, class F>
  void with(const SharedLocked<T>& slot, F change) {
    auto guard = slot->try_lock();
    ASSERT_TRUE(guard.owns_lock());
    change(*guard);
  }
  // Sets the engine's own flags, which are separate from bot_active and auto_order_enabled in the
  // core state. The algo is reported as active only when both sides say so, so tests set the two
  // independently.
  void engine_config(bool algo, bool auto_order) {
    auto held = record_->config.try_lock();
    ASSERT_TRUE(held.owns_lock());
    held->is_algo_active = algo;
    held->is_auto_order_enabled = auto_order;
  }
  void set_assets(json assets) {
    with(state_->assets, [&](json& a) { a = std::move(assets); });
  }

  SupervisorPass pass() {
    SupervisorPass p;
    p.tick = 1;
    // The config is copied here, so changes to state_->config must be made before this call to
    // reach the pass. The guard is a temporary and gives the lock back at the end of the
    // statement.
    p.config = *state_->config->try_lock();
    // The paper test hands the same 1000 to the liquidation estimate it compares with, so the two
    // numbers must change together.
    p.balance = 1000;
    return p;
  }
  // Tickers are keyed by the full symbol, such as "ETHUSDT". A symbol with no ticker in the pass
  // gets no market entry and adds nothing to the notional.
  static void add_ticker(SupervisorPass& p, const std::string& symbol, double price, double change = 0,
                         double volume = 0) {
    records::TickerSnapshot t;
    t.symbol = symbol;
    t.price = price;
    t.priceChangePercent = change;
    t.volume = volume;
    p.tickers[symbol] = t;
  }
  StatusViews views(const SupervisorPass& p) { return run(derive_status_views(state_, p)); }
  // Takes the pass by value because the publisher consumes it; a test can keep its own copy and
  // publish again.
  void publish(SupervisorPass p) { run(publish_supervisor_status(state_, std::move(p))); }

  // The last push: its written text and its document.
  std::string last_push_text() {
    // Takes the newest recorded push, so a test that publishes several times reads the document of
    // its last pass.
    auto pushes = cloud().requests(CloudOp::push);
    return pushes.empty() ? std::string() : pushes.back().body;
  }
  json last_push() { return json::parse(last_push_text()); }

  // The members are destroyed in reverse order: the state goes first, then the tray and the engine
  // record, and the client and the clock they were built on go last. Keep this order when adding
  // members.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::optional<binance::BinanceClient> client_;
  trading_engine::Engine record_;
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  std::shared_ptr<CoreState> state_;
};

// ---- Views ------------------------------------------------------------------------------

TEST_F(SupervisorStatusTest, LivePositionEntriesAndTheirLiquidationPrices) {
  auto hedge = position("ETHUSDT", 1, 0.5);
  hedge.liquidation_price = 1000;
  hedge.leverage = 20;
  auto cross = position("BTCUSDT", 0.5, 0);
  cross.liquidation_price = 25000;
  cross.margin_type = "cross";
  auto isolated_short = position("ADAUSDT", 0, 100);
  isolated_short.margin_type = "ISOLATED";
  isolated_short.liquidation_price = 0.9;
  isolated_short.short_entry_price = 1.0;  // no ticker: counts nothing towards the notional
  isolated_short.mark_price = 0.51;

  SupervisorPass p = pass();
  // XRP holds nothing on either side and must give no entry, which leaves 2 + 1 + 1 = 4.
  p.positions = {hedge, cross, isolated_short, position("XRPUSDT", 0, 0)};
  add_ticker(p, "ETHUSDT", 3000);
  add_ticker(p, "BTCUSDT", 60000);
  StatusViews v = views(p);

  // Net quantity times ticker price, summed: ETH (1 - 0.5) x 3000 = 1500 and BTC 0.5 x 60000 =
  // 30000, together 31500. ADA's net of -100 has no ticker price and is left out.
  EXPECT_EQ(v.net_position_notional, 3000 * 0.5 + 60000 * 0.5);
  // Fatal, because the loop below indexes four entries.
  ASSERT_EQ(v.position_entries.size(), 4u);
  struct Expected {
    const char* symbol;
    const char* type;
    double amount, liq, long_liq, short_liq, net;
    const char* margin;
  } expected[] = {
      {"ETH", "long", 1, 1000, 1000, 1000, 0.5, "cross"},  // hedge: long first, same netPos
      {"ETH", "short", 0.5, 1000, 1000, 1000, 0.5, "cross"},
      {"BTC", "long", 0.5, 25000, 25000, 0, 0.5, "cross"},
      {"ADA", "short", 100, 0.9, 0, 0.9, -100, "ISOLATED"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& e = v.position_entries[i];
    EXPECT_EQ(e["symbol"], expected[i].symbol);
    EXPECT_EQ(e["type"], expected[i].type);
    EXPECT_EQ(e["amount"], expected[i].amount);
    // The same figure is sent under two spellings, as is the net position below, and both must
    // stay equal for readers of either key.
    EXPECT_EQ(e["liquidationPrice"], expected[i].liq);
    EXPECT_EQ(e["liquidation_price"], expected[i].liq);
    EXPECT_EQ(e["longLiquidationPrice"], expected[i].long_liq);
    EXPECT_EQ(e["shortLiquidationPrice"], expected[i].short_liq);
    EXPECT_EQ(e["netPos"], expected[i].net);
    EXPECT_EQ(e["netPosition"], expected[i].net);
    EXPECT_EQ(e["marginType"], expected[i].margin);
    EXPECT_EQ(e["liqSource"], "binance_v2");
    EXPECT_EQ(e["market"], "futures");
  }
  EXPECT_EQ(v.position_entries[0]["leverage"], 20);
  // The type is checked apart from the value because the JSON library compares 20 and 20.0 as
  // equal.
  EXPECT_TRUE(v.position_entries[0]["leverage"].is_number_integer());
  EXPECT_EQ(v.position_entries[0]["markPrice"], 3000.0);  // no mark price: the ticker's
  EXPECT_EQ(v.position_entries[3]["markPrice"], 0.51);
  // Without a ticker the live price is 0, while the mark price still comes from the position
  // itself.
  EXPECT_EQ(v.position_entries[3]["livePrice"], 0.0);
  EXPECT_EQ(v.position_entries[3]["entryPrice"], 1.0);
}

// A ticker gets an entry when its symbol is in a list, has a position, or is BTC or ETH. XRP has a
// ticker but none of these, so it must stay out.
TEST_F(SupervisorStatusTest, MarketEntriesCoverOnlyTheRelevantTickers) {
  // The lists name the coins without "USDT", yet the entries must be found under the short and the
  // full symbol alike.
  set_assets(json::parse(R"({"checked":{"futures":[],"spot":[]},"nonchecked":{"futures":[],"spot":[]},
                             "traded":{"futures":["SOL","DOGE"],"spot":[]}})"));
  auto ada = position("ADAUSDT", 40, 0);
  ada.long_entry_price = 0.5;
  ada.leverage = 5;
  ada.margin_type = "isolated";
  ada.liquidation_price = 0.3;
  SupervisorPass p = pass();
  p.positions = {ada};
  add_ticker(p, "BTCUSDT", 60000, 1.5, 100);
  add_ticker(p, "ETHUSDT", 3000, -2.0, 200);
  add_ticker(p, "SOLUSDT", 12, 3.0, 300);
  add_ticker(p, "XRPUSDT", 0.6);
  add_ticker(p, "ADAUSDT", 0.55);
  {
    // Only SOL gets a freshness value; ADA has none and is expected to report 2.0 further down.
    auto held = record_->symbol_freshness.try_lock();
    (*held)["SOLUSDT"] = 0.7;
  }
  // Two of the four trades count: the buy of 2 at 10 and the sell of 1 at 14. The other two lack a
  // quantity or a price and would distort the averages if they were taken in.
  with(state_->trades_by_symbol, [](auto& m) {
    m["SOLUSDT"] = {
        trade("SOLUSDT", "buy", false, 2, 10, 4),   // a buy by its side alone
        trade("SOLUSDT", "SELL", false, 1, 14, 3),
        trade("SOLUSDT", "BUY", true, 0, 5, 2),     // no quantity: ignored
        trade("SOLUSDT", "SELL", false, 3, 0, 1),   // no price: ignored
    };
  });

  StatusViews v = views(p);
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.market_entries) keys.push_back(k);
  // SOL is only traded; DOGE is traded but has no ticker: no entry, no made-up figures.
  EXPECT_EQ(keys, (std::vector<std::string>{"ADA", "ADAUSDT", "BTC", "BTCUSDT", "ETH", "ETHUSDT", "SOL", "SOLUSDT"}));
  // Both keys carry the same entry, so a reader may look up either form of the symbol.
  EXPECT_EQ(v.market_entries["SOL"], v.market_entries["SOLUSDT"]);

  const json& sol = v.market_entries["SOLUSDT"];
  EXPECT_EQ(sol["price"], 12.0);
  EXPECT_EQ(sol["priceChangePercent"], 3.0);
  EXPECT_EQ(sol["volume"], 300.0);
  EXPECT_EQ(sol["freshness"], 0.7);
  EXPECT_EQ(sol["avgBuy"], 10.0);
  EXPECT_EQ(sol["avgSell"], 14.0);
  EXPECT_EQ(sol["avgBuyPrice"], 10.0);
  // Only the quantity both bought and sold counts as closed, here 1 of the 2 bought, which gives
  // 4.
  EXPECT_EQ(sol["pnl1000"], 4.0);  // (14 - 10) x min(1, 2)
  EXPECT_EQ(sol["leverage"], 10);  // no position, no paper account: the default
  EXPECT_EQ(sol["marginType"], "cross");
  EXPECT_EQ(sol["markPrice"], 12.0);
  EXPECT_EQ(sol["liquidationPrice"], 0.0);

  const json& ada_entry = v.market_entries["ADAUSDT"];
  EXPECT_EQ(ada_entry["freshness"], 2.0);
  EXPECT_EQ(ada_entry["longQty"], 40.0);
  // The next three keys all repeat the net quantity, 40 long less 0 short.
  EXPECT_EQ(ada_entry["netPosition"], 40.0);
  EXPECT_EQ(ada_entry["chartNetP"], 40.0);
  EXPECT_EQ(ada_entry["netPnl"], 40.0);
  // avgBuy comes from trades alone and stays null without them, whereas avgBuyPrice falls back to
  // the position's entry price.
  EXPECT_TRUE(ada_entry["avgBuy"].is_null());
  EXPECT_EQ(ada_entry["avgBuyPrice"], 0.5);  // no buys: the entry price
  // The fallback works for each side by itself: ADA has no sells and no short entry price, so null
  // is sent and not 0.
  EXPECT_TRUE(ada_entry["avgSellPrice"].is_null());
  EXPECT_TRUE(ada_entry["pnl1000"].is_null());
  EXPECT_EQ(ada_entry["leverage"], 5);
  EXPECT_EQ(ada_entry["marginType"], "isolated");
  EXPECT_EQ(ada_entry["liquidationPrice"], 0.3);
  EXPECT_EQ(ada_entry["longLiquidationPrice"], 0.3);

  EXPECT_EQ(v.btc_price, 60000);
  EXPECT_EQ(v.btc_change, 1.5);
  EXPECT_EQ(v.eth_price, 3000);
  EXPECT_EQ(v.eth_change, -2.0);
  // ETH has neither trades nor a position, so nothing is left to fall back on.
  EXPECT_TRUE(v.market_entries["ETH"]["avgBuyPrice"].is_null());
}

// The 501 trades go in oldest first. The sort has to come before the cut: cutting first would keep
// times 1 to 500 and lose the newest trade, while the right result runs from 501 down to 2.
TEST_F(SupervisorStatusTest, TradesNewestFirstAtMost500ASymbol) {
  with(state_->trades_by_symbol, [](auto& m) {
    for (std::uint64_t i = 1; i <= 501; ++i) m["BTCUSDT"].push_back(trade("BTCUSDT", "BUY", true, 1, 100, i));
  });
  StatusViews v = views(pass());
  ASSERT_EQ(v.trades_by_symbol["BTCUSDT"].size(), 500u);
  EXPECT_EQ(v.trades_by_symbol["BTCUSDT"].front().time, 501u);
  EXPECT_EQ(v.trades_by_symbol["BTCUSDT"].back().time, 2u);
  EXPECT_TRUE(v.any_executed_trades);
}

// Symbols are trimmed, put in upper case and given "USDT" where it is missing. Repeats are dropped
// after that step, so "btcusdt" and "BTCUSDT" count once, and the number 7 is skipped.
TEST(SupervisorViews, SymbolListsAndThresholdLevel) {
  const json assets = json::parse(R"({
    "checked":{"futures":["a","b","c","d","btcusdt","BTCUSDT"," e ",7,"f","g",""]},
    "nonchecked":{"futures":["zec","ada","ADA"]},
    "traded":{"futures":"not a list"}})");
  EXPECT_EQ(read_symbol_list(assets, "/checked/futures", kCheckedFuturesCap),
            (std::vector<std::string>{"AUSDT", "BUSDT", "CUSDT", "DUSDT", "BTCUSDT", "EUSDT"}));
  // Without the cap F and G follow after E, which makes eight symbols where the capped list ends
  // at six.
  EXPECT_EQ(read_symbol_list(assets, "/checked/futures").size(), 8u);
  // The reader keeps the order of the document; sorting is left to the views, which report these
  // two as ADA, ZEC.
  EXPECT_EQ(read_symbol_list(assets, "/nonchecked/futures"), (std::vector<std::string>{"ZECUSDT", "ADAUSDT"}));
  // A value that is no list, or a document that is no object, reads as an empty list and raises no
  // error.
  EXPECT_TRUE(read_symbol_list(assets, "/traded/futures").empty());
  EXPECT_TRUE(read_symbol_list(json("text"), "/traded/futures").empty());

  // Only a JSON integer that fits a signed 64-bit value is taken; everything else gives 8. So 5
  // stays 5 but 5.0 becomes 8, and 9223372036854775807 passes while one more falls back to 8.
  // Negative levels are kept.
  struct Case {
    const char* settings;
    std::int64_t level;
  } cases[] = {
      {R"({"occasionThresholdLevel":5.0})", 8},  {R"({"occasionThresholdLevel":5})", 5},
      {R"({"occasionThresholdLevel":-3})", -3},  {R"({})", 8},
      {R"({"occasionThresholdLevel":"5"})", 8},  {R"({"occasionThresholdLevel":9223372036854775808})", 8},
      {R"({"occasionThresholdLevel":9223372036854775807})", 9223372036854775807},
      {R"([5])", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(read_occasion_threshold_level(json::parse(c.settings)), c.level) << c.settings;
}

TEST_F(SupervisorStatusTest, ListsFlagsAndCopiesOfTheState) {
  // The checked list is empty, so the active symbols must come from the nonchecked list.
  set_assets(json::parse(R"({"checked":{"futures":[]},"nonchecked":{"futures":["zec","ada"]}})"));
  with(state_->trading_params, [](json& p) { p = json::parse(R"({"occasionThresholdLevel":5})"); });
  state_->bot_active->store(true);
  state_->auto_order_enabled->store(true);
  // The state's algo flag is on and the engine's is off, so the two disagree; the automatic orders
  // are on in both.
  engine_config(false, true);
  {
    auto held = record_->btc_rsi.try_lock();
    *held = 71.5;
  }
  StatusViews v = views(pass());
  EXPECT_EQ(v.active_symbols, (std::vector<std::string>{"ADAUSDT", "ZECUSDT"}));  // nonchecked, sorted
  EXPECT_EQ(v.occasion_threshold_level, 5);
  EXPECT_FALSE(v.reported_algo_active);  // the flag without the engine's
  EXPECT_TRUE(v.reported_auto_order);
  EXPECT_TRUE(v.aging_enabled);
  EXPECT_EQ(v.btc_rsi, 71.5);
  // No RSI was set for ETH, and 50 is what the view reports in that case.
  EXPECT_EQ(v.eth_rsi, 50.0);
  EXPECT_TRUE(v.active_panel.is_null());
  EXPECT_EQ(v.language, "EN");
  EXPECT_FALSE(v.any_executed_trades);
  // BTC and ETH are in no list here and still count as relevant, in both forms of the symbol.
  for (const char* s : {"ADA", "ADAUSDT", "ZEC", "ZECUSDT", "BTC", "BTCUSDT", "ETH", "ETHUSDT"}) {
    EXPECT_TRUE(v.relevant_symbols.count(s)) << s;
  }

  // The reverse case: the engine's flag alone is not enough either. The algo is reported only once
  // both are on.
  state_->bot_active->store(false);
  engine_config(true, true);
  EXPECT_FALSE(views(pass()).reported_algo_active);
  state_->bot_active->store(true);
  EXPECT_TRUE(views(pass()).reported_algo_active);
}

// Paper mode: the paper account's trades and leverage, its liquidation estimate.
TEST_F(SupervisorStatusTest, PaperModeTakesThePaperAccount) {
  paper_trading::PaperAccount account = paper_trading::open_paper_account(kUser, dir_ / "paper.json", clock_);
  state_->paper_account = make_paper_account_seam(account);
  // SOL gets a leverage but no position, so the 7 expected in its market entry can only come from
  // the account's setting.
  ASSERT_TRUE(run(paper_trading::set_paper_leverage(account, "SOLUSDT", 7)));
  auto bought = run(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.2, 3000, std::nullopt,
                                                              false, std::nullopt));
  ASSERT_TRUE(bought);
  auto positions = run(paper_trading::get_paper_positions(account));
  ASSERT_EQ(positions.size(), 1u);

  // This must come before pass(), which copies the config; set later, the pass would still be a
  // live one.
  with(state_->config, [](CoreConfig& c) { c.paper = true; });
  set_assets(json::parse(R"({"traded":{"futures":["SOLUSDT"]}})"));
  SupervisorPass p = pass();
  p.positions = positions;
  add_ticker(p, "ETHUSDT", 3100);
  add_ticker(p, "SOLUSDT", 12);
  StatusViews v = views(p);

  // The state's own trade map was never filled in this test, so this trade has to come from the
  // paper account.
  ASSERT_EQ(v.trades_by_symbol.count("ETHUSDT"), 1u);
  EXPECT_EQ(v.trades_by_symbol["ETHUSDT"].size(), 1u);
  ASSERT_EQ(v.position_entries.size(), 1u);
  const json& e = v.position_entries[0];
  EXPECT_EQ(e["liqSource"], "paper_cross_v2");
  EXPECT_EQ(e["marginType"], "cross");
  // The expected figures are worked out through the same account object, from the pass's ticker
  // price 3100 and balance 1000. With a single position the total equals that position's own
  // margin.
  const double maintenance = state_->paper_account->calculate_maintenance_margin("ETH", 0.2, 0, 3100);
  EXPECT_EQ(v.paper_maintenance_total, maintenance);
  const LiquidationPrices expected =
      state_->paper_account->estimate_liquidation_prices("ETH", 0.2, 0, 3100, 1000, 0);
  EXPECT_EQ(e["liquidationPrice"], expected.overall);
  EXPECT_EQ(e["longLiquidationPrice"], expected.long_side);
  EXPECT_EQ(v.market_entries["SOLUSDT"]["leverage"], 7);
  // The average comes from the paper fill at 3000 and not from the ticker at 3100.
  EXPECT_EQ(v.market_entries["ETHUSDT"]["avgBuy"], 3000.0);
  EXPECT_EQ(v.market_entries["ETHUSDT"]["liqSource"], "paper_cross_v2");
}

// ---- The status document ----------------------------------------------------------------

TEST(SupervisorDocument, OpportunityEntryAndModeTexts) {
  // Halves round away from zero: 72.5 gives 73 and -2.5 gives -3. NaN becomes 0, and scores beyond
  // the 64-bit range stop at its limits, because converting such a double to an integer directly
  // is undefined in C++.
  struct Case {
    double score;
    std::int64_t combined;
  } cases[] = {{72.5, 73},
               {-2.5, -3},
               {72.4, 72},
               {NAN, 0},
               {1e300, std::numeric_limits<std::int64_t>::max()},
               {-1e300, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) {
    records::OpportunitySignal s;
    s.score = c.score;
    EXPECT_EQ(opportunity_to_json(s)["combinedScore"], c.combined) << c.score;
  }
  // The values follow the order of the record's fields, so reordering the record breaks this line.
  // The expected text has the keys in alphabetical order instead.
  records::OpportunitySignal s{"SOLUSDT", "high", "long", 80, 12.5, 1500.5, 4.2, 9, 1700000000000};
  EXPECT_EQ(quorvel::json::to_text(opportunity_to_json(s)),
            R"({"change":4.2,"combinedScore":80,"direction":"long","matchCount":9,"price":12.5,)"
            R"("riskCategory":"high","symbol":"SOLUSDT","timestamp":1700000000000,"volume24h":1500.5})");

  // The mode ignores case but is not trimmed: "vds " with a trailing space does not count as VDS.
  for (const char* yes : {"vds", "VDS", "Vds"}) EXPECT_TRUE(is_vds_mode(yes)) << yes;
  for (const char* no : {"vds ", "local", "", "vdss"}) EXPECT_FALSE(is_vds_mode(no)) << no;
}

TEST_F(SupervisorStatusTest, BanTimesAsMilliseconds) {
  // A ban time may be stored in seconds or in milliseconds, and its size tells which. Small values
  // are multiplied by 1000, up to 99'999'999'999 among these cases, while 1'700'000'000'000 passes
  // unchanged. Zero stays 0.
  struct Case {
    std::int64_t stored, sent;
  } cases[] = {{1'700'000'000, 1'700'000'000'000},
               {1'700'000'000'000, 1'700'000'000'000},
               {99'999'999'999, 99'999'999'999'000},
               {0, 0}};
  // A reference to the block shared with the state's client, so values stored here are the ones
  // the publisher reads.
  auto& shared = state_->client.shared();
  for (const auto& c : cases) {
    shared.global_ban_until_ms.store(c.stored);
    EXPECT_EQ(read_ban_state(state_->client).ban_until_ms, c.sent) << c.stored;
  }
  shared.global_ban_active.store(true);
  shared.global_ban_until_ms.store(1'700'000'000);
  shared.ip_restriction_active.store(true);
  shared.ip_restriction_message.set(std::string("IP not whitelisted"));
  publish(pass());
  const json doc = last_push();
  // The pushed document and the status document inside it repeat the shared keys, so this and
  // later tests run the same checks over both.
  for (const json* d : {&doc, &doc["miniState"]}) {
    EXPECT_EQ((*d)["banLiftTime"], 1'700'000'000'000);
    EXPECT_EQ((*d)["accountWebSocketBanUntil"], 1'700'000'000'000);
    EXPECT_EQ((*d)["isBanned"], true);
    EXPECT_EQ((*d)["ipRestricted"], true);
    EXPECT_EQ((*d)["ipRestrictionMessage"], "IP not whitelisted");
    EXPECT_TRUE((*d)["ipInfo"].is_null());
    // The count makes a key added to or lost from the ban status show up here.
    EXPECT_EQ((*d)["banStatus"].size(), 7u);
    EXPECT_EQ((*d)["banStatus"]["banLiftTime"], 1'700'000'000'000);
    EXPECT_EQ((*d)["banStatus"]["ipRestrictionActive"], true);
  }
}

// A rule is kept when its symbol is relevant: DOGE through the checked list, SOL through an
// opportunity, ETH without being listed. XRP is none of these and is dropped. Rules keep the key
// they were stored under, so "DOGE" stays short.
TEST_F(SupervisorStatusTest, PrecisionRulesOfTheRelevantSymbolsOnly) {
  set_assets(json::parse(R"({"checked":{"futures":["DOGEUSDT"]}})"));
  with(state_->precision_rules, [](auto& m) {
    m = {{"SOLUSDT", json{{"tickSize", 0.01}}},
         {"DOGE", json{{"tickSize", 0.00001}}},
         {"XRPUSDT", json{{"tickSize", 0.0001}}},
         {"ETHUSDT", json{{"tickSize", 0.01}}}};
  });
  with(state_->opportunities, [](auto& list) {
    records::OpportunitySignal s;
    // Lower case and without "USDT" on purpose: it must still match the rule stored as "SOLUSDT".
    s.symbol = "sol";
    s.score = 72.5;
    list = {s};
  });
  publish(pass());
  const json doc = last_push();
  for (const json* d : {&doc, &doc["miniState"]}) {
    std::vector<std::string> kept;
    for (const auto& [k, rule] : (*d)["assetPrecisions"].items()) kept.push_back(k);
    EXPECT_EQ(kept, (std::vector<std::string>{"DOGE", "ETHUSDT", "SOLUSDT"}));
  }
  EXPECT_EQ(doc["miniState"]["occasionOpportunities"][0]["combinedScore"], 73);
  // BTC is kept only because the views name it as relevant. The filter by itself adds no symbol,
  // and its empty result is an object, not null.
  EXPECT_EQ(filter_precision_rules({{"BTCUSDT", json::object()}}, {}, {}), json::object());
}

TEST_F(SupervisorStatusTest, ExecutedOrdersNullWithoutTradesAndNaNBalanceAsNull) {
  SupervisorPass p = pass();
  // JSON has no NaN, so an unknown balance has to go out as null in each place that repeats it.
  // The spot balance is a figure of its own and stays 0.
  p.balance = NAN;
  publish(p);
  json doc = last_push();
  for (const json* d : {&doc, &doc["miniState"]}) {
    EXPECT_TRUE((*d)["executedOrders"].is_null());
    EXPECT_TRUE((*d)["totalBalance"].is_null());
    EXPECT_TRUE((*d)["futuresMarginBalance"].is_null());
    for (const char* k : {"totalBalance", "futuresMarginBalance", "totalMarginBalance"}) {
      EXPECT_TRUE((*d)["balance"][k].is_null()) << k;
    }
    EXPECT_EQ((*d)["balance"].size(), 13u);
    EXPECT_EQ((*d)["spotBalance"], 0.0);
  }

  // With one trade the value changes from null to an object keyed by symbol, which tells "nothing
  // traded" apart from a list of orders.
  with(state_->trades_by_symbol, [](auto& m) { m["ETHUSDT"] = {trade("ETHUSDT", "BUY", true, 1, 3000, 5)}; });
  publish(pass());
  doc = last_push();
  for (const json* d : {&doc, &doc["miniState"]}) {
    ASSERT_TRUE((*d)["executedOrders"].is_object());
    EXPECT_EQ((*d)["executedOrders"].size(), 1u);
    EXPECT_EQ((*d)["executedOrders"]["ETHUSDT"][0]["price"], 3000.0);
  }
}

TEST_F(SupervisorStatusTest, KeyOrderAndTheKeysOfEachDocument) {
  publish(pass());
  const std::string text = last_push_text();
  const std::vector<std::string> outer = written_keys(text);
  // The inner document's keys in the order the pushed text holds them.
  const std::vector<std::string> inner_written =
      written_keys(nlohmann::ordered_json::parse(text)["miniState"].dump());

  // The keys must come out sorted in the text itself, in the outer and the inner document alike.
  for (const auto* keys : {&outer, &inner_written}) EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
  EXPECT_EQ(std::vector<std::string>(outer.begin(), outer.begin() + 6),
            (std::vector<std::string>{"accountWebSocketBanUntil", "activeController", "activePlatform",
                                      "assetPrecisions", "autoAlgoMode", "autoOrderEnabled"}));
  EXPECT_EQ(std::vector<std::string>(outer.end() - 4, outer.end()),
            (std::vector<std::string>{"tradingParams", "userCode", "vdsModeEnabled", "versionUpdateInfo"}));
  // "assetStats" exists only in the inner document and sorts before "autoAlgoMode", which pushes
  // "autoOrderEnabled" out of its first six.
  EXPECT_EQ(std::vector<std::string>(inner_written.begin(), inner_written.begin() + 6),
            (std::vector<std::string>{"accountWebSocketBanUntil", "activeController", "activePlatform",
                                      "assetPrecisions", "assetStats", "autoAlgoMode"}));
  EXPECT_EQ(std::vector<std::string>(inner_written.end() - 4, inner_written.end()),
            (std::vector<std::string>{"tradingParams", "userCode", "vdsModeEnabled", "versionUpdateInfo"}));

  // The keys of the status document alone stay inside "miniState".
  const json doc = json::parse(text);
  for (const char* k : {"assetStats", "checkedSymbols", "noncheckedSymbols", "tradedSymbols", "availableAssets",
                        "btcChange", "ethChange", "occasionThresholdLevel", "occasionOpportunities",
                        "occasionLastScanTime", "onchainData", "lastUpdated"}) {
    EXPECT_FALSE(doc.contains(k)) << k;
    EXPECT_TRUE(doc["miniState"].contains(k)) << k;
  }
  for (const char* k : {"miniState", "status", "deviceInfo", "timestamp"}) EXPECT_FALSE(doc["miniState"].contains(k));
  // 49 shared keys plus 4 make 53 outside, and plus the 12 listed above make 61 inside. A new
  // shared key raises both sums; a key for one document raises only that one.
  EXPECT_EQ(outer.size(), 49u + 4u);  // the shared keys and the push document's own
  EXPECT_EQ(inner_written.size(), 49u + 12u);
  EXPECT_EQ(doc["status"], "online");
  // The manual clock stands still during a publish, so the times can be compared exactly.
  EXPECT_EQ(doc["timestamp"], clock_->now_ms());
  EXPECT_EQ(doc["miniState"]["lastUpdated"], clock_->now_ms());
  // The same version text is expected in the heartbeat test, so a version change touches both
  // tests.
  EXPECT_EQ(doc["coreVersion"], "12.1.4");
  EXPECT_TRUE(doc["miniState"]["assetStats"].empty());  // no tickers in the pass: no market entries
}

// ---- The push, the heartbeat and the tray -------------------------------------------------

TEST_F(SupervisorStatusTest, PushAndHeartbeatReachTheCloud) {
  // The state's bot flag is on but the engine's algo is off, so the documents must say PAUSED
  // although the flag alone would suggest otherwise.
  state_->bot_active->store(true);
  state_->auto_order_enabled->store(true);
  engine_config(false, true);
  state_->last_filled_order_time->store(1700000000123);
  publish(pass());

  auto pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(pushes[0].path, "/api/sync");
  EXPECT_EQ(pushes[0].query, "op=push&deviceId=AB12CD&userCode=USR1");
  EXPECT_EQ(pushes[0].user_code, kUser);  // the device's credentials were accepted
  const json doc = pushes[0].json_body();
  for (const json* d : {&doc, &doc["miniState"]}) {
    EXPECT_EQ((*d)["botStatus"], "PAUSED");
    EXPECT_EQ((*d)["botActive"], false);
    EXPECT_EQ((*d)["autoAlgoMode"], false);
    EXPECT_EQ((*d)["autoOrderEnabled"], true);
    EXPECT_EQ((*d)["lastFilledOrderTime"], 1700000000123);
    EXPECT_EQ((*d)["hostType"], "LOCAL");
  }
  EXPECT_EQ(doc["deviceInfo"], json::parse(R"({"lang":"EN","platform":"desktop"})"));

  auto beats = cloud().heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].user_code, kUser);
  EXPECT_EQ(beats[0].host_type, "LOCAL");
  EXPECT_EQ(beats[0].status, "RUNNING");  // the automatic orders count for the heartbeat
  EXPECT_EQ(beats[0].device_id, kDevice);
  EXPECT_EQ(beats[0].version, "12.1.4");
  EXPECT_EQ(beats[0].core_version, "12.1.4");
  auto heartbeat_requests = cloud().requests(CloudOp::heartbeat);
  ASSERT_EQ(heartbeat_requests.size(), 1u);
  // The heartbeat sends its fields outside the body, which stays empty.
  EXPECT_TRUE(heartbeat_requests[0].body.empty());
  // The tray follows the algo alone: it shows "stopped" in the same pass whose heartbeat says
  // RUNNING.
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"stopped", "text:EN"}));

  // Both off: the heartbeat says PAUSED; the algo on: RUNNING and the tray running.
  state_->auto_order_enabled->store(false);
  publish(pass());
  engine_config(true, false);
  publish(pass());
  beats = cloud().heartbeats();
  // Three publishes at the same clock time give three heartbeats: a successful send puts no wait
  // before the next one.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[1].status, "PAUSED");
  EXPECT_EQ(beats[2].status, "RUNNING");
  EXPECT_EQ(last_push()["botStatus"], "RUNNING");
  EXPECT_EQ(tray_->calls.size(), 6u);
  // Each publish makes two tray calls, so index 4 is the running state of the third.
  EXPECT_EQ(tray_->calls[4], "running");
}

TEST_F(SupervisorStatusTest, ModeTextsInTheDocumentsAndTheHeartbeat) {
  struct Case {
    const char* mode;
    bool vds;
  } cases[] = {{"VDS", true}, {"vds", true}, {"Vds", true}, {"local", false}, {"vds ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SupervisorPass p = pass();
    // Only the pass's config is changed and the state still says "local", so the texts must be
    // taken from the pass.
    p.config.mode = c.mode;
    publish(p);
    const json doc = last_push();
    for (const json* d : {&doc, &doc["miniState"]}) {
      for (const char* k : {"hostType", "platform", "operatingMode"}) EXPECT_EQ((*d)[k], c.vds ? "VDS" : "LOCAL");
      EXPECT_EQ((*d)["activePlatform"], c.vds ? "VDS" : "PC");
      EXPECT_EQ((*d)["vdsModeEnabled"], c.vds);
      // The raw text is passed on as it was given, even where the other keys hold the normalised
      // form.
      EXPECT_EQ((*d)["mode"], c.mode);
    }
    EXPECT_EQ(doc["deviceInfo"]["platform"], c.vds ? "vds" : "desktop");
    EXPECT_EQ(cloud().heartbeats().back().host_type, c.vds ? "VDS" : "LOCAL");
  }
}

TEST_F(SupervisorStatusTest, CloudDownCostsALineAndTheHeartbeatStillGoes) {
  const std::string prefix = "⚠️  [SyncGateway] State push error: ";
  cloud().script_fault(CloudFault::dropped().on(CloudOp::push));
  ::testing::internal::CaptureStderr();
  publish(pass());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start of the line is compared, since the rest is the transport's own wording. The
  // newline count then shows that a single line was written.
  EXPECT_EQ(err.find(prefix + "Push request failed: "), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(cloud().heartbeats().size(), 1u);

  clock_->advance(4s);  // the next pass, after the pause
  // A different error text is written at once, although only 4 s have passed since the last line;
  // the once-a-minute limit holds for a repeated line.
  cloud().script_fault(CloudFault::status(503, "down").on(CloudOp::push));
  ::testing::internal::CaptureStderr();
  publish(pass());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, prefix + "Push API error (503 Service Unavailable): down\n");
  EXPECT_EQ(cloud().heartbeats().size(), 2u);

  // A failed heartbeat is silent.
  clock_->advance(4s);
  cloud().script_fault(CloudFault::status(500, "no").on(CloudOp::heartbeat));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  publish(pass());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Counts every heartbeat request, including the failed one, whereas heartbeats() lists those the
  // cloud accepted.
  EXPECT_EQ(cloud().requests(CloudOp::heartbeat).size(), 3u);
}

// A cloud that keeps failing the push: passes every 4 s, the push tried after pauses of 1, 2,
// 4, 8, 16, 32 s (the passes within a pause skip it), its line written once and then once a
// minute with the count; the heartbeat, answered, goes every pass.
TEST_F(SupervisorStatusTest, AFailingCloudPausesTheStatePushAndItsLineGoesOutOnceAMinute) {
  // Far more faults than the loop can use up, so the cloud keeps failing until clear_faults().
  cloud().script_fault(CloudFault::status(503, "down").on(CloudOp::push).times(1000));
  ::testing::internal::CaptureStderr();
  std::vector<int> tried_at;  // seconds
  for (int t = 0; t <= 68; t += 4) {
    const std::size_t before = cloud().request_count(CloudOp::push);
    publish(pass());
    if (cloud().request_count(CloudOp::push) > before) tried_at.push_back(t);
    clock_->advance(4s);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A push goes out at the first pass after its pause ends. The failure at 12 s is the fourth and
  // pauses 8 s, so 20 s is next; then 16 s lead to 36 and 32 s to 68.
  EXPECT_EQ(tried_at, (std::vector<int>{0, 4, 8, 12, 20, 36, 68}));
  EXPECT_EQ(cloud().heartbeats().size(), 18u);
  const std::string line = "⚠️  [SyncGateway] State push error: Push API error (503 Service Unavailable): down";
  // The first line goes out at 0 s. The next failure after a full minute is the one at 68 s, and
  // its count covers the six failures at 4, 8, 12, 20, 36 and 68 s.
  EXPECT_EQ(err, line + "\n" + line + " (repeated 6 times)\n");
  EXPECT_EQ(state_->state_push_pacing->push.failures_in_a_row(), 7u);

  // The cloud answers again: after the pause (60 s now), the next pass pushes and the pause
  // is over.
  cloud().clear_faults();
  // The loop leaves the clock at 72 s and the last failure was at 68 s, so its pause ends at 128
  // s. The clock now stands at 132 s.
  clock_->advance(60s);
  publish(pass());
  EXPECT_EQ(cloud().request_count(CloudOp::push), tried_at.size() + 1);
  EXPECT_EQ(state_->state_push_pacing->push.failures_in_a_row(), 0u);
  clock_->advance(4s);
  // One success clears the whole pause, so a pass only 4 s later pushes again.
  publish(pass());
  EXPECT_EQ(cloud().request_count(CloudOp::push), tried_at.size() + 2);
}

// A document the cloud refuses as too large is no outage: the next pass pushes again, and a
// failing heartbeat pauses the heartbeat alone.
TEST_F(SupervisorStatusTest, ARefusedDocumentDelaysNoPushAndTheHeartbeatPausesApart) {
  cloud().script_fault(CloudFault::status(413, "Request Entity Too Large").on(CloudOp::push).times(2));
  cloud().script_fault(CloudFault::status(503, "busy").on(CloudOp::heartbeat).times(2));
  ::testing::internal::CaptureStderr();
  // Passes run at 0, 1 and 2 s. Were the refusals counted as failures, the second would pause the
  // push for 2 s and the pass at 2 s would skip it.
  for (int pass_no = 0; pass_no < 3; ++pass_no) {
    publish(pass());
    clock_->advance(1s);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cloud().request_count(CloudOp::push), 3u);  // every pass: two refused, one taken
  // This lists the pushes the cloud accepted, while request_count also includes the refused ones.
  EXPECT_EQ(cloud().pushes(kDevice).size(), 1u);
  // The second refusal has the same text within a minute, so it writes no line of its own.
  EXPECT_EQ(err, "⚠️  [SyncGateway] State push error: Push API error (413 Payload Too Large): Request Entity Too Large\n");
  // The heartbeat: failed at 0 s (pause 1 s), failed at 1 s (pause 2 s), skipped at 2 s.
  EXPECT_EQ(cloud().request_count(CloudOp::heartbeat), 2u);
  // The clock moves from 3 s to 4 s, past the pause that ended at 3 s, so the third heartbeat goes
  // out and is answered.
  clock_->advance(1s);
  publish(pass());
  EXPECT_EQ(cloud().request_count(CloudOp::heartbeat), 3u);
  EXPECT_EQ(cloud().heartbeats().size(), 1u);
}

TEST_F(SupervisorStatusTest, CachedAcknowledgementsTravelWithThePush) {
  with(state_->command_acks, [](remote::CommandAckCache& cache) {
    // The keys are given unsorted on purpose; the comparison below is by content and does not
    // depend on their order.
    remote::record_ack(cache, "cmd-1", json::parse(R"({"ok":true,"success":true,"at":5})"));
  });
  publish(pass());
  const json doc = last_push();
  const json expected = json::parse(R"({"cmd-1":{"at":5,"ok":true,"success":true}})");
  EXPECT_EQ(doc["commandAcks"], expected);
  EXPECT_EQ(doc["miniState"]["commandAcks"], expected);
  // The cloud must also have read the acknowledgement out of the push and filed it under its
  // command id.
  auto acks = cloud().command_acks(kDevice);
  ASSERT_EQ(acks.count("cmd-1"), 1u);
  EXPECT_EQ(acks["cmd-1"]["ok"], true);
}

// While the push waits for the cloud, every member of the shared state is free.
TEST_F(SupervisorStatusTest, NoLockIsHeldWhileThePushWaits) {
  cloud().hold_requests(CloudOp::push);
  auto done = std::async(std::launch::async, [&] { publish(pass()); });
  // Once the cloud holds the request, the publisher has read the state and is waiting on the
  // network. Testing the locks earlier could catch it while it is still copying.
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  // The guard is a temporary, so a lock taken for the check is given back at once. Were one of
  // these held across the request, a slow cloud would block whatever else needs that member.
  auto is_free = [](const auto& slot) { return slot->try_lock().owns_lock(); };
  // These checks do not stop the test on failure, so the held request below is still released.
  // Leaving early would block, because a future from std::async waits for its task when it is
  // destroyed.
  EXPECT_TRUE(is_free(state_->config));
  EXPECT_TRUE(is_free(state_->assets));
  EXPECT_TRUE(is_free(state_->trading_params));
  EXPECT_TRUE(is_free(state_->open_orders));
  EXPECT_TRUE(is_free(state_->positions));
  EXPECT_TRUE(is_free(state_->balance_summary));
  EXPECT_TRUE(is_free(state_->last_balance));
  EXPECT_TRUE(is_free(state_->trades_by_symbol));
  EXPECT_TRUE(is_free(state_->precision_rules));
  EXPECT_TRUE(is_free(state_->language));
  EXPECT_TRUE(is_free(state_->command_acks));
  EXPECT_TRUE(is_free(state_->opportunities));
  EXPECT_TRUE(is_free(state_->onchain));
  EXPECT_TRUE(is_free(state_->version_info));
  EXPECT_TRUE(is_free(state_->active_panel));
  EXPECT_TRUE(record_->config.try_lock().owns_lock());
  EXPECT_TRUE(record_->symbol_freshness.try_lock().owns_lock());
  // This has to come before done.get(), which would otherwise wait for a push that is never
  // answered.
  cloud().release_requests();
  done.get();
  EXPECT_EQ(cloud().heartbeats().size(), 1u);
}

TEST_F(SupervisorStatusTest, WithoutAGatewayNothingIsSentAndTheTrayStillLearns) {
  // Without a gateway the publisher skips the push and the heartbeat but must still carry on to
  // the tray, which does not depend on the cloud.
  state_->sync_gateway = nullptr;
  publish(pass());
  EXPECT_EQ(cloud().request_count(CloudOp::push), 0u);
  EXPECT_EQ(cloud().request_count(CloudOp::heartbeat), 0u);
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"stopped", "text:EN"}));

  // The opposite case: a missing tray must not keep the push from going out.
  state_->tray = nullptr;  // a service: no tray
  state_->sync_gateway = *sync_gateway::create_sync_gateway();
  publish(pass());
  EXPECT_EQ(cloud().request_count(CloudOp::push), 1u);
}

}  // namespace core_supervisor_status_test
}  // namespace quorvel::core
