#pragma once
// Two gatekeepers for web addresses: the in-app browser's navigation hook, which consumes
// the reader script's private translation and speech requests, and the check of an address
// before the system browser or a window is opened on it.

#include <functional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;

inline constexpr std::string_view kNewsBrowserWindow = "news_browser";
inline constexpr std::string_view kTranslateScheme = "quorvel-translate";
inline constexpr std::string_view kSpeechScheme = "quorvel-tts";

// A reader request's background work: it answers the page through the window's hooks.
// Arguments: the application handle, the window label, the language, the text (Base64).
using ReaderRequestTask =
    std::function<runtime::Task<void>(ShellHost&, std::string, std::string, std::string)>;

// The tasks the hook starts, and the runtime they run on; set when the in-app browser's
// module starts. A request that arrives before is consumed without work.
void set_reader_request_tasks(runtime::Executor executor, ReaderRequestTask translate,
                              ReaderRequestTask speak);

// The query's `text` and `lang` values, form-decoded (plus as blank, percent escapes); a
// later pair replaces an earlier one, a missing key gives the empty text.
struct ReaderRequest {
  std::string text;
  std::string lang;
};
ReaderRequest read_reader_request(boost::urls::url_view url);

// The navigation hook of the window "news_browser": true lets the navigation go on. Addresses
// of the two private schemes start their task (when the window exists) and are always
// cancelled.
bool handle_news_browser_request(ShellHost& app, boost::urls::url_view url);

// The address, trimmed and parsed, when it is an absolute http or https address. Errors:
// "Invalid URL" (empty, or a control character), "Invalid URL: {parser's reason}",
// "Blocked URL scheme: {scheme}", "Blocked URL with credentials" (a user name or password).
Result<boost::urls::url> validate_external_url(std::string_view text);

}  // namespace quorvel::desktop
