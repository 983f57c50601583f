#pragma once
// The fixture of the command arm and job tests: the core state with the real dispatcher and the
// real arms over a recording job starter (or, with `use_core_jobs`, the core's own jobs), the cloud stand-in for the pushes and the saves, and
// helpers to run a command through the dispatcher's frame (or queue it at the cloud) and read
// what came of it.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/remote/command_arms.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "core_local_api_support.hpp"
#include "support/command_jobs_double.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::local_api::test {

inline constexpr const char* kArmsDevice = "AB12CD";

// The tray as a recording: the running flags and the status texts it was given.
class RecordingTray final : public CoreTray {
 public:
  void set_tray_running(bool running) override {
    std::lock_guard lock(mutex_);
    running_.push_back(running);
  }
  void set_tray_status_text(std::string text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  std::vector<bool> running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> running_;
  std::vector<std::string> texts_;
};


// The base payload with the changes' keys set over it.
inline nlohmann::json with(nlohmann::json base, const nlohmann::json& changes) {
  base.update(changes);
  return base;
}

class RemoteArmsTest : public LocalApiTest {
 protected:
  RemoteArmsTest() {
    for (const auto& [name, value] : cloud.client_environment()) env_.set(name, value);
    env_.unset("API_URL");
    cloud.add_user("U1", kToken);
    cloud.add_device(kArmsDevice, kDeviceSecret, "U1");
  }

  void TearDown() override {
    if (state) state->running->store(false);
    LocalApiTest::TearDown();
  }

  // The state with the cloud gateway and the table's arms over the recording jobs; `adjust`
  // changes the parts first (a paper account, settings, assets, the paper flag).
  template <class Adjust>
  void make_state(Adjust adjust) {
    auto gateway = sync_gateway::create_sync_gateway();
    ASSERT_TRUE(gateway) << gateway.error();
    auto p = parts();
    p.sync_gateway = *gateway;
    p.dispatcher = nullptr;
    p.config.api_url = cloud.base_url();
    adjust(p);
    state = make_core_state(std::move(p));
    // The core's own jobs when a test asks for them, else the recording double.
    std::shared_ptr<remote::CommandJobs> starter =
        use_core_jobs ? remote::make_core_command_jobs(state, rt.executor()) : std::shared_ptr<remote::CommandJobs>(jobs);
    remote::install_remote_dispatcher(state, remote::make_command_arms(std::move(starter)), rt.executor());
  }
  void make_state() {
    make_state([](CoreStateParts&) {});
  }

  // Runs one command through the dispatcher's frame and its arm.
  void dispatch(records::RemoteCommand command) {
    rt.block_on(state->dispatcher->process_remote_command(std::move(command)));
  }
  void dispatch(std::string cmd, std::optional<nlohmann::json> payload, std::optional<std::string> id = std::nullopt) {
    dispatch(command(std::move(cmd), std::move(id), std::move(payload)));
  }

  static records::RemoteCommand command(std::string cmd, std::optional<std::string> id = std::nullopt,
                                        std::optional<nlohmann::json> payload = std::nullopt) {
    records::RemoteCommand c;
    c.cmd = std::move(cmd);
    c.cmdId = std::move(id);
    c.payload = std::move(payload);
    return c;
  }

  // The acknowledgement cached under the id, if any.
  std::optional<nlohmann::json> cached_ack(const std::string& id) {
    return rt.block_on([](std::shared_ptr<CoreState> s, std::string id) -> runtime::Task<std::optional<nlohmann::json>> {
      auto acks = co_await s->command_acks->lock();
      co_return remote::cached_ack(*acks, id);
    }(state, id));
  }

  // The acknowledgement the cloud received for the id (waits for the push).
  std::optional<nlohmann::json> cloud_ack(const std::string& id) {
    std::optional<nlohmann::json> found;
    testing::eventually([&] {
      auto acks = cloud.command_acks(kArmsDevice);
      auto it = acks.find(id);
      if (it == acks.end()) return false;
      found = it->second;
      return true;
    });
    return found;
  }

  // The first document pushed to the cloud that carries the id's acknowledgement (no wait).
  std::optional<nlohmann::json> push_acknowledging(const std::string& id) {
    for (const nlohmann::json& doc : cloud.pushes(kArmsDevice))
      if (doc.contains("commandAcks") && doc["commandAcks"].contains(id)) return doc;
    return std::nullopt;
  }

  // A slot of the core state read or replaced under its lock.
  template <class T>
  T read(const SharedLocked<T>& slot) {
    return rt.block_on([](SharedLocked<T> s) -> runtime::Task<T> {
      auto value = co_await s->lock();
      co_return *value;
    }(slot));
  }
  template <class T>
  void write(const SharedLocked<T>& slot, T value) {
    rt.block_on([](SharedLocked<T> s, T v) -> runtime::Task<void> {
      auto held = co_await s->lock();
      *held = std::move(v);
    }(slot, std::move(value)));
  }

  // The fake engine's configuration, read or replaced under its lock.
  records::TradingEngineConfig engine_config() {
    return rt.block_on([](std::shared_ptr<testing::FakeCoreEngine> e) -> runtime::Task<records::TradingEngineConfig> {
      auto held = co_await e->engine_config().lock();
      co_return *held;
    }(engine));
  }
  void set_engine_config(records::TradingEngineConfig config) {
    rt.block_on([](std::shared_ptr<testing::FakeCoreEngine> e, records::TradingEngineConfig c) -> runtime::Task<void> {
      auto held = co_await e->engine_config().lock();
      *held = c;
    }(engine, config));
  }

  bool paper_flag() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<bool> {
      auto config = co_await s->config->lock();
      co_return config->paper;
    }(state));
  }

  testing::CloudSim cloud;
  // Set before make_state: the arms start the core's real jobs instead of recording them.
  bool use_core_jobs = false;
  std::shared_ptr<testing::RecordingCommandJobs> jobs = std::make_shared<testing::RecordingCommandJobs>();
};

// The arms fixture for a live core or a paper core on a real paper account of U1.
class RemoteAccountArmsTest : public RemoteArmsTest {
 protected:
  void make_live_state() {
    make_state([](CoreStateParts& p) { p.config.paper = false; });
  }
  void make_paper_state() {
    account = open_paper_account();
    make_state([this](CoreStateParts& p) {
      p.config.paper = true;
      p.paper_account = make_paper_account_seam(account);
    });
  }

  // The one document pushed for the id (waits for it).
  nlohmann::json pushed_document(const std::string& id) {
    EXPECT_TRUE(cloud_ack(id));
    return push_acknowledging(id).value_or(nlohmann::json());
  }

  paper_trading::PaperAccount account;
};

}  // namespace quorvel::core::local_api::test
