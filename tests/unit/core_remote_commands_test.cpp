// The remote command intake against the cloud stand-in: the poll loop (freshness, back-off),
// the dispatcher's frame (duplicates and the re-sent acknowledgement, the paper flag, the
// exact name table) through the poll and the local command route, and the acknowledgement
// cache.

#include <gtest/gtest.h>

#include <set>

#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/command_table.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "core_local_api_support.hpp"
#include "support/command_arms_double.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using remote::CommandArm;
using testing::CloudFault;
using testing::CloudOp;
using testing::eventually;
using testing::RecordingCommandArms;

constexpr const char* kDevice = "AB12CD";

class RemoteCommandsTest : public LocalApiTest {
 protected:
  RemoteCommandsTest() {
    for (const auto& [name, value] : cloud.client_environment()) env_.set(name, value);
    env_.unset("API_URL");
    cloud.add_user("U1", kToken);
    cloud.add_device(kDevice, kDeviceSecret, "U1");
  }

  void TearDown() override {
    if (state) state->running->store(false);
    LocalApiTest::TearDown();
  }

  // The state with the real dispatcher over `arms` (null: the arms of this version).
  void make_state(std::shared_ptr<remote::CommandArms> arms, std::optional<std::int64_t> started_at_ms = {}) {
    auto gateway = sync_gateway::create_sync_gateway();
    ASSERT_TRUE(gateway) << gateway.error();
    auto p = parts();
    p.sync_gateway = *gateway;
    p.dispatcher = nullptr;
    p.started_at_ms = started_at_ms.value_or(clock->now_ms());
    state = make_core_state(std::move(p));
    remote::install_remote_dispatcher(state, std::move(arms), rt.executor());
  }

  // Starts the poll loop and waits for its first wait.
  void start_polling() {
    runtime::spawn(rt.executor(), remote::poll_remote_commands(state), "poll_remote_commands");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }

  std::chrono::milliseconds pending_wait() const {
    auto deadline = clock->next_deadline();
    EXPECT_TRUE(deadline);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock->monotonic());
  }

  void dispatch(records::RemoteCommand command) {
    rt.block_on(state->dispatcher->process_remote_command(std::move(command)));
  }

  static records::RemoteCommand command(std::string cmd, std::optional<std::string> id = std::nullopt,
                                        std::optional<json> payload = std::nullopt) {
    records::RemoteCommand c;
    c.cmd = std::move(cmd);
    c.cmdId = std::move(id);
    c.payload = std::move(payload);
    return c;
  }

  testing::CloudSim cloud;
};

TEST(RemoteFreshness, IssueTimeBoundaries) {
  const std::int64_t started = 1'700'000'000'000;
  const std::int64_t now = started + 100'000;
  struct Case {
    std::optional<std::int64_t> issued;
    std::int64_t started_at;
    bool fresh;
  } cases[] = {
      {now - 45'000, started, true},                  // exactly the oldest age that runs
      {now - 45'001, started, false},
      {now - 10, now + 3'000 - 10, true},             // exactly the start minus the grace
      {now - 10, now + 3'000 - 9, false},             // one ms before it
      {now + 60'000, started, true},                  // a clock a minute ahead still runs
      {now + 60'001, started, false},                 // further ahead: a replay guard
      {std::nullopt, started, false},                 // no issue time at all
      {std::numeric_limits<std::int64_t>::min(), started, false},
      {std::numeric_limits<std::int64_t>::max(), started, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::is_fresh_command(c.issued, c.started_at, now), c.fresh)
        << (c.issued ? std::to_string(*c.issued - now) : "none") << " started " << c.started_at - now;
  }
}

// Whatever a command's date, the span in which the poll still takes it (from the first poll
// that runs it to the last instant it is fresh) lies within the time its id is remembered.
TEST(RemoteFreshness, AnIdIsRememberedAsLongAsACommandWithItCanBeFresh) {
  const std::int64_t started = 1'700'000'000'000;
  const std::int64_t first_poll = started + 60'000;
  for (std::int64_t ahead : {-45'000, -1, 0, 1, 30'000, 59'999, 60'000}) {
    SCOPED_TRACE(ahead);
    const std::int64_t issued = first_poll + ahead;
    ASSERT_TRUE(remote::is_fresh_command(issued, started, first_poll));
    // The last instant it is fresh: 45 s after its date.
    const std::int64_t last = issued + remote::kCommandMaxAgeMs;
    EXPECT_TRUE(remote::is_fresh_command(issued, started, last));
    EXPECT_FALSE(remote::is_fresh_command(issued, started, last + 1));
    EXPECT_LT(last - first_poll, remote::kDuplicateWindowMs);
  }
  EXPECT_LE(remote::kDuplicateWindowMs, remote::kSeenIdsMaxAgeMs);
}

TEST(RemotePollWait, FastSlowAndBackOffUpToThirtySeconds) {
  struct Case {
    bool fast;
    int failures;
    std::chrono::milliseconds wait;
  } cases[] = {{true, 0, 500ms},   {false, 0, 800ms},  {false, 1, 1600ms}, {true, 1, 1000ms},
               {false, 5, 25600ms}, {false, 6, 30s},    {true, 40, 30s}};
  for (const auto& c : cases) EXPECT_EQ(remote::next_poll_wait(c.fast, c.failures), c.wait) << c.failures;
}

TEST(RemotePayloadReaders, NumbersAndFlagsAsTheyCome) {
  using O = std::optional<json>;
  struct Case {
    json value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<bool> lenient;
    std::optional<bool> explicit_flag;
  } cases[] = {
      {json(true), {}, {}, true, true},
      {json("TRUE"), {}, {}, true, true},
      {json("False"), {}, {}, false, false},
      {json("yes"), {}, {}, false, {}},
      {json(1), 1, 1u, {}, {}},
      {json(-7), -7, {}, {}, {}},
      {json(1.5), {}, {}, {}, {}},
      {json("+42"), 42, 42u, false, {}},
      {json("-42"), -42, {}, false, {}},
      {json("-"), {}, {}, false, {}},
      {json("+-1"), {}, {}, false, {}},
      {json(" 1"), {}, {}, false, {}},
      {json("9223372036854775808"), {}, 9223372036854775808u, false, {}},
      {json(nullptr), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const O value = c.value;
    EXPECT_EQ(remote::json_as_i64_lenient(value), c.i64) << c.value.dump();
    EXPECT_EQ(remote::json_as_u64_lenient(value), c.u64) << c.value.dump();
    EXPECT_EQ(remote::json_as_bool_lenient(value), c.lenient) << c.value.dump();
    EXPECT_EQ(remote::json_as_bool_explicit(value), c.explicit_flag) << c.value.dump();
  }
  EXPECT_EQ(remote::json_as_f64_lenient(O(json("1e3"))), 1000.0);
  EXPECT_EQ(remote::json_as_f64_lenient(O(json(2))), 2.0);
  EXPECT_EQ(remote::is_f64_text(std::string("1e3")), true);
  EXPECT_EQ(remote::is_f64_text(std::string("+2.5")), true);
  EXPECT_EQ(remote::is_f64_text(std::string("+-2")), false);
  EXPECT_EQ(remote::is_f64_text(std::string("abc")), false);
  EXPECT_EQ(remote::is_f64_text(std::string("")), false);
  EXPECT_EQ(remote::is_f64_text(std::nullopt), std::nullopt);
}

TEST(RemoteAckCache, EvictsTheOldestAtCapacity) {
  remote::CommandAckCache cache;
  for (int i = 0; i < 31; ++i) remote::record_ack(cache, "id-" + std::to_string(i), json{{"n", i}});
  EXPECT_EQ(cache.acks.size(), 31u);
  // A newer acknowledgement of a cached id replaces it and makes it the newest.
  remote::record_ack(cache, "id-0", json{{"n", 100}});
  EXPECT_EQ(cache.acks.size(), 31u);
  remote::record_ack(cache, "id-31", json{{"n", 31}});
  EXPECT_EQ(cache.acks.size(), 31u);
  EXPECT_FALSE(remote::cached_ack(cache, "id-1"));  // the oldest went
  EXPECT_EQ(remote::cached_ack(cache, "id-0"), json({{"n", 100}}));
  EXPECT_EQ(remote::cached_ack(cache, "id-2"), json({{"n", 2}}));
  EXPECT_EQ(remote::cached_ack(cache, "id-31"), json({{"n", 31}}));
  EXPECT_EQ(remote::all_acks(cache).size(), 31u);
}

// What an acknowledgement echoes is cut: each text (and key) to 200 bytes, never inside a
// character, "…" marking the cut; an acknowledgement still over 8 KiB loses list entries.
TEST(RemoteAckCache, EveryEchoedTextIsCutAndLongListsShortened) {
  const std::string ascii(1000, 's');
  const std::string cut_ascii = std::string(197, 's') + "…";
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";  // 300 bytes
  std::string cut_accents;
  for (int i = 0; i < 98; ++i) cut_accents += "é";  // 196 bytes: the next one would not fit
  cut_accents += "…";
  struct Case {
    const char* name;
    json ack;
    json bounded;
  } cases[] = {
      {"short texts stay", json{{"ok", false}, {"error", "Invalid symbol: \"X\""}}, json{{"ok", false}, {"error", "Invalid symbol: \"X\""}}},
      {"exactly 200 bytes stay", json{{"symbol", std::string(200, 'a')}}, json{{"symbol", std::string(200, 'a')}}},
      {"a long symbol", json{{"ok", true}, {"symbol", ascii}}, json{{"ok", true}, {"symbol", cut_ascii}}},
      {"no half character", json{{"error", accents}}, json{{"error", cut_accents}}},
      {"texts in lists and objects", json{{"failures", json::array({json{{"symbol", ascii}, {"error", "x"}}})}},
       json{{"failures", json::array({json{{"error", "x"}, {"symbol", cut_ascii}}})}}},
      {"a key", json{{ascii, 1}}, json{{cut_ascii, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote::bound_ack(c.ack), c.bounded);
    EXPECT_LE(remote::cut_ack_text(ascii).size(), remote::kAckTextMaxBytes);
  }

  // A batch of 2000 refused items: the counts stay, the list is shortened to fit 8 KiB.
  json failures = json::array();
  for (int i = 0; i < 2000; ++i) failures.push_back({{"symbol", "SYM" + std::to_string(i)}, {"error", ascii}});
  const json big = {{"ok", false}, {"count", 0}, {"failedCount", 2000}, {"failures", failures}, {"at", 5}};
  const json bounded = remote::bound_ack(big);
  EXPECT_LE(bounded.dump().size(), remote::kAckMaxBytes);
  EXPECT_EQ(bounded["failedCount"], 2000);
  EXPECT_EQ(bounded["at"], 5);
  ASSERT_TRUE(bounded["failures"].is_array());
  EXPECT_GT(bounded["failures"].size(), 0u);
  EXPECT_EQ(bounded["failures"][0]["symbol"], "SYM0");  // the first ones stay

  // What the cache keeps and the pushed document carries are the bounded forms.
  remote::CommandAckCache cache;
  remote::record_ack(cache, "big", big);
  EXPECT_EQ(remote::cached_ack(cache, "big"), bounded);
  const json document = remote::ack_document("big", big, json::object(), std::nullopt, 7);
  EXPECT_EQ(document["commandAcks"]["big"], bounded);
  EXPECT_EQ(document["miniState"]["commandAcks"]["big"], bounded);
}

// The command table as the panel and the desktop send it: every name, row by row.
const std::vector<std::pair<std::vector<std::string>, std::string>> kExpectedTable = {
    {{"RESUME_BOT", "START_BOT", "RESTART_ENGINE", "FORCE_RESUME_AND_REFRESH"}, "resume_bot"},
    {{"RUN_MISSING_ORDER_CHECK", "CHECK_MISSING_ORDERS", "check_missing_orders"}, "missing_order_check"},
    {{"triggerUpdate", "trigger_app_update", "MANDATORY_UPDATE", "enforce_mandatory_update"}, "trigger_update"},
    {{"PANIC_CLOSE_ALL", "panic_close_all_positions", "close_all_positions"}, "panic_close_all"},
    {{"CANCEL_ALL_ORDERS", "cancel_all_orders"}, "cancel_all_orders"},
    {{"SET_PAPER_TRADING"}, "set_paper_trading"},
    {{"RESET_PAPER_TRADING"}, "reset_paper_trading"},
    {{"UPDATE_CREDENTIALS"}, "update_credentials"},
    {{"UPDATE_ASSETS"}, "update_assets"},
    {{"toggleAgingCheck"}, "toggle_aging_check"},
    {{"UPDATE_ALGO_SETTINGS"}, "update_algo_settings"},
    {{"toggleAutoAlgo"}, "toggle_auto_algo"},
    {{"toggleAutoOrder"}, "toggle_auto_order"},
    {{"toggleAutoClose"}, "toggle_auto_close"},
    {{"togglePaperMode", "SET_PAPER_MODE", "setPaperMode"}, "set_paper_mode"},
    {{"toggleBotActive", "setBotActive"}, "set_bot_active"},
    {{"updateSettings"}, "update_settings"},
    {{"saveSettings"}, "save_settings"},
    {{"cancelOrder"}, "cancel_order"},
    {{"createOrder"}, "create_order"},
    {{"editOrder"}, "edit_order"},
    {{"deleteOrder", "cancelAllOrders"}, "delete_order"},
    {{"reversePosition", "reversePositionByPwa"}, "reverse_position"},
    {{"closePosition", "closePositionByPwa"}, "close_position"},
    {{"setLeverage", "changeLeverage"}, "set_leverage"},
    {{"batchClosePositions"}, "batch_close_positions"},
    {{"batchCancelOrders"}, "batch_cancel_orders"},
    {{"panicAction", "panicClosePositions", "panicCloseOrders"}, "panic_action"},
    {{"getExecutedOrders", "refreshExecutedOrders"}, "get_executed_orders"},
    {{"refreshAssetPrecisions"}, "refresh_asset_precisions"},
    {{"SET_ACTIVE_PANEL"}, "set_active_panel"},
    {{"pwa_heartbeat", "pwa_connected", "resume_sync", "pause_sync", "ping"}, "pwa_presence"},
    {{"setLanguage", "SET_LANGUAGE"}, "set_language"},
    {{"toggleCheckedSymbol"}, "toggle_checked_symbol"},
    {{"recordTradedAsset"}, "record_traded_asset"},
    {{"setOccasionThreshold"}, "set_occasion_threshold"},
    {{"START_OCCASION_SCAN"}, "start_occasion_scan"},
    {{"refreshOnchainData"}, "refresh_onchain_data"},
    {{"setOnchainAlarmSettings"}, "set_onchain_alarm_settings"},
    {{"clearOnchainAlerts"}, "clear_onchain_alerts"},
    {{"STOP_ENGINE", "TERMINATE_SERVICE", "STOP_SERVICE", "stop_service", "shutdown"}, "stop_service"},
};

TEST_F(RemoteCommandsTest, EveryNameQueuedAtTheCloudReachesItsArm) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  std::vector<std::pair<std::string, std::string>> expected;  // name, arm
  json queue = json::array();
  for (const auto& [names, arm] : kExpectedTable) {
    for (const auto& name : names) {
      expected.emplace_back(name, arm);
      queue.push_back({{"cmd", name}, {"cmdId", "id-" + name}, {"timestamp", clock->now_ms()}});
    }
  }
  // Look-alikes and payload keys are no commands.
  for (const char* name : {"resume_bot", "RESUME_BOT ", "switchToReal", "clearCredentials", "triggerScan"}) {
    queue.push_back({{"cmd", name}, {"cmdId", std::string("x-") + name}, {"timestamp", clock->now_ms()}});
  }
  for (auto& c : queue) cloud.queue_command(kDevice, c);
  std::set<std::string> table_names;
  for (const auto& row : remote::command_table()) table_names.insert(std::string(row.name));
  EXPECT_EQ(table_names.size(), expected.size());

  ::testing::internal::CaptureStdout();
  start_polling();
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return arms->count() == expected.size() && clock->sleepers() == 1; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto calls = arms->calls();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].command.cmd, expected[i].first);
    EXPECT_EQ(remote::command_arm_name(calls[i].arm), expected[i].second) << expected[i].first;
  }
  EXPECT_NE(out.find("ℹ️ Unhandled command: RESUME_BOT \n"), std::string::npos);
  EXPECT_NE(out.find("ℹ️ Unhandled command: switchToReal\n"), std::string::npos);
  EXPECT_NE(out.find("📥 [Command Received] cmd: ping (id: Some(\"id-ping\"))"), std::string::npos);
  // Commands were handed out: the next poll comes sooner, and the panel counts as seen.
  EXPECT_EQ(pending_wait(), 500ms);
  EXPECT_TRUE(rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<bool> {
    auto seen = co_await s->pwa_last_seen->lock();
    co_return seen->has_value();
  }(state)));
}

TEST_F(RemoteCommandsTest, StaleUndatedAndFarFutureCommandsAreDroppedAtThePoll) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  const std::int64_t poll_at = clock->now_ms() + 800;
  auto queued = [&](const std::string& id, json extra) {
    json c = {{"cmd", "ping"}, {"cmdId", id}};
    c.update(extra);
    cloud.queue_command(kDevice, c);
  };
  queued("fresh", {{"timestamp", poll_at - 1000}});
  queued("old", {{"timestamp", poll_at - 45'001}});
  queued("undated", json::object());
  queued("ahead", {{"timestamp", poll_at + 60'001}});
  queued("payload-time", {{"payload", {{"timestamp", std::to_string(poll_at - 5)}}}});
  queued("payload-fraction", {{"payload", {{"timestamp", 1.5}}}});
  // The record's own time decides even when the payload's would pass.
  queued("record-wins", {{"timestamp", poll_at - 50'000}, {"payload", {{"timestamp", poll_at}}}});
  queued("before-start", {{"timestamp", state->started_at_ms - 3'001}});

  ::testing::internal::CaptureStdout();
  start_polling();
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && cloud.queued_commands(kDevice) == 0; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> ran;
  for (const auto& call : arms->calls()) ran.push_back(*call.command.cmdId);
  EXPECT_EQ(ran, (std::vector<std::string>{"fresh", "payload-time"}));
  EXPECT_NE(out.find(fmt::format("🛡️ [Core] Discarding stale polled command 'ping' (issued: {}, started: {})",
                                 poll_at - 45'001, state->started_at_ms)),
            std::string::npos);
  EXPECT_NE(out.find(fmt::format("🛡️ [Core] Discarding stale polled command 'ping' (issued: none, started: {})",
                                 state->started_at_ms)),
            std::string::npos);
  // Every poll carried the device's token and secret.
  for (const auto& r : cloud.requests(CloudOp::poll_commands)) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.param("source"), std::optional<std::string>("core"));
  }
}

TEST_F(RemoteCommandsTest, FailedPollsBackOffAndASuccessRestoresTheInterval) {
  make_state(std::make_shared<RecordingCommandArms>());
  cloud.script_fault(CloudFault::status(500, "down").on(CloudOp::poll_commands).times(3));
  ::testing::internal::CaptureStderr();
  start_polling();
  EXPECT_EQ(pending_wait(), 800ms);
  for (auto expected : {1600ms, 3200ms, 6400ms, 800ms}) {
    const std::size_t before = cloud.request_count(CloudOp::poll_commands);
    ASSERT_TRUE(clock->advance_to_next_deadline());
    ASSERT_TRUE(eventually(
        [&] { return cloud.request_count(CloudOp::poll_commands) == before + 1 && clock->sleepers() == 1; }));
    EXPECT_EQ(pending_wait(), expected);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠️ [SyncGateway] Command poll error: Poll API error (500 Internal Server Error): down\n"),
            std::string::npos);
}

TEST_F(RemoteCommandsTest, AStoppedCoreEndsThePollLoopAfterItsCurrentWait) {
  make_state(std::make_shared<RecordingCommandArms>());
  start_polling();
  state->running->store(false);
  clock->advance(800ms);
  // The cycle whose wait had begun still polls; then the loop ends and sleeps no more.
  ASSERT_TRUE(eventually([&] { return cloud.request_count(CloudOp::poll_commands) == 1; }));
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
}

TEST_F(RemoteCommandsTest, ADuplicateWithinTheFreshnessSpanRunsOnceAndItsAckIsSentAgain) {
  // The arms of this version behind the recorder: an honest "not available" acknowledgement.
  auto arms = std::make_shared<RecordingCommandArms>(remote::make_unavailable_arms());
  make_state(arms);
  start(state);
  const json sent = {{"cmd", "closePosition"}, {"cmdId", "d-1"}, {"payload", {{"symbol", "BTCUSDT"}}}};

  EXPECT_EQ(call("POST", "/api/command", sent.dump()).json(),
            json::parse(R"({"command":"closePosition","status":"executed"})"));
  const json ack = {{"at", clock->now_ms()},
                    {"error", "closePosition is not available in this version"},
                    {"ok", false},
                    {"success", false}};
  ASSERT_TRUE(eventually([&] { return cloud.pushes(kDevice).size() == 1; }));
  const json first = cloud.pushes(kDevice)[0];
  EXPECT_EQ(first["commandAcks"], json({{"d-1", ack}}));
  EXPECT_EQ(first["miniState"], json({{"commandAcks", {{"d-1", ack}}}}));
  EXPECT_EQ(first["timestamp"], clock->now_ms());

  ::testing::internal::CaptureStdout();
  clock->advance(105'000ms);
  call("POST", "/api/command", sent.dump());
  ASSERT_TRUE(eventually([&] { return cloud.pushes(kDevice).size() == 2; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(arms->count(), 1u);
  EXPECT_NE(out.find("🛡️ [Command Dedup] Command 'closePosition' (id: 'd-1') was already executed 105000ms ago. "
                     "Skipping duplicate execution and returning cached ACK."),
            std::string::npos);
  const json again = cloud.pushes(kDevice)[1];
  EXPECT_EQ(again["commandAcks"], json({{"d-1", ack}}));
  EXPECT_EQ(again["miniState"]["commandAcks"], json({{"d-1", ack}}));

  // Past the span the id runs again; without an id nothing is ever a duplicate or acknowledged.
  clock->advance(1ms);
  call("POST", "/api/command", sent.dump());
  call("POST", "/api/command", R"({"cmd":"ping"})");
  call("POST", "/api/command", R"({"cmd":"ping"})");
  ASSERT_TRUE(eventually([&] { return arms->count() == 4 && cloud.pushes(kDevice).size() == 3; }));
  EXPECT_EQ(cloud.command_acks(kDevice).size(), 1u);
}

TEST_F(RemoteCommandsTest, SeenIdsOutliveARestartedPollLoop) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  const json c = {{"cmd", "ping"}, {"cmdId", "p-1"}, {"timestamp", clock->now_ms()}};
  cloud.queue_command(kDevice, c);
  start_polling();
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return arms->count() == 1 && clock->sleepers() == 1; }));
  // A second loop (as after a restart of the task) is handed the same command again.
  cloud.queue_command(kDevice, c);
  runtime::spawn(rt.executor(), remote::poll_remote_commands(state), "poll_remote_commands again");
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return cloud.queued_commands(kDevice) == 0 && clock->sleepers() == 2; }));
  EXPECT_EQ(arms->count(), 1u);
}

TEST_F(RemoteCommandsTest, OnlyAnExplicitPaperFlagSwitchesTheMode) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  struct Case {
    json payload;
    bool paper_after;
  } cases[] = {
      {{{"isPaperTrading", "TRUE"}}, true},
      {{{"isPaperTrading", "yes"}}, true},     // neither true nor false: the mode stays
      {{{"isPaperTrading", 1}}, true},
      {{{"isPaperTrading", nullptr}, {"isPaper", false}}, true},  // the first key decides
      {{{"paperTradingMode", false}}, false},
      {{{"isPaper", "false"}}, false},
      {json::array({true}), false},
  };
  for (const auto& c : cases) {
    dispatch(command("ping", std::nullopt, c.payload));
    const bool paper = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<bool> {
      auto config = co_await s->config->lock();
      co_return config->paper;
    }(state));
    EXPECT_EQ(paper, c.paper_after) << c.payload.dump();
  }
  auto switches = engine->mode_switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_TRUE(switches[0].paper);
  EXPECT_EQ(switches[0].user_code, "U1");
  EXPECT_FALSE(switches[1].paper);
  // A duplicate's flag changes nothing.
  dispatch(command("ping", "dup", json{{"isPaperTrading", false}}));
  dispatch(command("ping", "dup", json{{"isPaperTrading", true}}));
  EXPECT_EQ(engine->mode_switches().size(), 2u);
  EXPECT_EQ(arms->count(), std::size(cases) + 1);
}

// A command dated a minute ahead is fresh for 105 s after the poll that runs it: the cloud
// handing it out again 68 s later (and at the last fresh instant) meets its id.
TEST_F(RemoteCommandsTest, AReplayOfACommandDatedAheadIsNotRunAgainWhileItIsFresh) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  const std::int64_t poll_at = clock->now_ms() + 800;
  const json ahead = {{"cmd", "ping"}, {"cmdId", "replay-1"}, {"timestamp", poll_at + 60'000}};
  cloud.queue_command(kDevice, ahead);
  ::testing::internal::CaptureStdout();
  start_polling();
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return arms->count() == 1 && clock->sleepers() == 1; }));

  // Handed out again 68 s later, then at the last instant it is fresh (45 s after its date).
  for (auto later : {68'000ms, 37'000ms}) {
    cloud.queue_command(kDevice, ahead);
    clock->advance(later);
    ASSERT_TRUE(eventually([&] { return cloud.queued_commands(kDevice) == 0 && clock->sleepers() == 1; }));
  }
  ASSERT_EQ(clock->now_ms(), poll_at + 105'000);
  ASSERT_TRUE(remote::is_fresh_command(poll_at + 60'000, state->started_at_ms, clock->now_ms()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(arms->count(), 1u);
  for (const char* age : {"68000", "105000"}) {
    EXPECT_NE(out.find(std::string("🛡️ [Command Dedup] Command 'ping' (id: 'replay-1') was already executed ") + age +
                       "ms ago."),
              std::string::npos)
        << out;
  }
}

// An id is the key of the acknowledgement: one over 200 bytes is refused before anything runs.
TEST_F(RemoteCommandsTest, ACommandIdOver200BytesIsRefused) {
  auto arms = std::make_shared<RecordingCommandArms>();
  make_state(arms);
  ::testing::internal::CaptureStderr();
  dispatch(command("ping", std::string(201, 'i')));
  dispatch(command("ping", std::string(200, 'i')));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(arms->count(), 1u);
  EXPECT_EQ(arms->calls()[0].command.cmdId, std::string(200, 'i'));
  EXPECT_NE(err.find("🛡️ [Command Dedup] Command 'ping' refused: its id is 201 bytes long (at most 200)"),
            std::string::npos)
      << err;
}

// A burst of acknowledged commands while the cloud holds every push: one acknowledgement push
// is out, 32 wait, the older ones give way; the cache keeps the newest 31, which the
// snapshots carry.
TEST_F(RemoteCommandsTest, ABurstOfAcknowledgementsKeepsOnePushOutAndABoundedQueue) {
  auto arms = std::make_shared<RecordingCommandArms>(remote::make_unavailable_arms());
  make_state(arms);
  cloud.hold_requests(CloudOp::push);
  for (int i = 0; i < 200; ++i) {
    cloud.queue_command(kDevice, {{"cmd", "closePosition"}, {"cmdId", "b-" + std::to_string(i)}, {"timestamp", clock->now_ms()}});
  }
  start_polling();
  clock->advance(800ms);
  ASSERT_TRUE(eventually([&] { return arms->count() == 200 && clock->sleepers() == 1; }));
  ASSERT_TRUE(eventually([&] { return cloud.requests_held() == 1; }));
  const auto lane = state->sync_gateway->lane->stats();
  EXPECT_EQ(lane.submitted, 200u);
  EXPECT_EQ(lane.in_flight, 1u);
  EXPECT_EQ(lane.waiting, sync_gateway::kLaneMaxWaiting);
  EXPECT_EQ(cloud.requests_held(), 1u);
  const auto cached = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
    auto acks = co_await s->command_acks->lock();
    co_return remote::all_acks(*acks);
  }(state));
  EXPECT_EQ(cached.size(), remote::kAckCacheCapacity);
  EXPECT_TRUE(cached.contains("b-199"));

  cloud.release_requests();
  ASSERT_TRUE(eventually([&] {
    auto st = state->sync_gateway->lane->stats();
    return st.in_flight == 0 && st.pushed == 1 + sync_gateway::kLaneMaxWaiting;
  }));
  EXPECT_EQ(cloud.command_acks(kDevice).count("b-199"), 1u);
  EXPECT_EQ(state->sync_gateway->lane->stats().peak_in_flight, 1u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
