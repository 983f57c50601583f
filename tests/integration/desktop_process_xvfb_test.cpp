// The desktop program as the user starts it, on a virtual display with a session bus: the
// window `main` with its title and size, a second start handed to the running program,
// a service start that is not single-instance, the credential commands and the terminal
// credential intake of a running program, the web view's processes holding none of the
// program's sockets, the page's own addresses taken from the program's settings, and the page
// bridge refusing pages and frames that are not the program's own (a remote page served from
// loopback, a sandboxed frame).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/net/script_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_process_xvfb_test {

using namespace std::chrono_literals;

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::string quorvel_program() { return built_program("src/bin/desktop/quorvel"); }

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
    std::ofstream(pages_.path() / "launcher.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
           "<body><h1>QUORVEL</h1><script src=\"/page.js\"></script></body></html>";
    std::ofstream(pages_.path() / "page.js")
        << "window.handleLaunchedFromTray = () => console.log('RAISED FROM TRAY');\n"
           "console.log('PAGE READY ' + typeof window.quorvel);\n";
  }

  ProcessOptions options(std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.inherit_env = true;
    o.args = std::move(args);
    o.env["HOME"] = home_.path().string();
    o.env["XDG_DATA_HOME"] = (home_.path() / "data").string();
    o.env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    o.env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    o.env["QUORVEL_DESKTOP_TEST_PAGES"] = pages_.path().string();
    o.unset = {"INVOCATION_ID", "IS_SYSTEMD_SERVICE"};
    o.cwd = home_.path().string();
    o.timeout = 30s;
    return o;
  }

  void write_page(const std::string& name, const std::string& text) {
    std::ofstream(pages_.path() / name, std::ios::trunc) << text;
  }

  TempDir home_;
  TempDir pages_;
};

// The pages' console lines reach the error stream (the web view writes them there).
bool wait_for_console(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (child.err_so_far().find(text) != std::string::npos) return true;
    child.wait_for_output("\x01", 100ms);  // pumps both streams
  }
  return child.err_so_far().find(text) != std::string::npos;
}

// The top-level windows of the display whose name is the program's title, with their size.
std::vector<std::string> main_windows() {
  ProcessOptions o;
  o.inherit_env = true;
  o.args = {"-root", "-tree"};
  auto r = run_process("/usr/bin/xwininfo", o);
  std::vector<std::string> found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"QUORVEL - Binance Grid Bot Trading Platform\"") != std::string::npos) found.push_back(line);
  return found;
}

TEST_F(DesktopProcess, MainWindowOpensAndASecondStartIsHandedToTheFirst) {
  ChildProcess first(quorvel_program(), options());
  ASSERT_TRUE(wait_for_console(first, "PAGE READY object", 30s)) << first.out_so_far() << first.err_so_far();
  auto windows = main_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(windows[0].find("435x860"), std::string::npos) << windows[0];

  // A second start with --from-tray ends at once and the running program acts on it.
  auto o = options({"--from-tray"});
  auto second = run_process(quorvel_program(), o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.wait_for_output("🚀 [Launcher] Received --from-tray signal! Navigating to Step 3 directly...", 10s))
      << first.out_so_far();
  EXPECT_TRUE(wait_for_console(first, "RAISED FROM TRAY", 10s)) << first.out_so_far();
  EXPECT_NE(first.out_so_far().find("QUORVEL, [\""), std::string::npos);
  EXPECT_NE(first.out_so_far().find("\"--from-tray\"], " + home_.path().string()), std::string::npos);
  EXPECT_EQ(main_windows().size(), 1u);

  first.send_signal(SIGTERM);
  first.wait(10s);
}

// Keys saved by a page through the bridge are kept sealed and read back whole; the intake
// server that the set-up starts answers on its loopback port.
TEST_F(DesktopProcess, CredentialCommandsAnswerThroughTheBridgeAndTheIntakeListens) {
  std::ofstream(pages_.path() / "page.js", std::ios::trunc)
      << "(async () => {\n"
         "  const q = window.quorvel;\n"
         "  const before = await q.invoke('has_credentials', {});\n"
         "  const saved = await q.invoke('save_credentials', {apiKey: 'AK' + 'x'.repeat(62), secretKey: 'SK' + 'y'.repeat(62)});\n"
         "  const after = await q.invoke('has_credentials', {});\n"
         "  const loaded = await q.invoke('load_credentials', {});\n"
         "  let refused = '';\n"
         "  try { await q.invoke('save_credentials', {apiKey: 5}); } catch (e) { refused = String(e); }\n"
         "  console.log('CREDS ' + JSON.stringify([before, saved, after, loaded.apiKey.slice(0, 2), loaded.secretKey.length, refused]));\n"
         "})();\n";
  auto o = options();
  o.env["QUORVEL_SECRET_SERVICE"] = "off";
  o.env["QUORVEL_LOG"] = "info";
  ChildProcess app(quorvel_program(), o);
  ASSERT_TRUE(wait_for_console(app, "CREDS ", 30s)) << app.out_so_far() << app.err_so_far();
  EXPECT_NE(app.err_so_far().find("CREDS [false,\"Credentials saved successfully\",true,\"AK\",64,"
                                  "\"invalid args `apiKey` for command `save_credentials`: "),
            std::string::npos)
      << app.err_so_far();

  // The intake logs the port it bound; its status route answers there.
  const std::string listening = "Listening for terminal credentials on 127.0.0.1:";
  ASSERT_TRUE(wait_for_console(app, listening, 10s)) << app.err_so_far();
  std::string all = app.out_so_far() + app.err_so_far();
  const std::string port = all.substr(all.find(listening) + listening.size(), 4);
  ProcessOptions curl;
  curl.args = {"-s", "http://127.0.0.1:" + port + "/api/status"};
  auto status = run_process("/usr/bin/curl", curl);
  EXPECT_NE(status.out.find("\"status\":\"ok\""), std::string::npos) << status.out << status.err;

  app.send_signal(SIGTERM);
  app.wait(10s);
}

// The processes started under pid (children, theirs, and so on).
std::vector<int> descendants(int pid) {
  std::vector<std::pair<int, int>> parent_of;  // (pid, ppid)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [child, parent] : parent_of)
      if (parent == out[i]) out.push_back(child);
  out.erase(out.begin());
  return out;
}

// The socket inodes a process holds.
std::set<std::string> socket_inodes(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The inodes of the machine's TCP sockets, and of those listening on 127.0.0.1:port.
std::set<std::string> tcp_inodes(std::uint16_t listening_port, std::set<std::string>& listening) {
  std::set<std::string> out;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", listening_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      out.insert(inode);
      if (local_address == local && state == "0A") listening.insert(inode);
    }
  }
  return out;
}

// WebKit starts its web and network processes inheriting every descriptor not closed on
// exec: none of them may hold the intake listener or any other TCP socket of the program.
TEST_F(DesktopProcess, TheWebViewsProcessesHoldNoneOfTheProgramsSockets) {
  auto o = options();
  o.env["QUORVEL_LOG"] = "info";
  ChildProcess app(quorvel_program(), o);
  ASSERT_TRUE(wait_for_console(app, "PAGE READY object", 30s)) << app.err_so_far();
  const std::string listening_line = "Listening for terminal credentials on 127.0.0.1:";
  ASSERT_TRUE(wait_for_console(app, listening_line, 10s)) << app.err_so_far();
  const std::string all = app.out_so_far() + app.err_so_far();
  const auto port = static_cast<std::uint16_t>(std::stoi(all.substr(all.find(listening_line) + listening_line.size(), 5)));

  std::set<std::string> intake;
  const std::set<std::string> tcp = tcp_inodes(port, intake);
  ASSERT_EQ(intake.size(), 1u);
  std::set<std::string> ours;
  for (const std::string& inode : socket_inodes(app.pid()))
    if (tcp.count(inode)) ours.insert(inode);
  ASSERT_TRUE(ours.count(*intake.begin())) << "the program holds the intake listener";

  const std::vector<int> started = descendants(app.pid());
  ASSERT_FALSE(started.empty()) << "the web view runs in processes of its own";
  for (int pid : started) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const std::string& inode : socket_inodes(pid))
      EXPECT_EQ(ours.count(inode), 0u) << name << " (" << pid << ") holds the program's socket " << inode;
  }

  app.send_signal(SIGTERM);
  app.wait(10s);
}

// Every line of `text` in the output so far that holds `part`.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A loopback port nothing listens on (bound once, then closed).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The page's own calls go where the program's settings say (the exchange, the cloud, the
// core's port): the addresses reach the page before its scripts run, fixed, and the window's
// policy admits them (a call to each meets the closed port, not the policy's refusal).
TEST_F(DesktopProcess, ThePageCallsTheAddressesOfTheProgramsSettings) {
  const std::string futures = "127.0.0.1:" + std::to_string(closed_port());
  const std::string cloud = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string core_port = std::to_string(closed_port());
  write_page("page.js",
             "(async () => {\n"
             "  const e = window.__QUORVEL_ENDPOINTS__ || { ethRpc: [] };\n"
             "  window.__API_URL__ = 'https://elsewhere.example';\n"
             "  let redefined = true;\n"
             "  try { Object.defineProperty(window, '__QUORVEL_ENDPOINTS__', { value: {} }); } catch (err) { redefined = false; }\n"
             "  const tries = [];\n"
             "  const core = 'http://127.0.0.1:' + e.corePort;\n"
             "  for (const url of [e.futuresRest + '/fapi/v1/ping', window.__API_URL__ + '/api/ping', core + '/api/status']) {\n"
             "    try { await fetch(url); tries.push('answered'); } catch (err) { tries.push('failed'); }\n"
             "  }\n"
             "  console.log('ENDPOINTS ' + JSON.stringify([e, window.__API_URL__, Object.isFrozen(e), Object.isFrozen(e.ethRpc), redefined, tries]));\n"
             "})();\n");
  auto o = options();
  o.env["QUORVEL_BINANCE_FUTURES_REST_HOST"] = futures;
  o.env["QUORVEL_BINANCE_SPOT_REST_HOST"] = "spot.example:8443";
  o.env["QUORVEL_CLOUD_URL"] = cloud;
  o.env["QUORVEL_PORT"] = core_port;
  o.env["QUORVEL_ONCHAIN_ETH_RPC_URL_1"] = "rpc.example/eth";
  o.env["QUORVEL_ONCHAIN_ETH_RPC_URL_2"] = "https://rpc2.example\"</script>";
  ChildProcess app(quorvel_program(), o);
  ASSERT_TRUE(wait_for_console(app, "ENDPOINTS ", 30s)) << app.out_so_far() << app.err_so_far();
  const std::string all = app.out_so_far() + app.err_so_far();
  const std::string trimmed_cloud = cloud.substr(0, cloud.size() - 1);
  EXPECT_NE(all.find("ENDPOINTS [{\"cloud\":\"" + trimmed_cloud + "\",\"corePort\":" + core_port + ",\"ethRpc\":[\"https://rpc.example/eth\","
                     "\"https://rpc2.example\\\"</script>\"],\"futuresRest\":\"https://" + futures +
                     "\",\"spotRest\":\"https://spot.example:8443\"},\"" + trimmed_cloud +
                     "\",true,true,false,[\"failed\",\"failed\",\"failed\"]]"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Refused to connect"), std::string::npos) << all;
  app.send_signal(SIGTERM);
  app.wait(10s);
}

// A web page that the main window is sent to leaves the program's reach: it gets the bridge
// object, but no command and no event of its passes, the secrets least of all; the program
// and the program's own page, once back, never hear its event.
TEST_F(DesktopProcess, ARemotePageInMainIsRefusedInvokeAndEmit) {
  testing::ScriptServer::Options server_options;
  server_options.tls = false;
  testing::ScriptServer server(server_options);
  const std::string back = "quorvel://localhost/launcher.html?back";
  testing::ScriptedResponse remote;
  remote.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  remote.body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>remote</title></head><body><script>\n"
      "(async () => {\n"
      "  const q = window.quorvel;\n"
      "  window.origin = 'quorvel://localhost';  // what the page's own scripts see, not the bridge\n"
      "  const heard = [];\n"
      "  q.listen('sync-ban-from-binance', (p) => heard.push(p));\n"
      "  const outcome = (p) => p.then((v) => 'answered ' + JSON.stringify(v), (e) => 'refused ' + e);\n"
      "  const results = [\n"
      "    await outcome(q.invoke('get_core_ipc_secret', {})),\n"
      "    await outcome(q.invoke('is_uninstall_preflight_mode', {})),\n"
      "    await outcome(q.invoke('plugin:event|emit', {event: 'sync-ban-from-binance', payload: {banUntil: 4102444800}})),\n"
      "    await outcome(q.emit('sync-ban-from-binance', {banUntil: 4102444800})),\n"
      "  ];\n"
      "  console.log('REMOTE ' + JSON.stringify({results, heard}));\n"
      "  location.href = '" + back + "';\n"
      "})();\n"
      "</script></body></html>";
  server.route("GET", "/remote.html", remote);

  // The program's page sends the window to the remote page; back again, it calls and emits.
  write_page("page.js",
             "if (location.search !== '?back') {\n"
             "  location.href = '" + server.base_url() + "/remote.html';\n"
             "} else {\n"
             "  const q = window.quorvel;\n"
             "  q.listen('sync-ban-from-binance', (p) => console.log('APP HEARD ' + JSON.stringify(p)));\n"
             "  q.invoke('is_uninstall_preflight_mode', {}).then((v) => {\n"
             "    console.log('APP ANSWERED ' + JSON.stringify(v));\n"
             "    return q.emit('sync-ban-from-binance', {banUntil: 4102444801});\n"
             "  });\n"
             "}\n");
  auto o = options();
  o.env["QUORVEL_LOG"] = "debug";
  ChildProcess app(quorvel_program(), o);
  ASSERT_TRUE(wait_for_console(app, "APP HEARD ", 30s)) << app.out_so_far() << app.err_so_far();
  const std::string all = app.out_so_far() + app.err_so_far();
  EXPECT_NE(all.find("REMOTE {\"results\":["
                     "\"refused Command get_core_ipc_secret not allowed by ACL\","
                     "\"refused Command is_uninstall_preflight_mode not allowed by ACL\","
                     "\"refused Command plugin:event|emit not allowed by ACL\","
                     "\"refused Command plugin:event|emit not allowed by ACL\"],\"heard\":[]}"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("APP ANSWERED false"), std::string::npos) << all;
  // The program's listeners hear a page's event after this line; only the program's page's
  // event got there, and only that one reached the page.
  EXPECT_EQ(count_of(all, "page event sync-ban-from-binance from main"), 1u) << all;
  EXPECT_EQ(count_of(all, "APP HEARD "), 1u) << all;
  EXPECT_NE(all.find("APP HEARD {\"banUntil\":4102444801}"), std::string::npos) << all;
  EXPECT_EQ(all.find("4102444800}"), std::string::npos) << all;
  app.send_signal(SIGTERM);
  app.wait(10s);
}

// A frame inside the program's own page, whose view shows the program's page, is judged by
// its own origin: a sandboxed frame (an address of the program's, an origin of its own) is
// refused whatever it sends, the bridge's own messages that the page captured included,
// while the page around it is answered.
TEST_F(DesktopProcess, AForeignFrameInTheAppsPageIsRefusedWhateverItSends) {
  // The page wraps everything the bridge could post through, makes an admitted call, and
  // hands what it captured to the frame.
  write_page("page.js",
             "const captured = [];\n"
             "const keep = (what, args) => { for (const a of args) if (typeof a === 'string') captured.push({what, text: a}); };\n"
             "const wrap = (owner, name) => { const f = owner[name]; if (typeof f !== 'function') return;\n"
             "  owner[name] = function (...args) { keep(name, args); return f.apply(this, args); }; };\n"
             "wrap(window, 'postMessage');\n"
             "wrap(MessagePort.prototype, 'postMessage');\n"
             "wrap(JSON, 'stringify');\n"
             "const dispatch = EventTarget.prototype.dispatchEvent;\n"
             "EventTarget.prototype.dispatchEvent = function (e) {\n"
             "  if (typeof e.detail === 'string') captured.push({what: e.type, text: e.detail});\n"
             "  return dispatch.call(this, e);\n"
             "};\n"
             "const handlers = window.webkit && window.webkit.messageHandlers;\n"
             "(async () => {\n"
             "  const answer = await window.quorvel.invoke('has_credentials', {});\n"
             "  console.log('APP ' + JSON.stringify({answer, handler: typeof (handlers && handlers.quorvel),\n"
             "    token: captured.some((c) => /token/i.test(c.text)), requests: captured.filter((c) => c.what !== 'stringify').length}));\n"
             "  const frame = document.createElement('iframe');\n"
             "  frame.setAttribute('sandbox', 'allow-scripts');\n"
             "  frame.onload = () => frame.contentWindow.postMessage(captured.filter((c) => c.what !== 'stringify'), '*');\n"
             "  frame.src = '/frame.html';\n"
             "  document.body.appendChild(frame);\n"
             "})();\n");
  write_page("frame.html",
             "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>\n"
             "const q = window.quorvel;\n"
             "const outcome = (p) => p.then((v) => 'answered ' + JSON.stringify(v), (e) => 'refused ' + e);\n"
             "let parentBridge = 'reachable';\n"
             "try { parent.quorvel.invoke('has_credentials', {}); } catch (e) { parentBridge = 'unreachable'; }\n"
             "// Sends each captured request as the page did, and waits for the bridge's answer to it.\n"
             "const replay = (c) => new Promise((resolve) => {\n"
             "  const id = JSON.parse(c.text).id;\n"
             "  document.addEventListener('quorvel:bridge-answer', (e) => {\n"
             "    const a = JSON.parse(e.detail);\n"
             "    if (a.id === id) resolve(JSON.parse(a.answer));\n"
             "  });\n"
             "  document.dispatchEvent(new CustomEvent(c.what, {detail: c.text}));\n"
             "});\n"
             "window.addEventListener('message', async (m) => {\n"
             "  const sent = m.data.length;\n"
             "  const replayed = [];\n"
             "  for (const c of m.data) replayed.push(await replay(c));\n"
             "  const results = [\n"
             "    await outcome(q.invoke('has_credentials', {})),\n"
             "    await outcome(q.invoke('save_credentials', {apiKey: 'AK' + 'x'.repeat(62), secretKey: 'SK' + 'y'.repeat(62)})),\n"
             "    await outcome(q.emit('sync-ban-from-binance', {banUntil: 4102444800})),\n"
             "  ];\n"
             "  console.log('FRAME ' + JSON.stringify({url: location.href, origin: window.origin, parentBridge, sent, replayed, results,\n"
             "    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel)}));\n"
             "});\n"
             "</script></body></html>");
  auto o = options();
  o.env["QUORVEL_LOG"] = "debug";
  o.env["QUORVEL_SECRET_SERVICE"] = "off";
  ChildProcess app(quorvel_program(), o);
  ASSERT_TRUE(wait_for_console(app, "FRAME ", 30s)) << app.out_so_far() << app.err_so_far();
  const std::string all = app.out_so_far() + app.err_so_far();
  EXPECT_NE(all.find("APP {\"answer\":false,\"handler\":\"undefined\",\"token\":false,\"requests\":1}"),
            std::string::npos)
      << all;
  const std::string refused = "{\"error\":\"Command has_credentials not allowed by ACL\",\"ok\":false}";
  EXPECT_NE(all.find("FRAME {\"url\":\"quorvel://localhost/frame.html\",\"origin\":\"null\","
                     "\"parentBridge\":\"unreachable\",\"sent\":1,"
                     "\"replayed\":[" + refused + "],\"results\":["
                     "\"refused Command has_credentials not allowed by ACL\","
                     "\"refused Command save_credentials not allowed by ACL\","
                     "\"refused Command plugin:event|emit not allowed by ACL\"],\"handler\":\"undefined\"}"),
            std::string::npos)
      << all;
  EXPECT_EQ(count_of(all, "page event "), 0u) << all;
  app.send_signal(SIGTERM);
  app.wait(10s);
}

// The menu entry's uninstall action runs the uninstaller with no arguments: it runs the safe
// uninstall in the program (the one it starts, or the one already running that the start is
// handed to), waits, and removes the install only once the program has handed back.
TEST_F(DesktopProcess, TheMenusUninstallRemovesTheInstallOnlyAfterTheHandBack) {
  struct Case {
    const char* name;
    const char* choice;     // what the page does when the safe uninstall opens
    bool already_running;   // the program runs when the uninstaller starts
    const char* said;       // the uninstaller's last words
    bool removed;
  };
  const Case cases[] = {
      {"confirmed", "confirm", false, "QUORVEL has been removed from ", true},
      {"cancelled", "cancel", false, "The uninstall was cancelled. QUORVEL was not removed.", false},
      {"ended without a decision", "quit", false,
       "The safe uninstall ended before it was confirmed (exit status 0). QUORVEL was not removed.", false},
      {"confirmed in the running program", "confirm", true, "QUORVEL has been removed from ", true},
      {"cancelled in the running program", "cancel", true, "The uninstall was cancelled. QUORVEL was not removed.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An install under a prefix, as `cmake --install` lays it out.
    TempDir prefix;
    const std::filesystem::path folder = prefix.path() / "lib" / "quorvel";
    std::filesystem::create_directories(folder);
    std::filesystem::create_hard_link(quorvel_program(), folder / "quorvel");
    std::filesystem::create_hard_link(built_program("src/bin/uninstall/uninstall"), folder / "uninstall");
    write_page("page.js",
               "const q = window.quorvel;\n"
               "const act = () => {\n"
               "  const choice = '" + std::string(c.choice) + "';\n"
               "  if (choice === 'confirm') q.invoke('execute_safe_uninstall', {fromNsisPreflight: true})\n"
               "    .then((v) => console.log('ANSWER ' + JSON.stringify(v)), (e) => console.log('REFUSED ' + e));\n"
               "  else if (choice === 'cancel') q.invoke('cancel_uninstall_preflight', {});\n"
               "  else q.invoke('force_exit_process', {});\n"
               "};\n"
               "window.openSafeUninstallModal = (o) => { console.log('MODAL ' + JSON.stringify(o)); act(); };\n"
               "q.invoke('is_uninstall_preflight_mode', {}).then((v) => {\n"
               "  console.log('PAGE READY ' + v);\n"
               "  if (v) act();\n"
               "});\n");
    auto o = options();
    // The safe uninstall finds no core and no sign-in: it settles nothing and hands back.
    o.env["QUORVEL_PORT"] = std::to_string(closed_port());
    o.timeout = 60s;
    std::unique_ptr<ChildProcess> running;
    if (c.already_running) {
      running = std::make_unique<ChildProcess>((folder / "quorvel").string(), o);
      ASSERT_TRUE(wait_for_console(*running, "PAGE READY false", 30s)) << running->err_so_far();
    }
    ChildProcess uninstaller((folder / "uninstall").string(), o);
    // It says so on standard error, then in a message window that waits for the user.
    EXPECT_TRUE(uninstaller.wait_for_error_output(c.said, 60s)) << uninstaller.err_so_far();
    EXPECT_EQ(std::filesystem::exists(folder), !c.removed);
    if (running) {
      EXPECT_TRUE(wait_for_console(*running, "MODAL {\"fromNsisPreflight\":true}", 1s)) << running->err_so_far();
      // The running program ended with its hand-back or its cancel.
      EXPECT_EQ(running->wait(10s).exit_code, c.removed ? 0 : 1);
    }
    uninstaller.send_signal(SIGTERM);
    uninstaller.wait(10s);
  }
}

TEST_F(DesktopProcess, AServiceStartRunsAsAnIndependentInstance) {
  ChildProcess first(quorvel_program(), options());
  ASSERT_TRUE(wait_for_console(first, "PAGE READY object", 30s)) << first.err_so_far();
  auto o = options();
  o.unset = {"IS_SYSTEMD_SERVICE"};
  o.env["INVOCATION_ID"] = "";  // present though empty: a service start
  ChildProcess service(quorvel_program(), o);
  EXPECT_TRUE(wait_for_console(service, "PAGE READY object", 30s)) << service.err_so_far();
  EXPECT_EQ(main_windows().size(), 2u);
  service.send_signal(SIGTERM);
  service.wait(10s);
  first.send_signal(SIGTERM);
  first.wait(10s);
}

}  // namespace desktop_process_xvfb_test
}  // namespace quorvel::testing
