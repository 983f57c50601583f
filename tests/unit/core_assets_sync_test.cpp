// The assets sync loop: the engine's tracked symbols follow the cloud's document (the cloud
// stand-in), topped up with live positions; the local copy, the settings refresh and the
// loop's rhythm on the manual clock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/account/account_followups.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "base/files.hpp"
#include "ipc_auth/folders.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CloudOp;

records::FuturesSymbolPosition live(std::string symbol, double long_qty, double short_qty = 0) {
  records::FuturesSymbolPosition position;
  position.symbol = std::move(symbol);
  position.long_qty = long_qty;
  position.short_qty = short_qty;
  return position;
}

json checked_doc(json checked, json nonchecked = json::array()) {
  return json{{"checked", {{"futures", std::move(checked)}, {"spot", json::array()}}},
              {"nonchecked", {{"futures", std::move(nonchecked)}, {"spot", json::array()}}},
              {"traded", {{"futures", json::array()}, {"spot", json::array()}}}};
}

class AssetsSyncTest : public RemoteArmsSimTest {
 protected:
  void make_sync_state(std::vector<records::FuturesSymbolPosition> positions, std::string user_code = "U1") {
    make_state([&](CoreStateParts& p) {
      p.config.user_code = user_code;
      p.assets = json{{"previous", true}};
    });
    rt.block_on([](std::shared_ptr<CoreState> s, std::vector<records::FuturesSymbolPosition> p) -> runtime::Task<void> {
      auto slot = co_await s->positions->lock();
      *slot = std::move(p);
    }(state, std::move(positions)));
  }

  void cycle() {
    AssetsSyncOptions options;
    rt.block_on(run_assets_sync_cycle(state, options));
  }

  json assets_now() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto assets = co_await s->assets->lock();
      co_return *assets;
    }(state));
  }
  std::vector<std::string> tracked_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<std::string>> {
      auto list = co_await s->tracked_symbols->lock();
      co_return *list;
    }(state));
  }

  std::filesystem::path local_copy() {
    auto dir = ipc_auth::local_data_dir();
    EXPECT_TRUE(dir);
    return *dir / "user_active_assets_U1.json";
  }
};

TEST_F(AssetsSyncTest, TheEngineFollowsTheCloudsCheckedList) {
  struct Case {
    const char* name;
    std::optional<json> cloud_assets;  // none: the cloud has no document
    std::vector<std::string> tracked_before;
    std::vector<records::FuturesSymbolPosition> positions;
    std::optional<std::vector<std::string>> tracked_after;  // none: unchanged, no write
    std::string line;
  };
  const std::vector<records::FuturesSymbolPosition> eth_xrp{live("ETHUSDT", 1), live("XRPUSDT", 0, 2)};
  const Case cases[] = {
      {"the document as JSON text", json(checked_doc({"btcusdt"}).dump()), {}, {}, std::vector<std::string>{"BTCUSDT"},
       R"(🔄 [Core Reconcile] Synchronizing tracked symbols with Remote DB: ["BTCUSDT"])"},
      {"the document as an object, positions added", checked_doc({"btcusdt"}), {}, eth_xrp,
       std::vector<std::string>{"BTCUSDT", "ETHUSDT", "XRPUSDT"},
       R"(🔄 [Core Reconcile] Synchronizing tracked symbols with Remote DB: ["BTCUSDT", "ETHUSDT", "XRPUSDT"])"},
      {"a text that is not JSON changes nothing", json("{not json"), {"SOLUSDT"}, {}, std::nullopt, ""},
      {"no document protects the live positions", std::nullopt, {}, eth_xrp,
       std::vector<std::string>{"ETHUSDT", "XRPUSDT"},
       R"(⚡ [Core Reconcile] Automatically protecting 2 live positions: ["ETHUSDT", "XRPUSDT"])"},
      {"no document with something tracked changes nothing", std::nullopt, {"SOLUSDT"}, eth_xrp, std::nullopt, ""},
      {"8 checked track the first 6, no positions", checked_doc({"A1", "B1", "C1", "D1", "E1", "F1", "G1", "H1"}), {},
       eth_xrp, std::vector<std::string>{"A1USDT", "B1USDT", "C1USDT", "D1USDT", "E1USDT", "F1USDT"}, ""},
      {"4 checked and 3 positions track 6",
       checked_doc({"BTCUSDT", "SOLUSDT", "BNBUSDT", "DOGEUSDT"}), {},
       {live("ETHUSDT", 1), live("XRPUSDT", 1), live("ADAUSDT", 1), live("LTCUSDT", 0)},
       std::vector<std::string>{"BTCUSDT", "SOLUSDT", "BNBUSDT", "DOGEUSDT", "ETHUSDT", "XRPUSDT"}, ""},
      {"the same set in another order changes nothing", checked_doc({"ETHUSDT", "BTCUSDT"}, {"SOLUSDT"}),
       {"BTCUSDT", "ETHUSDT"}, {}, std::nullopt, ""},
      {"a flat list under checked", json{{"checked", {"ethusdt"}}}, {}, {}, std::vector<std::string>{"ETHUSDT"}, ""},
      {"an empty checked list untracks everything", checked_doc(json::array()), {"SOLUSDT"}, {},
       std::vector<std::string>{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.reset();
    std::error_code ec;
    std::filesystem::remove(local_copy(), ec);
    if (c.cloud_assets) cloud.set_assets("U1", *c.cloud_assets);
    engine->set_tracked(c.tracked_before);
    const std::size_t sets_before = engine->tracked_sets();
    make_sync_state(c.positions);
    ::testing::internal::CaptureStdout();
    cycle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 1u);
    EXPECT_EQ(cloud.requests(CloudOp::settings_get).size(), 1u);  // the settings refresh, every cycle
    if (!c.tracked_after) {
      EXPECT_EQ(engine->tracked(), c.tracked_before);
      EXPECT_EQ(engine->tracked_sets(), sets_before);
      EXPECT_EQ(assets_now(), json({{"previous", true}}));
      EXPECT_FALSE(std::filesystem::exists(local_copy()));
      EXPECT_EQ(out.find("[Core Reconcile]"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(engine->tracked(), *c.tracked_after);
    EXPECT_EQ(tracked_slot(), *c.tracked_after);
    if (!c.line.empty()) { EXPECT_NE(out.find(c.line), std::string::npos) << out; }
    if (c.cloud_assets) {
      // The cloud's document taken whole, its local copy pretty-printed; the market stream and
      // one order cycle restarted.
      const json expected = c.cloud_assets->is_string() ? json::parse(c.cloud_assets->get<std::string>())
                                                        : *c.cloud_assets;
      EXPECT_EQ(assets_now(), expected);
      auto text = files::read_all(local_copy());
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, expected.dump(2));
      EXPECT_TRUE(testing::eventually([&] { return engine->seam->cycles() >= 1; }));
    } else {
      EXPECT_EQ(assets_now(), json({{"previous", true}}));  // protection keeps the lists as they are
      EXPECT_FALSE(std::filesystem::exists(local_copy()));
    }
  }
}

// The market stream restart and the order cycle run detached: the cycle ends while the order
// cycle still waits (here a second of the manual clock), and both follow on their own.
TEST_F(AssetsSyncTest, AChangeRestartsTheStreamAndRunsACycleWithoutWaitingForThem) {
  cloud.set_assets("U1", checked_doc({"BTCUSDT"}, {"SOLUSDT"}));
  engine->seam->hold_cycles_on(clock);
  make_sync_state({});
  const std::size_t streams_before = sim().stream_connections();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(
      rt.executor(),
      [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
        AssetsSyncOptions options;
        co_await run_assets_sync_cycle(std::move(s), options);
        ended->store(true);
      }(state, ended),
      "assets sync cycle under test");
  ASSERT_TRUE(testing::eventually([&] { return ended->load(); }));
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(engine->seam->cycles(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return sim().stream_connections() > streams_before; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return engine->seam->cycles() == 1; }));
}

// A refused load (401) takes the no-document path silently; an empty user code asks nothing.
TEST_F(AssetsSyncTest, ARefusedLoadProtectsAndAnEmptyUserCodeAsksNothing) {
  cloud.script_fault(testing::CloudFault::status(401).on(CloudOp::assets_get));
  make_sync_state({live("ETHUSDT", 1)});
  ::testing::internal::CaptureStderr();
  cycle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Assets API error"), std::string::npos) << err;
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"ETHUSDT"});

  cloud.clear_requests();
  make_sync_state({live("ETHUSDT", 1)}, "");
  cycle();
  EXPECT_EQ(cloud.request_count(), 0u);
}

// After a switch to live trading the symbols the paper account's positions put in the tracked
// list leave it, unless the document lists them; what else is tracked stays.
TEST_F(AssetsSyncTest, TheSwitchToLiveUntracksThePaperPositionsSymbols) {
  struct Case {
    const char* name;
    json document;
    std::vector<std::string> tracked_before;
    std::vector<std::string> paper_symbols;
    std::vector<std::string> tracked_after;
    std::string line;  // empty: no line, and the engine's list is not set
  };
  const Case cases[] = {
      {"a paper symbol the document does not list", checked_doc({"BTCUSDT"}, {"SOLUSDT"}),
       {"BTCUSDT", "SOLUSDT", "ETHUSDT"}, {"SOLUSDT", "BTCUSDT"}, {"BTCUSDT", "ETHUSDT"},
       R"(🔄 [Core] Live trading: no longer tracked, only the paper account held a position on them: ["SOLUSDT"])"},
      {"every paper symbol listed", checked_doc({"btcusdt", "SOLUSDT"}), {"BTCUSDT", "SOLUSDT"},
       {"solusdt", "BTCUSDT"}, {"BTCUSDT", "SOLUSDT"}, ""},
      {"no usable document: the positions were all it tracked", json{{"previous", true}}, {"ETHUSDT", "XRPUSDT"},
       {"ethusdt"}, {"XRPUSDT"},
       R"(🔄 [Core] Live trading: no longer tracked, only the paper account held a position on them: ["ETHUSDT"])"},
      {"a paper symbol already untracked", checked_doc({"BTCUSDT"}), {"BTCUSDT"}, {"SOLUSDT"}, {"BTCUSDT"}, ""},
      {"no paper position", checked_doc({}), {"SOLUSDT"}, {}, {"SOLUSDT"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_sync_state({});
    rt.block_on([](std::shared_ptr<CoreState> s, json document, std::vector<std::string> tracked) -> runtime::Task<void> {
      {
        auto assets = co_await s->assets->lock();
        *assets = std::move(document);
      }
      auto list = co_await s->tracked_symbols->lock();
      *list = std::move(tracked);
    }(state, c.document, c.tracked_before));
    engine->set_tracked(c.tracked_before);
    const std::size_t sets_before = engine->tracked_sets();
    ::testing::internal::CaptureStdout();
    rt.block_on(untrack_paper_position_symbols(state, c.paper_symbols));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine->tracked(), c.tracked_after);
    EXPECT_EQ(tracked_slot(), c.tracked_after);
    if (c.line.empty()) {
      EXPECT_EQ(engine->tracked_sets(), sets_before);
      EXPECT_EQ(out.find("no longer tracked"), std::string::npos) << out;
    } else {
      EXPECT_EQ(engine->tracked_sets(), sets_before + 1);
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
}

// A cycle that copied the paper account's positions before a switch to live trading emptied the
// slots does not track the paper long's symbol again after the switch untracked it.
TEST_F(AssetsSyncTest, ACycleOvertakenByTheSwitchToLiveDoesNotTrackThePaperSymbolAgain) {
  cloud.set_assets("U1", checked_doc({"BTCUSDT"}));
  make_sync_state({live("SOLUSDT", 3)});
  engine->set_tracked({"BTCUSDT", "SOLUSDT"});
  {
    std::vector<std::string> before{"BTCUSDT", "SOLUSDT"};
    rt.block_on([](std::shared_ptr<CoreState> s, std::vector<std::string> list) -> runtime::Task<void> {
      auto held = co_await s->tracked_symbols->lock();
      *held = std::move(list);
    }(state, before));
  }
  // The cycle has copied the positions (the paper long) when the switch happens.
  engine->on_tracked_read = [s = state] { return leave_paper_account_slots(s); };
  cycle();
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(tracked_slot(), std::vector<std::string>{"BTCUSDT"});
}

// A paper position closed after the last assets cycle tracked its symbol: at the switch to live
// trading the paper account holds no position there any more, and the symbol still leaves the
// list (else the live engine would place the grid's real orders on it until the next cycle).
TEST_F(AssetsSyncTest, TheSwitchToLiveUntracksTheSymbolOfAPaperPositionClosedSinceTheLastCycle) {
  cloud.set_assets("U1", checked_doc({"BTCUSDT"}));
  make_state([&](CoreStateParts& p) {
    p.config.user_code = "U1";
    p.config.paper = true;
    p.assets = json{{"previous", true}};
  });
  write(state->positions, std::vector<records::FuturesSymbolPosition>{live("SOLUSDT", 3)});
  engine->set_tracked({"BTCUSDT"});
  cycle();
  ASSERT_EQ(tracked_slot(), (std::vector<std::string>{"BTCUSDT", "SOLUSDT"}));
  // A second cycle finds the list as it wants it and writes nothing: what it tracked stays known.
  cycle();
  // The paper long is closed; then the switch.
  write(state->positions, std::vector<records::FuturesSymbolPosition>{});
  write(state->config, [&] {
    CoreConfig config = read(state->config);
    config.paper = false;
    return config;
  }());
  ::testing::internal::CaptureStdout();
  rt.block_on(leave_paper_account_slots(state));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(tracked_slot(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_NE(out.find(R"(🔄 [Core] Live trading: no longer tracked, only the paper account held a position on them: ["SOLUSDT"])"),
            std::string::npos)
      << out;

  // A live cycle's positions are the exchange's: nothing of them is kept for a later switch.
  write(state->positions, std::vector<records::FuturesSymbolPosition>{live("XRPUSDT", 5)});
  cycle();
  ASSERT_EQ(tracked_slot(), (std::vector<std::string>{"BTCUSDT", "XRPUSDT"}));
  write(state->positions, std::vector<records::FuturesSymbolPosition>{});
  ::testing::internal::CaptureStdout();
  rt.block_on(leave_paper_account_slots(state));
  const std::string again = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tracked_slot(), (std::vector<std::string>{"BTCUSDT", "XRPUSDT"}));
  EXPECT_EQ(again.find("no longer tracked"), std::string::npos) << again;
}

// The same without a document (the cloud refuses the load): a paper cycle protects the paper
// long's symbol; the long is closed before the switch to live trading, which untracks it too.
TEST_F(AssetsSyncTest, WithoutADocumentTheSwitchToLiveUntracksTheSymbolOfAClosedPaperPosition) {
  cloud.script_fault(testing::CloudFault::status(401).on(CloudOp::assets_get));
  make_state([&](CoreStateParts& p) {
    p.config.user_code = "U1";
    p.config.paper = true;
    p.assets = json{{"previous", true}};
  });
  write(state->positions, std::vector<records::FuturesSymbolPosition>{live("SOLUSDT", 3)});
  engine->set_tracked({});
  cycle();
  ASSERT_EQ(engine->tracked(), std::vector<std::string>{"SOLUSDT"});
  write(state->positions, std::vector<records::FuturesSymbolPosition>{});
  write(state->config, [&] {
    CoreConfig config = read(state->config);
    config.paper = false;
    return config;
  }());
  ::testing::internal::CaptureStdout();
  rt.block_on(leave_paper_account_slots(state));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(engine->tracked().empty()) << out;
  EXPECT_TRUE(tracked_slot().empty()) << out;
  EXPECT_NE(out.find(R"(only the paper account held a position on them: ["SOLUSDT"])"), std::string::npos) << out;
}

// The loop: nothing before 10 s, then one cycle at once and one a minute; the flag is looked
// at before each wait, so a wait already under way when it is cleared still ends in its
// cycle, and then the loop ends.
TEST_F(AssetsSyncTest, TheLoopFetchesAfterTenSecondsThenEveryMinute) {
  cloud.set_assets("U1", checked_doc({"BTCUSDT"}));
  make_sync_state({});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(
      rt.executor(),
      [](std::shared_ptr<CoreState> s, SharedFlag running, std::shared_ptr<std::atomic<bool>> ended)
          -> runtime::Task<void> {
        co_await run_assets_sync_loop(std::move(s), std::move(running));
        ended->store(true);
      }(state, running, ended),
      "assets sync loop under test");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 0u);
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests(CloudOp::settings_get).size() == 1; }));
  EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 1u);
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"BTCUSDT"});
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(59s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests(CloudOp::settings_get).size() == 2; }));
  EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 2u);

  running->store(false);
  ASSERT_TRUE(testing::eventually([&] {
    clock->advance(60s);
    return ended->load();
  }));
  EXPECT_GE(cloud.requests(CloudOp::assets_get).size(), 2u);
  EXPECT_LE(cloud.requests(CloudOp::assets_get).size(), 3u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
