// The core's engine feeds and mode switch with a real trading engine on the manual clock:
// the trading-parameter pass and its 4-second task, the harvest baseline warm-up, the paper
// mode switch with the balance history files of each mode, the start-up's version report
// against the cloud stand-in and the wait before the first reconciliation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/links/core_engine.hpp"
#include "bin/core/services/engine_ticks.hpp"
#include "bin/core/startup/initial_tasks.hpp"
#include "bin/core/startup/startup_assets.hpp"
#include "bin/core/startup/startup_tasks.hpp"
#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sync_gateway/gateway.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

runtime::Task<void> deliver(runtime::Task<void> task, std::shared_ptr<std::promise<void>> done) {
  co_await std::move(task);
  done->set_value();
}

constexpr std::int64_t kSec = 1000;

class EngineTicks : public ::testing::Test {
 protected:
  EngineTicks() {
    env_.set("XDG_DATA_HOME", (dir_ / "share").string()).set("HOME", (dir_ / "home").string());
    engine_ = trading_engine::new_trading_engine(client_, records::TradingEngineConfig{});
    CoreStateParts parts(client_);
    parts.clock = clock_;
    parts.engine = make_core_engine(engine_);
    parts.trading_params = json{{"hybridPriceMargin", 60}, {"volumeBaseBuy", 80}};
    state_ = make_core_state(std::move(parts));
  }
  ~EngineTicks() override { rt_.block_on(reset_trade_guard()); }

  static runtime::Task<void> reset_trade_guard() { co_await trade_guard::set_trade_guard_paper_mode(false); }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Runs `task` to its end, moving the manual clock to each deadline it sleeps for.
  void run_on_clock(runtime::Task<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime::spawn(rt_.executor(), deliver(std::move(task), done), "task on the manual clock");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (finished.wait_for(200us) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "task did not finish";
      if (clock_->sleepers() > 0) clock_->advance_to_next_deadline();
    }
  }

  runtime::Task<void> set_decay_speed(double d) {
    auto speed = co_await engine_->decay_speed.lock();
    *speed = d;
  }
  runtime::Task<void> set_algo(bool on) {
    auto config = co_await engine_->config.lock();
    config->is_algo_active = on;
  }
  json settings() {
    return run([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto held = co_await s->trading_params->lock();
      co_return *held;
    }(state_));
  }
  void set_settings(json value) {
    run([](std::shared_ptr<CoreState> s, json v) -> runtime::Task<void> {
      auto held = co_await s->trading_params->lock();
      *held = std::move(v);
    }(state_, std::move(value)));
  }
  trading_engine::BalanceHistory history() {
    return run([](trading_engine::Engine e) -> runtime::Task<trading_engine::BalanceHistory> {
      auto held = co_await e->balance_history.lock();
      co_return held->points;
    }(engine_));
  }
  bool history_mark() {
    return run([](trading_engine::Engine e) -> runtime::Task<bool> {
      auto held = co_await e->balance_history.lock();
      co_return held->paper;
    }(engine_));
  }
  void set_history(trading_engine::BalanceHistory h) {
    run([](trading_engine::Engine e, trading_engine::BalanceHistory v) -> runtime::Task<void> {
      auto held = co_await e->balance_history.lock();
      held->points = std::move(v);
    }(engine_, std::move(h)));
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{2};
  binance::BinanceClient client_ =
      binance::create_binance_client(binance::make_exchange_shared({clock_, std::nullopt}));
  trading_engine::Engine engine_;
  std::shared_ptr<CoreState> state_;
};

// The five values in the order of the settings keys' table, then lastFilledOrderTime.
struct Values {
  double s1, s2, s3, s4, s5;
};

void expect_values(const json& s, const Values& v, std::int64_t last_fill) {
  EXPECT_EQ(s["hybridPriceMargin"], v.s1) << s.dump();
  EXPECT_EQ(s["last1000TradesWeightInPrice"], v.s2) << s.dump();
  EXPECT_EQ(s["safetyMarginMinProfitRate"], v.s3) << s.dump();
  EXPECT_EQ(s["assetPositionWeightScale"], v.s4) << s.dump();
  EXPECT_DOUBLE_EQ(s["bullBearMarketScale"].get<double>(), v.s5) << s.dump();
  EXPECT_TRUE(s["hybridPriceMargin"].is_number_float());
  EXPECT_TRUE(s["lastFilledOrderTime"].is_number_integer());
  EXPECT_EQ(s["lastFilledOrderTime"], last_fill);
  EXPECT_EQ(s["volumeBaseBuy"], 80);  // other members are left alone
}

TEST_F(EngineTicks, TradingParamsPassFollowsTheLastFillAndTheDecaySpeed) {
  const std::int64_t now = clock_->now_ms();
  struct Case {
    const char* name;
    double decay;
    std::int64_t core_fill, engine_fill;  // 0: none
    Values want;
    std::int64_t want_fill;
  } cases[] = {
      {"one minute, neutral market", 1.0, now - 60 * kSec, 0, {47, 55, 70, 8, 4.7}, now - 60 * kSec},
      {"four minutes", 1.0, 0, now - 240 * kSec, {22, 26, 47, 5, 2.2}, now - 240 * kSec},
      {"an hour: the floors", 1.0, now - 3600 * kSec, 0, {10, 10, 10, 1, 1.0}, now - 3600 * kSec},
      {"no fill known counts as 450 s", 1.0, 0, 0, {10, 11, 29, 3, 1.0}, 0},
      {"a fill in the future counts as just now", 1.0, now + 90 * kSec, 0, {60, 70, 80, 9, 6.0}, now + 90 * kSec},
      {"fast market", 2.0, now - 60 * kSec, 0, {43, 50, 65, 7, 4.3}, now - 60 * kSec},
      {"slow market", 0.65, now - 60 * kSec, 0, {51, 59, 72, 8, 5.1}, now - 60 * kSec},
      {"the later of the two fill times: the engine's", 1.0, now - 3600 * kSec, now - 60 * kSec,
       {47, 55, 70, 8, 4.7}, now - 60 * kSec},
      {"the later of the two fill times: the core's", 1.0, now - 240 * kSec, now - 3600 * kSec,
       {22, 26, 47, 5, 2.2}, now - 240 * kSec},
  };
  state_->bot_active->store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings(json{{"hybridPriceMargin", 60}, {"volumeBaseBuy", 80}});
    run(set_decay_speed(c.decay));
    state_->last_filled_order_time->store(c.core_fill);
    engine_->last_fill_time.store(c.engine_fill);
    run(trading_params_pass(state_));
    expect_values(settings(), c.want, c.want_fill);
  }
}

TEST_F(EngineTicks, TradingParamsPassWritesOnlyWhenSwitchedOnAndIntoAnObject) {
  state_->last_filled_order_time->store(clock_->now_ms() - 60 * kSec);
  engine_->last_fill_time.store(0);  // the engine starts with its creation time
  struct Case {
    const char* name;
    bool bot, algo;
    json before;
    bool written;
  } cases[] = {
      {"bot and algorithm off: settings kept", false, false, json{{"hybridPriceMargin", 60}}, false},
      {"the algorithm alone is enough", false, true, json{{"hybridPriceMargin", 60}}, true},
      {"the bot alone is enough", true, false, json{{"hybridPriceMargin", 60}}, true},
      {"a settings value that is no object is left as it is", true, true, json::array({1, 2}), false},
      {"null settings stay null", true, true, json(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->bot_active->store(c.bot);
    run(set_algo(c.algo));
    set_settings(c.before);
    run(trading_params_pass(state_));
    const json after = settings();
    if (c.written) {
      EXPECT_EQ(after["hybridPriceMargin"], 47.0);
      EXPECT_TRUE(after.contains("lastFilledOrderTime"));
    } else {
      EXPECT_EQ(after, c.before);
    }
  }
}

TEST_F(EngineTicks, TradingParamsTickRunsAtOnceThenEveryFourSecondsUntilStopped) {
  state_->bot_active->store(true);
  state_->last_filled_order_time->store(clock_->now_ms());  // a fill just now: the maxima
  engine_->last_fill_time.store(0);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<std::promise<void>>();
  auto finished = ended->get_future();
  runtime::spawn(rt_.executor(), deliver(run_trading_params_tick(running, state_), ended), "tick");

  // The first tick at once, before any time has passed.
  ASSERT_TRUE(testing::eventually([&] { return settings().contains("lastFilledOrderTime"); }));
  EXPECT_EQ(settings()["hybridPriceMargin"], 60.0);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(*clock_->next_deadline() - clock_->monotonic(), std::chrono::seconds(4));

  // 60 s pass in one step: the missed ticks run back to back and the last one sees t = 60.
  clock_->advance(60s);
  ASSERT_TRUE(testing::eventually([&] { return settings()["hybridPriceMargin"] == 47.0; })) << settings().dump();
  ASSERT_TRUE(testing::eventually([&] {
    const auto next = clock_->next_deadline();
    return clock_->sleepers() == 1 && next && *next - clock_->monotonic() == std::chrono::seconds(4);
  }));

  // Between ticks the settings are the tick's no longer: a later writer is kept until the next.
  set_settings(json{{"marker", true}});
  running->store(false);
  clock_->advance(4s);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(settings(), (json{{"marker", true}}));  // the flag was found clear: no write
}

TEST_F(EngineTicks, HarvestBaselineAfterFiveMinutes) {
  struct Case {
    const char* name;
    double memory, margin, wallet;
    std::optional<double> before, want;
    const char* line;  // the closing line, or empty
  } cases[] = {
      {"the accepted memory balance", 1234.567, 0, 0, std::nullopt, 1234.567,
       "Initial baseline balance set to 1234.57 USDT."},
      {"the wallet balance when memory and margin are 0", 0, 0, 812.5, std::nullopt, 812.5,
       "Initial baseline balance set to 812.50 USDT."},
      {"the margin balance before the wallet", 0, 900.25, 812.5, std::nullopt, 900.25,
       "Initial baseline balance set to 900.25 USDT."},
      {"an earlier baseline is replaced", 1500, 0, 0, 1000.0, 1500.0, "Initial baseline balance set to 1500.00 USDT."},
      {"no balance: nothing set", 0, 0, 0, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([](std::shared_ptr<CoreState> s, Case k) -> runtime::Task<void> {
      *co_await s->last_balance->lock() = k.memory;
      {
        auto summary = co_await s->balance_summary->lock();
        summary->total_margin_balance = k.margin;
        summary->total_wallet_balance = k.wallet;
      }
      *co_await s->harvest_baseline_balance->lock() = k.before;
    }(state_, c));
    const auto started = clock_->monotonic();
    ::testing::internal::CaptureStdout();
    run_on_clock(arm_harvest_baseline(state_));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clock_->monotonic() - started, std::chrono::seconds(300));
    const auto baseline = run([](std::shared_ptr<CoreState> s) -> runtime::Task<std::optional<double>> {
      co_return *co_await s->harvest_baseline_balance->lock();
    }(state_));
    EXPECT_EQ(baseline, c.want);
    EXPECT_EQ(out.find("⏳ [Autonomous Harvest Engine] Armed. Waiting 5 minutes (300s) startup warmup for stable "
                       "live balance..."),
              0u)
        << out;
    if (*c.line) {
      EXPECT_NE(out.find(std::string("🌿 [Autonomous Harvest Engine] 5-minute startup warmup complete. ") + c.line),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out.find("🌿"), std::string::npos) << out;
    }
  }
}

TEST_F(EngineTicks, PaperModeSwitchLoadsTheHistoryOfTheModeAndMovesTheTradeGuard) {
  const std::int64_t now = clock_->now_ms();
  const trading_engine::BalanceHistory live = {{now - 120 * kSec, 1000, 5}, {now - 60 * kSec, 1010, 6}};
  const trading_engine::BalanceHistory paper = {{now - 90 * kSec, 700, 1}};
  const trading_engine::BalanceHistory in_memory = {{now - 30 * kSec, 55, 0}};
  ASSERT_TRUE(trading_engine::save_balance_history("USR1", live, false));
  ASSERT_TRUE(trading_engine::save_balance_history("USR1", paper, true));
  // The user code passes the identifier filter before it names a file.
  EXPECT_TRUE(fs::exists(dir_ / "share" / "QUORVEL" / "balance_history_paper_USR1.json"));

  struct Case {
    const char* name;
    std::string user;
    bool paper;
    trading_engine::BalanceHistory want;
  } cases[] = {
      {"to paper: the paper history of the user", "USR1", true, paper},
      {"the same mode and user again: what memory holds stays", "USR1", true, in_memory},
      {"the same mode for another user: that user's history (none)", "USR2", true, {}},
      {"and back to the first user in that mode: that user's file", "USR1", true, paper},
      {"back to live", "USR1", false, live},
      {"a user code with a path in it names the same user's file", "../USR1", true, paper},
      {"no file for that user: an empty history", "USR2", false, {}},
      {"a user code with nothing left after the filter: an empty history", "../..", true, {}},
      {"an empty user code, the mode held: the history stays", "", true, in_memory},
      {"an empty user code, the other mode: no file to load, an empty history", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_history(in_memory);
    run(state_->engine->set_paper_trading_mode(c.paper, c.user));
    EXPECT_EQ(history(), c.want);
    EXPECT_EQ(history_mark(), c.paper);
    EXPECT_EQ(trade_guard::is_trade_guard_paper_mode(), c.paper);
  }
  EXPECT_FALSE(fs::exists(dir_ / "share" / "QUORVEL" / "balance_history_.json"));
  EXPECT_FALSE(fs::exists(dir_ / "share" / "QUORVEL" / "balance_history_paper_.json"));
}

TEST_F(EngineTicks, InitialReconciliationWaitsHalfASecondFirst) {
  run([](trading_engine::Engine e) -> runtime::Task<void> {
    auto config = co_await e->config.lock();
    config->is_paper_trading = true;  // the paper account's orders: no exchange needed
  }(engine_));
  auto ended = std::make_shared<std::promise<void>>();
  auto finished = ended->get_future();
  auto seam = trading_engine::make_trading_engine_seam(engine_);
  runtime::spawn(rt_.executor(),
                 deliver(run_initial_reconciliation(state_, seam), ended),
                 "reconciliation");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(*clock_->next_deadline() - clock_->monotonic(), std::chrono::milliseconds(500));
  EXPECT_NE(finished.wait_for(50ms), std::future_status::ready);
  clock_->advance(500ms);
  // The reconciliation itself then runs and the task ends.
  while (finished.wait_for(1ms) != std::future_status::ready) {
    if (clock_->sleepers() > 0) clock_->advance_to_next_deadline();
  }
}

TEST(StartupTaskInputs, HostTypeAndFirstMarketSymbols) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"VDS", "VDS"}, {"Vds", "VDS"}, {"vds", "VDS"}, {"local", "LOCAL"}, {"", "LOCAL"}, {"server", "LOCAL"}})
    EXPECT_EQ(sync_gateway::host_type_for_mode(mode), want) << mode;

  struct Case {
    const char* name;
    std::vector<std::string> tracked;
    json nonchecked;
    std::vector<std::string> want;
  } cases[] = {
      {"nonchecked after the checked, normalized", {"BTCUSDT"}, json::array({"ethusdt", "SOLUSDT"}),
       {"BTCUSDT", "ETHUSDT", "SOLUSDT"}},
      {"an entry equal to a checked one is not added twice", {"BTCUSDT", "ETHUSDT"},
       json::array({"btcusdt", "ETHUSDT", "ETHUSDT"}), {"BTCUSDT", "ETHUSDT"}},
      {"entries that are no text or empty are skipped", {}, json::array({5, "", nullptr, "XRPUSDT"}), {"XRPUSDT"}},
      {"no nonchecked list: the checked alone", {"BTCUSDT"}, json(), {"BTCUSDT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json assets = json::object();
    if (!c.nonchecked.is_null()) assets["nonchecked"] = json{{"futures", c.nonchecked}, {"spot", json::array()}};
    EXPECT_EQ(first_market_symbols(c.tracked, assets), c.want);
  }
}

class VersionReportTest : public testing::CloudTest {};

TEST_F(VersionReportTest, AttemptsLinesAndWaits) {
  struct Case {
    const char* name;
    int failures;        // answered 500 first
    std::string device;  // empty: no device header nor member
    int want_requests;
    std::vector<std::chrono::milliseconds> waits;
    int want_error_lines;
    bool success_line;
    bool core_token = false;  // the core's own headers carry the same sign-in token (AUTH_TOKEN)
  } cases[] = {
      {"500 twice, then 200", 2, kDevice, 3, {1500ms, 3000ms}, 2, true},
      {"failing three times", 3, kDevice, 3, {1500ms, 3000ms, 4500ms}, 3, false},
      {"an empty device id", 0, "", 1, {}, 0, true},
      {"the core's headers with the same token", 0, kDevice, 1, {}, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.core_token) ::setenv("AUTH_TOKEN", kToken, 1);
    struct Unset {
      ~Unset() { ::unsetenv("AUTH_TOKEN"); }
    } unset;
    cloud().clear_requests();
    if (c.failures > 0) cloud().script_fault(testing::CloudFault::status(500).on(testing::CloudOp::update_status).times(c.failures));
    VersionReport report;
    report.base_url = cloud().base_url() + "///";
    report.device_id = c.device;
    report.user_code = kUser;
    report.version = "12.1.4";
    report.token = std::string(kToken);
    auto manual = std::make_shared<runtime::ManualClock>();
    report.clock = manual;
    auto ended = std::make_shared<std::promise<void>>();
    auto finished = ended->get_future();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    runtime::spawn(rt().executor(), deliver(register_core_version(report), ended), "report");
    std::vector<std::chrono::milliseconds> waits;
    while (finished.wait_for(1ms) != std::future_status::ready) {
      if (manual->sleepers() == 0) continue;
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*manual->next_deadline() -
                                                                             manual->monotonic()));
      manual->advance_to_next_deadline();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waits, c.waits);
    auto requests = cloud().requests(testing::CloudOp::update_status);
    ASSERT_EQ(static_cast<int>(requests.size()), c.want_requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.path, "/api/user");  // exactly one '/' before api/user
      EXPECT_EQ(r.param("op"), "update-status");
      EXPECT_EQ(r.header_values("Authorization"), std::vector<std::string>{std::string("Bearer ") + kToken});
      EXPECT_EQ(r.header("x-device-id").has_value(), !c.device.empty());
      EXPECT_EQ(r.json_body().contains("deviceId"), !c.device.empty());
    }
    int error_lines = 0;
    for (std::size_t at = err.find("⚠️ [Core] dbo.QuorUsers Version update response (500"); at != std::string::npos;
         at = err.find("⚠️ [Core] dbo.QuorUsers Version update response (500", at + 1))
      ++error_lines;
    EXPECT_EQ(error_lines, c.want_error_lines) << err;
    for (int attempt = 1; attempt <= c.want_error_lines; ++attempt)
      EXPECT_NE(err.find("(attempt " + std::to_string(attempt) + "/3)"), std::string::npos) << err;
    EXPECT_EQ(out.find("✅ [Core] dbo.QuorUsers Version (v12.1.4) and IsActive successfully synchronized for USR1") !=
                  std::string::npos,
              c.success_line)
        << out;
  }
}

}  // namespace
}  // namespace quorvel::core
