// The tray's window search on a real X server (Xvfb): the test plays the window manager. It
// lists windows with titles and process ids the way a manager does, and reads the requests
// the tray sends it: the mobile web app's window is found by its title but never among the
// desktop program's own windows, a raise asks for the window's activation, a close asks the
// manager to close exactly that window.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_tray/tray_x11.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace quorvel::core_tray {
namespace {

using namespace std::chrono_literals;

// An X server of its own for the test, on the display number it picks.
class Xvfb {
 public:
  Xvfb() {
    testing::ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    server_ = std::make_unique<testing::ChildProcess>("/usr/bin/Xvfb", options);
    testing::eventually([&] { return server_->out_so_far().find('\n') != std::string::npos; }, 20s);
    const std::string out = server_->out_so_far();
    display_ = ":" + out.substr(0, out.find('\n'));
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<testing::ChildProcess> server_;
  std::string display_;
};

// The test's own connection, acting as the window manager.
class Manager {
 public:
  explicit Manager(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~Manager() { xcb_disconnect(connection_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t out = reply->atom;
    std::free(reply);
    return out;
  }

  // A window with a UTF-8 title and a process id.
  xcb_window_t window(const std::string& title, uint32_t pid) {
    const xcb_window_t id = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_flush(connection_);
    return id;
  }

  void list(const std::vector<xcb_window_t>& windows) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW,
                        32, windows.size(), windows.data());
    xcb_flush(connection_);
  }

  // The next request sent to the manager: its name and window.
  std::optional<std::pair<xcb_atom_t, xcb_window_t>> next_request() {
    std::optional<std::pair<xcb_atom_t, xcb_window_t>> out;
    testing::eventually([&] {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && !out) {
          auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
          out.emplace(message->type, message->window);
        }
        std::free(event);
      }
      return out.has_value();
    }, 5s);
    return out;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

class TrayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("DISPLAY");
    saved_display_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }
  void TearDown() override {
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  Xvfb xvfb_;
  std::optional<std::string> saved_display_;
};

TEST_F(TrayX11, TheWebAppWindowIsFoundRaisedAndClosedButNeverOneOfTheDesktopPrograms) {
  Manager manager(xvfb_.display());
  constexpr uint32_t kDesktop = 555;
  const xcb_window_t desktop_panel = manager.window("Quormob Control Panel", kDesktop);
  const xcb_window_t desktop_main = manager.window("QUORVEL", kDesktop);
  const xcb_window_t browser_app = manager.window("m.quorvel.com - QUORVEL Mobile", 777);
  const xcb_window_t other = manager.window("Terminal", 888);
  manager.list({desktop_panel, other, desktop_main, browser_app});

  auto windows = x11_window_system();
  EXPECT_TRUE(windows->webapp_window_open(kDesktop));
  EXPECT_TRUE(windows->webapp_window_open(std::nullopt));

  ASSERT_TRUE(windows->close_webapp_window(kDesktop));
  EXPECT_EQ(manager.next_request(), std::make_pair(manager.atom("_NET_CLOSE_WINDOW"), browser_app));

  ASSERT_TRUE(windows->raise_webapp_window(std::nullopt));  // no desktop program: the first by title
  EXPECT_EQ(manager.next_request(), std::make_pair(manager.atom("_NET_ACTIVE_WINDOW"), desktop_panel));

  ASSERT_TRUE(windows->raise_process_window(kDesktop));
  EXPECT_EQ(manager.next_request(), std::make_pair(manager.atom("_NET_ACTIVE_WINDOW"), desktop_panel));
  EXPECT_FALSE(windows->raise_process_window(999));

  manager.list({desktop_panel, other});
  EXPECT_FALSE(windows->webapp_window_open(kDesktop));
  EXPECT_FALSE(windows->raise_webapp_window(kDesktop));
  EXPECT_FALSE(windows->close_webapp_window(kDesktop));
}

TEST(TrayWindowTitles, TitlesThatNameTheMobileWebApp) {
  struct Case {
    std::string title;
    bool webapp;
  };
  const std::vector<Case> cases = {
      {"QUORVEL Mobile", true},       {"quorvel remote - Chromium", true}, {"QuorMob", true},
      {"https://M.QUORVEL.COM/?lang=TR", true}, {"QUORVEL", false},       {"Quorvel Launcher", false},
      {"mobile quorvel", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_webapp_title(c.title), c.webapp) << c.title;
}

}  // namespace
}  // namespace quorvel::core_tray
