// The core's account event loop and its follow-up tasks: the payload reading and the executed
// trade list, the balance drop guard; then the loop on the core's event channel with a real
// engine against the exchange simulator, on the manual clock: a fill told by the simulator's
// account stream (through the account message parser) updates the open orders, the executed
// trades, the positions and the balance and is answered by a counter order on the simulator;
// paper mode keeps the live stream's events out of the paper slots; a refused balance drop is
// checked with the exchange; the stream's resync re-reads the account once; the re-read after a
// position update stores what came and pushes only then; a position event during a read of
// the account outlives the read's older answer, and so do order events during the start-up
// reconciliation's read; a cancellation keeps a checked symbol the core tracks on the lists.
// With the engine as a recording: the order of the missing-order checks after a fill, its
// cancellation and a paper fill; the core's own paper cancellation in either mode.

#include <algorithm>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "bin/core/account/account_events.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/account/gap_fills.hpp"
#include "bin/core/links/core_engine.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/startup/startup_tasks.hpp"
#include "bin/core/supervisor/supervisor_loop.hpp"
#include "binance/streams/account_messages.hpp"
#include "binance/streams/listen_keys.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/fill_matcher.hpp"
#include "paper_trading/orders.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "sync_gateway/gateway.hpp"
#include "support/command_jobs_double.hpp"
#include "support/core_engine_double.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/raw_client.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/counter_order.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;
using trading_engine::test::EngineSimTest;
using testing::SimMarket;
using namespace std::chrono_literals;

// ---- Pure pieces ---------------------------------------------------------------------------

TEST(AccountEventPieces, FillPayloadReading) {
  struct Case {
    const char* name;
    const char* payload;
    AccountFill want;
  } cases[] = {
      {"exchange keys",
       R"({"s":"ethusdt","S":"BUY","i":7,"L":"3500.5","z":"0.014","T":1700,"m":true,"n":"0.01","N":"BNB",
           "ps":"LONG","c":"bot_1"})",
       {"ethusdt", "ETHUSDT", "BUY", 7, 3500.5, 0.014, 1700, true, 0.01, "BNB", "LONG", "bot_1"}},
      {"long keys, first present key counts even when unusable",
       R"({"symbol":"BTCUSDT","side":"sell","orderId":9,"lastFilledPrice":"x","ap":5,"cumulativeFilledQty":2,
           "transactionTime":12.5,"isMaker":"yes","commission":1})",
       {"BTCUSDT", "BTCUSDT", "sell", 9, 0, 2, 99, false, 1, "USDT", std::nullopt, std::nullopt}},
      {"nothing usable",
       R"({"s":5,"i":-3,"T":"1700","c":null})",
       {"", "", "", 0, 0, 0, 99, false, 0, "USDT", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const AccountFill got = read_account_fill(json::parse(c.payload), 99);
    EXPECT_EQ(got.raw_symbol, c.want.raw_symbol) << c.name;
    EXPECT_EQ(got.symbol, c.want.symbol) << c.name;
    EXPECT_EQ(got.side, c.want.side) << c.name;
    EXPECT_EQ(got.order_id, c.want.order_id) << c.name;
    EXPECT_DOUBLE_EQ(got.price, c.want.price) << c.name;
    EXPECT_DOUBLE_EQ(got.quantity, c.want.quantity) << c.name;
    EXPECT_EQ(got.time_ms, c.want.time_ms) << c.name;
    EXPECT_EQ(got.maker, c.want.maker) << c.name;
    EXPECT_DOUBLE_EQ(got.commission, c.want.commission) << c.name;
    EXPECT_EQ(got.commission_asset, c.want.commission_asset) << c.name;
    EXPECT_EQ(got.position_side, c.want.position_side) << c.name;
    EXPECT_EQ(got.client_order_id, c.want.client_order_id) << c.name;
  }
}

TEST(AccountEventPieces, TradeOfAFillAndItsBadges) {
  struct Case {
    std::optional<std::string> cid;
    bool manual, close, tp_hunt;
  } cases[] = {
      {std::nullopt, false, false, false}, {" M_abc", true, false, false}, {"m", true, false, false},
      {"C-1", false, true, false},         {"A_H_ETH_1", false, false, true}, {"bot_BUY", false, false, false},
  };
  for (const auto& c : cases) {
    AccountFill f;
    f.symbol = "ETHUSDT";
    f.side = "Buy";
    f.order_id = 4;
    f.price = 2;
    f.quantity = 3;
    f.time_ms = 10;
    f.commission_asset = "USDT";
    f.client_order_id = c.cid;
    const records::MergedTrade t = merged_trade_of_fill(f);
    EXPECT_DOUBLE_EQ(t.quote_qty, 6);
    EXPECT_TRUE(t.is_buyer);
    EXPECT_EQ(t.trade_count, 1u);
    EXPECT_EQ(t.isManual, c.manual) << c.cid.value_or("none");
    EXPECT_EQ(t.isCloseOrder, c.close) << c.cid.value_or("none");
    EXPECT_EQ(t.isTpHunt, c.tp_hunt) << c.cid.value_or("none");
  }
}

TEST(AccountEventPieces, ExecutedTradeListNewestFirstOnePerOrderAtMost1000) {
  auto trade = [](std::uint64_t id, std::uint64_t time) {
    records::MergedTrade t;
    t.order_id = id;
    t.time = time;
    return t;
  };
  std::vector<records::MergedTrade> list;
  insert_executed_trade(list, trade(1, 100));
  insert_executed_trade(list, trade(2, 300));
  insert_executed_trade(list, trade(1, 200));  // the same order again: the later one stays
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].order_id, 2u);
  EXPECT_EQ(list[1].time, 200u);
  // Equal times: the newest inserted first; order id 0 never replaces.
  insert_executed_trade(list, trade(0, 300));
  insert_executed_trade(list, trade(0, 300));
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].order_id, 0u);
  EXPECT_EQ(list[2].order_id, 2u);

  list.clear();
  for (std::uint64_t i = 1; i <= 1001; ++i) insert_executed_trade(list, trade(i, i));
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().order_id, 1001u);
  EXPECT_EQ(list.back().order_id, 2u);  // the oldest went
}

TEST(AccountEventPieces, BalanceDropGuard) {
  struct Case {
    double last, wallet;
    bool rejected;
  } cases[] = {{100, 40, true}, {100, 60, false}, {40, 10, true}, {40, 13, false}, {0, 1, false}, {0, 0.01, false},
               {50, 49.99, true}};
  for (const auto& c : cases) EXPECT_EQ(balance_drop_rejected(c.wallet, c.last), c.rejected) << c.last << " " << c.wallet;
}

// ---- The loop ------------------------------------------------------------------------------

class AccountEventLoopTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    sim().set_price("ETHUSDT", 3500);
    track({"ETHUSDT"});
  }
  void TearDown() override {
    if (state) state->running->store(false);
    channel->close();
    EngineSimTest::TearDown();
  }

  // With `cloud`: the state's pushes go to the cloud stand-in as device kDevice of user U1.
  // With `recording`: that engine double instead of the real engine, and no counter orders.
  void start(bool paper, bool cloud = false, std::shared_ptr<testing::FakeCoreEngine> recording = nullptr) {
    CoreStateParts p(client);
    if (cloud) {
      for (const auto& [name, value] : cloud_.client_environment()) env_.set(name, value);
      env_.unset("API_URL").set("AUTH_TOKEN", kToken).set("DEVICE_SECRET", kDeviceSecret);
      cloud_.add_user("U1", kToken);
      cloud_.add_device(kDevice, kDeviceSecret, "U1");
      auto gateway = sync_gateway::create_sync_gateway();
      ASSERT_TRUE(gateway) << gateway.error();
      p.sync_gateway = *gateway;
      p.config.api_url = cloud_.base_url();
      p.config.device_id = kDevice;
      p.config.user_code = "U1";
    }
    p.clock = clock;
    p.engine = recording ? std::shared_ptr<CoreEngine>(recording) : make_core_engine(engine);
    p.event_sender = channel;
    p.config.paper = paper;
    p.tracked_symbols = {"ETHUSDT"};
    if (paper) {
      account = paper_trading::load_paper_account("P1", clock);
      p.paper_account = make_paper_account_seam(account);
    }
    state = make_core_state(std::move(p));
    AccountEventHandles handles;
    handles.state = state;
    if (!recording) {
      handles.counter_order = [e = engine, calls = counter_calls](std::string symbol, std::string side, double price,
                                                                  bool paper) {
        ++*calls;
        return trading_engine::counter_order_after_fill(e, std::move(symbol), std::move(side), price, paper);
      };
    }
    runtime::spawn(rt, run_account_event_loop(channel->subscribe(), state->running, std::move(handles)),
                   "account event loop");
  }

  void send(const std::string& type, json payload) {
    records::CoreEvent e;
    e.event_type = type;
    e.payload = std::move(payload);
    e.timestamp = clock->now_ms();
    channel->send(std::move(e));
  }
  // Waits until the loop has handled everything sent so far: a spot balance event behind it
  // leaves one log record once handled.
  void settle() {
    const std::size_t before = lines_with("Ignoring Spot balance-update");
    send("balance-update", json{{"marketType", "spot"}});
    ASSERT_TRUE(testing::eventually([&] { return lines_with("Ignoring Spot balance-update") == before + 1; }));
  }

  // A resting paper buy of 0.2 ETH at 3,490 filled by one paper fill tick at a price of 3,489,
  // the account event loop having handled its "backend-order-filled"; the order's id (0 when it
  // could not be placed or did not fill).
  std::uint64_t fill_a_paper_buy_through_the_tick(const std::shared_ptr<testing::FakeCoreEngine>& recording) {
    auto order = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 3490, 0.2, std::nullopt,
                                                               std::nullopt));
    EXPECT_TRUE(order) << order.error();
    if (!order) return 0;
    records::TickerSnapshot ticker;
    ticker.symbol = "ETHUSDT";
    ticker.price = 3489;
    ticker.timestamp = binance::ticker_time_now(client);
    client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("ETHUSDT", ticker); });
    paper_trading::PaperFillMatcher matcher(clock);
    auto fills = rt.block_on(paper_trading::run_paper_fill_tick(matcher, make_core_state_seam(state), recording->seam));
    EXPECT_EQ(fills.size(), 1u);
    if (fills.size() != 1) return 0;
    settle();
    return order->orderId;
  }

  template <auto Member>
  SlotValue<Member> read() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<SlotValue<Member>> {
      auto slot = co_await lock_slot<Member>(*s);
      co_return *slot;
    }(state));
  }
  template <auto Member>
  void write(SlotValue<Member> value) {
    rt.block_on([](std::shared_ptr<CoreState> s, SlotValue<Member> v) -> runtime::Task<void> {
      auto slot = co_await lock_slot<Member>(*s);
      *slot = std::move(v);
    }(state, std::move(value)));
  }
  static runtime::Task<void> set_history(trading_engine::Engine e, double balance, std::int64_t at) {
    auto history = co_await e->balance_history.lock();
    history->points.clear();
    trading_engine::BalancePoint p;
    p.time_ms = at;
    p.balance = balance;
    history->points.push_back(p);
  }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  std::size_t reads(const char* path) { return testing::count_requests(sim().request_log(), path); }
  std::size_t lines_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.message.find(text) != std::string::npos) ++n;
    return n;
  }

  static constexpr const char* kDevice = "AB12CD";
  static constexpr const char* kToken = "sign-in-token-xyz";
  static constexpr const char* kDeviceSecret = "device-secret-of-AB12CD";
  testing::CloudSim cloud_;
  std::shared_ptr<runtime::Broadcast<records::CoreEvent>> channel =
      std::make_shared<runtime::Broadcast<records::CoreEvent>>(2048);
  std::shared_ptr<CoreState> state;
  paper_trading::PaperAccount account;
  std::shared_ptr<std::atomic<int>> counter_calls = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AccountEventLoopTest, AFillOnTheAccountStreamUpdatesTheSlotsOnceAndIsAnsweredByACounterOrder) {
  start(false);
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->missing, 2u);
  const testing::SimOrder buy = open_orders("ETHUSDT", "BUY").at(0);
  rt.block_on(set_history(engine, 9000, clock->now_ms() - 30'000));
  // The core's slots as the supervisor left them: both bot orders open, no position yet.
  std::vector<records::FuturesOrder> known;
  for (const auto& o : open_orders("ETHUSDT")) {
    records::FuturesOrder f;
    f.orderId = static_cast<std::uint64_t>(o.order_id);
    f.symbol = "ETHUSDT";
    f.side = o.side;
    f.status = "NEW";
    f.clientOrderId = o.client_order_id;
    known.push_back(f);
  }
  write<&CoreState::open_orders>(known);
  records::FuturesSymbolPosition flat;
  flat.symbol = "ETHUSDT";
  flat.liquidation_price = 1;
  write<&CoreState::positions>({flat});

  // The simulator's account stream, read as the core's account stream reads it.
  auto listen_key = drive(binance::create_listen_key(client));
  ASSERT_TRUE(listen_key) << listen_key.error();
  const std::size_t streams_before = sim().stream_connections();
  testing::RawClient stream;
  testing::RawClient::Options options;
  options.tls = true;
  options.ca_file = sim().ca_file();
  ASSERT_TRUE(stream.connect(sim().stream_port(SimMarket::futures), options)) << stream.error();
  ASSERT_TRUE(stream.ws_handshake("/private/ws/" + *listen_key));
  ASSERT_TRUE(testing::eventually([&] { return sim().stream_connections() == streams_before + 1; }));
  binance::EventEmitters emitters;
  emitters.event_sender = *channel;
  emitters.clock = clock;

  move_time(10s);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(sim().fill_order(SimMarket::futures, buy.order_id));
  bool fill_seen = false;
  bool account_seen = false;
  while (!fill_seen || !account_seen) {
    std::optional<testing::WsFrame> frame = stream.ws_read();
    ASSERT_TRUE(frame) << "the account stream sent no fill";
    if (frame->opcode != 1) continue;
    ASSERT_TRUE(binance::handle_account_message(frame->payload, emitters, "futures"));
    const json message = json::parse(frame->payload);
    if (message.value("e", "") == "ORDER_TRADE_UPDATE" && message["o"].value("X", "") == "FILLED") fill_seen = true;
    if (message.value("e", "") == "ACCOUNT_UPDATE") account_seen = true;
  }
  settle();

  // Before any follow-up ran: the loop's own bookkeeping.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "⚡ [WS EVENT] FILLED: ETHUSDT BUY"), 1u) << out;
  EXPECT_EQ(occurrences(out, "🎯 [WS EVENT] Checked asset filled (ETHUSDT)"), 1u) << out;
  const auto orders = read<&CoreState::open_orders>();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "SELL");
  const auto trades = read<&CoreState::trades_by_symbol>();
  ASSERT_EQ(trades.count("ETHUSDT"), 1u);
  ASSERT_EQ(trades.at("ETHUSDT").size(), 1u);
  EXPECT_EQ(trades.at("ETHUSDT")[0].order_id, static_cast<std::uint64_t>(buy.order_id));
  EXPECT_EQ(trades.at("ETHUSDT")[0].clientOrderId, buy.client_order_id);  // taken from the open order
  const auto positions = read<&CoreState::positions>();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].long_qty, buy.orig_qty);
  EXPECT_DOUBLE_EQ(positions[0].long_entry_price, buy.price);
  EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, sim().futures_wallet_balance());
  EXPECT_DOUBLE_EQ(read<&CoreState::last_balance>(), sim().futures_wallet_balance());

  // The follow-ups: the BUY comes back at 500 ms, the counter SELL goes out at 800 ms.
  const auto count = [&](const char* side) { return open_orders("ETHUSDT", side).size(); };
  ASSERT_TRUE(pump_until([&] { return count("BUY") == 1 && count("SELL") == 2; }));
  ASSERT_TRUE(testing::eventually(
      [&] { return capture.contains("✅ [Counter Order Posted] ETHUSDT counter SELL order placed on Binance server!"); }));
  // The account re-read after the position update: one positions and one account read.
  ASSERT_TRUE(testing::eventually([&] { return reads("/fapi/v2/positionRisk") >= 1; }));
  EXPECT_EQ(lines_with("[Counter Order Posted]"), 1u);
  move_time(5s);
  EXPECT_EQ(count("SELL"), 2u);
  EXPECT_EQ(count("BUY"), 1u);
}

TEST_F(AccountEventLoopTest, OrderFillPositionAndBalanceEventsKeepTheLiveSlotsInStep) {
  start(false);
  records::FuturesSymbolPosition eth;
  eth.symbol = "ethusdt";
  eth.long_qty = 3;
  eth.liquidation_price = eth.long_liquidation_price = eth.short_liquidation_price = 100;
  write<&CoreState::positions>({eth});
  auto only_order = [&] {
    const auto orders = read<&CoreState::open_orders>();
    return orders.size() == 1 ? std::optional<records::FuturesOrder>(orders[0]) : std::nullopt;
  };

  // Order updates: NEW adds, PARTIALLY_FILLED updates, FILLED and id 0 leave alone, EXPIRED removes.
  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ethusdt","orderId":11,"side":"BUY",
      "price":"3000","originalQuantity":"0.1","positionSide":"LONG","clientOrderId":"bot_11"})"));
  send("order-update", json::parse(R"({"orderStatus":"PARTIALLY_FILLED","symbol":"ETHUSDT","orderId":11,
      "price":"3001","originalQuantity":"0.2"})"));
  send("order-update", json::parse(R"({"orderStatus":"FILLED","symbol":"ETHUSDT","orderId":11})"));
  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":0})"));
  settle();
  auto order = only_order();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->symbol, "ETHUSDT");
  EXPECT_EQ(order->side, "BUY");
  EXPECT_EQ(order->price, "3001");
  EXPECT_EQ(order->origQty, "0.2");
  EXPECT_EQ(order->status, "PARTIALLY_FILLED");
  EXPECT_EQ(order->executedQty, "0");
  EXPECT_EQ(order->type, "LIMIT");
  EXPECT_EQ(order->positionSide, "LONG");
  EXPECT_EQ(order->clientOrderId, "bot_11");
  send("order-update", json::parse(R"({"orderStatus":"EXPIRED","symbol":"ETHUSDT","orderId":11})"));
  settle();
  EXPECT_TRUE(read<&CoreState::open_orders>().empty());
  // The cancellation event of the stream removes the order as well.
  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":31,"side":"SELL"})"));
  ::testing::internal::CaptureStdout();
  send("backend-order-canceled", json::parse(R"({"s":"ETHUSDT","i":31})"));
  settle();
  const std::string cancel_out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(cancel_out.find("⚡ [WS EVENT] CANCELED: ETHUSDT (orderId: 31)"), std::string::npos) << cancel_out;
  EXPECT_TRUE(read<&CoreState::open_orders>().empty());

  // Fills: the autonomous management's own keeps the counters and gets no counter order; a fill
  // outside the close-watch list is named as received; both are stored as executed trades.
  ::testing::internal::CaptureStdout();
  send("backend-order-filled", json::parse(R"({"s":"ETHUSDT","S":"SELL","i":21,"L":"3500","z":"0.1","T":5,"c":"a_h_ETH_1"})"));
  send("backend-order-filled", json::parse(R"({"s":"btcusdt","S":"BUY","i":22,"L":"60000","z":"0.01","T":6})"));
  send("backend-order-filled", json::parse(R"({"S":"BUY"})"));  // nothing to store, still counted
  settle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🛡️ [WS EVENT] Autonomous special fill (A_H/A_R/A_SL) on ETHUSDT: S1-S5 & Counter preserved"),
            std::string::npos) << out;
  EXPECT_NE(out.find("ℹ️ [WS EVENT] Asset btcusdt is not in close-watch checked list. Skipping S1-S5 reset."),
            std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "🎯 [WS EVENT] Checked asset filled"), 0u) << out;
  EXPECT_EQ(counter_calls->load(), 2);
  const auto trades = read<&CoreState::trades_by_symbol>();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades.at("ETHUSDT").at(0).isTpHunt, true);
  EXPECT_EQ(trades.at("BTCUSDT").at(0).commission_asset, "USDT");

  // Position updates by side.
  struct Case {
    const char* side;
    const char* amount;
    double long_qty, short_qty, liquidation;
  } cases[] = {
      {"SHORT", "-2", 3, 2, 100},
      {"BOTH", "-2", 0, 2, 100},
      {"LONG", "0.000000001", 1e-9, 2, 100},
      {"SHORT", "0", 1e-9, 0, 0},  // both sides flat: the liquidation prices go
  };
  for (const auto& c : cases) {
    send("account-position-update",
         json{{"symbol", "ETHUSDT"}, {"positionAmount", c.amount}, {"entryPrice", "3100"}, {"positionSide", c.side}});
    settle();
    const auto p = read<&CoreState::positions>().at(0);
    EXPECT_DOUBLE_EQ(p.long_qty, c.long_qty) << c.side << c.amount;
    EXPECT_DOUBLE_EQ(p.short_qty, c.short_qty) << c.side << c.amount;
    EXPECT_DOUBLE_EQ(p.liquidation_price, c.liquidation) << c.side << c.amount;
    EXPECT_DOUBLE_EQ(p.short_liquidation_price, c.liquidation) << c.side << c.amount;
  }
  // A symbol without an entry adds none.
  send("account-position-update", json{{"symbol", "XRPUSDT"}, {"positionAmount", "5"}, {"positionSide", "BOTH"}});
  // Balances of other assets, and of 0, store nothing.
  send("balance-update", json{{"marketType", "futures"}, {"asset", "BNB"}, {"walletBalance", "5"}});
  send("balance-update", json{{"marketType", "futures"}, {"asset", "USDT"}, {"walletBalance", "0"}});
  settle();
  EXPECT_EQ(read<&CoreState::positions>().size(), 1u);
  EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, 0);
}

// The futures order events carry who placed the order, its filled quantity and its
// reduce-only flag into the kept open orders; a later event without an id keeps the badge an
// entry already has.
TEST_F(AccountEventLoopTest, OrderUpdatesCarryTheBadgeTheFilledQuantityAndReduceOnly) {
  start(false);
  struct Case {
    const char* name;
    const char* payload;
    std::optional<std::string> client_order_id;
    const char* executed;
    std::optional<bool> reduce_only;
  } cases[] = {
      {"placed by hand", R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":41,"side":"SELL","price":"5000",
          "originalQuantity":"0.1","cumulativeFilledQty":"0","clientOrderId":"quor_man_1700000000000_1",
          "reduceOnly":true})",
       "quor_man_1700000000000_1", "0", true},
      {"partly filled, no id in the event", R"({"orderStatus":"PARTIALLY_FILLED","symbol":"ETHUSDT","orderId":41,
          "price":"5000","originalQuantity":"0.1","cumulativeFilledQty":"0.040","clientOrderId":""})",
       "quor_man_1700000000000_1", "0.040", true},
      {"filled further, other flag", R"({"orderStatus":"PARTIALLY_FILLED","symbol":"ETHUSDT","orderId":41,
          "price":"5000","originalQuantity":"0.1","cumulativeFilledQty":"0.070","reduceOnly":false})",
       "quor_man_1700000000000_1", "0.070", false},
  };
  for (const Case& c : cases) {
    send("order-update", json::parse(c.payload));
    settle();
    const auto orders = read<&CoreState::open_orders>();
    ASSERT_EQ(orders.size(), 1u) << c.name;
    EXPECT_EQ(orders[0].clientOrderId, c.client_order_id) << c.name;
    EXPECT_EQ(orders[0].executedQty, std::optional<std::string>(c.executed)) << c.name;
    EXPECT_EQ(orders[0].reduceOnly, c.reduce_only) << c.name;
  }
  // An order first met in an event without an id has no badge; a later id gives it one.
  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":42,"side":"BUY",
      "price":"3000","originalQuantity":"0.1","clientOrderId":""})"));
  settle();
  auto second = [&] {
    for (const auto& o : read<&CoreState::open_orders>())
      if (o.orderId == 42) return std::optional<records::FuturesOrder>(o);
    return std::optional<records::FuturesOrder>();
  };
  ASSERT_TRUE(second());
  EXPECT_EQ(second()->clientOrderId, std::nullopt);
  EXPECT_EQ(second()->reduceOnly, std::nullopt);
  send("order-update", json::parse(R"({"orderStatus":"PARTIALLY_FILLED","symbol":"ETHUSDT","orderId":42,
      "price":"3000","originalQuantity":"0.1","cumulativeFilledQty":"0.010","clientOrderId":"c_1700000000000_9"})"));
  settle();
  EXPECT_EQ(second()->clientOrderId, "c_1700000000000_9");
}

TEST_F(AccountEventLoopTest, AFillIsPushedToTheCloudWithItsTrade) {
  start(false, true);
  send("backend-order-filled", json::parse(R"({"s":"ETHUSDT","S":"BUY","i":41,"L":"3500","z":"0.1","T":1700000000123})"));
  settle();
  json pushed;
  ASSERT_TRUE(testing::eventually([&] {
    for (const json& push : cloud_.pushes(kDevice)) {
      if (push.contains("executedOrders")) {
        pushed = push;
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(pushed["executedOrders"].contains("ETHUSDT")) << pushed.dump();
  EXPECT_EQ(pushed.value("lastFilledOrderTime", json()), 1700000000123) << pushed.dump();
}

// The account re-read 350 ms after a live position update: each answer that came is stored (a
// totals answer only with a balance above 0) and one snapshot push follows; with nothing
// stored, the position update's own push is the only one.
TEST_F(AccountEventLoopTest, ThePositionUpdatesReReadStoresWhatCameAndPushesOnlyThen) {
  start(false, true);
  struct Case {
    const char* name;
    bool positions_fail;
    bool totals_fail;
    bool totals_zero;
    bool positions_stored;
    bool totals_stored;
  };
  const Case cases[] = {
      {"both answer", false, false, false, true, true},
      {"the positions fail, the totals answer", true, false, false, false, true},
      {"both fail", true, true, false, false, false},
      {"the positions fail, the totals are 0", true, false, true, false, false},
  };
  sim().set_futures_position("ETHUSDT", "BOTH", 0.25, 3500);  // at the market price: no unrealized profit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::FuturesSymbolPosition eth;
    eth.symbol = "ETHUSDT";
    write<&CoreState::positions>({eth});
    write<&CoreState::balance_summary>({});
    sim().clear_faults();
    sim().set_futures_balance("USDT", c.totals_zero ? 0 : 10000);
    const testing::SimFault refused = testing::SimFault::exchange_error(-1000).times(50);
    if (c.positions_fail) sim().script_fault(refused.on("/fapi/v2/positionRisk"));
    if (c.totals_fail) sim().script_fault(refused.on("/fapi/v2/account"));
    sim().clear_request_log();
    const std::uint64_t faults_before = sim().counters().faults_served;
    const std::size_t pushes_before = cloud_.pushes(kDevice).size();

    send("account-position-update",
         json{{"symbol", "ETHUSDT"}, {"positionAmount", "0.5"}, {"entryPrice", "3400"}, {"positionSide", "BOTH"}});
    settle();
    // The update's own push, before the re-read.
    ASSERT_TRUE(testing::eventually([&] { return cloud_.pushes(kDevice).size() == pushes_before + 1; }));
    EXPECT_EQ(reads("/fapi/v2/positionRisk"), 0u);
    move_time(350ms);
    // Both reads answered (a refused one is counted as a fault served, not as a request).
    ASSERT_TRUE(testing::eventually([&] {
      return reads("/fapi/v2/positionRisk") + reads("/fapi/v2/account") + sim().counters().faults_served -
                 faults_before >=
             2;
    }));
    const std::size_t want_pushes = pushes_before + 1 + ((c.positions_stored || c.totals_stored) ? 1 : 0);
    ASSERT_TRUE(testing::eventually([&] { return cloud_.pushes(kDevice).size() == want_pushes; }));
    const auto eth_long = [&] {
      for (const auto& p : read<&CoreState::positions>())
        if (p.symbol == "ETHUSDT") return p.long_qty;
      return -1.0;
    };
    ASSERT_TRUE(testing::eventually([&] {
      return (eth_long() == 0.25) == c.positions_stored &&
             (read<&CoreState::balance_summary>().total_wallet_balance == 10000) == c.totals_stored;
    })) << eth_long() << " " << read<&CoreState::balance_summary>().total_wallet_balance;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cloud_.pushes(kDevice).size(), want_pushes);
    EXPECT_DOUBLE_EQ(eth_long(), c.positions_stored ? 0.25 : 0.5);
    EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, c.totals_stored ? 10000 : 0);
  }
  sim().clear_faults();
}

// A cancellation reconciles the symbol lists: a checked symbol the core tracks (just checked,
// never traded) stays, on the lists and in the cloud, while an untraded symbol it does not
// track goes (its save shows the reconciliation ran to its end).
TEST_F(AccountEventLoopTest, ACancellationKeepsACheckedSymbolTheCoreTracksOnTheListsAndInTheCloud) {
  start(false, true);
  // Both symbols are listed at the exchange and have no trades there.
  json assets = json::parse(R"({"checked":{"futures":["SOLUSDT"],"spot":[]},
      "nonchecked":{"futures":["DOGEUSDT"],"spot":[]},"traded":{"futures":[],"spot":[]}})");
  write<&CoreState::assets>(assets);
  write<&CoreState::tracked_symbols>({"ETHUSDT", "SOLUSDT"});
  cloud_.clear_requests();

  send("backend-order-canceled", json::parse(R"({"s":"ETHUSDT","i":31})"));
  settle();
  const auto saved = [&] {
    std::vector<json> out;
    for (const auto& request : cloud_.requests(testing::CloudOp::assets_post)) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("assets") && body["assets"].is_string())
        out.push_back(json::parse(body["assets"].get<std::string>(), nullptr, false));
    }
    return out;
  };
  // The history checks page through the exchange on the core's clock.
  ASSERT_TRUE(pump_until([&] { return !saved().empty(); }));
  const json want = json::parse(R"({"checked":{"futures":["SOLUSDT"],"spot":[]},
      "nonchecked":{"futures":[],"spot":[]},"traded":{"futures":[],"spot":[]}})");
  EXPECT_EQ(read<&CoreState::assets>(), want);
  std::this_thread::sleep_for(200ms);
  const std::vector<json> documents = saved();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0], want);
}

// While the account stream is up its events are the account: an order, a position (also one
// of a symbol not held yet) and a balance are taken from them and nothing is read back; a
// position update that did not come while the stream was up is still followed by the re-read.
TEST_F(AccountEventLoopTest, WhileTheStreamIsUpItsEventsKeepTheSlotsWithoutReadingThemBack) {
  start(false, true);
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  records::FuturesSymbolPosition eth;
  eth.symbol = "ETHUSDT";
  eth.long_qty = 1;
  eth.long_entry_price = 3400;
  write<&CoreState::positions>({eth});
  sim().clear_request_log();
  const std::size_t pushes_before = cloud_.pushes(kDevice).size();

  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":51,"side":"SELL",
      "price":"3600","originalQuantity":"0.5"})"));
  send("account-position-update", json{{"symbol", "ETHUSDT"}, {"positionAmount", "1.5"}, {"entryPrice", "3450"},
                                       {"positionSide", "BOTH"}});
  send("account-position-update", json{{"symbol", "SOLUSDT"}, {"positionAmount", "-4"}, {"entryPrice", "150"},
                                       {"positionSide", "BOTH"}, {"marginType", "isolated"}});
  send("balance-update", json{{"marketType", "futures"}, {"asset", "USDT"}, {"walletBalance", "5000"}});
  settle();
  ASSERT_EQ(read<&CoreState::open_orders>().size(), 1u);
  EXPECT_EQ(read<&CoreState::open_orders>()[0].orderId, 51u);
  const auto positions = read<&CoreState::positions>();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_DOUBLE_EQ(positions[0].long_qty, 1.5);
  EXPECT_DOUBLE_EQ(positions[0].long_entry_price, 3450);
  EXPECT_EQ(positions[1].symbol, "SOLUSDT");
  EXPECT_DOUBLE_EQ(positions[1].short_qty, 4);
  EXPECT_DOUBLE_EQ(positions[1].short_entry_price, 150);
  EXPECT_EQ(positions[1].margin_type, "isolated");
  EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, 5000);
  // A re-read would follow 350 ms on.
  ASSERT_TRUE(testing::eventually([&] { return cloud_.pushes(kDevice).size() > pushes_before; }));
  move_time(1s);

  // The same update with the stream down: the re-read follows, the only one of the test.
  link.live = false;
  link.epoch = 2;
  client->account_stream_link.set(link);
  send("account-position-update", json{{"symbol", "ETHUSDT"}, {"positionAmount", "2"}, {"entryPrice", "3450"},
                                       {"positionSide", "BOTH"}});
  settle();
  move_time(350ms);
  // The live updates' re-reads, had there been any, were released a second earlier.
  ASSERT_TRUE(testing::eventually(
      [&] { return reads("/fapi/v2/account") == 1 && reads("/fapi/v2/positionRisk") == 1; }));
  EXPECT_EQ(reads("/fapi/v1/openOrders"), 0u);
}

// A read of the account whose positions answer was put together before a position event came
// (the position closed at the exchange while the answer was on its way): the event stands for
// its symbol and side, whichever read it was, and the read's answer for the rest. The reads:
// the whole ones, and the positions' re-read after a position event handled while the stream
// was down (the next event comes once it is back).
TEST_F(AccountEventLoopTest, APositionEventDuringAReadOutlivesTheReadsOlderAnswer) {
  start(false);
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  auto listen_key = drive(binance::create_listen_key(client));
  ASSERT_TRUE(listen_key) << listen_key.error();
  testing::RawClient stream;
  testing::RawClient::Options options;
  options.tls = true;
  options.ca_file = sim().ca_file();
  const std::size_t streams_before = sim().stream_connections();
  ASSERT_TRUE(stream.connect(sim().stream_port(SimMarket::futures), options)) << stream.error();
  ASSERT_TRUE(stream.ws_handshake("/private/ws/" + *listen_key));
  ASSERT_TRUE(testing::eventually([&] { return sim().stream_connections() == streams_before + 1; }));
  binance::EventEmitters emitters;
  emitters.event_sender = *channel;
  emitters.clock = clock;
  const auto long_of = [&](const char* symbol) {
    for (const auto& p : read<&CoreState::positions>())
      if (p.symbol == symbol) return p.long_qty;
    return -1.0;
  };

  enum class Read { reconcile, resync, position_refresh, cadence_positions };
  struct Case {
    const char* name;
    Read read;
  } cases[] = {{"the supervisor's reconciling read", Read::reconcile},
               {"the read after a stream gap", Read::resync},
               {"the re-read after a position event while the stream was down", Read::position_refresh},
               {"the supervisor's read of the positions alone while the stream was down", Read::cadence_positions}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().clear_faults();
    sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 3400);
    sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 60000);
    records::FuturesSymbolPosition eth;
    eth.symbol = "ETHUSDT";
    eth.long_qty = 0.5;
    eth.long_entry_price = 3400;
    write<&CoreState::positions>({eth});
    // The last whole read is a reconcile interval old: the pass reads the account again.
    end_account_read(*state, begin_account_read(*state, clock->now_ms()), true);
    move_time(kAccountReconcileInterval);
    client->positions_cache.set(std::nullopt);
    sim().clear_request_log();
    sim().script_fault(testing::SimFault::delayed(3000ms).on("/fapi/v2/positionRisk"));

    std::atomic<bool> done{false};
    std::jthread reader;
    if (c.read == Read::position_refresh) {
      link.live = false;
      ++link.epoch;
      client->account_stream_link.set(link);
      send("account-position-update", json{{"symbol", "ETHUSDT"}, {"positionAmount", "0.5"}, {"entryPrice", "3400"},
                                           {"positionSide", "BOTH"}});
      settle();
      move_time(kPositionRefreshDelay);
    } else {
      std::uint64_t tick = 1;
      if (c.read == Read::cadence_positions) {
        // Down past the grace for a reconnect: the pass reads at its own cadence, and a tick
        // that is no full one reads the (held) positions alone.
        link.live = false;
        ++link.epoch;
        client->account_stream_link.set(link);
        ASSERT_EQ(plan_account_read(*state, clock->now_ms()), AccountReadPlan::kept);
        move_time(kAccountResyncGrace);
        ASSERT_EQ(plan_account_read(*state, clock->now_ms()), AccountReadPlan::cadence);
        tick = kPositionRefreshEvery;
        ASSERT_NE(tick % kFullRefreshEvery, 0u);
      }
      reader = std::jthread([&, tick] {
        if (c.read == Read::resync) {
          rt.block_on(account_resync_refresh(state));
        } else {
          (void)rt.block_on(run_supervisor_pass(state, tick));
        }
        done = true;
      });
    }
    // The re-read's answer is stored once BTCUSDT, which only the exchange holds, is there.
    const auto answered = [&] {
      return c.read == Read::position_refresh ? long_of("BTCUSDT") > 0 : done.load();
    };
    // The exchange has put its answer together (0.5 ETHUSDT held); then the position closes.
    ASSERT_TRUE(testing::eventually([&] { return reads("/fapi/v2/positionRisk") == 1; }, 10s));
    if (c.read == Read::position_refresh || c.read == Read::cadence_positions) {
      link.live = true;
      ++link.epoch;
      client->account_stream_link.set(link);
    }
    testing::SimOrder close;
    close.symbol = "ETHUSDT";
    close.side = "SELL";
    close.position_side = "BOTH";
    close.type = "LIMIT";
    close.time_in_force = "GTC";
    close.price = 3500;
    close.orig_qty = 0.5;
    close.status = "NEW";
    const std::int64_t close_id = sim().add_order(close);
    ASSERT_TRUE(sim().fill_order(SimMarket::futures, close_id));
    for (;;) {
      std::optional<testing::WsFrame> frame = stream.ws_read();
      ASSERT_TRUE(frame) << "the account stream sent no account update";
      if (frame->opcode != 1) continue;
      if (json::parse(frame->payload).value("e", "") != "ACCOUNT_UPDATE") continue;
      ASSERT_TRUE(binance::handle_account_message(frame->payload, emitters, "futures"));
      break;
    }
    settle();
    EXPECT_DOUBLE_EQ(long_of("ETHUSDT"), 0);
    ASSERT_FALSE(answered()) << "the read's answer came before the event";
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(testing::eventually(answered, 10s));
    // The older answer's 0.5 does not come back; the rest of the answer is stored.
    EXPECT_DOUBLE_EQ(long_of("ETHUSDT"), 0);
    EXPECT_DOUBLE_EQ(long_of("BTCUSDT"), 0.01);
    move_time(1s);
  }
  sim().clear_faults();
}

// The start-up reconciliation reads the open orders once, half a second after the engine is
// armed. Order events handled while its answer is on its way are newer than the answer: a
// cancelled order does not come back with it, and an order that opened meanwhile stays.
TEST_F(AccountEventLoopTest, OrderEventsDuringTheStartUpReconciliationOutliveItsOlderAnswer) {
  start(false);
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  std::vector<records::FuturesOrder> held;
  for (const double price : {3000.0, 3100.0}) {
    testing::SimOrder resting;
    resting.symbol = "ETHUSDT";
    resting.side = "BUY";
    resting.position_side = "BOTH";
    resting.type = "LIMIT";
    resting.time_in_force = "GTC";
    resting.price = price;
    resting.orig_qty = 0.1;
    resting.status = "NEW";
    records::FuturesOrder order;
    order.orderId = static_cast<std::uint64_t>(sim().add_order(resting));
    order.symbol = "ETHUSDT";
    order.side = "BUY";
    order.status = "NEW";
    held.push_back(order);
  }
  const std::uint64_t cancelled = held[0].orderId;
  const std::uint64_t kept = held[1].orderId;
  const std::uint64_t opened = kept + 1000;
  write<&CoreState::open_orders>(held);
  const auto ids = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& o : read<&CoreState::open_orders>()) out.push_back(o.orderId);
    std::sort(out.begin(), out.end());
    return out;
  };
  sim().clear_request_log();
  sim().script_fault(testing::SimFault::delayed(3000ms).on("/fapi/v1/openOrders"));

  std::atomic<bool> done{false};
  const std::size_t sleepers = clock->sleepers();
  std::jthread reconciling([&] {
    rt.block_on(run_initial_reconciliation(state, trading_engine::make_trading_engine_seam(engine)));
    done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > sleepers; }));
  move_time(kInitialReconciliationDelay);
  // The exchange has put its answer together (both orders open); then one is cancelled and
  // another one opens.
  ASSERT_TRUE(testing::eventually([&] { return reads("/fapi/v1/openOrders") == 1; }, 10s));
  send("order-update", json{{"orderStatus", "CANCELED"}, {"symbol", "ETHUSDT"}, {"orderId", cancelled}});
  send("order-update", json{{"orderStatus", "NEW"}, {"symbol", "ETHUSDT"}, {"orderId", opened}, {"side", "SELL"},
                            {"price", "3600"}, {"originalQuantity", "0.1"}});
  settle();
  const std::vector<std::uint64_t> after_events{kept, opened};
  EXPECT_EQ(ids(), after_events);
  ASSERT_FALSE(done.load()) << "the reconciliation's answer came before the events";
  reconciling.join();
  EXPECT_EQ(ids(), after_events);
  sim().clear_faults();
}

// While the stream keeps the account, order and balance events bring a re-read of the account
// figures (the available balance no event carries): a burst of events one read a second after
// it, later events one more read at least 20 s after the last.
TEST_F(AccountEventLoopTest, WhileTheStreamKeepsTheAccountEventsBringItsFiguresSpacedOut) {
  start(false);
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  end_account_read(*state, begin_account_read(*state, clock->now_ms()), true);
  ASSERT_TRUE(account_kept_by_stream(*state));
  sim().set_futures_balance("USDT", 4321);
  sim().clear_request_log();
  // Moves the clock in steps of 250 ms until `done` or `limit`, giving the tasks a moment of
  // real time after each step; the clock time it took (a busy machine makes it longer only).
  const auto advance_until = [&](auto done, std::chrono::milliseconds limit) {
    std::chrono::milliseconds moved{0};
    while (!done() && moved < limit) {
      for (int i = 0; i < 10 && !done(); ++i) std::this_thread::sleep_for(5ms);
      if (done()) break;
      move_time(250ms);
      moved += 250ms;
    }
    return moved;
  };

  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":61,"side":"BUY",
      "price":"3000","originalQuantity":"0.1"})"));
  send("order-update", json::parse(R"({"orderStatus":"CANCELED","symbol":"ETHUSDT","orderId":61})"));
  send("balance-update", json{{"marketType", "futures"}, {"asset", "USDT"}, {"walletBalance", "5000"}});
  settle();
  EXPECT_EQ(reads("/fapi/v2/account"), 0u);
  const auto first = advance_until([&] { return reads("/fapi/v2/account") >= 1; }, 10s);
  EXPECT_GE(first, 1000ms);
  EXPECT_LE(first, 6000ms);
  ASSERT_TRUE(testing::eventually([&] { return read<&CoreState::balance_summary>().total_wallet_balance == 4321; }));

  send("order-update", json::parse(R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":62,"side":"BUY",
      "price":"3000","originalQuantity":"0.1"})"));
  settle();
  const auto second = advance_until([&] { return reads("/fapi/v2/account") >= 2; }, 40s);
  EXPECT_GE(first + second, std::chrono::milliseconds(kAccountFiguresSpacing));
  EXPECT_LE(second, std::chrono::milliseconds(kAccountFiguresSpacing) + 6s);
  // Quiet: no more reads.
  advance_until([] { return false; }, 30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reads("/fapi/v2/account"), 2u);
  EXPECT_EQ(reads("/fapi/v1/openOrders"), 0u);
}

TEST_F(AccountEventLoopTest, AfterALagReportTheNextEventsAreHandled) {
  start(false);
  // A second loop on a channel of two places that four events overran before it read.
  auto small = std::make_shared<runtime::Broadcast<records::CoreEvent>>(2);
  auto receiver = small->subscribe();
  for (int id = 1; id <= 4; ++id) {
    records::CoreEvent e;
    e.event_type = "order-update";
    e.payload = json{{"orderStatus", "NEW"}, {"symbol", "ETHUSDT"}, {"orderId", id}};
    small->send(std::move(e));
  }
  AccountEventHandles handles;
  handles.state = state;
  ::testing::internal::CaptureStderr();
  runtime::spawn(rt, run_account_event_loop(std::move(receiver), state->running, std::move(handles)), "lagging loop");
  ASSERT_TRUE(testing::eventually([&] { return read<&CoreState::open_orders>().size() == 2; }));
  small->close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠️ Event broadcast receiver lagged by 2 messages"), std::string::npos) << err;
  const auto orders = read<&CoreState::open_orders>();
  EXPECT_EQ(orders[0].orderId, 3u);
  EXPECT_EQ(orders[1].orderId, 4u);
}

TEST_F(AccountEventLoopTest, PaperModeKeepsTheLiveStreamOutOfThePaperSlots) {
  start(true);
  records::FuturesOrder paper_order;
  paper_order.orderId = 5;
  paper_order.symbol = "ETHUSDT";
  paper_order.status = "NEW";
  write<&CoreState::open_orders>({paper_order});
  records::FuturesSymbolPosition paper_position;
  paper_position.symbol = "ETHUSDT";
  paper_position.long_qty = 1;
  write<&CoreState::positions>({paper_position});
  records::FuturesAccountBalanceSummary paper_summary;
  paper_summary.total_wallet_balance = 10000;
  paper_summary.total_margin_balance = 10000;
  write<&CoreState::balance_summary>(paper_summary);
  write<&CoreState::last_balance>(10000);
  sim().clear_request_log();

  struct Case {
    const char* type;
    const char* payload;
  } cases[] = {
      {"order-update", R"({"orderStatus":"CANCELED","symbol":"ETHUSDT","orderId":5})"},
      {"order-update", R"({"orderStatus":"NEW","symbol":"ETHUSDT","orderId":6,"price":"1","originalQuantity":"1"})"},
      {"backend-order-filled", R"({"s":"ETHUSDT","S":"BUY","i":5,"L":"3500","z":"1","T":1})"},
      {"backend-order-canceled", R"({"s":"ETHUSDT","i":5})"},
      {"account-position-update", R"({"symbol":"ETHUSDT","positionAmount":"0","entryPrice":"0"})"},
      {"balance-update", R"({"marketType":"futures","asset":"USDT","walletBalance":"20"})"},
      {"account-ws-resynced", R"({"gapStart":1,"gapEnd":2})"},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) send(c.type, json::parse(c.payload));
  settle();
  const std::string live_out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(live_out, "ℹ️ [WS EVENT] Paper trading active. Ignoring live "), 5u) << live_out;
  ASSERT_TRUE(pump_until([&] { return clock->sleepers() == 0; }));
  EXPECT_EQ(read<&CoreState::open_orders>().size(), 1u);
  EXPECT_DOUBLE_EQ(read<&CoreState::positions>().at(0).long_qty, 1);
  EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, 10000);
  EXPECT_DOUBLE_EQ(read<&CoreState::last_balance>(), 10000);
  EXPECT_TRUE(read<&CoreState::trades_by_symbol>().empty());
  EXPECT_EQ(occurrences(live_out, "[WS EVENT] FILLED"), 0u);
  EXPECT_TRUE(capture.contains("🛡️ [WS Balance] Paper trading active. Ignoring real Binance WS balance-update."));
  EXPECT_TRUE(sim().request_log().empty());

  // The paper account's own fill is applied.
  ::testing::internal::CaptureStdout();
  send("backend-order-filled",
       json::parse(R"({"s":"ETHUSDT","S":"BUY","i":5,"L":"3500","l":"0.5","T":7,"c":"bot_1","paperFill":true})"));
  settle();
  const std::string paper_out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(paper_out, "⚡ [WS EVENT] FILLED: ETHUSDT BUY @ 3500.0000"), 1u) << paper_out;
  EXPECT_TRUE(read<&CoreState::open_orders>().empty());
  const auto trades = read<&CoreState::trades_by_symbol>();
  ASSERT_EQ(trades.count("ETHUSDT"), 1u);
  EXPECT_EQ(trades.at("ETHUSDT").at(0).time, 7u);
}

TEST_F(AccountEventLoopTest, ARefusedBalanceDropIsCheckedWithTheExchange) {
  start(false);
  struct Case {
    const char* name;
    double last_valid;
    double streamed;
    double want_last;  // 0: the exchange's balance
  } cases[] = {
      {"a glitch: the exchange still has the balance", 20000, 40, 20000},
      {"a real drop: the exchange confirms it", 100000, 20000, 0},
  };
  for (const auto& c : cases) {
    write<&CoreState::last_balance>(c.last_valid);
    write<&CoreState::balance_summary>({});
    sim().clear_request_log();
    send("balance-update", json{{"marketType", "futures"}, {"asset", "USDT"}, {"walletBalance", std::to_string(c.streamed)}});
    settle();
    ASSERT_TRUE(testing::eventually([&] { return reads("/fapi/v2/account") == 1; })) << c.name;
    const double want = c.want_last > 0 ? c.want_last : sim().futures_wallet_balance();
    ASSERT_TRUE(testing::eventually([&] { return read<&CoreState::last_balance>() == want; })) << c.name;
    if (c.want_last > 0) {
      EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, 0) << c.name;
    } else {
      ASSERT_TRUE(testing::eventually(
          [&] { return read<&CoreState::balance_summary>().total_wallet_balance == sim().futures_wallet_balance(); }))
          << c.name;
    }
  }
  EXPECT_TRUE(capture.contains("🛡️ [WS Balance Guard] Rejecting anomalous balance drop (40.00 vs valid 20000.00)."));
  // Accepted afterwards: the next streamed balance near the confirmed one goes through.
  send("balance-update", json{{"marketType", "futures"}, {"asset", "USDT"}, {"walletBalance", "9000"}});
  settle();
  EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, 9000);
}

TEST_F(AccountEventLoopTest, AfterAStreamGapTheAccountIsReadOnce) {
  start(false);
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 3400);
  write<&CoreState::open_orders>({});
  write<&CoreState::positions>({});
  sim().clear_request_log();
  send("account-ws-resynced", json{{"gapStart", 1}, {"gapEnd", 2}});
  settle();
  ASSERT_TRUE(testing::eventually([&] { return read<&CoreState::balance_summary>().total_wallet_balance > 0; }));
  ASSERT_TRUE(testing::eventually([&] { return read<&CoreState::open_orders>().size() == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return !read<&CoreState::positions>().empty(); }));
  const auto positions = read<&CoreState::positions>();
  const auto eth = std::find_if(positions.begin(), positions.end(), [](const auto& p) { return p.symbol == "ETHUSDT"; });
  ASSERT_NE(eth, positions.end());
  EXPECT_DOUBLE_EQ(eth->long_qty, 0.5);
  EXPECT_EQ(reads("/fapi/v1/openOrders"), 1u);
  EXPECT_EQ(reads("/fapi/v2/positionRisk"), 1u);
  EXPECT_EQ(reads("/fapi/v2/account"), 1u);
}

// A switch to paper trading while the resync read is storing the exchange's answers: the paper
// balance the switch puts in the account figures is the one that stays, not the exchange's
// figures the live read had still to store (the routes and the snapshot would show them as the
// paper account's).
TEST_F(AccountEventLoopTest, ASwitchToPaperDuringTheResyncReadKeepsThePaperBalance) {
  sim().set_futures_balance("USDT", 7000);
  testing::SimOrder resting;
  resting.symbol = "ETHUSDT";
  resting.side = "BUY";
  resting.type = "LIMIT";
  resting.time_in_force = "GTC";
  resting.price = 3000;
  resting.orig_qty = 0.1;
  resting.status = "NEW";
  sim().add_order(resting);
  start(false);
  state->paper_account = make_paper_account_seam(paper_trading::load_paper_account("P1", clock));
  remote::install_remote_dispatcher(
      state, remote::make_command_arms(std::make_shared<testing::RecordingCommandJobs>()), rt.executor());

  // The read stores the open orders, then waits for the positions, which the test holds.
  std::optional<runtime::AsyncLocked<std::vector<records::FuturesSymbolPosition>>::Guard> positions_held(
      state->positions->try_lock());
  ASSERT_TRUE(positions_held && positions_held->owns_lock());
  send("account-ws-resynced", json{{"gapStart", 1}, {"gapEnd", 2}});
  ASSERT_TRUE(testing::eventually([&] {
    auto orders = state->open_orders->try_lock();
    return orders && orders->size() == 1;
  }));

  // The user switches to paper trading. Where the read keeps the mode locked while it stores,
  // the switch waits for it; else it goes through now, while the read waits.
  const bool mode_held = !state->config->try_lock().owns_lock();
  auto switched = std::make_shared<std::promise<void>>();
  auto switch_done = switched->get_future();
  auto run_switch = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::promise<void>> out) -> runtime::Task<void> {
    records::RemoteCommand command;
    command.cmd = "SET_PAPER_TRADING";
    command.payload = json{{"isPaperTrading", true}};
    co_await s->dispatcher->process_remote_command(std::move(command));
    out->set_value();
  };
  runtime::spawn(rt, run_switch(state, switched), "switch to paper");
  if (!mode_held) {
    ASSERT_EQ(switch_done.wait_for(30s), std::future_status::ready);
  }
  positions_held.reset();
  ASSERT_EQ(switch_done.wait_for(30s), std::future_status::ready);
  // The read has stored what it stores once it is no longer under way.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> lock(state->account_sync->mutex);
    return state->account_sync->reads_under_way == 0;
  }));

  EXPECT_TRUE(read<&CoreState::config>().paper);
  const auto summary = read<&CoreState::balance_summary>();
  EXPECT_DOUBLE_EQ(summary.total_wallet_balance, 1000) << "the exchange's 7000 stood in for the paper account's";
}

// A paper fill the handler is still booking when the user switches to live trading: the switch
// empties the executed orders of the paper account's fills, and the fill must not put its trade
// back into them (the live lists, the routes and the jobs would take it for the exchange's).
TEST_F(AccountEventLoopTest, APaperFillOvertakenByTheSwitchToLiveStaysOutOfTheLiveExecutedOrders) {
  auto recording = std::make_shared<testing::FakeCoreEngine>();
  start(true, false, recording);
  remote::install_remote_dispatcher(
      state, remote::make_command_arms(std::make_shared<testing::RecordingCommandJobs>()), rt.executor());

  // The handler has taken the fill in paper mode and waits in the engine, which the test holds.
  std::optional<runtime::AsyncMutex::Guard> gate(recording->fill_gate.try_lock());
  ASSERT_TRUE(gate && gate->owns_lock());
  send("backend-order-filled",
       json::parse(R"({"s":"ETHUSDT","S":"BUY","i":5,"L":"3500","l":"0.5","T":7,"paperFill":true})"));
  ASSERT_TRUE(testing::eventually([&] { return recording->fills_entered() == 1; }));

  auto switched = std::make_shared<std::promise<void>>();
  auto switch_done = switched->get_future();
  auto run_switch = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::promise<void>> out) -> runtime::Task<void> {
    records::RemoteCommand command;
    command.cmd = "SET_PAPER_TRADING";
    command.payload = json{{"isPaperTrading", false}};
    co_await s->dispatcher->process_remote_command(std::move(command));
    out->set_value();
  };
  runtime::spawn(rt, run_switch(state, switched), "switch to live");
  ASSERT_EQ(switch_done.wait_for(30s), std::future_status::ready);
  ASSERT_FALSE(read<&CoreState::config>().paper);
  gate.reset();
  settle();

  EXPECT_TRUE(read<&CoreState::trades_by_symbol>().empty()) << "the paper fill stood among the live executed orders";
}

// The switch to live trading while the engine tracks a symbol only the paper account holds a
// position on: until the switch has taken that symbol out of the tracked list, the engine's
// passes (here the 30 s missing-order scan, run while the switch waits on the assets document,
// which the test holds) must not trade the live account, or they place real orders for it.
// Through the mode in a command's payload (the dispatcher's frame) and the paper mode toggle.
TEST_F(AccountEventLoopTest, TheEnginesScanDuringTheSwitchToLivePlacesNoRealOrderForAPaperPositionsSymbol) {
  struct Case {
    const char* cmd;
    std::optional<json> payload;
  };
  const Case cases[] = {
      {"SET_PAPER_TRADING", json{{"isPaperTrading", false}}},
      {"togglePaperMode", std::nullopt},
  };
  sim().set_price("SOLUSDT", 150);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    sim().reset_accounts();
    // A case's orders are not the next one's duplicates.
    move_time(10s);
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    rt.block_on(reset_guard());
    if (state) state->running->store(false);
    start(true);
    rt.block_on(trading_engine::set_paper_engine(engine, account));
    rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
    rt.block_on(set_paper_flag(engine, true));
    remote::install_remote_dispatcher(
        state, remote::make_command_arms(std::make_shared<testing::RecordingCommandJobs>()), rt.executor());
    auto bought = rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 2, 150,
                                                                        std::nullopt, false, std::nullopt));
    ASSERT_TRUE(bought) << bought.error();
    // The slots and the tracked list as the paper assets cycle left them.
    write<&CoreState::positions>(rt.block_on(paper_trading::get_paper_positions(account)));
    track({"ETHUSDT", "SOLUSDT"});
    const std::uint64_t generation = account_slots_generation(*state);
    const std::size_t earlier = sim().requests().size();

    std::optional<runtime::AsyncLocked<nlohmann::json>::Guard> assets_held(state->assets->try_lock());
    ASSERT_TRUE(assets_held && assets_held->owns_lock());
    auto switched = std::make_shared<std::promise<void>>();
    auto switch_done = switched->get_future();
    auto run_switch = [](std::shared_ptr<CoreState> s, records::RemoteCommand command,
                         std::shared_ptr<std::promise<void>> out) -> runtime::Task<void> {
      co_await s->dispatcher->process_remote_command(std::move(command));
      out->set_value();
    };
    records::RemoteCommand command;
    command.cmd = c.cmd;
    command.payload = c.payload;
    runtime::spawn(rt, run_switch(state, std::move(command), switched), "switch to live");
    // The switch has emptied the slots and waits to untrack the paper position's symbol.
    ASSERT_TRUE(testing::eventually([&] { return account_slots_generation(*state) != generation; }));
    drive(trading_engine::run_missing_order_scan_pass(engine));
    assets_held.reset();
    ASSERT_EQ(switch_done.wait_for(30s), std::future_status::ready);
    ASSERT_FALSE(read<&CoreState::config>().paper);

    EXPECT_TRUE(open_orders("SOLUSDT").empty()) << "a real order for the paper account's SOL position";
    const auto requests = sim().requests();
    for (std::size_t i = earlier; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_FALSE(r.method == "POST" && r.path == trading_engine::test::kOrderPath &&
                   r.query.find("SOLUSDT") != std::string::npos)
          << r.query;
    }
    for (const auto& position : sim().positions()) EXPECT_NE(position.symbol, "SOLUSDT");
    const std::vector<std::string> tracked = rt.block_on(trading_engine::get_tracked_symbols(engine));
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), "SOLUSDT"), 0);
    const bool engine_paper = rt.block_on([](trading_engine::Engine e) -> runtime::Task<bool> {
      auto held = co_await e->config.lock();
      co_return held->is_paper_trading;
    }(engine));
    EXPECT_FALSE(engine_paper) << "the engine stayed in paper mode after the switch";
  }
}

// A fill while the account stream was down: once the stream is back, the order that left the
// open list is read from the exchange and its fill booked as the stream's event would have
// been (the executed trade, P_last, the counter order), once, even though a refresh during the
// gap had already dropped the order from the cached list and its event arrives late.
TEST_F(AccountEventLoopTest, AFillDuringAStreamGapIsBookedOnceAfterTheResync) {
  start(false);
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->missing, 2u);
  const testing::SimOrder buy = open_orders("ETHUSDT", "BUY").at(0);
  rt.block_on(set_history(engine, 9000, clock->now_ms() - 30'000));
  std::vector<records::FuturesOrder> known;
  for (const auto& o : open_orders("ETHUSDT")) {
    records::FuturesOrder f;
    f.orderId = static_cast<std::uint64_t>(o.order_id);
    f.symbol = "ETHUSDT";
    f.side = o.side;
    f.status = "NEW";
    f.clientOrderId = o.client_order_id;
    known.push_back(f);
  }
  write<&CoreState::open_orders>(known);

  ::testing::internal::CaptureStdout();
  send("account-ws-disconnected", json{{"reason", "timeout"}});
  settle();
  move_time(10s);
  ASSERT_TRUE(sim().fill_order(SimMarket::futures, buy.order_id));  // no stream hears it
  std::vector<records::FuturesOrder> refreshed;
  for (const auto& o : known)
    if (o.side == "SELL") refreshed.push_back(o);
  write<&CoreState::open_orders>(refreshed);

  send("account-ws-resynced", json{{"gapStart", 1}, {"gapEnd", 2}});
  settle();
  ASSERT_TRUE(testing::eventually([&] {
    const auto trades = read<&CoreState::trades_by_symbol>();
    auto it = trades.find("ETHUSDT");
    return it != trades.end() && !it->second.empty();
  }));
  // The loop's own bookkeeping, before the follow-ups (the trade history read among them) ran.
  const auto trades = read<&CoreState::trades_by_symbol>();
  ASSERT_EQ(trades.at("ETHUSDT").size(), 1u);
  EXPECT_EQ(trades.at("ETHUSDT")[0].order_id, static_cast<std::uint64_t>(buy.order_id));
  EXPECT_DOUBLE_EQ(trades.at("ETHUSDT")[0].price, buy.price);
  EXPECT_DOUBLE_EQ(trades.at("ETHUSDT")[0].quantity, buy.orig_qty);
  EXPECT_EQ(trades.at("ETHUSDT")[0].clientOrderId, buy.client_order_id);
  const trade_guard::RealizedReference p_last = rt.block_on(trade_guard::get_realized_trade_price("ETHUSDT"));
  ASSERT_TRUE(p_last.price);
  EXPECT_DOUBLE_EQ(*p_last.price, buy.price);
  const auto count = [&](const char* side) { return open_orders("ETHUSDT", side).size(); };
  ASSERT_TRUE(pump_until([&] { return count("BUY") == 1 && count("SELL") == 2; }));
  ASSERT_TRUE(testing::eventually(
      [&] { return capture.contains("✅ [Counter Order Posted] ETHUSDT counter SELL order placed on Binance server!"); }));

  // The fill's own event, late, and another resync book nothing more.
  send("backend-order-filled", json{{"s", "ETHUSDT"}, {"S", "BUY"}, {"i", buy.order_id}, {"X", "FILLED"},
                                    {"L", std::to_string(buy.price)}, {"z", std::to_string(buy.orig_qty)}});
  settle();
  send("account-ws-resynced", json{{"gapStart", 3}, {"gapEnd", 4}});
  settle();
  move_time(5s);
  std::this_thread::sleep_for(50ms);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(occurrences(out, "🔄 [WS EVENT] Order " + std::to_string(buy.order_id) +
                                 " of ETHUSDT filled during the stream gap: booking its fill."),
            1u)
      << out;
  EXPECT_EQ(occurrences(out, "⚡ [WS EVENT] FILLED: ETHUSDT BUY"), 1u) << out;
  EXPECT_EQ(occurrences(out, "🎯 [WS EVENT] Checked asset filled (ETHUSDT)"), 1u) << out;
  EXPECT_EQ(occurrences(out, "ℹ️ [WS EVENT] Fill of ETHUSDT order " + std::to_string(buy.order_id) +
                                 " already booked. Skipping."),
            1u)
      << out;
  EXPECT_EQ(lines_with("[Counter Order Posted]"), 1u);
  EXPECT_EQ(count("SELL"), 2u);
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/order", "GET"), 1u);  // the one read back
}

TEST(GapFillPieces, OrdersGoneFromTheOpenListAndTheFillEventOfAFilledOne) {
  const auto order = [](std::uint64_t id) {
    records::FuturesOrder o;
    o.orderId = id;
    o.symbol = "ETHUSDT";
    return o;
  };
  // Known twice (watched and cached), an id 0, one still open: each gone order once.
  const auto gone = orders_gone_from({order(1), order(2), order(0), order(1), order(3)}, {order(2)});
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].orderId, 1u);
  EXPECT_EQ(gone[1].orderId, 3u);

  const json filled = json::parse(R"({"orderId":700000000123,"symbol":"ETHUSDT","status":"FILLED","clientOrderId":"quor_cnt_1",
    "price":"3500","avgPrice":"3499.5","origQty":"0.1","executedQty":"0.1","type":"LIMIT","side":"BUY",
    "positionSide":"LONG","reduceOnly":false,"updateTime":1700000000500})");
  const std::optional<json> payload = gap_fill_payload(filled);
  ASSERT_TRUE(payload);
  const AccountFill fill = read_account_fill(*payload, 1);
  EXPECT_EQ(fill.symbol, "ETHUSDT");
  EXPECT_EQ(fill.side, "BUY");
  EXPECT_EQ(fill.order_id, 700000000123u);
  EXPECT_DOUBLE_EQ(fill.price, 3499.5);
  EXPECT_DOUBLE_EQ(fill.quantity, 0.1);
  EXPECT_EQ(fill.time_ms, 1700000000500);
  EXPECT_EQ(fill.position_side, std::optional<std::string>("LONG"));
  EXPECT_EQ(fill.client_order_id, std::optional<std::string>("quor_cnt_1"));
  EXPECT_EQ((*payload)[std::string(kGapFillKey)], true);

  for (const char* status : {"CANCELED", "EXPIRED", "NEW", "PARTIALLY_FILLED"}) {
    json other = filled;
    other["status"] = status;
    EXPECT_FALSE(gap_fill_payload(other)) << status;
  }
}

// What is read back after a gap: the known orders gone from the open list, then the orders the
// gap's trades show, each once, none still open or booked already; a filled one's event takes
// the commission of its trades.
TEST(GapFillPieces, TheOrdersToReadAfterAGapAndTheCommissionOfTheirTrades) {
  auto state = make_core_state(CoreStateParts(binance::create_binance_client(binance::make_exchange_shared())));
  const auto order = [](std::uint64_t id, const char* symbol) {
    records::FuturesOrder o;
    o.orderId = id;
    o.symbol = symbol;
    return o;
  };
  const auto traded = [](std::uint64_t id, const char* symbol, double commission) {
    records::MergedTrade t;
    t.order_id = id;
    t.symbol = symbol;
    t.commission = commission;
    t.commission_asset = "USDT";
    t.is_maker = true;
    return t;
  };
  ASSERT_TRUE(claim_fill_booking(*state, 5));
  EXPECT_TRUE(fill_booked(*state, 5));
  EXPECT_FALSE(fill_booked(*state, 6));
  EXPECT_FALSE(fill_booked(*state, 0));
  const std::vector<GapOrder> to_read = gap_orders_to_read(
      *state, {order(1, "ETHUSDT"), order(5, "ETHUSDT")},
      {traded(1, "ETHUSDT", 0.2), traded(2, "BTCUSDT", 0.5), traded(3, "BTCUSDT", 0.1), traded(0, "BTCUSDT", 1),
       traded(5, "ETHUSDT", 0.3)},
      {order(3, "BTCUSDT")});
  ASSERT_EQ(to_read.size(), 2u);
  EXPECT_EQ(to_read[0].order_id, 1u);  // known and traded: once, with its trades
  ASSERT_TRUE(to_read[0].fills);
  EXPECT_DOUBLE_EQ(to_read[0].fills->commission, 0.2);
  EXPECT_EQ(to_read[1].order_id, 2u);  // placed and filled inside the gap
  EXPECT_EQ(to_read[1].symbol, "BTCUSDT");

  const json filled = json::parse(R"({"orderId":2,"symbol":"BTCUSDT","status":"FILLED","clientOrderId":"",
    "avgPrice":"60000","executedQty":"0.01","side":"SELL","updateTime":1700000000500})");
  const std::optional<json> payload = gap_fill_payload(filled, to_read[1].fills);
  ASSERT_TRUE(payload);
  const AccountFill fill = read_account_fill(*payload, 1);
  EXPECT_DOUBLE_EQ(fill.commission, 0.5);
  EXPECT_EQ(fill.commission_asset, "USDT");
  EXPECT_TRUE(fill.maker);
  EXPECT_DOUBLE_EQ(fill.price, 60000);
}

// The missing-order checks of a fill and of its cancellation 100 ms later: the cancellation's
// (300 ms, no price) runs before the fill's (500 ms, with the fill price).
TEST_F(AccountEventLoopTest, AFillCancelledWithinHalfASecondHasTheCancellationsCheckFirst) {
  auto recording = std::make_shared<testing::FakeCoreEngine>();
  start(false, false, recording);
  send("backend-order-filled", json::parse(R"({"s":"ETHUSDT","S":"BUY","i":71,"L":"3500","z":"0.1","T":5})"));
  settle();
  move_time(100ms);
  send("backend-order-canceled", json::parse(R"({"s":"ETHUSDT","i":71})"));
  settle();
  move_time(299ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recording->checks().empty());
  move_time(1ms);  // 300 ms after the cancellation
  ASSERT_TRUE(testing::eventually([&] { return recording->checks().size() == 1; }));
  EXPECT_EQ(recording->checks()[0].symbol, "ETHUSDT");
  EXPECT_EQ(recording->checks()[0].filled_price, std::nullopt);
  move_time(99ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recording->checks().size(), 1u);
  move_time(1ms);  // 500 ms after the fill
  ASSERT_TRUE(testing::eventually([&] { return recording->checks().size() == 2; }));
  EXPECT_EQ(recording->checks()[1].symbol, "ETHUSDT");
  EXPECT_EQ(recording->checks()[1].filled_price, 3500.0);
}

// A paper fill through the paper fill loop's tick: the loop's own check 300 ms later with the
// fill price, then, through the "backend-order-filled" event it sends, the account event
// loop's 500 ms after the fill, with the price too.
TEST_F(AccountEventLoopTest, APaperFillIsFollowedByTwoMissingOrderChecks) {
  auto recording = std::make_shared<testing::FakeCoreEngine>();
  start(true, false, recording);
  const std::uint64_t order_id = fill_a_paper_buy_through_the_tick(recording);
  ASSERT_NE(order_id, 0u);
  const auto trades = read<&CoreState::trades_by_symbol>();
  ASSERT_EQ(trades.count("ETHUSDT"), 1u);  // the event loop has handled the fill
  EXPECT_EQ(trades.at("ETHUSDT").at(0).order_id, order_id);

  move_time(299ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recording->seam->missing_checks().empty());
  EXPECT_TRUE(recording->checks().empty());
  move_time(1ms);
  ASSERT_TRUE(testing::eventually([&] { return recording->seam->missing_checks().size() == 1; }));
  EXPECT_EQ(recording->seam->missing_checks()[0].symbol, "ETHUSDT");
  EXPECT_EQ(recording->seam->missing_checks()[0].fill_price, 3490.0);
  EXPECT_TRUE(recording->checks().empty());
  move_time(199ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recording->checks().empty());
  move_time(1ms);
  ASSERT_TRUE(testing::eventually([&] { return recording->checks().size() == 1; }));
  EXPECT_EQ(recording->checks()[0].symbol, "ETHUSDT");
  EXPECT_EQ(recording->checks()[0].filled_price, 3490.0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recording->seam->missing_checks().size(), 1u);
}

// The same paper fill with a switch to live trading before either check is due: each check was
// the paper account's, with the paper fill's price; neither runs on the live account.
TEST_F(AccountEventLoopTest, APaperFillsMissingOrderChecksDoNotRunAfterASwitchToLive) {
  auto recording = std::make_shared<testing::FakeCoreEngine>();
  start(true, false, recording);
  remote::install_remote_dispatcher(
      state, remote::make_command_arms(std::make_shared<testing::RecordingCommandJobs>()), rt.executor());
  ASSERT_NE(fill_a_paper_buy_through_the_tick(recording), 0u);
  ASSERT_EQ(read<&CoreState::trades_by_symbol>().count("ETHUSDT"), 1u);  // the event loop has handled the fill

  ::testing::internal::CaptureStdout();
  records::RemoteCommand command;
  command.cmd = "SET_PAPER_TRADING";
  command.payload = json{{"isPaperTrading", false}};
  rt.block_on(state->dispatcher->process_remote_command(std::move(command)));
  ASSERT_FALSE(read<&CoreState::config>().paper);
  move_time(300ms);
  std::this_thread::sleep_for(50ms);
  move_time(200ms);
  std::this_thread::sleep_for(100ms);
  settle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(recording->seam->missing_checks().empty()) << out;
  EXPECT_TRUE(recording->checks().empty()) << out;
  EXPECT_NE(out.find("ℹ️ [Paper Trading Matcher] Missing order check after the fill of ETHUSDT dropped: the trading "
                     "mode changed since"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ℹ️ [Core] Missing order check after the fill of ETHUSDT dropped: the trading mode changed "
                     "since"),
            std::string::npos)
      << out;
}

// The core's own paper cancellation (the flag its paper cancels set) in either mode: in paper
// mode it takes the order off the open orders and the symbol is checked 300 ms later, as a
// cancellation of the exchange's in live mode is; met in live mode (sent before a switch) it is
// the paper account's and leaves the live slots alone.
class FlaggedPaperCancelTest : public AccountEventLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlaggedPaperCancelTest, IsAppliedInPaperModeAndDroppedInLiveMode) {
  const bool paper = GetParam();
  auto recording = std::make_shared<testing::FakeCoreEngine>();
  start(paper, false, recording);
  std::vector<records::FuturesOrder> held;
  for (std::uint64_t id : {5u, 6u}) {
    records::FuturesOrder o;
    o.orderId = id;
    o.symbol = "ETHUSDT";
    o.status = "NEW";
    held.push_back(o);
  }
  write<&CoreState::open_orders>(held);
  sim().clear_request_log();

  ::testing::internal::CaptureStdout();
  send("backend-order-canceled", json::parse(R"({"s":"ETHUSDT","symbol":"ETHUSDT","i":5,"orderId":5,
      "X":"CANCELED","orderStatus":"CANCELED","T":1,"paperCancel":true})"));
  settle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "Ignoring live backend-order-canceled"), 0u) << out;
  EXPECT_EQ(occurrences(out, "⚡ [WS EVENT] CANCELED: ETHUSDT (orderId: 5)"), paper ? 1u : 0u) << out;
  std::vector<std::uint64_t> left;
  for (const auto& o : read<&CoreState::open_orders>()) left.push_back(o.orderId);
  const std::vector<std::uint64_t> want = paper ? std::vector<std::uint64_t>{6} : std::vector<std::uint64_t>{5, 6};
  EXPECT_EQ(left, want);

  move_time(300ms);
  if (paper) {
    ASSERT_TRUE(testing::eventually([&] { return recording->checks().size() == 1; }));
    EXPECT_EQ(recording->checks()[0].symbol, "ETHUSDT");
    EXPECT_EQ(recording->checks()[0].filled_price, std::nullopt);
  } else {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(recording->checks().empty());
    EXPECT_TRUE(sim().request_log().empty());
  }
}

runtime::Task<void> set_core_mode(std::shared_ptr<CoreState> s, bool paper) {
  auto config = co_await s->config->lock();
  config->paper = paper;
}

// The user switches the trading mode while the counter order of a fill waits its 800 ms: the
// counter order belongs to the account the fill came from and goes to neither.
class CounterOrderOvertakenTest : public AccountEventLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CounterOrderOvertakenTest, ACounterOrderOvertakenByASwitchOfTheModeIsPlacedOnNeitherAccount) {
  const bool paper_fill = GetParam();
  start(paper_fill);
  if (!paper_fill) account = paper_trading::load_paper_account("P2", clock);
  rt.block_on(set_paper_engine(engine, account));
  switch_mode(paper_fill);
  // The user's own orders on both sides of both accounts: the fill's missing-order checks find
  // nothing missing, so only the counter order could write.
  for (const char* side : {"BUY", "SELL"}) {
    const double price = std::string(side) == "BUY" ? 3000 : 4000;
    testing::SimOrder o;
    o.symbol = "ETHUSDT";
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = 0.1;
    o.status = "NEW";
    o.client_order_id = std::string("quor_man_") + side;
    sim().add_order(o);
    auto placed = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", side, price, 0.1, std::nullopt,
                                                                std::string("quor_man_") + side));
    ASSERT_TRUE(placed) << placed.error();
  }
  sim().clear_request_log();

  json fill = json::parse(R"({"s":"ETHUSDT","S":"BUY","i":5,"L":"3500","l":"0.5","T":7})");
  if (paper_fill) fill["paperFill"] = true;
  send("backend-order-filled", fill);
  settle();
  ASSERT_EQ(counter_calls->load(), 1);  // the counter order waits its delay
  rt.block_on(set_core_mode(state, !paper_fill));
  switch_mode(!paper_fill);
  move_time(1s);
  ASSERT_TRUE(testing::eventually([&] {
    return lines_with("[Counter Order Shield]") > 0 || lines_with("[Counter Order Posted]") > 0 ||
           lines_with("[Counter Order Skipped/Blocked]") > 0;
  }));
  std::this_thread::sleep_for(100ms);  // the fill's other follow-ups, woken by the same step

  EXPECT_TRUE(capture.contains(
      "⚠️ [Counter Order Shield] Trading mode changed during the counter order. Aborting counter order."));
  EXPECT_EQ(testing::count_requests(sim().request_log(), trading_engine::test::kOrderPath, "POST"), 0u);
  EXPECT_EQ(open_orders("ETHUSDT").size(), 2u);  // the user's two
  EXPECT_TRUE(sim().positions().empty());
  EXPECT_EQ(rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("ETHUSDT"))).size(),
            2u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CounterOrderOvertakenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PaperFillThenLive" : "LiveFillThenPaper";
                         });

INSTANTIATE_TEST_SUITE_P(BothModes, FlaggedPaperCancelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paper" : "Live"; });

}  // namespace
}  // namespace quorvel::core
