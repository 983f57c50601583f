// The window commands as the pages call them, through the real dispatcher, against a shell
// that records its window requests: what each asks of the main window and in which order, the
// layouts with their waits (a manual clock), the wake lock and its keep-alive pings, the
// resolution rules, the deprecated screenshots and the memory trim.

#include <gtest/gtest.h>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/window/window_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "platform/display_modes.hpp"
#include "platform/system_awake.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "unit/desktop_shell_double.hpp"

namespace quorvel::desktop {
namespace desktop_window_commands_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Op = WindowRequest::Op;

// The flag sits behind an asynchronous lock, so reading it takes a coroutine, which the tests run
// with block_on. The state is passed as a shared pointer by value, which keeps it alive while the
// coroutine is suspended.
runtime::Task<bool> flag_value(std::shared_ptr<AppState> state) {
  auto flag = co_await state->wake_lock_enabled->lock();
  co_return *flag;
}

// Tells whether a keep-alive is held in its slot, which is separate from the wake lock flag: a
// refused disable leaves the slot empty and the flag on.
runtime::Task<bool> keep_alive_present(std::shared_ptr<AppState> state) {
  auto slot = co_await state->window_keepalive->lock();
  co_return slot->has_value();
}

// One runtime serves all tests of this fixture. As a function-local static it is created on first
// use and outlives each fixture, so the executor given to the dispatcher stays valid between
// tests.
runtime::Runtime& shared_runtime() {
  static runtime::Runtime rt(2);
  return rt;
}

// Each test gets a fresh state, recording shell and manual clock, while the command executor, the
// awake backend and VDS_WINDOW_MODE are shared by the whole process and have to be set again in
// SetUp.
class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_command_executor(shared_runtime().executor());
    // Registered again for every test so that the commands sleep on this fixture's clock and not
    // on that of an earlier one.
    register_window_commands(WindowCommandDeps{clock_});
    auto http = net::HttpClient::create(shared_runtime().executor());
    state_ = make_app_state(std::make_shared<DesktopExchangeClient>(), std::make_shared<EmailService>(),
                            http.value());
    // The flag is global and the launcher test ends with it set, so without this reset the outcome
    // of a later test would depend on the order of the tests.
    VDS_WINDOW_MODE.store(false);
    // Stands in for the operating system: it records each request, true for keep awake and false
    // for release, and answers with awake_answer_, which a test sets to false to play a refusal.
    // The lock is needed because commands run on the runtime's threads.
    platform::set_system_awake_backend([this](bool keep) {
      std::lock_guard lock(awake_mutex_);
      awake_calls_.push_back(keep);
      return awake_answer_;
    });
  }
  // The backend captures this fixture and must not remain installed after it is gone.
  void TearDown() override { platform::set_system_awake_backend(nullptr); }

  // Starts the call; the answer comes once its waits have passed on the manual clock.
  std::shared_ptr<testing::PendingAnswer> start(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<testing::PendingAnswer>();
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.origin = testing::local_origin();
    call.answer = answer->channel();
    // A true result means that the dispatcher took the call; the command's own success or failure
    // comes later through the answer channel.
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(call)));
    return answer;
  }

  // Starts a command and waits for its answer without moving the clock. It therefore suits only
  // commands that answer without sleeping; the others need start with explicit advances, or
  // call_through_waits.
  Result<json> call(const std::string& name, json args = json::object()) {
    auto answer = start(name, std::move(args));
    auto got = answer->wait();
    if (!got) return Error("no answer");
    return *got;
  }

  // Lets the command's sleeps pass one after another until it answers.
  Result<json> call_through_waits(const std::string& name, json args = json::object()) {
    auto answer = start(name, std::move(args));
    while (!answer->answered_now()) {
      // The clock moves only when something is asleep on it. A command may also finish without
      // another sleep, in which case the wait comes back false and the loop looks at the answer
      // again.
      if (clock_->wait_for_sleepers(1)) clock_->advance_to_next_deadline();
    }
    return *answer->wait();
  }

  // Reduces the recorded requests to their kinds, so that a test can compare a whole sequence in
  // one expectation.
  std::vector<Op> ops() {
    std::vector<Op> out;
    for (const auto& r : shell_->requests_copy()) out.push_back(r.op);
    return out;
  }

  std::vector<bool> awake_calls() {
    std::lock_guard lock(awake_mutex_);
    return awake_calls_;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<AppState> state_;
  std::mutex awake_mutex_;
  std::vector<bool> awake_calls_;
  // What the fake system answers to the next awake request; true means that it agreed.
  bool awake_answer_ = true;
};

TEST_F(WindowCommands, WithoutAMainWindowEveryCommandIsNullButTheMaximizedQuery) {
  // With no window known to the shell, the main window cannot be found. The commands in the table
  // take that as nothing to do and answer null, while the query has no truthful value to give and
  // fails.
  shell_->windows.clear();
  const std::pair<const char*, json> cases[] = {
      {"show_main_window", json::object()},           {"hide_to_tray", json::object()},
      {"maximize_window", json::object()},            {"set_window_title", {{"title", "x"}}},
      {"set_window_maximizable", {{"maximizable", true}}}, {"disable_window_close_button", json::object()},
      {"close_splash_window", json::object()},        {"apply_launcher_window_mode", json::object()},
      {"resize_vds_window", json::object()},
  };
  for (const auto& [name, args] : cases) {
    auto answer = call(name, args);
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(*answer, json(nullptr)) << name;
  }
  EXPECT_TRUE(shell_->requests_copy().empty());
  auto maximized = call("is_window_maximized");
  ASSERT_FALSE(maximized);
  EXPECT_EQ(maximized.error(), "Main window not found");
}

TEST_F(WindowCommands, MainWindowRequestsGoInTheirOrder) {
  ASSERT_TRUE(call("show_main_window"));
  EXPECT_EQ(ops(), (std::vector<Op>{Op::show, Op::focus}));
  // Cleared between commands so that the next comparison sees only what the next command asked
  // for.
  shell_->requests.clear();

  ASSERT_TRUE(call("hide_to_tray"));
  EXPECT_EQ(ops(), (std::vector<Op>{Op::hide}));
  shell_->requests.clear();

  // A window made non-maximizable first becomes maximizable, is maximised and, 50 ms
  // later, loses its close button.
  ASSERT_TRUE(call("set_window_maximizable", {{"maximizable", false}}));
  shell_->requests.clear();
  auto answer = start("maximize_window");
  // Once the command sleeps, everything it does before its wait has been recorded, so the list can
  // be compared without a race.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(ops(), (std::vector<Op>{Op::show, Op::focus, Op::set_maximizable, Op::maximize}));
  // Index 2 is the set_maximizable request. Its flag must be true, because the window was made
  // non-maximizable just before.
  EXPECT_TRUE(shell_->requests_copy()[2].flag);
  EXPECT_FALSE(answer->answered_now());
  clock_->advance(50ms);
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(ops().back(), Op::set_closable);
  EXPECT_FALSE(shell_->requests_copy().back().flag);
}

TEST_F(WindowCommands, TitleMaximizedStateAndSplash) {
  // An empty title is a valid value and is passed on as it is; only a missing key is refused.
  ASSERT_TRUE(call("set_window_title", {{"title", ""}}));
  ASSERT_EQ(shell_->requests_copy().size(), 1u);
  EXPECT_EQ(shell_->requests_copy()[0].op, Op::set_title);
  EXPECT_EQ(shell_->requests_copy()[0].text, "");
  auto missing = call("set_window_title");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command set_window_title missing required key title");
  auto wrong = call("set_window_maximizable", {{"maximizable", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("invalid args `maximizable`"), std::string::npos);

  shell_->window_info.maximized = true;
  EXPECT_EQ(call("is_window_maximized").value(), json(true));
  shell_->window_info.maximized = false;
  EXPECT_EQ(call("is_window_maximized").value(), json(false));

  EXPECT_EQ(call("close_splash_window").value(), json(nullptr));
  // Without a splash window the command still answers null but closes nothing. Once the label is
  // in the window set, the same call closes it.
  EXPECT_TRUE(shell_->closed.empty());
  shell_->windows.insert("splash");
  EXPECT_EQ(call("close_splash_window").value(), json(nullptr));
  EXPECT_EQ(shell_->closed, (std::vector<std::string>{"splash"}));
}

TEST_F(WindowCommands, LauncherLayoutRestoresThenFixesTheWindowAfterItsWait) {
  // Set beforehand so that the last expectation can show that the launcher layout does not clear
  // it.
  VDS_WINDOW_MODE.store(true);
  auto answer = start("apply_launcher_window_mode");
  // The five requests that undo earlier window states come before the first sleep. After 250 ms
  // four more follow, at indices 5 to 8, and after another 50 ms the close button request, 300 ms
  // in all.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(ops(), (std::vector<Op>{Op::set_min_size, Op::set_fullscreen, Op::set_resizable, Op::set_maximizable,
                                    Op::unmaximize}));
  clock_->advance(250ms);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  auto requests = shell_->requests_copy();
  // Five requests from before the wait and four after it. The assertion also guards the indexing
  // below.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[5].op, Op::set_size);
  EXPECT_EQ(requests[5].width, 435);
  EXPECT_EQ(requests[5].height, 860);
  EXPECT_EQ(requests[6].op, Op::center);
  EXPECT_EQ(requests[7].op, Op::set_resizable);
  EXPECT_FALSE(requests[7].flag);
  EXPECT_EQ(requests[8].op, Op::set_maximizable);
  clock_->advance(50ms);
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(ops().back(), Op::set_closable);
  // The launcher shape leaves the remote-server flag as it was.
  EXPECT_TRUE(VDS_WINDOW_MODE.load());
}

TEST_F(WindowCommands, RemoteServerPanelSizes) {
  struct Case {
    const char* what;
    json args;
    double height;
    bool centred;
  };
  // Before any remote-server mode nothing changes.
  ASSERT_TRUE(call("resize_vds_window"));
  EXPECT_TRUE(shell_->requests_copy().empty());

  // This command sleeps on the way, so the clock has to be driven. With showAssets false the panel
  // gets its small height, 168.
  ASSERT_TRUE(call_through_waits("apply_vds_window_mode", {{"enabled", true}, {"showAssets", false}}));
  EXPECT_TRUE(VDS_WINDOW_MODE.load());
  {
    auto requests = shell_->requests_copy();
    auto size = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.op == Op::set_size; });
    ASSERT_NE(size, requests.end());
    EXPECT_EQ(size->width, 400);
    EXPECT_EQ(size->height, 168);
  }
  // The height is 750 unless the panel is asked to be small. An explicit showAssets decides alone;
  // otherwise compact true gives 168. In the null row showAssets drops out and compact false
  // leaves 750.
  const Case cases[] = {
      {"no arguments", json::object(), 750, true},
      {"compact", {{"compact", true}}, 168, false},
      {"showAssets wins over compact", {{"showAssets", true}, {"compact", true}}, 750, true},
      {"null counts as not given", {{"showAssets", nullptr}, {"compact", false}}, 750, true},
  };
  for (const auto& c : cases) {
    shell_->requests.clear();
    ASSERT_TRUE(call("resize_vds_window", c.args)) << c.what;
    auto requests = shell_->requests_copy();
    auto size = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.op == Op::set_size; });
    ASSERT_NE(size, requests.end()) << c.what;
    EXPECT_EQ(size->width, 400) << c.what;
    EXPECT_EQ(size->height, c.height) << c.what;
    // When the panel is centred, that request has to be the last one, after the new size; for the
    // compact panel the last request must be something else.
    EXPECT_EQ(requests.back().op == Op::center, c.centred) << c.what;
  }
  ASSERT_TRUE(call_through_waits("apply_vds_window_mode", {{"enabled", false}}));
  EXPECT_FALSE(VDS_WINDOW_MODE.load());
  shell_->requests.clear();
  // With the mode off again, even an explicit showAssets asks nothing of the window.
  ASSERT_TRUE(call("resize_vds_window", {{"showAssets", true}}));
  EXPECT_TRUE(shell_->requests_copy().empty());
}

TEST_F(WindowCommands, WakeLockKeepsOneKeepAliveThatPingsEveryTenSeconds) {
  // On from start-up, but without its keep-alive: the first enable starts it.
  ASSERT_EQ(call("enable_wake_lock").value(), json(true));
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true}));
  // Makes sure that the keep-alive has reached its sleep before the clock moves; otherwise its ten
  // seconds would be counted from a later moment.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // A second enable changes nothing and asks the system nothing.
  ASSERT_EQ(call("enable_wake_lock").value(), json(true));
  EXPECT_EQ(awake_calls().size(), 1u);

  // Read before the advances, so the pings must carry exactly this time plus 10000 and plus 20000
  // ms.
  const std::int64_t start_ms = clock_->now_ms();
  clock_->advance(10s);
  clock_->advance(10s);
  std::vector<std::pair<std::string, json>> pings;
  for (const auto& e : shell_->events)
    if (e.first == "window:keep-alive-ping") pings.push_back(e);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].second["source"], "window_manager");
  EXPECT_EQ(pings[0].second["timestamp"], start_ms + 10000);
  EXPECT_EQ(pings[1].second["timestamp"], start_ms + 20000);

  ASSERT_EQ(call("disable_wake_lock").value(), json(true));
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false}));
  // At most one more ping, then the task ends.
  clock_->advance(10s);
  std::size_t after = 0;
  // Adds one for each matching event. The two pings from before the disable plus at most one late
  // ping give the limit of 3.
  for (const auto& e : shell_->events) after += e.first == "window:keep-alive-ping";
  EXPECT_LE(after, 3u);
  // The task ends on a runtime thread, so its disappearance from the clock is polled for.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return clock_->sleepers() == 0; }));

  // Off: a disable asks nothing; an enable starts a new keep-alive.
  ASSERT_EQ(call("disable_wake_lock").value(), json(true));
  // Still the two calls from before: the repeated disable did not reach the system.
  EXPECT_EQ(awake_calls().size(), 2u);
  ASSERT_EQ(call("enable_wake_lock").value(), json(true));
  EXPECT_TRUE(clock_->wait_for_sleepers(1));
  ASSERT_TRUE(call("disable_wake_lock"));
  // Wakes the sleeping keep-alive once more so that it can notice the disable and end.
  clock_->advance(10s);
}

TEST_F(WindowCommands, WakeLockRefusalsKeepTheStateTheyFound) {
  // Both readers go through the asynchronous locks, so they are run to completion on the shared
  // runtime from the test thread.
  auto flag = [&] { return shared_runtime().block_on(flag_value(state_)); };
  auto keep_alive = [&] { return shared_runtime().block_on(keep_alive_present(state_)); };
  awake_answer_ = false;
  auto refused = call("enable_wake_lock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SetThreadExecutionState failed");
  // The system is asked before the keep-alive is started, so a refusal leaves none behind.
  EXPECT_FALSE(keep_alive());

  awake_answer_ = true;
  ASSERT_EQ(call("enable_wake_lock").value(), json(true));
  EXPECT_TRUE(keep_alive());
  // The refusal now comes at the release. By then the keep-alive is already gone, which is why the
  // two expectations at the end differ.
  awake_answer_ = false;
  auto reset = call("disable_wake_lock");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "SetThreadExecutionState reset failed");
  // The keep-alive went before the system call; the wake lock stays on, so the awake guard
  // goes on renewing it.
  EXPECT_FALSE(keep_alive());
  EXPECT_TRUE(flag());
  clock_->advance(10s);
}

TEST_F(WindowCommands, ResolutionArgumentsAndTheLargestMode) {
  // A fraction, a text, a negative number and 4294967296, which is one more than an unsigned
  // 32-bit integer can hold. The height is valid in each call, so the error has to name the width.
  for (const json& width : {json(1920.5), json("1920"), json(-1), json(4294967296ull)}) {
    auto answer = call("set_screen_resolution", {{"width", width}, {"height", 1080}});
    ASSERT_FALSE(answer) << width;
    EXPECT_NE(answer.error().find("invalid args `width` for command `set_screen_resolution`"), std::string::npos)
        << answer.error();
  }
  EXPECT_EQ(unsupported_resolution_text(123, 45), "123x45 çözünürlüğü bu ekran tarafından desteklenmiyor");
  using platform::DisplayMode;
  // 2560x1080 beats 1920x1200 although it is less high, and at equal width the greater height
  // wins, 1440 over 1080. An empty list and a list holding only 0x0 both give no mode.
  const std::pair<std::vector<DisplayMode>, std::optional<DisplayMode>> cases[] = {
      {{{1920, 1200}, {2560, 1080}}, DisplayMode{2560, 1080}},
      {{{2560, 1080}, {2560, 1440}, {1280, 720}}, DisplayMode{2560, 1440}},
      {{}, std::nullopt},
      {{{0, 0}}, std::nullopt},
  };
  for (const auto& [modes, largest] : cases) EXPECT_EQ(platform::largest_display_mode(modes), largest);
}

// Without an X display to ask, or under a Wayland session (whose X layer changes nothing),
// every resolution command answers its own refusal and nothing is changed.
TEST_F(WindowCommands, WithoutADisplayTheResolutionCommandsSayWhatTheyCouldNotDo) {
  const std::pair<std::string, std::string> cases[] = {
      {"get_screen_resolution", "Ekran çözünürlüğü okunamadı"},
      {"get_max_supported_resolution", "Desteklenen çözünürlükler okunamadı"},
      {"set_screen_resolution", "Mevcut çözünürlük ayarları okunamadı"},
      {"restore_screen_resolution", "Mevcut ayarlar okunamadı"},
  };
  for (const bool wayland : {false, true}) {
    quorvel::testing::ScopedEnv env;
    // The Wayland round sets DISPLAY as well, so its refusal cannot be put down to a missing X
    // display.
    if (wayland) env.set("DISPLAY", ":0").set("WAYLAND_DISPLAY", "wayland-0");
    else env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
    for (const auto& [command, refusal] : cases) {
      // All four commands get the same arguments, though only the setter needs them; the others
      // must still answer with their own refusal.
      auto answer = call(command, {{"width", 1920}, {"height", 1080}});
      ASSERT_FALSE(answer) << command << (wayland ? " under Wayland" : " without a display");
      EXPECT_EQ(answer.error(), refusal) << command << (wayland ? " under Wayland" : " without a display");
    }
  }
  // No mode was changed, so none may be remembered for a later restore.
  EXPECT_EQ(platform::display_mode_to_restore(), std::nullopt);
}

TEST_F(WindowCommands, ScreenshotsAreDeprecatedAndTheTrimAnswersNull) {
  const std::string deprecated = "This function is deprecated. HTML2Canvas approach is used.";
  // The label's content makes no difference, be it a known window, an unknown one or empty. The
  // key itself is still required, as the call without arguments shows.
  for (const json& args : {json{{"windowLabel", "main"}}, json{{"windowLabel", "nowhere"}}, json{{"windowLabel", ""}}}) {
    auto answer = call("take_window_screenshot", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), deprecated);
  }
  auto missing = call("take_window_screenshot");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command take_window_screenshot missing required key windowLabel");
  EXPECT_EQ(call("take_monitor_screenshot").error(), deprecated);
  // Called several times in a row to show that a repeated trim still answers null.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("trim_process_memory").value(), json(nullptr));
}

}  // namespace desktop_window_commands_test
}  // namespace quorvel::desktop
