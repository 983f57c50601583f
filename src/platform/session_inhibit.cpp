#include "platform/session_inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel::platform {
namespace {

constexpr gint kCallLimitMs = 5000;

struct Held {
  std::mutex mutex;
  int logind_fd = -1;                     // logind's lock: held while open
  GDBusConnection* screensaver = nullptr;  // the screen saver's inhibit lives with its connection
  std::uint32_t cookie = 0;
};

Held& held() {
  static Held h;
  return h;
}

std::string take(GError*& err) {
  std::string text = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

// A private connection to the bus (never the process-wide one, whose address is fixed at
// its first use), or the reason there is none.
GDBusConnection* connect(GBusType bus, std::string& why) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &err);
  if (!address) {
    why = take(err);
    return nullptr;
  }
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
  g_free(address);
  if (!connection) why = take(err);
  return connection;
}

// logind's inhibitor lock: its descriptor, or -1 and why.
int inhibit_with_logind(std::string& why) {
  GDBusConnection* bus = connect(G_BUS_TYPE_SYSTEM, why);
  if (!bus) return -1;
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  const std::string who(kInhibitWho), reason(kInhibitWhy);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", who.c_str(), reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (!reply) {
    why = take(err);
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds && index >= 0) fd = g_unix_fd_list_get(fds, index, &err);  // a close-on-exec copy
    if (fd < 0) why = err ? take(err) : std::string("the answer carried no descriptor");
  }
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

// The screen saver's cookie on its connection, or none and why.
bool inhibit_with_screensaver(Held& h, std::string& why) {
  GDBusConnection* bus = connect(G_BUS_TYPE_SESSION, why);
  if (!bus) return false;
  GError* err = nullptr;
  const std::string who(kInhibitWho), reason(kInhibitWhy);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit",
      g_variant_new("(ss)", who.c_str(), reason.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallLimitMs, nullptr, &err);
  if (!reply) {
    why = take(err);
    g_object_unref(bus);
    return false;
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  h.screensaver = bus;
  h.cookie = cookie;
  return true;
}

}  // namespace

Status hold_sleep_inhibitor() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (h.logind_fd >= 0 || h.screensaver) return {};
  std::string logind_why;
  h.logind_fd = inhibit_with_logind(logind_why);
  if (h.logind_fd >= 0) return {};
  std::string screensaver_why;
  if (inhibit_with_screensaver(h, screensaver_why)) return {};
  return fail("logind Inhibit failed: " + logind_why + "; org.freedesktop.ScreenSaver.Inhibit failed: " +
              screensaver_why);
}

void release_sleep_inhibitor() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (h.logind_fd >= 0) {
    ::close(h.logind_fd);
    h.logind_fd = -1;
  }
  if (h.screensaver) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(h.screensaver, "org.freedesktop.ScreenSaver",
                                                  "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                  "UnInhibit", g_variant_new("(u)", h.cookie), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
    if (reply) g_variant_unref(reply);
    g_clear_error(&err);
    // Closing the connection ends its inhibit too, where the call did not get through.
    g_dbus_connection_close_sync(h.screensaver, nullptr, nullptr);
    g_object_unref(h.screensaver);
    h.screensaver = nullptr;
    h.cookie = 0;
  }
}

std::string_view sleep_inhibitor_holder() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (h.logind_fd >= 0) return "logind";
  if (h.screensaver) return "screensaver";
  return "";
}

}  // namespace quorvel::platform
