#pragma once
// A recording stand-in for the desktop shell (the application handle) and the answer channel
// of a page's call, for the desktop program's tests.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::desktop::testing {

class RecordingShell : public ShellHost {
 public:
  struct Event {
    std::string window;  // empty: to every window
    std::string name;
    nlohmann::json payload;
  };

  void emit_event(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload});
  }
  void emit_to_window(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  bool eval_script(std::string_view label, std::string script) override {
    std::lock_guard lock(mutex_);
    if (!windows_.count(std::string(label))) return false;
    scripts_.emplace_back(std::string(label), std::move(script));
    return true;
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  void close_window(std::string_view label, bool) override {
    std::lock_guard lock(mutex_);
    windows_.erase(std::string(label));
  }
  void exit_app(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }

  // The scripts evaluated so far: (window, script), oldest first.
  std::vector<std::pair<std::string, std::string>> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  void open_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.insert(std::move(label));
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> windows_{"main"};
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::optional<int> exit_code_;
};

// A call's answer channel: answered at most once, awaited by the test.
class PendingAnswer {
 public:
  PendingAnswer() : promise_(std::make_shared<std::promise<Result<nlohmann::json>>>()),
                    future_(promise_->get_future()) {}

  std::function<void(Result<nlohmann::json>)> channel() {
    auto promise = promise_;
    auto count = answers_;
    return [promise, count](Result<nlohmann::json> r) {
      if (count->fetch_add(1) == 0) promise->set_value(std::move(r));
    };
  }
  bool answered_now() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // The answer, or none when there was none within the limit.
  std::optional<Result<nlohmann::json>> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  int times_answered() const { return answers_->load(); }

 private:
  std::shared_ptr<std::promise<Result<nlohmann::json>>> promise_;
  std::future<Result<nlohmann::json>> future_;
  std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);
};

inline CallOrigin local_origin(std::string window = "main") {
  CallOrigin origin;
  origin.window_label = std::move(window);
  origin.url = "quorvel://quorvel.localhost/index.html";
  origin.local = true;
  return origin;
}

inline CallOrigin remote_origin(std::string window, std::string url) {
  CallOrigin origin;
  origin.window_label = std::move(window);
  origin.url = std::move(url);
  origin.local = false;
  return origin;
}

}  // namespace quorvel::desktop::testing
