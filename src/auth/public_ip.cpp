#include "auth/public_ip.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/cloud_http.hpp"
#include "runtime/strand_handoff.hpp"
#include "runtime/timeout.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::auth {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

runtime::Task<std::optional<std::string>> fetch_body(net::HttpClient client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->body);  // any status: an error page fails the address check
}

// Waits until the race cancels it.
runtime::Task<void> park() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// One lookup of the race: its text when that is an address. A failure waits for the others,
// unless it is the last of the three to fail, which ends the race with nothing.
runtime::Task<std::optional<std::string>> lookup(net::HttpClient client, std::string url, bool trace,
                                                 std::shared_ptr<std::atomic<int>> failures) {
  std::optional<std::string> text = co_await fetch_body(std::move(client), std::move(url));
  if (trace && text) text = read_trace_ip(*text);
  if (accept_public_ipv4(text)) co_return text;
  if (failures->fetch_add(1) + 1 >= 3) co_return std::nullopt;
  co_await park();
  co_return std::nullopt;
}

bool is_ip_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> read_trace_ip(std::string_view body) {
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == "ip=") return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> accept_public_ipv4(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  const std::string_view text = security::trim(*answer);
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string out;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && is_ip_digit(text[i])) ++i;
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    const int value = std::stoi(std::string(text.substr(start, digits)));
    if (value > 255) return std::nullopt;
    out += std::to_string(value);
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return std::nullopt;
    out.push_back('.');
    ++i;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

namespace {

runtime::Task<PublicIpAnswer> race_lookups(net::HttpClient client) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  std::string a = settings::public_ip_echo_url_1();
  std::string b = settings::public_ip_echo_url_2();
  std::string c = trim_slashes(settings::public_ip_trace_url()) + "/cdn-cgi/trace";
  auto task_a = lookup(client, std::move(a), false, failures);
  auto task_b = lookup(client, std::move(b), false, failures);
  auto task_c = lookup(client, std::move(c), true, failures);
  // The first branch to end decides: an address, or the third failure.
  auto first = co_await (std::move(task_a) || std::move(task_b) || std::move(task_c));
  PublicIpAnswer out;
  std::optional<std::string> text;
  PublicIpSource source = PublicIpSource::echo_a;
  switch (first.index()) {
    case 0: text = std::get<0>(std::move(first)); break;
    case 1: source = PublicIpSource::echo_b; text = std::get<1>(std::move(first)); break;
    default: source = PublicIpSource::cdn_trace; text = std::get<2>(std::move(first)); break;
  }
  if (text) {
    out.source = source;
    out.answer = std::move(text);
  }
  co_return out;
}

}  // namespace

runtime::Task<PublicIpAnswer> get_public_ip(net::HttpClient client) {
  // The race's lookups and its cancellation of the losers run on one strand: on the pool's
  // several threads a loser could be cancelled while it was resuming on another one, and
  // the race then never ended.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await runtime::detail::on_strand(strand, race_lookups(std::move(client)));
}

runtime::Task<std::optional<std::string>> resolve_public_ip() {
  auto client = create_http_client_with_timeout(5s);
  if (!client) co_return std::nullopt;
  PublicIpAnswer race = co_await get_public_ip(std::move(*client));
  co_return accept_public_ipv4(race.answer);
}

runtime::Task<std::optional<std::string>> fetch_public_ip(runtime::Clock& clock) {
  auto race = resolve_public_ip();
  auto timed = co_await runtime::with_timeout(clock, std::move(race), 10s);
  if (timed && *timed) co_return std::move(*timed);

  auto client = create_http_client_with_timeout(3s, true);
  if (!client) co_return std::nullopt;
  std::string url = settings::public_ip_echo_url_1();
  std::optional<std::string> text = co_await fetch_body(std::move(*client), std::move(url));
  co_return accept_public_ipv4(text);
}

}  // namespace quorvel::auth
