#pragma once
// The fixture of the local interface tests: a core state with a fake engine (and, on demand,
// a real paper account in the temporary data folder), the listener on a free loopback port,
// and a raw client that writes requests by hand and reads the exact answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/local_api/listener.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "binance/transport/client.hpp"
#include "paper_trading/account.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/core_engine_double.hpp"
#include "support/net/raw_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core::local_api::test {

using testing::RawClient;

// The shared local secret, the device's secret and the sign-in token the tests present.
inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kDeviceSecret = "device-secret-of-AB12CD";
inline constexpr const char* kToken = "sign-in-token-xyz";
inline constexpr const char* kDesktopOrigin = "http://quorvel.localhost";

// Records the dispatcher's commands.
class FakeDispatcher final : public CommandDispatcher {
 public:
  using CommandDispatcher::process_remote_command;
  runtime::Task<void> process_remote_command(records::RemoteCommand command, CommandEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    commands_.push_back(std::move(command));
    co_return;
  }
  std::vector<records::RemoteCommand> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<CommandEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<records::RemoteCommand> commands_;
  std::vector<CommandEntry> entries_;
};

// The updater and tray as recordings; the update result is shown once.
class FakeUpdater final : public CoreUpdater {
 public:
  runtime::Task<Status> perform_update(std::string version, UpdateAsker asker) override {
    std::lock_guard lock(mutex_);
    versions_.push_back(std::move(version));
    askers_.push_back(asker);
    co_return Status();
  }
  runtime::Task<std::optional<nlohmann::json>> read_update_result() override {
    std::lock_guard lock(mutex_);
    std::optional<nlohmann::json> out = std::exchange(result_, std::nullopt);
    co_return out;
  }
  void close_webapp_windows() override { ++windows_closed; }

  void set_result(nlohmann::json result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  std::vector<std::string> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }
  std::vector<UpdateAsker> askers() const {
    std::lock_guard lock(mutex_);
    return askers_;
  }
  std::atomic<int> windows_closed{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> versions_;
  std::vector<UpdateAsker> askers_;
  std::optional<nlohmann::json> result_;
};

// The end of the process as a stop asks for it: the status recorded, the limit and the wait
// for the writes under way noted.
class RecordedProcessEnd final : public ProcessEnd {
 public:
  explicit RecordedProcessEnd(std::atomic<int>& status) : status_(status) {}
  void begin(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    limits_.push_back(limit);
  }
  void finish_writes(std::chrono::milliseconds) override { ++writes_waited; }
  void end(int status) override {
    ++ends;
    status_.store(status);
  }
  std::vector<std::chrono::milliseconds> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  std::atomic<int> ends{0};
  std::atomic<int> writes_waited{0};

 private:
  std::atomic<int>& status_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> limits_;
};

// The core's main loop as far as the stop goes: the moment it sees the running flag cleared
// it begins the core's own stop (shut_down), as run_core does. `claimed_when_seen` tells
// whether another stop already held the claim at that moment.
class MainLoopStopStandIn {
 public:
  MainLoopStopStandIn(std::shared_ptr<CoreState> state, runtime::Runtime& rt)
      : thread_([this, state, &rt] {
          while (state->running->load()) {
            if (quit_.load()) return;
            std::this_thread::yield();
          }
          claimed_when_seen.store(state->stop_claimed->load());
          runtime::spawn(rt, shut_down(state, StopTrigger::command), "main loop stop");
          began.store(true);
        }) {}
  ~MainLoopStopStandIn() {
    quit_.store(true);
    thread_.join();
  }
  MainLoopStopStandIn(const MainLoopStopStandIn&) = delete;
  MainLoopStopStandIn& operator=(const MainLoopStopStandIn&) = delete;

  std::atomic<bool> began{false};
  std::atomic<bool> claimed_when_seen{false};

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
};

class LocalApiTest : public ::testing::Test {
 protected:
  LocalApiTest() {
    // Before any runtime thread starts: the secrets come from the environment.
    env_.set("XDG_DATA_HOME", (dir_ / "share").string())
        .set("HOME", (dir_ / "home").string())
        .set("CORE_IPC_SECRET", kSecret)
        .set("DEVICE_SECRET", kDeviceSecret)
        .set("AUTH_TOKEN", kToken)
        .set("QUORVEL_SECRET_SERVICE", "off")
        .unset("COMPUTERNAME");
  }

  void SetUp() override {
    trade_guard::set_cache_user_id("");
    rt.block_on(reset_trade_guard());
  }
  void TearDown() override {
    api.reset();
    rt.block_on(reset_trade_guard());
  }

  static runtime::Task<void> reset_trade_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    for (auto* store : {&trade_guard::live_trade_guard_store(), &trade_guard::paper_trade_guard_store()}) {
      auto records = co_await store->records.lock();
      records->clear();
    }
  }

  // The state as a test wants it, before start().
  CoreStateParts parts() {
    CoreStateParts p(client);
    p.config.mode = "local";
    p.config.device_id = "AB12CD";
    p.config.user_code = "U1";
    p.config.user_name = "Trader";
    p.config.language = "EN";
    p.clock = clock;
    p.engine = engine;
    p.event_sender = events;
    p.dispatcher = dispatcher;
    p.updater = updater;
    return p;
  }

  // Starts the listener on the state (a state from parts() when none is given).
  void start(std::shared_ptr<CoreState> given = nullptr) { start(std::move(given), test_options()); }
  void start(std::shared_ptr<CoreState> given, LocalApiOptions options) {
    state = given ? std::move(given) : make_core_state(parts());
    if (!state->process_end) state->process_end = process_end;
    auto started = start_local_api(state, rt.executor(), options);
    ASSERT_TRUE(started) << started.error();
    api = std::move(*started);
  }

  LocalApiOptions test_options() {
    LocalApiOptions o;
    o.port = 0;
    o.read_timeout = std::chrono::milliseconds(300);
    o.stop_delay = std::chrono::milliseconds(300);
    return o;
  }

  // A real paper account of user U1 in the temporary data folder.
  paper_trading::PaperAccount open_paper_account() { return paper_trading::load_paper_account("U1", clock); }

  RawClient connect() {
    RawClient c;
    EXPECT_TRUE(c.connect(api->port())) << c.error();
    return c;
  }

  // Sends bytes on a new connection and reads the one answer (none when the server closed
  // without answering).
  std::optional<Reply> exchange(const std::string& bytes) {
    RawClient c = connect();
    c.send(bytes);
    auto r = c.read_response();
    if (!r) return std::nullopt;
    Reply out;
    out.status = r->status;
    out.reason = r->reason;
    out.headers = r->headers;
    out.body = r->body;
    return out;
  }

  // A request with the shared secret (unless headers say otherwise) and the body.
  static std::string request_bytes(const std::string& method, const std::string& path, const std::string& body = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {{"X-Core-Secret", kSecret}}) {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") out += "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = exchange(request_bytes(method, path, body));
    EXPECT_TRUE(r) << method << " " << path << ": no answer";
    return r ? *r : Reply();
  }

  // Everything the server sends on a connection until it closes it.
  std::string all_bytes(RawClient& c) {
    std::string got;
    for (std::string part = c.receive_some(); !part.empty(); part = c.receive_some()) got += part;
    return got;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // The status a stop ended the process with (-1: none); declared before the runtime, whose
  // jobs may still end a stop while the fixture goes away.
  std::atomic<int> exit_status{-1};
  runtime::Runtime rt{2};
  binance::BinanceClient client = binance::create_binance_client(binance::make_exchange_shared({clock, std::nullopt}));
  std::shared_ptr<testing::FakeCoreEngine> engine = std::make_shared<testing::FakeCoreEngine>();
  std::shared_ptr<runtime::Broadcast<records::CoreEvent>> events =
      std::make_shared<runtime::Broadcast<records::CoreEvent>>(2048);
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<CoreState> state;
  std::unique_ptr<LocalApi> api;
  std::shared_ptr<RecordedProcessEnd> process_end = std::make_shared<RecordedProcessEnd>(exit_status);
};

}  // namespace quorvel::core::local_api::test
