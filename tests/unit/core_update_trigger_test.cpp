// The tray's update trigger: the start-up's registration hands the tray a callback, each pick
// of the tray's update item (from the tray's own thread) starts one update task to the latest
// version and returns at once; a failed update, or no updater, is one line on the error stream
// per pick. The tray's update item itself reaches the registered callback through the
// process-wide slot, or says that nothing is registered.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/links/update_trigger.hpp"
#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;

// The updater as a recording: the versions asked for; each update waits one second of the
// manual clock, then gives the scripted outcome.
class ScriptedUpdater final : public CoreUpdater {
 public:
  ScriptedUpdater(std::shared_ptr<runtime::ManualClock> clock, std::optional<std::string> error)
      : clock_(std::move(clock)), error_(std::move(error)) {}

  runtime::Task<Status> perform_update(std::string version, UpdateAsker asker) override {
    {
      std::lock_guard lock(mutex_);
      versions_.push_back(std::move(version));
      askers_.push_back(asker);
    }
    co_await clock_->sleep_for(1s);
    ++finished;
    if (error_) co_return Status(fail(*error_));
    co_return Status();
  }
  runtime::Task<std::optional<nlohmann::json>> read_update_result() override { co_return std::nullopt; }
  void close_webapp_windows() override {}

  std::vector<std::string> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }

  std::vector<UpdateAsker> askers() const {
    std::lock_guard lock(mutex_);
    return askers_;
  }
  std::atomic<int> finished{0};

 private:
  std::shared_ptr<runtime::ManualClock> clock_;
  std::optional<std::string> error_;
  mutable std::mutex mutex_;
  std::vector<std::string> versions_;
  std::vector<UpdateAsker> askers_;
};

// A tray that keeps the trigger it is handed, for the test to pick.
class TriggerKeepingTray final : public CoreTray {
 public:
  void set_tray_running(bool) override {}
  void set_tray_status_text(std::string) override {}
  void set_update_trigger(std::function<void()> trigger) override {
    std::lock_guard lock(mutex_);
    trigger_ = std::move(trigger);
    ++registrations;
  }
  std::function<void()> trigger() const {
    std::lock_guard lock(mutex_);
    return trigger_;
  }
  std::atomic<int> registrations{0};

 private:
  mutable std::mutex mutex_;
  std::function<void()> trigger_;
};

// A tray that leaves the trigger to the default home, the process-wide slot.
class PlainTray final : public CoreTray {
 public:
  void set_tray_running(bool) override {}
  void set_tray_status_text(std::string) override {}
};

// Standard error (or output) into a file while it lives, readable at any moment, so a test can
// wait for a line that a runtime thread writes.
class StreamFile {
 public:
  StreamFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~StreamFile() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::size_t count(const std::string& part) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  int fd_;
  std::filesystem::path path_;
  int saved_ = -1;
};

constexpr const char* kFailureLine = "⚠️ [Core] Sürüm güncelleme tetikleme hatası: ";

class UpdateTriggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    store_tray_update_trigger({});
    if (state) state->running->store(false);
  }

  // The state with the updater (none: no updater) and the updater's latest version.
  void make_state(std::shared_ptr<CoreUpdater> given, std::string latest = "12.2.0") {
    CoreStateParts p(client);
    p.clock = clock;
    p.updater = std::move(given);
    p.version_info.currentVersion = "12.1.4";
    p.version_info.latestVersion = std::move(latest);
    state = make_core_state(std::move(p));
  }

  // Picks the trigger `times` times from a thread outside the runtime, as the tray does; true
  // when every pick returned while the updates it started still wait on the manual clock. (A
  // pick that waited for its update is let go by moving the clock, so the test fails, not hangs.)
  bool pick_from_tray_thread(const std::function<void()>& trigger, int times) {
    std::atomic<bool> returned{false};
    std::thread tray_thread([&] {
      for (int i = 0; i < times; ++i) trigger();
      returned.store(true);
    });
    const bool at_once = testing::eventually([&] { return returned.load(); }, 5s);
    while (!returned.load()) {
      clock->advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    tray_thread.join();
    return at_once;
  }

  testing::TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt{2};
  binance::BinanceClient client = binance::create_binance_client(binance::make_exchange_shared({clock, std::nullopt}));
  std::shared_ptr<CoreState> state;
};

// Each pick starts its own task to the latest version; the pick returns while the update is
// still under way; a failed update prints its error once per pick, a good one prints nothing.
TEST_F(UpdateTriggerTest, EachPickStartsOneUpdateTaskToTheLatestVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::size_t lines_per_pick;
  };
  const Case cases[] = {
      {"a failing update", "Download failed: HTTP 404 (quorvel-12.2.0.zip)", 1},
      {"an update that succeeds", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = std::make_shared<ScriptedUpdater>(clock, c.error);
    make_state(updater);
    auto tray = std::make_shared<TriggerKeepingTray>();
    state->tray = tray;
    register_update_trigger(*state, rt.executor());
    ASSERT_EQ(tray->registrations.load(), 1);
    ASSERT_TRUE(tray->trigger());

    StreamFile err(STDERR_FILENO, dir_.path() / (std::string(c.name) + ".err"));
    ASSERT_TRUE(pick_from_tray_thread(tray->trigger(), 2));
    // Both picks returned, and both updates are under way at once: two tasks.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    EXPECT_EQ(updater->finished.load(), 0);
    EXPECT_EQ(updater->versions(), (std::vector<std::string>{"12.2.0", "12.2.0"}));
    EXPECT_EQ(updater->askers(), std::vector<UpdateAsker>(2, UpdateAsker::local_user));
    clock->advance(1s);
    ASSERT_TRUE(testing::eventually([&] { return updater->finished.load() == 2; }));
    if (c.lines_per_pick > 0) {
      ASSERT_TRUE(testing::eventually([&] { return err.count(kFailureLine) == 2; })) << err.text();
      EXPECT_EQ(err.count(std::string(kFailureLine) + *c.error + "\n"), 2u) << err.text();
    }
    // A third pick later is one more task and, when it fails, one more line.
    ASSERT_TRUE(pick_from_tray_thread(tray->trigger(), 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
    ASSERT_TRUE(testing::eventually([&] { return updater->finished.load() == 3; }));
    if (c.lines_per_pick > 0) {
      ASSERT_TRUE(testing::eventually([&] { return err.count(kFailureLine) == 3; })) << err.text();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(err.count(kFailureLine), 3 * c.lines_per_pick) << err.text();
    EXPECT_EQ(updater->versions().size(), 3u);
  }
}

TEST_F(UpdateTriggerTest, WithoutAnUpdaterEachPickSaysSoOnTheErrorStream) {
  make_state(nullptr);
  auto tray = std::make_shared<TriggerKeepingTray>();
  state->tray = tray;
  register_update_trigger(*state, rt.executor());
  StreamFile err(STDERR_FILENO, dir_.path() / "none.err");
  ASSERT_TRUE(pick_from_tray_thread(tray->trigger(), 2));
  const std::string line = std::string(kFailureLine) + "The updater is not available in this version\n";
  ASSERT_TRUE(testing::eventually([&] { return err.count(line) == 2; })) << err.text();
}

// The tray's update item: the line, then the callback the start-up registered (kept in the
// process-wide slot by a tray that keeps none itself); without a registration, the warning.
TEST_F(UpdateTriggerTest, TheTraysUpdateItemCallsTheRegisteredTriggerOrWarns) {
  auto updater = std::make_shared<ScriptedUpdater>(clock, std::nullopt);
  make_state(updater, "12.3.1");
  {
    // No tray (a service): nothing is registered.
    register_update_trigger(*state, rt.executor());
    StreamFile out(STDOUT_FILENO, dir_.path() / "none.out");
    StreamFile err(STDERR_FILENO, dir_.path() / "none.err");
    trigger_update_from_tray();
    EXPECT_EQ(out.count("⚡ [CoreTray] Sürüm yenileme tetikleme emri alındı...\n"), 1u);
    EXPECT_EQ(err.count("⚠️ [CoreTray] Güncelleme callback'i henüz register edilmemiş!\n"), 1u);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(updater->versions().empty());

  state->tray = std::make_shared<PlainTray>();
  register_update_trigger(*state, rt.executor());
  StreamFile out(STDOUT_FILENO, dir_.path() / "registered.out");
  StreamFile err(STDERR_FILENO, dir_.path() / "registered.err");
  trigger_update_from_tray();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(updater->versions(), std::vector<std::string>{"12.3.1"});
  EXPECT_EQ(out.count("⚡ [CoreTray] Sürüm yenileme tetikleme emri alındı...\n"), 1u);
  EXPECT_EQ(err.count("[CoreTray]"), 0u) << err.text();
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return updater->finished.load() == 1; }));
}

}  // namespace
}  // namespace quorvel::core
