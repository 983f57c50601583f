// The path and dialog plug-ins through the real GTK/WebKit shell on a virtual display: a page
// of the program's scheme in `main` calls them through the bridge, past the program's real
// access rules. The trade export's calls reach the program's command with the chosen path;
// the real GTK message box is shown and answered on the main thread.

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "bin/desktop/plugins/plugin_calls.hpp"
#include "bin/desktop/shell/gtk_shell.hpp"
#include "bin/desktop/startup/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// What the page reports through "report", and the export command's arguments.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json> reports;
  std::optional<json> export_args;

  void add(json value) {
    const std::string step = value.value("step", "");
    std::lock_guard lock(mutex);
    reports[step] = std::move(value);
    changed.notify_all();
  }
  json wait_for(const std::string& step) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return reports.count(step) > 0; });
    return reports.count(step) ? reports[step] : json();
  }
};

void write_page(const std::filesystem::path& dir, const std::string& script) {
  std::ofstream(dir / "launcher.html") << "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                                          "<body><script src=\"/page.js\"></script></body></html>";
  std::ofstream(dir / "page.js") << script;
}

// The shell with the program's access rules, the plug-ins and a program handler that keeps
// "report" and the export command's arguments.
ShellOptions plugin_shell(const quorvel::testing::TempDir& pages, Heard& heard, std::shared_ptr<PluginServices> plugins) {
  ShellOptions options;
  options.app_id = "com.quorvel.test.plugins";
  options.single_instance = false;
  options.test_pages_dir = pages.path().string();
  options.install_wake_lock_backend = false;
  options.check_access = check_command_access;
  options.invoke = with_plugin_calls(std::move(plugins), [&heard](ShellHost&, CommandCall call) {
    if (call.name == "report") {
      heard.add(call.args);
    } else if (call.name == "export_trades_to_xlsx") {
      std::lock_guard lock(heard.mutex);
      heard.export_args = call.args;
    } else {
      return false;
    }
    call.answer(json(nullptr));
    return true;
  });
  return options;
}

void run_with_driver(ShellOptions options, const std::function<void(std::shared_ptr<ShellHost>)>& drive) {
  std::promise<std::shared_ptr<ShellHost>> host_promise;
  auto host_future = host_promise.get_future();
  options.setup = [&host_promise](std::shared_ptr<ShellHost> host) { host_promise.set_value(host); };
  std::thread driver([&] {
    auto host = host_future.get();
    drive(host);
    host->exit_app(0);
  });
  char arg0[] = "quorvel-test";
  char* argv[] = {arg0, nullptr};
  const int code = run_shell(std::move(options), 1, argv);
  driver.join();
  EXPECT_EQ(code, 0);
}

// The main page's trade export as its ports make the calls: the download folder, the save
// dialog proposing a name there, then the export with the chosen path.
constexpr const char* kExportPage = R"JS(
const invoke = window.quorvel.invoke;
const report = (step, data) => invoke('report', Object.assign({ step }, data || {}));
const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
(async () => {
  const dir = await outcome(invoke('plugin:path|resolve_directory', { directory: 'Download' }));
  const escape = await outcome(invoke('plugin:path|resolve_directory', { directory: 7, path: '../.ssh' }));
  const chosen = await outcome(invoke('plugin:dialog|save', { options: {
    defaultPath: dir.value + '/BTCUSDT_Trade_Analyse.xlsx', filters: [{ name: 'Excel', extensions: ['xlsx'] }] } }));
  if (chosen.value) await invoke('export_trades_to_xlsx', { userCode: 'U1', selections: [{ symbol: 'BTCUSDT' }],
                                                            outputPath: chosen.value });
  const cancelled = await outcome(invoke('plugin:dialog|save', { options: {} }));
  const sure = await outcome(invoke('plugin:dialog|confirm', { message: 'Export now?' }));
  const other = await outcome(invoke('plugin:app|version', {}));
  const unknown = await outcome(invoke('plugin:clipboard|read_text', {}));
  await report('done', { dir, escape, chosen, cancelled, sure, other, unknown });
})();
)JS";

TEST(DesktopPlugins, TheTradeExportReachesTheProgramWithTheChosenPath) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  write_page(pages.path(), kExportPage);
  ::setenv("XDG_DOWNLOAD_DIR", "/srv/downloads", 1);
  auto plugins = std::make_shared<PluginServices>();
  plugins->folders = path_folders_from_environment("com.quorvel.app");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  auto scripted = make_scripted_dialog_backend(R"(["/srv/downloads/march.xlsx", null, true])");
  ASSERT_TRUE(scripted) << scripted.error();
  plugins->dialogs = *scripted;
  Heard heard;
  json done;
  run_with_driver(plugin_shell(pages, heard, plugins), [&](std::shared_ptr<ShellHost>) { done = heard.wait_for("done"); });

  EXPECT_EQ(done["dir"], json::parse(R"({"value":"/srv/downloads"})"));
  EXPECT_EQ(done["escape"]["error"], "Path leaves its base folder: ../.ssh");
  EXPECT_EQ(done["chosen"], json::parse(R"({"value":"/srv/downloads/march.xlsx"})"));
  EXPECT_EQ(done["cancelled"], json::parse(R"({"value":null})"));
  EXPECT_EQ(done["sure"], json::parse(R"({"value":true})"));
  // A granted plug-in the shell does not serve: a clear refusal, not silence.
  EXPECT_EQ(done["other"]["error"], "Command plugin:app|version is not supported by this program");
  // A plug-in without a grant is stopped by the access rules first.
  EXPECT_EQ(done["unknown"]["error"], "Command plugin:clipboard|read_text not allowed by ACL");
  std::lock_guard lock(heard.mutex);
  ASSERT_TRUE(heard.export_args);
  EXPECT_EQ((*heard.export_args)["outputPath"], "/srv/downloads/march.xlsx");
  EXPECT_EQ((*heard.export_args)["userCode"], "U1");
}

// The real GTK backend, with a note to the test once a dialog is up.
class NotifyingDialogs final : public DialogBackend {
 public:
  explicit NotifyingDialogs(std::function<void()> shown) : real_(make_gtk_dialog_backend()), shown_(std::move(shown)) {}
  void choose_files(FileDialogRequest request, FileDialogAnswer answer) override {
    real_->choose_files(std::move(request), std::move(answer));
    shown_();
  }
  void show_message(MessageDialogRequest request, MessageDialogAnswer answer) override {
    real_->show_message(std::move(request), std::move(answer));
    shown_();
  }

 private:
  std::shared_ptr<DialogBackend> real_;
  std::function<void()> shown_;
};

// Presses a button of the message box that is up, as the user would; its text, or none.
std::optional<std::string> answer_message_box(gint response) {
  std::optional<std::string> text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* shown = nullptr;
    g_object_get(w->data, "text", &shown, nullptr);
    text = shown ? shown : "";
    g_free(shown);
    gtk_dialog_response(GTK_DIALOG(w->data), response);
    break;
  }
  g_list_free(windows);
  return text;
}

TEST(DesktopPlugins, GtkMessageBoxesAnswerThePageWhenTheUserClicks) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  write_page(pages.path(), R"JS(
const invoke = window.quorvel.invoke;
(async () => {
  const asked = await invoke('plugin:dialog|ask', { message: 'Stop the grid bot?', title: 'Quorvel' });
  const confirmed = await invoke('plugin:dialog|confirm', { message: 'Close all positions?', kind: 'warning' });
  const told = await invoke('plugin:dialog|message', { message: 'Export finished' });
  await invoke('report', { step: 'done', asked, confirmed, told });
})();
)JS");
  std::mutex mutex;
  std::condition_variable changed;
  int shown = 0;
  auto plugins = std::make_shared<PluginServices>();
  plugins->dialogs = std::make_shared<NotifyingDialogs>([&] {
    std::lock_guard lock(mutex);
    ++shown;
    changed.notify_all();
  });
  Heard heard;
  json done;
  std::vector<std::optional<std::string>> texts;
  run_with_driver(plugin_shell(pages, heard, plugins), [&](std::shared_ptr<ShellHost> host) {
    const gint responses[] = {GTK_RESPONSE_YES, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK};
    for (int i = 0; i < 3; ++i) {
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [&] { return shown > i; })) break;
      }
      std::promise<std::optional<std::string>> pressed;
      host->run_on_main_thread([&pressed, response = responses[i]] { pressed.set_value(answer_message_box(response)); });
      texts.push_back(pressed.get_future().get());
    }
    done = heard.wait_for("done");
  });
  const std::vector<std::optional<std::string>> expected = {"Stop the grid bot?", "Close all positions?", "Export finished"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(done["asked"], true);
  EXPECT_EQ(done["confirmed"], false);
  EXPECT_TRUE(done.contains("told") && done["told"].is_null());
}

// The file chooser that is up, as the user sees it: its folder and proposed name; then its
// button pressed.
struct ChooserSeen {
  std::string folder;
  std::string name;
};

std::optional<ChooserSeen> answer_file_chooser(gint response) {
  std::optional<ChooserSeen> seen;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    seen = ChooserSeen{folder ? folder : "", name ? name : ""};
    g_free(folder);
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(w->data), response);
    break;
  }
  g_list_free(windows);
  return seen;
}

TEST(DesktopPlugins, TheGtkSaveDialogProposesTheNameAndAnswersTheChoice) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
  quorvel::testing::TempDir pages;
  quorvel::testing::TempDir target;
  const std::string proposed = (target.path() / "BTCUSDT_Trade_Analyse.xlsx").string();
  write_page(pages.path(), R"JS(
const invoke = window.quorvel.invoke;
const options = { defaultPath: )JS" + json(proposed).dump() + R"JS(, filters: [{ name: 'Excel', extensions: ['xlsx'] }] };
(async () => {
  const chosen = await invoke('plugin:dialog|save', { options });
  const cancelled = await invoke('plugin:dialog|save', { options });
  await invoke('report', { step: 'done', chosen, cancelled });
})();
)JS");
  std::mutex mutex;
  std::condition_variable changed;
  int shown = 0;
  auto plugins = std::make_shared<PluginServices>();
  plugins->dialogs = std::make_shared<NotifyingDialogs>([&] {
    std::lock_guard lock(mutex);
    ++shown;
    changed.notify_all();
  });
  Heard heard;
  json done;
  std::vector<std::optional<ChooserSeen>> seen;
  run_with_driver(plugin_shell(pages, heard, plugins), [&](std::shared_ptr<ShellHost> host) {
    const gint responses[] = {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL};
    for (int i = 0; i < 2; ++i) {
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [&] { return shown > i; })) break;
      }
      std::promise<std::optional<ChooserSeen>> pressed;
      host->run_on_main_thread([&pressed, response = responses[i]] { pressed.set_value(answer_file_chooser(response)); });
      seen.push_back(pressed.get_future().get());
    }
    done = heard.wait_for("done");
  });
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->folder, target.path().string());
  EXPECT_EQ(seen[0]->name, "BTCUSDT_Trade_Analyse.xlsx");
  EXPECT_EQ(done["chosen"], proposed);
  EXPECT_TRUE(done.contains("cancelled") && done["cancelled"].is_null());
}

}  // namespace
}  // namespace quorvel::desktop
