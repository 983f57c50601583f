// The desktop program as the user starts it, on a virtual display: a page of the program
// calls the path and dialog plug-ins through the bridge. A build with the tests answers its
// dialogs from QUORVEL_TEST_DIALOG_ANSWERS, so the trade export's calls run end to end.

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Starts the built desktop program on a page written to a temporary directory and judges it by its
// output and exit code. SetUp writes the page, options() points the program at it and at a
// throwaway home, and each test adds its scripted dialog answers before the start. In the first
// test the page makes its bridge calls in sequence and logs one PLUGINS line of JSON, which the
// test waits for and parses. The second gives answers of the wrong shape and expects the program
// to exit.
bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// The pages' console lines reach the error stream (the web view writes them there).
bool wait_for_console(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (child.err_so_far().find(text) != std::string::npos) return true;
    child.wait_for_output("\x01", 100ms);  // pumps both streams
  }
  // A last look, since the text may have arrived during the final pump, after the loop's own
  // check.
  return child.err_so_far().find(text) != std::string::npos;
}

class DesktopPluginsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
    std::ofstream(pages_.path() / "launcher.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
           "<body><script src=\"/page.js\"></script></body></html>";
    // Each call is awaited because the scripted answers are used up in order. outcome() turns a
    // rejection into an error field, so a refused call is reported and the later ones still run.
    std::ofstream(pages_.path() / "page.js") << R"JS(
const invoke = window.quorvel.invoke;
const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
(async () => {
  const dir = await outcome(invoke('plugin:path|resolve_directory', { directory: 'Download' }));
  const chosen = await outcome(invoke('plugin:dialog|save', { options: {
    defaultPath: dir.value + '/BTCUSDT_Trade_Analyse.xlsx', filters: [{ name: 'Excel', extensions: ['xlsx'] }] } }));
  const exported = await outcome(invoke('export_trades_to_xlsx', { userCode: 'U1', selections: [], outputPath: chosen.value }));
  const sure = await outcome(invoke('plugin:dialog|ask', { message: 'Export another?' }));
  const spent = await outcome(invoke('plugin:dialog|save', { options: {} }));
  console.log('PLUGINS ' + JSON.stringify({ dir, chosen, exported, sure, spent }));
})();
)JS";
  }

  ProcessOptions options() {
    ProcessOptions o;
    o.inherit_env = true;
    o.env["HOME"] = home_.path().string();
    o.env["XDG_DATA_HOME"] = (home_.path() / "data").string();
    o.env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    o.env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    o.env["XDG_DOWNLOAD_DIR"] = (home_.path() / "dl").string();
    o.env["QUORVEL_DESKTOP_TEST_PAGES"] = pages_.path().string();
    // The environment is inherited, so a runner that is itself a systemd service would pass these
    // on and make this a service start.
    o.unset = {"INVOCATION_ID", "IS_SYSTEMD_SERVICE"};
    o.cwd = home_.path().string();
    o.timeout = 30s;
    return o;
  }

  TempDir home_;
  TempDir pages_;
};

TEST_F(DesktopPluginsProcess, ScriptedDialogAnswersCarryTheExportToTheProgramsCommand) {
  auto o = options();
  const std::string chosen = (home_.path() / "dl" / "march.xlsx").string();
  // One answer for the save dialog and one for the question; the page's second save then finds the
  // list empty.
  o.env["QUORVEL_TEST_DIALOG_ANSWERS"] = "[\"" + chosen + "\", true]";
  ChildProcess app(built_program("src/bin/desktop/quorvel"), o);
  ASSERT_TRUE(wait_for_console(app, "PLUGINS ", 30s)) << app.out_so_far() << app.err_so_far();
  const std::string err = app.err_so_far();
  // Skips the 8 characters of the marker and stops at the newline. If that has not arrived yet,
  // the oversized count makes substr take the rest.
  const std::string line = err.substr(err.find("PLUGINS ") + 8, err.find('\n', err.find("PLUGINS ")) - err.find("PLUGINS ") - 8);
  // Cuts whatever follows the last brace. With no brace at all, npos + 1 wraps to 0 and the empty
  // text parses as discarded, which the next check catches.
  const auto seen = nlohmann::json::parse(line.substr(0, line.rfind('}') + 1), nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << line;
  EXPECT_EQ(seen["dir"]["value"], (home_.path() / "dl").string());
  EXPECT_EQ(seen["chosen"]["value"], chosen);
  // The program's own command answered (its selection check), so the call reached it.
  EXPECT_EQ(seen["exported"]["error"], "No selections provided");
  EXPECT_EQ(seen["sure"]["value"], true);
  EXPECT_EQ(seen["spent"]["error"], "no scripted dialog answer left");
  app.send_signal(SIGTERM);
  app.wait(10s);
}

TEST_F(DesktopPluginsProcess, MalformedScriptedAnswersStopTheStart) {
  auto o = options();
  // Valid JSON, but an object where a list is expected.
  o.env["QUORVEL_TEST_DIALOG_ANSWERS"] = "{\"save\":1}";
  ChildProcess app(built_program("src/bin/desktop/quorvel"), o);
  const ProcessResult ended = app.wait(20s);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(app.err_so_far().find("QUORVEL_TEST_DIALOG_ANSWERS: scripted dialog answers: not a JSON list"),
            std::string::npos)
      << app.err_so_far();
}

}  // namespace
}  // namespace quorvel::testing
