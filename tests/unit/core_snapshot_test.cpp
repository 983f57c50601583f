// The fast state snapshot: the golden document (keys in byte order), the balance guard, the
// position entries in real and paper mode, the active panel, and the push through the sync
// gateway to the cloud stand-in with at most one push in flight.

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/snapshot/active_panel.hpp"
#include "bin/core/snapshot/balance_guard.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "bin/core/snapshot/mini_state.hpp"
#include "json/writer.hpp"
#include "support/core_engine_double.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using records::FuturesSymbolPosition;
using testing::CloudFault;
using testing::CloudOp;
using testing::eventually;

constexpr std::int64_t kNow = runtime::ManualClock::kDefaultWallMs;

// The paper account's arithmetic as a recording: the summary and the estimates the test set.
class FakePaper final : public PaperAccount {
 public:
  struct MarginCall {
    std::string symbol;
    double long_qty, short_qty, price;
  };
  struct EstimateCall {
    std::string symbol;
    double long_qty, short_qty, price, wallet, other;
  };
  runtime::Task<records::FuturesAccountBalanceSummary> get_paper_account_summary(
      std::map<std::string, records::TickerSnapshot> prices) override {
    prices_seen = std::move(prices);
    co_return summary;
  }
  double calculate_maintenance_margin(const std::string& symbol, double long_qty, double short_qty,
                                      double price) const override {
    margin_calls.push_back(MarginCall{symbol, long_qty, short_qty, price});
    return margin_by_symbol.count(symbol) ? margin_by_symbol.at(symbol) : 0.0;
  }
  LiquidationPrices estimate_liquidation_prices(const std::string& symbol, double long_qty, double short_qty,
                                                double price, double wallet, double other) const override {
    estimate_calls.push_back(EstimateCall{symbol, long_qty, short_qty, price, wallet, other});
    return estimate;
  }
  std::shared_ptr<paper_trading::PaperTradingEngine> paper_trading_engine() const override { return nullptr; }

  records::FuturesAccountBalanceSummary summary;
  std::map<std::string, double> margin_by_symbol;
  LiquidationPrices estimate{111, 222, 333};
  std::map<std::string, records::TickerSnapshot> prices_seen;
  mutable std::vector<MarginCall> margin_calls;
  mutable std::vector<EstimateCall> estimate_calls;
};

FuturesSymbolPosition position(std::string symbol, double long_qty, double short_qty) {
  FuturesSymbolPosition p;
  p.symbol = std::move(symbol);
  p.long_qty = long_qty;
  p.short_qty = short_qty;
  return p;
}

TEST(BalanceGuard, TheThresholdsOfATransientDrop) {
  struct Case {
    double margin, wallet, last;
    double reported;
    std::optional<double> stored;
    bool rejected;
  } cases[] = {
      {200, 0, 1000, 1000, std::nullopt, true},
      {350, 0, 1000, 350, 350, false},
      {40, 0, 100, 100, std::nullopt, true},
      {20, 0, 40, 20, std::nullopt, false},   // below 50: reported, never the reference
      {10, 0, 40, 40, std::nullopt, true},    // 10 < 0.3 x 40
      {30, 0, 0, 30, std::nullopt, false},
      {0, 0, 80, 80, std::nullopt, true},
      {0, 0, 0, 0, std::nullopt, false},
      {0, 500, 1000, 500, 500, false},        // the wallet when the margin balance is 0
      {NAN, 60, 0, 60, 60, false},
  };
  for (const auto& c : cases) {
    BalanceDecision d = guard_balance(c.margin, c.wallet, c.last);
    EXPECT_EQ(d.reported, c.reported) << c.margin << " " << c.last;
    EXPECT_EQ(d.store, c.stored) << c.margin << " " << c.last;
    EXPECT_EQ(d.rejected, c.rejected) << c.margin << " " << c.last;
  }
}

TEST(SnapshotValues, BanEndNetPositionAndLiquidation) {
  EXPECT_EQ(ban_end_as_ms(1'700'000'000), 1'700'000'000'000);
  EXPECT_EQ(ban_end_as_ms(99'999'999'999), 99'999'999'999'000);
  EXPECT_EQ(ban_end_as_ms(1'700'000'000'000), 1'700'000'000'000);
  EXPECT_EQ(ban_end_as_ms(0), 0);

  EXPECT_EQ(margin_balance_as_reported(250, 1000), 1000);
  EXPECT_EQ(margin_balance_as_reported(300, 1000), 300);
  EXPECT_EQ(margin_balance_as_reported(0, 500), 500);

  // Without a ticker the larger side's entry price stands in for the live price.
  auto a = position("BTCUSDT", 2, 0);
  a.long_entry_price = 100;
  auto b = position("eth", 0, 3);
  b.short_entry_price = 10;
  auto c = position("SOLUSDT", 1, 1);
  const std::map<std::string, double> prices{{"ETHUSDT", 20}};
  EXPECT_EQ(net_position_notional({a, b, c}, prices), 2 * 100 - 3 * 20);
  EXPECT_EQ(net_position_notional({}, prices), 0);
}

// Entries of real positions, by the rules of the exchange's liquidation prices.
TEST(SnapshotValues, RealPositionEntries) {
  SnapshotInputs in;
  in.live_prices = {{"ETHUSDT", 3000}};

  auto cross = position("ETHUSDT", 0.5, 0);
  cross.liquidation_price = 900;
  auto hedge = position("ETHUSDT", 1, 1);
  hedge.liquidation_price = 1000;
  hedge.mark_price = 2990;
  auto isolated = hedge;
  isolated.margin_type = "ISOLATED";
  auto unpriced = position("DOGEUSDT", 0, 10);
  unpriced.mark_price = 0.2;

  in.positions = {cross, hedge, isolated, unpriced, position("XRPUSDT", 0, 0)};
  auto e = holding_entries(in, nullptr);
  ASSERT_EQ(e.size(), 6u);  // one, two, two, one, none
  struct Expected {
    bool long_side;
    double liq, long_liq, short_liq;
  } expected[] = {
      {true, 900, 900, 0},
      {true, 1000, 1000, 1000},  // hedged cross: every side shows the position's price
      {false, 1000, 1000, 1000},
      {true, 0, 0, 0},  // hedged isolated and flat: the sides show 0
      {false, 0, 0, 0},
      {false, 0, 0, 0},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].long_side, expected[i].long_side);
    EXPECT_EQ(e[i].liquidation_price, expected[i].liq);
    EXPECT_EQ(e[i].long_liquidation_price, expected[i].long_liq);
    EXPECT_EQ(e[i].short_liquidation_price, expected[i].short_liq);
    EXPECT_FALSE(e[i].paper);
  }
  EXPECT_EQ(e[3].margin_type, "ISOLATED");
  EXPECT_EQ(e[1].margin_type, "cross");
  EXPECT_EQ(e[1].net_position, 0.0);
  EXPECT_EQ(e[1].mark_price, 2990.0);
  EXPECT_EQ(e[1].live_price, e[2].live_price);
  EXPECT_EQ(e[0].mark_price, 3000.0);  // no mark price: the live one
  EXPECT_EQ(e[0].symbol, "ETH");
  EXPECT_EQ(e[5].symbol, "DOGE");
  EXPECT_EQ(e[5].live_price, 0.0);
  EXPECT_EQ(e[5].mark_price, 0.2);
  EXPECT_EQ(e[5].amount, 10.0);
  EXPECT_EQ(e[5].net_position, -10.0);
}

TEST(SnapshotValues, PaperPositionEntriesUseThePaperArithmetic) {
  FakePaper paper;
  paper.margin_by_symbol = {{"ETH", 30}, {"BTC", 50}};
  SnapshotInputs in;
  in.paper = true;
  in.live_prices = {{"ETHUSDT", 3000}, {"BTCUSDT", 60000}};
  in.reported_balance = 1000;
  in.figures.total_margin_balance = 900;
  auto eth = position("ETHUSDT", 1, 2);
  eth.margin_type = "isolated";  // paper positions are always cross
  in.positions = {eth, position("BTCUSDT", 0.1, 0), position("SOLUSDT", 5, 0)};
  auto e = holding_entries(in, &paper);
  ASSERT_EQ(e.size(), 4u);
  for (const auto& entry : e) {
    EXPECT_TRUE(entry.paper);
    EXPECT_EQ(entry.margin_type, "cross");
    EXPECT_EQ(entry.liquidation_price, 111.0);
    EXPECT_EQ(entry.long_liquidation_price, 222.0);
    EXPECT_EQ(entry.short_liquidation_price, 333.0);
  }
  // Each estimate deducts what the other priced positions hold; an unpriced one gets 0.
  ASSERT_EQ(paper.estimate_calls.size(), 3u);
  EXPECT_EQ(paper.estimate_calls[0].symbol, "ETH");
  EXPECT_EQ(paper.estimate_calls[0].wallet, 900);  // the margin balance as reported
  EXPECT_EQ(paper.estimate_calls[0].other, 50);
  EXPECT_EQ(paper.estimate_calls[1].other, 30);
  EXPECT_EQ(paper.estimate_calls[2].symbol, "SOL");
  EXPECT_EQ(paper.estimate_calls[2].price, 0);
  EXPECT_EQ(paper.estimate_calls[2].other, 80);
}

class SnapshotTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    binance::ExchangeSharedOptions exchange;
    exchange.clock = clock_;
    client_.emplace(binance::create_binance_client(binance::make_exchange_shared(exchange)));
    auto gateway = sync_gateway::create_sync_gateway();
    ASSERT_TRUE(gateway);
    CoreStateParts parts(*client_);
    parts.config.mode = "local";
    parts.config.device_id = kDevice;
    parts.config.user_code = kUser;
    parts.config.language = "TR";
    parts.sync_gateway = *gateway;
    parts.engine = engine_;
    parts.clock = clock_;
    parts.trading_params = json::parse(R"({"upperVolumeLimitPerOrder":50.0})");
    state_ = make_core_state(std::move(parts));
  }

  template <class T, class F>
  void with(const SharedLocked<T>& slot, F change) {
    auto guard = slot->try_lock();
    ASSERT_TRUE(guard.owns_lock());
    change(*guard);
  }
  void set_ticker(const std::string& symbol, double price) {
    records::TickerSnapshot t;
    t.symbol = symbol;
    t.price = price;
    state_->client->ticker_cache.with([&](auto& cache) { cache[symbol] = t; });
  }
  std::string text(std::optional<SnapshotFill> fill = std::nullopt) {
    auto in = run(collect_snapshot_inputs(state_, std::move(fill)));
    EXPECT_TRUE(in);
    return in ? serialize_fast_snapshot(*in, state_->paper_account.get()) : std::string();
  }
  json build(std::optional<SnapshotFill> fill = std::nullopt) { return json::parse(text(std::move(fill))); }

  // A state with one of everything.
  void fill_state() {
    records::FuturesOrder order;
    order.orderId = 700000000001;
    order.symbol = "BTCUSDT";
    order.side = "BUY";
    order.origQty = "0.002";
    order.executedQty = "0";
    order.price = "64000.0";
    order.time = 1700000000000;
    order.status = "NEW";
    order.type = "LIMIT";
    order.reduceOnly = false;
    order.positionSide = "BOTH";
    order.clientOrderId = "quor_algo_1";
    with(state_->open_orders, [&](auto& v) { v = {order}; });
    auto p = position("ETHUSDT", 0.5, 0);
    p.long_entry_price = 3000;
    p.liquidation_price = 2500;
    p.leverage = 20;
    p.margin_type = "cross";
    p.mark_price = 3100;
    with(state_->positions, [&](auto& v) { v = {p}; });
    with(state_->balance_summary, [&](records::FuturesAccountBalanceSummary& s) {
      s.total_wallet_balance = 1000;
      s.total_unrealized_profit = 50;
      s.total_margin_balance = 1050;
      s.available_balance = 900;
      s.total_initial_margin = 100;
      s.total_maint_margin = 10;
      s.total_cross_wallet_balance = 1000;
      s.total_cross_un_pnl = 50;
      records::FuturesQuoteAssetBalance usdt;
      usdt.wallet_balance = 1000;
      usdt.margin_balance = 1050;
      usdt.available_balance = 900;
      usdt.margin_available = true;
      s.quote_balances = {{"USDT", usdt}};
    });
    with(state_->precision_rules, [&](auto& m) {
      m = {{"BTCUSDT", json::parse(R"({"pricePrecision":1,"quantityPrecision":3})")}};
    });
    with(state_->pwa_last_seen, [&](auto& v) { v = clock_->monotonic(); });
    with(state_->harvest_baseline_balance, [&](auto& v) { v = 900.5; });
    with(state_->last_harvest, [&](auto& v) {
      HarvestRecord r;
      r.replenished = true;
      v = r;
    });
    state_->last_harvest_time->store(1699999990000);
    state_->bot_active->store(true);
    set_ticker("ETHUSDT", 3100.5);
    auto& shared = state_->client.shared();
    shared.ip_restriction_active.store(true);
    shared.ip_restriction_message.set(std::string("IP not whitelisted"));
    shared.ip_restriction_info.set(json::parse(R"({"newIp":"1.2.3.4","oldIp":"Unknown"})"));
  }

  SnapshotFill eth_fill(std::uint64_t time_ms) {
    SnapshotFill f;
    f.symbol = "ETHUSDT";
    f.trade.symbol = "ETHUSDT";
    f.trade.order_id = 42;
    f.trade.side = "BUY";
    f.trade.quantity = 0.5;
    f.trade.price = 3000;
    f.trade.time = time_ms;
    f.time_ms = time_ms;
    return f;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<testing::FakeCoreEngine> engine_ = std::make_shared<testing::FakeCoreEngine>();
  std::optional<binance::BinanceClient> client_;
  std::shared_ptr<CoreState> state_;
};

TEST_F(SnapshotTest, GoldenDocument) {
  fill_state();
  const std::string written = text(eth_fill(1700000000400));
  const json doc = json::parse(written);
  // Keys in byte order at every level ("liquidationPrice" before "liquidation_price",
  // "ipRestricted" before "ipRestrictionActive"); the inner document repeats the state.
  const std::string golden =
      R"({"accountWebSocketBanUntil":0,"activeController":"PWA","activePlatform":"LOCAL","assetPrecisions":{"BTCUSDT":{"pricePrecision":1,)"
      R"("quantityPrecision":3}},"autoAlgoMode":true,"autoOrderEnabled":false,"balance":{"availableBalance":900.0,)"
      R"("futuresMarginBalance":1050.0,"multiAssetsMargin":false,"quoteBalances":{"USDT":{"available_balance":900.0,)"
      R"("initial_margin":0.0,"margin_available":true,"margin_balance":1050.0,"max_withdraw_amount":0.0,"wallet_balance":1000.0}},)"
      R"("totalBalance":1050.0,"totalCrossUnPnl":50.0,"totalCrossWalletBalance":1000.0,"totalInitialMargin":100.0,)"
      R"("totalMaintMargin":10.0,"totalMarginBalance":1050.0,"totalUnrealizedProfit":50.0,"totalWalletBalance":1000.0},)"
      R"("banLiftTime":0,"banStatus":{"accountWebSocketBanUntil":0,"banLiftTime":0,"ipInfo":{"newIp":"1.2.3.4",)"
      R"("oldIp":"Unknown"},"ipRestricted":true,"ipRestrictionActive":true,"ipRestrictionMessage":"IP not whitelisted",)"
      R"("isBanned":false},"botActive":true,"botStatus":"RUNNING","coreLive":true,"coreVersion":"12.1.4",)"
      R"("deviceId":"AB12CD","deviceInfo":{"lang":"TR","platform":"desktop"},"executedOrders":{"ETH":[{"commission":0.0,)"
      R"("commission_asset":"","is_buyer":false,"is_maker":false,"order_id":42,"position_side":null,"price":3000.0,)"
      R"("quantity":0.5,"quote_qty":0.0,"side":"BUY","symbol":"ETHUSDT","time":1700000000400,"trade_count":0}],)"
      R"("ETHUSDT":[{"commission":0.0,"commission_asset":"","is_buyer":false,"is_maker":false,"order_id":42,)"
      R"("position_side":null,"price":3000.0,"quantity":0.5,"quote_qty":0.0,"side":"BUY","symbol":"ETHUSDT",)"
      R"("time":1700000000400,"trade_count":0}]},"futuresAvailableBalance":900.0,"futuresMarginBalance":1050.0,)"
      R"("futuresQuoteBalances":{"USDT":{"available_balance":900.0,"initial_margin":0.0,"margin_available":true,)"
      R"("margin_balance":1050.0,"max_withdraw_amount":0.0,"wallet_balance":1000.0}},"harvestBaselineBalance":900.5,)"
      R"("hostType":"LOCAL","ipInfo":{"newIp":"1.2.3.4","oldIp":"Unknown"},"ipRestricted":true,"ipRestrictionActive":true,)"
      R"("ipRestrictionMessage":"IP not whitelisted","isBanned":false,"isHarvestReplenished":true,"isPaperTrading":false,)"
      R"("lang":"TR","language":"TR","lastFilledOrderTime":1700000000400,"lastHarvestTime":1699999990000,)"
      R"("miniState":{"accountWebSocketBanUntil":0,"activeController":"PWA","activePlatform":"LOCAL","assetPrecisions":{"BTCUSDT":{"pricePrecision":1,)"
      R"("quantityPrecision":3}},"autoAlgoMode":true,"autoOrderEnabled":false,"balance":{"availableBalance":900.0,)"
      R"("futuresMarginBalance":1050.0,"multiAssetsMargin":false,"quoteBalances":{"USDT":{"available_balance":900.0,)"
      R"("initial_margin":0.0,"margin_available":true,"margin_balance":1050.0,"max_withdraw_amount":0.0,"wallet_balance":1000.0}},)"
      R"("totalBalance":1050.0,"totalCrossUnPnl":50.0,"totalCrossWalletBalance":1000.0,"totalInitialMargin":100.0,)"
      R"("totalMaintMargin":10.0,"totalMarginBalance":1050.0,"totalUnrealizedProfit":50.0,"totalWalletBalance":1000.0},)"
      R"("banLiftTime":0,"banStatus":{"accountWebSocketBanUntil":0,"banLiftTime":0,"ipInfo":{"newIp":"1.2.3.4",)"
      R"("oldIp":"Unknown"},"ipRestricted":true,"ipRestrictionActive":true,"ipRestrictionMessage":"IP not whitelisted",)"
      R"("isBanned":false},"botActive":true,"botStatus":"RUNNING","coreLive":true,"coreVersion":"12.1.4",)"
      R"("executedOrders":{"ETH":[{"commission":0.0,"commission_asset":"","is_buyer":false,"is_maker":false,)"
      R"("order_id":42,"position_side":null,"price":3000.0,"quantity":0.5,"quote_qty":0.0,"side":"BUY","symbol":"ETHUSDT",)"
      R"("time":1700000000400,"trade_count":0}],"ETHUSDT":[{"commission":0.0,"commission_asset":"","is_buyer":false,)"
      R"("is_maker":false,"order_id":42,"position_side":null,"price":3000.0,"quantity":0.5,"quote_qty":0.0,)"
      R"("side":"BUY","symbol":"ETHUSDT","time":1700000000400,"trade_count":0}]},"futuresAvailableBalance":900.0,)"
      R"("futuresMarginBalance":1050.0,"futuresQuoteBalances":{"USDT":{"available_balance":900.0,"initial_margin":0.0,)"
      R"("margin_available":true,"margin_balance":1050.0,"max_withdraw_amount":0.0,"wallet_balance":1000.0}},)"
      R"("hostType":"LOCAL","ipInfo":{"newIp":"1.2.3.4","oldIp":"Unknown"},"ipRestricted":true,"ipRestrictionActive":true,)"
      R"("ipRestrictionMessage":"IP not whitelisted","isBanned":false,"isPaperTrading":false,"lang":"TR",)"
      R"("language":"TR","lastFilledOrderTime":1700000000400,"mode":"local","multiAssetsMargin":false,"netPosition":1550.25,)"
      R"("operatingMode":"LOCAL","orders":[{"avgPrice":null,"clientOrderId":"quor_algo_1","closePosition":null,)"
      R"("cumQuote":null,"executedQty":"0","orderId":700000000001,"origQty":"0.002","positionSide":"BOTH",)"
      R"("price":"64000.0","reduceOnly":false,"side":"BUY","status":"NEW","symbol":"BTCUSDT","time":1700000000000,)"
      R"("type":"LIMIT"}],"paperTradingMode":false,"platform":"LOCAL","portfolioHoldings":[{"amount":0.5,)"
      R"("entryPrice":3000.0,"leverage":20,"liqSource":"binance_v2","liquidationPrice":2500.0,"liquidation_price":2500.0,)"
      R"("livePrice":3100.5,"longLiquidationPrice":2500.0,"marginType":"cross","markPrice":3100.0,"market":"futures",)"
      R"("netPos":0.5,"netPosition":0.5,"shortLiquidationPrice":0.0,"symbol":"ETH","type":"long"}],"serviceStopped":false,)"
      R"("status":"online","totalBalance":1050.0,"totalPendingOrders":1,"trackedAssets":{"checked":{"futures":[],)"
      R"("spot":[]},"nonchecked":{"futures":[],"spot":[]},"traded":{"futures":[],"spot":[]}},"tradingParams":{"upperVolumeLimitPerOrder":50.0},)"
      R"("userCode":"USR1","vdsModeEnabled":false},"mode":"local","multiAssetsMargin":false,"netPosition":1550.25,)"
      R"("operatingMode":"LOCAL","orders":[{"avgPrice":null,"clientOrderId":"quor_algo_1","closePosition":null,)"
      R"("cumQuote":null,"executedQty":"0","orderId":700000000001,"origQty":"0.002","positionSide":"BOTH",)"
      R"("price":"64000.0","reduceOnly":false,"side":"BUY","status":"NEW","symbol":"BTCUSDT","time":1700000000000,)"
      R"("type":"LIMIT"}],"paperTradingMode":false,"platform":"LOCAL","portfolioHoldings":[{"amount":0.5,)"
      R"("entryPrice":3000.0,"leverage":20,"liqSource":"binance_v2","liquidationPrice":2500.0,"liquidation_price":2500.0,)"
      R"("livePrice":3100.5,"longLiquidationPrice":2500.0,"marginType":"cross","markPrice":3100.0,"market":"futures",)"
      R"("netPos":0.5,"netPosition":0.5,"shortLiquidationPrice":0.0,"symbol":"ETH","type":"long"}],"serviceStopped":false,)"
      R"("status":"online","timestamp":1700000000000,"totalBalance":1050.0,"totalPendingOrders":1,"trackedAssets":{"checked":{"futures":[],)"
      R"("spot":[]},"nonchecked":{"futures":[],"spot":[]},"traded":{"futures":[],"spot":[]}},"tradingParams":{"upperVolumeLimitPerOrder":50.0},)"
      R"("userCode":"USR1","vdsModeEnabled":false})";
  EXPECT_EQ(written, golden);
  EXPECT_EQ(quorvel::json::to_text(doc), golden);  // what a JSON writer makes of the same value

  // 48 keys and the fill's two; the inner document is the outer one without seven keys.
  EXPECT_EQ(doc.size(), 50u);
  json outer_without = doc;
  for (const char* key : {"deviceId", "deviceInfo", "harvestBaselineBalance", "isHarvestReplenished",
                          "lastHarvestTime", "miniState", "timestamp"}) {
    outer_without.erase(key);
  }
  EXPECT_EQ(doc["miniState"], outer_without);

  // The balance guard stored the balance as the new reference.
  EXPECT_EQ(*state_->last_balance->try_lock(), 1050.0);
}

TEST_F(SnapshotTest, EdgesOfTheDocument) {
  // No positions, no fill time: an empty list, a zero net position, no fill block.
  json doc = build(eth_fill(0));
  EXPECT_EQ(doc["portfolioHoldings"], json::array());
  EXPECT_EQ(doc["netPosition"], 0.0);
  EXPECT_FALSE(doc.contains("executedOrders"));
  EXPECT_FALSE(doc["miniState"].contains("lastFilledOrderTime"));
  EXPECT_EQ(doc["harvestBaselineBalance"], nullptr);
  EXPECT_EQ(doc["isHarvestReplenished"], false);
  EXPECT_EQ(doc["activeController"], "");
  EXPECT_EQ(doc.size(), 48u);
  EXPECT_EQ(doc["miniState"].size(), 41u);

  // A symbol that stays the same without its USDT gives one member.
  SnapshotFill plain = eth_fill(5);
  plain.symbol = "ETH";
  doc = build(plain);
  EXPECT_EQ(doc["executedOrders"].size(), 1u);
  EXPECT_TRUE(doc["executedOrders"].contains("ETH"));

  // Ban end in seconds goes out as milliseconds; a balance that is not a number as null.
  state_->client.shared().global_ban_active.store(true);
  state_->client.shared().global_ban_until_ms.store(1'700'000'000);
  with(state_->balance_summary, [](auto& s) { s.total_unrealized_profit = std::nan(""); });
  doc = build();
  EXPECT_EQ(doc["banLiftTime"], 1'700'000'000'000);
  EXPECT_EQ(doc["banStatus"]["accountWebSocketBanUntil"], 1'700'000'000'000);
  EXPECT_EQ(doc["isBanned"], true);
  EXPECT_EQ(doc["balance"]["totalUnrealizedProfit"], nullptr);
  EXPECT_EQ(doc["ipInfo"], nullptr);
  EXPECT_EQ(doc["ipRestrictionMessage"], nullptr);

  // Texts from outside are escaped wherever they stand; the text is canonical JSON.
  with(state_->precision_rules, [](auto& m) { m = {{"ODD\"SYM", json({{"tick", "0.1"}})}}; });
  records::FuturesOrder odd;
  odd.symbol = "A\\B";
  odd.clientOrderId = "line\nbreak";
  with(state_->open_orders, [&](auto& v) { v = {odd}; });
  const std::string written = text();
  EXPECT_EQ(quorvel::json::to_text(json::parse(written)), written);
  EXPECT_EQ(json::parse(written)["assetPrecisions"].begin().key(), "ODD\"SYM");
  EXPECT_EQ(json::parse(written)["orders"][0]["clientOrderId"], "line\nbreak");

  // Every spelling of vds; the mode text itself is kept.
  for (const char* mode : {"VDS", "Vds", "vds"}) {
    with(state_->config, [&](CoreConfig& c) { c.mode = mode; });
    doc = build();
    EXPECT_EQ(doc["mode"], mode);
    EXPECT_EQ(doc["activePlatform"], "VDS");
    EXPECT_EQ(doc["hostType"], "VDS");
    EXPECT_EQ(doc["platform"], "VDS");
    EXPECT_EQ(doc["operatingMode"], "VDS");
    EXPECT_EQ(doc["vdsModeEnabled"], true);
    EXPECT_EQ(doc["deviceInfo"]["platform"], "vds");
  }
}

TEST_F(SnapshotTest, TransientDropsReportTheLastValidBalance) {
  struct Case {
    double margin, wallet, last;
    double total, margin_shown;
    const char* warning;  // empty: none
  } cases[] = {
      {250, 1000, 1000, 1000, 1000, "(250.00 vs valid 1000.00)"},
      {0, 500, 0, 500, 500, ""},
      {0, 0, 80, 80, 80, "(0.00 vs valid 80.00)"},
      {350, 0, 1000, 350, 350, ""},
  };
  for (const auto& c : cases) {
    with(state_->last_balance, [&](double& v) { v = c.last; });
    with(state_->balance_summary, [&](auto& s) {
      s.total_margin_balance = c.margin;
      s.total_wallet_balance = c.wallet;
    });
    log::Capture capture;
    json doc = build();
    EXPECT_EQ(doc["totalBalance"], c.total) << c.margin;
    EXPECT_EQ(doc["futuresMarginBalance"], c.margin_shown) << c.margin;
    EXPECT_EQ(doc["balance"]["totalMarginBalance"], c.margin_shown) << c.margin;
    const std::string line = std::string("🛡️ [PushFastSnapshot] Transient balance drop rejected ") + c.warning +
                             ". Preserving last known valid balance.";
    EXPECT_EQ(capture.contains(line), *c.warning != 0) << c.margin;
  }
}

TEST_F(SnapshotTest, PaperModeTakesThePaperAccountsFigures) {
  auto paper = std::make_shared<FakePaper>();
  paper->summary.total_margin_balance = 1000;
  paper->summary.total_wallet_balance = 990;
  paper->summary.available_balance = 700;
  state_->paper_account = paper;
  with(state_->config, [](CoreConfig& c) { c.paper = true; });
  with(state_->balance_summary, [](auto& s) { s.total_margin_balance = 5; });  // not used
  with(state_->positions, [](auto& v) { v = {position("BTCUSDT", 0.1, 0)}; });
  set_ticker("BTCUSDT", 60000);
  set_ticker("ETHUSDT", 3000);
  json doc = build();
  EXPECT_EQ(paper->prices_seen.size(), 2u);
  EXPECT_EQ(doc["totalBalance"], 1000.0);
  EXPECT_EQ(doc["futuresAvailableBalance"], 700.0);
  EXPECT_EQ(doc["isPaperTrading"], true);
  EXPECT_EQ(doc["paperTradingMode"], true);
  ASSERT_EQ(doc["portfolioHoldings"].size(), 1u);
  EXPECT_EQ(doc["portfolioHoldings"][0]["liqSource"], "paper_cross_v2");
  EXPECT_EQ(doc["portfolioHoldings"][0]["livePrice"], 60000.0);
  ASSERT_EQ(paper->estimate_calls.size(), 1u);
  EXPECT_EQ(paper->estimate_calls[0].wallet, 1000);
}

TEST_F(SnapshotTest, ActivePanelFromTheLastSeenInstants) {
  struct Case {
    std::optional<std::chrono::milliseconds> pwa, desktop;  // how long ago
    const char* panel;
  } cases[] = {
      {10s, 10s, "PWA"},
      {std::nullopt, 29900ms, "DESKTOP"},
      {std::nullopt, 30s, ""},
      {-5s, std::nullopt, "PWA"},  // an instant after now counts as now
      {std::nullopt, std::nullopt, ""},
  };
  const auto now = clock_->monotonic();
  for (const auto& c : cases) {
    with(state_->pwa_last_seen, [&](auto& v) { v = c.pwa ? std::optional(now - *c.pwa) : std::nullopt; });
    with(state_->desktop_last_seen,
         [&](auto& v) { v = c.desktop ? std::optional(now - *c.desktop) : std::nullopt; });
    EXPECT_EQ(run(detect_active_panel(state_)), c.panel);
    EXPECT_EQ(*state_->active_panel->try_lock(), c.panel);
  }

  // A change prints one line; the same state again prints nothing.
  with(state_->desktop_last_seen, [&](auto& v) { v = now; });
  ::testing::internal::CaptureStdout();
  run(detect_active_panel(state_));
  run(detect_active_panel(state_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "🎯 [Core Panel Detector] Active panel state change: '' -> 'DESKTOP' (pwa_active=false, "
            "desktop_active=true)\n");
}

class PushTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    // Any price read that went to the exchange would reach the stand-in and be logged.
    env_.set("QUORVEL_BINANCE_FUTURES_REST_HOST", "127.0.0.1:" + std::to_string(cloud().port()));
  }
  bool idle() {
    return eventually([&] {
      auto s = state_->snapshot_pusher->stats();
      return !s.in_flight && s.pushed > 0;
    });
  }
  void set_sequence(int i) {
    with(state_->trading_params, [&](json& p) { p = json({{"seq", i}}); });
  }
};

TEST_F(PushTest, PushesTheSnapshotUnderTheDevice) {
  fill_state();
  ::testing::internal::CaptureStdout();
  run(push_fast_snapshot(state_, eth_fill(1700000000400)));
  ASSERT_TRUE(idle());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🚀 [SyncGateway] Fast fill telemetry pushed immediately to Central Gateway/PWA for ETHUSDT\n"),
            std::string::npos);
  auto pushed = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].query, "op=push&deviceId=AB12CD&userCode=USR1");
  EXPECT_EQ(pushed[0].json_body()["lastFilledOrderTime"], 1700000000400);
  EXPECT_EQ(cloud().request_count(CloudOp::unknown), 0u);  // no ticker read at the exchange

  // A push without a fill prints nothing; a failed push says why on standard error.
  ::testing::internal::CaptureStdout();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return state_->snapshot_pusher->stats().pushed == 2; }));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  cloud().script_fault(CloudFault::status(503, "down").on(CloudOp::push));
  ::testing::internal::CaptureStderr();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return state_->snapshot_pusher->stats().pushed == 3; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "⚠️ [SyncGateway] Fast telemetry push error: Push API error (503 Service Unavailable): down\n");
  EXPECT_EQ(state_->snapshot_pusher->stats().failed, 1u);
}

TEST_F(PushTest, NoDeviceIdNoSnapshot) {
  with(state_->config, [](CoreConfig& c) { c.device_id.clear(); });
  with(state_->last_balance, [](double& v) { v = 500; });
  run(push_fast_snapshot(state_));
  EXPECT_EQ(state_->snapshot_pusher->stats().submitted, 0u);
  EXPECT_EQ(*state_->last_balance->try_lock(), 500.0);  // the guard did not run either
  EXPECT_EQ(cloud().request_count(CloudOp::push), 0u);
}

// A burst of 1,000 snapshots while the first push is held up: the stand-in sees that first
// push and then the newest snapshot only.
TEST_F(PushTest, ABurstCoalescesIntoTheNewestSnapshot) {
  cloud().hold_requests(CloudOp::push);
  for (int i = 0; i < 1000; ++i) {
    set_sequence(i);
    run(push_fast_snapshot(state_));
  }
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  EXPECT_TRUE(state_->snapshot_pusher->stats().in_flight);
  cloud().release_requests();
  ASSERT_TRUE(idle());
  auto docs = cloud().pushes(kDevice);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["tradingParams"]["seq"], 0);
  EXPECT_EQ(docs[1]["tradingParams"]["seq"], 999);
  auto stats = state_->snapshot_pusher->stats();
  EXPECT_EQ(stats.submitted, 1000u);
  EXPECT_EQ(stats.coalesced, 998u);
  EXPECT_EQ(stats.pushed, 2u);
}

// Snapshots from many tasks at once: each is sent, coalesced or dropped as older, and the
// last one to reach the stand-in carries the newest state.
TEST_F(PushTest, ConcurrentSnapshotsNeverGoOutOfOrder) {
  std::atomic<int> next{0};
  auto burst = [&]() -> runtime::Task<void> {
    for (int k = 0; k < 125; ++k) {
      {
        auto params = co_await state_->trading_params->lock();
        *params = json({{"seq", next.fetch_add(1)}});
      }
      co_await push_fast_snapshot(state_);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { rt().block_on(burst()); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(idle());
  auto docs = cloud().pushes(kDevice);
  ASSERT_GE(docs.size(), 1u);
  EXPECT_LT(docs.size(), 1000u);
  // The snapshot that started last saw the last change, and it is the one that went last.
  EXPECT_EQ(docs.back()["tradingParams"]["seq"], 999);
  auto stats = state_->snapshot_pusher->stats();
  EXPECT_EQ(stats.submitted, 1000u);
  EXPECT_EQ(stats.pushed, docs.size());
  EXPECT_EQ(stats.pushed + stats.coalesced + stats.stale, 1000u);
}

// A snapshot whose state copy began before one already handed over is not sent, but its
// fill reaches the cloud: with the snapshot waiting when there is one, else with a fresh
// snapshot taken at once (the manual clock never moves: no pause, no wait for a next one).
TEST_F(PushTest, AnOlderSnapshotIsDroppedAndItsFillCarriedAtOnce) {
  auto pusher = state_->snapshot_pusher;
  auto inputs = [&](int seq) {
    SnapshotInputs in = *run(collect_snapshot_inputs(state_, std::nullopt));
    in.trading_params = json({{"seq", seq}});
    return in;
  };
  set_sequence(3);  // the state a fresh snapshot copies
  auto ex = rt().executor();
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "the newer push still in flight" : "the newer push done");
    cloud().clear_requests();
    const auto before = pusher->stats();
    const auto older = pusher->take_ticket();
    const auto newer = pusher->take_ticket();
    if (in_flight) cloud().hold_requests(CloudOp::push);
    pusher->submit(ex, newer, inputs(2));
    if (in_flight) {
      ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == before.pushed + 1 && !pusher->stats().in_flight; }));
    }
    SnapshotInputs stale = inputs(1);
    stale.fills = {eth_fill(77)};
    ::testing::internal::CaptureStdout();
    pusher->submit(ex, older, stale);
    if (in_flight) {
      // The fresh snapshot waits behind the push in flight, with the fill.
      ASSERT_TRUE(eventually([&] { return pusher->stats().submitted == before.submitted + 3; }));
      cloud().release_requests();
    }
    ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == before.pushed + 2 && !pusher->stats().in_flight; }));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("for ETHUSDT"), std::string::npos);
    auto after = pusher->stats();
    EXPECT_EQ(after.stale, before.stale + 1);
    EXPECT_EQ(after.refreshed, before.refreshed + 1);
    auto docs = cloud().pushes(kDevice);
    ASSERT_GE(docs.size(), 2u);
    const json& first = docs[docs.size() - 2];
    const json& carried = docs.back();
    EXPECT_EQ(first["tradingParams"]["seq"], 2);
    EXPECT_FALSE(first.contains("lastFilledOrderTime"));
    EXPECT_EQ(carried["tradingParams"]["seq"], 3);
    EXPECT_EQ(carried["lastFilledOrderTime"], 77);
    EXPECT_EQ(carried["miniState"]["lastFilledOrderTime"], 77);
    EXPECT_EQ(carried["executedOrders"]["ETH"][0]["order_id"], 42);
    EXPECT_EQ(clock_->sleepers(), 0u);
  }

  // With a snapshot waiting, the fill goes with it: no fresh one.
  cloud().hold_requests(CloudOp::push);
  const auto before = pusher->stats();
  const auto older = pusher->take_ticket();
  pusher->submit(ex, pusher->take_ticket(), inputs(4));
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  pusher->submit(ex, pusher->take_ticket(), inputs(5));
  SnapshotInputs stale = inputs(1);
  stale.fills = {eth_fill(88)};
  pusher->submit(ex, older, stale);
  cloud().release_requests();
  ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == before.pushed + 2 && !pusher->stats().in_flight; }));
  EXPECT_EQ(pusher->stats().refreshed, before.refreshed);
  auto docs = cloud().pushes(kDevice);
  EXPECT_EQ(docs.back()["tradingParams"]["seq"], 5);
  EXPECT_EQ(docs.back()["lastFilledOrderTime"], 88);
}

// A failing cloud: the next push waits 1 s, then 2, 4 ... up to 60 s (on the core's clock),
// and the identical failure line is written once a minute with its count. A success ends
// the pause.
TEST_F(PushTest, FailedPushesBackOffAndTheirLineIsWrittenOnceAMinute) {
  auto pusher = state_->snapshot_pusher;
  const std::string body(1000, 'x');
  cloud().script_fault(CloudFault::status(503, body).on(CloudOp::push).times(100));
  ::testing::internal::CaptureStderr();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return pusher->stats().failed == 1 && !pusher->stats().in_flight; }));
  std::size_t pushes = 1;
  for (int pause_s : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(pause_s);
    const auto pause = std::chrono::seconds(pause_s);
    run(push_fast_snapshot(state_));  // waits out the pause
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(clock_->next_deadline(), clock_->monotonic() + pause);
    clock_->advance(pause - 1ms);
    EXPECT_EQ(cloud().request_count(CloudOp::push), pushes);
    clock_->advance(1ms);
    ++pushes;
    ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == pushes && !pusher->stats().in_flight; }));
    EXPECT_EQ(cloud().request_count(CloudOp::push), pushes);
    EXPECT_EQ(pusher->stats().failures_in_a_row, pushes);
  }
  // Pushes at 0, 1, 3, 7, 15, 31, 63, 123, 183 s: written at 0, at 63 for six, at 123, at 183.
  const std::string line = "⚠️ [SyncGateway] Fast telemetry push error: Push API error (503 Service Unavailable): " +
                           std::string(200, 'x') + "…";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            line + "\n" + line + " (repeated 6 times)\n" + line + "\n" + line + "\n");

  // The cloud is back: the waiting snapshot goes after its pause, the next one at once.
  cloud().clear_faults();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(60s);
  ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == pushes + 1 && !pusher->stats().in_flight; }));
  EXPECT_EQ(pusher->stats().failures_in_a_row, 0u);
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == pushes + 2 && !pusher->stats().in_flight; }));
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// A snapshot the cloud refuses as too large is no outage: the next one goes at once.
TEST_F(PushTest, ARefusedDocumentCostsTheNextSnapshotNoPause) {
  auto pusher = state_->snapshot_pusher;
  cloud().script_fault(CloudFault::status(413, "Request Entity Too Large").on(CloudOp::push));
  ::testing::internal::CaptureStderr();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == 1 && !pusher->stats().in_flight; }));
  EXPECT_EQ(pusher->stats().failed, 1u);
  EXPECT_EQ(pusher->stats().failures_in_a_row, 0u);
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return pusher->stats().pushed == 2 && !pusher->stats().in_flight; }));
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(cloud().pushes(kDevice).size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "⚠️ [SyncGateway] Fast telemetry push error: Push API error (413 Payload Too Large): Request Entity Too "
            "Large\n");
}

TEST(PushBackoff, DoublesFromOneSecondUpTo60) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, 4},  {6, 32},
                                                 {7, 60}, {8, 60}, {64, 60}, {~0ull, 60}};
  for (const auto& [failures, seconds] : cases) EXPECT_EQ(push_backoff(failures), std::chrono::seconds(seconds)) << failures;
}

// The stop: what is in flight and what waits go out (a back-off pause cut short), then the
// pusher refuses every later snapshot.
TEST_F(PushTest, TheStopDrainsThePusherAndRefusesLaterSnapshots) {
  auto pusher = state_->snapshot_pusher;
  cloud().script_fault(CloudFault::status(503, "down").on(CloudOp::push));
  ::testing::internal::CaptureStderr();
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return pusher->stats().failed == 1 && !pusher->stats().in_flight; }));
  cloud().hold_requests(CloudOp::push);
  set_sequence(1);
  run(push_fast_snapshot(state_));  // waits out its pause
  ASSERT_TRUE(clock_->wait_for_sleepers(1));

  auto stopped = std::async(std::launch::async, [&] { return rt().block_on(pusher->stop_and_drain(1h)); });
  // The pause is cut short: the push goes out without the clock moving.
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  set_sequence(2);
  run(push_fast_snapshot(state_));  // refused: the stop has begun
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  cloud().release_requests();
  ASSERT_TRUE(stopped.get());
  (void)::testing::internal::GetCapturedStderr();

  auto stats = pusher->stats();
  EXPECT_TRUE(stats.stopped);
  EXPECT_FALSE(stats.in_flight);
  EXPECT_EQ(stats.refused, 1u);
  auto docs = cloud().pushes(kDevice);
  ASSERT_EQ(docs.size(), 1u);  // the failed one was not stored
  EXPECT_EQ(docs[0]["tradingParams"]["seq"], 1);
  EXPECT_TRUE(run(pusher->stop_and_drain(1s)));  // a second stop has nothing to wait for
}

// Fills of coalesced snapshots all go out with the one document that is sent.
TEST_F(PushTest, CoalescedSnapshotsKeepEveryFill) {
  cloud().hold_requests(CloudOp::push);
  run(push_fast_snapshot(state_));
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  SnapshotFill btc = eth_fill(100);
  btc.symbol = "BTCUSDT";
  btc.trade.symbol = "BTCUSDT";
  ::testing::internal::CaptureStdout();
  run(push_fast_snapshot(state_, eth_fill(90)));
  run(push_fast_snapshot(state_, btc));
  run(push_fast_snapshot(state_, eth_fill(90)));  // the same fill again counts once
  run(push_fast_snapshot(state_));
  cloud().release_requests();
  ASSERT_TRUE(eventually([&] { return state_->snapshot_pusher->stats().pushed == 2; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("for ETHUSDT\n"), std::string::npos);
  EXPECT_NE(out.find("for BTCUSDT\n"), std::string::npos);
  auto docs = cloud().pushes(kDevice);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1]["lastFilledOrderTime"], 100);
  EXPECT_EQ(docs[1]["executedOrders"]["ETH"].size(), 1u);
  EXPECT_EQ(docs[1]["executedOrders"]["ETHUSDT"].size(), 1u);
  EXPECT_EQ(docs[1]["executedOrders"]["BTC"].size(), 1u);
  EXPECT_EQ(docs[1]["executedOrders"], docs[1]["miniState"]["executedOrders"]);
}

TEST(Fills, MergingKeepsEveryFillOnceOlderFirst) {
  SnapshotFill a, b, c;
  a.symbol = "A";
  a.time_ms = 1;
  b.symbol = "B";
  b.time_ms = 2;
  c.symbol = "C";
  c.time_ms = 3;
  std::vector<SnapshotFill> into{b, c};
  merge_fills(into, {a, b});
  EXPECT_EQ(into, (std::vector<SnapshotFill>{a, b, c}));
}

}  // namespace
}  // namespace quorvel::core
