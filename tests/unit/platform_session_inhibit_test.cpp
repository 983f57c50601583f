// The sleep inhibitor as the session offers it, against real D-Bus: private bus daemons
// (dbus-daemon) stand for the system and the session bus, and on them a logind and a screen
// saver of this test own their names and record what they are asked. What the desktop asks,
// which way it takes, how it lets go, and what it says when nothing answers.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_inhibit.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bus daemon of its own on a socket in the test's folder.
class BusDaemon {
 public:
  explicit BusDaemon(const fs::path& socket) {
    ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket.string()};
    daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon", o);
    if (daemon_->wait_for_output("\n", 20s)) {
      address_ = daemon_->out_so_far();
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
  }
  ~BusDaemon() {
    daemon_->send_signal(SIGTERM);
    daemon_->wait(10s);
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// One call a stand-in service took: its method and its arguments as GVariant text.
struct Call {
  std::string method;
  std::string args;
};

// A service on a bus: owns `name`, serves one interface at `path` on a thread of its own.
// logind's Inhibit answers a pipe's write end (the test keeps the read end, which sees the
// end of input once every copy of the write end is closed); the screen saver's Inhibit
// answers the cookie 42.
class StandInService {
 public:
  StandInService(std::string address, std::string name, std::string path, std::string xml)
      : address_(std::move(address)), name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait_for(lock, 20s, [this] { return ready_; });
  }
  ~StandInService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  bool ready() const { return owned_; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The read end of the last lock handed out has reached its end of input (the lock is let go).
  bool lock_released() const {
    if (read_end_ < 0) return false;
    pollfd p{read_end_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c = 0;
    return ::read(read_end_, &c, 1) == 0;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInService*>(data);
    gchar* text = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(Call{method, text});
    }
    g_free(text);
    const std::string m = method;
    if (m == "Inhibit" && self->name_ == "org.freedesktop.login1") {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
      }
      GUnixFDList* list = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(list, fds[1], nullptr);  // appends a copy
      ::close(fds[1]);
      if (self->read_end_ >= 0) ::close(self->read_end_);
      self->read_end_ = fds[0];
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
      g_object_unref(list);
    } else if (m == "Inhibit") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &err);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml_.c_str(), &err) : nullptr;
    if (node) {
      static const GDBusInterfaceVTable vtable = {&StandInService::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &err);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    g_clear_error(&err);
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_, name_, path_, xml_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
  int read_end_ = -1;
};

constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kScreenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

class SessionInhibit : public ::testing::Test {
 protected:
  void TearDown() override { platform::release_sleep_inhibitor(); }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SessionInhibit, WithNoBusAtAllTheErrorNamesBothWaysAndWhyTheyFailed) {
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string());
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-session-bus").string());
  Status held = platform::hold_sleep_inhibitor();
  ASSERT_FALSE(held);
  const std::string& error = held.error();
  EXPECT_EQ(error.rfind("logind Inhibit failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("; org.freedesktop.ScreenSaver.Inhibit failed: "), std::string::npos) << error;
  // Each way with a cause of its own.
  const std::size_t split = error.find("; org.freedesktop.ScreenSaver.Inhibit failed: ");
  EXPECT_GT(split, std::string("logind Inhibit failed: ").size()) << error;
  EXPECT_LT(split + std::string("; org.freedesktop.ScreenSaver.Inhibit failed: ").size(), error.size()) << error;
  EXPECT_EQ(platform::sleep_inhibitor_holder(), "");
}

TEST_F(SessionInhibit, LogindsLockIsAskedForSleepAndIdleAndHeldUntilLetGo) {
  BusDaemon system(dir_ / "system.sock");
  ASSERT_FALSE(system.address().empty());
  StandInService logind(system.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml);
  ASSERT_TRUE(logind.ready());
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", system.address());
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-session-bus").string());

  ASSERT_TRUE(platform::hold_sleep_inhibitor());
  EXPECT_EQ(platform::sleep_inhibitor_holder(), "logind");
  // Held: a second ask asks nothing more.
  ASSERT_TRUE(platform::hold_sleep_inhibitor());
  const std::vector<Call> calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Inhibit");
  EXPECT_EQ(calls[0].args, "('sleep:idle', 'Quorvel', 'Trading engine is running', 'block')");
  EXPECT_FALSE(logind.lock_released());

  platform::release_sleep_inhibitor();
  EXPECT_TRUE(eventually([&] { return logind.lock_released(); }, 10s));
  EXPECT_EQ(platform::sleep_inhibitor_holder(), "");
}

TEST_F(SessionInhibit, WithoutLogindTheScreenSaverIsAskedAndToldWhenItEnds) {
  BusDaemon system(dir_ / "system.sock");
  BusDaemon session(dir_ / "session.sock");
  ASSERT_FALSE(system.address().empty());
  ASSERT_FALSE(session.address().empty());
  StandInService saver(session.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       kScreenSaverXml);
  ASSERT_TRUE(saver.ready());
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", system.address());  // a bus on which no logind runs
  env_.set("DBUS_SESSION_BUS_ADDRESS", session.address());

  ASSERT_TRUE(platform::hold_sleep_inhibitor());
  EXPECT_EQ(platform::sleep_inhibitor_holder(), "screensaver");
  platform::release_sleep_inhibitor();
  EXPECT_EQ(platform::sleep_inhibitor_holder(), "");
  const std::vector<Call> calls = saver.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Inhibit");
  EXPECT_EQ(calls[0].args, "('Quorvel', 'Trading engine is running')");
  EXPECT_EQ(calls[1].method, "UnInhibit");
  EXPECT_EQ(calls[1].args, "(42,)");

  // Both buses there, neither service: each refusal is named with the bus's own words.
  Status refused = [&] {
    BusDaemon empty_session(dir_ / "empty-session.sock");
    env_.set("DBUS_SESSION_BUS_ADDRESS", empty_session.address());
    return platform::hold_sleep_inhibitor();
  }();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("logind Inhibit failed: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("org.freedesktop.login1"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("org.freedesktop.ScreenSaver.Inhibit failed: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("org.freedesktop.ScreenSaver was not provided"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quorvel::testing
