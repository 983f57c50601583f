#include "bin/desktop/requests/request_helpers.hpp"

#include <arpa/inet.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "ipc_auth/auth_token.hpp"
#include "net/network_thread.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Result<net::HttpClient> build_client(std::chrono::milliseconds total) {
  net::HttpClientOptions options;
  options.total_timeout = total;
  options.proxy.reset();
  options.use_environment_proxy = false;
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) options.ca_file = std::filesystem::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) return Error(fmt::format("Failed to build HTTP client: {}", client.error()));
  return client;
}

std::string without_bearer_prefix(std::string_view token) {
  constexpr std::string_view prefix = "Bearer ";
  if (token.size() > 6 && token.substr(0, prefix.size()) == prefix) token.remove_prefix(prefix.size());
  return std::string(security::trim(token));
}

net::HttpRequest with_header(net::HttpRequest request, const std::string& token) {
  std::erase_if(request.headers, [](const auto& h) { return net::ascii_iequals(h.first, "Authorization"); });
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

runtime::Task<std::optional<std::string>> fetch_body(net::HttpClient client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->body);  // any status: the caller judges the text
}

runtime::Task<std::optional<std::string>> fetch_trace(net::HttpClient client, std::string url) {
  auto body = co_await fetch_body(std::move(client), std::move(url));
  if (!body) co_return std::nullopt;
  co_return read_trace_ip(*body);
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<net::HttpClient> create_http_client() { return build_client(std::chrono::seconds(10)); }

Result<net::HttpClient> create_backend_http_client() { return build_client(std::chrono::seconds(25)); }

Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total) {
  return build_client(total);
}

net::HttpRequest apply_bearer_auth(net::HttpRequest request, std::optional<std::string_view> token) {
  if (token) {
    const std::string_view trimmed = security::trim(*token);
    if (!trimmed.empty()) return with_header(std::move(request), without_bearer_prefix(trimmed));
  }
  auto saved = ipc_auth::load_auth_token();
  if (!saved || !saved->has_value()) return request;
  std::string access = without_bearer_prefix((*saved)->access_token);
  if (access.empty()) return request;
  return with_header(std::move(request), access);
}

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

runtime::Task<PublicIpAnswer> get_public_ip(net::HttpClient client) {
  std::string a = settings::public_ip_echo_url_1();
  std::string b = settings::public_ip_echo_url_2();
  std::string c = trim_slashes(settings::public_ip_trace_url()) + "/cdn-cgi/trace";
  auto task_a = fetch_body(client, std::move(a));
  auto task_b = fetch_body(client, std::move(b));
  auto task_c = fetch_trace(client, std::move(c));
  // One task: the first to finish wins, and || cancels the other two requests.
  auto first = co_await (std::move(task_a) || std::move(task_b) || std::move(task_c));
  PublicIpAnswer out;
  switch (first.index()) {
    case 0: out.source = PublicIpSource::echo_a; out.answer = std::get<0>(std::move(first)); break;
    case 1: out.source = PublicIpSource::echo_b; out.answer = std::get<1>(std::move(first)); break;
    default: out.source = PublicIpSource::cdn_trace; out.answer = std::get<2>(std::move(first)); break;
  }
  co_return out;
}

std::optional<std::string> accept_public_ipv4(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  const std::string text(security::trim(*answer));
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quorvel::desktop
