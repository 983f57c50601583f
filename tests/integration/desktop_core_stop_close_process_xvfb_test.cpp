// The main window closed while the desktop program stops its local core, as real processes on
// a virtual display: the real quorvel from a program folder with the real quorvel-core beside
// it. The core refuses the program's secret, so its interface cannot stop it and it keeps
// answering: the stop ends it by signal after its rounds. The page asks for the stop; the
// window manager's close (WM_DELETE_WINDOW) comes while the stop is under way. The program
// still ends with 0, and the core the user asked to stop does not outlive it.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/core_link_support.hpp"
#include "platform/core_process.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"

// Last: Xlib's macros (Status, Bool, None) would change the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::testing {
namespace desktop_core_stop_close_process_xvfb_test {

using namespace core_link_rig;

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// The mapped top-level windows of the process, as the X server has them.
std::vector<Window> windows_of(Display* display, pid_t pid) {
  std::vector<Window> out;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data && items == 1 && format == 32) {
      if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) out.push_back(children[i]);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return out;
}

// What a window manager sends when the user closes a window.
void send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class DesktopCloseDuringCoreStop : public CoreLinkRig {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
    CoreLinkRig::SetUp();
    place_program(built_program("src/bin/desktop/quorvel"), app_ / "quorvel");
  }

  ProcessOptions desktop_options() {
    fs::create_directories(pages_.path());
    std::ofstream(pages_.path() / "launcher.html", std::ios::trunc)
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
           "<body><h1>QUORVEL</h1><script src=\"/page.js\"></script></body></html>";
    std::ofstream(pages_.path() / "page.js", std::ios::trunc)
        << "console.log('PAGE READY ' + typeof window.quorvel);\n"
           "window.quorvel.invoke('stop_local_service', {userCode: '"
        << kUser << "'}).then((a) => console.log('STOP ANSWER ' + JSON.stringify(a)));\n";
    ProcessOptions o;
    o.inherit_env = true;
    o.env = env();
    for (const auto& [name, value] : data_env(data_)) o.env[name] = value;
    o.env["QUORVEL_DESKTOP_TEST_PAGES"] = pages_.path().string();
    o.unset = {"INVOCATION_ID", "IS_SYSTEMD_SERVICE", "API_URL"};
    o.cwd = work_.string();
    o.timeout = 120s;
    return o;
  }

  TempDir pages_;
};

TEST_F(DesktopCloseDuringCoreStop, TheCloseFinishesTheStopBeforeTheProgramEnds) {
  // This user's core, which its own interface cannot stop (it refuses the program's secret).
  auto core = start_core(kUser, kDevice, {"--paper"}, {{"CORE_IPC_SECRET", "a-secret-from-an-older-install-0123456789"}});
  ASSERT_EQ(core_answer(port_)->status, 401);

  ChildProcess app((app_ / "quorvel").string(), desktop_options());
  ASSERT_TRUE(app.wait_for_error_output("PAGE READY object", 60s)) << app.err_so_far();
  ASSERT_TRUE(app.wait_for_error_output("[stop_local_service] Stopping local core engine", 60s)) << app.err_so_far();
  // The stop is under way: it has not ended the core yet (it is still asking it to stop).
  ASSERT_EQ(app.err_so_far().find("STOP ANSWER"), std::string::npos) << app.err_so_far();
  ASSERT_FALSE(platform::process_ended(core->pid()));

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<Window> windows;
  ASSERT_TRUE(eventually([&] {
    windows = windows_of(display, app.pid());
    return !windows.empty();
  }, 30s));
  for (Window w : windows) send_close(display, w);
  XCloseDisplay(display);

  ProcessResult r = app.wait(120s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The core the user asked to stop is gone once the program has ended.
  EXPECT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }, 10s)) << r.err;
  EXPECT_TRUE(cores_on(port_).empty());
}

}  // namespace desktop_core_stop_close_process_xvfb_test
}  // namespace quorvel::testing
