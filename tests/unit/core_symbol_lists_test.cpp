// The symbol lists: the reconciliation and the traded-asset record on the core's state, with
// the history checks against the exchange simulator and the saves at the cloud stand-in.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/services/symbol_lists.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json lists(std::vector<std::string> checked, std::vector<std::string> nonchecked,
           std::vector<std::string> traded = {}) {
  json doc = empty_assets_document();
  doc["checked"]["futures"] = checked;
  doc["nonchecked"]["futures"] = nonchecked;
  doc["traded"]["futures"] = traded;
  return doc;
}

records::FuturesOrder order_of(std::string symbol, std::string status) {
  records::FuturesOrder order;
  order.orderId = 7;
  order.symbol = std::move(symbol);
  order.side = "BUY";
  order.status = std::move(status);
  return order;
}

records::FuturesSymbolPosition position_of(std::string symbol, double long_qty, double short_qty = 0) {
  records::FuturesSymbolPosition position;
  position.symbol = std::move(symbol);
  position.long_qty = long_qty;
  position.short_qty = short_qty;
  return position;
}

records::MergedTrade past_trade(std::string symbol) {
  records::MergedTrade trade;
  trade.symbol = std::move(symbol);
  trade.order_id = 1;
  trade.side = "BUY";
  trade.quantity = 1;
  trade.price = 10;
  trade.time = 1;
  return trade;
}

class SymbolListsTest : public RemoteArmsSimTest {
 protected:
  void make_lists_state(json assets) {
    make_state([&](CoreStateParts& p) { p.assets = std::move(assets); });
  }

  AssetsReconcile reconcile_args(std::vector<records::FuturesOrder> orders,
                                 std::vector<records::FuturesSymbolPosition> positions) {
    AssetsReconcile args;
    args.executor = rt.executor();
    args.device_id = kArmsDevice;
    args.user_code = "U1";
    args.open_orders = std::move(orders);
    args.positions = std::move(positions);
    args.executed_orders = state->trades_by_symbol;
    args.client = client;
    args.assets = state->assets;
    args.gateway = state->sync_gateway;
    args.tracked_symbols = state->tracked_symbols;
    return args;
  }

  // The trade history walk paces itself on the core's clock: the clock and the exchange's
  // move together while the reconciliation runs.
  void reconcile(AssetsReconcile args) {
    auto run = [](AssetsReconcile args) -> runtime::Task<bool> {
      co_await reconcile_tracked_assets(std::move(args));
      co_return true;
    };
    testing::run_on_sim_clock(rt, *clock, sim(), run(std::move(args)), "reconcile");
  }

  json assets_now() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto assets = co_await s->assets->lock();
      co_return *assets;
    }(state));
  }

  void set_tracked(std::vector<std::string> symbols) {
    rt.block_on([](std::shared_ptr<CoreState> s, std::vector<std::string> symbols) -> runtime::Task<void> {
      auto tracked = co_await s->tracked_symbols->lock();
      *tracked = std::move(symbols);
    }(state, std::move(symbols)));
  }

  void cache_trade(const std::string& key) {
    rt.block_on([](std::shared_ptr<CoreState> s, std::string key) -> runtime::Task<void> {
      auto cache = co_await s->trades_by_symbol->lock();
      (*cache)[key].push_back(past_trade(key));
    }(state, key));
  }

  void seed_reference(const std::string& symbol) {
    std::vector<records::MergedTrade> trades{past_trade(symbol)};
    rt.block_on(trade_guard::seed_trade_guard(symbol, std::move(trades)));
  }

  // The saved documents, waiting for `n` of them.
  std::vector<json> saves(std::size_t n) {
    std::vector<json> out;
    testing::eventually([&] { return cloud.requests(testing::CloudOp::assets_post).size() >= n; });
    for (const auto& request : cloud.requests(testing::CloudOp::assets_post)) {
      auto body = json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("assets") && body["assets"].is_string())
        out.push_back(json::parse(body["assets"].get<std::string>(), nullptr, false));
    }
    return out;
  }

  // No save within a short real-time window.
  bool no_save() {
    std::this_thread::sleep_for(200ms);
    return cloud.requests(testing::CloudOp::assets_post).empty();
  }
};

// ---- reconcile_tracked_assets ---------------------------------------------------------------

TEST_F(SymbolListsTest, ReconcileTableFollowsActivityAndHistory) {
  struct Case {
    const char* name;
    json before;
    std::vector<records::FuturesOrder> orders;
    std::vector<records::FuturesSymbolPosition> positions;
    std::vector<std::string> cached;     // executed-orders cache keys
    std::vector<std::string> reference;  // trade-guard reference prices
    std::vector<std::string> sim_trades;
    std::optional<json> after;  // none: nothing written
    std::string removed;        // the report of the save line
  };
  const Case cases[] = {
      {"checked with a NEW order stays without history", lists({"BTCUSDT"}, {}), {order_of("BTCUSDT", "NEW")}, {}, {},
       {}, {}, std::nullopt, ""},
      {"checked with only a FILLED order is idle and goes", lists({"BTCUSDT"}, {}), {order_of("BTCUSDT", "FILLED")},
       {}, {}, {}, {}, lists({}, {}), R"(["BTCUSDT"])"},
      {"checked with only a CANCELED order is idle and goes", lists({"BTCUSDT"}, {}),
       {order_of("BTCUSDT", "CANCELED")}, {}, {}, {}, {}, lists({}, {}), R"(["BTCUSDT"])"},
      {"a position of 0.0000005 is idle", lists({"BTCUSDT"}, {}), {}, {position_of("BTCUSDT", 0.0000005)}, {}, {}, {},
       lists({}, {}), R"(["BTCUSDT"])"},
      {"a reference price keeps, nothing at all drops", lists({}, {"SOLUSDT", "DOGEUSDT"}), {}, {}, {}, {"SOLUSDT"},
       {}, lists({}, {"SOLUSDT"}), R"(["DOGEUSDT"])"},
      {"a cache entry of the base asset keeps", lists({}, {"BNBUSDT"}), {}, {}, {"BNB"}, {}, {}, std::nullopt, ""},
      {"exchange trades keep", lists({}, {"ETHUSDT"}), {}, {}, {}, {}, {"ETHUSDT"}, std::nullopt, ""},
      {"checked and nonchecked leaves nonchecked unreported", lists({"ETHUSDT"}, {"ETHUSDT"}),
       {order_of("ETHUSDT", "NEW")}, {}, {}, {}, {}, lists({"ETHUSDT"}, {}), "[]"},
      {"traded with a live position moves back once", lists({}, {}, {"XRPUSDT", "XRPUSDT"}), {},
       {position_of("XRPUSDT", 0, 2)}, {}, {}, {}, lists({}, {"XRPUSDT"}), "[]"},
      {"idle nonchecked and traded stays traded only", lists({}, {"BNBUSDT"}, {"BNBUSDT"}), {}, {}, {"BNBUSDT"}, {},
       {}, lists({}, {}, {"BNBUSDT"}), "[]"},
      {"duplicates normalise to one and are saved", lists({" btcusdt", "BTCUSDT"}, {}), {order_of("BTCUSDT", "NEW")},
       {}, {}, {}, {}, lists({"BTCUSDT"}, {}), "[]"},
      {"lists in line write nothing", lists({"BTCUSDT"}, {"ETHUSDT", "SOLUSDT"}, {"DOGEUSDT"}),
       {order_of("BTCUSDT", "NEW")}, {position_of("ETHUSDT", 1)}, {"SOLUSDT"}, {}, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    sim().reset_accounts();
    rt.block_on(reset_trade_guard());
    make_lists_state(c.before);
    for (const auto& key : c.cached) cache_trade(key);
    for (const auto& symbol : c.reference) seed_reference(symbol);
    for (const auto& symbol : c.sim_trades) {
      testing::SimTrade trade;
      trade.symbol = symbol;
      trade.side = "BUY";
      trade.position_side = "BOTH";
      trade.price = 100;
      trade.qty = 0.01;
      trade.quote_qty = 1;
      trade.commission_asset = "USDT";
      trade.time = clock->now_ms() - 3600'000;
      sim().add_trade(trade);
    }
    ::testing::internal::CaptureStdout();
    reconcile(reconcile_args(c.orders, c.positions));
    if (!c.after) {
      EXPECT_TRUE(no_save());
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(assets_now(), c.before);
      continue;
    }
    EXPECT_EQ(assets_now(), *c.after);
    auto saved = saves(1);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], *c.after);
    testing::eventually([] { return false; }, 100ms);  // let the save line reach the output
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("✅ [Core] Reconciled QuorAssets in DB for U1. Removed untraded: " + c.removed),
              std::string::npos)
        << out;
    EXPECT_EQ(saved[0].dump(), R"({"checked":{"futures":)" + saved[0]["checked"]["futures"].dump() +
                                   R"(,"spot":[]},"nonchecked":{"futures":)" +
                                   saved[0]["nonchecked"]["futures"].dump() + R"(,"spot":[]},"traded":{"futures":)" +
                                   saved[0]["traded"]["futures"].dump() + R"(,"spot":[]}})");
  }
}

// The exchange could not be asked: the idle symbol stays, and it is asked again next time.
TEST_F(SymbolListsTest, AnUnreachableExchangeNeverDropsASymbol) {
  make_lists_state(lists({"SOLUSDT"}, {"DOGEUSDT"}));
  sim().script_fault(testing::SimFault::dropped().on("/fapi/v1/userTrades").times(10));
  reconcile(reconcile_args({}, {}));
  EXPECT_EQ(assets_now(), lists({"SOLUSDT"}, {"DOGEUSDT"}));
  EXPECT_TRUE(no_save());

  sim().clear_faults();
  reconcile(reconcile_args({}, {}));
  EXPECT_EQ(assets_now(), lists({}, {}));
  EXPECT_EQ(saves(1).size(), 1u);
}

// A checked symbol the core tracks is the user's latest choice: it stays without any trade;
// the same symbol untracked goes.
TEST_F(SymbolListsTest, AJustCheckedSymbolTheCoreTracksIsKept) {
  make_lists_state(lists({"SOLUSDT", "DOGEUSDT"}, {}));
  set_tracked({"SOLUSDT"});
  reconcile(reconcile_args({}, {}));
  EXPECT_EQ(assets_now(), lists({"SOLUSDT"}, {}));
}

// The user checks a symbol through the dispatcher while a reconciliation waits on the
// exchange: the reconciliation's result keeps the new symbol (no lost update).
TEST_F(SymbolListsTest, AListChangeMadeDuringAReconciliationIsKept) {
  make_lists_state(lists({}, {"DOGEUSDT"}));
  sim().script_fault(testing::SimFault::delayed(800ms).on("/fapi/v1/userTrades"));
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(
      rt.executor(),
      [](AssetsReconcile args, std::shared_ptr<std::atomic<bool>> done) -> runtime::Task<void> {
        co_await reconcile_tracked_assets(std::move(args));
        done->store(true);
      }(reconcile_args({}, {}), done),
      "reconcile under test");
  ASSERT_TRUE(testing::eventually([&] { return sim().request_count("/fapi/v1/userTrades") >= 1; }));
  dispatch("toggleCheckedSymbol", json{{"symbol", "ETHUSDT"}, {"checked", true}});
  ASSERT_TRUE(testing::eventually([&] {
    if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
      const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
      sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
      clock->advance(step);
    }
    return done->load();
  }));
  const json after = assets_now();
  EXPECT_EQ(after["checked"]["futures"], json({"ETHUSDT"}));
  EXPECT_EQ(after["nonchecked"]["futures"], json::array());
  // The last save the cloud got carries the user's symbol too.
  ASSERT_TRUE(testing::eventually([&] {
    auto stored = cloud.assets("U1");
    if (!stored || !stored->is_string()) return false;
    auto doc = json::parse(stored->get<std::string>(), nullptr, false);
    return doc.is_object() && doc["checked"]["futures"] == json({"ETHUSDT"}) &&
           doc["nonchecked"]["futures"] == json::array();
  }));
}

// ---- record_traded_asset ----------------------------------------------------------------------

TEST_F(SymbolListsTest, RecordTableWritesAndSavesOnlyChanges) {
  struct Case {
    const char* name;
    json before;
    std::string symbol;
    std::optional<json> after;  // none: nothing written, nothing saved
  };
  const json none = json::array();
  const Case cases[] = {
      {"a checked symbol changes nothing", lists({"BTCUSDT"}, {}), "btcusdt", std::nullopt},
      {"already nonchecked: only the traded entry goes", lists({}, {"BTCUSDT"}, {"BTCUSDT"}), "btcusdt",
       lists({}, {"BTCUSDT"})},
      {"a new symbol joins sorted", lists({}, {"XRPUSDT"}), "BTCUSDT", lists({}, {"BTCUSDT", "XRPUSDT"})},
      {"a document without checked is written whole", json{{"nonchecked", {{"futures", {"xrpusdt"}}}}}, "BTCUSDT",
       lists({}, {"BTCUSDT", "XRPUSDT"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    make_lists_state(c.before);
    ::testing::internal::CaptureStdout();
    const bool changed = rt.block_on(record_traded_asset(state, rt.executor(), "U1", kArmsDevice, c.symbol));
    EXPECT_EQ(changed, c.after.has_value());
    if (!c.after) {
      EXPECT_TRUE(no_save());
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(assets_now(), c.before);
      continue;
    }
    EXPECT_EQ(assets_now(), *c.after);
    auto saved = saves(1);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], *c.after);
    testing::eventually([] { return false; }, 100ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("✅ [Core] Recorded new traded asset in QuorAssets (nonchecked) for U1: BTCUSDT"),
              std::string::npos)
        << out;
  }
}

// Two records in quick succession while the cloud is slow: the saves go one at a time and
// the cloud ends with the document that holds both symbols.
TEST_F(SymbolListsTest, SavesOfTheListsNeverLoseTheNewerDocument) {
  make_lists_state(lists({}, {}));
  cloud.script_fault(testing::CloudFault::delayed(300ms).on(testing::CloudOp::assets_post));
  EXPECT_TRUE(rt.block_on(record_traded_asset(state, rt.executor(), "U1", kArmsDevice, "XRPUSDT")));
  EXPECT_TRUE(rt.block_on(record_traded_asset(state, rt.executor(), "U1", kArmsDevice, "BTCUSDT")));
  ASSERT_EQ(saves(2).size(), 2u);
  auto stored = cloud.assets("U1");
  ASSERT_TRUE(stored && stored->is_string());
  EXPECT_EQ(json::parse(stored->get<std::string>()), lists({}, {"BTCUSDT", "XRPUSDT"}));
}

}  // namespace
}  // namespace quorvel::core::local_api::test
