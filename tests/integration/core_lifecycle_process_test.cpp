// quorvel-core as a real process from start to stop against the loopback exchange simulator
// and cloud stand-in (both in this test process, on one test CA): a paper start that
// hydrates, arms and places its grid; a live start with credentials; a busy port; the
// offline push and STOPPED heartbeat at the stand-in on SIGINT and SIGTERM, after the last
// fast snapshot, and once only on the local stop route; a stop during start-up that ends it before any order; the stop's one time
// limit against a stalled cloud; and kill -9 at random moments leaving every kept JSON file
// readable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/raw_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_lifecycle_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR500001";
constexpr const char* kDevice = "QV5001";
constexpr const char* kToken = "core-lifecycle-token-0123456789";
constexpr const char* kDeviceSecret = "core-lifecycle-device-secret-01";
constexpr const char* kApiKey = "lifecycleApiKey0123456789";
constexpr const char* kSecretKey = "lifecycleSecretKey0123456789";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

nlohmann::json assets_text(const std::vector<std::string>& symbols) {
  nlohmann::json doc = {{"checked", {{"futures", symbols}, {"spot", nlohmann::json::array()}}},
                        {"nonchecked", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}},
                        {"traded", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}}};
  return doc.dump();  // the cloud keeps the document as text
}

class CoreLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ExchangeSimOptions exchange_options;
    exchange_options.random_walk_interval = 200ms;
    exchange_ = std::make_unique<ExchangeSim>(exchange_options);
    exchange_->add_api_key(kApiKey, kSecretKey);
    cloud_ = std::make_unique<CloudSim>();
    cloud_->add_user(kUser, kToken);
    cloud_->add_device(kDevice, kDeviceSecret, kUser);
    cloud_->set_settings(kUser, {{"botActive", true},
                                 {"autoOrderEnabled", true},
                                 {"isAgingOrderPriceCheckEnabled", true}});
    cloud_->set_assets(kUser, assets_text({"BTCUSDT", "ETHUSDT"}));

    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "work");
    port_ = free_loopback_port();
    options_.env["PATH"] = "/usr/bin:/bin";
    options_.env["HOME"] = (dir_ / "home").string();
    options_.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    options_.env["QUORVEL_SECRET_SERVICE"] = "off";
    options_.env["AUTH_TOKEN"] = kToken;
    options_.env["DEVICE_SECRET"] = kDeviceSecret;
    for (const auto& [name, value] : exchange_->client_environment()) options_.env[name] = value;
    for (const auto& [name, value] : cloud_->client_environment()) options_.env[name] = value;
    use_offline_public_feeds(options_);
    options_.cwd = (dir_ / "work").string();
    options_.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(port_)};
  }

  std::unique_ptr<ChildProcess> start_core() {
    return std::make_unique<ChildProcess>(built_program("src/bin/core/quorvel-core"), options_);
  }

  fs::path state_dir() const { return dir_ / "data" / "QUORVEL"; }

  // The paper account's open orders by symbol and side, as its state file holds them.
  std::set<std::string> paper_open_orders() const {
    std::set<std::string> out;
    std::ifstream in(state_dir() / (std::string("paper_trading_state_") + kUser + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("orders") || !doc["orders"].is_array()) return out;
    for (const auto& order : doc["orders"]) {
      if (order.value("status", "") != "NEW") continue;
      out.insert(order.value("symbol", "") + ":" + order.value("side", ""));
    }
    return out;
  }

  // The stop as the stand-in saw it: the offline push and the STOPPED heartbeat.
  void expect_stop_reported(const std::string& host_type) {
    std::vector<nlohmann::json> pushes = cloud_->pushes(kDevice);
    ASSERT_FALSE(pushes.empty());
    const nlohmann::json& last = pushes.back();
    EXPECT_EQ(last.value("status", ""), "offline") << last.dump();
    EXPECT_EQ(last.value("serviceStopped", false), true);
    EXPECT_EQ(last.value("userCode", ""), kUser);
    EXPECT_EQ(last.value("hostType", ""), host_type);
    bool stopped = false;
    for (const CloudRequest& r : cloud_->requests(CloudOp::heartbeat)) {
      if (r.params.count("status") && r.params.at("status") == "STOPPED") {
        stopped = true;
        EXPECT_EQ(r.params.at("userCode"), kUser);
        EXPECT_EQ(r.params.at("deviceId"), kDevice);
        EXPECT_EQ(r.params.at("hostType"), host_type);
        EXPECT_EQ(r.params.at("version"), "12.1.4");
      }
    }
    EXPECT_TRUE(stopped);
  }

  TempDir dir_;
  std::unique_ptr<ExchangeSim> exchange_;
  std::unique_ptr<CloudSim> cloud_;
  std::uint16_t port_ = 0;
  ProcessOptions options_;
};

// The soft and hard limits of open files of a running process.
std::pair<std::string, std::string> open_file_limits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(CoreLifecycle, PaperStartHydratesArmsPlacesItsGridAndReportsTheStopOnSigterm) {
  options_.args.push_back("--paper");
  // Started with a low soft limit of open files, the core raises it to the hard one.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  rlimit low = inherited;
  low.rlim_cur = std::min<rlim_t>(inherited.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto core = start_core();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(core->wait_for_output(kReady, 60s)) << core->out_so_far();
  const auto [soft, hard] = open_file_limits(core->pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);

  // One BUY and one SELL bot order per tracked symbol, in the paper account.
  const std::set<std::string> grid = {"BTCUSDT:BUY", "BTCUSDT:SELL", "ETHUSDT:BUY", "ETHUSDT:SELL"};
  EXPECT_TRUE(eventually([&] { return paper_open_orders() == grid; }, 60s));
  EXPECT_TRUE(exchange_->open_orders(SimMarket::futures).empty());  // nothing real was sent

  core->send_signal(SIGTERM);
  ProcessResult r = core->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* line : {"⚠️ No saved Binance credentials found. Automatically defaulting to Paper Trading mode (1000 USDT).",
                           "✅ [Core] (Paper) Initial balance populated: 1000.00 USDT",
                           "🎯 [Core] Ground Truth is 100% READY. Arming Trading Engine...",
                           "💡 Press CTRL+C to gracefully shutdown.",
                           "CTRL+C signal received. Stopping QUORVEL Core...",
                           "✅ QUORVEL Core gracefully exited."})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  expect_stop_reported("LOCAL");
}

// A FIFO in place of the paper state file would hold the start until something wrote to it:
// the core moves it aside, starts on a fresh account and trades on it.
TEST_F(CoreLifecycle, AFifoInPlaceOfThePaperStateFileDoesNotHoldTheStart) {
  fs::create_directories(state_dir());
  const fs::path state_file = state_dir() / (std::string("paper_trading_state_") + kUser + ".json");
  ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0);
  options_.args.push_back("--paper");
  auto core = start_core();
  const bool ready = core->wait_for_output(kReady, 60s);
  if (!ready) {
    // Let a stuck reader go, so that the test fails rather than hangs.
    const int fd = ::open(state_file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(ready) << core->out_so_far();
  EXPECT_TRUE(eventually([&] { return paper_open_orders().size() == 4u; }, 60s));
  core->send_signal(SIGTERM);
  ProcessResult r = core->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << r.out << r.err;
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(state_dir()))
    if (entry.path().filename().string().rfind(state_file.filename().string() + ".corrupt-", 0) == 0 &&
        fs::is_fifo(fs::symlink_status(entry.path())))
      ++aside;
  EXPECT_EQ(aside, 1u);
}

TEST_F(CoreLifecycle, LiveStartWithCredentialsTradesOnTheExchangeAndStopsOnSigint) {
  options_.env["BINANCE_API_KEY"] = kApiKey;
  options_.env["BINANCE_SECRET_KEY"] = kSecretKey;
  options_.args.insert(options_.args.end(), {"--mode", "vds"});
  auto core = start_core();
  ASSERT_TRUE(core->wait_for_output(kReady, 60s)) << core->out_so_far();

  auto exchange_grid = [&] {
    std::set<std::string> out;
    for (const SimOrder& o : exchange_->open_orders(SimMarket::futures)) out.insert(o.symbol + ":" + o.side);
    return out;
  };
  const std::set<std::string> grid = {"BTCUSDT:BUY", "BTCUSDT:SELL", "ETHUSDT:BUY", "ETHUSDT:SELL"};
  EXPECT_TRUE(eventually([&] { return exchange_grid() == grid; }, 60s));

  core->send_signal(SIGINT);
  ProcessResult r = core->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* line : {"✅ Binance API Credentials loaded successfully", "✅ [Core] Initial balance populated",
                           "✅ QUORVEL Core gracefully exited."})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  expect_stop_reported("VDS");
}

// The stop pushes the last fast snapshot, and the offline document goes only once that push
// has been answered: held at the stand-in, it keeps the offline document back; nothing
// "online" reaches the cloud after the offline document.
TEST_F(CoreLifecycle, TheStopPushesTheLastSnapshotBeforeTheOfflineDocument) {
  options_.args.push_back("--paper");
  auto core = start_core();
  ASSERT_TRUE(core->wait_for_output(kReady, 60s)) << core->out_so_far();
  // The supervisor's first pass and the on-chain analyzer's first cycle each push a document
  // at once; the stop that follows clears the running flag before their next turns, so the
  // only push held below is the stop's snapshot.
  ASSERT_TRUE(core->wait_for_output("📊 [Core OnChain] Cycle updated", 30s)) << core->out_so_far();
  ASSERT_TRUE(eventually([&] {
    bool supervisor = false, onchain = false;
    for (const nlohmann::json& push : cloud_->pushes(kDevice)) {
      if (push.contains("deviceInfo")) supervisor = true;
      else if (push.contains("miniState") && push["miniState"].contains("onchainData")) onchain = true;
    }
    return supervisor && onchain;
  }, 20s)) << core->out_so_far();
  const std::size_t before = cloud_->pushes(kDevice).size();
  cloud_->hold_requests(CloudOp::push);

  core->send_signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return cloud_->requests_held() == 1; }, 20s)) << core->out_so_far();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cloud_->requests_held(), 1u);  // the offline document waits behind it
  cloud_->release_requests();
  ProcessResult r = core->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<nlohmann::json> pushes = cloud_->pushes(kDevice);
  ASSERT_EQ(pushes.size(), before + 2);
  const nlohmann::json& last_snapshot = pushes[before];
  EXPECT_EQ(last_snapshot.value("status", ""), "online");
  EXPECT_EQ(last_snapshot.value("coreLive", false), true);
  EXPECT_EQ(last_snapshot.value("deviceId", ""), kDevice);
  EXPECT_TRUE(last_snapshot.contains("miniState"));
  EXPECT_EQ(last_snapshot.value("isPaperTrading", false), true);
  expect_stop_reported("LOCAL");  // the offline document is the last push
}

TEST_F(CoreLifecycle, AStopDuringStartUpEndsItBeforeAnyOrderIsPlaced) {
  // Live keys: a start that went on to arming would place real orders at the simulator.
  options_.env["BINANCE_API_KEY"] = kApiKey;
  options_.env["BINANCE_SECRET_KEY"] = kSecretKey;
  struct Case {
    const char* name;
    CloudOp held;     // the start-up waits on this answer when the stop comes
    bool registered;  // the device had registered by then
  } cases[] = {
      {"while the tracked assets are fetched", CloudOp::assets_get, false},
      {"while the settings are fetched", CloudOp::settings_get, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's held request is let go but may not have left the stand-in yet (seen on
    // one core): counted, it would pass for this core's before the core has even started.
    ASSERT_TRUE(eventually([&] { return cloud_->requests_held() == 0; }, 30s));
    cloud_->reset();
    cloud_->set_settings(kUser, {{"botActive", true}, {"autoOrderEnabled", true}});
    cloud_->set_assets(kUser, assets_text({"BTCUSDT", "ETHUSDT"}));
    exchange_->clear_request_log();
    cloud_->hold_requests(c.held);
    auto core = start_core();
    ASSERT_TRUE(eventually([&] { return cloud_->requests_held() == 1; }, 60s)) << core->out_so_far();
    core->send_signal(SIGTERM);
    std::this_thread::sleep_for(500ms);  // the signal is in before the answer comes
    cloud_->release_requests();
    ProcessResult r = core->wait(30s);

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("CTRL+C signal received. Stopping QUORVEL Core..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✅ QUORVEL Core gracefully exited."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Arming Trading Engine"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReady), std::string::npos) << r.out;
    const auto log = exchange_->request_log();
    for (const char* path : {"/fapi/v1/order", "/fapi/v1/batchOrders"})
      EXPECT_EQ(count_requests(log, path, "POST"), 0u) << path;
    EXPECT_TRUE(exchange_->open_orders(SimMarket::futures).empty());
    if (c.registered) {
      expect_stop_reported("LOCAL");
    } else {
      // Never registered: the cloud hears nothing of the stop.
      EXPECT_TRUE(cloud_->pushes(kDevice).empty());
      EXPECT_EQ(cloud_->request_count(CloudOp::heartbeat), 0u);
    }
  }
}

TEST_F(CoreLifecycle, TheWholeStopKeepsToItsTenSecondLimitWhenTheCloudStalls) {
  // The cloud takes the stop's offline push and does not answer. Each cloud request would
  // wait 15 s on its own; the stop, however it was asked for, ends within its one 10 s limit.
  options_.args.push_back("--paper");
  struct Case {
    const char* name;
    bool by_route;  // the local API's confirmed stop, else SIGTERM
  } cases[] = {{"SIGTERM", false}, {"the local stop route", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = start_core();
    ASSERT_TRUE(core->wait_for_output(kReady, 60s)) << core->out_so_far();
    cloud_->hold_requests(CloudOp::push);
    const auto asked = std::chrono::steady_clock::now();
    if (c.by_route) {
      RawClient api;
      ASSERT_TRUE(api.connect(port_)) << api.error();
      const std::string body = R"({"force":true})";
      api.send("POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Secret: " + std::string(kDeviceSecret) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
      auto answer = api.read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << answer->body;
    } else {
      core->send_signal(SIGTERM);
    }
    ProcessResult r = core->wait(40s);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::size_t held = cloud_->requests_held();
    cloud_->release_requests();

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GE(held, 1u);  // the offline report was still waiting for the cloud
    EXPECT_LT(took, 11500ms);
  }
}

TEST_F(CoreLifecycle, TheLocalStopRouteReportsTheStopOnceAndEndsTheProcess) {
  // The route clears the running flag, so the main loop begins its own stop as well: the
  // route holds the stop, and the cloud hears of it once, through the route's report.
  options_.args.push_back("--paper");
  auto core = start_core();
  ASSERT_TRUE(core->wait_for_output(kReady, 60s)) << core->out_so_far();
  RawClient api;
  ASSERT_TRUE(api.connect(port_)) << api.error();
  const std::string body = R"({"reason":"explicit_stop"})";
  const auto asked = std::chrono::steady_clock::now();
  api.send("POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Secret: " + std::string(kDeviceSecret) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body);
  auto answer = api.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"status":"shutting_down"})");
  ProcessResult r = core->wait(30s);
  const auto took = std::chrono::steady_clock::now() - asked;

  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_LT(took, 10s);  // the stop's one limit; with the cloud answering, far less
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("🛑 [Core] /api/shutdown or /api/stop received with explicit confirmation. Shutting down service "
                  "gracefully..."),
            1u)
      << r.out;
  EXPECT_EQ(count("Graceful shutdown initiated by command..."), 1u) << r.out;
  EXPECT_EQ(count("✅ QUORVEL Core gracefully exited."), 1u) << r.out;
  EXPECT_EQ(r.err.find("The stop reached its time limit"), std::string::npos) << r.err;

  // Exactly one offline document, the route's, and it is the last push.
  std::vector<nlohmann::json> offline;
  const std::vector<nlohmann::json> pushes = cloud_->pushes(kDevice);
  for (const nlohmann::json& push : pushes)
    if (push.value("status", nlohmann::json()) == "offline") offline.push_back(push);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(pushes.back(), offline[0]);
  EXPECT_EQ(offline[0], nlohmann::json::parse(R"({"botActive":false,"botStatus":"PAUSED","coreLive":false,
      "serviceStopped":true,"status":"offline"})"));
  // Exactly one STOPPED heartbeat.
  std::vector<CloudHeartbeat> stopped;
  for (const CloudHeartbeat& beat : cloud_->heartbeats())
    if (beat.status == "STOPPED") stopped.push_back(beat);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].host_type, "LOCAL");
  EXPECT_EQ(stopped[0].user_code, kUser);
  EXPECT_EQ(stopped[0].device_id, kDevice);
  EXPECT_EQ(stopped[0].version, "12.1.4");
}

TEST_F(CoreLifecycle, BusyPortEndsTheStartWithStatusOneBeforeAnyServiceIsMade) {
  // Another listener holds the port for the whole run.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto core = start_core();
  ProcessResult r = core->wait(60s);
  ::close(holder);

  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string fatal = "❌ [Core Fatal] Port " + std::to_string(port_) +
                            " is already in use by another running instance of quorvel-core: ";
  EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("🛑 [Core Fatal] Exiting immediately to prevent dual-instance conflict and split-brain trading!"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("bound successfully"), std::string::npos) << r.out;
  // Nothing of the services: no registration, no exchange request.
  EXPECT_TRUE(cloud_->pushes(kDevice).empty());
  EXPECT_EQ(r.err.find("BinanceClient created"), std::string::npos);
}

TEST_F(CoreLifecycle, KillNineAtAnyMomentLeavesEveryKeptFileReadable) {
  options_.args.push_back("--paper");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(200, 4000);
  for (int round = 0; round < 4; ++round) {
    auto core = start_core();
    // The later rounds die while the grid trades and the files are being written.
    if (round > 0) core->wait_for_output("Ground Truth is 100% READY", 60s);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    core->send_signal(SIGKILL);
    ProcessResult r = core->wait(30s);
    EXPECT_EQ(r.term_signal, SIGKILL);

    std::size_t checked = 0;
    if (!fs::exists(state_dir())) continue;
    for (const auto& entry : fs::recursive_directory_iterator(state_dir())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(nlohmann::json::accept(text.str())) << entry.path() << " after round " << round;
      ++checked;
    }
    if (round > 0) {
      EXPECT_GT(checked, 0u) << "round " << round;
    }
  }
}

}  // namespace core_lifecycle_process_test
}  // namespace quorvel::testing
