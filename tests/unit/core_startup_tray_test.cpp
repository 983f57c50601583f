// The core's tray as the start-up makes it: only a core in mode "local" (exactly) has one;
// it comes up with the configured language, and the tray's update item reaches the core's
// updater through the trigger the start-up registers, with the latest version the updater
// knows.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin/core/core_state.hpp"
#include "bin/core/links/core_tray_link.hpp"
#include "bin/core/links/update_trigger.hpp"
#include "binance/transport/client.hpp"
#include "core_tray/tray_state.hpp"
#include "core_tray/tray_window.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;

class RecordingUpdater final : public CoreUpdater {
 public:
  runtime::Task<Status> perform_update(std::string version, UpdateAsker) override {
    std::lock_guard lock(mutex_);
    versions_.push_back(std::move(version));
    co_return Status();
  }
  runtime::Task<std::optional<nlohmann::json>> read_update_result() override { co_return std::nullopt; }
  void close_webapp_windows() override {}
  std::vector<std::string> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> versions_;
};

class StartupTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEL_TRAY_BACKEND", "headless", 1);
    core_tray::reset_tray_state();
    core_tray::reset_tray_window();
  }
  void TearDown() override {
    core_tray::register_tray_callback(nullptr);
    ::unsetenv("QUORVEL_TRAY_BACKEND");
  }
};

TEST_F(StartupTray, OnlyALocalCoreHasATrayAndItSpeaksTheConfiguredLanguage) {
  struct Case {
    std::string mode;
    bool tray;
  };
  for (const Case& c : {Case{"vds", false}, Case{"LOCAL", false}, Case{"", false}, Case{"local", true}}) {
    CoreConfig config;
    config.mode = c.mode;
    config.language = " ru ";
    config.device_id = "QV4321";
    auto tray = start_tray_for_mode(config, std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(tray != nullptr, c.tray) << c.mode;
    EXPECT_EQ(core_tray::tray_device_id().has_value(), c.tray) << c.mode;
  }
  EXPECT_EQ(core_tray::tray_language(), "RU");
  ASSERT_TRUE(testing::eventually([] { return core_tray::tray_recorder() != nullptr; }));
  auto recorder = core_tray::tray_recorder();
  // The recorder is there before the icon has taken its state; a refresh before that is a no-op.
  const std::string expected = "QUORVEL Core Engine: РАБОТАЕТ";
  EXPECT_TRUE(testing::eventually([&] {
    core_tray::refresh_tray();
    return recorder->record().tooltip == expected;
  }));
  EXPECT_EQ(recorder->record().tooltip, expected);
}

TEST_F(StartupTray, TheUpdateItemStartsTheUpdaterToTheLatestVersion) {
  runtime::Runtime rt{2};
  auto clock = std::make_shared<runtime::ManualClock>();
  CoreStateParts parts(binance::create_binance_client(binance::make_exchange_shared({clock, std::nullopt})));
  parts.clock = clock;
  auto updater = std::make_shared<RecordingUpdater>();
  parts.updater = updater;
  parts.version_info.latestVersion = "13.0.2";
  parts.tray = make_module_tray();
  auto state = make_core_state(std::move(parts));

  // Chosen before the engine is armed: nothing is registered yet.
  core_tray::show_update_notice(records::UpdateType::optional, "13.0.2", 0, false, false, std::nullopt);
  core_tray::handle_tray_command(core_tray::kUpdateItem);
  register_update_trigger(*state, rt.executor());
  core_tray::handle_tray_command(core_tray::kUpdateItem);
  core_tray::handle_tray_command(core_tray::kUpdateItem);
  EXPECT_TRUE(testing::eventually([&] { return updater->versions().size() == 2; }));
  EXPECT_EQ(updater->versions(), (std::vector<std::string>{"13.0.2", "13.0.2"}));
  state->running->store(false);
}

}  // namespace
}  // namespace quorvel::core
