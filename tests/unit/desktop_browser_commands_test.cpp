// The commands that reach outside the program, through the real dispatcher: addresses handed to
// a stand-in opener program (the scheme table, credentials refused), page fetches against
// loopback stand-ins (the host table, redirects, the body limit, character sets), the mobile
// panel in a stand-in browser that the program tracks and closes, and the in-app browser: its
// window, its navigation hook, and the reader's tasks against the feeds stand-in.

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/browser/url_checks.hpp"
#include "bin/desktop/commands/browser/browser_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "core_tray/tray_window.hpp"
#include "runtime/runtime.hpp"
#include "security/encoding.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/desktop_shell_double.hpp"

namespace quorvel::desktop {
namespace desktop_browser_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvel::testing::FeedFault;
using quorvel::testing::PublicFeed;
using quorvel::testing::PublicFeedsSim;
using quorvel::testing::ScriptedResponse;
using quorvel::testing::ScriptServer;

runtime::Runtime& shared_runtime() {
  static runtime::Runtime rt(2);
  return rt;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program that writes each of its arguments on a line of `out`; with `stay`, it then waits
// until it is told to stop (as a browser would), named `marker` in the process list.
fs::path recorder(const fs::path& dir, const std::string& name, const fs::path& out, const std::string& marker = {}) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" << out.string() << ".part'\nmv '"
                        << out.string() << ".part' '" << out.string() << "'\n"
                        << (marker.empty() ? "" : "exec -a " + marker + " sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The processes whose name is `marker`.
std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string line;
    std::getline(cmd, line, '\0');
    if (line == marker) out.push_back(std::stoi(name));
  }
  return out;
}

class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORVEL_URL_OPENER", recorder(dir_.path(), "opener", opened_).string());
    env_.set("QUORVEL_CA_BUNDLE", quorvel::testing::TestCa::shared().ca_file().string());
    set_command_executor(shared_runtime().executor());
    register_browser_commands(BrowserCommandDeps{clock_, shared_runtime().executor()});
    auto http = net::HttpClient::create(shared_runtime().executor());
    state_ = make_app_state(std::make_shared<DesktopExchangeClient>(), std::make_shared<EmailService>(),
                            http.value());
  }
  void TearDown() override {
    // A stand-in browser that still waits (a case that failed half-way) is ours to end.
    for (int pid : marked_processes(marker_)) ::kill(pid, SIGTERM);
    core_tray::reset_tray_window();
  }

  Result<json> call(const std::string& name, json args = json::object()) {
    testing::PendingAnswer answer;
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.origin = testing::local_origin();
    call.answer = answer.channel();
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(call)));
    auto got = answer.wait(30s);
    if (!got) return Error("no answer");
    return *got;
  }

  std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    if (!quorvel::testing::eventually([&] { return fs::exists(file); })) return out;
    std::istringstream in(read(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(file);
    return out;
  }

  quorvel::testing::ScopedEnv env_;
  quorvel::testing::TempDir dir_;
  fs::path opened_ = dir_.path() / "opened.txt";
  fs::path browsed_ = dir_.path() / "browsed.txt";
  std::string marker_ = "quorvel-test-browser-" + std::to_string(::getpid());
  std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<AppState> state_;
};

TEST_F(BrowserCommands, OpenUrlHandsOnlyWebAddressesToTheOpener) {
  env_.set("QUORVEL_MOBILE_WEBAPP_HOST", "m.quorvel.com");
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // what the opener gets, or
    std::string refusal;                // the answer's error
  };
  const Case cases[] = {
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1", ""},
      {"http://example.com", "http://example.com/", ""},
      // The mobile panel's address goes without the device secret; another site's `k` stays.
      {"https://M.quorvel.com/?id=DEV1&k=SECRET&lang=TR", "https://m.quorvel.com/?id=DEV1&lang=TR", ""},
      {"https://example.com/?k=1", "https://example.com/?k=1", ""},
      {"javascript:alert(1)", std::nullopt, "Blocked URL scheme: javascript"},
      {"file:///etc/passwd", std::nullopt, "Blocked URL scheme: file"},
      {"data:text/html;base64,PGI+aGk8L2I+", std::nullopt, "Blocked URL scheme: data"},
      {"mailto:someone@example.com", std::nullopt, "Blocked URL scheme: mailto"},
      {"https://user:secret@example.com/", std::nullopt, "Blocked URL with credentials"},
      {"https://user@example.com/", std::nullopt, "Blocked URL with credentials"},
      {"", std::nullopt, "Invalid URL"},
      {"https://exa\nmple.com/", std::nullopt, "Invalid URL"},
      {"https://example.com/\x7f", std::nullopt, "Invalid URL"},
  };
  for (const std::string command : {"open_url", "open_browser_url"}) {
    for (const auto& c : cases) {
      auto answer = call(command, {{"url", c.url}});
      if (c.opened) {
        ASSERT_TRUE(answer) << command << " " << c.url << ": " << answer.error();
        EXPECT_EQ(lines_of(opened_), std::vector<std::string>{*c.opened}) << command << " " << c.url;
      } else {
        ASSERT_FALSE(answer) << command << " " << c.url;
        EXPECT_EQ(answer.error(), c.refusal) << command << " " << c.url;
      }
    }
  }
  auto garbled = call("open_url", {{"url", "not an address"}});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().rfind("Invalid URL: ", 0), 0u) << garbled.error();
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(BrowserCommands, TheDefaultFetchListIsTheTenHosts) {
  for (const char* name : {"QUORVEL_VENDOR_DOMAIN", "QUORVEL_BINANCE_SPOT_REST_HOST", "QUORVEL_BINANCE_FUTURES_REST_HOST",
                           "QUORVEL_ONCHAIN_DEFI_TVL_URL", "QUORVEL_COIN_DATA_URL", "QUORVEL_ONCHAIN_FEAR_GREED_URL",
                           "QUORVEL_ONCHAIN_CHAIN_STATS_URL", "QUORVEL_TRANSLATE_SERVICE_URL"})
    env_.unset(name);
  EXPECT_EQ(fetch_allowed_hosts(),
            (std::vector<std::string>{"quorvel.com", "api.quorvel.com", "www.quorvel.com", "api.binance.com",
                                      "fapi.binance.com", "api.llama.fi", "api.coingecko.com", "api.alternative.me",
                                      "api.blockchain.info", "translate.googleapis.com"}));
}

class FetchUrl : public BrowserCommands {
 protected:
  void SetUp() override {
    BrowserCommands::SetUp();
    // Two allow-listed hosts on loopback, both named "localhost": the coin data service (a
    // scripted server) and the fear-and-greed index (the feeds stand-in).
    env_.set("QUORVEL_COIN_DATA_URL", "https://localhost:" + std::to_string(server_.port()));
    env_.set("QUORVEL_ONCHAIN_FEAR_GREED_URL", "https://LocalHost:" + std::to_string(port_of(feeds_.base_url())));
    ScriptedResponse ok;
    ok.body = "hello";
    server_.route("GET", "/ok", ok);
    ScriptedResponse empty;
    server_.route("GET", "/empty", empty);
    ScriptedResponse latin;
    latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
    latin.body = "caf\xe9 \xa3";
    server_.route("GET", "/latin1", latin);
    ScriptedResponse big;
    big.body = std::string(kFetchBodyLimit + 1, 'x');
    server_.route("GET", "/big", big);
    const std::string here = "https://localhost:" + std::to_string(server_.port());
    redirect("/redirect-in", here + "/ok");
    redirect("/redirect-relative", "/ok");
    redirect("/redirect-out", "https://127.0.0.1:" + std::to_string(server_.port()) + "/ok");
    redirect("/redirect-clear", "http://localhost:" + std::to_string(server_.port()) + "/ok");
  }

  static int port_of(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

  void redirect(const std::string& path, const std::string& location) {
    ScriptedResponse r;
    r.status = 302;
    r.headers = {{"Location", location}};
    server_.route("GET", path, r);
  }

  std::string at(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }

  ScriptServer server_;
  PublicFeedsSim feeds_;
};

TEST_F(FetchUrl, HostsSchemesAndAnswers) {
  struct Case {
    std::string url;
    std::optional<std::string> body;
    std::string error;
  };
  const std::string port = std::to_string(server_.port());
  const Case cases[] = {
      {at("localhost", "/ok"), "hello", ""},
      {"  " + at("LOCALHOST", "/ok") + " ", "hello", ""},
      {at("localhost", "/empty"), "", ""},
      {at("localhost", "/latin1"), "café £", ""},
      {at("localhost", "/redirect-in"), "hello", ""},
      {at("localhost", "/redirect-relative"), "hello", ""},
      {at("127.0.0.1", "/ok"), std::nullopt, "Blocked external fetch host: 127.0.0.1"},
      {at("sub.localhost", "/ok"), std::nullopt, "Blocked external fetch host: sub.localhost"},
      {at("localhost", "/redirect-out"), std::nullopt, "Blocked external fetch host: 127.0.0.1"},
      {at("localhost", "/redirect-clear"), std::nullopt, "Only HTTPS URLs are permitted"},
      {"http://localhost:" + port + "/ok", std::nullopt, "Only HTTPS URLs are permitted"},
      {"https:///ok", std::nullopt, "URL has no host"},
      {at("localhost", "/missing"), std::nullopt, "HTTP error status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto answer = call("fetch_url", {{"url", c.url}});
    if (c.body) {
      ASSERT_TRUE(answer) << c.url << ": " << answer.error();
      EXPECT_EQ(*answer, json(*c.body)) << c.url;
    } else {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_EQ(answer.error(), c.error) << c.url;
    }
  }
  auto big = call("fetch_url", {{"url", at("localhost", "/big")}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().rfind("Failed to read response body: ", 0), 0u) << big.error();
  auto garbled = call("fetch_url", {{"url", "::nonsense"}});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().rfind("Invalid URL: ", 0), 0u);

  // The feeds stand-in as the fear-and-greed service: its JSON comes back as text.
  auto index = call("fetch_url", {{"url", "https://localhost:" + std::to_string(port_of(feeds_.base_url())) + "/fng/?limit=1"}});
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->is_string());
  EXPECT_EQ(json::parse(index->get<std::string>())["name"], "Fear and Greed Index");
  // Every request the stand-ins saw carried the browser's user agent.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("User-Agent"), std::optional<std::string>(std::string(kBrowserUserAgent)));
}

// A host that never answers holds the page's fetch for the time limit, not longer.
TEST_F(FetchUrl, AStalledAnswerEndsAtTheTimeLimit) {
  ScriptedResponse stalled;
  stalled.delay = std::chrono::minutes(5);
  server_.route("GET", "/stalled", stalled);
  auto answer = call("fetch_url", {{"url", at("localhost", "/stalled")}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Request failed: ", 0), 0u) << answer.error();
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(BrowserCommands, TheMobilePanelOpensWithoutTheDeviceSecretAndClosesAgain) {
  core_tray::LaunchPlaces places;
  places.browsers = {recorder(dir_.path(), "browser", browsed_, marker_)};
  places.url_opener = dir_.path() / "opener";
  core_tray::set_tray_environment(core_tray::TrayEnvironment{places, core_tray::no_window_system()});
  env_.set("QUORVEL_MOBILE_WEBAPP_HOST", "m.quorvel.com");

  ASSERT_TRUE(call("open_pwa_window", {{"url", "https://m.quorvel.com/?id=DEV1&k=SECRET&lang=TR"}}));
  auto args = lines_of(browsed_);
  EXPECT_EQ(args, (std::vector<std::string>{"--app=https://m.quorvel.com/?id=DEV1&lang=TR", "--window-size=412,892"}));
  // The browser window this program started is closed by close_pwa_window.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return marked_processes(marker_).size() == 1; }));
  ASSERT_TRUE(call("close_pwa_window"));
  EXPECT_TRUE(quorvel::testing::eventually([&] { return marked_processes(marker_).empty(); }));

  // A wide view asks for a maximised window; a host that is not the panel's goes to the opener.
  ASSERT_TRUE(call("open_pwa_window", {{"url", "https://m.quorvel.com/?view=wide&k=S"}}));
  EXPECT_EQ(lines_of(browsed_), (std::vector<std::string>{"--app=https://m.quorvel.com/?view=wide", "--start-maximized"}));
  ASSERT_TRUE(quorvel::testing::eventually([&] { return marked_processes(marker_).size() == 1; }));
  ASSERT_TRUE(call("close_pwa_window"));
  EXPECT_TRUE(quorvel::testing::eventually([&] { return marked_processes(marker_).empty(); }));
  ASSERT_TRUE(call("open_pwa_window", {{"url", "https://elsewhere.example/panel?k=S&x=1"}}));
  EXPECT_EQ(lines_of(opened_), std::vector<std::string>{"https://elsewhere.example/panel?x=1"});
  // A secret in the fragment stays behind as one in the query does.
  ASSERT_TRUE(call("open_pwa_window", {{"url", "https://elsewhere.example/panel?x=2#id=QV1&k=S"}}));
  EXPECT_EQ(lines_of(opened_), std::vector<std::string>{"https://elsewhere.example/panel?x=2#id=QV1"});
  auto refused = call("open_pwa_window", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Blocked URL scheme: file");
  // Nothing open: closing again is no failure.
  EXPECT_EQ(call("close_pwa_window").value(), json(nullptr));
}

TEST(DeviceSecret, LeavesTheAddressWhereverItStands) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://m.quorvel.com/?k=S", "https://m.quorvel.com/"},
      {"https://m.quorvel.com/?id=1&k=S&k=T&lang=EN#top", "https://m.quorvel.com/?id=1&lang=EN#top"},
      {"https://m.quorvel.com/?kk=1&k", "https://m.quorvel.com/?kk=1"},
      {"https://m.quorvel.com/path", "https://m.quorvel.com/path"},
      // The fragment's parameters lose it too; a plain anchor stays.
      {"https://m.quorvel.com/#k=S", "https://m.quorvel.com/"},
      {"https://m.quorvel.com/?id=1#id=1&k=S&lang=EN", "https://m.quorvel.com/?id=1#id=1&lang=EN"},
      {"https://m.quorvel.com/#/pair?k=S&id=1", "https://m.quorvel.com/#/pair?id=1"},
      {"https://m.quorvel.com/#/pair?k=S", "https://m.quorvel.com/#/pair"},
      {"https://m.quorvel.com/?k=Q#k", "https://m.quorvel.com/"},
      {"https://m.quorvel.com/#kk=1&k=S", "https://m.quorvel.com/#kk=1"},
      {"https://m.quorvel.com/#top", "https://m.quorvel.com/#top"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_device_secret(in), out) << in;
}

// ---- the in-app browser ----

class InAppBrowser : public BrowserCommands {
 protected:
  void SetUp() override {
    BrowserCommands::SetUp();
    for (const auto& [name, value] : feeds_.client_environment()) env_.set(name, value);
  }

  // The statements evaluated in the window so far.
  std::vector<std::string> statements() {
    std::vector<std::string> out;
    for (const auto& e : shell_->evals_copy()) out.push_back(e.script);
    return out;
  }

  std::string run_task(bool translate, std::string lang, std::string text) {
    shell_->windows.insert("news_browser");
    const std::size_t before = shell_->evals_copy().size();
    auto task = translate ? translate_text_task(*shell_, "news_browser", std::move(lang), std::move(text))
                          : fetch_tts_task(*shell_, "news_browser", std::move(lang), std::move(text));
    shared_runtime().block_on(std::move(task));
    auto all = statements();
    EXPECT_EQ(all.size(), before + 1) << "one statement per request";
    return all.empty() ? std::string() : all.back();
  }

  PublicFeedsSim feeds_;
};

TEST_F(InAppBrowser, OpensItsOwnWindowWithTheReader) {
  auto http = call("open_in_app_browser", {{"url", "http://news.example/a"}, {"title", "News"}});
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "Only HTTPS URLs are allowed in in-app browser");
  auto garbled = call("open_in_app_browser", {{"url", "no address"}, {"title", "News"}});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().rfind("Invalid URL: ", 0), 0u);
  EXPECT_FALSE(call("open_in_app_browser", {{"url", "https://news.example/a"}}));  // title is required

  ASSERT_TRUE(call("open_in_app_browser", {{"url", "https://news.example/a"}, {"title", "Market news"}, {"language", "tr"}}));
  ASSERT_EQ(shell_->web_windows.size(), 1u);
  const WebWindowOptions& web_window = shell_->web_windows[0];
  EXPECT_EQ(web_window.label, "news_browser");
  EXPECT_EQ(web_window.url, "https://news.example/a");
  EXPECT_EQ(web_window.title, "Market news");
  EXPECT_EQ(web_window.width, 1000);
  EXPECT_EQ(web_window.height, 750);
  const std::string first_line = "window.__quorvel_target_lang = \"TR\";\n";
  ASSERT_EQ(web_window.init_script.rfind(first_line, 0), 0u);
  EXPECT_EQ(web_window.init_script.substr(first_line.size()), reader_script());
  EXPECT_NE(reader_script().find("__quorvel_receive_translation"), std::string::npos);

  // Its navigations: outside pages load, the program's own pages never do, the reader's
  // requests are consumed (a known action only).
  EXPECT_TRUE(web_window.on_navigation("https://news.example/next"));
  EXPECT_FALSE(web_window.on_navigation("quorvel://localhost/launcher.html"));
  EXPECT_FALSE(web_window.on_navigation("quorvel-translate://elsewhere?lang=tr&text=SGk%3D"));
  EXPECT_FALSE(web_window.on_navigation("quorvel-translate://translate?lang=tr&text=SGVsbG8u"));
  ASSERT_TRUE(quorvel::testing::eventually([&] { return !statements().empty(); }));
  EXPECT_NE(statements()[0].find("[tr] Hello."), std::string::npos) << statements()[0];
  EXPECT_EQ(statements().size(), 1u);

  // The language listener goes with the window.
  ASSERT_EQ(shell_->listener_ids.size(), 1u);
  shell_->destroy_web_window("news_browser");
  EXPECT_EQ(shell_->removed_listeners, shell_->listener_ids);
}

TEST(ReaderLanguage, CodesTheReaderKnows) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"tr", "TR"}, {"EN", "EN"}, {"ru", "RU"}, {"zn", "ZN"}, {"zh", "EN"}, {"de", "EN"}, {std::nullopt, "EN"}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(reader_language(code), expected) << code.value_or("none");
}

TEST_F(InAppBrowser, LanguageChangesReachTheReader) {
  shell_->windows.insert("news_browser");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"language":" zh "})", "ZN"}, {R"({"language":"ru"})", "RU"}, {R"({"language":"ZN"})", "ZN"},
      {R"({"language":"de"})", std::nullopt}, {R"({"lang":"TR"})", std::nullopt}, {"not json", std::nullopt},
      {R"({"language":5})", std::nullopt},
  };
  for (const auto& [payload, code] : cases) {
    const std::size_t before = statements().size();
    apply_reader_language(*shell_, payload);
    if (code) {
      ASSERT_EQ(statements().size(), before + 1) << payload;
      EXPECT_EQ(statements().back(), "if (window.__quorvel_update_target_lang) { window.__quorvel_update_target_lang(\"" +
                                          *code + "\"); }");
    } else {
      EXPECT_EQ(statements().size(), before) << payload;
    }
  }
}

TEST_F(InAppBrowser, ReaderTasksAnswerThePageOnceEach) {
  const std::string hello = security::base64_encode("Hello world. Bye!");
  EXPECT_EQ(run_task(true, "tr", hello),
            translation_found_statement(json::parse(R"([[["[tr] Hello world. ","Hello world. ",null,null,10],)"
                                                    R"(["[tr] Bye!","Bye!",null,null,10]],null,"en"])")));
  EXPECT_EQ(run_task(true, "tr", "!!not base64"), translation_failed_statement("Base64 decoding failed"));
  EXPECT_EQ(run_task(true, "tr", security::base64_encode("\xff\xfe")), translation_failed_statement("UTF-8 decoding failed"));
  EXPECT_EQ(run_task(true, "tr", security::base64_encode(std::string(kTranslateTextLimit + 1, 'a'))),
            translation_failed_statement("Text too long"));
  EXPECT_EQ(run_task(true, "tr\"); alert(1", hello), translation_failed_statement("Invalid language"));
  feeds_.set_fault(PublicFeed::translate, FeedFault::server_error, 1);
  EXPECT_EQ(run_task(true, "tr", hello), translation_failed_statement("HTTP Error: 503 Service Unavailable"));
  feeds_.set_fault(PublicFeed::translate, FeedFault::malformed, 1);
  EXPECT_EQ(run_task(true, "tr", hello), translation_failed_statement("Invalid JSON response"));
  // Any JSON the service answers goes to the page as it is.
  feeds_.set_body(PublicFeed::translate, json{{"unexpected", true}});
  EXPECT_EQ(run_task(true, "tr", hello), translation_found_statement(json{{"unexpected", true}}));

  EXPECT_EQ(run_task(false, "en", hello), speech_found_statement(PublicFeedsSim::speech_audio()));
  EXPECT_EQ(speech_found_statement("ab"), "if (window.__quorvel_play_audio) { window.__quorvel_play_audio('data:audio/mp3;base64,YWI='); }");
  feeds_.set_fault(PublicFeed::speech, FeedFault::server_error, 1);
  EXPECT_EQ(run_task(false, "en", hello), speech_failed_statement());
  EXPECT_EQ(speech_failed_statement(), "if (window.__quorvel_play_audio_error) {{ window.__quorvel_play_audio_error(); }}");
  // The service refuses more than 200 characters; the page hears of it the same way.
  EXPECT_EQ(run_task(false, "en", security::base64_encode(std::string(300, 'w'))), speech_failed_statement());
  EXPECT_EQ(run_task(false, "en", "%%%"), speech_failed_statement());
  EXPECT_EQ(translation_failed_statement("a \"b\""),
            "if (window.__quorvel_receive_translation) { window.__quorvel_receive_translation(null, \"a \\\"b\\\"\"); }");

  // What the services were asked.
  auto asked = feeds_.requests();
  auto first = std::find_if(asked.begin(), asked.end(), [](const auto& r) { return r.path == "/translate_a/single"; });
  ASSERT_NE(first, asked.end());
  EXPECT_EQ(first->query, "client=gtx&sl=auto&tl=tr&dt=t&q=Hello%20world.%20Bye%21");
  auto speech = std::find_if(asked.begin(), asked.end(), [](const auto& r) { return r.path == "/translate_tts"; });
  ASSERT_NE(speech, asked.end());
  EXPECT_EQ(speech->query, "ie=UTF-8&tl=en&client=tw-ob&q=Hello%20world.%20Bye%21");
}

}  // namespace desktop_browser_commands_test
}  // namespace quorvel::desktop
