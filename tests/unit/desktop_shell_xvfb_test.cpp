// The real GTK/WebKit shell in this process, on a virtual display: the window `main` on the
// program's scheme, the page bridge both ways, the content-security policy, the watchdog
// reloading a silent page, and a screenshot of the window.

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/gtk_shell.hpp"
#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/app/app_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/embedded/window_icon.hpp"
#include "bin/desktop/startup/background.hpp"
#include "bin/desktop/startup/watchdog.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory is filled: a walk over a record after it is freed reads the fill (and fails
// at once) rather than links that happen to be left intact.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }
#endif

namespace quorvel::desktop {
namespace desktop_shell_xvfb_test {

using namespace std::chrono_literals;

// getenv returns null for an absent variable, so the first test guards the dereference in the
// second. That one reads the first character, which makes an empty DISPLAY count as no display.
// The tests that open a window skip on false instead of failing.
bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// What the pages report through the command "report", in order.
struct Reports {
  // Guards items. add is called from the shell's invoke callback, while wait_for blocks on the
  // driver thread that run_with_driver starts, so the two sides meet here on different threads.
  std::mutex mutex;
  std::condition_variable changed;
  // Nothing is removed from this list. A step that arrived before anyone waited for it is still
  // found later, and the nth count of wait_for runs from the first report of the whole run.
  std::vector<std::pair<nlohmann::json, CallOrigin>> items;

  void add(nlohmann::json value, CallOrigin origin) {
    std::lock_guard lock(mutex);
    items.emplace_back(std::move(value), std::move(origin));
    changed.notify_all();
  }
  // Waits until a report with "step" == step arrives; its value, or null.
  std::optional<std::pair<nlohmann::json, CallOrigin>> wait_for(const std::string& step,
                                                                std::chrono::milliseconds limit = 20s,
                                                                std::size_t nth = 1) {
    std::unique_lock lock(mutex);
    // The match is copied out while the lock is held. A reference into items would not do, because
    // a later add can make the vector move its elements.
    std::optional<std::pair<nlohmann::json, CallOrigin>> found;
    changed.wait_for(lock, limit, [&] {
      // The count restarts on each wake-up because the list is scanned again from its start. With
      // the steps loaded, echo, loaded in the list, asking for the 2nd loaded skips the first
      // match at seen 1 and stops at the third entry with seen 2. While just one loaded is there
      // the predicate stays false, and the wait ends empty at the limit.
      std::size_t seen = 0;
      for (const auto& item : items)
        if (item.first.value("step", "") == step && ++seen == nth) {
          found = item;
          return true;
        }
      return false;
    });
    return found;
  }
};

// A test shell on the pages of `pages` that keeps what they send with "report" (answered null)
// and answers no other command.
ShellOptions reporting_shell(std::string app_id, const quorvel::testing::TempDir& pages, Reports& reports) {
  ShellOptions options;
  options.app_id = std::move(app_id);
  options.single_instance = false;
  options.test_pages_dir = pages.path().string();
  options.install_wake_lock_backend = false;
  // The callback holds a reference to the caller's Reports, which must therefore outlive the shell
  // run. Returning true says the command was taken. Returning false leaves it unhandled, and the
  // bridge test shows what the page gets then: a refusal saying the command was not found.
  options.invoke = [&reports](ShellHost&, CommandCall call) {
    if (call.name != "report") return false;
    reports.add(call.args, call.origin);
    // The null answer carries no data, but it settles the promise that the page's invoke call is
    // waiting on.
    call.answer(nlohmann::json(nullptr));
    return true;
  };
  return options;
}

// Writes the page and its script. The inline script sets a flag that page.js can read because
// classic scripts run in document order, so a missing flag tells that inline code was stopped.
// page.js is loaded at the end of the body, when the heading and document.body already exist for
// scripts that add elements.
void write_page(const std::filesystem::path& dir, const std::string& script) {
  std::ofstream(dir / "launcher.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
         "<style>body{background:#0b1e33;color:#e8f0ff;font:22px sans-serif}</style></head>"
         "<body><h1>QUORVEL</h1><p id=\"state\">bridge test</p>"
         "<script>window.__inline_ran = true;</script><script src=\"/page.js\"></script></body></html>";
  // Both streams are temporaries, closed at the end of their statement. The files are therefore
  // complete on disk when the function returns, before a shell is started on them.
  std::ofstream(dir / "page.js") << script;
}

// Runs the shell on this (main) thread while `drive` runs on another; `drive` must end by
// asking the shell to exit.
void run_with_driver(ShellOptions options, std::function<void(std::shared_ptr<ShellHost>)> drive) {
  // The hand-over of the host from the shell's thread to the driver. The driver blocks on the
  // future until the set-up hook has run, so drive has a host from its first line.
  std::promise<std::shared_ptr<ShellHost>> host_promise;
  auto host_future = host_promise.get_future();
  // Copied before options.setup is replaced below, since the wrapper has to call the caller's own
  // hook. It is empty for tests that set none, hence the check before the call.
  auto user_setup = options.setup;
  // The caller's hook runs before the promise is fulfilled, so listeners and tasks it starts are
  // in place when drive begins. A promise can be fulfilled once, so this relies on the shell
  // calling setup a single time.
  options.setup = [&host_promise, user_setup](std::shared_ptr<ShellHost> host) {
    if (user_setup) user_setup(host);
    host_promise.set_value(host);
  };
  std::thread driver([&] {
    auto host = host_future.get();
    drive(host);
    // Reached also when drive returns early, because a return inside drive leaves just that
    // function. Without this call run_shell would go on and the join below would not be reached.
    host->exit_app(0);
  });
  // argv holds pointers to writable characters and ends with a null pointer, as for main, so the
  // name is a local array and not a string literal.
  char arg0[] = "quorvel-test";
  char* argv[] = {arg0, nullptr};
  const int code = run_shell(std::move(options), 1, argv);
  // The join comes before anything is asserted. drive writes into locals of the test by reference,
  // and the join both ends those writes and makes them visible to the checks that follow this
  // function.
  driver.join();
  EXPECT_EQ(code, 0);
}

// The page starts its whole scenario at once and reports each outcome under its own step name. The
// driver collects the steps by name, so their order of arrival does not matter, and the values are
// compared after the shell has ended.
TEST(DesktopShell, MainWindowOnTheAppSchemeTalksToTheProgramBothWays) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  // The page subscribes to test:pushed before it sends test_echo, whose handler emits that event,
  // and to page:said before it emits that one itself. Moving a listen below its trigger would let
  // the event come first. Both outcomes of a promise report the same step with a refused flag for
  // the refusal cases, so an unexpected success shows as a wrong value and not as a timeout.
  write_page(pages.path(), R"JS(
    const report = (step, data) => window.quorvel.invoke('report', Object.assign({ step }, data || {}));
    let evalRefused = false;
    try { eval('1 + 1'); } catch (e) { evalRefused = true; }
    report('loaded', { bridge: typeof window.quorvel, inlineRan: window.__inline_ran === true,
                       evalRefused, width: window.innerWidth, height: window.innerHeight });
    const unlisten = window.quorvel.listen('test:pushed', (payload) => report('event', { payload }));
    window.quorvel.listen('page:said', (payload) => report('page-event', { payload }));
    window.quorvel.invoke('test_echo', { a: 1, s: 'çğ' }).then(
      (v) => report('echo', { value: v }), (e) => report('echo-failed', { error: String(e) }));
    window.quorvel.invoke('no_such_command', {}).then(
      () => report('unknown', { refused: false }), (e) => report('unknown', { refused: true, error: e }));
    window.quorvel.invoke('test_fail', {}).then(
      () => report('fail', { refused: false }), (e) => report('fail', { refused: true, error: e }));
    // The program's message handler lives in the bridge's own script world: the page's
    // scripts cannot post to it past the bridge object.
    const handlers = window.webkit && window.webkit.messageHandlers;
    report('forged-answer', { handler: typeof (handlers && handlers.quorvel) });
    window.quorvel.invoke('test_forbidden', {}).then(
      () => report('forbidden', { refused: false }), (e) => report('forbidden', { refused: true, error: e }));
    window.quorvel.emit('page:said', { hello: 'world' });
  )JS");
  quorvel::testing::TempDir artifacts_tmp;
  const std::filesystem::path artifacts = std::filesystem::path(QUORVEL_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "desktop_bridge_page.png";
  // Removes the picture of an earlier run. The artifacts folder outlives the test, so without this
  // the existence check at the end could pass on an old file.
  std::filesystem::remove(shot);

  runtime::Runtime rt(2);
  Reports reports;
  std::vector<std::string> program_heard;
  std::mutex heard_mutex;
  ShellOptions options;
  options.app_id = "com.quorvel.test.shell";
  options.single_instance = false;
  options.test_pages_dir = pages.path().string();
  options.snapshot_file = shot.string();
  options.install_wake_lock_backend = false;
  std::atomic<bool> forbidden_reached_handler{false};
  // A returned text refuses the call, and the page receives it as the error. An empty result lets
  // the call go on to invoke. The rule also asks for a local origin, so a page wrongly judged
  // remote would pass through to the handler and set the flag that is checked below.
  options.check_access = [](const CommandCall& call) -> std::optional<std::string> {
    if (call.name == "test_forbidden" && call.origin.local) return "test_forbidden is not allowed here";
    return std::nullopt;
  };
  options.setup = [&](std::shared_ptr<ShellHost> host) {
    host->listen_event("page:said", [&](std::string payload) {
      std::lock_guard lock(heard_mutex);
      program_heard.push_back(payload);
    });
  };
  // Returning true means the command was taken, even if its answer comes later from another
  // thread. Returning false is how no_such_command and test_forbidden would end up as unknown
  // commands.
  options.invoke = [&](ShellHost& host, CommandCall call) {
    if (call.name == "report") {
      reports.add(call.args, call.origin);
      call.answer(nlohmann::json(nullptr));
      return true;
    }
    if (call.name == "test_echo") {
      // Answered from a runtime thread, as the program's commands are.
      auto args = call.args;
      auto answer = call.answer;
      // The arguments and the answer function are copied into the posted work because the call
      // itself is gone once this handler returns. Answering and emitting from a runtime thread
      // checks that both may be used away from the thread that runs the shell.
      boost::asio::post(rt.executor(), [&host, args, answer] {
        answer(nlohmann::json{{"echo", args}});
        host.emit_event("test:pushed", nlohmann::json{{"n", 7}});
      });
      return true;
    }
    if (call.name == "test_forbidden") forbidden_reached_handler.store(true);
    if (call.name == "test_fail") {
      // Answering with a failure rejects the page's promise with this very text. The command
      // counts as handled, so the text must not be replaced by the one for unknown commands.
      call.answer(fail("invalid args `x` for command `test_fail`: boom"));
      return true;
    }
    return false;
  };

  nlohmann::json loaded, echo, event, unknown, failed, forged, page_event, forbidden;
  CallOrigin origin;
  // Each wait ends after at most 20 seconds. A step that does not come leaves its JSON value null,
  // so the checks after the run have nothing to match.
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost> host) {
    EXPECT_TRUE(host->has_window("main"));
    EXPECT_FALSE(host->has_window("splash"));
    if (auto r = reports.wait_for("loaded")) {
      loaded = r->first;
      origin = r->second;
    }
    if (auto r = reports.wait_for("echo")) echo = r->first;
    if (auto r = reports.wait_for("event")) event = r->first;
    if (auto r = reports.wait_for("unknown")) unknown = r->first;
    if (auto r = reports.wait_for("fail")) failed = r->first;
    if (auto r = reports.wait_for("forged-answer")) forged = r->first;
    if (auto r = reports.wait_for("page-event")) page_event = r->first;
    if (auto r = reports.wait_for("forbidden")) forbidden = r->first;
    // Up to 100 pauses of 100 ms, about 10 seconds, for the picture. The wait stands before the
    // return from drive because the shell is told to exit right after it, and the window has to be
    // there to be captured.
    for (int i = 0; i < 100 && !std::filesystem::exists(shot); ++i) std::this_thread::sleep_for(100ms);
  });

  EXPECT_EQ(loaded.value("bridge", ""), "object");  // present before the page's first script
  EXPECT_TRUE(loaded.value("inlineRan", false));
  EXPECT_TRUE(loaded.value("evalRefused", false));  // the release policy reached the page
  // These are the page's inner width and height, so the page gets the full 435 x 860 of the main
  // window settings, with nothing taken off for a frame or a bar.
  EXPECT_EQ(loaded.value("width", 0), 435);
  EXPECT_EQ(loaded.value("height", 0), 860);
  EXPECT_EQ(origin.window_label, "main");
  EXPECT_EQ(origin.url, app_page_url("launcher.html"));
  EXPECT_TRUE(origin.local);
  // The handler wraps the arguments in an echo field, which is why they come back one level
  // deeper. The non-ASCII letters check that text survives the way out and back unchanged.
  EXPECT_EQ(echo["value"], nlohmann::json::parse(R"({"echo":{"a":1,"s":"çğ"}})"));
  EXPECT_EQ(event["payload"], nlohmann::json::parse(R"({"n":7})"));
  EXPECT_EQ(unknown["refused"], true);
  EXPECT_EQ(unknown["error"], "Command no_such_command not found");
  EXPECT_EQ(failed["error"], "invalid args `x` for command `test_fail`: boom");
  // The page's expression gives undefined in two cases: when the page has no messageHandlers at
  // all, and when that object is there without this handler. Either one means a page script has
  // nothing to post to.
  EXPECT_EQ(forged["handler"], "undefined");
  EXPECT_EQ(forbidden["error"], "test_forbidden is not allowed here");  // the access rules come first
  EXPECT_FALSE(forbidden_reached_handler.load());
  // An event emitted by the page comes back to the page's own listener. The block below checks
  // that the program's listener heard it too, exactly once, as compact JSON text.
  EXPECT_EQ(page_event["payload"], nlohmann::json::parse(R"({"hello":"world"})"));
  {
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(program_heard, std::vector<std::string>{R"({"hello":"world"})"});
  }
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  // file_size throws for a missing file, so the conditional turns that case into 0 and a normal
  // failed check. The 1000 bytes are a floor against an empty picture; its content is not
  // compared.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u);
}

// A real page with a manual clock: the reload happens in the web view, while the minutes of
// silence pass by moving the clock. The proof of a reload is that page.js runs again and sends a
// second loaded report.
TEST(DesktopShell, WatchdogReloadsASilentPage) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  write_page(pages.path(), R"JS(
    window.quorvel.invoke('report', { step: 'loaded' });
  )JS");
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<int> exit_code{-1};
  Reports reports;
  ShellOptions options = reporting_shell("com.quorvel.test.watchdog", pages, reports);
  options.setup = [&](std::shared_ptr<ShellHost> host) {
    runtime::spawn(rt.executor(),
                   run_frontend_watchdog(host, heartbeat, clock, [&](int c) { exit_code.store(c); }),
                   "watchdog");
  };
  bool first = false, reloaded = false, early = false;
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost>) {
    first = reports.wait_for("loaded").has_value();
    // The stamp is taken before the clock moves, so the silence equals the time advanced. After 60
    // s and seven steps of 15 s it is 165 s, under the threshold of 180 s. The next step makes it
    // exactly 180 s and brings the reload.
    heartbeat->store(static_cast<std::uint64_t>(clock->now_ms()));  // alive once, then silent
    // The clock may be moved once the watchdog sleeps on it; an advance made earlier would not be
    // counted against that sleep. If the sleeper does not show up, the return leaves the flags
    // false and the checks at the end fail.
    if (!clock->wait_for_sleepers(1)) return;
    clock->advance(60s);
    for (int i = 0; i < 7; ++i) {  // checks at 75 s .. 165 s of silence
      if (!clock->wait_for_sleepers(1)) return;
      clock->advance(15s);
    }
    // The absence of a reload can be shown just by waiting in real time, here for 1.5 s. The 2nd
    // loaded is asked for because the first one stays in the list.
    early = reports.wait_for("loaded", 1500ms, 2).has_value();  // no reload yet
    if (!clock->wait_for_sleepers(1)) return;
    clock->advance(15s);
    reloaded = reports.wait_for("loaded", 20s, 2).has_value();
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(early);
  EXPECT_TRUE(reloaded);
  // Still the starting value: one silent check leads to a reload, and the exit function belongs to
  // a later stage.
  EXPECT_EQ(exit_code.load(), -1);
}

TEST(DesktopShell, PolicyMediaRangesAndFrameMessages) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  std::string clip;
  // Byte i is the letter i % 26 from A, so a range can be read off its text. Bytes 2-5 are CDEF.
  // The last three are bytes 97 to 99, and 97 % 26 is 19, which gives TUV. A range from 500 starts
  // past the 100 bytes and must be refused with 416.
  for (int i = 0; i < 100; ++i) clip += static_cast<char>('A' + i % 26);
  std::ofstream(pages.path() / "clip.mp3", std::ios::binary) << clip;
  // Fetch errors are swallowed because a refused address and a port with no server look alike
  // there. The violation events tell them apart. The sandboxed frame has an opaque origin, the
  // plain one inherits the page's. The report waits 1.5 s so that the frames can load and their
  // messages and the violation events can arrive.
  write_page(pages.path(), R"JS(
    const report = (step, data) => window.quorvel.invoke('report', Object.assign({ step }, data || {}));
    const blocked = [];
    document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.effectiveDirective + ' ' + e.blockedURI));
    const messages = [];
    window.addEventListener('message', (e) => messages.push(String(e.data)));
    (async () => {
      const part = await fetch('/clip.mp3', { headers: { Range: 'bytes=2-5' } });
      const partText = await part.text();
      const whole = await fetch('/clip.mp3');
      const wholeText = await whole.text();
      const tail = await fetch('/clip.mp3', { headers: { Range: 'bytes=-3' } });
      const tailText = await tail.text();
      const beyond = await fetch('/clip.mp3', { headers: { Range: 'bytes=500-' } });
      let missing = 'failed';
      try { missing = (await fetch('/missing.js')).headers.get('Content-Type'); } catch (e) {}
      for (const url of ['http://127.0.0.1:1420/x', 'http://127.0.0.1:8765/x', 'https://example.org/']) {
        try { await fetch(url); } catch (e) {}
      }
      const obj = document.createElement('object');
      obj.data = '/clip.mp3';
      document.body.appendChild(obj);
      window.postMessage('own', '*');
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.srcdoc = "<script>parent.postMessage('foreign', '*');<\/script>";
      document.body.appendChild(frame);
      // The same frame without the sandbox has the page's own origin: its message counts.
      const sibling = document.createElement('iframe');
      sibling.srcdoc = "<script>parent.postMessage('sibling', '*');<\/script>";
      document.body.appendChild(sibling);
      setTimeout(() => report('done', {
        partStatus: part.status, partRange: part.headers.get('Content-Range'), partText,
        wholeStatus: whole.status, wholeLength: wholeText.length, acceptRanges: whole.headers.get('Accept-Ranges'),
        tailStatus: tail.status, tailText, beyondStatus: beyond.status, missing, blocked, messages,
        csp: document.querySelector('h1') ? 'ok' : 'none' }), 1500);
    })();
  )JS");
  Reports reports;
  ShellOptions options = reporting_shell("com.quorvel.test.policy", pages, reports);
  nlohmann::json done;
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost>) {
    if (auto r = reports.wait_for("done")) done = r->first;
  });
  // The whole report is printed with this first check, so a failure shows the values behind the
  // later ones too.
  EXPECT_EQ(done["partStatus"], 206) << done.dump();
  EXPECT_EQ(done["partRange"], "bytes 2-5/100");
  EXPECT_EQ(done["partText"], "CDEF");
  EXPECT_EQ(done["wholeStatus"], 200);
  EXPECT_EQ(done["wholeLength"], 100);
  EXPECT_EQ(done["acceptRanges"], "bytes");
  EXPECT_EQ(done["tailStatus"], 206);
  EXPECT_EQ(done["tailText"], "TUV");
  EXPECT_EQ(done["beyondStatus"], 416);
  // A path the interface lacks gets its main page (the asset table's last fallback).
  EXPECT_EQ(done["missing"].get<std::string>().rfind("text/html", 0), 0u) << done["missing"];
  std::string blocked = done["blocked"].dump();
  // The search stops at the port, so it matches whether the browser reports the full address or
  // just its origin.
  EXPECT_NE(blocked.find("connect-src http://127.0.0.1:1420"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("connect-src https://example.org"), std::string::npos) << blocked;
  // The policy allows this address, so no violation may name it. Whether a server answered on the
  // port makes no difference.
  EXPECT_EQ(blocked.find("8765"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("object-src"), std::string::npos) << blocked;
  // Both frames were allowed to load. This matters for the message check below: a frame blocked by
  // the policy would send nothing, and the missing text would then prove nothing about how
  // messages are filtered.
  EXPECT_EQ(blocked.find("frame-src"), std::string::npos) << blocked;
  auto messages = done["messages"].get<std::vector<std::string>>();
  // The two accepted messages have no fixed order, so they are sorted first. The exact comparison
  // then also shows that foreign, sent by the sandboxed frame, did not reach the page's listener.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"own", "sibling"}));
}

// The program ends with two windows open: the shell's end destroys each once, and a
// window's record, which its destruction removes, is not walked after it is gone.
TEST(DesktopShell, TheEndDestroysEveryOpenWindowOnce) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  write_page(pages.path(), "window.quorvel.invoke('report', { step: 'loaded' });");
  Reports reports;
  ShellOptions options = reporting_shell("com.quorvel.test.end", pages, reports);
  std::atomic<int> destroyed{0};
  bool opened = false;
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost> host) {
    if (!reports.wait_for("loaded")) return;
    // The callback writes to this local by reference, and the get below keeps it in scope until
    // the callback has run. It also holds the exit back until the second window is open, so that
    // the shell really ends with two.
    std::promise<Status> done;
    WebWindowOptions second;
    second.label = "second";
    second.url = app_page_url("launcher.html");
    second.title = "second";
    second.width = 300;
    second.height = 200;
    second.on_destroyed = [&destroyed] { ++destroyed; };
    host->open_web_window(std::move(second), [&done](Status s) { done.set_value(std::move(s)); });
    opened = done.get_future().get().ok();
  });
  EXPECT_TRUE(opened);
  // The test does not close the second window itself, so the one count comes from the shell's end.
  // The opened flag is checked first because a window that failed to open would also leave a wrong
  // count here.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(DesktopShell, TheProgramsWindowsCarryItsBuiltInIcon) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  write_page(pages.path(), "window.quorvel.invoke('report', { step: 'loaded' });");
  Reports reports;
  ShellOptions options = reporting_shell("com.quorvel.test.icon", pages, reports);
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost>) { (void)reports.wait_for("loaded"); });
  // The default icon of every window the shell opened: the one image built into the program.
  GList* icons = gtk_window_get_default_icon_list();
  // Exactly one image is required before the first link is read. GTK hands over the list but keeps
  // its images, so g_list_free at the end frees the links and the pixbuf is not released.
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = static_cast<GdkPixbuf*>(icons->data);
  const WindowIcon& icon = default_window_icon();
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(icon.width));
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(icon.height));
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The pixel memory is compared as one run of bytes, in the order red, green, blue, alpha. That
  // fits rows without padding, with four bytes a pixel and the next row right after the last.
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), pixels));
  g_list_free(icons);
}

TEST(DesktopShell, RemoteServerPanelShapesTheRealWindow) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  // The size function is put on window so that the driver can call it later through eval_script
  // with a step name of its own choice. A new name for each reading keeps the later sizes apart
  // from the first.
  write_page(pages.path(), R"JS(
    window.reportSize = (step) => window.quorvel.invoke('report', { step, w: window.innerWidth, h: window.innerHeight });
    window.reportSize('loaded');
  )JS");
  runtime::Runtime rt(2);
  Reports reports;
  ShellOptions options = reporting_shell("com.quorvel.test.modes", pages, reports);
  nlohmann::json loaded, panel, tall;
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost> host) {
    if (auto r = reports.wait_for("loaded")) loaded = r->first;
    // Runs on the driver thread, which may block here: the shell's own thread stays free to carry
    // out the window requests that the mode change sends.
    rt.block_on(apply_window_mode(host, true, false, runtime::system_clock()));
    // A window manager applies a new size after the request has been made. Reading the page's size
    // at once could still give the old one, so the test leaves half a second first.
    std::this_thread::sleep_for(500ms);
    host->eval_script("main", "window.reportSize('panel');");
    if (auto r = reports.wait_for("panel")) panel = r->first;
    // No choice about the assets gives the tall layout, 400 x 750, where false gave the short one,
    // 400 x 168.
    rt.block_on(apply_window_mode(host, true, std::nullopt, runtime::system_clock()));
    std::this_thread::sleep_for(500ms);
    host->eval_script("main", "window.reportSize('tall');");
    if (auto r = reports.wait_for("tall")) tall = r->first;
  });
  // The mode flag is global to the process and the calls above switched it on. It is put back so
  // that later tests do not start in the panel mode.
  VDS_WINDOW_MODE.store(false);
  EXPECT_EQ(loaded["w"], 435);
  EXPECT_EQ(loaded["h"], 860);
  EXPECT_EQ(panel["w"], 400) << panel.dump();
  EXPECT_EQ(panel["h"], 168) << panel.dump();
  EXPECT_EQ(tall["w"], 400) << tall.dump();
  EXPECT_EQ(tall["h"], 750) << tall.dump();
}

// A launch context of a machine that has been set up before: no first-run set-up, no saved
// sign-in, no core.
runtime::Task<nlohmann::json> settled_launch_context(ShellHost&) {
  // Completes without waiting and does not use the host. With neither a first run nor a saved
  // token the launcher has no other way than its sign-in form, which is the screen the test waits
  // for.
  co_return nlohmann::json{{"fromTray", false}, {"localRunning", false}, {"userCode", nullptr},
                           {"hostType", "LOCAL"}, {"isPostUpdate", false}, {"isFirstRun", false},
                           {"savedTokenData", nullptr}};
}

TEST(DesktopShell, TheEmbeddedLauncherReachesItsSignInThroughTheDispatcher) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  runtime::Runtime rt(2);
  set_command_executor(rt.executor());
  auto http = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(http);
  auto state = make_app_state(std::make_shared<DesktopExchangeClient>(),
                              std::make_shared<EmailService>(), http.value());
  AppCommandDeps app_deps;
  // Replaces the part that would look at the real machine, so the launcher's path to the sign-in
  // form does not depend on where the test runs.
  app_deps.resolve_launch_context = settled_launch_context;
  register_app_commands(std::move(app_deps));
  Reports reports;
  std::mutex seen_mutex;
  std::set<std::string> called;
  std::vector<std::string> refused;
  ShellOptions options;
  options.app_id = "com.quorvel.test.launcher";
  options.single_instance = false;
  const std::filesystem::path artifacts = std::filesystem::path(QUORVEL_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "desktop_main.png";
  std::filesystem::remove(shot);
  options.snapshot_file = shot.string();
  options.install_wake_lock_backend = false;
  // The real access rules are applied here, with the test's own report let through first. Names
  // that begin with plugin: go to the plugin rules, the rest to the program rules. A refusal is
  // recorded with the command's name as well as returned, so the last check can list it.
  options.check_access = [&](const CommandCall& call) -> std::optional<std::string> {
    if (call.name == "report") return std::nullopt;  // the test's own probe of the page
    Status allowed = call.name.rfind("plugin:", 0) == 0 ? check_plugin_command(call.name, call.origin)
                                                        : check_program_command(call.name, call.origin);
    if (!allowed) {
      std::lock_guard lock(seen_mutex);
      refused.push_back(call.name + ": " + allowed.error());
      return allowed.error();
    }
    return std::nullopt;
  };
  // The name is noted before the dispatcher runs, so a command counts as called whatever its
  // answer. The lock ends with its block and is not held while the real handler works.
  options.invoke = [&](ShellHost& host, CommandCall call) {
    if (call.name == "report") {
      reports.add(call.args, call.origin);
      call.answer(nlohmann::json(nullptr));
      return true;
    }
    {
      std::lock_guard lock(seen_mutex);
      called.insert(call.name);
    }
    return invoke_handler(host, state, std::move(call));
  };
  // Builds a script that reports the page's state under the given step. Missing elements give an
  // empty text or false instead of an error, so a report can be sent while the splash is still
  // showing.
  auto read_page = [](const std::string& step) {
    return "(() => { const el = (id) => document.querySelector('[data-testid=\"' + id + '\"]'); "
           "const screen = document.querySelector('[data-testid^=\"screen-\"]'); "
           "window.quorvel.invoke('report', { step: '" + step + "', "
           "screen: screen ? screen.getAttribute('data-testid') : '', "
           "version: el('version-badge') ? el('version-badge').textContent : '', "
           "submit: el('signin-submit') ? !el('signin-submit').disabled : false, "
           "theme: document.documentElement.dataset.theme || '', "
           "hooks: typeof window.handleForceReturnToLogin + ' ' + typeof window.handleLaunchedFromTray "
           "+ ' ' + typeof window.openSafeUninstallModal }); })();";
  };
  nlohmann::json page;
  run_with_driver(std::move(options), [&](std::shared_ptr<ShellHost> host) {
    // The splash plays first; the sign-in form follows it.
    for (int i = 0; i < 150; ++i) {
      // A new name for each round. Reports are kept, so a fixed name would return the first
      // round's answer again and again, and the sign-in form would not be noticed.
      const std::string step = "page" + std::to_string(i);
      host->eval_script("main", read_page(step));
      auto r = reports.wait_for(step, 500ms);
      // Both conditions are needed: the sign-in screen is shown and its button can be pressed. The
      // 150 rounds take about 15 s when the page answers at once and up to about 90 s when no
      // answer comes.
      if (r && r->first.value("screen", "") == "screen-signin" && r->first.value("submit", false)) {
        page = r->first;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(shot); ++i) std::this_thread::sleep_for(100ms);
  });
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u) << shot;
  EXPECT_EQ(page.value("screen", ""), "screen-signin") << page.dump();
  // The version comes from the program through the dispatcher.
  EXPECT_EQ(page.value("version", ""), "v. " + std::string(kAppVersion) + " \U0001F4DC") << page.dump();
  EXPECT_EQ(page.value("theme", ""), "dark");
  // The program calls such hooks through scripts that first test whether they exist, as the second
  // start does with openSafeUninstallModal. A missing hook would thus be passed over without an
  // error, so its presence is checked here.
  EXPECT_EQ(page.value("hooks", ""), "function function function");
  std::lock_guard lock(seen_mutex);
  // These are the calls the launcher must have made by the time the form is ready. Further
  // commands may appear in the set without failing the test.
  for (const char* name : {"ui_heartbeat", "enable_wake_lock", "is_uninstall_preflight_mode", "get_app_version",
                           "get_launcher_launch_context", "check_app_version_status"}) {
    EXPECT_TRUE(called.count(name)) << name;
  }
  // Every command the launcher sends on its own origin is one the access rules grant it.
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
}

TEST(DesktopShell, OnlyTheProgramsSchemeInMainIsLocal) {
  struct Case {
    std::string label;
    std::string url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"main", "quorvel://localhost/index.html", true},
      {"main", "quorvel://localhost/", true},
      {"news_browser", "quorvel://localhost/index.html", false},
      {"main", "https://quorvel.com/index.html", false},
      {"main", "quorvel://localhost.evil/x", false},
      {"main", "quorvel://localhost", false},
      {"main", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_origin(c.label, c.url), c.local) << c.label << " " << c.url;

  // A bridge call is judged by the document that sent it, not by what the view shows.
  const std::string app = app_origin();
  const std::string page = app_page_url("launcher.html");
  const std::string remote = "http://127.0.0.1:9";
  // One call's sender and the view it came from. The frame is given as its document address, its
  // origin, whether it is the top one, and the origins of the frames above it; view is the address
  // the window shows.
  struct FrameCase {
    const char* what;
    std::string label;
    SendingFrame frame;
    std::string view;
    bool local;
  };
  // A local call needs several things to agree: the window main, the program's origin for the
  // sender and for the frames above it, and a view on the program's page. The sandboxed frame has
  // a program address but the origin null, and fails. The top flag must also fit the list: a top
  // frame with a parent, or an inner frame without one, is refused.
  const std::vector<FrameCase> frames = {
      {"the program's page at the top of main", "main", {page, app, true, {}}, page, true},
      {"a frame of the program's origin in its page", "main", {"about:srcdoc", app, false, {app}}, page, true},
      {"a sandboxed frame at a program address", "main", {app + "/frame.html", "null", false, {app}}, page, false},
      {"a remote frame in the program's page", "main", {remote + "/f.html", remote, false, {app}}, page, false},
      {"the program's page framed by a remote page", "main", {page, app, false, {remote}}, remote + "/", false},
      {"a remote page at the top of main", "main", {remote + "/r.html", remote, true, {}}, remote + "/r.html", false},
      {"a remote page while the view already names the program's", "main", {remote + "/r.html", remote, true, {}},
       page, false},
      {"the program's page while the view names a remote one", "main", {page, app, true, {}}, remote + "/r.html",
       false},
      {"the program's page in another window", "news_browser", {page, app, true, {}}, page, false},
      {"a top frame that names a frame above it", "main", {page, app, true, {app}}, page, false},
      {"a frame that names none above it", "main", {page, app, false, {}}, page, false},
  };
  for (const auto& c : frames) EXPECT_EQ(is_local_frame(c.label, c.frame, c.view), c.local) << c.what;
}

}  // namespace desktop_shell_xvfb_test
}  // namespace quorvel::desktop
