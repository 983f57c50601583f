#pragma once
// The commands that reach outside the program: addresses opened in the user's browser, pages
// fetched from a fixed list of hosts for the interface, the mobile panel in a browser window
// of its own, and the in-app browser `news_browser` with its reader (translation and speech
// fetched from public services and handed back to the page).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;

struct BrowserCommandDeps {
  std::shared_ptr<runtime::Clock> clock;
  runtime::Executor executor;  // where the reader's requests run
};

void register_browser_commands(BrowserCommandDeps deps);

// ---- addresses ----

// The user agent of the page fetches and the reader's requests.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::uint64_t kFetchBodyLimit = 5ull << 20;
inline constexpr std::chrono::seconds kFetchTimeLimit{10};

// Hands the address to the desktop's opener of addresses (the url_opener setting), as its
// one argument. Error: "Failed to open URL: {cause}".
Status open_with_shell(const std::string& url, bool maximized);

// The ten hosts fetch_url may read from, lower-case: the vendor's domain, its api. and www.
// hosts, the exchange's spot and futures REST hosts, and the hosts of the DeFi, coin data,
// fear-and-greed, chain statistics and translation services (all settings).
std::vector<std::string> fetch_allowed_hosts();

// fetch_url: the body of an https page of an allowed host (redirects followed only within
// the list, at most 5 MiB, 10 s in all), decoded by its declared character set.
runtime::Task<Result<std::string>> fetch_allowed_url(std::string url_text, std::shared_ptr<runtime::Clock> clock);

// The text as UTF-8: from the named character set (none: UTF-8); bytes that do not decode
// become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view charset);

// The address without its `k` parameters, in the query and in the fragment (the device
// secret never leaves in an address).
std::string without_device_secret(std::string_view url);

// Closes the mobile panel: the browser window this program started for it, then the first
// window titled as the mobile web app.
void close_mobile_panel_windows();

// ---- the in-app browser ----

// "TR", "EN", "RU" or "ZN" from the interface's code ("EN" for anything else, none included).
std::string reader_language(const std::optional<std::string>& code);

// The window's start script: the target-language line, then the reader script.
std::string reader_init_script(std::string_view language);

// The reader script built with the interface; empty when the build lacks it.
std::string reader_script();

// The listener of "quorvel:language-changed": hands a known language to the reader.
void apply_reader_language(ShellHost& app, std::string_view payload);

// The statements that answer the page.
std::string translation_found_statement(const nlohmann::json& answer);
std::string translation_failed_statement(std::string_view error);
std::string speech_found_statement(std::string_view audio);
std::string speech_failed_statement();

// The reader's request tasks (started by the window's navigation hook).
runtime::Task<void> translate_text_task(ShellHost& app, std::string label, std::string lang, std::string text);
runtime::Task<void> fetch_tts_task(ShellHost& app, std::string label, std::string lang, std::string text);

// Bounds of one request of the page: a language code and the text's length in code points.
inline constexpr std::size_t kReaderLanguageLimit = 16;
inline constexpr std::size_t kTranslateTextLimit = 5000;
inline constexpr std::size_t kSpeechTextLimit = 1000;

}  // namespace quorvel::desktop
