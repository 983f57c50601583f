// The in-app browser: a window of its own for an outside news page, which never gets the
// command bridge. Its reader script speaks to the program only by navigating to the private
// request addresses; the navigation hook consumes them, and the tasks here answer by
// evaluating one statement in the page.

#include <chrono>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "bin/desktop/browser/url_checks.hpp"
#include "bin/desktop/commands/browser/browser_commands.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/embedded/asset_table.hpp"
#include "bin/desktop/requests/request_helpers.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "net/http_client.hpp"
#include "net/network_thread.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kLanguageEvent = "quorvel:language-changed";
constexpr std::string_view kReaderAsset = "/assets/reader.js";

std::string in_app_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8::sequence_length_at(text, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

// A language code of the request: letters, digits, '-' and '_', bounded.
bool plausible_language(std::string_view lang) {
  if (lang.size() > kReaderLanguageLimit) return false;
  return std::all_of(lang.begin(), lang.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The request's text: Base64, then UTF-8, then within the bound.
Result<std::string> request_text(std::string_view lang, std::string_view encoded, std::size_t limit) {
  if (!plausible_language(lang)) return Error("Invalid language");
  auto bytes = security::base64_decode(encoded);
  if (!bytes) return Error("Base64 decoding failed");
  if (!security::is_valid_utf8(*bytes)) return Error("UTF-8 decoding failed");
  if (code_points(*bytes) > limit) return Error("Text too long");
  return std::move(*bytes);
}

Result<net::HttpClient> reader_client() {
  net::HttpClientOptions options;
  options.total_timeout = 10s;
  options.proxy.reset();
  options.use_environment_proxy = false;
  options.user_agent = std::string(kBrowserUserAgent);
  options.max_body_bytes = kFetchBodyLimit;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = fs::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) return Error("Failed to build HTTP client");
  return client;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// GET of a public service's answer; the failure texts of the reader's tasks.
runtime::Task<Result<net::HttpResponse>> reader_get(std::string url) {
  auto client = reader_client();
  if (!client) co_return client.take_error();
  net::HttpRequest request;
  request.url = std::move(url);
  request.report_body_errors = true;
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    std::string cause = answer.error();
    constexpr std::string_view prefix = "HTTP request failed: ";
    if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
    co_return Error("Request failed: " + cause);
  }
  if (!answer->ok()) {
    const std::string reason =
        answer->reason.empty() ? std::string(net::canonical_reason(answer->status)) : answer->reason;
    co_return Error(fmt::format("HTTP Error: {} {}", answer->status, reason));
  }
  if (answer->body_error) co_return Error("Failed to read body");
  co_return std::move(*answer);
}

// One open window's language listener, taken back when the window goes.
struct LanguageListener {
  std::mutex mutex;
  std::optional<std::uint64_t> id;
  bool window_gone = false;
};

// A reader request address of a known action: translate by quorvel-translate://translate,
// speak by quorvel-tts://speak.
bool known_reader_action(const boost::urls::url_view& url) {
  const std::string scheme = in_app_lower(url.scheme());
  const std::string host = in_app_lower(url.encoded_host());
  return (scheme == kTranslateScheme && host == "translate") || (scheme == kSpeechScheme && host == "speak");
}

// Every navigation of news_browser: the reader's requests (a known action only) go to their
// task and stay on the page; the program's own pages never open there; the rest loads.
bool on_news_navigation(ShellHost& app, const std::string& uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return true;
  const std::string scheme = in_app_lower(parsed->scheme());
  if (scheme == in_app_lower(settings::shell_scheme())) return false;
  if ((scheme == kTranslateScheme || scheme == kSpeechScheme) && !known_reader_action(*parsed)) return false;
  return handle_news_browser_request(app, *parsed);
}

// A page's new window goes to the user's browser, when it is a web address.
void on_news_new_window(const std::string& uri) {
  auto url = validate_external_url(uri);
  if (!url) return;
  (void)open_with_shell(std::string(url->buffer()), false);
}

runtime::Task<Result<json>> open_in_app_browser(CommandContext& ctx, const json& args,
                                                std::shared_ptr<runtime::Clock> clock) {
  ShellHost& app = ctx.app;
  if (app.has_window(kNewsBrowserWindow)) {
    app.close_window(kNewsBrowserWindow, false);
    co_await clock->sleep_for(150ms);
  }
  const std::string& text = args.at("url").get_ref<const std::string&>();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return Error("Invalid URL: " + parsed.error().message());
  if (in_app_lower(parsed->scheme()) != "https") co_return Error("Only HTTPS URLs are allowed in in-app browser");
  std::optional<std::string> language;
  if (auto it = args.find("language"); it != args.end() && it->is_string()) language = it->get<std::string>();

  auto listener = std::make_shared<LanguageListener>();
  WebWindowOptions web_window;
  web_window.label = std::string(kNewsBrowserWindow);
  web_window.url = std::string(parsed->buffer());
  web_window.title = args.at("title").get<std::string>();
  web_window.width = 1000;
  web_window.height = 750;
  web_window.init_script = reader_init_script(reader_language(language));
  web_window.on_navigation = [&app](const std::string& uri) { return on_news_navigation(app, uri); };
  web_window.on_new_window = on_news_new_window;
  web_window.on_destroyed = [&app, listener] {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(listener->mutex);
      listener->window_gone = true;
      id = listener->id;
    }
    if (id) app.remove_event_listener(*id);
  };
  auto [tx, rx] = runtime::oneshot<Status>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  app.open_web_window(std::move(web_window), [sender](Status done) { sender->send(std::move(done)); });
  auto built = co_await rx.wait();
  if (!built) co_return Error("Failed to build browser window: " + built.error());
  if (!*built) co_return Error("Failed to build browser window: " + built->error());

  const std::uint64_t id = app.add_event_listener(
      kLanguageEvent, [&app](std::string payload) { apply_reader_language(app, payload); });
  bool gone = false;
  {
    std::lock_guard lock(listener->mutex);
    listener->id = id;
    gone = listener->window_gone;
  }
  if (gone) app.remove_event_listener(id);
  co_return json(nullptr);
}

runtime::Task<Result<json>> close_in_app_browser(CommandContext& ctx, const json&) {
  if (ctx.app.has_window(kNewsBrowserWindow)) ctx.app.close_window(kNewsBrowserWindow, false);
  co_return json(nullptr);
}

}  // namespace

std::string reader_language(const std::optional<std::string>& code) {
  const std::string upper = security::ascii_upper(code.value_or("EN"));
  if (upper == "TR" || upper == "EN" || upper == "RU" || upper == "ZN") return upper;
  return "EN";
}

std::string reader_script() {
  const EmbeddedAsset* asset = lookup_asset(embedded_asset_table(), kReaderAsset);
  if (!asset) return {};
  auto bytes = decode_asset(*asset);
  return bytes ? std::move(*bytes) : std::string();
}

std::string reader_init_script(std::string_view language) {
  return fmt::format("window.__quorvel_target_lang = \"{}\";\n", language) + reader_script();
}

void apply_reader_language(ShellHost& app, std::string_view payload) {
  const json doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto it = doc.find("language");
  if (it == doc.end() || !it->is_string()) return;
  std::string code = security::ascii_upper(security::trim(it->get_ref<const std::string&>()));
  if (code == "ZH") code = "ZN";
  if (code != "TR" && code != "EN" && code != "RU" && code != "ZN") return;
  app.eval_script(kNewsBrowserWindow,
                  fmt::format("if (window.__quorvel_update_target_lang) {{ window.__quorvel_update_target_lang(\"{}\"); }}",
                              code));
}

std::string translation_found_statement(const json& answer) {
  return "if (window.__quorvel_receive_translation) { window.__quorvel_receive_translation(" +
         answer.dump(-1, ' ', false, json::error_handler_t::replace) + ", null); }";
}

std::string translation_failed_statement(std::string_view error) {
  return "if (window.__quorvel_receive_translation) { window.__quorvel_receive_translation(null, " +
         json(std::string(error)).dump(-1, ' ', false, json::error_handler_t::replace) + "); }";
}

std::string speech_found_statement(std::string_view audio) {
  return "if (window.__quorvel_play_audio) { window.__quorvel_play_audio('data:audio/mp3;base64," +
         security::base64_encode(audio) + "'); }";
}

std::string speech_failed_statement() {
  return "if (window.__quorvel_play_audio_error) {{ window.__quorvel_play_audio_error(); }}";
}

runtime::Task<void> translate_text_task(ShellHost& app, std::string label, std::string lang, std::string text) {
  auto decoded = request_text(lang, text, kTranslateTextLimit);
  if (!decoded) {
    app.eval_script(label, translation_failed_statement(decoded.error()));
    co_return;
  }
  const std::string url = fmt::format("{}/translate_a/single?client=gtx&sl=auto&tl={}&dt=t&q={}",
                                      trim_slashes(settings::translate_service_url()), encode_query_value(lang),
                                      encode_query_value(*decoded));
  auto answer = co_await reader_get(url);
  if (!answer) {
    app.eval_script(label, translation_failed_statement(answer.error()));
    co_return;
  }
  const json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) {
    app.eval_script(label, translation_failed_statement("Invalid JSON response"));
    co_return;
  }
  app.eval_script(label, translation_found_statement(parsed));
}

runtime::Task<void> fetch_tts_task(ShellHost& app, std::string label, std::string lang, std::string text) {
  auto decoded = request_text(lang, text, kSpeechTextLimit);
  if (!decoded) {
    app.eval_script(label, speech_failed_statement());
    co_return;
  }
  const std::string url = fmt::format("{}/translate_tts?ie=UTF-8&tl={}&client=tw-ob&q={}",
                                      trim_slashes(settings::speech_service_url()), encode_query_value(lang),
                                      encode_query_value(*decoded));
  auto answer = co_await reader_get(url);
  if (!answer) {
    app.eval_script(label, speech_failed_statement());
    co_return;
  }
  app.eval_script(label, speech_found_statement(answer->body));
}

void register_in_app_browser_commands(const BrowserCommandDeps& deps) {
  auto clock = deps.clock;
  register_command("open_in_app_browser", [clock](CommandContext& ctx, const json& args) {
    return open_in_app_browser(ctx, args, clock);
  });
  register_command("close_in_app_browser",
                   [](CommandContext& ctx, const json& args) { return close_in_app_browser(ctx, args); });
  ReaderRequestTask translate = [](ShellHost& app, std::string label, std::string lang, std::string text) {
    return translate_text_task(app, std::move(label), std::move(lang), std::move(text));
  };
  ReaderRequestTask speak = [](ShellHost& app, std::string label, std::string lang, std::string text) {
    return fetch_tts_task(app, std::move(label), std::move(lang), std::move(text));
  };
  set_reader_request_tasks(deps.executor, std::move(translate), std::move(speak));
}

}  // namespace quorvel::desktop
