#include "support/invoke/headless_shell.hpp"

#include <utility>

#include "bin/desktop/access/access_rules.hpp"

namespace quorvel::invoke {

std::string event_line(std::string_view event, const nlohmann::json& payload) {
  std::string line = "event ";
  line += event;
  line += ' ';
  line += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return line;
}

HeadlessShell::HeadlessShell(std::function<void(std::string_view)> write_line, std::function<void(int)> exit_process)
    : write_line_(std::move(write_line)), exit_process_(std::move(exit_process)) {}

void HeadlessShell::emit_event(std::string_view event, const nlohmann::json& payload) {
  // The line goes out first: a listener may be what lets the run end (the script's queued
  // requests settled), and the event must be on its line by then.
  write_line_(event_line(event, payload));
  // The program's own listeners hear application events too, as under the real shell.
  std::vector<std::function<void(std::string)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    if (auto it = listeners_.find(event); it != listeners_.end()) handlers = it->second;
  }
  if (!handlers.empty()) {
    const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (auto& handler : handlers) handler(text);
  }
}

void HeadlessShell::emit_to_window(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // The commands run as the main window's content: what other windows would get is not theirs.
  if (label == desktop::kMainWindow) write_line_(event_line(event, payload));
}

bool HeadlessShell::eval_script(std::string_view, std::string) { return false; }

bool HeadlessShell::has_window(std::string_view) const { return false; }

void HeadlessShell::close_window(std::string_view, bool) {}

void HeadlessShell::exit_app(int code) { exit_process_(code); }

void HeadlessShell::run_on_main_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    main_work_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

void HeadlessShell::listen_event(std::string_view event, std::function<void(std::string)> handler) {
  std::lock_guard lock(listeners_mutex_);
  listeners_[std::string(event)].push_back(std::move(handler));
}

std::function<void(Result<nlohmann::json>)> HeadlessShell::answer_slot() {
  std::uint64_t call = 0;
  {
    std::lock_guard lock(mutex_);
    answer_.reset();
    call = ++call_;
  }
  return [this, call](Result<nlohmann::json> result) {
    {
      std::lock_guard lock(mutex_);
      if (call != call_ || answer_) return;
      answer_.emplace(std::move(result));
    }
    wake_.notify_all();
  };
}

Result<nlohmann::json> HeadlessShell::wait_for_answer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return answer_.has_value() || !main_work_.empty(); });
    if (!main_work_.empty()) {
      auto fn = std::move(main_work_.front());
      main_work_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    Result<nlohmann::json> result = std::move(*answer_);
    answer_.reset();
    ++call_;
    return result;
  }
}

}  // namespace quorvel::invoke
