// The createOrder and editOrder jobs of the core, run through the dispatcher's frame and the
// order arm: paper orders on a real paper account (margin check and its refusal, the order made
// and registered, the old order's cancel announced on the event channel), live orders on the
// exchange simulator (hedge and one-way, the margin refusal in the user's words, a refused
// order, an order whose answer was lost and that the read settles, an edit whose cancel is
// not confirmed), each acknowledgement as it reaches the cloud stand-in.

#include "core_remote_arms_sim_support.hpp"

#include <fmt/format.h>

#include <regex>
#include <set>

#include "bin/core/links/core_engine.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/jobs/order_jobs.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using records::FuturesOrder;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

constexpr const char* kMarketBtc = "65000";

json order_payload(json changes = json::object()) {
  json base = {{"symbol", "btcusdt"}, {"side", "buy"}, {"quantity", "0.01"}, {"price", 60000}};
  base.update(changes);
  return base;
}

// "quor_man_", the time in ms, "_" and the process's sequence number.
bool is_manual_client_id(const std::string& id) {
  return std::regex_match(id, std::regex("quor_man_[0-9]{13}_[0-9]+")) && id.size() <= 36;
}

class RemoteOrderJobsTest : public RemoteArmsSimTest {
 protected:
  RemoteOrderJobsTest() { use_core_jobs = true; }

  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    sim().set_price("BTCUSDT", std::stod(kMarketBtc));
    sim().set_price("ETHUSDT", 3000);
    sim().set_price("XRPUSDT", 0.5);
  }

  void make_live(bool hedge) {
    sim().set_hedge_mode(hedge);
    make_paper_state(false);  // the paper account stays beside a live core: its leverage words the margin text
  }
  void make_paper() { make_paper_state(true); }

  // The one document pushed for the id (waits for it).
  json pushed_document(const std::string& id) {
    EXPECT_TRUE(cloud_ack(id)) << id;
    return push_acknowledging(id).value_or(json());
  }

  std::vector<FuturesOrder> open_orders_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<FuturesOrder>> {
      auto open = co_await s->open_orders->lock();
      co_return *open;
    }(state));
  }
  void set_open_orders_slot(std::vector<FuturesOrder> orders) {
    rt.block_on([](std::shared_ptr<CoreState> s, std::vector<FuturesOrder> o) -> runtime::Task<void> {
      auto open = co_await s->open_orders->lock();
      *open = std::move(o);
    }(state, std::move(orders)));
  }
  json assets_now() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto assets = co_await s->assets->lock();
      co_return *assets;
    }(state));
  }
  std::vector<FuturesOrder> paper_open(std::optional<std::string> symbol = std::nullopt) {
    return rt.block_on(paper_trading::get_paper_open_orders(account, std::move(symbol)));
  }
  std::vector<FuturesOrder> paper_orders() {
    return rt.block_on([](paper_trading::PaperAccount a) -> runtime::Task<std::vector<FuturesOrder>> {
      auto book = co_await a->book.lock();
      co_return book->state.orders;
    }(account));
  }
  void set_paper_balance(double balance) {
    rt.block_on([](paper_trading::PaperAccount a, double b) -> runtime::Task<void> {
      auto book = co_await a->book.lock();
      book->state.balance = b;
    }(account, balance));
  }
  FuturesOrder paper_order(const std::string& symbol, const std::string& side, double price, double qty) {
    auto made = rt.block_on(
        paper_trading::create_paper_order(account, symbol, side, price, qty, std::nullopt, std::string("quor_man_1")));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : FuturesOrder();
  }
  void set_summary(double available, double total_margin) {
    rt.block_on([](std::shared_ptr<CoreState> s, double a, double t) -> runtime::Task<void> {
      auto summary = co_await s->balance_summary->lock();
      summary->available_balance = a;
      summary->total_margin_balance = t;
    }(state, available, total_margin));
  }

  // Between the cases of a table: the exchange client's short-lived caches (positions, the
  // position mode), the duplicate guard's window and the millisecond of the client order id
  // all move on, the exchange's clock with them.
  void next_case() {
    clock->advance(std::chrono::seconds(301));
    sim().set_time(clock->now_ms());
    sim().reset_accounts();
  }

  std::vector<SimOrder> sim_orders(const std::string& symbol = "BTCUSDT") {
    return sim().orders(SimMarket::futures, symbol);
  }
  std::size_t order_posts() {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.method == "POST" && r.path == "/fapi/v1/order") ++n;
    return n;
  }
  std::size_t order_requests() {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.path == "/fapi/v1/order") ++n;
    return n;
  }
  // An open order of ours resting on the simulator.
  std::int64_t resting_order(double price = 59000, double qty = 0.01) {
    SimOrder o;
    o.symbol = "BTCUSDT";
    o.side = "BUY";
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    o.client_order_id = "quor_man_1700000000000";
    return sim().add_order(o);
  }
};

// ---- paper ---------------------------------------------------------------------------------

TEST_F(RemoteOrderJobsTest, PaperCreatePlacesTheOrderRegistersItRecordsTheSymbolAndPushesTheFullBody) {
  make_paper();
  // The account stream was faster: a record with the new order's id is already in the slot,
  // and another symbol's order happens to carry the same id.
  FuturesOrder early;
  early.orderId = 100001;
  early.symbol = "BTCUSDT";
  early.status = "NEW";
  FuturesOrder other = early;
  other.symbol = "ETHUSDT";
  set_open_orders_slot({early, other});

  dispatch(command("createOrder", std::string("c-1"), order_payload()));
  const json doc = pushed_document("c-1");

  const json ack = doc["commandAcks"]["c-1"];
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["orderId"], 100001);
  EXPECT_TRUE(ack["at"].is_number_integer());
  EXPECT_EQ(cached_ack("c-1"), ack);

  auto open = paper_open("BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].orderId, 100001u);
  EXPECT_EQ(open[0].side, "BUY");
  EXPECT_EQ(open[0].type, "LIMIT");
  EXPECT_EQ(open[0].price, "60000");
  EXPECT_EQ(open[0].origQty, "0.01");
  EXPECT_EQ(open[0].positionSide, "BOTH");
  EXPECT_TRUE(is_manual_client_id(open[0].clientOrderId.value_or(""))) << open[0].clientOrderId.value_or("");

  auto registered = engine->manual_orders();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].symbol, "BTCUSDT");
  EXPECT_EQ(registered[0].side, "BUY");
  EXPECT_EQ(registered[0].order_id, 100001u);
  EXPECT_EQ(registered[0].price, 60000);
  EXPECT_EQ(registered[0].quantity, 0.01);
  EXPECT_EQ(registered[0].market_price, std::stod(kMarketBtc));  // the ticker's last price

  // Exactly one BTCUSDT record with the id, the job's; the other symbol's order stays.
  auto slot = open_orders_slot();
  ASSERT_EQ(slot.size(), 2u);
  EXPECT_EQ(slot[0].symbol, "ETHUSDT");
  EXPECT_EQ(slot[1].orderId, 100001u);
  EXPECT_EQ(slot[1].price, "60000");

  const json assets = assets_now();
  EXPECT_EQ(assets["nonchecked"]["futures"], json::array({"BTCUSDT"}));
  EXPECT_TRUE(testing::eventually([&] {
    auto saved = cloud.assets("U1");
    return saved && saved->dump().find("BTCUSDT") != std::string::npos;
  }));

  // The full body: the seven state members at the top and in miniState.
  EXPECT_EQ(doc["userCode"], "U1");
  EXPECT_TRUE(doc["timestamp"].is_number_integer());
  EXPECT_EQ(doc["orders"], records::futures_orders_to_value(slot));
  EXPECT_EQ(doc["trackedAssets"], assets);
  EXPECT_EQ(doc["checkedSymbols"], json::array());
  EXPECT_EQ(doc["nonCheckedSymbols"], json::array({"BTCUSDT"}));
  EXPECT_EQ(doc["noncheckedSymbols"], json::array({"BTCUSDT"}));
  for (const char* key : {"userCode", "orders", "trackedAssets", "checkedSymbols", "nonCheckedSymbols",
                          "noncheckedSymbols", "commandAcks"})
    EXPECT_EQ(doc["miniState"][key], doc[key]) << key;
  EXPECT_EQ(doc["miniState"].size(), 7u) << doc["miniState"].dump();
}

TEST_F(RemoteOrderJobsTest, PaperMarginCheckRefusesAboveTheFreeMarginAndPassesAtIt) {
  struct Case {
    const char* name;
    double balance;
    json payload;
    bool placed;
    const char* error;
  };
  const Case cases[] = {
      // 0.001 x 125000 / 10 = 12.5 against 4.
      {"short of margin", 4, order_payload({{"quantity", 0.001}, {"price", 125000}}), false,
       "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $12.50, Kullanılabilir: $4.00"},
      // Equal passes: 0.01 x 60000 / 10 = 60.
      {"exactly the free margin", 60, order_payload(), true, nullptr},
      {"a sell", 1000, order_payload({{"side", " Sell "}, {"price", 70000}}), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_paper();
    set_paper_balance(c.balance);
    const std::string id = std::string("m-") + c.name;
    dispatch(command("createOrder", id, c.payload));
    const json doc = pushed_document(id);
    const json ack = doc["commandAcks"][id];
    if (c.placed) {
      EXPECT_EQ(ack["ok"], true) << ack.dump();
      ASSERT_EQ(paper_open().size(), 1u);
      EXPECT_EQ(paper_open()[0].side, c.payload["side"] == " Sell " ? "SELL" : "BUY");
    } else {
      EXPECT_EQ(ack, json({{"ok", false}, {"error", c.error}, {"code", -2019}, {"at", ack["at"]}})) << ack.dump();
      EXPECT_TRUE(paper_open().empty());
      // The short body: no state members.
      EXPECT_EQ(doc["miniState"], json({{"userCode", "U1"}, {"commandAcks", doc["commandAcks"]}})) << doc.dump();
      EXPECT_FALSE(doc.contains("orders"));
      EXPECT_TRUE(engine->manual_orders().empty());
      EXPECT_TRUE(open_orders_slot().empty());
    }
  }
}

TEST_F(RemoteOrderJobsTest, PaperBuyThatClosesAShortNeedsNoMargin) {
  make_paper();
  rt.block_on([](paper_trading::PaperAccount a) -> runtime::Task<void> {
    auto book = co_await a->book.lock();
    auto position = paper_trading::new_paper_position("XRPUSDT");
    position.short_qty = 20;
    position.short_entry_price = 0.5;
    book->state.positions["XRPUSDT"] = position;
    book->state.balance = 0;
  }(account));
  dispatch(command("createOrder", std::string("x-1"),
                   json{{"symbol", "XRP"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.45}}));
  const json ack = cloud_ack("x-1").value_or(json());
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  ASSERT_EQ(paper_open("XRPUSDT").size(), 1u);
}

TEST_F(RemoteOrderJobsTest, PaperEditCancelsTheOldOrderAnnouncesItAndPlacesTheNewOne) {
  make_paper();
  const FuturesOrder old = paper_order("BTCUSDT", "BUY", 59000, 0.01);
  set_open_orders_slot({old});
  auto events_rx = events->subscribe();

  dispatch(command("editOrder", std::string("e-1"),
                   order_payload({{"orderId", std::to_string(old.orderId)}, {"price", 58000}, {"quantity", 0.02}})));
  const json doc = pushed_document("e-1");
  const json ack = doc["commandAcks"]["e-1"];
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  const std::uint64_t new_id = ack["orderId"].get<std::uint64_t>();
  EXPECT_EQ(new_id, old.orderId + 1);

  auto open = paper_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].orderId, new_id);
  EXPECT_EQ(open[0].price, "58000");
  EXPECT_EQ(open[0].origQty, "0.02");
  auto slot = open_orders_slot();
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_EQ(slot[0].orderId, new_id);
  ASSERT_EQ(engine->manual_orders().size(), 1u);
  EXPECT_EQ(engine->manual_orders()[0].order_id, new_id);

  // The old order's cancel, as the exchange's account stream would have told it.
  auto received = events_rx.try_recv();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received->event_type, "backend-order-canceled");
  const json& p = received->payload;
  EXPECT_EQ(p["s"], "BTCUSDT");
  EXPECT_EQ(p["symbol"], "BTCUSDT");
  EXPECT_EQ(p["i"], old.orderId);
  EXPECT_EQ(p["orderId"], old.orderId);
  EXPECT_EQ(p["X"], "CANCELED");
  EXPECT_EQ(p["orderStatus"], "CANCELED");
  EXPECT_TRUE(p["T"].is_number_integer());
  EXPECT_EQ(p["paperCancel"], true);
}

TEST_F(RemoteOrderJobsTest, PaperEditLeavesTheOldOrderWhenTheMarginFallsShortAndAnotherSymbolsOrderAlone) {
  make_paper();
  const FuturesOrder old = paper_order("BTCUSDT", "BUY", 59000, 0.01);  // holds 59 of margin
  const FuturesOrder eth = paper_order("ETHUSDT", "BUY", 2900, 0.1);

  // The old order's own margin counts as free: 1000 - 29 = 971 available, 972 asked.
  dispatch(command("editOrder", std::string("e-2"),
                   order_payload({{"orderId", old.orderId}, {"quantity", 0.162}, {"price", 60000}})));
  const json refusal = cloud_ack("e-2").value_or(json());
  EXPECT_EQ(refusal["code"], -2019) << refusal.dump();
  EXPECT_EQ(refusal["error"],
            "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $972.00, Kullanılabilir: $971.00");
  EXPECT_EQ(paper_open().size(), 2u);

  // An id that names another symbol's order is no order of BTCUSDT: that order stays, and the
  // new order is placed as for an unknown id.
  dispatch(command("editOrder", std::string("e-3"), order_payload({{"orderId", eth.orderId}})));
  const json ack = cloud_ack("e-3").value_or(json());
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  auto eth_open = paper_open("ETHUSDT");
  ASSERT_EQ(eth_open.size(), 1u);
  EXPECT_EQ(eth_open[0].orderId, eth.orderId);
  EXPECT_EQ(paper_open("BTCUSDT").size(), 2u);  // the old one (not named) and the new one
}

TEST_F(RemoteOrderJobsTest, WithoutACommandIdTheOrderIsMadeAndNothingIsPushed) {
  make_paper();
  dispatch("createOrder", order_payload());
  ASSERT_TRUE(testing::eventually([&] { return open_orders_slot().size() == 1; }));
  EXPECT_EQ(paper_open().size(), 1u);
  EXPECT_EQ(engine->manual_orders().size(), 1u);
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
  EXPECT_TRUE(cloud.pushes(kArmsDevice).empty());
}

// ---- refusals before any request -----------------------------------------------------------

TEST_F(RemoteOrderJobsTest, WhatCannotBeAnOrderIsRefusedBeforeAnyRequestInBothModes) {
  struct Case {
    const char* name;
    const char* cmd;
    json payload;
    std::string error;
  };
  const std::string invalid_inf = "Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=inf, price=60000";
  const Case cases[] = {
      {"symbol with a dash", "createOrder", order_payload({{"symbol", "btc-usdt"}}), "Unknown symbol: \"BTC-USDT\""},
      {"symbol too long", "createOrder", order_payload({{"symbol", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}),
       "Unknown symbol: \"ABCDEFGHIJKLMNOPQRSTUVWXYZUSDT\""},
      {"infinite quantity", "createOrder", order_payload({{"quantity", "inf"}}), invalid_inf},
      {"infinite quantity (edit)", "editOrder", order_payload({{"quantity", "Infinity"}, {"orderId", 7}}), invalid_inf},
  };
  for (bool paper : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (paper ? " paper" : " live"));
      sim().rest_server().clear_requests();
      if (paper) make_paper();
      else make_live(false);
      const std::string id = std::string("r-") + c.name + (paper ? "-p" : "-l");
      dispatch(command(c.cmd, id, c.payload));
      const json ack = cloud_ack(id).value_or(json());
      EXPECT_EQ(ack, json({{"ok", false}, {"error", c.error}, {"code", -1}, {"at", ack["at"]}})) << ack.dump();
      EXPECT_EQ(order_requests(), 0u);
      EXPECT_TRUE(paper_orders().empty());
    }
  }
}

TEST_F(RemoteOrderJobsTest, AQuantityThatRoundsToNothingIsRefusedNotRaisedToTheMinimum) {
  // Live: BTCUSDT's step is 0.001; the exchange layer would have raised 0.0004 to 0.001.
  make_live(false);
  dispatch(command("createOrder", std::string("z-1"), order_payload({{"quantity", 0.0004}})));
  json ack = cloud_ack("z-1").value_or(json());
  EXPECT_EQ(ack["error"], "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.0004, step_size=0.001")
      << ack.dump();
  EXPECT_EQ(ack["code"], -1);
  EXPECT_EQ(order_requests(), 0u);
  EXPECT_TRUE(sim_orders().empty());

  // Live edit: refused before the old order is touched.
  const std::int64_t old = resting_order();
  dispatch(command("editOrder", std::string("z-2"), order_payload({{"quantity", 0.0004}, {"orderId", old}})));
  ack = cloud_ack("z-2").value_or(json());
  EXPECT_EQ(ack["code"], -1) << ack.dump();
  EXPECT_EQ(order_requests(), 0u);
  EXPECT_TRUE(sim().order(SimMarket::futures, old)->is_open());

  // Paper: a quantity below the eight decimals a paper order is written with.
  make_paper();
  dispatch(command("createOrder", std::string("z-3"), order_payload({{"quantity", 0.000000001}})));
  ack = cloud_ack("z-3").value_or(json());
  EXPECT_EQ(ack["error"], "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.000000001, step_size=0.00000001")
      << ack.dump();
  EXPECT_TRUE(paper_orders().empty());
}

// ---- live ----------------------------------------------------------------------------------

TEST_F(RemoteOrderJobsTest, LiveCreatePlacesTheLimitOrderInHedgeAndOneWayMode) {
  struct Case {
    bool hedge;
    double long_held;
    json payload;
    const char* side;
    const char* position_side;
  };
  const Case cases[] = {
      {true, 0, order_payload(), "BUY", "LONG"},
      {true, 0, order_payload({{"side", "sell"}, {"price", 70000}}), "SELL", "SHORT"},
      // A sell reduces the long held; a position side given wins.
      {true, 0.01, order_payload({{"side", "sell"}, {"price", 72000}}), "SELL", "LONG"},
      {true, 0.01, order_payload({{"side", "sell"}, {"price", 74000}, {"positionSide", "SHORT"}}), "SELL", "SHORT"},
      // A price of its own: the duplicate guard would hold back a repeat of the first order.
      {false, 0, order_payload({{"price", 59000}}), "BUY", "BOTH"},
      {false, 0, order_payload({{"side", "SELL"}, {"price", 76000}}), "SELL", "BOTH"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump() + (c.hedge ? " hedge" : " one-way"));
    next_case();
    make_live(c.hedge);
    if (c.long_held > 0) sim().set_futures_position("BTCUSDT", "LONG", c.long_held, 64000);
    const std::string id = "l-" + std::to_string(++n);
    dispatch(command("createOrder", id, c.payload));
    const json doc = pushed_document(id);
    const json ack = doc["commandAcks"][id];
    ASSERT_EQ(ack["ok"], true) << ack.dump();

    auto orders = sim_orders();
    ASSERT_EQ(orders.size(), 1u);
    const SimOrder& o = orders[0];
    EXPECT_EQ(ack["orderId"], o.order_id);
    EXPECT_EQ(o.type, "LIMIT");
    EXPECT_EQ(o.time_in_force, "GTC");
    EXPECT_EQ(o.side, c.side);
    EXPECT_EQ(o.position_side, c.position_side);
    EXPECT_EQ(o.price, c.payload["price"].get<double>());
    EXPECT_EQ(o.orig_qty, 0.01);
    EXPECT_TRUE(is_manual_client_id(o.client_order_id)) << o.client_order_id;

    auto slot = open_orders_slot();
    ASSERT_EQ(slot.size(), 1u);
    EXPECT_EQ(slot[0].orderId, static_cast<std::uint64_t>(o.order_id));
    EXPECT_EQ(doc["orders"], records::futures_orders_to_value(slot));
    auto registered = engine->manual_orders();
    ASSERT_FALSE(registered.empty());
    // The side as the command gave it (the tracker reads ALIŞ as a buy).
    EXPECT_EQ(registered.back().side, std::string(c.side) == "BUY" ? "ALIŞ" : "SATIŞ");
    EXPECT_EQ(registered.back().market_price, std::stod(kMarketBtc));
  }
}

// The jobs read any side but a buy or a sell as refused, whoever starts them: the exchange
// layer would send every other word as a sell.
TEST_F(RemoteOrderJobsTest, AJobHandedASideThatIsNeitherBuyNorSellPlacesNothing) {
  int n = 0;
  for (const bool paper : {false, true}) {
    for (const char* side : {"LONG", "hold", ""}) {
      SCOPED_TRACE(std::string(side) + (paper ? " paper" : " live"));
      next_case();
      if (paper) make_paper();
      else make_live(false);
      remote::PlaceOrderJob job;
      job.command_id = "job-side-" + std::to_string(++n);
      job.symbol = "BTCUSDT";
      job.side = side;
      job.quantity = 0.01;
      job.price = 60000;
      job.client_order_id = "quor_man_1700000000000_1";
      job.device_id = kArmsDevice;
      job.user_code = "U1";
      std::shared_ptr<remote::CommandJobs> starter = remote::make_core_command_jobs(state, rt.executor());
      if (paper) starter->create_order_paper_job(job);
      else starter->create_order_real_job(job);
      const json doc = pushed_document(*job.command_id);
      const json ack = doc["commandAcks"][*job.command_id];
      EXPECT_EQ(ack["ok"], false) << ack.dump();
      EXPECT_EQ(ack["code"], -1);
      EXPECT_EQ(ack["error"], fmt::format("Invalid side: \"{}\" (expected BUY or SELL)", side));
      EXPECT_TRUE(sim_orders().empty());
      if (paper) {
        EXPECT_TRUE(paper_open().empty());
      }
    }
  }
}

// The clock stands still here: every order below is handled in one millisecond. Each gets
// an id of its own, so the exchange (which refuses a repeated client order id with -4116)
// takes them all.
TEST_F(RemoteOrderJobsTest, LiveOrdersOfOneMillisecondAreAllTakenByTheExchange) {
  make_live(false);
  const double prices[] = {60000, 59000, 58000};  // apart by more than the duplicate guard's 0.3 %
  for (int i = 0; i < 3; ++i)
    dispatch(command("createOrder", "ms-" + std::to_string(i), order_payload({{"price", prices[i]}})));
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "ms-" + std::to_string(i);
    const json ack = pushed_document(id)["commandAcks"][id];
    EXPECT_EQ(ack["ok"], true) << ack.dump();
  }
  const auto orders = sim_orders();
  ASSERT_EQ(orders.size(), 3u);
  for (const SimOrder& o : orders) {
    EXPECT_TRUE(is_manual_client_id(o.client_order_id)) << o.client_order_id;
    EXPECT_EQ(o.client_order_id.rfind("quor_man_" + std::to_string(clock->now_ms()) + "_", 0), 0u);
    ids.insert(o.client_order_id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(RemoteOrderJobsTest, LiveMarginRefusalIsRewordedWithTheAccountsFiguresAndCode2019) {
  make_live(false);
  sim().set_futures_balance("USDT", 1);
  set_summary(0, 7.5);  // nothing available: the total margin balance is shown
  dispatch(command("createOrder", std::string("g-1"), order_payload()));
  const json doc = pushed_document("g-1");
  const json ack = doc["commandAcks"]["g-1"];
  // 0.01 x 60000 / 10 (no leverage stored for the symbol).
  EXPECT_EQ(ack, json({{"ok", false},
                       {"error", "Binance: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $60.00, "
                                 "Kullanılabilir: $7.50"},
                       {"code", -2019},
                       {"at", ack["at"]}}))
      << ack.dump();
  EXPECT_FALSE(doc.contains("orders"));
  EXPECT_TRUE(open_orders_slot().empty());
  EXPECT_TRUE(engine->manual_orders().empty());
  EXPECT_TRUE(assets_now()["nonchecked"]["futures"].empty());

  // The words without the code, in mixed case, are a margin refusal too; the available
  // balance is shown when there is one.
  Status leverage_set = rt.block_on(paper_trading::set_paper_leverage(account, "BTCUSDT", 20));
  ASSERT_TRUE(leverage_set);
  set_summary(12.25, 7.5);
  sim().script_fault(SimFault::error(400, -9999, "Margin Is Insufficient for this order").on("/fapi/v1/order", "POST"));
  dispatch(command("createOrder", std::string("g-2"), order_payload()));
  const json second = cloud_ack("g-2").value_or(json());
  EXPECT_EQ(second["error"],
            "Binance: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $30.00, Kullanılabilir: $12.25")
      << second.dump();
  EXPECT_EQ(second["code"], -2019);
}

TEST_F(RemoteOrderJobsTest, LiveRefusalKeepsTheExchangeLayersTextWithCodeMinusOne) {
  make_live(true);
  sim().script_fault(SimFault::exchange_error(-4164).on("/fapi/v1/order", "POST"));
  dispatch(command("createOrder", std::string("f-1"), order_payload()));
  const json doc = pushed_document("f-1");
  const json ack = doc["commandAcks"]["f-1"];
  EXPECT_EQ(ack["ok"], false);
  EXPECT_EQ(ack["code"], -1);
  const std::string error = ack["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Order creation failed: 400 Bad Request ", 0), 0u) << error;
  EXPECT_NE(error.find("-4164"), std::string::npos) << error;
  EXPECT_FALSE(ack.contains("success"));
  EXPECT_TRUE(sim_orders().empty());
  EXPECT_TRUE(open_orders_slot().empty());
  EXPECT_TRUE(engine->manual_orders().empty());
}

TEST_F(RemoteOrderJobsTest, AnOrderWhoseAnswerWasLostIsSettledByTheReadNeverSentAgain) {
  make_live(false);
  sim().script_fault(SimFault::dropped().on("/fapi/v1/order", "POST").processed());
  dispatch(command("createOrder", std::string("u-1"), order_payload()));
  const json ack = cloud_ack("u-1").value_or(json());
  ASSERT_EQ(ack["ok"], true) << ack.dump();
  auto orders = sim_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(ack["orderId"], orders[0].order_id);
  EXPECT_EQ(order_posts(), 1u);
  auto slot = open_orders_slot();
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_EQ(slot[0].orderId, static_cast<std::uint64_t>(orders[0].order_id));
}

TEST_F(RemoteOrderJobsTest, ARepeatCaughtByTheDuplicateGuardIsNotReportedAsAnOrder) {
  make_live(false);
  dispatch(command("createOrder", std::string("d-1"), order_payload()));
  ASSERT_EQ(cloud_ack("d-1").value_or(json())["ok"], true);
  dispatch(command("createOrder", std::string("d-2"), order_payload()));
  const json ack = cloud_ack("d-2").value_or(json());
  EXPECT_EQ(ack["ok"], false) << ack.dump();
  EXPECT_EQ(ack["error"], std::string(remote::kDuplicateOrderText));
  EXPECT_EQ(ack["code"], -1);
  EXPECT_EQ(sim_orders().size(), 1u);
  EXPECT_EQ(open_orders_slot().size(), 1u);  // no record of an order 0
}

TEST_F(RemoteOrderJobsTest, LiveEditCancelsTheOldOrderThenPlacesTheNewOne) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t old)> before;
  };
  const Case cases[] = {
      {"open", [](std::int64_t) {}},
      // The cancel is refused (-2011) because the order filled; the read says FILLED.
      {"already filled", [this](std::int64_t old) { ASSERT_TRUE(sim().fill_order(SimMarket::futures, old)); }},
      // The cancel went through but its answer was lost; the read says CANCELED.
      {"cancel answer lost",
       [this](std::int64_t) { sim().script_fault(SimFault::dropped().on("/fapi/v1/order", "DELETE").processed()); }},
      // An id the exchange does not know (-2011, then -2013 on the read).
      {"unknown id", [](std::int64_t) {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    make_live(false);
    const std::int64_t resting = resting_order();
    const std::int64_t old = std::string(c.name) == "unknown id" ? resting + 1000 : resting;
    FuturesOrder slot_old;
    slot_old.orderId = static_cast<std::uint64_t>(resting);
    slot_old.symbol = "BTCUSDT";
    set_open_orders_slot({slot_old});
    c.before(resting);
    const std::string id = "le-" + std::to_string(++n);
    const double price = 58000 - 1000 * n;
    dispatch(command("editOrder", id, order_payload({{"orderId", old}, {"price", price}})));
    const json ack = cloud_ack(id).value_or(json());
    ASSERT_EQ(ack["ok"], true) << ack.dump();

    std::optional<SimOrder> fresh = sim().order(SimMarket::futures, ack["orderId"].get<std::int64_t>());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, "NEW");
    EXPECT_EQ(fresh->price, price);
    EXPECT_TRUE(is_manual_client_id(fresh->client_order_id));
    if (std::string(c.name) != "unknown id") {
      EXPECT_FALSE(sim().order(SimMarket::futures, old)->is_open());
      auto slot = open_orders_slot();
      ASSERT_EQ(slot.size(), 1u);
      EXPECT_EQ(slot[0].orderId, static_cast<std::uint64_t>(fresh->order_id));
    } else {
      EXPECT_TRUE(sim().order(SimMarket::futures, resting)->is_open());  // not named, not touched
    }
  }
}

TEST_F(RemoteOrderJobsTest, LiveEditWhoseCancelIsNotConfirmedPlacesNoNewOrder) {
  struct Case {
    const char* name;
    std::vector<SimFault> faults;
    const char* detail;
  };
  const Case cases[] = {
      // The exchange refuses the cancel; the read finds the order still open.
      {"cancel refused", {SimFault::exchange_error(-1001).on("/fapi/v1/order", "DELETE")}, "(status NEW)"},
      // The cancel never arrived and the order's state cannot be read either.
      {"cancel lost, read fails",
       {SimFault::dropped().on("/fapi/v1/order", "DELETE"),
        SimFault::error(503, -1001, "Internal error").on("/fapi/v1/order", "GET").times(2)},
       "(503 "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    make_live(true);
    const std::int64_t old = resting_order();
    for (const SimFault& f : c.faults) sim().script_fault(f);
    const std::string id = "nc-" + std::to_string(++n);
    dispatch(command("editOrder", id, order_payload({{"orderId", old}, {"price", 58000}})));
    const json doc = pushed_document(id);
    const json ack = doc["commandAcks"][id];
    EXPECT_EQ(ack["ok"], false) << ack.dump();
    EXPECT_EQ(ack["code"], -1);
    const std::string error = ack["error"].get<std::string>();
    EXPECT_EQ(error.rfind(fmt::format("Old order {} was not cancelled {}", old, c.detail), 0), 0u) << error;
    EXPECT_NE(error.find(", so no new order was placed: "), std::string::npos) << error;
    EXPECT_EQ(order_posts(), 0u);
    auto orders = sim_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_TRUE(orders[0].is_open());
    EXPECT_FALSE(doc.contains("orders"));
    EXPECT_TRUE(engine->manual_orders().empty());
  }
}

// ---- the symbol lists ----------------------------------------------------------------------

TEST(TradedAssets, ASymbolJoinsTheNonCheckedListUnlessItIsChecked) {
  struct Case {
    json before;
    json after;
    bool changed;
  };
  const json none = json::array();
  auto lists = [&](json checked, json nonchecked, json traded) {
    return json{{"checked", {{"futures", checked}, {"spot", none}}},
                {"nonchecked", {{"futures", nonchecked}, {"spot", none}}},
                {"traded", {{"futures", traded}, {"spot", none}}}};
  };
  const Case cases[] = {
      // Checked: nothing changes, the document stays as it was.
      {{{"checked", {{"futures", {"BTCUSDT"}}}}, {"nonchecked", {{"futures", json::array()}}}},
       {{"checked", {{"futures", {"BTCUSDT"}}}}, {"nonchecked", {{"futures", json::array()}}}},
       false},
      // Joins sorted; the document is rewritten in the core's form (non-texts dropped).
      {{{"nonchecked", {{"futures", {"XRPUSDT", "ADAUSDT", 5}}}}, {"traded", {{"futures", {"BTCUSDT", "ETHUSDT"}}}}},
       lists(none, {"ADAUSDT", "BTCUSDT", "XRPUSDT"}, {"ETHUSDT"}),
       true},
      // Already non-checked: only its "traded" entry goes; the other entries upper-cased.
      {{{"nonchecked", {{"futures", {"btcusdt"}}}}, {"traded", {{"futures", {"BTC"}}}}},
       lists(none, {"BTCUSDT"}, none),
       true},
      {{{"nonchecked", {{"futures", {"BTCUSDT"}}}}},
       {{"nonchecked", {{"futures", {"BTCUSDT"}}}}},
       false},
  };
  for (const Case& c : cases) {
    json doc = c.before;
    EXPECT_EQ(add_traded_symbol(doc, "BTCUSDT"), c.changed) << c.before.dump();
    EXPECT_EQ(doc, c.after) << c.before.dump();
  }
}

TEST(OrderJobTexts, MarginRefusalsAndSymbols) {
  EXPECT_TRUE(remote::is_margin_refusal("Order creation failed: 400 Bad Request {\"code\":-2019}"));
  EXPECT_TRUE(remote::is_margin_refusal("MARGIN is INSUFFICIENT"));
  EXPECT_FALSE(remote::is_margin_refusal("margin insufficient"));
  EXPECT_TRUE(remote::is_order_symbol("BTCUSDT"));
  EXPECT_TRUE(remote::is_order_symbol("1000PEPEUSDT"));
  EXPECT_FALSE(remote::is_order_symbol("B"));
  EXPECT_FALSE(remote::is_order_symbol("BTC_USDT"));
  EXPECT_FALSE(remote::is_order_symbol("ABCDEFGHIJKLMNOPQRSTU"));
  EXPECT_FALSE(remote::is_order_symbol("ALIŞUSDT"));
}

}  // namespace
}  // namespace quorvel::core::local_api::test
