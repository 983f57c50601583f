#include "bin/desktop/commands/browser/browser_commands.hpp"

#include <iconv.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "bin/desktop/browser/url_checks.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "core_tray/tray_launch.hpp"
#include "core_tray/tray_window.hpp"
#include "net/http_client.hpp"
#include "net/network_thread.hpp"
#include "runtime/runtime.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::desktop {

// The in-app browser's commands (in_app_browser.cpp).
void register_in_app_browser_commands(const BrowserCommandDeps& deps);

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRedirectLimit = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool wide_view(std::string_view url) {
  return url.find("view=tablet") != std::string_view::npos || url.find("view=wide") != std::string_view::npos;
}

// The host of a setting written as an address ("https://host:port/path") or as "host:port".
std::string host_of(std::string_view value) {
  value = security::trim(value);
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
  value = value.substr(0, value.find_first_of("/?#"));
  if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  if (!value.empty() && value.front() == '[') return lower(value.substr(0, value.find(']') + 1));
  return lower(value.substr(0, value.find(':')));
}

Status check_fetch_address(const boost::urls::url_view& url, const std::vector<std::string>& allowed) {
  if (lower(url.scheme()) != "https") return Error("Only HTTPS URLs are permitted");
  const std::string host = lower(url.encoded_host());
  if (host.empty()) return Error("URL has no host");
  if (std::find(allowed.begin(), allowed.end(), host) == allowed.end())
    return Error("Blocked external fetch host: " + host);
  return {};
}

std::string without_transport_prefix(std::string text) {
  constexpr std::string_view prefix = "HTTP request failed: ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

std::string charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string lowered = lower(*content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = std::string(security::trim(value));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8::sequence_length_at(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- the mobile panel's browser window ----

// The browser process this program started for the panel, known by its id and its start
// time (an id alone may be reused once the process has gone; the start time survives the
// browser's wrapper script handing over to the browser itself).
struct PanelProcess {
  int pid = 0;
  std::string start_time;
};

struct TrackedPanel {
  std::mutex mutex;
  std::optional<PanelProcess> process;
};

// Field 22 of /proc/<pid>/stat; empty when the process is gone.
std::string process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return {};
}

TrackedPanel& tracked_panel() {
  static TrackedPanel panel;
  return panel;
}

// ---- commands ----

// The mobile panel's address: whichever command hands it to a browser, the device secret
// stays behind.
bool mobile_panel_address(const boost::urls::url_view& url) {
  return lower(url.encoded_host()) == host_of(settings::mobile_webapp_host());
}

runtime::Task<Result<json>> open_url_command(CommandContext&, const json& args, bool always_normal) {
  auto url = validate_external_url(args.at("url").get_ref<const std::string&>());
  if (!url) co_return url.take_error();
  std::string text(url->buffer());
  if (mobile_panel_address(*url)) text = without_device_secret(text);
  auto opened = open_with_shell(text, !always_normal && wide_view(text));
  if (!opened) co_return opened.take_error();
  co_return json(nullptr);
}

runtime::Task<Result<json>> open_url(CommandContext& ctx, const json& args) { return open_url_command(ctx, args, false); }
runtime::Task<Result<json>> open_browser_url(CommandContext& ctx, const json& args) {
  return open_url_command(ctx, args, true);
}

runtime::Task<Result<json>> fetch_url(CommandContext&, const json& args, std::shared_ptr<runtime::Clock> clock) {
  auto body = co_await fetch_allowed_url(args.at("url").get<std::string>(), clock);
  if (!body) co_return body.take_error();
  co_return json(std::move(*body));
}

runtime::Task<Result<json>> open_pwa_window(CommandContext&, const json& args) {
  auto url = validate_external_url(args.at("url").get_ref<const std::string&>());
  if (!url) co_return url.take_error();
  const std::string address = without_device_secret(url->buffer());
  core_tray::WebappLaunch launch;
  if (core_tray::open_mobile_webapp(address, core_tray::tray_environment().places, &launch)) {
    if (launch.pid > 0) {
      PanelProcess process{launch.pid, process_start_time(launch.pid)};
      auto& panel = tracked_panel();
      std::lock_guard lock(panel.mutex);
      if (!process.start_time.empty()) panel.process = process;
    }
    co_return json(nullptr);
  }
  auto opened = open_with_shell(address, wide_view(address));
  if (!opened) co_return opened.take_error();
  co_return json(nullptr);
}

runtime::Task<Result<json>> close_pwa_window(CommandContext&, const json&) {
  close_mobile_panel_windows();
  co_return json(nullptr);
}

}  // namespace

Status open_with_shell(const std::string& url, bool /*maximized: the browser decides*/) {
  const fs::path opener = settings::url_opener();
  const std::vector<std::string> args{url};
  auto started = core_tray::spawn_detached(opener, args);
  if (!started) return Error("Failed to open URL: " + started.error());
  return {};
}

std::vector<std::string> fetch_allowed_hosts() {
  const std::string domain = lower(settings::vendor_domain());
  return {domain,
          "api." + domain,
          "www." + domain,
          host_of(settings::binance_spot_rest_host()),
          host_of(settings::binance_futures_rest_host()),
          host_of(settings::onchain_defi_tvl_url()),
          host_of(settings::coin_data_url()),
          host_of(settings::onchain_fear_greed_url()),
          host_of(settings::onchain_chain_stats_url()),
          host_of(settings::translate_service_url())};
}

runtime::Task<Result<std::string>> fetch_allowed_url(std::string url_text, std::shared_ptr<runtime::Clock> clock) {
  auto parsed = boost::urls::parse_uri(security::trim(url_text));
  if (!parsed) co_return Error("Invalid URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  const std::vector<std::string> allowed = fetch_allowed_hosts();
  if (auto ok = check_fetch_address(url, allowed); !ok) co_return ok.take_error();

  net::HttpClientOptions options;
  options.total_timeout = kFetchTimeLimit;
  options.proxy.reset();
  options.use_environment_proxy = false;
  options.user_agent = std::string(kBrowserUserAgent);
  options.max_body_bytes = kFetchBodyLimit;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = fs::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) co_return Error("Failed to build client: " + client.error());

  const auto deadline = clock->monotonic() + kFetchTimeLimit;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->monotonic());
    if (left.count() <= 0) co_return Error("Request failed: operation timed out");
    net::HttpRequest request;
    request.url = std::string(url.buffer());
    request.timeout = left;
    request.max_body_bytes = kFetchBodyLimit;
    request.report_body_errors = true;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return Error("Request failed: " + without_transport_prefix(answer.error()));
    const net::HttpResponse& response = *answer;
    if (response.status >= 300 && response.status < 400 && hop < kRedirectLimit) {
      if (auto location = response.header("Location")) {
        // A redirect is followed only to where a first request could go.
        auto target = boost::urls::parse_uri_reference(*location);
        if (!target) co_return Error("Request failed: invalid redirect address");
        boost::urls::url next;
        if (auto resolved = boost::urls::resolve(url, *target, next); !resolved)
          co_return Error("Request failed: invalid redirect address");
        if (auto ok = check_fetch_address(next, allowed); !ok) co_return ok.take_error();
        url = std::move(next);
        continue;
      }
    }
    if (!response.ok()) {
      const std::string reason =
          response.reason.empty() ? std::string(net::canonical_reason(response.status)) : response.reason;
      co_return Error(fmt::format("HTTP error status: {} {}", response.status, reason));
    }
    if (response.body_error) co_return Error("Failed to read response body: " + *response.body_error);
    co_return decode_body_text(response.body, charset_of(response.header("Content-Type")));
  }
}

std::string decode_body_text(std::string_view body, std::string_view charset) {
  const std::string name = lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return lossy_utf8(body);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(body);  // an unknown label reads as UTF-8
  std::string out;
  std::string in(body);
  char* src = in.data();
  std::size_t src_left = in.size();
  char buffer[4096];
  while (src_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, sizeof buffer - dst_left);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A byte that does not decode (or a sequence cut off at the end).
      out += "\xEF\xBF\xBD";
      ++src;
      --src_left;
    }
  }
  ::iconv_close(cd);
  return lossy_utf8(out);
}

std::string without_device_secret(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string(text);
  boost::urls::url url(*parsed);
  if (url.has_query()) {
    auto params = url.params();
    for (auto it = params.begin(); it != params.end();) {
      if ((*it).key == "k") it = params.erase(it);
      else ++it;
    }
    if (url.encoded_query().empty()) url.remove_query();
  }
  // A page that reads its parameters from the fragment ("#k=…") keeps them out of the
  // server's logs, not out of the browser's history: the secret leaves there too.
  if (url.has_fragment()) {
    const std::string fragment = core_tray::fragment_without_secret(url.encoded_fragment(), false);
    if (fragment.empty()) url.remove_fragment();
    else url.set_encoded_fragment(fragment);
  }
  return std::string(url.buffer());
}

void close_mobile_panel_windows() {
  std::optional<PanelProcess> process;
  {
    auto& panel = tracked_panel();
    std::lock_guard lock(panel.mutex);
    process = std::move(panel.process);
    panel.process.reset();
  }
  // Only while that id still names the process we started.
  if (process && process_start_time(process->pid) == process->start_time) ::kill(process->pid, SIGTERM);
  core_tray::close_webapp_windows();
}

void register_browser_commands(BrowserCommandDeps deps) {
  if (!deps.clock) deps.clock = runtime::system_clock();
  register_command("open_url", [](CommandContext& ctx, const json& args) { return open_url(ctx, args); });
  register_command("open_browser_url",
                   [](CommandContext& ctx, const json& args) { return open_browser_url(ctx, args); });
  auto clock = deps.clock;
  register_command("fetch_url", [clock](CommandContext& ctx, const json& args) { return fetch_url(ctx, args, clock); });
  register_command("open_pwa_window", [](CommandContext& ctx, const json& args) { return open_pwa_window(ctx, args); });
  register_command("close_pwa_window", [](CommandContext& ctx, const json& args) { return close_pwa_window(ctx, args); });
  register_in_app_browser_commands(deps);
}

}  // namespace quorvel::desktop
