#include "core_tray/tray_x11.hpp"

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "settings.hpp"

namespace quorvel::core_tray {

namespace {

// The libxcb entry points used here (the types come from its header; nothing links it).
struct Xcb {
  xcb_connection_t* (*connect)(const char*, int*) = nullptr;
  int (*connection_has_error)(xcb_connection_t*) = nullptr;
  void (*disconnect)(xcb_connection_t*) = nullptr;
  const xcb_setup_t* (*get_setup)(xcb_connection_t*) = nullptr;
  xcb_screen_iterator_t (*setup_roots_iterator)(const xcb_setup_t*) = nullptr;
  xcb_intern_atom_cookie_t (*intern_atom)(xcb_connection_t*, uint8_t, uint16_t, const char*) = nullptr;
  xcb_intern_atom_reply_t* (*intern_atom_reply)(xcb_connection_t*, xcb_intern_atom_cookie_t, xcb_generic_error_t**) =
      nullptr;
  xcb_get_property_cookie_t (*get_property)(xcb_connection_t*, uint8_t, xcb_window_t, xcb_atom_t, xcb_atom_t, uint32_t,
                                            uint32_t) = nullptr;
  xcb_get_property_reply_t* (*get_property_reply)(xcb_connection_t*, xcb_get_property_cookie_t,
                                                  xcb_generic_error_t**) = nullptr;
  void* (*get_property_value)(const xcb_get_property_reply_t*) = nullptr;
  int (*get_property_value_length)(const xcb_get_property_reply_t*) = nullptr;
  xcb_void_cookie_t (*send_event)(xcb_connection_t*, uint8_t, xcb_window_t, uint32_t, const char*) = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

const Xcb* load_xcb() {
  static const std::optional<Xcb> loaded = []() -> std::optional<Xcb> {
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    Xcb x;
    const bool all = find(library, "xcb_connect", x.connect) &&
                     find(library, "xcb_connection_has_error", x.connection_has_error) &&
                     find(library, "xcb_disconnect", x.disconnect) && find(library, "xcb_get_setup", x.get_setup) &&
                     find(library, "xcb_setup_roots_iterator", x.setup_roots_iterator) &&
                     find(library, "xcb_intern_atom", x.intern_atom) &&
                     find(library, "xcb_intern_atom_reply", x.intern_atom_reply) &&
                     find(library, "xcb_get_property", x.get_property) &&
                     find(library, "xcb_get_property_reply", x.get_property_reply) &&
                     find(library, "xcb_get_property_value", x.get_property_value) &&
                     find(library, "xcb_get_property_value_length", x.get_property_value_length) &&
                     find(library, "xcb_send_event", x.send_event);
    if (!all) return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

std::string lower_ascii_title(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One connection for one operation; errors of single requests come back as empty replies.
class Session {
 public:
  explicit Session(const Xcb& x) : x_(x) {
    int screen_number = 0;
    connection_ = x_.connect(nullptr, &screen_number);
    if (!connection_ || x_.connection_has_error(connection_)) return;
    xcb_screen_iterator_t it = x_.setup_roots_iterator(x_.get_setup(connection_));
    for (int i = 0; i < screen_number && it.rem; ++i) {
      ++it.data;
      --it.rem;
    }
    if (it.rem && it.data) root_ = it.data->root;
  }
  ~Session() {
    if (connection_) x_.disconnect(connection_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return root_ != 0; }

  xcb_atom_t atom(const char* name) {
    auto cookie = x_.intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = x_.intern_atom_reply(connection_, cookie, nullptr);
    if (!reply) return 0;
    const xcb_atom_t out = reply->atom;
    std::free(reply);
    return out;
  }

  // The property's raw bytes and its element format (8, 16, 32), or none.
  std::optional<std::pair<std::string, int>> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    if (name == 0) return std::nullopt;
    auto cookie = x_.get_property(connection_, 0, window, name, type, 0, 1u << 16);
    xcb_get_property_reply_t* reply = x_.get_property_reply(connection_, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::pair<std::string, int>> out;
    if (reply->type != 0) {
      const int length = x_.get_property_value_length(reply);
      const auto* bytes = static_cast<const char*>(x_.get_property_value(reply));
      out.emplace(std::string(bytes, bytes + length), reply->format);
    }
    std::free(reply);
    return out;
  }

  // The windows the window manager lists, oldest first.
  std::vector<xcb_window_t> client_list() {
    std::vector<xcb_window_t> out;
    auto raw = property(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!raw || raw->second != 32) return out;
    out.resize(raw->first.size() / 4);
    std::memcpy(out.data(), raw->first.data(), out.size() * 4);
    return out;
  }

  std::string title(xcb_window_t window) {
    if (auto utf8 = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")); utf8 && !utf8->first.empty()) {
      return utf8->first;
    }
    auto plain = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    return plain ? plain->first : std::string();
  }

  std::optional<std::uint32_t> pid(xcb_window_t window) {
    auto raw = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!raw || raw->second != 32 || raw->first.size() < 4) return std::nullopt;
    std::uint32_t out = 0;
    std::memcpy(&out, raw->first.data(), 4);
    return out;
  }

  // A request to the window manager about window, with its first two data words.
  void ask_window_manager(xcb_window_t window, const char* request, std::uint32_t word0, std::uint32_t word1) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(request);
    event.data.data32[0] = word0;
    event.data.data32[1] = word1;
    x_.send_event(connection_, 0, root_,
                  XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                  reinterpret_cast<const char*>(&event));
    // One round trip: the server has taken the request before the connection closes.
    (void)atom(request);
  }

  std::optional<xcb_window_t> first_webapp_window(std::optional<std::uint32_t> desktop_pid) {
    for (xcb_window_t window : client_list()) {
      const std::string name = title(window);
      if (name.empty() || !is_webapp_title(name)) continue;
      // The desktop program's own windows are passed over.
      if (desktop_pid && pid(window) == desktop_pid) continue;
      return window;
    }
    return std::nullopt;
  }

 private:
  const Xcb& x_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

// Source indication of the requests: a pager or tray (2). No time stamp: now (0).
constexpr std::uint32_t kFromPager = 2;
constexpr std::uint32_t kNow = 0;

class X11Windows final : public TrayWindows {
 public:
  explicit X11Windows(const Xcb& x) : x_(x) {}

  bool webapp_window_open(std::optional<std::uint32_t> desktop_pid) override {
    Session session(x_);
    return session.ok() && session.first_webapp_window(desktop_pid).has_value();
  }
  bool raise_webapp_window(std::optional<std::uint32_t> desktop_pid) override {
    Session session(x_);
    if (!session.ok()) return false;
    auto window = session.first_webapp_window(desktop_pid);
    if (!window) return false;
    session.ask_window_manager(*window, "_NET_ACTIVE_WINDOW", kFromPager, kNow);
    return true;
  }
  bool raise_process_window(std::uint32_t pid) override {
    Session session(x_);
    if (!session.ok()) return false;
    for (xcb_window_t window : session.client_list()) {
      if (session.pid(window) != pid || session.title(window).empty()) continue;
      session.ask_window_manager(window, "_NET_ACTIVE_WINDOW", kFromPager, kNow);
      return true;
    }
    return false;
  }
  bool close_webapp_window(std::optional<std::uint32_t> desktop_pid) override {
    Session session(x_);
    if (!session.ok()) return false;
    auto window = session.first_webapp_window(desktop_pid);
    if (!window) return false;
    session.ask_window_manager(*window, "_NET_CLOSE_WINDOW", kNow, kFromPager);
    return true;
  }

 private:
  const Xcb& x_;
};

}  // namespace

bool is_webapp_title(std::string_view title) {
  const std::string lowered = lower_ascii_title(title);
  const std::string host = lower_ascii_title(settings::mobile_webapp_host());
  for (std::string_view mark : {"quorvel mobile", "quorvel remote", "quormob"}) {
    if (lowered.find(mark) != std::string::npos) return true;
  }
  return !host.empty() && lowered.find(host) != std::string::npos;
}

std::shared_ptr<TrayWindows> x11_window_system() {
  const char* display = std::getenv("DISPLAY");
  if (!display || std::string_view(display).find_first_not_of(" \t") == std::string_view::npos) {
    return no_window_system();
  }
  const Xcb* x = load_xcb();
  if (!x) return no_window_system();
  return std::make_shared<X11Windows>(*x);
}

}  // namespace quorvel::core_tray
