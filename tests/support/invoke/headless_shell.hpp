#pragma once
// The desktop program's shell without GTK, for quorvel-invoke: no window exists, so window
// requests and scripts go nowhere; every event the program sends to all windows or to the
// main window is written as one line "event <name> <payload JSON>" to the event sink; work
// handed to the main thread runs on the thread that waits for a command's answer.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::invoke {

// The event line without its line end: "event <name> <payload JSON>" (compact JSON, invalid
// UTF-8 replaced).
std::string event_line(std::string_view event, const nlohmann::json& payload);

class HeadlessShell final : public desktop::ShellHost {
 public:
  // `write_line` takes each event line (no line end) and must be safe from any thread;
  // `exit_process` ends the process with the code the program asks for.
  HeadlessShell(std::function<void(std::string_view)> write_line, std::function<void(int)> exit_process);

  void emit_event(std::string_view event, const nlohmann::json& payload) override;
  void emit_to_window(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  bool eval_script(std::string_view label, std::string script) override;
  bool has_window(std::string_view label) const override;
  void close_window(std::string_view label, bool destroy) override;
  void exit_app(int code) override;
  void run_on_main_thread(std::function<void()> fn) override;
  void listen_event(std::string_view event, std::function<void(std::string)> handler) override;

  // A fresh answer slot; `answer` fills it once from any thread.
  std::function<void(Result<nlohmann::json>)> answer_slot();
  // On the main thread: runs the work handed to it until the slot is answered, then returns
  // the answer and empties the slot.
  Result<nlohmann::json> wait_for_answer();

 private:
  std::function<void(std::string_view)> write_line_;
  std::function<void(int)> exit_process_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> main_work_;
  std::optional<Result<nlohmann::json>> answer_;
  std::uint64_t call_ = 0;  // the slot's generation: a late answer of an earlier call is dropped

  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<std::function<void(std::string)>>, std::less<>> listeners_;
};

}  // namespace quorvel::invoke
