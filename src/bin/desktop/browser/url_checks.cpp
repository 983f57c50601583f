#include "bin/desktop/browser/url_checks.hpp"

#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "bin/desktop/shell/shell_host.hpp"
#include "runtime/runtime.hpp"
#include "security/text.hpp"

namespace quorvel::desktop {
namespace {

struct ReaderTasks {
  std::mutex mutex;
  std::optional<runtime::Executor> executor;
  ReaderRequestTask translate;
  ReaderRequestTask speak;
};

ReaderTasks& reader_tasks() {
  static ReaderTasks tasks;
  return tasks;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Code points below 32 and 127 to 159 (the C1 controls are C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Holds the task's function in this frame while its coroutine runs: a coroutine lambda
// reads its captures from the function object, which must outlive it.
runtime::Task<void> run_reader_task(ReaderRequestTask task, ShellHost& app, std::string lang,
                                    std::string text) {
  auto work = task(app, std::string(kNewsBrowserWindow), std::move(lang), std::move(text));
  co_await std::move(work);
}

}  // namespace

void set_reader_request_tasks(runtime::Executor executor, ReaderRequestTask translate,
                              ReaderRequestTask speak) {
  auto& tasks = reader_tasks();
  std::lock_guard lock(tasks.mutex);
  tasks.executor = std::move(executor);
  tasks.translate = std::move(translate);
  tasks.speak = std::move(speak);
}

ReaderRequest read_reader_request(boost::urls::url_view url) {
  ReaderRequest request;
  if (!url.has_query()) return request;
  // params() decodes percent escapes and "+" as a blank, the form rules.
  for (auto param : url.params()) {
    if (param.key == "text") request.text = param.has_value ? std::string(param.value) : std::string();
    else if (param.key == "lang") request.lang = param.has_value ? std::string(param.value) : std::string();
  }
  return request;
}

bool handle_news_browser_request(ShellHost& app, boost::urls::url_view url) {
  const std::string scheme = lower_ascii(url.scheme());
  const bool translate = scheme == kTranslateScheme;
  if (scheme.empty() || (!translate && scheme != kSpeechScheme)) return true;

  ReaderRequest request = read_reader_request(url);
  if (app.has_window(kNewsBrowserWindow)) {
    auto& tasks = reader_tasks();
    std::optional<runtime::Executor> executor;
    ReaderRequestTask task;
    {
      std::lock_guard lock(tasks.mutex);
      executor = tasks.executor;
      task = translate ? tasks.translate : tasks.speak;
    }
    if (executor && task) {
      runtime::spawn(*executor,
                     run_reader_task(std::move(task), app, std::move(request.lang), std::move(request.text)),
                     translate ? "reader translation" : "reader speech");
    }
  }
  return false;
}

Result<boost::urls::url> validate_external_url(std::string_view text) {
  const std::string_view trimmed = security::trim(text);
  if (trimmed.empty() || has_control_character(trimmed)) return Error("Invalid URL");
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return Error(fmt::format("Invalid URL: {}", parsed.error().message()));
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (url.scheme() != "https" && url.scheme() != "http")
    return Error(fmt::format("Blocked URL scheme: {}", url.scheme()));
  // A user name or password in the address would go to whatever the address names.
  if (url.has_userinfo()) return Error("Blocked URL with credentials");
  // A web address names a host ("https:" or "https:/path" would reach no one); and the
  // callers hand on the normalised text, as a browser would write it.
  if (!url.has_authority() || url.encoded_host().empty()) return Error("Invalid URL: empty host");
  url.normalize();
  if (url.encoded_path().empty()) {
    // Written out rather than through set_encoded_path, which gives "/./" after normalize().
    std::string text = fmt::format("{}://{}/", url.scheme(), std::string_view(url.encoded_authority()));
    if (url.has_query()) text += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) text += "#" + std::string(url.encoded_fragment());
    auto reparsed = boost::urls::parse_uri(text);
    if (!reparsed) return Error(fmt::format("Invalid URL: {}", reparsed.error().message()));
    return boost::urls::url(*reparsed);
  }
  return url;
}

}  // namespace quorvel::desktop
