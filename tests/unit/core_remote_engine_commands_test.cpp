// The commands that act on the core as a whole, through the dispatcher's frame (and the local
// command route): resuming the bot, the explicit missing-order pass, the self-update, the
// active panel, the mobile panel's presence, the language and the guarded stop. The jobs are
// recorded with the values they were handed; nothing here waits for them.

#include "core_remote_arms_support.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "bin/core/remote/jobs.hpp"
#include "hardware.hpp"
#include "security/text.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RemoteEngineCommandsTest : public RemoteArmsTest {
 protected:
  // The state with the tray (when asked) and the configuration as the test wants it.
  template <class Adjust>
  void make_engine_state(bool with_tray, Adjust adjust) {
    make_state(adjust);
    if (with_tray) state->tray = tray;
  }
  void make_engine_state(bool with_tray = true) {
    make_engine_state(with_tray, [](CoreStateParts&) {});
  }

  // Runs the command and gives what it wrote to standard output.
  std::string dispatch_out(records::RemoteCommand c) {
    ::testing::internal::CaptureStdout();
    dispatch(std::move(c));
    return ::testing::internal::GetCapturedStdout();
  }
  std::string dispatch_out(std::string cmd, std::optional<json> payload, std::optional<std::string> id = std::nullopt) {
    return dispatch_out(command(std::move(cmd), std::move(id), std::move(payload)));
  }

  CoreConfig config() { return read(state->config); }
  void set_config(const std::function<void(CoreConfig&)>& change) {
    CoreConfig c = config();
    change(c);
    write(state->config, c);
  }
  bool algo_active() {
    return rt.block_on([](std::shared_ptr<testing::FakeCoreEngine> e) -> runtime::Task<bool> {
      auto config = co_await e->engine_config().lock();
      co_return config->is_algo_active;
    }(engine));
  }

  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
};

// ---- Resume ---------------------------------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, EveryResumeNameActivatesTheBotAndHandsRestoreAndAckJobs) {
  make_engine_state(true, [](CoreStateParts& p) { p.config.paper = true; });
  int n = 0;
  for (const char* name : {"RESUME_BOT", "START_BOT", "RESTART_ENGINE", "FORCE_RESUME_AND_REFRESH"}) {
    SCOPED_TRACE(name);
    jobs->clear();
    state->bot_active->store(false);
    state->bot_paused->store(true);
    rt.block_on([](std::shared_ptr<testing::FakeCoreEngine> e) -> runtime::Task<void> {
      auto config = co_await e->engine_config().lock();
      config->is_algo_active = false;
    }(engine));
    const std::string id = "resume-" + std::to_string(++n);
    // Paper flag left as it is: the restore job gets the configuration's flag.
    const std::string out = dispatch_out(name, json{{"note", 1}}, id);

    EXPECT_TRUE(contains(
        out, "🚀 [Core] FORCE_RESUME_AND_REFRESH command received! Restoring active engine state...\n"));
    EXPECT_TRUE(state->bot_active->load());
    EXPECT_TRUE(algo_active());
    // The stop is lifted, so the next settings refresh does not switch the bot off again.
    EXPECT_FALSE(state->bot_paused->load());
    EXPECT_EQ(jobs->names(), (std::vector<std::string>{"restore_engine_state", "push_engine_resumed_ack"}));
    auto restore = jobs->jobs<remote::RestoreEngineStateJob>("restore_engine_state");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_TRUE(restore[0].paper);
    auto ack = jobs->jobs<remote::EngineResumedAckJob>("push_engine_resumed_ack");
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].command_id, id);
    EXPECT_EQ(ack[0].device_id, kArmsDevice);
    // The job acknowledges; the command itself neither caches nor pushes.
    EXPECT_FALSE(cached_ack(id));
  }
  EXPECT_EQ(tray->running(), (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(RemoteEngineCommandsTest, ResumeWithoutIdOrTrayResumesButHandsNoAckJob) {
  make_engine_state(false);
  dispatch("FORCE_RESUME_AND_REFRESH", std::nullopt);
  EXPECT_TRUE(state->bot_active->load());
  EXPECT_TRUE(algo_active());
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"restore_engine_state"}));
  EXPECT_FALSE(jobs->jobs<remote::RestoreEngineStateJob>("restore_engine_state")[0].paper);
}

// ---- Missing-order check ---------------------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, MissingOrderCheckPassesATextSymbolAndOtherwiseChecksAll) {
  make_engine_state();
  // The bot is paused and both switches are off: the user's explicit pass is handed over all
  // the same.
  state->bot_active->store(false);
  state->auto_order_enabled->store(false);
  struct Case {
    const char* name;
    std::optional<json> payload;
    std::optional<std::string> symbol;
    const char* log_for;
  };
  const std::vector<Case> cases = {
      {"RUN_MISSING_ORDER_CHECK", json{{"symbol", "BTCUSDT"}}, "BTCUSDT", "BTCUSDT"},
      {"CHECK_MISSING_ORDERS", json{{"symbol", "eth"}}, "eth", "eth"},
      // An empty text is a symbol: it is passed on, not widened to every symbol.
      {"check_missing_orders", json{{"symbol", ""}}, "", ""},
      {"RUN_MISSING_ORDER_CHECK", json{{"symbol", 5}}, std::nullopt, "ALL checked"},
      {"RUN_MISSING_ORDER_CHECK", json{{"symbol", nullptr}}, std::nullopt, "ALL checked"},
      {"RUN_MISSING_ORDER_CHECK", json::object(), std::nullopt, "ALL checked"},
      {"CHECK_MISSING_ORDERS", std::nullopt, std::nullopt, "ALL checked"},
      {"CHECK_MISSING_ORDERS", json{{"symbol", "BTC\nUSDT"}}, "BTC\nUSDT", "BTC\\nUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload ? c.payload->dump() : "no payload");
    jobs->clear();
    const std::string out = dispatch_out(c.name, c.payload, "mo-1");
    EXPECT_TRUE(contains(out, std::string("🔍 [Core Command] Explicit Missing Order Check triggered for: ") +
                                  c.log_for + "\n"))
        << out;
    ASSERT_EQ(jobs->names(), (std::vector<std::string>{"run_explicit_missing_order_check"}));
    EXPECT_EQ(jobs->jobs<remote::ExplicitMissingOrderCheckJob>("run_explicit_missing_order_check")[0].symbol, c.symbol);
    clock->advance(std::chrono::milliseconds(remote::kDuplicateWindowMs));  // out of the duplicate window
  }
  EXPECT_FALSE(cached_ack("mo-1"));
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

// ---- Update ---------------------------------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, UpdateHandsTheVersionTheDeviceAndTheOptionalId) {
  make_engine_state();
  struct Case {
    const char* name;
    std::optional<json> payload;
    std::optional<std::string> id;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"triggerUpdate", json{{"version", "12.2.0"}}, "u-1", "12.2.0"},
      {"trigger_app_update", json{{"latestVersion", "12.3.0"}}, "u-2", "12.3.0"},
      // The first present key decides, even when its value is not a text.
      {"MANDATORY_UPDATE", json{{"version", 12}, {"latestVersion", "12.4.0"}}, "u-3", ""},
      {"enforce_mandatory_update", json::object(), std::nullopt, ""},
      {"triggerUpdate", std::nullopt, "u-5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs->clear();
    const std::string out = dispatch_out(c.name, c.payload, c.id);
    EXPECT_TRUE(contains(out, "🚀 [Core] Remote triggerUpdate command received for version: '" + c.version + "'\n"))
        << out;
    ASSERT_EQ(jobs->names(), (std::vector<std::string>{"run_remote_update"}));
    auto job = jobs->jobs<remote::RemoteUpdateJob>("run_remote_update")[0];
    EXPECT_EQ(job.version, c.version);
    EXPECT_EQ(job.command_id, c.id);
    EXPECT_EQ(job.device_id, kArmsDevice);
  }
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

// ---- Active panel and presence ----------------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, ActivePanelStoresAnyTextAndStampsOnlyTheExactNames) {
  make_engine_state();
  struct Case {
    std::optional<json> payload;
    std::string stored;
    bool desktop_stamped;
  };
  const std::vector<Case> cases = {
      {json{{"panel", "PWA"}}, "PWA", false},
      {json{{"panel", "DESKTOP"}}, "DESKTOP", true},
      // Lower case stamps nothing, but the text is stored as it came.
      {json{{"panel", "pwa"}}, "pwa", false},
      {json{{"panel", "desktop"}}, "desktop", false},
      {json{{"panel", 3}}, "", false},
      {json::object(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload->dump());
    write(state->desktop_last_seen, std::optional<MonotonicInstant>());
    write(state->active_panel, std::string("before"));
    clock->advance(1s);
    const std::string out = dispatch_out("SET_ACTIVE_PANEL", c.payload);
    EXPECT_TRUE(contains(out, "🎮 [Core] SET_ACTIVE_PANEL command: " + c.stored + "\n")) << out;
    EXPECT_EQ(read(state->active_panel), c.stored);
    const auto desktop = read(state->desktop_last_seen);
    if (c.desktop_stamped)
      EXPECT_EQ(desktop, std::optional<MonotonicInstant>(clock->monotonic()));
    else
      EXPECT_FALSE(desktop);
    // Every command refreshes the mobile panel's presence (the frame's stamp).
    EXPECT_EQ(read(state->pwa_last_seen), std::optional<MonotonicInstant>(clock->monotonic()));
  }

  // Without a payload (or with a null one) the command does nothing.
  write(state->active_panel, std::string("DESKTOP"));
  for (std::optional<json> none : {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    const std::string out = dispatch_out("SET_ACTIVE_PANEL", none);
    EXPECT_FALSE(contains(out, "SET_ACTIVE_PANEL command:")) << out;
    EXPECT_EQ(read(state->active_panel), "DESKTOP");
  }
  EXPECT_EQ(jobs->count(), 0u);
}

TEST_F(RemoteEngineCommandsTest, PresenceNamesRefreshTheMobilePanelAndNothingElse) {
  make_engine_state();
  state->bot_active->store(true);
  for (const char* name : {"pwa_heartbeat", "pwa_connected", "resume_sync", "pause_sync", "ping"}) {
    SCOPED_TRACE(name);
    write(state->pwa_last_seen, std::optional<MonotonicInstant>());
    clock->advance(2s);
    const std::string out = dispatch_out(name, json{{"x", 1}}, std::string("p-") + name);
    EXPECT_TRUE(contains(out, std::string("🔄 [Command] ") + name +
                                  " received from PWA client (presence refreshed)\n"))
        << out;
    EXPECT_EQ(read(state->pwa_last_seen), std::optional<MonotonicInstant>(clock->monotonic()));
    EXPECT_FALSE(cached_ack(std::string("p-") + name));
  }
  // "pause_sync" pauses nothing.
  EXPECT_TRUE(state->bot_active->load());
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_TRUE(tray->running().empty());
}

// ---- Language -------------------------------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, LanguageIsNormalisedStoredShownAndPushed) {
  make_engine_state();
  struct Case {
    json payload;
    const char* code;
  };
  const std::vector<Case> cases = {
      {json{{"language", "tr-tr"}}, "TR"},
      {json{{"language", "zh-CN"}}, "ZN"},
      {json{{"language", "de"}}, "EN"},
      // A number under "language" decides, whatever "lang" holds.
      {json{{"language", 5}, {"lang", "RU"}}, "EN"},
      {json{{"lang", "ru"}}, "RU"},
      {json{{"language", "  zn "}}, "ZN"},
      {json{{"language", "\u3000tr\u3000"}}, "TR"},
      {json{{"language", "ZH"}}, "ZN"},
      {json{{"language", "russian"}}, "RU"},
      {json{{"language", "Türkçe"}}, "EN"},
      {json{{"language", "t"}}, "EN"},
      {json{{"language", ""}}, "EN"},
      {json::object(), "EN"},
  };
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    jobs->clear();
    const std::string out = dispatch_out("setLanguage", c.payload);
    EXPECT_TRUE(contains(out, std::string("🌐 [Core] SET_LANGUAGE command received: ") + c.code + "\n")) << out;
    EXPECT_EQ(read(state->language), c.code);
    EXPECT_EQ(config().language, c.code);
    ASSERT_EQ(jobs->names(), (std::vector<std::string>{"push_language_job"}));
    auto job = jobs->jobs<remote::LanguagePushJob>("push_language_job")[0];
    EXPECT_EQ(job.code, c.code);
    EXPECT_EQ(job.device_id, kArmsDevice);
    EXPECT_EQ(job.platform, "desktop");
    shown.push_back(c.code);
  }
  EXPECT_EQ(tray->texts(), shown);
}

TEST_F(RemoteEngineCommandsTest, LanguageOnAVdsHostWithoutDeviceOrPayload) {
  make_engine_state(false, [](CoreStateParts& p) { p.config.mode = "VdS"; });
  dispatch("SET_LANGUAGE", json{{"lang", "tr"}});
  auto pushes = jobs->jobs<remote::LanguagePushJob>("push_language_job");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].platform, "vds");

  // Without a payload nothing changes.
  jobs->clear();
  const std::string out = dispatch_out("SET_LANGUAGE", std::nullopt);
  EXPECT_FALSE(contains(out, "SET_LANGUAGE command received")) << out;
  EXPECT_EQ(read(state->language), "TR");
  EXPECT_EQ(jobs->count(), 0u);

  // A blank device id: stored, but nothing is pushed.
  set_config([](CoreConfig& c) { c.device_id = "  "; });
  dispatch("setLanguage", json{{"language", "ru"}});
  EXPECT_EQ(read(state->language), "RU");
  EXPECT_EQ(config().language, "RU");
  EXPECT_EQ(jobs->count(), 0u);
}

// ---- Stop guard -----------------------------------------------------------------------------

struct StopCase {
  const char* label;
  const char* name;
  std::string mode;                       // the core's mode
  std::optional<std::int64_t> issued_ago; // the record's timestamp as now - this; none: none
  std::optional<std::int64_t> started_ago = std::nullopt;  // started_at_ms as now - this (default 60000)
  json payload = json::object();
  bool stops = false;
  std::string line;                       // expected line ("{now}" etc. filled in by the test)
};

TEST_F(RemoteEngineCommandsTest, StopGuardDecidesByAgeUserAndConfirmation) {
  make_engine_state();
  const std::int64_t now = clock->now_ms();
  const std::string confirmed = "🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...";
  auto stale = [&](const char* name, std::int64_t issued, std::int64_t started) {
    return fmt::format("🛡️ [Core] Discarding stale stop command '{}' (issued: {}, core started: {}, age: {}ms)", name,
                       issued, started, now - issued);
  };
  auto unconfirmed = [](const std::string& reason, const std::string& platform, const std::string& host) {
    return "🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user confirmation "
           "(reason='" + reason + "', platform='" + platform + "', host='" + host +
           "'). Core will remain running 24/7 autonomously.";
  };
  const json explicit_stop = {{"reason", "explicit_stop"}};
  const std::vector<StopCase> cases = {
      // Age: 20000 ms passes, 20001 fails; a time ahead of now passes.
      {"age 20000", "STOP_ENGINE", "local", 20000, std::nullopt, explicit_stop, true, confirmed},
      {"age 20001", "STOP_ENGINE", "local", 20001, std::nullopt, explicit_stop, false,
       stale("STOP_ENGINE", now - 20001, now - 60000)},
      {"future", "TERMINATE_SERVICE", "local", -50000, std::nullopt, explicit_stop, true, confirmed},
      // Start time: started_at_ms - 1000 passes, one millisecond earlier fails.
      {"start-1000", "STOP_SERVICE", "local", 11000, 10000, explicit_stop, true, confirmed},
      {"start-1001", "STOP_SERVICE", "local", 11001, 10000, explicit_stop, false,
       "🛡️ [Core] Discarding stale stop command 'STOP_SERVICE' (issued: " + std::to_string(now - 11001) +
           ", core started: " + std::to_string(now - 10000) + ", age: 11001ms)"},
      // The payload's timestamp when the record has none (a text counts).
      {"payload time", "stop_service", "local", std::nullopt, std::nullopt,
       {{"reason", "explicit_stop"}, {"timestamp", std::to_string(now - 500)}}, true, confirmed},
      // The lowest time there is: stale, its age held at the 64-bit bound rather than wrapped.
      {"lowest time", "shutdown", "local", std::nullopt, std::nullopt,
       {{"reason", "explicit_stop"}, {"timestamp", "-9223372036854775808"}}, false,
       fmt::format("🛡️ [Core] Discarding stale stop command 'shutdown' (issued: -9223372036854775808, core started: "
                   "{}, age: 9223372036854775807ms)",
                   now - 60000)},
      // No time at all: only "force" true (a JSON boolean) lets it on.
      {"undated", "STOP_SERVICE", "local", std::nullopt, std::nullopt, explicit_stop, false,
       "🛡️ [Core] Discarding stop command 'STOP_SERVICE' without timestamp (treated as stale/unverified)"},
      {"undated force text", "STOP_SERVICE", "local", std::nullopt, std::nullopt,
       {{"reason", "explicit_stop"}, {"force", "true"}}, false,
       "🛡️ [Core] Discarding stop command 'STOP_SERVICE' without timestamp (treated as stale/unverified)"},
      {"undated force", "shutdown", "local", std::nullopt, std::nullopt, {{"force", true}}, true, confirmed},
      // User: both sides trimmed, compared with case; empty or missing always passes.
      {"user spaces", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "explicit_stop"}, {"userCode", "  U1 "}},
       true, confirmed},
      {"user case", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "explicit_stop"}, {"userCode", "u1"}}, false,
       "🛡️ [Core] Stop command targets user 'u1' but this core belongs to 'U1'. Ignored."},
      {"user empty", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "explicit_stop"}, {"userCode", " "}}, true,
       confirmed},
      {"user number", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "explicit_stop"}, {"userCode", 7}}, true,
       confirmed},
      // Confirmation on a LOCAL host.
      {"local reason case", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "Explicit_stop"}, {"force", false}},
       false, unconfirmed("Explicit_stop", "", "LOCAL")},
      {"local force", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "whatever"}, {"force", true}}, true,
       confirmed},
      {"local platform", "STOP_ENGINE", "local", 0, std::nullopt, {{"targetPlatform", "vds"}}, false,
       unconfirmed("", "vds", "LOCAL")},
      {"local modal", "STOP_ENGINE", "local", 0, std::nullopt, {{"reason", "pwa_stop_modal"}}, true, confirmed},
      // Confirmation on a VDS host.
      {"vds platform", "STOP_SERVICE", "vds", 0, std::nullopt, {{"targetPlatform", "VDS"}}, true, confirmed},
      {"vds platform case", "STOP_SERVICE", "VDS", 0, std::nullopt, {{"platform", "vDs"}}, true, confirmed},
      {"vds force", "STOP_SERVICE", "vds", 0, std::nullopt, {{"reason", "other"}, {"force", true}}, false,
       unconfirmed("other", "", "VDS")},
      {"vds first key", "STOP_SERVICE", "vds", 0, std::nullopt, {{"targetPlatform", 1}, {"platform", "vds"}}, false,
       unconfirmed("", "", "VDS")},
      {"vds platform padded", "STOP_SERVICE", "vds", 0, std::nullopt, {{"targetPlatform", " vds"}}, false,
       unconfirmed("", " vds", "VDS")},
      {"vds modal", "STOP_SERVICE", "vds", 0, std::nullopt, {{"reason", "pwa_vds_stop_modal"}}, true, confirmed},
      {"host vdsx", "STOP_SERVICE", "vdsx", 0, std::nullopt, {{"targetPlatform", "vds"}}, false,
       unconfirmed("", "vds", "LOCAL")},
  };

  const std::optional<std::string> machine = [] {
    auto id = hardware::get_machine_id();
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }();
  int n = 0;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.label);
    set_config([&](CoreConfig& cfg) { cfg.mode = c.mode; });
    state->started_at_ms = now - c.started_ago.value_or(60000);
    state->running->store(true);
    state->bot_active->store(true);
    state->auto_order_enabled->store(true);
    state->stop_claimed->store(false);  // each case a core that has not begun to stop
    const int stops_before = engine->stops.load();
    jobs->clear();

    records::RemoteCommand cmd = command(c.name, "stop-" + std::to_string(++n), c.payload);
    if (c.issued_ago) cmd.timestamp = now - *c.issued_ago;
    const std::string out = dispatch_out(std::move(cmd));
    EXPECT_TRUE(contains(out, c.line + "\n")) << out;
    EXPECT_FALSE(cached_ack("stop-" + std::to_string(n)));

    if (c.stops) {
      EXPECT_FALSE(state->running->load());
      EXPECT_FALSE(state->bot_active->load());
      EXPECT_FALSE(state->auto_order_enabled->load());
      EXPECT_EQ(engine->stops.load(), stops_before + 1);
      ASSERT_EQ(jobs->names(), (std::vector<std::string>{"report_core_stopped"}));
      auto job = jobs->jobs<remote::CoreStoppedReportJob>("report_core_stopped")[0];
      EXPECT_EQ(job.user_code, "U1");
      EXPECT_EQ(job.device_id, kArmsDevice);
      EXPECT_EQ(job.host_type, security::ascii_iequals(c.mode, "vds") ? "VDS" : "LOCAL");
      // The machine's id, or an empty text where it cannot be read.
      EXPECT_EQ(job.machine_id, machine.value_or(""));
    } else {
      EXPECT_TRUE(state->running->load());
      EXPECT_TRUE(state->bot_active->load());
      EXPECT_TRUE(state->auto_order_enabled->load());
      EXPECT_EQ(engine->stops.load(), stops_before);
      EXPECT_EQ(jobs->count(), 0u);
      EXPECT_FALSE(contains(out, "command confirmed"));
    }
  }
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(RemoteEngineCommandsTest, StopChecksTheCoreUserTrimmedAndLetsAnEmptyCoreUserThrough) {
  make_engine_state(true, [](CoreStateParts& p) { p.config.user_code = " U1 "; });
  const std::int64_t now = clock->now_ms();
  records::RemoteCommand c = command("STOP_ENGINE", std::nullopt, json{{"userCode", "U2"}, {"force", true}});
  c.timestamp = now;
  std::string out = dispatch_out(c);
  EXPECT_TRUE(contains(out, "🛡️ [Core] Stop command targets user 'U2' but this core belongs to 'U1'. Ignored.\n"))
      << out;
  EXPECT_TRUE(state->running->load());

  set_config([](CoreConfig& cfg) { cfg.user_code = ""; });
  out = dispatch_out(c);
  EXPECT_TRUE(contains(out, "🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...\n"))
      << out;
  EXPECT_FALSE(state->running->load());
  EXPECT_EQ(jobs->jobs<remote::CoreStoppedReportJob>("report_core_stopped")[0].user_code, "");
}

// ---- Through the local command route -------------------------------------------------------

TEST_F(RemoteEngineCommandsTest, LocalRouteStopCarriesAFreshTimeSoOnlyUserAndConfirmationDecide) {
  make_engine_state();
  start(state);
  // An old time inside the payload does not count: the route stamps the record now.
  ::testing::internal::CaptureStdout();
  Reply reply = call("POST", "/api/command",
                     R"({"cmd":"STOP_SERVICE","payload":{"reason":"explicit_stop","timestamp":1}})");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json(), (json{{"command", "STOP_SERVICE"}, {"status", "executed"}}));
  EXPECT_TRUE(contains(out, "🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...\n"))
      << out;
  EXPECT_FALSE(state->running->load());
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"report_core_stopped"}));
}

TEST_F(RemoteEngineCommandsTest, LocalRouteStopsThatTheGuardKeepsOut) {
  make_engine_state();
  start(state);
  // The route lets other letter case through; the stop's own user check does not.
  ::testing::internal::CaptureStdout();
  Reply reply = call("POST", "/api/command", R"({"cmd":"STOP_ENGINE","payload":{"userCode":"u1","force":true}})");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(contains(out, "🛡️ [Core] Stop command targets user 'u1' but this core belongs to 'U1'. Ignored.\n"))
      << out;
  // Unconfirmed on a LOCAL host.
  ::testing::internal::CaptureStdout();
  reply = call("POST", "/api/command", R"({"cmd":"shutdown","payload":{"reason":"app_close"}})");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(contains(out,
                       "🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user "
                       "confirmation (reason='app_close', platform='', host='LOCAL'). Core will remain running 24/7 "
                       "autonomously.\n"))
      << out;
  EXPECT_TRUE(state->running->load());
  EXPECT_EQ(engine->stops.load(), 0);
  EXPECT_EQ(jobs->count(), 0u);

  // The language through the route's own body keys.
  reply = call("POST", "/api/command", R"({"cmd":"SET_LANGUAGE","language":"ru-RU"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(read(state->language), "RU");
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"push_language_job"}));
}

}  // namespace
}  // namespace quorvel::core::local_api::test
