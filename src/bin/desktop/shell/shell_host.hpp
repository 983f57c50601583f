#pragma once
// The desktop shell as the program's commands and tasks see it (the application handle):
// windows by label, events to the pages, script evaluation, exit. The GTK/WebKit shell
// implements it; tests use a recording double. Window operations are requests handed to
// the shell's main thread: they return at once and a refused one is dropped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvel::desktop {

// One request about a window's shape or state, applied on the shell's main thread.
struct WindowRequest {
  enum class Op {
    show, hide, focus, unminimize, center, maximize, unmaximize,
    set_title,        // text
    set_closable,     // flag
    set_resizable,    // flag
    set_maximizable,  // flag
    set_fullscreen,   // flag
    set_min_size,     // width, height (logical pixels)
    set_max_size,     // width, height; 0 x 0 removes the limit
    set_size,         // width, height
  };
  Op op = Op::show;
  double width = 0;
  double height = 0;
  bool flag = false;
  std::string text{};
};

// What the shell knows of a window now (logical pixels for the size).
struct WindowInfo {
  bool visible = false;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = false;
  bool closable = false;
  int width = 0;
  int height = 0;
  std::string title;
};

// A window that shows a page from outside: its own content manager with only the script
// given here, never the command bridge.
struct WebWindowOptions {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  // Runs at the start of every page the window loads (top frame only).
  std::string init_script;
  // Every navigation the window's pages start, on the main thread: false cancels it.
  std::function<bool(const std::string& uri)> on_navigation;
  // A page asked for a new window on this address; none is opened in the program.
  std::function<void(const std::string& uri)> on_new_window;
  // The window is gone (closed by the user or the program), on the main thread.
  std::function<void()> on_destroyed;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Sends an application-wide event to every window's pages.
  virtual void emit_event(std::string_view event, const nlohmann::json& payload) = 0;
  // Sends an event to the pages of one window.
  virtual void emit_to_window(std::string_view label, std::string_view event,
                              const nlohmann::json& payload) = 0;
  // Runs script in the window's current page; false when there is no such window.
  virtual bool eval_script(std::string_view label, std::string script) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Closes a window (with the ordinary close-request handling unless `destroy`).
  virtual void close_window(std::string_view label, bool destroy) = 0;
  // Ends the event loop and the process with the code.
  virtual void exit_app(int code) = 0;
  // Runs `fn` on the shell's main thread.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // A window request; a refused one (no such window) is dropped.
  virtual void window_request(std::string_view label, WindowRequest request) {}
  // Listens to an application-wide event (from the program or a page); the handler gets
  // the payload as JSON text and runs on the thread that delivers the event.
  virtual void listen_event(std::string_view event, std::function<void(std::string)> handler) {}
  // The labels of the windows that exist now.
  virtual std::vector<std::string> window_labels() const { return {}; }
  // Runs `handler` on the main thread when the user asks to close the window (the close
  // itself is not prevented).
  virtual void on_close_request(std::string_view label, std::function<void()> handler) {}
  // Asks the main thread about a window; `answer` gets none when there is no such window.
  virtual void query_window(std::string_view label, std::function<void(std::optional<WindowInfo>)> answer) {
    answer(std::nullopt);
  }
  // Creates a window for a page from outside; `done` gets the outcome once it exists (or the
  // failure text), from the main thread.
  virtual void open_web_window(WebWindowOptions web_window, std::function<void(Status)> done) {
    done(Error("this shell opens no windows"));
  }
  // As listen_event, with an identity that remove_event_listener takes back.
  virtual std::uint64_t add_event_listener(std::string_view event, std::function<void(std::string)> handler) {
    listen_event(event, std::move(handler));
    return 0;
  }
  virtual void remove_event_listener(std::uint64_t id) {}
};

}  // namespace quorvel::desktop
