// The close and reverse jobs through the dispatcher: closePosition and reversePosition run
// through the frame, the arm and the core's own jobs against the exchange simulator (one-way
// and hedge accounts) or a real paper account priced from the simulator's tickers; what they
// did is read at the simulator, the paper account and the cloud stand-in.

#include "core_remote_arms_sim_support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "binance/orders/orders.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::core::local_api::test {
namespace core_remote_position_jobs_test {

using json = nlohmann::json;
using testing::SimMarket;
using testing::SimOrder;

constexpr const char* kZero = "Kapatılacak pozisyon miktarı sıfır";
constexpr const char* kNoPlan = "Pozisyon veya miktar bulunamadı";
constexpr const char* kPositionRisk = "/fapi/v2/positionRisk";

// A position the simulator holds before the command.
struct Seed {
  const char* symbol;
  const char* position_side;  // BOTH, LONG or SHORT
  double amount;              // signed
  double entry;
};

// What the command should come to: one market order of this form, or a refusal.
struct Expect {
  const char* side = nullptr;  // nullptr: no order, `error` is the acknowledgement's error
  double qty = 0;
  const char* position_side = "BOTH";
  bool reduce_only = false;
  const char* error = nullptr;
};

Expect order(const char* side, double qty, const char* position_side, bool reduce_only) {
  Expect e;
  e.side = side;
  e.qty = qty;
  e.position_side = position_side;
  e.reduce_only = reduce_only;
  return e;
}

Expect refused(const char* error) {
  Expect e;
  e.error = error;
  return e;
}

// The user's symbol lists (futures only; the spot lists stay empty).
json lists(std::vector<std::string> checked, std::vector<std::string> nonchecked, std::vector<std::string> traded) {
  json doc = empty_assets_document();
  doc["checked"]["futures"] = checked;
  doc["nonchecked"]["futures"] = nonchecked;
  doc["traded"]["futures"] = traded;
  return doc;
}

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// A cloud-saved lists document, stored as text or as a value.
json saved_lists(const std::optional<json>& saved) {
  if (!saved) return json();
  return saved->is_string() ? json::parse(saved->get<std::string>()) : *saved;
}

class RemotePositionJobsTest : public RemoteArmsSimTest {
 protected:
  void make_live_state() {
    use_core_jobs = true;
    make_state([](CoreStateParts& p) { p.config.paper = false; });
  }
  void make_paper_jobs_state() {
    use_core_jobs = true;
    make_paper_state(true);
  }

  // A clean account for the next case of a table, past the client's caches of the positions
  // (2 s) and of the position mode (5 min).
  void next_case(bool hedge, const std::vector<Seed>& seeds) {
    clock->advance(std::chrono::seconds(301));
    sim().set_time(clock->now_ms());
    sim().clear_faults();
    sim().reset_accounts();
    sim().set_hedge_mode(hedge);
    for (const Seed& s : seeds) sim().set_futures_position(s.symbol, s.position_side, s.amount, s.entry);
  }

  std::vector<SimOrder> market_orders(const std::string& symbol) {
    std::vector<SimOrder> out;
    for (const SimOrder& o : sim().orders(SimMarket::futures, symbol))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }

  json ack(const std::string& id) {
    std::optional<json> found = cloud_ack(id);
    EXPECT_TRUE(found) << "no acknowledgement for " << id;
    return found ? *found : json::object();
  }

  // The acknowledgement of a job that sleeps on the core's clock (the trade-history reads of
  // the symbol lists pace their requests): the clock is moved to each sleeper's deadline.
  json settled_ack(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cloud.command_acks(kArmsDevice).count(id) == 0 && std::chrono::steady_clock::now() < until) {
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ack(id);
  }

  json pushed_document(const std::string& id) {
    return push_acknowledging(id).value_or(json());
  }

  // The acknowledgement and the simulator's orders on the symbol against the expectation.
  void expect_outcome(const std::string& id, const std::string& symbol, const Expect& e, const std::string& label) {
    SCOPED_TRACE(label);
    const json a = ack(id);
    const std::vector<SimOrder> orders = market_orders(symbol);
    EXPECT_TRUE(a["at"].is_number_integer()) << a.dump();
    if (!e.side) {
      EXPECT_EQ(a.value("ok", true), false) << a.dump();
      EXPECT_EQ(a.value("error", ""), e.error) << a.dump();
      EXPECT_TRUE(orders.empty()) << "an order went out: " << orders.size();
      return;
    }
    ASSERT_EQ(orders.size(), 1u) << a.dump();
    EXPECT_EQ(orders[0].side, e.side);
    EXPECT_NEAR(orders[0].orig_qty, e.qty, 1e-12);
    EXPECT_EQ(orders[0].position_side, e.position_side);
    EXPECT_EQ(orders[0].reduce_only, e.reduce_only);
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    EXPECT_EQ(a.value("success", false), true) << a.dump();
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"].value("orderId", std::int64_t{0}), orders[0].order_id) << a.dump();
  }

  void open_order(const std::string& symbol, const std::string& side, double price) {
    SimOrder o;
    o.market = SimMarket::futures;
    o.symbol = symbol;
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = 0.01;
    o.status = "NEW";
    sim().add_order(o);
  }

  // ---- paper account ----

  void paper_market(const std::string& symbol, const std::string& side, double qty, double price) {
    auto done = rt.block_on(paper_trading::execute_paper_market_order(account, symbol, side, qty, price, std::nullopt,
                                                                      false, std::nullopt));
    ASSERT_TRUE(done) << done.error();
  }
  records::FuturesOrder paper_limit(const std::string& symbol, const std::string& side, double price) {
    auto placed = rt.block_on(
        paper_trading::create_paper_order(account, symbol, side, price, 0.01, std::nullopt, std::nullopt));
    EXPECT_TRUE(placed) << placed.error();
    return placed ? *placed : records::FuturesOrder{};
  }
  std::vector<records::FuturesSymbolPosition> paper_positions() {
    return rt.block_on(paper_trading::get_paper_positions(account));
  }
  std::vector<records::FuturesOrder> paper_orders() {
    return rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt));
  }
  std::vector<records::MergedTrade> paper_trades(const std::string& symbol) {
    return rt.block_on(paper_trading::get_paper_trades(account, symbol));
  }

  void set_lists(json doc) {
    rt.block_on([](std::shared_ptr<CoreState> s, json d) -> runtime::Task<void> {
      auto assets = co_await s->assets->lock();
      *assets = std::move(d);
    }(state, std::move(doc)));
  }
  json lists_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto assets = co_await s->assets->lock();
      co_return *assets;
    }(state));
  }

  void fill_open_orders_slot(std::vector<records::FuturesOrder> orders) {
    rt.block_on([](std::shared_ptr<CoreState> s, std::vector<records::FuturesOrder> list) -> runtime::Task<void> {
      auto slot = co_await s->open_orders->lock();
      *slot = std::move(list);
    }(state, std::move(orders)));
  }
  std::vector<std::string> open_orders_slot_symbols() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<std::string>> {
      auto slot = co_await s->open_orders->lock();
      std::vector<std::string> out;
      for (const auto& o : *slot) out.push_back(o.symbol);
      co_return out;
    }(state));
  }
};

records::FuturesOrder slot_order(const std::string& symbol, std::uint64_t id) {
  records::FuturesOrder o;
  o.orderId = id;
  o.symbol = symbol;
  o.side = "BUY";
  o.status = "NEW";
  return o;
}

// ---- Live close ----------------------------------------------------------------------------

TEST_F(RemotePositionJobsTest, LiveCloseSendsOneMarketOrderOfTheLegInEitherPositionMode) {
  make_live_state();
  struct Case {
    const char* label;
    bool hedge;
    std::vector<Seed> seeds;
    json payload;
    Expect expect;
  };
  const json btc_long = {{"symbol", "BTCUSDT"}, {"side", "LONG"}};
  const Case cases[] = {
      {"one-way: half of the leg, reduce-only", false, {{"BTCUSDT", "BOTH", 0.01, 65000}}, btc_long,
       order("SELL", 0.005, "BOTH", true)},
      {"hedge: the short leg with its position side, no reduce-only", true,
       {{"BTCUSDT", "LONG", 0.01, 65000}, {"BTCUSDT", "SHORT", -0.02, 65000}},
       {{"symbol", "BTCUSDT"}, {"side", "SHORT"}, {"ratio", 1}}, order("BUY", 0.02, "SHORT", false)},
      {"hedge: BUY names the long leg; a ratio above 1 closes the whole leg", true,
       {{"BTCUSDT", "LONG", 0.01, 65000}, {"BTCUSDT", "SHORT", -0.02, 65000}},
       {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"ratio", 2}}, order("SELL", 0.01, "LONG", false)},
      {"a quantity above the leg is cut to the leg", false, {{"BTCUSDT", "BOTH", -0.004, 65000}},
       {{"symbol", "BTCUSDT"}, {"side", "SHORT"}, {"quantity", 1}}, order("BUY", 0.004, "BOTH", true)},
      {"the half is rounded to the step (1.5 SOL -> 2)", false, {{"SOLUSDT", "BOTH", 3, 150}},
       {{"symbol", "SOLUSDT"}, {"side", "LONG"}}, order("SELL", 2, "BOTH", true)},
      {"side read upper-cased, quantity as text", false, {{"BTCUSDT", "BOTH", 0.01, 65000}},
       {{"symbol", "btc"}, {"side", "long"}, {"quantity", "0.002"}}, order("SELL", 0.002, "BOTH", true)},
      {"quantity present but no number: the ratio decides, closeQty is not read", false,
       {{"BTCUSDT", "BOTH", 0.01, 65000}},
       {{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", "abc"}, {"closeQty", 0.003}, {"ratio", 1}},
       order("SELL", 0.01, "BOTH", true)},
      {"no position, no quantity", false, {}, btc_long, refused(kZero)},
      {"ratio 0", false, {{"BTCUSDT", "BOTH", 0.01, 65000}},
       {{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 0}}, refused(kZero)},
      {"a quantity that rounds to nothing is not sent", false, {{"SOLUSDT", "BOTH", 3, 150}},
       {{"symbol", "SOLUSDT"}, {"side", "LONG"}, {"quantity", 0.4}}, refused(kZero)},
  };
  int n = 0;
  for (const Case& c : cases) {
    next_case(c.hedge, c.seeds);
    const std::string id = "close-" + std::to_string(++n);
    dispatch("closePosition", c.payload, id);
    const std::string symbol = c.payload.value("symbol", "") == "btc" ? "BTCUSDT" : c.payload.value("symbol", "");
    expect_outcome(id, symbol, c.expect, c.label);
  }
  // The job's push carries the acknowledgement at the top and in miniState, without user code.
  const json doc = pushed_document("close-1");
  EXPECT_EQ(doc["miniState"]["commandAcks"]["close-1"], doc["commandAcks"]["close-1"]) << doc.dump();
  EXPECT_FALSE(doc.contains("userCode")) << doc.dump();
  EXPECT_TRUE(doc["timestamp"].is_number_integer()) << doc.dump();
}

// A close right after a reverse closes the leg the reverse has just opened: the leg is read
// as the exchange holds it now.
TEST_F(RemotePositionJobsTest, LiveCloseAfterAReverseClosesTheLegAsItStandsNow) {
  make_live_state();
  next_case(true, {{"SOLUSDT", "LONG", 2, 150}});
  dispatch("reversePosition", json{{"symbol", "SOLUSDT"}}, "turn-1");
  ack("turn-1");
  ASSERT_EQ(market_orders("SOLUSDT").size(), 1u);

  dispatch("closePosition", json{{"symbol", "SOLUSDT"}, {"side", "SHORT"}, {"ratio", 1}}, "shut-1");
  const json a = ack("shut-1");
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  const std::vector<SimOrder> orders = market_orders("SOLUSDT");
  ASSERT_EQ(orders.size(), 2u) << a.dump();
  EXPECT_EQ(orders[1].side, "BUY");
  EXPECT_EQ(orders[1].position_side, "SHORT");
  EXPECT_NEAR(orders[1].orig_qty, 3, 1e-12);
}

TEST_F(RemotePositionJobsTest, LiveCloseRefusesBadInputBeforeAnyRequest) {
  make_live_state();
  struct Case {
    json payload;
    std::string error;
  };
  const Case cases[] = {
      // The arm lets any non-empty text through; the job takes exchange symbols only.
      {{{"symbol", "BTC&side=BUY"}, {"side", "LONG"}, {"cancelOrders", true}}, "Geçersiz sembol veya pozisyon yönü"},
      {{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", "inf"}, {"cancelOrders", true}},
       "Geçersiz miktar veya oran (Infinity/NaN): quantity=inf, ratio=0.5"},
      {{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", "NaN"}, {"cancelOrders", true}},
       "Geçersiz miktar veya oran (Infinity/NaN): quantity=0, ratio=NaN"},
  };
  int n = 0;
  for (const Case& c : cases) {
    next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}});
    sim().clear_request_log();
    const std::string id = "bad-" + std::to_string(++n);
    dispatch("closePositionByPwa", c.payload, id);
    const json a = ack(id);
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    EXPECT_EQ(a.value("error", ""), c.error) << a.dump();
    EXPECT_TRUE(sim().request_log().empty()) << c.payload.dump();
  }
}

TEST_F(RemotePositionJobsTest, LiveCloseCancelsTheSymbolsOrdersFirstEvenWhenNothingIsClosed) {
  make_live_state();
  next_case(false, {});
  open_order("BTCUSDT", "BUY", 60000);
  open_order("BTCUSDT", "SELL", 70000);
  open_order("ETHUSDT", "BUY", 3000);
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"cancelOrders", true}}, "cancel-1");
  const json a = ack("cancel-1");
  EXPECT_EQ(a.value("error", ""), kZero) << a.dump();
  EXPECT_FALSE(a.contains("cancelOrdersError")) << a.dump();
  EXPECT_TRUE(sim().open_orders(SimMarket::futures, "BTCUSDT").empty());
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "ETHUSDT").size(), 1u);
  EXPECT_TRUE(market_orders("BTCUSDT").empty());

  // With a position: the orders go, then the leg is closed; a failed cancel is reported.
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}});
  sim().script_fault(testing::SimFault::error(400, -1000, "cancel refused").on("/fapi/v1/allOpenOrders"));
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"cancelOrders", true}}, "cancel-2");
  const json b = ack("cancel-2");
  EXPECT_EQ(b.value("ok", false), true) << b.dump();
  EXPECT_NE(b.value("cancelOrdersError", "").find("cancel refused"), std::string::npos) << b.dump();
  ASSERT_EQ(market_orders("BTCUSDT").size(), 1u);
  EXPECT_NEAR(market_orders("BTCUSDT")[0].orig_qty, 0.005, 1e-12);
}

TEST_F(RemotePositionJobsTest, LiveCloseWithoutThePositionsSendsOnlyAGivenQuantity) {
  make_live_state();
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}});
  sim().script_fault(testing::SimFault::error(500, -1000, "positions down").on(kPositionRisk).times(10));
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}}, "nopos-1");
  const json a = ack("nopos-1");
  EXPECT_EQ(a.value("ok", true), false) << a.dump();
  EXPECT_EQ(a.value("error", "").rfind("Positions could not be read: ", 0), 0u) << a.dump();
  EXPECT_TRUE(market_orders("BTCUSDT").empty());

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", 0.003}}, "nopos-2");
  expect_outcome("nopos-2", "BTCUSDT", order("SELL", 0.003, "BOTH", true), "given quantity");
}

TEST_F(RemotePositionJobsTest, LiveCloseAssumesHedgeModeWhenTheModeCannotBeReadAndReportsTheRefusal) {
  make_live_state();
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}});
  sim().script_fault(testing::SimFault::error(500, -1000, "mode down").on("/fapi/v1/positionSide/dual").times(10));
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}}, "mode-1");
  const json a = ack("mode-1");
  // The hedge form on a one-way account: the exchange refuses it, and the refusal is the answer.
  EXPECT_EQ(a.value("ok", true), false) << a.dump();
  EXPECT_EQ(a.value("error", "").rfind("Market order failed: ", 0), 0u) << a.dump();
  ASSERT_TRUE(sim().position("BTCUSDT"));
  EXPECT_NEAR(sim().position("BTCUSDT")->amount, 0.01, 1e-12);
}

TEST_F(RemotePositionJobsTest, ACloseWithoutCommandIdClosesAndAcknowledgesNothing) {
  make_live_state();
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}});
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}});
  ASSERT_TRUE(testing::eventually([&] {
    auto position = sim().position("BTCUSDT");
    return !position || position->amount == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cloud.pushes(kArmsDevice).empty());
  const std::size_t cached = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::size_t> {
    auto acks = co_await s->command_acks->lock();
    co_return acks->acks.size();
  }(state));
  EXPECT_EQ(cached, 0u);
}

// The lists after a live close are rebuilt from the account as it stands after the order, and
// before the acknowledgement goes out: every check below reads them as the ack arrives.
TEST_F(RemotePositionJobsTest, LiveCloseRebuildsTheSymbolListsFromTheAccountAfterTheClose) {
  make_live_state();
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}, {"SOLUSDT", "BOTH", 2, 150}});
  open_order("ETHUSDT", "BUY", 3000);
  // ETH: an open order, no history. XRP: idle, never traded. SOL: traded, held again.
  // BTC: traded and held until this close.
  set_lists(lists({}, {"ETHUSDT", "XRPUSDT"}, {"BTCUSDT", "SOLUSDT"}));

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}}, "lists-1");
  const json a = settled_ack("lists-1");
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_FALSE(sim().position("BTCUSDT") && sim().position("BTCUSDT")->amount != 0);
  // XRP left; ETH stayed for its open order; SOL's position brought it back to the
  // nonchecked list; BTC, now flat (the positions were read afresh), stays traded only.
  const json expected = lists({}, {"ETHUSDT", "SOLUSDT"}, {"BTCUSDT"});
  EXPECT_EQ(lists_slot(), expected);
  EXPECT_TRUE(testing::eventually([&] { return saved_lists(cloud.assets("U1")) == expected; }))
      << saved_lists(cloud.assets("U1")).dump();

  // The close's push carries the acknowledgement only: the lists go with the state pushes.
  const json doc = pushed_document("lists-1");
  EXPECT_EQ(keys_of(doc), (std::set<std::string>{"commandAcks", "miniState", "timestamp"})) << doc.dump();
  EXPECT_EQ(keys_of(doc["miniState"]), std::set<std::string>{"commandAcks"}) << doc.dump();
  EXPECT_EQ(doc["commandAcks"]["lists-1"], a);
}

TEST_F(RemotePositionJobsTest, LiveCloseListsAfterFailedReadsAndAfterARefusal) {
  make_live_state();
  const json before = lists({}, {"ETHUSDT", "XRPUSDT"}, {"BTCUSDT", "SOLUSDT"});

  // Refused by the exchange (the hedge form on a one-way account): the lists are not touched.
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}, {"SOLUSDT", "BOTH", 2, 150}});
  open_order("ETHUSDT", "BUY", 3000);
  set_lists(before);
  sim().script_fault(testing::SimFault::error(500, -1000, "mode down").on("/fapi/v1/positionSide/dual").times(10));
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}}, "lists-refused");
  EXPECT_EQ(settled_ack("lists-refused").value("ok", true), false);
  EXPECT_EQ(lists_slot(), before);

  // Closed, but the account cannot be read afterwards: the close is still acknowledged as
  // done, and the lists stay as they were (rebuilt from nothing they would drop ETH, whose
  // order is still open).
  next_case(false, {{"BTCUSDT", "BOTH", 0.01, 65000}, {"SOLUSDT", "BOTH", 2, 150}});
  open_order("ETHUSDT", "BUY", 3000);
  set_lists(before);
  sim().script_fault(testing::SimFault::error(500, -1000, "positions down").on(kPositionRisk).times(20));
  sim().script_fault(testing::SimFault::error(500, -1000, "orders down").on("/fapi/v1/openOrders").times(20));
  ::testing::internal::CaptureStderr();
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", 0.01}}, "lists-noreads");
  const json a = settled_ack("lists-noreads");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠️ [Core] Symbol lists not reconciled: open orders could not be read: "), std::string::npos)
      << err;
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_EQ(a.value("success", false), true) << a.dump();
  EXPECT_GE(sim().request_count("/fapi/v1/openOrders"), 1u);
  EXPECT_EQ(lists_slot(), before);
}

// ---- Live reverse --------------------------------------------------------------------------

TEST_F(RemotePositionJobsTest, LiveReverseSendsTheNetSizePlusTheRatioToTheOtherSide) {
  make_live_state();
  struct Case {
    const char* label;
    bool hedge;
    std::vector<Seed> seeds;
    json payload;
    Expect expect;
    bool reads_positions = true;
  };
  const json sol = {{"symbol", "SOLUSDT"}};
  const Case cases[] = {
      {"one-way long 2: SELL 3, neither position side nor reduce-only", false, {{"SOLUSDT", "BOTH", 2, 150}}, sol,
       order("SELL", 3, "BOTH", false)},
      {"hedge long 2: SELL 3 on the short side", true, {{"SOLUSDT", "LONG", 2, 150}}, sol,
       order("SELL", 3, "SHORT", false)},
      {"short 2, ratio 1: BUY 4", false, {{"SOLUSDT", "BOTH", -2, 150}},
       {{"symbol", "SOLUSDT"}, {"ratio", 1}}, order("BUY", 4, "BOTH", false)},
      {"ratio 0: the net size", false, {{"SOLUSDT", "BOTH", 2, 150}}, {{"symbol", "SOLUSDT"}, {"ratio", 0}},
       order("SELL", 2, "BOTH", false)},
      {"ratio -1: nothing to send", false, {{"SOLUSDT", "BOTH", 2, 150}}, {{"symbol", "SOLUSDT"}, {"ratio", -1}},
       refused(kNoPlan)},
      {"target BUY and size given: the long side, no positions read", true, {},
       {{"symbol", "SOLUSDT"}, {"targetSide", "BUY"}, {"orderQty", 1}}, order("BUY", 1, "LONG", false), false},
      {"target from side, size from quantity as text", false, {},
       {{"symbol", "SOLUSDT"}, {"side", "long"}, {"quantity", "1"}}, order("BUY", 1, "BOTH", false), false},
      {"equal hedge legs: net 0", true, {{"SOLUSDT", "LONG", 2, 150}, {"SOLUSDT", "SHORT", -2, 150}}, sol,
       refused(kNoPlan)},
      {"no position", false, {}, sol, refused(kNoPlan)},
  };
  int n = 0;
  for (const Case& c : cases) {
    next_case(c.hedge, c.seeds);
    const std::size_t reads = sim().request_count(kPositionRisk);
    const std::string id = "rev-" + std::to_string(++n);
    dispatch("reversePosition", c.payload, id);
    expect_outcome(id, "SOLUSDT", c.expect, c.label);
    EXPECT_EQ(sim().request_count(kPositionRisk) > reads, c.reads_positions) << c.label;
  }
  // One-way: the position turned; hedge: the long leg stayed beside the new short one.
  next_case(false, {{"SOLUSDT", "BOTH", 2, 150}});
  dispatch("reversePositionByPwa", sol, "rev-turn");
  ack("rev-turn");
  ASSERT_TRUE(sim().position("SOLUSDT"));
  EXPECT_NEAR(sim().position("SOLUSDT")->amount, -1, 1e-12);
  // The reverse's push carries the user code.
  const json doc = pushed_document("rev-turn");
  EXPECT_EQ(doc.value("userCode", ""), "U1") << doc.dump();
  EXPECT_EQ(doc["miniState"].value("userCode", ""), "U1") << doc.dump();
}

// A reverse right after another turns the position the first one left, not the one the first
// one read: the size and the side of a market order that is not reduce-only come from the
// account as it stands.
TEST_F(RemotePositionJobsTest, LiveReverseAfterAReverseTurnsThePositionAsItStandsNow) {
  make_live_state();
  next_case(false, {{"SOLUSDT", "BOTH", 2, 150}});
  const json payload = {{"symbol", "SOLUSDT"}, {"ratio", 1}};
  dispatch("reversePosition", payload, "twice-1");
  ack("twice-1");
  ASSERT_TRUE(sim().position("SOLUSDT"));
  ASSERT_NEAR(sim().position("SOLUSDT")->amount, -2, 1e-12);

  dispatch("reversePosition", payload, "twice-2");
  EXPECT_EQ(ack("twice-2").value("ok", false), true);
  const std::vector<SimOrder> orders = market_orders("SOLUSDT");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1].side, "BUY");
  EXPECT_NEAR(orders[1].orig_qty, 4, 1e-12);
  ASSERT_TRUE(sim().position("SOLUSDT"));
  EXPECT_NEAR(sim().position("SOLUSDT")->amount, 2, 1e-12);
}

// A placed reverse records its symbol as traded (on the nonchecked list, off the traded one)
// before the acknowledgement goes out; a refused one records nothing.
TEST_F(RemotePositionJobsTest, LiveReverseRecordsTheSymbolAsTradedOnlyWhenTheOrderIsPlaced) {
  make_live_state();
  struct Case {
    const char* label;
    json payload;
    bool mode_fault;
    json lists_after;
  };
  const json before = lists({"ETHUSDT"}, {"BTCUSDT"}, {"SOLUSDT"});
  const Case cases[] = {
      {"placed: SOL moves from traded to nonchecked",
       {{"symbol", "SOLUSDT"}, {"targetSide", "SHORT"}, {"orderQty", 1}}, false,
       lists({"ETHUSDT"}, {"BTCUSDT", "SOLUSDT"}, {})},
      {"placed on a checked symbol: the lists stay",
       {{"symbol", "ETHUSDT"}, {"targetSide", "LONG"}, {"orderQty", 0.01}}, false, before},
      {"no plan: nothing recorded", {{"symbol", "SOLUSDT"}}, false, before},
      {"refused by the exchange: nothing recorded",
       {{"symbol", "SOLUSDT"}, {"targetSide", "SHORT"}, {"orderQty", 1}}, true, before},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    next_case(false, {});
    set_lists(before);
    if (c.mode_fault)
      sim().script_fault(testing::SimFault::error(500, -1000, "mode down").on("/fapi/v1/positionSide/dual").times(10));
    const std::string id = "rlists-" + std::to_string(++n);
    dispatch("reversePosition", c.payload, id);
    const json a = settled_ack(id);
    EXPECT_EQ(lists_slot(), c.lists_after) << a.dump();
    const json doc = pushed_document(id);
    EXPECT_EQ(keys_of(doc), (std::set<std::string>{"commandAcks", "miniState", "timestamp", "userCode"}))
        << doc.dump();
    EXPECT_EQ(keys_of(doc["miniState"]), (std::set<std::string>{"commandAcks", "userCode"})) << doc.dump();
  }
  // The recorded lists were saved in the cloud too (by the first case).
  EXPECT_TRUE(testing::eventually([&] {
    return saved_lists(cloud.assets("U1")) == lists({"ETHUSDT"}, {"BTCUSDT", "SOLUSDT"}, {});
  })) << saved_lists(cloud.assets("U1")).dump();
}

TEST_F(RemotePositionJobsTest, LiveReverseRefusesASizeThatRoundsToNothingAndASymbolThatIsNone) {
  make_live_state();
  next_case(false, {});
  dispatch("reversePosition", json{{"symbol", "SOLUSDT"}, {"targetSide", "SHORT"}, {"orderQty", 0.4}}, "round-1");
  expect_outcome("round-1", "SOLUSDT", refused(binance::rounded_to_zero_text(0.4, 1).c_str()), "0.4 on a step of 1");

  sim().clear_request_log();
  dispatch("reversePosition", json{{"symbol", "SOL USDT?x=1"}, {"targetSide", "SHORT"}, {"orderQty", 1}}, "bad-1");
  const json a = ack("bad-1");
  EXPECT_EQ(a.value("error", ""), "Geçersiz sembol parametresi") << a.dump();
  EXPECT_TRUE(sim().request_log().empty());
}

TEST_F(RemotePositionJobsTest, LiveReverseCancelsOrdersAndFallsBackToTheKnownPositions) {
  make_live_state();
  next_case(false, {{"SOLUSDT", "BOTH", 2, 150}});
  open_order("SOLUSDT", "BUY", 140);
  open_order("ETHUSDT", "BUY", 3000);
  fill_open_orders_slot({slot_order("SOLUSDT", 1), slot_order("solusdt", 2), slot_order("ETHUSDT", 3)});
  // The exchange's positions cannot be read: the core's last known list stands in.
  records::FuturesSymbolPosition known;
  known.symbol = "SOLUSDT";
  known.long_qty = 2;
  rt.block_on([](std::shared_ptr<CoreState> s, records::FuturesSymbolPosition p) -> runtime::Task<void> {
    auto slot = co_await s->positions->lock();
    slot->push_back(p);
  }(state, known));
  sim().script_fault(testing::SimFault::error(500, -1000, "positions down").on(kPositionRisk).times(10));

  dispatch("reversePosition", json{{"symbol", "SOLUSDT"}, {"cancelOrders", true}}, "revc-1");
  expect_outcome("revc-1", "SOLUSDT", order("SELL", 3, "BOTH", false), "cancel and fallback");
  EXPECT_TRUE(sim().open_orders(SimMarket::futures, "SOLUSDT").empty());
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "ETHUSDT").size(), 1u);
  EXPECT_EQ(open_orders_slot_symbols(), std::vector<std::string>{"ETHUSDT"});
}

// ---- Paper close ---------------------------------------------------------------------------

TEST_F(RemotePositionJobsTest, PaperCloseBooksPartOfTheLegAtTheLastPrice) {
  make_paper_jobs_state();
  sim().set_price("BTCUSDT", 66000);
  paper_market("BTCUSDT", "BUY", 0.01, 65000);
  const records::FuturesOrder buy = paper_limit("BTCUSDT", "BUY", 60000);
  const records::FuturesOrder sell = paper_limit("BTCUSDT", "SELL", 70000);

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"cancelOrders", true}}, "pc-1");
  const json a = ack("pc-1");
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_EQ(a.value("success", false), true) << a.dump();
  EXPECT_NEAR(a.value("closeQty", 0.0), 0.005, 1e-12) << a.dump();
  const auto positions = paper_positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_NEAR(positions[0].long_qty, 0.005, 1e-12);
  const auto trades = paper_trades("BTCUSDT");
  ASSERT_FALSE(trades.empty());
  EXPECT_DOUBLE_EQ(trades.back().price, 66000);
  // Only the orders that would build the long leg again were cancelled.
  const auto open = paper_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].orderId, sell.orderId);
  EXPECT_NE(open[0].orderId, buy.orderId);
}

TEST_F(RemotePositionJobsTest, PaperCloseRefusalsSayWhy) {
  make_paper_jobs_state();
  sim().set_price("BTCUSDT", 66000);
  // Not listed at the exchange: no ticker. A position there is closed at its entry price.
  paper_market("ABCUSDT", "SELL", 10, 2.0);

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", 0.002}}, "pr-1");
  const json none = ack("pr-1");
  EXPECT_EQ(none, (json{{"at", none["at"]}, {"closeQty", 0.002}, {"error", "Position for BTCUSDT not found"},
                        {"ok", false}, {"success", false}}));

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}}, "pr-2");
  EXPECT_EQ(ack("pr-2").value("error", ""), kZero);

  dispatch("closePosition", json{{"symbol", "XYZUSDT"}, {"side", "SHORT"}, {"quantity", 1}}, "pr-3");
  EXPECT_EQ(ack("pr-3").value("error", ""), "No known price for XYZUSDT: the paper close is not booked");

  dispatch("closePosition", json{{"symbol", "ABCUSDT"}, {"side", "SHORT"}, {"ratio", 1}}, "pr-4");
  const json entry = ack("pr-4");
  EXPECT_EQ(entry.value("ok", false), true) << entry.dump();
  EXPECT_NEAR(entry.value("closeQty", 0.0), 10, 1e-12) << entry.dump();
  const auto trades = paper_trades("ABCUSDT");
  ASSERT_FALSE(trades.empty());
  EXPECT_DOUBLE_EQ(trades.back().price, 2.0);
  EXPECT_TRUE(paper_positions().empty() || paper_positions()[0].short_qty == 0);
}

TEST_F(RemotePositionJobsTest, PaperCloseRebuildsTheSymbolListsFromThePaperAccount) {
  make_paper_jobs_state();
  sim().set_price("BTCUSDT", 66000);
  sim().set_price("ETHUSDT", 3000);
  sim().set_price("SOLUSDT", 150);
  paper_market("BTCUSDT", "BUY", 0.01, 65000);
  paper_market("SOLUSDT", "BUY", 1, 150);
  paper_limit("ETHUSDT", "BUY", 2900);
  const json before = lists({}, {"ETHUSDT", "XRPUSDT"}, {"BTCUSDT", "SOLUSDT"});
  set_lists(before);

  // A close the paper account refuses leaves the lists as they were.
  dispatch("closePosition", json{{"symbol", "ETHUSDT"}, {"side", "LONG"}, {"quantity", 1}}, "plists-refused");
  EXPECT_EQ(settled_ack("plists-refused").value("success", true), false);
  EXPECT_EQ(lists_slot(), before);

  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}}, "plists-1");
  const json a = settled_ack("plists-1");
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  const json expected = lists({}, {"ETHUSDT", "SOLUSDT"}, {"BTCUSDT"});
  EXPECT_EQ(lists_slot(), expected);
  EXPECT_TRUE(testing::eventually([&] { return saved_lists(cloud.assets("U1")) == expected; }))
      << saved_lists(cloud.assets("U1")).dump();
  const json doc = pushed_document("plists-1");
  EXPECT_EQ(keys_of(doc), (std::set<std::string>{"commandAcks", "miniState", "timestamp"})) << doc.dump();
  EXPECT_EQ(keys_of(doc["miniState"]), std::set<std::string>{"commandAcks"}) << doc.dump();
}

// ---- Paper reverse -------------------------------------------------------------------------

TEST_F(RemotePositionJobsTest, PaperReversePlacesOneLimitOrderAtTheLastPrice) {
  make_paper_jobs_state();
  sim().set_price("BTCUSDT", 66000);
  paper_market("BTCUSDT", "BUY", 0.01, 65000);
  paper_limit("BTCUSDT", "BUY", 60000);
  paper_limit("BTCUSDT", "SELL", 70000);
  const records::FuturesOrder eth = paper_limit("ETHUSDT", "BUY", 3000);
  fill_open_orders_slot({slot_order("BTCUSDT", 1), slot_order("ETHUSDT", 2)});

  dispatch("reversePosition", json{{"symbol", "BTCUSDT"}, {"cancelOrders", true}}, "pv-1");
  const json a = ack("pv-1");
  EXPECT_EQ(a.value("ok", false), true) << a.dump();
  const auto open = paper_orders();
  ASSERT_EQ(open.size(), 2u);  // ETH's, and the reverse order
  const records::FuturesOrder& reverse = open[0].orderId == eth.orderId ? open[1] : open[0];
  EXPECT_EQ(a.value("orderId", std::uint64_t{0}), reverse.orderId) << a.dump();
  EXPECT_EQ(reverse.side, "SELL");
  EXPECT_EQ(reverse.type, "LIMIT");
  EXPECT_NEAR(std::stod(reverse.origQty), 0.015, 1e-12);
  EXPECT_NEAR(std::stod(reverse.price), 66000, 1e-9);
  EXPECT_EQ(reverse.positionSide, "SHORT");
  EXPECT_EQ(reverse.clientOrderId.value_or("").rfind("quor_rev_", 0), 0u);
  EXPECT_EQ(open_orders_slot_symbols(), std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(pushed_document("pv-1").value("userCode", ""), "U1");
}

TEST_F(RemotePositionJobsTest, PaperReverseRecordsTheSymbolAsTraded) {
  make_paper_jobs_state();
  sim().set_price("BTCUSDT", 66000);
  paper_market("BTCUSDT", "BUY", 0.01, 65000);
  set_lists(lists({}, {"ETHUSDT"}, {"BTCUSDT"}));
  dispatch("reversePositionByPwa", json{{"symbol", "BTCUSDT"}}, "prl-1");
  EXPECT_EQ(settled_ack("prl-1").value("ok", false), true);
  const json expected = lists({}, {"BTCUSDT", "ETHUSDT"}, {});
  EXPECT_EQ(lists_slot(), expected);
  EXPECT_TRUE(testing::eventually([&] { return saved_lists(cloud.assets("U1")) == expected; }))
      << saved_lists(cloud.assets("U1")).dump();
  const json doc = pushed_document("prl-1");
  EXPECT_EQ(keys_of(doc), (std::set<std::string>{"commandAcks", "miniState", "timestamp", "userCode"})) << doc.dump();
}

TEST_F(RemotePositionJobsTest, PaperReverseNeedsAPlanAndAKnownPrice) {
  make_paper_jobs_state();
  const json before = lists({}, {}, {"BTCUSDT", "XYZUSDT"});
  set_lists(before);
  dispatch("reversePosition", json{{"symbol", "BTCUSDT"}}, "pn-1");
  EXPECT_EQ(settled_ack("pn-1").value("error", ""), kNoPlan);

  dispatch("reversePosition", json{{"symbol", "XYZUSDT"}, {"targetSide", "LONG"}, {"orderQty", 1}}, "pn-2");
  EXPECT_EQ(settled_ack("pn-2").value("error", ""), "No known price for XYZUSDT: the paper order is not placed");
  EXPECT_TRUE(paper_orders().empty());
  // Neither refusal recorded its symbol.
  EXPECT_EQ(lists_slot(), before);
}

}  // namespace core_remote_position_jobs_test
}  // namespace quorvel::core::local_api::test
