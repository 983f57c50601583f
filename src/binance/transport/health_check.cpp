#include "binance/transport/health_check.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "net/http_client.hpp"
#include "net/tcp_probe.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDnsLimit = 5s;
constexpr auto kTcpLimit = 10s;
constexpr auto kTlsLimit = 10s;
constexpr auto kHttpLimit = 15s;

struct HostPort {
  std::string host;
  std::uint16_t port = 443;
};

// "https://host[:port]" (the host setting may carry a port; 443 when it does not).
HostPort host_of(std::string_view base) {
  HostPort out;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  if (auto slash = base.find('/'); slash != std::string_view::npos) base = base.substr(0, slash);
  std::string_view port_text;
  if (!base.empty() && base.front() == '[') {
    const auto close = base.find(']');
    out.host = std::string(base.substr(1, close == std::string_view::npos ? base.size() - 1 : close - 1));
    if (close != std::string_view::npos && close + 1 < base.size() && base[close + 1] == ':')
      port_text = base.substr(close + 2);
  } else if (auto colon = base.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(base.substr(0, colon));
    port_text = base.substr(colon + 1);
  } else {
    out.host = std::string(base);
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    bool digits = port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && value > 0 && value <= 65535) out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::string addresses_text(const json& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a.get<std::string>();
  }
  return "[" + out + "]";
}

// One request under the stage's limit. A send cut off by the limit ends with the client's
// "cancelled" error rather than no value: a failure once the limit has passed is the limit.
runtime::Task<runtime::Timed<Result<net::HttpResponse>>> send_within(runtime::Clock& clock, const net::HttpClient& http,
                                                                      net::HttpRequest request,
                                                                      runtime::Clock::duration limit) {
  const auto started = clock.monotonic();
  runtime::Timed<Result<net::HttpResponse>> answer =
      co_await runtime::with_timeout(clock, http.send(std::move(request)), limit);
  if (answer.ok() && !*answer && clock.monotonic() - started >= limit)
    co_return runtime::Timed<Result<net::HttpResponse>>::timed_out_now();
  co_return answer;
}

json stage_failed(json result, std::string_view stage, std::string error) {
  result["failedStage"] = std::string(stage);
  result["error"] = std::move(error);
  return result;
}

}  // namespace

std::string health_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "invalid";
  }
  return std::string(value);
}

runtime::Task<Result<json>> run_binance_health_check(const BinanceClient& client) {
  // 1. The gate: refused while a ban is in force; a ban whose end has passed is cleared.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  runtime::Clock& clock = client.clock();
  const std::string base = futures_base_url();
  const HostPort target = host_of(base);

  json result = json::object();
  result["dnsOk"] = false;
  result["tcpOk"] = false;
  result["tlsOk"] = false;
  result["httpOk"] = false;
  result["failedStage"] = "";
  result["error"] = "";
  result["details"] = json::object();

  // 2, 3. DNS.
  log::info(kLogTarget, "🔍 DNS çözümlemesi test ediliyor...");
  runtime::Timed<Result<std::vector<std::string>>> resolved =
      co_await net::resolve_addresses(clock, target.host, target.port, kDnsLimit);
  if (resolved.timed_out()) co_return stage_failed(std::move(result), "DNS", "DNS çözümlemesi timeout (5s)");
  if (!*resolved) co_return stage_failed(std::move(result), "DNS", "DNS çözümlemesi hatası: " + resolved->error());
  if ((*resolved)->empty())
    co_return stage_failed(std::move(result), "DNS", "DNS çözümlemesi başarısız - IP bulunamadı");
  result["dnsOk"] = true;
  result["details"]["resolvedIps"] = **resolved;
  log::info(kLogTarget, "✅ DNS çözümlemesi başarılı: {}", addresses_text(result["details"]["resolvedIps"]));

  // 4. TCP: the name is resolved again by the connect.
  log::info(kLogTarget, "🔌 TCP bağlantısı test ediliyor...");
  runtime::Timed<Result<net::TcpEnds>> connected =
      co_await net::probe_tcp_connect(clock, target.host, target.port, kTcpLimit);
  if (connected.timed_out()) co_return stage_failed(std::move(result), "TCP", "TCP bağlantı timeout (10s)");
  if (!*connected) co_return stage_failed(std::move(result), "TCP", "TCP bağlantı hatası: " + connected->error());
  result["tcpOk"] = true;
  result["details"]["tcpLocalAddr"] = (*connected)->local;
  result["details"]["tcpPeerAddr"] = (*connected)->peer;
  log::info(kLogTarget, "✅ TCP bağlantısı başarılı");

  net::HttpClient http = get_http_client(client);

  // 5. TLS: any answer to a HEAD of the root passes.
  log::info(kLogTarget, "🔐 TLS el sıkışması test ediliyor...");
  net::HttpRequest head;
  head.method = "HEAD";
  head.url = base + "/";
  runtime::Timed<Result<net::HttpResponse>> head_answer = co_await send_within(clock, http, std::move(head), kTlsLimit);
  if (head_answer.timed_out()) co_return stage_failed(std::move(result), "TLS", "TLS el sıkışması timeout (10s)");
  if (!*head_answer)
    co_return stage_failed(std::move(result), "TLS", "TLS el sıkışması hatası: " + head_answer->error());
  // Any answer is the exchange's word: a ban it states is recorded like any other.
  handle_ban_response(client, (*head_answer)->status, (*head_answer)->body, &(*head_answer)->headers);
  result["tlsOk"] = true;
  log::info(kLogTarget, "✅ TLS el sıkışması başarılı (HTTP HEAD test)");

  // 6. HTTP: the server time, unsigned.
  log::info(kLogTarget, "🌐 HTTP GET /fapi/v1/time test ediliyor...");
  net::HttpRequest get;
  get.url = base + "/fapi/v1/time";
  runtime::Timed<Result<net::HttpResponse>> answer = co_await send_within(clock, http, std::move(get), kHttpLimit);
  if (answer.timed_out()) co_return stage_failed(std::move(result), "HTTP", "HTTP isteği timeout (15s)");
  if (!*answer) co_return stage_failed(std::move(result), "HTTP", "HTTP isteği hatası: " + answer->error());
  const net::HttpResponse& response = **answer;
  update_weight_from_headers(client, response.headers);
  handle_ban_response(client, response.status, response.body, &response.headers);
  const std::string status = status_text(response.status, response.reason);
  if (!response.ok()) co_return stage_failed(std::move(result), "HTTP", "HTTP başarısız - Status: " + status);
  result["httpOk"] = true;
  result["details"]["httpStatus"] = response.status;
  json headers = json::object();
  for (const auto& [name, value] : response.headers) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    headers[lower] = health_header_value(value);  // a repeated name keeps its last value
  }
  result["details"]["httpHeaders"] = std::move(headers);
  log::info(kLogTarget, "✅ HTTP GET başarılı - Status: {}", status);
  log::info(kLogTarget, "🎉 Tüm aşamalar başarılı - Binance HTTP sağlık testi tamamlandı");
  co_return result;
}

}  // namespace quorvel::binance
