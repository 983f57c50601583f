// The routes against a fixed core state, over real sockets: status and reads, settings and
// assets (with the assets file), executed orders, missing-order passes and mode sync,
// commands, updates and the guarded stop (with its reports to the cloud stand-in).

#include <cmath>
#include <functional>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "core_local_api_support.hpp"
#include "json/writer.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/raw_client.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::local_api::test {
namespace core_local_api_routes_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Builds a position from the symbol and the two quantities; the other fields keep their defaults,
// so a test that uses it can depend on nothing else in the record.
records::FuturesSymbolPosition position(std::string symbol, double long_qty, double short_qty) {
  records::FuturesSymbolPosition p;
  p.symbol = std::move(symbol);
  p.long_qty = long_qty;
  p.short_qty = short_qty;
  return p;
}

// Adds two helpers to the shared fixture: one changes core state from a coroutine, the other names
// the file that the assets route writes.
class LocalApiRoutesTest : public LocalApiTest {
 protected:
  // Runs a short task on the runtime (to set up state under its locks).
  template <class F>
  void with_state(F f) {
    // Blocks until the task has finished, so the change is in place, and a lock held by the task
    // is released, before the next request is sent.
    rt.block_on(f(state));
  }
  // The user in the name is the core's own code, not the one in the posted document: a document
  // that says "u1" still lands in the file for "U1".
  std::filesystem::path assets_file(const std::string& user = "U1") const {
    return dir_.path() / "share" / "QUORVEL" / ("user_active_assets_" + user + ".json");
  }
};

// Puts known values into the parts, the engine readings and the shared state, then compares the
// whole status document, so an added, lost or renamed member fails the test too.
TEST_F(LocalApiRoutesTest, StatusDescribesTheCore) {
  auto p = parts();
  p.config.paper = true;
  p.config.language = "TR";
  p.tracked_symbols = {"BTCUSDT", "ETHUSDT"};
  start(make_core_state(std::move(p)));
  // The flag shows up twice in the answer: as botActive and as the text RUNNING in botStatus.
  state->bot_active->store(true);
  engine->set_readings(core::EngineReadings{31.5, 72.25, 1700000001234});
  *state->positions->try_lock() = {position("BTCUSDT", 0.0000005, 0), position("ETHUSDT", 0, 2),
                                   position("SOLUSDT", 1, 1)};
  // openOrdersCount is the plain length of this list, so default-constructed orders are enough.
  state->open_orders->try_lock()->resize(3);
  *state->pwa_last_seen->try_lock() = clock->monotonic();
  // Moves both uptime and the age of the panel's last sign of life to 65 s. The panel was marked
  // as seen before this step, so it has gone stale and activePanel comes back empty.
  clock->advance(65s);

  auto reply = call("GET", "/api/status");
  EXPECT_EQ(reply.status, 200);
  // Of the three positions two are counted: 0.0000005 BTC is too small to count as open, the short
  // of 2 ETH counts, and SOL, open on both sides, counts once rather than twice.
  EXPECT_EQ(reply.json(), json::parse(R"({
    "activePanel":"", "autoAlgoMode":true, "autoOrderEnabled":false, "botActive":true,
    "botStatus":"RUNNING", "btcRsi":31.5, "deviceId":"AB12CD", "ethRsi":72.25, "isPaperTrading":true,
    "lang":"TR", "language":"TR", "lastCycleCompletedAt":1700000001234, "mode":"local",
    "openOrdersCount":3, "openPositionsCount":2, "status":"online",
    "trackedSymbols":["BTCUSDT","ETHUSDT"], "uptimeSeconds":65, "userCode":"U1",
    "userName":"Trader", "version":"12.1.4"})"));
  // Keys in byte order.
  EXPECT_EQ(reply.body.rfind("{\"activePanel\":", 0), 0u);

  // A user name from nowhere (no saved token): empty; the mobile panel seen just now.
  with_state([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    // The lock stays with the coroutine until it returns, which is why the change runs as a task
    // instead of through a bare try_lock.
    auto config = co_await s->config->lock();
    config->user_name.clear();
  });
  *state->pwa_last_seen->try_lock() = clock->monotonic();
  // No time passes between marking the panel and this call, so the panel's age is 0 and it is
  // reported as active.
  reply = call("GET", "/api/status");
  EXPECT_EQ(reply.json()["userName"], "");
  EXPECT_EQ(reply.json()["activePanel"], "PWA");
}

// Covers the small read routes: the health and heartbeat answers, the engine's statistics with
// their rounding, and the two freshness maps.
TEST_F(LocalApiRoutesTest, HeartbeatHealthAndEngineReadings) {
  start();
  EXPECT_EQ(call("GET", "/api/health").body, R"({"ok":true})");
  for (const char* method : {"GET", "POST"}) {
    // Cleared in each round, so the POST round proves that its own request set the time and does
    // not pass on what the GET left behind.
    state->desktop_last_seen->try_lock()->reset();
    // Both methods reach the same route and get the same answer, so the POST body has no effect on
    // it.
    auto reply = call(method, "/api/desktop_heartbeat", method == std::string("POST") ? "{\"x\":1}" : "");
    EXPECT_EQ(reply.body, R"({"at":1700000000000,"ok":true,"panel":"DESKTOP"})");
    EXPECT_TRUE(state->desktop_last_seen->try_lock()->has_value());
  }

  *state->tracked_symbols->try_lock() = {"BTCUSDT", "XRPUSDT", "SOLUSDT"};
  engine->set_readings(core::EngineReadings{50, 50, 42});
  // One millisecond short of 11 s: uptimeSeconds is cut down to 10, not rounded up, while the
  // timestamp moves by the full 10999 ms.
  clock->advance(10'999ms);
  EXPECT_EQ(call("GET", "/api/engine/stats").json(), json::parse(R"({"lastCycleCompletedAt":42,"status":"running",
      "timestamp":1700000010999,"trackedSymbolsCount":3,"uptimeSeconds":10})"));
  // The status text follows the running flag alone; clearing the flag here does not stop the API
  // from answering.
  state->running->store(false);
  EXPECT_EQ(call("GET", "/api/engine/stats").json()["status"], "stopped");

  core::EngineFreshness freshness;
  // ETHUSDT has a freshness but no fill time, so the answer must carry the two maps independently
  // and not join them by symbol.
  freshness.symbol_freshness = {{"BTCUSDT", 0.5}, {"ETHUSDT", 1.0}};
  freshness.last_filled_times = {{"BTCUSDT", 1700000000500}};
  engine->set_freshness(freshness);
  EXPECT_EQ(call("GET", "/api/freshness").json(),
            json::parse(R"({"freshnessMap":{"BTCUSDT":0.5,"ETHUSDT":1.0},"lastFilledTimes":{"BTCUSDT":1700000000500}})"));
}

// Checks how a signal's score is turned into a whole number, and which stored values are accepted
// as a threshold level.
TEST_F(LocalApiRoutesTest, OpportunitiesReportTheThresholdLevel) {
  auto p = parts();
  records::OpportunitySignal s;
  s.symbol = "SOLUSDT";
  s.risk = "medium";
  s.direction = "long";
  // A half on purpose: 72.5 is reported as 73, so the score is rounded and not cut off.
  s.score = 72.5;
  s.price = 150.25;
  s.volume_24h = 1e9;
  s.change_percent = -3.5;
  s.match_count = 11;
  s.timestamp = 1700000000000;
  // The list holds a copy of the signal, so changing the score of s below yields further entries
  // and leaves this one at 72.5.
  p.opportunities = {s};
  // A score that is not a number has no integer value; the route reports 0 for it.
  s.score = std::nan("");
  p.opportunities.push_back(s);
  // Far beyond the 64-bit range, where a plain cast to an integer is undefined in C++; the result
  // is held at the largest value, INT64_MAX.
  s.score = 1e300;
  p.opportunities.push_back(s);
  start(make_core_state(std::move(p)));
  state->last_scan_time->store(1699999999000);

  auto reply = call("GET", "/api/opportunities");
  EXPECT_EQ(reply.json()["occasionLastScanTime"], 1699999999000);
  EXPECT_EQ(reply.json()["occasionOpportunities"][0],
            json::parse(R"({"change":-3.5,"combinedScore":73,"direction":"long","matchCount":11,"price":150.25,
                 "riskCategory":"medium","symbol":"SOLUSDT","timestamp":1700000000000,"volume24h":1e9})"));
  EXPECT_EQ(reply.json()["occasionOpportunities"][1]["combinedScore"], 0);
  EXPECT_EQ(reply.json()["occasionOpportunities"][2]["combinedScore"], INT64_MAX);

  // A level is taken when it is a whole number of 0 or more. A fraction, a negative number, a
  // text, an absent member or settings that are null all give the default of 8. The 0 case shows
  // that zero counts as a real choice and not as unset.
  struct Case {
    const char* settings;
    int level;
  } cases[] = {
      {R"({"occasionThresholdLevel":3})", 3},   {R"({"occasionThresholdLevel":3.5})", 8},
      {R"({"occasionThresholdLevel":-1})", 8},  {R"({"occasionThresholdLevel":"3"})", 8},
      {R"({"occasionThresholdLevel":0})", 0},   {R"({})", 8},
      {R"(null)", 8},
  };
  for (const auto& c : cases) {
    *state->trading_params->try_lock() = json::parse(c.settings);
    // The settings are read anew for each request, so one running core serves all the cases; the
    // settings text is printed to tell which one failed.
    EXPECT_EQ(call("GET", "/api/opportunities").json()["occasionThresholdLevel"], c.level) << c.settings;
  }
}

TEST_F(LocalApiRoutesTest, AnalysisTradeGuardAndUpdaterReads) {
  auto p = parts();
  p.onchain.data.unifiedIndex = 64;
  p.onchain.data.lastUpdated = 1700000000000;
  p.version_info.currentVersion = "12.1.4";
  p.version_info.latestVersion = "12.2.0";
  start(make_core_state(std::move(p)));

  auto onchain = call("GET", "/api/onchain").json();
  // The size is checked as well as one value, so a member that is dropped or added is noticed even
  // though the test does not list the names.
  EXPECT_EQ(onchain.size(), 19u);
  EXPECT_EQ(onchain["unifiedIndex"], 64);
  EXPECT_EQ(call("GET", "/api/version/status").json()["latestVersion"], "12.2.0");
  // The record's twelve members, and when the core last asked the feed and what failed then.
  const json status = call("GET", "/api/version/status").json();
  EXPECT_EQ(status.size(), 14u);
  EXPECT_TRUE(status.contains("lastCheckAt"));
  EXPECT_TRUE(status.contains("lastCheckError"));

  // The live store, whatever the mode.
  rt.block_on([]() -> runtime::Task<void> {
    // Recorded while the guard is in live mode. The route's answer files it under BTC, without the
    // quote currency of the symbol.
    co_await trade_guard::record_realized_trade("BTCUSDT", "BUY", 50000, 0.1, 1700000000000);
    // From here on trades go to the paper store. The ETH trade that follows must therefore be
    // absent from the route's answer, which holds just the BTC one.
    co_await trade_guard::set_trade_guard_paper_mode(true);
    co_await trade_guard::record_realized_trade("ETHUSDT", "SELL", 3000, 1, 1700000000000);
  }());
  EXPECT_EQ(call("GET", "/api/trade-guard").json(), json::parse(R"({"BTC":{"last_buy_price":50000.0,
      "last_buy_time":1700000000000,"last_realized_side":"BUY","last_sell_price":null,"last_sell_time":0,
      "last_trade_price":50000.0,"last_trade_time":1700000000000}})"));

  // The result is handed out once: the first read returns it, and the second finds nothing left
  // and says that there is nothing to display.
  updater->set_result(json::parse(R"({"version":"12.2.0","success":true,"shown":true,"should_display":true})"));
  EXPECT_EQ(call("GET", "/api/version/update_result").json()["should_display"], true);
  EXPECT_EQ(call("GET", "/api/version/update_result").body, R"({"should_display":false})");
}

// A valid document replaces the engine's whole configuration except the trading mode; a body that
// cannot be read in full changes nothing.
TEST_F(LocalApiRoutesTest, SettingsAreReplacedWholeButNeverTheMode) {
  start();
  auto current = call("GET", "/api/settings").json();
  // A freshly started engine serves the default record, which also fixes the layout that a client
  // reads and posts back.
  EXPECT_EQ(current, records::trading_engine_config_to_value(records::TradingEngineConfig{}));

  records::TradingEngineConfig wanted;
  wanted.s1_hybrid_margin_per_mille = 75;
  wanted.upper_volume_limit_buy = 120;
  wanted.manual_algo_override = true;
  wanted.is_paper_trading = true;  // the core trades for real: this field is kept as it is
  auto reply = call("POST", "/api/settings", quorvel::json::to_text(records::trading_engine_config_to_value(wanted)));
  EXPECT_EQ(reply.body, R"({"status":"settings_updated"})");
  // Everything that was posted must arrive except the mode, which stays at the core's own value in
  // the engine and in the shared configuration alike.
  records::TradingEngineConfig expected = wanted;
  expected.is_paper_trading = false;
  EXPECT_EQ(engine->config_now(), expected);
  EXPECT_FALSE(state->config->try_lock()->paper);

  // The good body from which the refused requests are made, so each of those built from it is
  // refused for the one thing that was altered.
  const std::string valid = quorvel::json::to_text(records::trading_engine_config_to_value(wanted));
  json missing = records::trading_engine_config_to_value(wanted);
  missing.erase("is_algo_active");
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"trailing text", request_bytes("POST", "/api/settings", valid + " x")},
      {"a required field missing", request_bytes("POST", "/api/settings", quorvel::json::to_text(missing))},
      {"a wrong type", request_bytes("POST", "/api/settings", R"({"s1_hybrid_margin_per_mille":"75"})")},
      {"head ending in bare line feeds",
       "POST /api/settings HTTP/1.1\nX-Core-Secret: " + std::string(kSecret) + "\nContent-Length: " +
           std::to_string(valid.size()) + "\n\n" + valid},
  };
  // Back to the defaults first. The accepted body has a margin of 75, so if one of these requests
  // were taken, the comparison after the loop would show it.
  engine->set_config(records::TradingEngineConfig{});
  for (const auto& c : cases) {
    // Sends the bytes as they are, because the cases include a request head that a normal client
    // call would not produce.
    auto r = exchange(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->body, R"({"error":"Invalid settings format"})") << c.name;
  }
  EXPECT_EQ(engine->config_now(), records::TradingEngineConfig{});

  *state->trading_params->try_lock() = nullptr;
  // Parameters that are null are passed on as null instead of being left out of the answer.
  EXPECT_EQ(call("GET", "/api/user-settings").json(),
            json::parse(R"({"settings":{"isPaperTrading":false,"tradingParams":null},"success":true})"));
}

// These bodies parse well but hold a value outside its range. The answer names each such field,
// and the engine keeps its old configuration.
TEST_F(LocalApiRoutesTest, SettingsOutOfTheEnginesRangesAreRefusedByName) {
  start();
  records::TradingEngineConfig before;
  // Differs from the default, so a refused request that reset the engine would be told apart from
  // one that left it alone.
  before.s1_hybrid_margin_per_mille = 75;
  engine->set_config(before);
  struct Case {
    const char* name;
    // Each case alters a copy of the same starting configuration, so the cases do not build on
    // each other.
    std::function<void(records::TradingEngineConfig&)> change;
    const char* error;
  } cases[] = {
      {"an interval of 0", [](auto& c) { c.order_update_interval_secs = 0; },
       "Invalid settings format: order_update_interval_secs out of range"},
      {"an interval over a day", [](auto& c) { c.order_update_interval_secs = 86'401; },
       "Invalid settings format: order_update_interval_secs out of range"},
      {"negative volume limits",
       [](auto& c) {
         // Two bad fields in one body: the error lists both, separated by a comma, and does not
         // stop at the first. The -0.01 shows that the limit lies at zero itself.
         c.upper_volume_limit_buy = -5;
         c.upper_volume_limit_sell = -0.01;
       },
       "Invalid settings format: upper_volume_limit_buy, upper_volume_limit_sell out of range"},
      {"a scale outside 1..9", [](auto& c) { c.tp_power_scale = 9.5; },
       "Invalid settings format: tp_power_scale out of range"},
      {"a negative shadow limit", [](auto& c) { c.shadow_upper_volume_limit_sell = -1; },
       "Invalid settings format: shadow_upper_volume_limit_sell out of range"},
  };
  for (const auto& c : cases) {
    records::TradingEngineConfig wanted = before;
    wanted.s2_all_trades_weight_percent = 55;  // a valid change in the same body is not taken either
    c.change(wanted);
    auto reply = call("POST", "/api/settings", quorvel::json::to_text(records::trading_engine_config_to_value(wanted)));
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.json(), json({{"error", c.error}})) << c.name;
    EXPECT_EQ(engine->config_now(), before) << c.name;
  }

  // At the edges of the ranges the body is taken.
  records::TradingEngineConfig edge = before;
  // A full day is still allowed, and one second more, 86401, is refused above.
  edge.order_update_interval_secs = 86'400;
  edge.upper_volume_limit_buy = 0;
  // The lower end of 1..9 is tried on this scale and the upper end on the next one, so both ends
  // belong to the range.
  edge.tp_power_scale = 1;
  edge.sl_timing_scale = 9;
  auto reply = call("POST", "/api/settings", quorvel::json::to_text(records::trading_engine_config_to_value(edge)));
  EXPECT_EQ(reply.body, R"({"status":"settings_updated"})");
  EXPECT_EQ(engine->config_now(), edge);
}

// Follows one posted document to each place it must reach: the tracked symbols of the core and the
// engine, the stored lists, the file and the paper account. It then posts it again and tries a
// foreign one.
TEST_F(LocalApiRoutesTest, AssetsReplaceTheListsTheFileAndTheTrackedSymbols) {
  auto p = parts();
  // Gives the core a paper account, so the test can check below that the document is copied there
  // as well.
  p.paper_account = make_paper_account_seam(open_paper_account());
  start(make_core_state(std::move(p)));
  // The futures list holds seven symbols and a number. The number is skipped, and the cap of six
  // then cuts off ADAUSDT. The user code differs from the core's in case alone and is accepted.
  const json doc = json::parse(R"({"checked":{"futures":["BTCUSDT",1,"ETHUSDT","SOLUSDT","XRPUSDT","BNBUSDT",
      "DOGEUSDT","ADAUSDT"],"spot":[]},"nonchecked":{"futures":["LTCUSDT"],"spot":[]},
      "traded":{"futures":[],"spot":[]},"userCode":"u1"})");

  ::testing::internal::CaptureStdout();
  auto reply = call("POST", "/api/assets", doc.dump());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.body, R"({"status":"updated"})");
  const std::vector<std::string> six{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "BNBUSDT", "DOGEUSDT"};
  EXPECT_EQ(*state->tracked_symbols->try_lock(), six);
  // Unreachable
  EXPECT_EQ(engine->tracked(), six);
  EXPECT_NE(out.find(R"(✅ [Core IPC /api/assets] Monitoring close-watch assets (capped at 6): ["BTCUSDT", "ETHUSDT", )"
                     R"("SOLUSDT", "XRPUSDT", "BNBUSDT", "DOGEUSDT"])"),
            std::string::npos)
      << out;
  EXPECT_EQ(call("GET", "/api/assets").json(), doc);  // kept whole
  auto file = files::read_all(assets_file());
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(*file), doc);
  EXPECT_NE(file->find("\n  \"checked\": {"), std::string::npos);  // two-space indent
  // The engine cycle that the request sets off is not tied to the answer, so the test waits for it
  // instead of checking at once.
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 1; }));
  auto paper_assets = rt.block_on(paper_trading::get_paper_tracked_assets(state->paper_account->paper_trading_engine()));
  EXPECT_EQ(paper_assets, std::optional<json>(doc));

  // The same document again: no file is written, the rest happens as before.
  std::filesystem::remove(assets_file());
  // With the file removed beforehand, a write would bring it back, so its absence shows that an
  // unchanged document was not written.
  EXPECT_EQ(call("POST", "/api/assets", doc.dump()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(assets_file()));
  // The engine is given its symbols on the repeat too, which makes two calls in all, although the
  // list is the same.
  EXPECT_EQ(engine->tracked_sets(), 2u);
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 2; }));

  // Another user's document changes nothing; one inside a payload is not looked at.
  ::testing::internal::CaptureStderr();
  // The owner is also read from the user_code spelling. Had the document been taken, its empty
  // list would have cleared the tracked symbols, so the checks below can tell.
  reply = call("POST", "/api/assets", R"({"checked":{"futures":[]},"user_code":"U2"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json(), json::parse(R"({"coreUser":"U1","error":"User mismatch"})"));
  EXPECT_NE(err.find("🛡️ [/api/assets rejected] Target user does not match core user 'U1'"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/assets").json(), doc);
  EXPECT_EQ(call("POST", "/api/assets", R"({"payload":{"userCode":"U2"}})").status, 200);
  // Without /checked/futures the tracked symbols stay; the trading mode never moves.
  EXPECT_EQ(*state->tracked_symbols->try_lock(), six);
  EXPECT_FALSE(state->config->try_lock()->paper);
  EXPECT_TRUE(engine->mode_switches().empty());
}

// The user code becomes part of a file name, so characters that have a meaning in a path must not
// get through: "../../evil/U1" is reduced to "evilU1".
TEST_F(LocalApiRoutesTest, TheAssetsFileNameIsSanitised) {
  auto p = parts();
  p.config.user_code = "../../evil/U1";
  start(make_core_state(std::move(p)));
  // The body names no user, so there is nothing to compare with the core's code and the request is
  // accepted.
  EXPECT_EQ(call("POST", "/api/assets", R"({"checked":{"futures":["BTCUSDT"]}})").status, 200);
  EXPECT_TRUE(std::filesystem::exists(assets_file("evilU1")));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "evil"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "share" / "evil"));
}

// A post replaces the lists of the symbols it names and leaves the other symbols as they were.
TEST_F(LocalApiRoutesTest, ExecutedOrdersMergePerSymbol) {
  start();
  EXPECT_EQ(call("GET", "/api/executed-orders").body, "{}");
  // The same trade is posted under two symbols. The key in the posted object decides where it is
  // stored, not the symbol inside the trade.
  const std::string trade =
      R"({"symbol":"BTCUSDT","order_id":7,"side":"BUY","quantity":0.1,"price":50000,"quote_qty":5000,)"
      R"("commission":1,"commission_asset":"USDT","time":1700000000000,"is_buyer":true,"is_maker":false,)"
      R"("trade_count":1,"position_side":null})";
  auto reply = call("POST", "/api/executed-orders", R"({"BTCUSDT":[)" + trade + R"(],"ETHUSDT":[]})");
  // The count is the number of symbols held, not of trades: BTCUSDT with one trade and ETHUSDT
  // with an empty list make 2.
  EXPECT_EQ(reply.json(), json::parse(R"({"count":2,"success":true})"));
  // An empty object merges nothing, so the stored symbols and their count stay.
  EXPECT_EQ(call("POST", "/api/executed-orders", "{}").json()["count"], 2);
  EXPECT_EQ(call("POST", "/api/executed-orders", R"({"ETHUSDT":[)" + trade + "]}").json()["count"], 2);
  auto all = call("GET", "/api/executed-orders").json();
  EXPECT_EQ(all["BTCUSDT"][0]["order_id"], 7);
  EXPECT_EQ(all["ETHUSDT"].size(), 1u);
  // The trade lacks required fields, so the whole post is refused and the BTCUSDT list already
  // stored is not replaced.
  EXPECT_EQ(call("POST", "/api/executed-orders", R"({"BTCUSDT":[{"symbol":"X"}]})").status, 400);
  EXPECT_EQ(call("GET", "/api/executed-orders").json(), all);
}

// Runs a pass over all tracked symbols and one over a single named symbol. The second also carries
// another trading mode, which the core must take over first.
TEST_F(LocalApiRoutesTest, MissingOrderPassesAndTheModeSync) {
  start();
  engine->set_tracked({"BTCUSDT", "ETHUSDT"});
  // Each check that succeeds creates two orders and the ETHUSDT check fails. The expected log line
  // therefore reports 2 in total, and the failure of one symbol does not keep the pass from
  // finishing.
  engine->seam->create_per_check(2);
  engine->seam->fail_checks_of("ETHUSDT", "exchange busy");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto reply = call("POST", "/api/missing-orders/run", R"({"isPaper":false})");
  EXPECT_EQ(reply.json(), json::parse(R"({"checked":["BTCUSDT","ETHUSDT"],"queued":true,"success":true})"));
  // The answer says just that the checks are queued, so the test has to wait until both have been
  // made.
  ASSERT_TRUE(eventually([&] { return engine->seam->missing_checks().size() == 2; }));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("⚠️ [Core IPC] Missing order check error for ETHUSDT: exchange busy"), std::string::npos);
  EXPECT_NE(out.find(R"(🎯 [Core IPC] Replenished 2 missing orders for ["BTCUSDT", "ETHUSDT"])"), std::string::npos);
  EXPECT_EQ(out.find("Mode dynamically synchronized"), std::string::npos);  // already real
  EXPECT_TRUE(engine->mode_switches().empty());

  ::testing::internal::CaptureStdout();
  // The second path leads to the same route, and isPaperTrading works like isPaper. The symbol is
  // trimmed, put in upper case and given its quote currency: "  btc " becomes BTCUSDT.
  reply = call("POST", "/api/check-missing-orders", R"({"isPaperTrading":true,"symbol":"  btc "})");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.json()["checked"], json::parse(R"(["BTCUSDT"])"));
  EXPECT_NE(out.find("🔄 [Core IPC] Mode dynamically synchronized to PAPER via /api/missing-orders/run"),
            std::string::npos);
  // The mode must agree in three places: the shared configuration, the engine's configuration and
  // the switch reported to the engine with the user's code.
  EXPECT_TRUE(state->config->try_lock()->paper);
  EXPECT_TRUE(engine->config_now().is_paper_trading);
  ASSERT_EQ(engine->mode_switches().size(), 1u);
  EXPECT_TRUE(engine->mode_switches()[0].paper);
  EXPECT_EQ(engine->mode_switches()[0].user_code, "U1");
  // The count runs on from the first pass: two checks there and one here, so the newest is at
  // index 2.
  ASSERT_TRUE(eventually([&] { return engine->seam->missing_checks().size() == 3; }));
  EXPECT_EQ(engine->seam->missing_checks()[2].symbol, "BTCUSDT");
  // The user asked: every check runs as an explicit request (a paused bot still runs it).
  for (const auto& c : engine->seam->missing_checks())
    EXPECT_EQ(c.trigger, core_seams::CheckTrigger::explicit_request) << c.symbol;

  // Without an engine nothing can be queued.
  state->engine = nullptr;
  EXPECT_EQ(call("POST", "/api/missing-orders/run", "").status, 503);
}

// Shows how a request body becomes a command record, which user codes are refused, and that a
// refused command does not reach the dispatcher.
TEST_F(LocalApiRoutesTest, CommandsGoToTheDispatcher) {
  start();
  // Moves the clock off its starting value, so the timestamp below is shown to come from the
  // core's clock when the request arrives.
  clock->advance(5s);
  // The body has no payload of its own, so one is made from the language, under both the short and
  // the long key.
  auto reply = call("POST", "/api/command", R"({"cmd":"SET_LANGUAGE","language":"EN","cmdId":"c-1"})");
  EXPECT_EQ(reply.json(), json::parse(R"({"command":"SET_LANGUAGE","status":"executed"})"));
  ASSERT_EQ(dispatcher->commands().size(), 1u);
  const records::RemoteCommand command = dispatcher->commands()[0];
  EXPECT_EQ(command.cmd, "SET_LANGUAGE");
  EXPECT_EQ(command.cmdId, "c-1");
  EXPECT_EQ(command.payload, std::optional<json>(json::parse(R"({"lang":"EN","language":"EN"})")));
  EXPECT_EQ(command.timestamp, 1700000005000);

  // A body without a command name is still dispatched, under an empty name. An explicit null
  // payload stays a JSON null, which differs from having no payload.
  EXPECT_EQ(call("POST", "/api/command", R"({"payload":null})").json(),
            json::parse(R"({"command":"","status":"executed"})"));
  EXPECT_EQ(dispatcher->commands()[1].payload, std::optional<json>(json(nullptr)));

  ::testing::internal::CaptureStderr();
  // Unlike the assets route, this one looks for a user code inside the payload as well, so a
  // foreign one there is enough to refuse the command.
  reply = call("POST", "/api/command", R"({"cmd":"STOP","payload":{"user_code":"someone"}})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json(), json::parse(R"({"coreUser":"U1","error":"User mismatch"})"));
  EXPECT_NE(err.find("🛡️ [/api/command rejected] Target user does not match core user 'U1'"), std::string::npos);
  // The comparison with the core's user ignores surrounding blanks and case, so " u1 " matches U1.
  EXPECT_EQ(call("POST", "/api/command", R"({"cmd":"RESUME","userCode":" u1 "})").status, 200);
  // The two accepted commands before the refused STOP and the RESUME after it make three.
  EXPECT_EQ(dispatcher->commands().size(), 3u);

  // No dispatcher yet: said so, not claimed as executed.
  state->dispatcher = nullptr;
  reply = call("POST", "/api/command", R"({"cmd":"RESUME"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json(), json::parse(R"({"error":"Command dispatcher unavailable"})"));
}

// A version in the body is optional: an empty body passes an empty version to the updater, and a
// body that is not JSON still triggers an update.
TEST_F(LocalApiRoutesTest, UpdateTrigger) {
  start();
  EXPECT_EQ(call("POST", "/api/version/trigger", R"({"version":"12.2.0"})").body, R"({"status":"update_triggered"})");
  EXPECT_EQ(call("POST", "/api/version/trigger", "").body, R"({"status":"update_triggered"})");
  EXPECT_EQ(call("POST", "/api/version/trigger", "not json").status, 200);
  // The updater is called apart from the answer, so the test waits until all three requests have
  // reached it.
  ASSERT_TRUE(eventually([&] { return updater->versions().size() == 3; }));
  EXPECT_EQ(updater->versions()[0], "12.2.0");
  EXPECT_EQ(updater->versions()[1], "");
  // The user at this machine: the updater takes an older version named here.
  EXPECT_EQ(updater->askers(), std::vector<UpdateAsker>(3, UpdateAsker::local_user));
  state->updater = nullptr;
  EXPECT_EQ(call("POST", "/api/version/trigger", "{}").status, 503);
}

// A stop needs an explicit confirmation, and some modes do not accept one at all. In each case
// here the core must keep running.
TEST_F(LocalApiRoutesTest, UnconfirmedOrDaemonStopsAreIgnored) {
  struct Case {
    const char* name;
    // With the mode VDS even a proper force is ignored; the same body without a user code ends a
    // core in local mode.
    std::string mode;
    // A confirmation must match exactly: force has to be the boolean true, not the text, and the
    // reason has to be in lower case.
    std::string body;
    std::string expect;
  } cases[] = {
      {"no body", "local", "", R"({"requires":"force=true","status":"ignored_autonomous_daemon"})"},
      {"force as text", "local", R"({"force":"true"})", R"({"requires":"force=true","status":"ignored_autonomous_daemon"})"},
      {"reason in other case", "local", R"({"reason":"Explicit_Stop"})",
       R"({"requires":"force=true","status":"ignored_autonomous_daemon"})"},
      {"server daemon with force", "VDS", R"({"force":true})",
       R"({"requires":"force=true","status":"ignored_autonomous_daemon"})"},
      {"another user", "local", R"({"force":true,"userCode":"U9"})", R"({"coreUser":"U1","error":"User mismatch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parts();
    p.config.mode = c.mode;
    // Drops the API of the previous case before the next one is started on a new core state.
    api.reset();
    start(make_core_state(std::move(p)));
    ::testing::internal::CaptureStdout();
    // The query string takes no part in finding the route, nor does it count as a confirmation.
    auto reply = call("POST", "/api/stop?from=desktop", c.body);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.body, c.expect);
    // The guard's line belongs to an ignored stop, which is answered with 200; the case with
    // another user is turned down earlier and does not expect it.
    if (reply.status == 200) {
      EXPECT_NE(out.find("🛡️ [Core] 24/7 Autonomy Guard: Ignoring unverified /api/shutdown or /api/stop "
                         "(force/explicit confirmation required). Core will remain running 24/7 autonomously."),
                std::string::npos);
    }
    EXPECT_TRUE(state->running->load());
    EXPECT_EQ(engine->stops.load(), 0);
  }
  // Still -1, the value before the process end has been asked for, so none of the cases got that
  // far.
  EXPECT_EQ(exit_status.load(), -1);
}

// Adds a simulated cloud to the fixture, so the stop tests can see which reports are sent and can
// hold them back.
class LocalApiStopTest : public LocalApiTest {
 protected:
  LocalApiStopTest() {
    // Done in the constructor, so the addresses of the simulated cloud are in the environment
    // before a test body creates its gateway.
    for (const auto& [name, value] : cloud.client_environment()) env_.set(name, value);
    env_.unset("API_URL");
    cloud.add_user("U1", kToken);
    // The device has the same id and secret as the core under test and belongs to the user above;
    // pushes are looked up under this id.
    cloud.add_device("AB12CD", kDeviceSecret, "U1");
  }
  std::vector<json> offline_pushes() {
    std::vector<json> out;
    // A push without a status falls back to null, which is not equal to "offline", so snapshots
    // are passed over without an exception.
    for (const json& push : cloud.pushes("AB12CD"))
      if (push.value("status", json()) == "offline") out.push_back(push);
    return out;
  }
  testing::CloudSim cloud;
};

// Follows a confirmed stop in order: flags cleared and engine stopped, reports sent, a closing
// pause, and then the end of the process with status 0.
TEST_F(LocalApiStopTest, AConfirmedStopReportsToTheCloudAndEndsTheProcess) {
  auto gateway = sync_gateway::create_sync_gateway();
  ASSERT_TRUE(gateway) << gateway.error();
  auto p = parts();
  p.sync_gateway = *gateway;
  start(make_core_state(std::move(p)));
  state->bot_active->store(true);

  ::testing::internal::CaptureStdout();
  // The exact reason is a confirmation by itself, with no force in the body.
  auto reply = call("POST", "/api/shutdown", R"({"reason":"explicit_stop","userCode":"u1"})");
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  EXPECT_FALSE(state->running->load());
  EXPECT_FALSE(state->bot_active->load());
  EXPECT_GE(engine->stops.load(), 1);  // before the answer (the stop itself stops it again)

  // Both reports first, then the 300 ms pause (beside the stop's own limit), then the end.
  ASSERT_TRUE(eventually([&] { return cloud.heartbeats().size() == 1; }));
  // The clock moves just when the test moves it, so the pause must already be waiting before time
  // is advanced; otherwise it would start later and not run out. A next deadline exactly 300 ms
  // away shows that it has begun.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2 && clock->next_deadline() == clock->monotonic() + 300ms; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🛑 [Core] /api/shutdown or /api/stop received with explicit confirmation. Shutting down "
                     "service gracefully..."),
            std::string::npos);
  // The last fast snapshot, then the offline document, the one offline report and the last push.
  ASSERT_EQ(offline_pushes().size(), 1u);
  ASSERT_EQ(cloud.pushes("AB12CD").size(), 2u);
  EXPECT_TRUE(cloud.pushes("AB12CD")[0].contains("miniState"));
  EXPECT_EQ(cloud.pushes("AB12CD")[1], json::parse(R"({"botActive":false,"botStatus":"PAUSED","coreLive":false,
      "serviceStopped":true,"status":"offline"})"));
  ASSERT_EQ(cloud.heartbeats().size(), 1u);
  EXPECT_EQ(cloud.heartbeats()[0].status, "STOPPED");
  EXPECT_EQ(cloud.heartbeats()[0].host_type, "LOCAL");
  EXPECT_EQ(cloud.heartbeats()[0].version, "12.1.4");
  // The reports are out but the pause has not run, so the process must not have been ended yet.
  EXPECT_EQ(exit_status.load(), -1);
  clock->advance(300ms);
  ASSERT_TRUE(eventually([&] { return exit_status.load() == 0; }));
  EXPECT_EQ(updater->windows_closed.load(), 1);
}

// A cloud that accepts the push but does not answer must not keep the core alive: the reports are
// cut off and the process still ends.
TEST_F(LocalApiStopTest, AConfirmedStopEndsWithinTheStopLimitWhenTheCloudDoesNotAnswer) {
  auto gateway = sync_gateway::create_sync_gateway();
  ASSERT_TRUE(gateway) << gateway.error();
  auto p = parts();
  p.sync_gateway = *gateway;
  start(make_core_state(std::move(p)));
  // Set before the stop is asked for, so the stop's first push is the one that gets stuck.
  cloud.hold_requests(testing::CloudOp::push);

  auto reply = call("POST", "/api/shutdown", R"({"force":true})");
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  // Time may move only once the push is really waiting at the cloud, so that the limit is what
  // ends it.
  ASSERT_TRUE(eventually([&] { return cloud.requests_held() == 1; }));

  // The reports get the stop's 10 s less the closing pause; the pause then ends the process.
  clock->advance(9699ms);
  // A real pause gives the runtime's threads the chance to end the process too early. After 9699
  // ms the reports still have 1 ms of their 10000 - 300 = 9700 ms.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exit_status.load(), -1);
  clock->advance(1ms);
  // The pause, beside the stop's own limit, which ends at the same moment.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2 && clock->next_deadline() == clock->monotonic() + 300ms; }));
  EXPECT_EQ(exit_status.load(), -1);
  // 9699 + 1 + 300 ms add up to the full 10 s, so the process ends exactly at the stop's limit.
  clock->advance(300ms);
  ASSERT_TRUE(eventually([&] { return exit_status.load() == 0; }));
  EXPECT_TRUE(cloud.heartbeats().empty());  // cut short while the push waited
  // Lets the held push go, so no request is still waiting at the cloud when the test is torn down.
  cloud.release_requests();
}

TEST_F(LocalApiStopTest, TheRouteHoldsTheStopSoTheMainLoopLeavesTheReportAndTheEndToIt) {
  // The main loop begins the core's own stop the moment the route clears the running flag;
  // the route has claimed the stop before that, so the cloud hears of the stop once, through
  // the route's report, and the process is ended once.
  auto gateway = sync_gateway::create_sync_gateway();
  ASSERT_TRUE(gateway) << gateway.error();
  auto p = parts();
  p.sync_gateway = *gateway;
  start(make_core_state(std::move(p)));
  MainLoopStopStandIn main_loop(state, rt);

  ::testing::internal::CaptureStdout();
  auto reply = call("POST", "/api/shutdown", R"({"force":true})");
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  ASSERT_TRUE(eventually([&] { return main_loop.began.load(); }));
  // Taken at the moment the running flag was seen cleared. It must already be true, or the main
  // loop could claim the stop itself and report it a second time.
  EXPECT_TRUE(main_loop.claimed_when_seen.load());
  ASSERT_TRUE(eventually([&] {
    if (exit_status.load() != -1) return true;
    // Time moves in steps of 10 ms, and not before the heartbeat has arrived, so polling uses up
    // the closing pause but none of the time that the reports are given.
    if (!cloud.heartbeats().empty()) clock->advance(10ms);  // the closing pause
    return false;
  }));
  std::this_thread::sleep_for(200ms);  // a second report or end would come now
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(exit_status.load(), 0);
  EXPECT_EQ(process_end->ends.load(), 1);
  // One entry means that one limit was set for the whole stop, not one by the route and another by
  // the main loop.
  EXPECT_EQ(process_end->limits(), std::vector<std::chrono::milliseconds>{kShutdownLimit});
  EXPECT_EQ(process_end->writes_waited.load(), 1);
  // The route's own document, the one offline report; the generic one (with the host type)
  // never went out.
  ASSERT_EQ(offline_pushes().size(), 1u);
  EXPECT_EQ(cloud.pushes("AB12CD").back(), json::parse(R"({"botActive":false,"botStatus":"PAUSED","coreLive":false,
      "serviceStopped":true,"status":"offline"})"));
  ASSERT_EQ(cloud.heartbeats().size(), 1u);
  EXPECT_EQ(cloud.heartbeats()[0].status, "STOPPED");
  EXPECT_EQ(cloud.heartbeats()[0].host_type, "LOCAL");
  EXPECT_EQ(updater->windows_closed.load(), 1);
  // The route's line, then the stop's own lines, each once.
  const auto once = [&](const std::string& line) {
    // Looks for the line a second time from just behind the start of the first match; finding none
    // means that it was printed exactly once.
    const auto at = out.find(line);
    return at != std::string::npos && out.find(line, at + 1) == std::string::npos;
  };
  EXPECT_TRUE(once("🛑 [Core] /api/shutdown or /api/stop received with explicit confirmation. Shutting down service "
                   "gracefully...\n"))
      << out;
  EXPECT_TRUE(once("Graceful shutdown initiated by command...\n")) << out;
  EXPECT_TRUE(once("✅ QUORVEL Core gracefully exited.\n")) << out;
  EXPECT_LT(out.find("🛑 [Core] /api/shutdown"), out.find("Graceful shutdown initiated by command..."));
}

TEST_F(LocalApiStopTest, AStopRequestWhileAnotherStopIsUnderWayLeavesTheEndToThatStop) {
  // A stop already holds the claim (a signal, or the remote stop): the route still answers
  // that the core is shutting down and clears the flags, but reports nothing and ends nothing.
  auto gateway = sync_gateway::create_sync_gateway();
  ASSERT_TRUE(gateway) << gateway.error();
  auto p = parts();
  p.sync_gateway = *gateway;
  start(make_core_state(std::move(p)));
  state->bot_active->store(true);
  // Takes the claim as another stop would. It succeeds because nobody holds it yet, and the
  // route's own attempt then has to fail.
  ASSERT_TRUE(claim_stop(*state));

  ::testing::internal::CaptureStdout();
  auto reply = call("POST", "/api/stop", R"({"reason":"explicit_stop"})");
  // Waits in real time, since the test proves that something does not happen: a wrong report or
  // process end would have time to show up.
  std::this_thread::sleep_for(300ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  EXPECT_FALSE(state->running->load());
  EXPECT_FALSE(state->bot_active->load());
  // The route stops the engine itself even without the claim, and just once, because the full stop
  // that would stop it again is not run here.
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_NE(out.find("ℹ️ [Core] A stop is already under way; it reports the core stopped and ends the process.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(cloud.pushes("AB12CD").empty());
  EXPECT_TRUE(cloud.heartbeats().empty());
  EXPECT_EQ(process_end->ends.load(), 0);
  EXPECT_TRUE(process_end->limits().empty());
}

}  // namespace core_local_api_routes_test
}  // namespace quorvel::core::local_api::test
