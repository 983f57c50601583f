// The last trade prices against the exchange simulator on the manual clock: one refresh of a
// symbol list (the trade guard's last prices, the executed-orders cache and its origin marks),
// and the 10-second task, whose passes are measured in requests and weight at the exchange.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/account/account_followups.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/transport/rate_gate.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using records::MergedTrade;
using TradeMap = std::map<std::string, std::vector<MergedTrade>>;

constexpr const char* kUserTrades = "/fapi/v1/userTrades";

class LastTradePriceTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    sim().set_time(clock->now_ms());
    sim().clear_request_log();
  }

  // A fill of the user at the exchange, `ago` before now.
  std::int64_t fill(const std::string& symbol, const std::string& side, double price, std::int64_t order_id,
                    std::chrono::milliseconds ago = std::chrono::minutes(1)) {
    testing::SimTrade t;
    t.symbol = symbol;
    t.side = side;
    t.price = price;
    t.qty = 1;
    t.order_id = order_id;
    t.time = clock->now_ms() - ago.count();
    return sim().add_trade(t);
  }

  void refresh(std::vector<std::string> symbols, bool paper = false, paper_trading::PaperAccount paper_account = nullptr,
               std::shared_ptr<TradeHistoryCursors> cursors = nullptr, std::uint32_t max_trades = 50) {
    auto run = [](std::shared_ptr<CoreState> s, std::vector<std::string> list, bool paper,
                  paper_trading::PaperAccount account, std::shared_ptr<TradeHistoryCursors> cursors,
                  std::uint32_t max) -> runtime::Task<bool> {
      const std::optional<std::uint32_t> count = max;
      co_await refresh_last_trade_price(count, s->client, std::move(list), s->trades_by_symbol, std::move(account),
                                        paper, std::move(cursors));
      co_return true;
    };
    testing::run_on_sim_clock(rt, *clock, sim(),
                              run(state, std::move(symbols), paper, std::move(paper_account), std::move(cursors),
                                  max_trades),
                              "refresh");
  }

  TradeMap cache() { return read_locked(state->trades_by_symbol); }
  void set_cache(TradeMap map) {
    rt.block_on([](ExecutedOrders slot, TradeMap m) -> runtime::Task<void> {
      auto held = co_await slot->lock();
      *held = std::move(m);
    }(state->trades_by_symbol, std::move(map)));
  }
  std::optional<double> guard(const std::string& symbol, std::optional<std::string> side) {
    return rt.block_on(trade_guard::get_reference_price(symbol, std::move(side)));
  }
  void guard_fill(const std::string& symbol, const std::string& side, double price, std::int64_t time) {
    rt.block_on(trade_guard::record_realized_trade(symbol, side, price, 1.0, time));
  }

  template <class T>
  T read_locked(SharedLocked<T> slot) {
    return rt.block_on([](SharedLocked<T> s) -> runtime::Task<T> {
      auto held = co_await s->lock();
      co_return *held;
    }(slot));
  }

  std::size_t mark_ids_ = 0;
  std::size_t user_trade_requests() { return testing::count_requests(sim().request_log(), kUserTrades); }
  int user_trade_weight() {
    int weight = 0;
    for (const auto& e : sim().request_log())
      if (e.path == kUserTrades) weight += e.weight;
    return weight;
  }
  // The fromId values the user-trade requests carried ("" for none), in order.
  std::vector<std::string> from_ids() {
    std::vector<std::string> out;
    for (const auto& r : sim().requests()) {
      if (r.path != kUserTrades) continue;
      const auto at = r.query.find("fromId=");
      if (at == std::string::npos) {
        out.emplace_back();
        continue;
      }
      out.push_back(r.query.substr(at + 7, r.query.find('&', at) - at - 7));
    }
    return out;
  }
};

// ---- One refresh ----------------------------------------------------------------------------

TEST_F(LastTradePriceTest, TheLatestTradesSetTheGuardsLastPrices) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> fills;   // side, price; oldest first, 1 s apart
    std::optional<std::pair<std::string, double>> held;  // a guard price newer than every fill
    bool same_time = false;                              // all fills at one time
    std::optional<double> buy, sell;
    std::string last_side;
    double last_price = 0;
  };
  const Case cases[] = {
      {"buy then sell", {{"BUY", 100}, {"SELL", 110}}, std::nullopt, false, 100, 110, "SELL", 110},
      // Only buys: the buy side and the last trade; the sell side stays empty.
      {"only buys", {{"BUY", 100}, {"BUY", 101}}, std::nullopt, false, 101, std::nullopt, "BUY", 101},
      // Same greatest time: the order filled last decides the last trade.
      {"tie", {{"BUY", 100}, {"SELL", 105}}, std::nullopt, true, 100, 105, "SELL", 105},
      // The guard already holds the price (within 1e-6): nothing to record.
      {"within tolerance", {{"BUY", 100}}, std::make_pair("BUY", 100.0000005), false, 100.0000005, std::nullopt,
       "BUY", 100.0000005},
      // A newer fill of the guard stays: an older trade of the history never replaces it.
      {"newer guard price", {{"BUY", 100}, {"SELL", 110}}, std::make_pair("SELL", 120.0), false, 100, 120, "SELL",
       120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on(reset_trade_guard());
    sim().reset_accounts();
    make_state();
    std::int64_t order = 10;
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      const auto ago = c.same_time ? std::chrono::minutes(1)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::minutes(1) - std::chrono::seconds(i));
      fill("BTCUSDT", c.fills[i].first, c.fills[i].second, ++order, ago);
    }
    if (c.held) guard_fill("BTCUSDT", c.held->first, c.held->second, clock->now_ms());

    ::testing::internal::CaptureStdout();
    refresh({"BTCUSDT"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Every case ends with the guard holding the latest price: nothing is reported as updated.
    EXPECT_EQ(out.find("Updated P_last"), std::string::npos) << out;
    if (c.buy) { EXPECT_NEAR(guard("BTCUSDT", "BUY").value_or(0), *c.buy, 1e-9); }
    if (c.sell) { EXPECT_NEAR(guard("BTCUSDT", "SELL").value_or(0), *c.sell, 1e-9); }
    const auto realized = rt.block_on(trade_guard::get_realized_trade_price("BTCUSDT"));
    EXPECT_EQ(realized.side, c.last_side);
    EXPECT_NEAR(realized.price.value_or(0), c.last_price, 1e-9);
    // The cache holds one record per order, newest first.
    const auto list = cache().at("BTCUSDT");
    ASSERT_EQ(list.size(), c.fills.size());
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].time, list[i].time);
  }
}

TEST_F(LastTradePriceTest, TheCacheIsReplacedPerKeyAndKeepsTheOriginMarks) {
  make_state();
  fill("BTCUSDT", "BUY", 100, 77);
  fill("BTCUSDT", "SELL", 101, 78, std::chrono::seconds(30));
  MergedTrade marked;
  marked.order_id = 77;
  marked.clientOrderId = "quor_man_1";
  marked.isManual = true;
  MergedTrade no_id = marked;  // order id 0: never a source of marks
  no_id.order_id = 0;
  no_id.isCloseOrder = true;
  MergedTrade unmarked;  // no marks: not indexed
  unmarked.order_id = 78;
  set_cache({{"BTCUSDT", {no_id, marked, unmarked}}, {"ETHUSDT", {marked}}, {"SOLUSDT", {marked}}});
  // ETHUSDT has no trades: its list becomes empty. The guard is not touched for it.
  refresh({" btcusdt ", "", "   ", "ETHUSDT"});

  const auto after = cache();
  ASSERT_EQ(after.at("BTCUSDT").size(), 2u);
  const MergedTrade& sell = after.at("BTCUSDT")[0];
  const MergedTrade& buy = after.at("BTCUSDT")[1];
  EXPECT_EQ(sell.order_id, 78u);
  EXPECT_FALSE(sell.clientOrderId || sell.isManual || sell.isCloseOrder);
  EXPECT_EQ(buy.order_id, 77u);
  EXPECT_EQ(buy.clientOrderId, "quor_man_1");
  EXPECT_EQ(buy.isManual, true);
  EXPECT_FALSE(buy.isCloseOrder);
  EXPECT_TRUE(after.at("ETHUSDT").empty());
  EXPECT_EQ(after.at("SOLUSDT").size(), 1u);  // not asked for
  EXPECT_FALSE(guard("ETHUSDT", std::nullopt));
  // Empty texts make no job.
  EXPECT_EQ(after.size(), 3u);
}

TEST_F(LastTradePriceTest, APresentMarkOfTheFetchedRecordIsKept) {
  // The paper account's records carry their own marks: a false one stays false.
  make_paper_state(true);
  const std::optional<std::string> cid = std::string("quor_tp_1");
  auto placed = rt.block_on(
      paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 45000, std::nullopt, false, cid));
  ASSERT_TRUE(placed) << placed.error();
  const auto first = [&] {
    refresh({"BTCUSDT"}, true, account);
    return cache().at("BTCUSDT");
  }();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].isManual, false);
  MergedTrade old = first[0];
  old.isManual = true;
  old.clientOrderId = "other";
  set_cache({{"BTCUSDT", {old}}});
  refresh({"BTCUSDT"}, true, account);
  const auto after = cache().at("BTCUSDT");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].isManual, false);
  EXPECT_EQ(after[0].clientOrderId, "quor_tp_1");
  EXPECT_EQ(user_trade_requests(), 0u);
}

TEST_F(LastTradePriceTest, PaperWithoutAccountEmptiesAndEqualKeysEachMakeAJob) {
  make_state();
  MergedTrade old;
  old.order_id = 5;
  set_cache({{"BTCUSDT", {old}}, {"ETHUSDT", {old}}});
  refresh({"BTCUSDT", "ethusdt"}, true, nullptr);
  EXPECT_TRUE(cache().at("BTCUSDT").empty());
  EXPECT_TRUE(cache().at("ETHUSDT").empty());
  EXPECT_EQ(user_trade_requests(), 0u);

  // Live: btcusdt and BTCUSDT are two jobs for the key BTCUSDT, both read and handled.
  fill("BTCUSDT", "BUY", 100, 7);
  sim().clear_request_log();
  ::testing::internal::CaptureStdout();
  refresh({"btcusdt", "BTCUSDT"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cache().at("BTCUSDT").size(), 1u);
  EXPECT_EQ(cache().count("btcusdt"), 0u);
  EXPECT_GE(user_trade_requests(), 2u);
}

TEST_F(LastTradePriceTest, AFailedReadKeepsTheSymbolAndReportsIt) {
  make_state();
  fill("ETHUSDT", "SELL", 3000, 9);
  MergedTrade old;
  old.order_id = 5;
  set_cache({{"BTCUSDT", {old}}});
  guard_fill("BTCUSDT", "BUY", 50, clock->now_ms());
  // The symbol's first request is refused; the other symbol is handled normally.
  auto refused = testing::SimFault::exchange_error(-1000).on(kUserTrades, "GET");
  sim().script_fault(refused);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  refresh({"BTCUSDT"});
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠️ [Core] Failed to fetch user trades for BTCUSDT: "), std::string::npos) << err;
  EXPECT_EQ(cache().at("BTCUSDT").size(), 1u);
  EXPECT_EQ(guard("BTCUSDT", "BUY"), 50.0);
  refresh({"ETHUSDT"});
  EXPECT_EQ(cache().at("ETHUSDT").size(), 1u);
  EXPECT_EQ(guard("ETHUSDT", "SELL"), 3000.0);
}

TEST(IsBotOrderIdTest, RecognisesTheAutomaticPrefixes) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"  A_TP_BTC_123  ", true}, {"QUOR_HARVEST_X", true}, {"t", true},      {"T", true},
      {"tx", false},              {"a_tp", false},          {"tp", false},    {"quor_man_1", false},
      {std::nullopt, false},      {"h_1", true},            {"a_r_ETH_1", true}, {"a_sl_x", true},
      {"quor_sl_1", true},        {"replenish_1", true},    {"quor_replenish_1", true},
      {"harvest_1", true},        {"tp_1", true},           {"t_1", true},    {"", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_bot_order_id(id), expected) << id.value_or("<none>");
}

// The refresh after a fill goes on from the fills the core holds: one page from the next trade
// id, where a refresh without them walks the whole recent history again.
TEST_F(LastTradePriceTest, TheRefreshAfterAFillReadsOnFromTheNewestHeldTrade) {
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) last = fill("BTCUSDT", "BUY", 100 + i, 100 + i, std::chrono::minutes(10 - i));
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  ASSERT_TRUE(state->trade_history_cursors);
  refresh({"BTCUSDT"}, false, nullptr, state->trade_history_cursors);
  EXPECT_GT(user_trade_requests(), 1u);  // the walk: the latest page and the windows back

  const std::int64_t filled = fill("BTCUSDT", "SELL", 150, 999, std::chrono::seconds(1));
  sim().clear_request_log();
  const std::size_t seen = from_ids().size();
  ::testing::internal::CaptureStdout();
  auto run = [](std::shared_ptr<CoreState> s) -> runtime::Task<bool> {
    co_await fill_last_price_refresh(std::move(s), "BTCUSDT", false);
    co_return true;
  };
  testing::run_on_sim_clock(rt, *clock, sim(), run(state), "fill refresh");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(user_trade_requests(), 1u);
  const auto ids = from_ids();
  ASSERT_EQ(ids.size(), seen + 1);
  EXPECT_EQ(ids.back(), std::to_string(last + 1));
  const auto c = cache();
  ASSERT_EQ(c.at("BTCUSDT").size(), 4u);
  EXPECT_EQ(c.at("BTCUSDT").front().order_id, 999u);
  EXPECT_EQ(guard("BTCUSDT", "SELL"), 150.0);
  (void)filled;
}

// A paper fill's refresh still waiting when the user switches to live trading: the switch
// empties the executed orders, and the paper account's trades read after it must not come back
// into them, where the routes and the live jobs would take them for the exchange's fills.
TEST_F(LastTradePriceTest, APaperFillsRefreshDueAfterTheSwitchToLiveLeavesTheLiveCacheEmpty) {
  make_paper_state(true);
  rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
  auto placed = rt.block_on(
      paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.5, 3000, std::nullopt, false, std::nullopt));
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_FALSE(placed->legs.empty());
  set_cache({{"ETHUSDT", placed->legs}});  // as the account event loop booked the paper fill

  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto run = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::promise<void>> out) -> runtime::Task<void> {
    co_await fill_last_price_refresh(std::move(s), "ETHUSDT", true);
    out->set_value();
  };
  const std::size_t sleeping = clock->sleepers();
  runtime::spawn(rt, run(state, done), "paper fill refresh");
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > sleeping; }));

  ::testing::internal::CaptureStdout();
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", false}});
  EXPECT_FALSE(cache().contains("ETHUSDT"));

  clock->advance(kFillLastPriceDelay);
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const TradeMap after = cache();
  EXPECT_FALSE(after.contains("ETHUSDT")) << out;
  EXPECT_EQ(user_trade_requests(), 0u);
}

// Keys of another account: the cursors and the live cache go, so the next read walks the
// history afresh instead of reading on from the first account's newest trade id.
TEST_F(LastTradePriceTest, KeysOfAnotherAccountStartTheHistoryOver) {
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) last = fill("BTCUSDT", "BUY", 100 + i, 100 + i, std::chrono::minutes(10 - i));
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  refresh({"BTCUSDT"}, false, nullptr, state->trade_history_cursors);
  ASSERT_EQ(cache().at("BTCUSDT").size(), 3u);

  // The same key again changes nothing: the next read goes on from the newest trade id.
  std::uint64_t before = binance::account_generation(client);
  binance::set_credentials(client, testing::test_credentials(kArmsSimApiKey, kArmsSimSecret));
  rt.block_on(forget_account_trades(state, before));
  EXPECT_EQ(cache().at("BTCUSDT").size(), 3u);
  mark_ids_ = from_ids().size();
  refresh({"BTCUSDT"}, false, nullptr, state->trade_history_cursors);
  ASSERT_GT(from_ids().size(), mark_ids_);
  EXPECT_EQ(from_ids()[mark_ids_], std::to_string(last + 1));

  // Another key: nothing of the first account is held or read on from.
  before = binance::account_generation(client);
  sim().add_api_key("otherKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab",
                    "otherSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567");
  binance::set_credentials(client, testing::test_credentials("otherKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab",
                                                             "otherSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567"));
  rt.block_on(forget_account_trades(state, before));
  EXPECT_TRUE(cache().empty());
  mark_ids_ = from_ids().size();
  refresh({"BTCUSDT"}, false, nullptr, state->trade_history_cursors);
  const auto ids = from_ids();
  ASSERT_GT(ids.size(), mark_ids_);
  for (std::size_t i = mark_ids_; i < ids.size(); ++i) EXPECT_EQ(ids[i], "") << i;  // no fromId at all
  EXPECT_EQ(cache().at("BTCUSDT").size(), 3u);  // this simulator's one account, read afresh
}

// ---- The 10-second task -----------------------------------------------------------------------

class LastPriceLoopTest : public LastTradePriceTest {
 protected:
  // Starts the task on the state; the first pass is due 100 ms later.
  void start_loop(bool credentials = true) {
    start_ = clock->monotonic();
    runtime::spawn(rt, run_last_price_refresh(state, credentials), "last price refresh");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  runtime::Clock::time_point tick(int pass) const {
    return start_ + kLastPriceFirstDelay + (pass - 1) * std::chrono::duration_cast<runtime::Clock::duration>(
                                                             kLastPriceRefreshInterval);
  }
  void step_to(runtime::Clock::time_point at) {
    const auto step = std::max(at - clock->monotonic(), runtime::Clock::duration::zero());
    sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
    clock->advance(step);
  }
  // Runs pass `pass` to its end: the clock moves to the pass's tick and then to every pause
  // the pass sleeps for, until the task waits for the next tick. Clears the request log first.
  void run_pass(int pass) {
    sim().clear_request_log();
    rt_requests_before_ = sim().requests().size();
    step_to(tick(pass));
    const auto next = tick(pass + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "pass " << pass << " did not end";
      const auto due = clock->next_deadline();
      if (due && *due >= next && clock->sleepers() == 1) {
        // Settled: give a woken task a moment to show, then look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto again = clock->next_deadline();
        if (again && *again >= next && clock->sleepers() == 1) return;
        continue;
      }
      if (due && *due < next) {
        step_to(*due);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::vector<std::string> pass_from_ids() {
    auto all = from_ids();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from_ids_before_), all.end());
  }
  void mark_from_ids() { from_ids_before_ = from_ids().size(); }

  runtime::Clock::time_point start_;
  std::size_t rt_requests_before_ = 0;
  std::size_t from_ids_before_ = 0;
};

TEST_F(LastPriceLoopTest, PassesReadIncrementallyWithBoundedHistoryReads) {
  // BTC: 3 fills; ETH: 60 fills (more than a pass keeps); SOL and XRP never traded.
  std::int64_t btc_last = 0;
  for (int i = 0; i < 3; ++i) btc_last = fill("BTCUSDT", "BUY", 100 + i, 100 + i, std::chrono::minutes(10 - i));
  std::int64_t eth_last = 0;
  for (int i = 0; i < 60; ++i) eth_last = fill("ETHUSDT", "SELL", 3000 + i, 200 + i, std::chrono::minutes(90 - i));
  make_state([](CoreStateParts& p) {
    p.config.paper = false;
    p.assets = json{{"checked", {{"futures", {"BTCUSDT", "ETHUSDT"}}}}, {"nonchecked", {{"futures", {"SOLUSDT"}}}}};
    p.tracked_symbols = {"XRPUSDT"};
  });
  ::testing::internal::CaptureStdout();
  start_loop();

  // Pass 1: the two symbols first in order have their history read (ETH's latest page is full:
  // one request; BTC's short page leads to the walk); SOL and XRP wait for a later pass.
  mark_from_ids();
  run_pass(1);
  // ETH: 1; BTC: its latest page, then the walk (the latest page again and 5 windows of 6.5
  // days over the 28 days).
  EXPECT_EQ(user_trade_requests(), 8u);
  EXPECT_EQ(user_trade_weight(), 40);
  {
    const auto c = cache();
    ASSERT_TRUE(c.contains("BTCUSDT"));
    EXPECT_EQ(c.at("BTCUSDT").size(), 3u);
    EXPECT_EQ(c.at("ETHUSDT").size(), 50u);  // the newest 50 fills, one order each
    EXPECT_DOUBLE_EQ(c.at("ETHUSDT").front().price, 3059);
    EXPECT_FALSE(c.contains("SOLUSDT"));
    EXPECT_FALSE(c.contains("XRPUSDT"));
  }
  EXPECT_EQ(guard("BTCUSDT", "BUY"), 102.0);

  // Pass 2: one request each for the known symbols, from the trade id after their newest;
  // the two others have their history read now, and are known to be empty afterwards.
  mark_from_ids();
  run_pass(2);
  // 2 incremental reads, and 7 for each history read as in pass 1.
  EXPECT_EQ(user_trade_requests(), 16u);
  EXPECT_EQ(user_trade_weight(), 80);
  {
    const auto ids = pass_from_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::to_string(btc_last + 1)), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::to_string(eth_last + 1)), 1);
    const auto c = cache();
    EXPECT_TRUE(c.at("SOLUSDT").empty());
    EXPECT_TRUE(c.at("XRPUSDT").empty());
  }

  // Pass 3: the steady state: one request per known symbol, none for the quiet ones.
  mark_from_ids();
  run_pass(3);
  EXPECT_EQ(user_trade_requests(), 2u);
  EXPECT_EQ(user_trade_weight(), 10);

  // A new fill is found by the next pass's incremental read and corrects the guard.
  const std::int64_t new_id = fill("BTCUSDT", "SELL", 150, 999, std::chrono::seconds(1));
  mark_from_ids();
  run_pass(4);
  EXPECT_EQ(user_trade_requests(), 2u);
  {
    const auto c = cache();
    ASSERT_EQ(c.at("BTCUSDT").size(), 4u);
    EXPECT_EQ(c.at("BTCUSDT").front().order_id, 999u);
    EXPECT_EQ(c.at("ETHUSDT").size(), 50u);
  }
  EXPECT_EQ(guard("BTCUSDT", "SELL"), 150.0);
  mark_from_ids();
  run_pass(5);
  {
    const auto ids = pass_from_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::to_string(new_id + 1)), 1);
  }
  ::testing::internal::GetCapturedStdout();
}

// While the account stream is up it reports every fill: a symbol read once is read again only
// when the stream reported a fill of it, after the stream reconnected, or once every 180 s.
TEST_F(LastPriceLoopTest, WhileTheStreamIsUpAKnownSymbolIsReadOnAFillAReconnectOrToReconcile) {
  const std::int64_t first = fill("BTCUSDT", "BUY", 100, 1, std::chrono::minutes(10));
  make_state([](CoreStateParts& p) {
    p.config.paper = false;
    p.assets = json{{"checked", {{"futures", {"BTCUSDT"}}}}};
  });
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  ::testing::internal::CaptureStdout();
  start_loop();
  run_pass(1);  // the history, once
  EXPECT_GT(user_trade_requests(), 0u);
  for (int pass = 2; pass <= 3; ++pass) {
    run_pass(pass);
    EXPECT_EQ(user_trade_requests(), 0u) << pass;
  }

  // A fill the stream reported: the next pass reads on from the trade after the one held.
  const std::int64_t second = fill("BTCUSDT", "SELL", 110, 2, std::chrono::seconds(1));
  binance::note_account_fill(client, "BTCUSDT", static_cast<std::uint64_t>(clock->now_ms()));
  mark_from_ids();
  run_pass(4);
  EXPECT_EQ(user_trade_requests(), 1u);
  EXPECT_EQ(pass_from_ids(), (std::vector<std::string>{std::to_string(first + 1)}));
  EXPECT_EQ(guard("BTCUSDT", "SELL"), 110.0);
  run_pass(5);
  EXPECT_EQ(user_trade_requests(), 0u);

  // The stream reconnected: one read.
  link.epoch = 2;
  client->account_stream_link.set(link);
  mark_from_ids();
  run_pass(6);
  EXPECT_EQ(pass_from_ids(), (std::vector<std::string>{std::to_string(second + 1)}));

  // Then none until 180 s after that read.
  std::vector<int> read_passes;
  for (int pass = 7; pass <= 25; ++pass) {
    run_pass(pass);
    if (user_trade_requests() > 0) read_passes.push_back(pass);
  }
  EXPECT_EQ(read_passes, (std::vector<int>{24}));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LastPriceLoopTest, HighWeightPutsOffHistoryReadsAndPaperOrNoCredentialsReadNothing) {
  fill("BTCUSDT", "BUY", 100, 1);
  make_state([](CoreStateParts& p) {
    p.config.paper = false;
    p.assets = json{{"checked", {{"futures", {"BTCUSDT"}}}}};
  });
  binance::record_used_weight(client, 1500);
  ::testing::internal::CaptureStdout();
  start_loop();
  run_pass(1);
  EXPECT_EQ(user_trade_requests(), 0u);
  EXPECT_FALSE(cache().contains("BTCUSDT"));
  // The estimate falls over the minute: the history is read at a later pass.
  for (int pass = 2; pass <= 8 && !cache().contains("BTCUSDT"); ++pass) run_pass(pass);
  EXPECT_EQ(cache().at("BTCUSDT").size(), 1u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LastPriceLoopTest, LiveWithoutCredentialsSkipsAndPaperReadsThePaperAccount) {
  fill("BTCUSDT", "BUY", 100, 1);
  make_paper_state(false);
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    auto assets = co_await s->assets->lock();
    *assets = json{{"checked", {{"futures", {"BTCUSDT"}}}}};
  }(state));
  start_loop(false);
  run_pass(1);
  run_pass(2);
  EXPECT_EQ(user_trade_requests(), 0u);
  EXPECT_FALSE(cache().contains("BTCUSDT"));

  // The mode is read afresh at every tick: in paper mode the paper account is read.
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    auto config = co_await s->config->lock();
    config->paper = true;
  }(state));
  run_pass(3);
  EXPECT_EQ(user_trade_requests(), 0u);
  ASSERT_TRUE(cache().contains("BTCUSDT"));
  EXPECT_TRUE(cache().at("BTCUSDT").empty());

  // A cleared flag ends the task at its next check: no further pass.
  state->running->store(false);
  step_to(tick(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
