// The path and dialog plug-ins the shell serves: the path functions over a fixed set of
// folders, the dialog calls' arguments and answers through a recording backend, and the
// routing of plug-in calls beside the program's own commands.

#include <deque>

#include <gtest/gtest.h>

#include "bin/desktop/plugins/plugin_calls.hpp"
#include "desktop_shell_double.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

PathFolders sample_folders() {
  PathFolders f;
  f.home = "/home/ann";
  f.config = "/home/ann/.config";
  f.data = "/home/ann/.local/share";
  f.cache = "/home/ann/.cache";
  f.desktop = "/home/ann/Desktop";
  f.download = "/home/ann/Downloads";
  f.cwd = "/work";
  f.app_id = "com.quorvel.app";
  return f;
}

struct PathCase {
  const char* command;
  const char* args;
  const char* answer;  // JSON; empty when an error is expected
  const char* error;   // a part of the error text
};

TEST(PathPlugin, AnswersEachCommandOverTheUsersFolders) {
  const PathCase cases[] = {
      {"resolve_directory", R"({"directory":7})", R"("/home/ann/Downloads")", ""},
      {"resolve_directory", R"({"directory":"Download"})", R"("/home/ann/Downloads")", ""},
      {"resolve_directory", R"({"directory":7,"path":"BTCUSDT_Trade_Analyse.xlsx"})",
       R"("/home/ann/Downloads/BTCUSDT_Trade_Analyse.xlsx")", ""},
      {"resolve_directory", R"({"directory":14,"path":"logs/"})", R"("/home/ann/.local/share/com.quorvel.app/logs")", ""},
      {"resolve_directory", R"({"directory":13})", R"("/home/ann/.config/com.quorvel.app")", ""},
      {"resolve_directory", R"({"directory":21,"path":"a/../b"})", R"("/home/ann/b")", ""},
      {"resolve_directory", R"({"directory":18,"path":null})", R"("/home/ann/Desktop")", ""},
      {"resolve_directory", R"({"directory":7,"path":"../.ssh/id_ed25519"})", "", "Path leaves its base folder: ../.ssh/id_ed25519"},
      {"resolve_directory", R"({"directory":7,"path":"a/../../b"})", "", "Path leaves its base folder"},
      {"resolve_directory", R"({"directory":7,"path":"/etc/passwd"})", "", "Path must be relative to its base folder: /etc/passwd"},
      {"resolve_directory", R"({"directory":99})", "", "Unknown base directory 99"},
      {"resolve_directory", R"({"directory":"Attic"})", "", "Unknown base directory \"Attic\""},
      {"resolve_directory", R"({"directory":6})", "", "The Document folder is not known on this system"},
      {"resolve_directory", R"({})", "", "missing argument directory"},
      {"join", R"({"paths":["/a","b","../c"]})", R"("/a/c")", ""},
      {"join", R"({"paths":[]})", R"(".")", ""},
      {"join", R"({"paths":["a",1]})", "", "argument paths holds a value that is not text"},
      {"resolve", R"({"paths":["x","./y"]})", R"("/work/x/y")", ""},
      {"resolve", R"({"paths":["x","/abs/z"]})", R"("/abs/z")", ""},
      {"normalize", R"({"path":"/a/./b/../c/"})", R"("/a/c")", ""},
      {"normalize", R"({"path":""})", R"(".")", ""},
      {"is_absolute", R"({"path":"/a"})", "true", ""},
      {"is_absolute", R"({"path":"a/b"})", "false", ""},
      {"dirname", R"({"path":"/a/b.xlsx"})", R"("/a")", ""},
      {"dirname", R"({"path":"/a/dir/"})", R"("/a")", ""},
      {"dirname", R"({"path":"b.xlsx"})", R"(".")", ""},
      {"dirname", R"({"path":"/"})", "", "Path has no parent: /"},
      {"extname", R"({"path":"/a/b.tar.xlsx"})", R"("xlsx")", ""},
      {"extname", R"({"path":"/a.d/b"})", "", "Path has no extension: /a.d/b"},
      {"basename", R"({"path":"/a/b.xlsx"})", R"("b.xlsx")", ""},
      {"basename", R"({"path":"/a/b.xlsx","ext":".xlsx"})", R"("b")", ""},
      {"basename", R"({"path":"/a/dir/"})", R"("dir")", ""},
      {"basename", R"({"path":7})", "", "missing text argument path"},
      {"home_dir", R"({})", "", "Command plugin:path|home_dir is not supported by this program"},
  };
  const PathFolders folders = sample_folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = path_plugin_call(folders, c.command, json::parse(c.args));
    if (*c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json::parse(c.answer));
    } else {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
  }
}

TEST(PathPlugin, FoldersFollowTheEnvironment) {
  // The freedesktop variables win over the home folder's defaults.
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  ::setenv("XDG_DOWNLOAD_DIR", "/srv/dl", 1);
  const PathFolders f = path_folders_from_environment("com.quorvel.app");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(f.data, std::filesystem::path("/srv/data"));
  EXPECT_EQ(f.download, std::filesystem::path("/srv/dl"));
  auto app_data = path_plugin_call(f, "resolve_directory", json{{"directory", "AppData"}});
  ASSERT_TRUE(app_data) << app_data.error();
  EXPECT_EQ(*app_data, "/srv/data/com.quorvel.app");
}

// Records each request and answers from a queue the test fills.
class RecordingDialogs final : public DialogBackend {
 public:
  std::vector<FileDialogRequest> files;
  std::vector<MessageDialogRequest> messages;
  std::deque<Result<std::vector<std::string>>> file_answers;
  std::deque<Result<bool>> message_answers;

  void choose_files(FileDialogRequest request, FileDialogAnswer answer) override {
    files.push_back(std::move(request));
    auto next = std::move(file_answers.front());
    file_answers.pop_front();
    answer(std::move(next));
  }
  void show_message(MessageDialogRequest request, MessageDialogAnswer answer) override {
    messages.push_back(std::move(request));
    auto next = std::move(message_answers.front());
    message_answers.pop_front();
    answer(std::move(next));
  }
};

struct Called {
  std::optional<Result<json>> answer;
  bool taken = false;
};

Called call_through_handler(const ShellCommandHandler& handler, std::string name, json args) {
  testing::RecordingShell shell;
  Called called;
  CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.answer = [&called](Result<json> r) { called.answer = std::move(r); };
  called.taken = handler(shell, std::move(call));
  return called;
}

TEST(DialogPlugin, SaveTakesTheOptionsAndAnswersThePathOrNull) {
  auto dialogs = std::make_shared<RecordingDialogs>();
  auto services = std::make_shared<PluginServices>();
  services->dialogs = dialogs;
  const auto handler = with_plugin_calls(services, nullptr);
  const json args = json::parse(R"({"options":{"title":"Export","defaultPath":"/home/ann/Downloads/X_Trade_Analyse.xlsx",
                                   "filters":[{"name":"Excel","extensions":["xlsx"]}]}})");

  dialogs->file_answers.push_back(std::vector<std::string>{"/home/ann/out.xlsx"});
  auto chosen = call_through_handler(handler, "plugin:dialog|save", args);
  ASSERT_TRUE(chosen.taken);
  ASSERT_TRUE(chosen.answer && *chosen.answer);
  EXPECT_EQ(**chosen.answer, "/home/ann/out.xlsx");
  ASSERT_EQ(dialogs->files.size(), 1u);
  const FileDialogRequest& seen = dialogs->files[0];
  EXPECT_EQ(seen.kind, FileDialogRequest::Kind::save);
  EXPECT_EQ(seen.title, "Export");
  EXPECT_EQ(seen.default_path, "/home/ann/Downloads/X_Trade_Analyse.xlsx");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].name, "Excel");
  EXPECT_EQ(seen.filters[0].extensions, std::vector<std::string>{"xlsx"});

  dialogs->file_answers.push_back(std::vector<std::string>{});
  auto cancelled = call_through_handler(handler, "plugin:dialog|save", args);
  ASSERT_TRUE(cancelled.answer && *cancelled.answer);
  EXPECT_TRUE((*cancelled.answer)->is_null());

  dialogs->file_answers.push_back(Error("the file dialog could not be created"));
  auto failed = call_through_handler(handler, "plugin:dialog|save", args);
  ASSERT_TRUE(failed.answer && !*failed.answer);
  EXPECT_EQ(failed.answer->error(), "the file dialog could not be created");
}

TEST(DialogPlugin, OpenAnswersOneOrSeveralPaths) {
  auto dialogs = std::make_shared<RecordingDialogs>();
  auto services = std::make_shared<PluginServices>();
  services->dialogs = dialogs;
  const auto handler = with_plugin_calls(services, nullptr);
  dialogs->file_answers.push_back(std::vector<std::string>{"/a", "/b"});
  auto many = call_through_handler(handler, "plugin:dialog|open", json::parse(R"({"options":{"multiple":true}})"));
  ASSERT_TRUE(many.answer && *many.answer);
  EXPECT_EQ(**many.answer, json::parse(R"(["/a","/b"])"));
  dialogs->file_answers.push_back(std::vector<std::string>{"/dir"});
  auto one = call_through_handler(handler, "plugin:dialog|open", json::parse(R"({"options":{"directory":true}})"));
  ASSERT_TRUE(one.answer && *one.answer);
  EXPECT_EQ(**one.answer, "/dir");
  EXPECT_TRUE(dialogs->files[1].directory);
}

TEST(DialogPlugin, MessageBoxesAnswerBooleansOrNull) {
  struct Case {
    const char* command;
    bool clicked;
    const char* answer;
    MessageDialogRequest::Buttons buttons;
  };
  const Case cases[] = {
      {"ask", true, "true", MessageDialogRequest::Buttons::yes_no},
      {"ask", false, "false", MessageDialogRequest::Buttons::yes_no},
      {"confirm", true, "true", MessageDialogRequest::Buttons::ok_cancel},
      {"confirm", false, "false", MessageDialogRequest::Buttons::ok_cancel},
      {"message", true, "null", MessageDialogRequest::Buttons::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.clicked ? " clicked" : " dismissed"));
    auto dialogs = std::make_shared<RecordingDialogs>();
    auto services = std::make_shared<PluginServices>();
    services->dialogs = dialogs;
    dialogs->message_answers.push_back(c.clicked);
    auto called = call_through_handler(with_plugin_calls(services, nullptr), std::string("plugin:dialog|") + c.command,
                                       json{{"message", "Stop the bot?"}, {"title", "Quorvel"}, {"kind", "warning"}});
    ASSERT_TRUE(called.answer && *called.answer);
    EXPECT_EQ(**called.answer, json::parse(c.answer));
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].message, "Stop the bot?");
    EXPECT_EQ(dialogs->messages[0].kind, "warning");
    EXPECT_EQ(dialogs->messages[0].buttons, c.buttons);
  }
}

TEST(PluginCalls, BadArgumentsAndUnservedCommandsAreClearErrors) {
  auto services = std::make_shared<PluginServices>();
  services->folders = sample_folders();
  services->dialogs = std::make_shared<RecordingDialogs>();
  bool program_called = false;
  const auto handler = with_plugin_calls(services, [&program_called](ShellHost&, CommandCall call) {
    program_called = true;
    call.answer(json("program"));
    return true;
  });
  const std::pair<const char*, const char*> refused[] = {
      {"plugin:dialog|message", "missing text argument message"},
      {"plugin:dialog|save", "dialog filters must be a list"},
      {"plugin:dialog|pick_color", "Command plugin:dialog|pick_color is not supported by this program"},
      {"plugin:fs|read_text_file", "Command plugin:fs|read_text_file is not supported by this program"},
      {"plugin:shell", "Command plugin:shell is not supported by this program"},
  };
  for (const auto& [name, error] : refused) {
    SCOPED_TRACE(name);
    auto called = call_through_handler(handler, name, json{{"options", {{"filters", "xlsx"}}}});
    ASSERT_TRUE(called.taken);
    ASSERT_TRUE(called.answer && !*called.answer);
    EXPECT_EQ(called.answer->error(), error);
  }
  EXPECT_FALSE(program_called);
  auto own = call_through_handler(handler, "export_trades_to_xlsx", json::object());
  EXPECT_TRUE(program_called);
  ASSERT_TRUE(own.answer && *own.answer);
  EXPECT_EQ(**own.answer, "program");
}

TEST(DialogPlugin, ScriptedAnswersComeInTurnAndRunOut) {
  EXPECT_FALSE(make_scripted_dialog_backend("{\"save\":1}"));
  EXPECT_FALSE(make_scripted_dialog_backend("not json"));
  auto backend = make_scripted_dialog_backend(R"(["/tmp/a.xlsx", null, true])");
  ASSERT_TRUE(backend) << backend.error();
  std::vector<Result<json>> answers;
  auto keep = [&answers](Result<json> r) { answers.push_back(std::move(r)); };
  dialog_plugin_call(**backend, "save", json::object(), keep);
  dialog_plugin_call(**backend, "save", json::object(), keep);
  dialog_plugin_call(**backend, "confirm", json{{"message", "Sure?"}}, keep);
  dialog_plugin_call(**backend, "save", json::object(), keep);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(*answers[0], "/tmp/a.xlsx");
  EXPECT_TRUE(answers[1]->is_null());
  EXPECT_EQ(*answers[2], true);
  ASSERT_FALSE(answers[3]);
  EXPECT_EQ(answers[3].error(), "no scripted dialog answer left");
}

}  // namespace
}  // namespace quorvel::desktop
