#include "binance/transport/connection_test.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "net/http_client.hpp"
#include "runtime/timeout.hpp"
#include "settings.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 5s;
constexpr std::int64_t kUnknownBanMs = 300'000;
// A probe's answer counts by its status; a body bigger than a ping's is never kept.
constexpr std::uint64_t kProbeBodyBytes = 64 * 1024;

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

runtime::Task<ConnectionTestResult> test_connection(const BinanceClient& client) {
  ConnectionTestResult result;
  runtime::Clock& clock = client.clock();
  ExchangeShared& shared = client.shared();
  if (shared.global_ban_active.load()) {
    const std::int64_t now = clock.now_ms();
    const std::int64_t end = normalize_ban_end_ms(shared.global_ban_until_ms.load());
    const std::int64_t remaining_ms = end > 0 && end > now ? end - now : kUnknownBanMs;
    log::warn(kLogTarget, "🚫 test_connection blocked: ban is active ({} remaining)", remaining_ms / 1000);
    result.ban_remaining_ms = remaining_ms;
    co_return result;
  }

  net::HttpClient http = get_http_client(client);
  const std::string probes[] = {
      futures_base_url() + "/fapi/v1/ping",
      spot_base_url() + "/api/v3/ping",
      without_trailing_slash(settings::connectivity_probe_url()) + "/",
  };
  int n = 0;
  for (const std::string& url : probes) {
    ++n;
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kProbeBodyBytes;
    request.report_body_errors = true;
    // A connection of its own: a kept-alive one would say nothing of the way there now.
    request.reuse_connection = false;
    const auto started = clock.monotonic();
    runtime::Timed<Result<net::HttpResponse>> answer =
        co_await runtime::with_timeout(clock, http.send(std::move(request)), kProbeLimit);
    // A send cut off by the limit ends with the client's own error: that is the limit too.
    const bool timed_out = answer.timed_out() || (!*answer && clock.monotonic() - started >= kProbeLimit);
    if (timed_out) {
      log::warn(kLogTarget, "⚠️ Endpoint {} timeout (5s)", n);
      continue;
    }
    if (!*answer) {
      log::warn(kLogTarget, "⚠️ Endpoint {} başarısız: {}", n, answer->error());
      continue;
    }
    if ((*answer)->ok()) {
      log::info(kLogTarget, "✅ Internet bağlantısı OK (endpoint {})", n);
      result.connected = true;
      co_return result;
    }
  }
  log::error(kLogTarget, "❌ Tüm endpoint'ler başarısız - internet yok");
  co_return result;
}

}  // namespace quorvel::binance
