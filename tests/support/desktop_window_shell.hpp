#pragma once
// A desktop shell that records what the program asks of it, for tests without a display.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::desktop {

// A shell that records what it is asked to do.
class WindowRecordingShell final : public ShellHost {
 public:
  struct Eval {
    std::string label;
    std::string script;
  };
  void emit_event(std::string_view event, const nlohmann::json& payload) override {
    std::vector<std::function<void(std::string)>> handlers;
    {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
      if (auto it = listeners.find(std::string(event)); it != listeners.end()) handlers = it->second;
    }
    for (auto& h : handlers) h(payload.is_string() ? payload.get<std::string>() : payload.dump());
  }
  void emit_to_window(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool eval_script(std::string_view label, std::string script) override {
    std::lock_guard lock(mutex);
    if (!windows.count(std::string(label))) return false;
    evals.push_back(Eval{std::string(label), std::move(script)});
    return true;
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex);
    return windows.count(std::string(label)) > 0;
  }
  void close_window(std::string_view label, bool) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      closed.emplace_back(label);
      hook = on_close;
    }
    if (hook) hook(std::string(label));
  }
  void exit_app(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  void window_request(std::string_view label, WindowRequest r) override {
    std::lock_guard lock(mutex);
    if (windows.count(std::string(label))) requests.push_back(std::move(r));
  }
  void listen_event(std::string_view event, std::function<void(std::string)> handler) override {
    std::lock_guard lock(mutex);
    listeners[std::string(event)].push_back(std::move(handler));
  }
  std::uint64_t add_event_listener(std::string_view event, std::function<void(std::string)> handler) override {
    std::lock_guard lock(mutex);
    listeners[std::string(event)].push_back(std::move(handler));
    listener_ids.push_back(++last_listener);
    return last_listener;
  }
  void remove_event_listener(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    removed_listeners.push_back(id);
  }
  void query_window(std::string_view label, std::function<void(std::optional<WindowInfo>)> answer) override {
    std::optional<WindowInfo> info;
    {
      std::lock_guard lock(mutex);
      if (windows.count(std::string(label))) info = window_info;
    }
    answer(std::move(info));
  }
  void open_web_window(WebWindowOptions web_window, std::function<void(Status)> done) override {
    {
      std::lock_guard lock(mutex);
      if (web_window_failure) {
        done(Error(*web_window_failure));
        return;
      }
      windows.insert(web_window.label);
      web_windows.push_back(std::move(web_window));
    }
    done(Status{});
  }
  // The last web window's own end (the user closed it).
  void destroy_web_window(const std::string& label) {
    std::function<void()> on_destroyed;
    {
      std::lock_guard lock(mutex);
      windows.erase(label);
      for (auto& web_window : web_windows)
        if (web_window.label == label) on_destroyed = web_window.on_destroyed;
    }
    if (on_destroyed) on_destroyed();
  }
  void on_close_request(std::string_view, std::function<void()> handler) override {
    std::lock_guard lock(mutex);
    close_handlers.push_back(std::move(handler));
  }

  std::vector<Eval> evals_copy() {
    std::lock_guard lock(mutex);
    return evals;
  }
  std::vector<WindowRequest> requests_copy() {
    std::lock_guard lock(mutex);
    return requests;
  }

  mutable std::mutex mutex;
  std::set<std::string> windows{"main"};
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex);
    return {windows.begin(), windows.end()};
  }
  std::vector<Eval> evals;
  std::vector<WindowRequest> requests;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::map<std::string, std::vector<std::function<void(std::string)>>> listeners;
  std::vector<std::function<void()>> close_handlers;
  std::vector<std::string> closed;
  // Called with each window as it is closed, outside the lock.
  std::function<void(const std::string&)> on_close;
  std::vector<int> exit_codes;
  WindowInfo window_info;  // what query_window answers for a window that exists
  std::vector<WebWindowOptions> web_windows;
  std::optional<std::string> web_window_failure;
  std::uint64_t last_listener = 0;
  std::vector<std::uint64_t> listener_ids;
  std::vector<std::uint64_t> removed_listeners;
};

}  // namespace quorvel::desktop
