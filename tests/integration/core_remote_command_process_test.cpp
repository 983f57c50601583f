// quorvel-core as a real process taking remote commands: a command queued at the cloud
// stand-in's control route is polled with the device's token and secret, goes through the
// dispatcher's frame, and its acknowledgement arrives back at the stand-in; stale and undated
// ones are dropped without an answer; an id seen again within the window is not run again and
// its acknowledgement goes out once more. The presence, panel and stop commands run in the
// process: a stop without the user's confirmation leaves the core running, a confirmed one
// reports the stop to the cloud and ends the process with 0. What a command echoes is cut, so
// the state pushes that carry the acknowledgements stay within the cloud's limit; a burst of
// acknowledgements goes out one push at a time; a failing cloud costs the state push one line;
// the executed-orders refresh is capped and weighed; and, live, new keys acknowledge the mode
// the core is in.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc_auth/e2ee.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_command_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500002";
constexpr const char* kDevice = "QV5002";
constexpr const char* kToken = "core-remote-token-0123456789";
constexpr const char* kDeviceSecret = "core-remote-device-secret-01";
constexpr const char* kNotAvailable = " is not available in this version";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A command whose arm acknowledges inline, with the payload it takes.
json toggle_btc(const std::string& id) {
  return {{"cmd", "toggleCheckedSymbol"},
          {"cmdId", id},
          {"timestamp", wall_ms()},
          {"payload", {{"symbol", "BTCUSDT"}, {"checked", true}}}};
}

// The acknowledgement of toggle_btc: the arm's answer, or, in a core without the arm, the
// frame's "not available" answer.
void expect_toggle_ack(const json& ack) {
  EXPECT_TRUE(ack["at"].is_number_integer()) << ack.dump();
  if (ack.value("ok", true) == false && ack.value("error", "").find(" is not available in this version") !=
                                            std::string::npos) {
    EXPECT_EQ(ack["error"], "toggleCheckedSymbol is not available in this version");
    EXPECT_EQ(ack["success"], false);
  } else if (ack.value("ok", false) == true) {
    EXPECT_EQ(ack["success"], true) << ack.dump();
    EXPECT_EQ(ack["symbol"], "BTCUSDT") << ack.dump();
    EXPECT_EQ(ack["checked"], true) << ack.dump();
  } else {
    EXPECT_EQ(ack["error"], "Maksimum 6 sembol takip edilebilir") << ack.dump();
  }
}

// The core in paper mode (a LOCAL host) against the exchange simulator and the cloud
// stand-in, with a client of the stand-in's control routes.
class CoreRemoteCommands : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    start_core(identity, {"--paper"});
  }

  // A command the core answers inline; once its acknowledgement is in, every command queued
  // before it has run.
  void run_marker(const std::string& id) {
    queue(json::array({toggle_btc(id)}));
    ASSERT_TRUE(eventually([&] { return acks().count(id) == 1; }, 30s)) << core_->out_so_far();
  }

  // The pushed documents that carry the id's acknowledgement.
  std::vector<json> pushes_acknowledging(const std::string& id) const {
    std::vector<json> out;
    for (const json& doc : cloud_.pushes(kDevice)) {
      if (doc.contains("commandAcks") && doc["commandAcks"].contains(id)) out.push_back(doc);
    }
    return out;
  }

  // When the arm behind the command is not built into this core, it answers so; the cases
  // that need the arm wait for it.
  bool answered_not_available(const std::string& id) const {
    auto all = acks();
    auto it = all.find(id);
    return it != all.end() && it->second.value("error", "").find(kNotAvailable) != std::string::npos;
  }
};

TEST_F(CoreRemoteCommands, ACommandQueuedAtTheCloudIsAcknowledgedBackToItStaleAndUndatedOnesAreDropped) {
  const std::int64_t stale_at = wall_ms() - 120'000;
  queue(json::array({
      {{"cmd", "closePosition"}, {"cmdId", "stale-1"}, {"timestamp", stale_at}},
      {{"cmd", "closePosition"}, {"cmdId", "undated-1"}, {"payload", {{"symbol", "BTCUSDT"}}}},
      toggle_btc("e2e-1"),
      {{"cmd", "closePosition"}, {"cmdId", "close-1"}, {"timestamp", wall_ms()}, {"payload", {{"symbol", "BTCUSDT"}}}},
  }));

  ASSERT_TRUE(eventually([&] { return acks().count("e2e-1") == 1 && acks().count("close-1") == 1; }, 30s))
      << core_->out_so_far();
  expect_toggle_ack(acks().at("e2e-1"));
  // The close names no side: the command is refused, and the refusal travels back.
  const json refusal = acks().at("close-1");
  EXPECT_EQ(refusal["ok"], false) << refusal.dump();
  EXPECT_EQ(refusal["error"], "Geçersiz sembol veya pozisyon yönü") << refusal.dump();
  EXPECT_EQ(acks().count("stale-1"), 0u);
  EXPECT_EQ(acks().count("undated-1"), 0u);
  EXPECT_EQ(cloud_.queued_commands(kDevice), 0u);
  const std::string out = core_->out_so_far();
  EXPECT_NE(out.find("📥 [Command Received] cmd: toggleCheckedSymbol (id: Some(\"e2e-1\"))"), std::string::npos)
      << out;
  EXPECT_NE(out.find("🛡️ [Core] Discarding stale polled command 'closePosition' (issued: " +
                     std::to_string(stale_at) + ", started: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("🛡️ [Core] Discarding stale polled command 'closePosition' (issued: none"), std::string::npos)
      << out;
  // Dropped before the dispatcher: neither reached the frame.
  EXPECT_EQ(out.find("Some(\"stale-1\")"), std::string::npos) << out;
  EXPECT_EQ(out.find("Some(\"undated-1\")"), std::string::npos) << out;
  // Every poll went with the device's token and secret and was served.
  for (const CloudRequest& r : cloud_.requests(CloudOp::poll_commands)) {
    EXPECT_EQ(r.status, 200) << r.refusal;
    EXPECT_EQ(r.user_code, kUser);
  }
}

TEST_F(CoreRemoteCommands, AnIdSeenAgainWithinTheWindowIsNotRunAgainAndItsAcknowledgementGoesOutOnceMore) {
  queue(json::array({toggle_btc("dup-1")}));
  ASSERT_TRUE(eventually([&] { return pushes_acknowledging("dup-1").size() == 1; }, 30s)) << core_->out_so_far();

  // The cloud hands the same id out again, freshly dated, in a later poll.
  queue(json::array({toggle_btc("dup-1")}));
  const std::string dedup =
      "🛡️ [Command Dedup] Command 'toggleCheckedSymbol' (id: 'dup-1') was already executed ";
  ASSERT_TRUE(core_->wait_for_output(dedup, 30s)) << core_->out_so_far();
  ASSERT_TRUE(eventually([&] { return pushes_acknowledging("dup-1").size() == 2; }, 30s)) << core_->out_so_far();
  run_marker("after-dup-1");

  const std::vector<json> docs = pushes_acknowledging("dup-1");
  ASSERT_EQ(docs.size(), 2u);  // the first answer and the re-send, nothing more
  // The re-send is the cached acknowledgement itself (same "at"), not a second run's.
  EXPECT_EQ(docs[1]["commandAcks"]["dup-1"], docs[0]["commandAcks"]["dup-1"]);
  EXPECT_EQ(docs[1]["miniState"]["commandAcks"]["dup-1"], docs[0]["commandAcks"]["dup-1"]);
  EXPECT_TRUE(docs[1]["timestamp"].is_number_integer());
  expect_toggle_ack(docs[0]["commandAcks"]["dup-1"]);
  const std::string out = core_->out_so_far();
  EXPECT_EQ(count_of(out, "📥 [Command Received] cmd: toggleCheckedSymbol (id: Some(\"dup-1\"))"), 2u) << out;
  EXPECT_EQ(count_of(out, dedup), 1u) << out;
}

// Needs the engine family's arm (presence, panel, stop); a core whose arm is not built answers
// "... is not available in this version", and the case waits for it.
TEST_F(CoreRemoteCommands, PresenceAndPanelRunAndOnlyAConfirmedStopEndsTheCore) {
  queue(json::array({
      {{"cmd", "ping"}, {"cmdId", "ping-1"}, {"timestamp", wall_ms()}},
      {{"cmd", "SET_ACTIVE_PANEL"}, {"cmdId", "panel-1"}, {"timestamp", wall_ms()}, {"payload", {{"panel", "DESKTOP"}}}},
      // No reason, no force: not the user's confirmation.
      {{"cmd", "STOP_ENGINE"}, {"cmdId", "stop-1"}, {"timestamp", wall_ms()}, {"payload", {{"reason", "idle"}}}},
  }));
  const std::string ping_line = "🔄 [Command] ping received from PWA client (presence refreshed)";
  ASSERT_TRUE(eventually([&] {
    return acks().count("ping-1") == 1 || core_->out_so_far().find(ping_line) != std::string::npos;
  }, 30s)) << core_->out_so_far();
  run_marker("after-engine-1");
  if (answered_not_available("ping-1") || answered_not_available("stop-1")) {
    GTEST_SKIP() << "the engine commands' arm is not built into this core (ping and STOP_ENGINE answer \""
                 << kNotAvailable << "\")";
  }

  std::string out = core_->out_so_far();
  EXPECT_NE(out.find(ping_line), std::string::npos) << out;
  EXPECT_NE(out.find("🎮 [Core] SET_ACTIVE_PANEL command: DESKTOP"), std::string::npos) << out;
  EXPECT_NE(out.find("🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user "
                     "confirmation (reason='idle', platform='', host='LOCAL'). Core will remain running 24/7 "
                     "autonomously."),
            std::string::npos)
      << out;
  // None of the three acknowledges; the core kept running (the marker after them was served).
  for (const char* id : {"ping-1", "panel-1", "stop-1"}) EXPECT_EQ(acks().count(id), 0u) << id;
  EXPECT_TRUE(cloud_.heartbeats().empty() || cloud_.heartbeats().back().status != "STOPPED");

  // Confirmed: the user's own stop reason, a fresh issue time and force, on a LOCAL host.
  queue(json::array({{{"cmd", "STOP_ENGINE"},
                      {"cmdId", "stop-2"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"reason", "explicit_stop"}, {"force", true}}}}}));
  ASSERT_TRUE(core_->wait_for_output("🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...",
                                     30s))
      << core_->out_so_far();
  // The core reports the stop (the offline document, the STOPPED heartbeat) and ends.
  ASSERT_TRUE(eventually([&] {
    for (const CloudHeartbeat& h : cloud_.heartbeats()) {
      if (h.status == "STOPPED") return true;
    }
    return false;
  }, 15s)) << core_->out_so_far() << core_->err_so_far();
  ProcessResult result = core_->wait(15s);
  stopped_ = true;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(acks().count("stop-2"), 0u);

  bool offline = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (doc.value("status", "") != "offline") continue;
    offline = true;
    EXPECT_EQ(doc.value("userCode", ""), kUser) << doc.dump();
    EXPECT_EQ(doc.value("serviceStopped", false), true) << doc.dump();
    // The stop job's document says the bot is off; the core's own final one leaves it out.
    if (doc.contains("botActive")) {
      EXPECT_EQ(doc["botActive"], false) << doc.dump();
    }
  }
  EXPECT_TRUE(offline);
  bool stopped = false;
  for (const CloudHeartbeat& h : cloud_.heartbeats()) {
    if (h.status != "STOPPED") continue;
    stopped = true;
    EXPECT_EQ(h.user_code, kUser);
    EXPECT_EQ(h.device_id, kDevice);
    EXPECT_EQ(h.host_type, "LOCAL");
  }
  EXPECT_TRUE(stopped);
}

// A symbol of 1.6 MB, three times, and a path for a symbol: each is refused, its refusal
// acknowledgement carries at most 200 bytes of it, nothing enters the lists, and the state
// pushes that carry the cached acknowledgements are taken by the cloud (they used to echo the
// whole symbol and be refused as too large, 413, until newer acknowledgements pushed them out).
TEST_F(CoreRemoteCommands, HugeTextsAreCutInTheAcknowledgementsAndTheStatePushesStillReachTheCloud) {
  const std::string huge(1'600'000, 'A');
  auto toggle = [](const std::string& id, const std::string& symbol) {
    return json{{"cmd", "toggleCheckedSymbol"}, {"cmdId", id}, {"timestamp", wall_ms()},
                {"payload", {{"symbol", symbol}, {"checked", true}}}};
  };
  queue(json::array({toggle("big-1", huge), toggle("big-2", huge), toggle("big-3", huge),
                     toggle("path-1", "../../XUSDT")}));
  ASSERT_TRUE(eventually([&] {
    auto all = acks();
    return all.count("big-1") && all.count("big-2") && all.count("big-3") && all.count("path-1");
  }, 60s)) << core_->err_so_far().substr(0, 2000);
  for (const char* id : {"big-1", "big-2", "big-3"}) {
    const json ack = acks().at(id);
    EXPECT_EQ(ack["ok"], false) << id;
    const std::string error = ack["error"].get<std::string>();
    EXPECT_LE(error.size(), 200u) << id;
    EXPECT_TRUE(error.starts_with("Invalid symbol: \"AAAA")) << error;
    EXPECT_TRUE(error.ends_with("…")) << error;
  }
  EXPECT_EQ(acks().at("path-1")["error"], "Invalid symbol: \"../../XUSDT\"");

  // The supervisor's next state push carries the four and is taken.
  ASSERT_TRUE(eventually([&] {
    for (const json& doc : cloud_.pushes(kDevice)) {
      if (doc.contains("versionUpdateInfo") && doc.contains("commandAcks") && doc["commandAcks"].contains("big-3") &&
          doc["commandAcks"].contains("path-1"))
        return true;
    }
    return false;
  }, 30s));
  for (const CloudRequest& r : cloud_.requests(CloudOp::push)) EXPECT_NE(r.status, 413) << r.body.size();
  const std::string out = core_->out_so_far();
  EXPECT_EQ(out.find("Toggled checked symbol"), std::string::npos);
  const std::string err = core_->err_so_far();
  EXPECT_EQ(count_of(err, "⚠️ [Core] Toggle checked symbol rejected: Invalid symbol: "), 4u);
  EXPECT_LT(err.size(), 100'000u);  // the symbol is never written out whole
  for (const CloudRequest& r : cloud_.requests(CloudOp::assets_post)) {
    EXPECT_EQ(r.body.find("XUSDT"), std::string::npos) << r.body;
  }
}

// A symbol of 1.9 MB in every command that takes one, three times each: whatever the
// commands log of it (refusals, the order or position they name), the core's log grows by a
// few KiB a command, never by the symbol.
TEST_F(CoreRemoteCommands, AHugeSymbolInAnyCommandIsCutWhereverTheLogEchoesIt) {
  const std::string huge(1'900'000, 'S');
  const std::vector<std::pair<std::string, json>> commands = {
      {"createOrder", {{"symbol", huge}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 100}}},
      {"editOrder", {{"symbol", huge}, {"orderId", 7}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 100}}},
      {"cancelOrder", {{"symbol", huge}, {"orderId", 7}}},
      {"cancelAllOrders", {{"symbol", huge}}},
      {"closePositionByPwa", {{"symbol", huge}, {"side", "LONG"}}},
      {"reversePositionByPwa", {{"symbol", huge}, {"targetSide", "SHORT"}}},
      {"changeLeverage", {{"symbol", huge}, {"leverage", 5}}},
      {"CHECK_MISSING_ORDERS", {{"symbol", huge}}},
      {"batchCancelOrders", {{"orders", json::array({{{"symbol", huge}, {"orderId", 7}}})}}},
      {"recordTradedAsset", {{"symbol", huge}}},
      {"toggleCheckedSymbol", {{"symbol", huge}, {"checked", true}}},
  };
  const std::size_t before = core_->out_so_far().size() + core_->err_so_far().size();
  std::vector<std::string> ids;
  // One at a time, each followed by a marker the core acknowledges inline (not every one of
  // them is acknowledged itself), so the cloud never hands out megabytes in one answer.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [cmd, payload] : commands) {
      const std::string id = "huge-" + cmd + "-" + std::to_string(round);
      ids.push_back(id);
      queue(json::array({{{"cmd", cmd}, {"cmdId", id}, {"timestamp", wall_ms()}, {"payload", payload}},
                         toggle_btc(id + "-marker")}));
      // The core's pipes are read while waiting: a core whose output nobody reads stops at
      // its next line.
      const auto drained = [&] {
        (void)core_->out_so_far();
        (void)core_->err_so_far();
        return acks().count(id + "-marker") == 1;
      };
      if (!eventually(drained, 60s)) {
        // The core's last lines, each shortened.
        std::string tail;
        for (const std::string& text : {core_->err_so_far(), core_->out_so_far()}) {
          std::vector<std::string> lines;
          std::istringstream in(text);
          for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 240));
          for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        }
        FAIL() << id << " was not acknowledged\n" << tail;
      }
    }
  }
  run_marker("after-huge");
  const std::size_t grown = core_->out_so_far().size() + core_->err_so_far().size() - before;
  std::cerr << "core output grew by " << grown << " bytes for " << ids.size() << " commands\n";
  // Each echo keeps at most 8 KiB of the symbol; 33 commands of 1.9 MB would be 62.7 MB.
  EXPECT_LT(grown, ids.size() * 40'000u);
  EXPECT_EQ(core_->err_so_far().find(std::string(10'000, 'S')), std::string::npos);
  EXPECT_EQ(core_->out_so_far().find(std::string(10'000, 'S')), std::string::npos);
}

// A burst of acknowledged commands, each push answered only after 500 ms: the acknowledgement
// pushes go one at a time, never one per command at once, and the newest acknowledgement
// still reaches the cloud.
TEST_F(CoreRemoteCommands, ABurstOfAcknowledgementsIsPushedOneAtATime) {
  cloud_.script_fault(CloudFault::delayed(500ms).on(CloudOp::push).times(100'000));
  json burst = json::array();
  for (int i = 0; i < 150; ++i) {
    burst.push_back({{"cmd", "toggleCheckedSymbol"}, {"cmdId", "burst-" + std::to_string(i)}, {"timestamp", wall_ms()},
                     {"payload", {{"symbol", "../" + std::to_string(i)}}}});
  }
  queue(burst);
  ASSERT_TRUE(eventually([&] { return acks().count("burst-149") == 1; }, 60s)) << core_->err_so_far().substr(0, 2000);
  EXPECT_TRUE(eventually([&] {
    return count_of(core_->err_so_far(), "⚠️ [Core] Toggle checked symbol rejected: ") == 150u;
  }, 30s)) << count_of(core_->err_so_far(), "⚠️ [Core] Toggle checked symbol rejected: ");

  // The acknowledgement documents (no state snapshot: those carry "deviceInfo"), by arrival.
  std::vector<std::int64_t> arrivals;
  for (const CloudRequest& r : cloud_.requests(CloudOp::push)) {
    const json doc = r.json_body();
    if (!doc.is_object() || doc.contains("deviceInfo") || !doc.contains("commandAcks")) continue;
    bool of_burst = false;
    for (const auto& [id, ack] : doc["commandAcks"].items()) of_burst = of_burst || id.starts_with("burst-");
    if (of_burst) arrivals.push_back(r.received_at_us);
  }
  ASSERT_FALSE(arrivals.empty());
  std::sort(arrivals.begin(), arrivals.end());
  // Within any 450 ms at most one: the next goes only after the 500 ms answer.
  std::size_t most = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::size_t j = i;
    while (j < arrivals.size() && arrivals[j] - arrivals[i] < 450'000) ++j;
    most = std::max(most, j - i);
  }
  EXPECT_EQ(most, 1u) << arrivals.size() << " acknowledgement pushes";
}

// The cloud fails every push: the state push's failure line is written once (then once a
// minute with its count), not once a pass.
TEST_F(CoreRemoteCommands, AFailingCloudCostsTheStatePushOneLine) {
  cloud_.script_fault(CloudFault::status(503, "down").on(CloudOp::push).times(100'000));
  auto failed_state_pushes = [&] {
    std::size_t n = 0;
    for (const CloudRequest& r : cloud_.requests(CloudOp::push))
      if (r.status == 503 && r.body.find("\"versionUpdateInfo\"") != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failed_state_pushes() >= 3; }, 30s));
  const std::string line = "⚠️  [SyncGateway] State push error: Push API error (503 Service Unavailable): ";
  EXPECT_EQ(count_of(core_->err_so_far(), line), 1u) << core_->err_so_far();
  // The heartbeat, answered, went every pass meanwhile.
  EXPECT_GE(cloud_.heartbeats().size(), 3u);
}

TEST_F(CoreRemoteCommands, AnExecutedOrdersRefreshOfMoreThanTwentySymbolsIsRefused) {
  json symbols = json::array();
  for (int i = 0; i < 600; ++i) symbols.push_back("S" + std::to_string(i) + "USDT");
  queue(json::array({{{"cmd", "getExecutedOrders"}, {"cmdId", "exo-1"}, {"timestamp", wall_ms()},
                      {"payload", {{"symbols", symbols}}}},
                     {{"cmd", "getExecutedOrders"}, {"cmdId", "exo-2"}, {"timestamp", wall_ms()},
                      {"payload", {{"symbols", {"../../X"}}}}}}));
  ASSERT_TRUE(eventually([&] { return acks().count("exo-1") == 1 && acks().count("exo-2") == 1; }, 30s))
      << core_->err_so_far();
  EXPECT_EQ(acks().at("exo-1")["error"], "Too many symbols: 600 asked, at most 20 at once");
  EXPECT_EQ(acks().at("exo-2")["error"], "Invalid symbols: [\"../../X\"]");
  EXPECT_EQ(core_->out_so_far().find("Refreshing executed orders"), std::string::npos);
  EXPECT_NE(core_->err_so_far().find(
                "⚠️ [Command] getExecutedOrders refused: Too many symbols: 600 asked, at most 20 at once"),
            std::string::npos);
}

// The same core trading live, with keys at the exchange simulator.
class CoreRemoteCommandsLive : public CoreProcessTest {
 protected:
  static constexpr const char* kApiKey = "remoteLiveApiKey0123456789";
  static constexpr const char* kSecretKey = "remoteLiveSecretKey0123456789";
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    exchange_.set_futures_balance("USDT", 1000.0);
    start_core(identity);
  }
};

// New keys without the switch to real trading on a live core: the core stays live and its
// acknowledgement says so.
TEST_F(CoreRemoteCommandsLive, NewKeysWithoutTheSwitchAcknowledgeTheLiveMode) {
  const json plain = {{"apiKey", kApiKey}, {"secretKey", kSecretKey}, {"switchToReal", false}};
  auto sealed = ipc_auth::encrypt_e2ee_payload(kDeviceSecret, plain.dump());
  ASSERT_TRUE(sealed) << sealed.error();
  queue(json::array({{{"cmd", "UPDATE_CREDENTIALS"}, {"cmdId", "cred-live-1"}, {"timestamp", wall_ms()},
                      {"payload", {{"e2ee", sealed->e2ee}, {"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}}}}));
  std::optional<json> ack = wait_for_ack(cloud_, kDevice, "cred-live-1");
  ASSERT_TRUE(ack) << core_->out_so_far();
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["action"], "credentials_updated");
  EXPECT_EQ((*ack)["mode"], "REAL");
  bool seen = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (doc.contains("deviceInfo") || !doc.contains("commandAcks") || !doc["commandAcks"].contains("cred-live-1")) continue;
    seen = true;
    EXPECT_EQ(doc["miniState"]["isPaperTrading"], false) << doc.dump();
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(core_->out_so_far().find("Switched mode from Paper Trading to REAL Trading"), std::string::npos);
}

// A live refresh of the executed orders: a list over the cap reads nothing at the exchange;
// a list within it reads each symbol's trade history through the weight planning and the
// gate, within the exchange's weight a minute and without a refusal.
TEST_F(CoreRemoteCommandsLive, ExecutedOrdersAreReadWithinTheCapAndTheWeight) {
  json many = json::array();
  for (int i = 0; i < 600; ++i) many.push_back(i % 2 ? "BTCUSDT" : "ETHUSDT");
  exchange_.clear_request_log();
  queue(json::array({{{"cmd", "getExecutedOrders"}, {"cmdId", "exo-live-1"}, {"timestamp", wall_ms()},
                      {"payload", {{"symbols", many}}}}}));
  ASSERT_TRUE(wait_for_ack(cloud_, kDevice, "exo-live-1")) << core_->err_so_far();
  EXPECT_EQ(count_requests(exchange_.request_log(), "/fapi/v1/userTrades"), 0u);

  const json symbols = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};
  queue(json::array({{{"cmd", "getExecutedOrders"}, {"cmdId", "exo-live-2"}, {"timestamp", wall_ms()},
                      {"payload", {{"symbols", symbols}}}}}));
  ASSERT_TRUE(core_->wait_for_output("🔄 [Command] Refreshing executed orders for: [\"BTCUSDT\", \"ETHUSDT\", "
                                     "\"BNBUSDT\", \"SOLUSDT\", \"XRPUSDT\", \"DOGEUSDT\"]",
                                     30s))
      << core_->out_so_far();
  ASSERT_TRUE(eventually([&] {
    for (const json& doc : cloud_.pushes(kDevice))
      if (doc.contains("executedOrders") && !doc.contains("deviceInfo")) return true;
    return false;
  }, 60s));
  const auto log = exchange_.request_log();
  EXPECT_GE(count_requests(log, "/fapi/v1/userTrades"), symbols.size());
  int busiest = 0;
  for (const auto& [minute, weight] : weight_per_minute(log)) {
    EXPECT_LT(weight, 2400) << minute;
    busiest = std::max(busiest, weight);
  }
  std::cout << "executed orders of " << symbols.size() << " symbols: "
            << count_requests(log, "/fapi/v1/userTrades") << " trade-history reads, busiest minute " << busiest
            << " weight (all of the core's reads)\n";
  EXPECT_EQ(exchange_.counters().weight_refusals, 0u);
  EXPECT_EQ(acks().count("exo-live-2"), 0u);  // a refresh that ran answers with its push only
}

// Who is in control after a local start: the desktop's own commands (the local route, the
// launcher's queued copies) leave the desktop in control; a command of the mobile panel's
// through the cloud gives it the control.
class CoreActivePanel : public ::testing::Test {
 protected:
  static constexpr const char* kIpcSecret = "active-panel-ipc-secret-0123456789abcdef";

  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_, {"--paper"});
    options.env["CORE_IPC_SECRET"] = kIpcSecret;
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--port") port_ = options.args[i + 1];
    core_ = launch_core(options);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    net::HttpClientOptions client_options;
    client_options.ca_file = cloud_.ca_file().string();
    auto client = net::HttpClient::create(rt_.executor(), client_options);
    ASSERT_TRUE(client) << client.error();
    http_ = std::make_unique<net::HttpClient>(std::move(*client));
  }

  void TearDown() override {
    if (core_) stop_core(*core_);
  }

  json local(const std::string& method, const std::string& path, const json& body = json()) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    if (!body.is_null()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body.dump();
    }
    auto answer = rt_.block_on(http_->send(std::move(request)));
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
  }

  std::string active_panel() { return local("GET", "/api/status").value("activePanel", std::string("?")); }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<ChildProcess> core_;
  std::string port_;
};

TEST_F(CoreActivePanel, TheDesktopsOwnCommandsKeepTheDesktopInControlAndThePanelsTakeIt) {
  // What the launcher sends its local core after a start, on the local route.
  for (const json& body : {json{{"cmd", "SET_LANGUAGE"}, {"payload", {{"language", "EN"}}}},
                           json{{"cmd", "UPDATE_ALGO_SETTINGS"}, {"userCode", kUser},
                                {"payload", {{"algoActive", true}, {"isPaperTrading", true}}}},
                           json{{"cmd", "START_OCCASION_SCAN"}, {"payload", json::object()}}}) {
    EXPECT_EQ(local("POST", "/api/command", body).value("status", ""), "executed") << body.dump();
  }
  EXPECT_EQ(active_panel(), "DESKTOP");

  // The launcher's copies through the cloud carry its ids; the marker after them shows they ran.
  queue_at_cloud(rt_, *http_, cloud_, kDevice,
                 json::array({{{"cmd", "UPDATE_ALGO_SETTINGS"}, {"cmdId", "launch-1766000000000-ab12"},
                               {"timestamp", wall_ms()}, {"payload", {{"algoActive", true}}}},
                              toggle_btc("launch-1766000000000-ab12-assets")}));
  ASSERT_TRUE(wait_for_ack(cloud_, kDevice, "launch-1766000000000-ab12-assets")) << core_->out_so_far();
  EXPECT_EQ(active_panel(), "DESKTOP") << core_->out_so_far();

  // A command of the mobile panel's: the panel is in control.
  queue_at_cloud(rt_, *http_, cloud_, kDevice, json::array({toggle_btc("panel-toggle-1")}));
  ASSERT_TRUE(wait_for_ack(cloud_, kDevice, "panel-toggle-1")) << core_->out_so_far();
  EXPECT_EQ(active_panel(), "PWA");
  EXPECT_NE(core_->out_so_far().find("🎯 [Core Panel Detector] Active panel state change: 'DESKTOP' -> 'PWA'"),
            std::string::npos)
      << core_->out_so_far();
}

}  // namespace core_remote_command_process_test
}  // namespace quorvel::testing
