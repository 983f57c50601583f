// quorvel-invoke's windowless shell and its calls, in process: what a command sends through
// the application handle and hands to the main thread while the tool waits for its answer,
// and how script lines read. (No command of the program sends an event yet; these cases
// register one of the table's commands that does.)

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "bin/desktop/dispatch/command_table.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/invoke/headless_shell.hpp"
#include "support/invoke/invoke_run.hpp"

namespace quorvel::invoke {
namespace {

using nlohmann::json;

runtime::Runtime& shared_runtime() {
  // Lives for the whole test program: command tasks may still be queued on it at exit.
  static auto* rt = new runtime::Runtime(2);
  return *rt;
}

class InvokeTool : public ::testing::Test {
 protected:
  void SetUp() override { desktop::set_command_executor(shared_runtime().executor()); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  HeadlessShell shell_{[this](std::string_view line) {
                         std::lock_guard lock(mutex_);
                         lines_.emplace_back(line);
                       },
                       [](int) {}};
};

TEST_F(InvokeTool, EventsACommandSendsAreLinesOnTheErrorStream) {
  desktop::register_command("enable_wake_lock", [](desktop::CommandContext& ctx, const json&)
                                                    -> runtime::Task<Result<json>> {
    ctx.app.emit_event("window:keep-alive-ping", json{{"timestamp", 1700000000000}, {"source", "window_manager"}});
    ctx.app.emit_to_window("main", "quorvel:language-changed", json{{"language", "EN"}});
    // Another window's event is not the main window's to see.
    ctx.app.emit_to_window("news_browser", "quorvel:language-changed", json{{"language", "TR"}});
    ctx.app.emit_event("text-event", json("bad \xff byte"));
    co_return json(nullptr);
  });
  std::vector<std::string> heard;
  shell_.listen_event("window:keep-alive-ping", [&](std::string payload) { heard.push_back(payload); });

  auto answer = invoke_command(shell_, nullptr, "enable_wake_lock", json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"(event window:keep-alive-ping {"source":"window_manager","timestamp":1700000000000})",
                         R"(event quorvel:language-changed {"language":"EN"})",
                         "event text-event \"bad \xef\xbf\xbd byte\"",
                     }));
  // The program's own listeners hear application events, as under the real shell.
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"source":"window_manager","timestamp":1700000000000})"}));
}

TEST_F(InvokeTool, WorkForTheMainThreadRunsWhileTheCallWaits) {
  // A command that needs the shell's thread before it can answer, as window queries do.
  desktop::register_command("get_launcher_launch_context", [](desktop::CommandContext& ctx, const json&)
                                                               -> runtime::Task<Result<json>> {
    auto ran_on = std::make_shared<std::promise<std::thread::id>>();
    ctx.app.run_on_main_thread([ran_on] { ran_on->set_value(std::this_thread::get_id()); });
    auto future = ran_on->get_future();
    const std::thread::id id = future.get();
    std::ostringstream text;
    text << id;
    co_return json(text.str());
  });
  std::ostringstream caller;
  caller << std::this_thread::get_id();
  auto answer = invoke_command(shell_, nullptr, "get_launcher_launch_context", json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(caller.str()));
}

TEST_F(InvokeTool, WindowCommandsAreCommandsOfTheTableThatTakeTheWindow) {
  for (std::string_view name : window_commands()) {
    SCOPED_TRACE(std::string(name));
    const desktop::CommandEntry* entry = desktop::find_command(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->receives & desktop::kHandle, 0);
    auto answer = invoke_command(shell_, nullptr, std::string(name), json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), window_only_text(name));
  }
  EXPECT_FALSE(needs_window("exit_app"));  // the ordered exit runs without a window
}

TEST_F(InvokeTool, ScriptLinesReadAsCommandAndArguments) {
  struct Case {
    std::string line;
    std::optional<std::string> command;  // none: skipped or refused
    json args{};
    std::string error{};  // the start of the refusal
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {"# has_credentials", std::nullopt},
      {"\t  # indented", std::nullopt},
      {"has_credentials", "has_credentials", json::object()},
      {"has_credentials   \r", "has_credentials", json::object()},
      {"  load_user_api_credentials\t{\"userCode\": \"A B\"}\r", "load_user_api_credentials", json{{"userCode", "A B"}}},
      {"set_window_title {\"title\":\"#not a comment\"}", "set_window_title", json{{"title", "#not a comment"}}},
      {"x null", std::nullopt, json(), "ARGS_JSON is not a JSON object: it is null"},
      {"x \"text\"", std::nullopt, json(), "ARGS_JSON is not a JSON object: it is a string"},
      {"x {} {}", std::nullopt, json(), "ARGS_JSON is not a JSON object: [json.exception.parse_error"},
      {"{\"a\":1}", std::nullopt, json(), "no command before ARGS_JSON"},
      {"[1]", std::nullopt, json(), "no command before ARGS_JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = parse_script_line(c.line);
    if (c.command) {
      ASSERT_TRUE(read && *read);
      EXPECT_EQ((*read)->command, *c.command);
      EXPECT_EQ((*read)->args, c.args);
    } else if (!c.error.empty()) {
      ASSERT_TRUE(read && !*read);
      EXPECT_EQ(read->error().rfind(c.error, 0), 0u) << read->error();
    } else {
      EXPECT_FALSE(read);
    }
  }
}

}  // namespace
}  // namespace quorvel::invoke
