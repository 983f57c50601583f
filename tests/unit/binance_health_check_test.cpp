// The exchange connectivity check against the simulator over TLS: every stage passing, each
// stage failing in its own words, the time limits on the manual clock, and the ban gate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "binance/transport/health_check.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_market_support.hpp"
#include "security/text.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using testing::MarketSimTest;
using testing::SimFault;

// A loopback TCP listener that takes connections into its backlog and never answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class HealthCheckTest : public MarketSimTest {
 protected:
  json check_ok() {
    Result<json> result = run(run_binance_health_check(client()));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : json();
  }

  // The check running on the runtime; its answer once it ends.
  std::future<Result<json>> start_check() {
    auto out = std::make_shared<std::promise<Result<json>>>();
    auto future = out->get_future();
    runtime::spawn(runtime(), deliver(client(), out), "health check");
    return future;
  }
  static runtime::Task<void> deliver(BinanceClient client, std::shared_ptr<std::promise<Result<json>>> out) {
    Result<json> r = co_await run_binance_health_check(client);
    out->set_value(std::move(r));
  }

  static std::string rest_host() { return testing::ExchangeHostsEnv::host_of(sim().rest_url()); }
};

TEST_F(HealthCheckTest, EveryStagePassesAgainstTheExchange) {
  json r = check_ok();
  EXPECT_EQ(r["dnsOk"], true);
  EXPECT_EQ(r["tcpOk"], true);
  EXPECT_EQ(r["tlsOk"], true);
  EXPECT_EQ(r["httpOk"], true);
  EXPECT_EQ(r["failedStage"], "");
  EXPECT_EQ(r["error"], "");
  const json& d = r["details"];
  EXPECT_EQ(d.size(), 5u) << d.dump();
  const std::string peer = "127.0.0.1:" + std::to_string(sim().rest_port());
  EXPECT_EQ(d["resolvedIps"], json::array({peer}));
  EXPECT_EQ(d["tcpPeerAddr"], peer);
  EXPECT_EQ(d["tcpLocalAddr"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(d["httpStatus"], 200);
  ASSERT_TRUE(d["httpHeaders"].contains("content-type")) << d["httpHeaders"].dump();
  for (const auto& [name, value] : d["httpHeaders"].items()) EXPECT_EQ(name, security::ascii_lower(name));
  // A HEAD of the root (the simulator has no page there: any answer passes), then the time.
  auto requests = sim().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/fapi/v1/time");
}

TEST_F(HealthCheckTest, TheTimeAnsweredWithAnErrorStatusFailsTheHttpStage) {
  sim().script_fault(SimFault::error(503, -1001, "Service Unavailable.").on("/fapi/v1/time"));
  json r = check_ok();
  EXPECT_EQ(r["dnsOk"], true);
  EXPECT_EQ(r["tcpOk"], true);
  EXPECT_EQ(r["tlsOk"], true);
  EXPECT_EQ(r["httpOk"], false);
  EXPECT_EQ(r["failedStage"], "HTTP");
  EXPECT_EQ(r["error"], "HTTP başarısız - Status: 503 Service Unavailable");
  json keys = json::array();
  for (const auto& [k, v] : r["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, json::array({"resolvedIps", "tcpLocalAddr", "tcpPeerAddr"}));
}

TEST_F(HealthCheckTest, HeaderValuesOutsideVisibleAsciiAreListedAsInvalid) {
  SimFault answer;
  answer.response = testing::ScriptedResponse{};
  answer.response->headers = {{"X-Odd", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}, {"X-Twice", "first"}, {"X-Twice", "last"}};
  answer.response->body = R"({"serverTime":1700000000000})";
  sim().script_fault(answer.on("/fapi/v1/time"));
  json r = check_ok();
  const json& h = r["details"]["httpHeaders"];
  EXPECT_EQ(h["x-odd"], "invalid");
  EXPECT_EQ(h["x-tab"], "a\tb");
  EXPECT_EQ(h["x-twice"], "last");
}

TEST_F(HealthCheckTest, EachEarlierStageFailsInItsOwnWords) {
  SilentListener gone;
  const std::uint16_t closed_port = gone.port();
  gone.close();
  struct Case {
    std::string host;
    std::string stage;
    std::string error_prefix;
    bool dns_ok;
  } cases[] = {
      {"name.invalid:443", "DNS", "DNS çözümlemesi hatası: ", false},
      {"127.0.0.1:" + std::to_string(closed_port), "TCP", "TCP bağlantı hatası: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    testing::ScopedEnv env("QUORVEL_BINANCE_FUTURES_REST_HOST", c.host);
    json r = check_ok();
    EXPECT_EQ(r["dnsOk"], c.dns_ok);
    EXPECT_EQ(r["tcpOk"], false);
    EXPECT_EQ(r["tlsOk"], false);
    EXPECT_EQ(r["httpOk"], false);
    EXPECT_EQ(r["failedStage"], c.stage);
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r["error"];
    EXPECT_GT(r["error"].get<std::string>().size(), c.error_prefix.size());
    EXPECT_EQ(r["details"].size(), c.dns_ok ? 1u : 0u) << r["details"].dump();
  }
}

TEST_F(HealthCheckTest, AHandshakeThatNeverComesEndsAtTheTlsLimit) {
  SilentListener silent;
  testing::ScopedEnv env("QUORVEL_BINANCE_FUTURES_REST_HOST", "127.0.0.1:" + std::to_string(silent.port()));
  log::Capture capture;
  std::future<Result<json>> answer = start_check();
  // The TCP stage passes (the listener's backlog takes the connection); the TLS stage waits.
  ASSERT_TRUE(testing::eventually([&] { return capture.contains("🔐 TLS el sıkışması test ediliyor..."); }));
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  advance(std::chrono::seconds(9));
  EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  advance(std::chrono::seconds(1));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<json> r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["tcpOk"], true);
  EXPECT_EQ((*r)["tlsOk"], false);
  EXPECT_EQ((*r)["failedStage"], "TLS");
  EXPECT_EQ((*r)["error"], "TLS el sıkışması timeout (10s)");
}

TEST_F(HealthCheckTest, ABanInForceIsTheOnlyErrorAndAStaleOneIsCleared) {
  set_global_ban(client(), clock().now_ms() + 90'000);
  Result<json> refused = run(run_binance_health_check(client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.");
  EXPECT_EQ(sim().requests().size(), 0u);
  // The ban's end passes with its flag still set: the check clears it and runs.
  advance(std::chrono::seconds(91));
  ASSERT_TRUE(client().shared().global_ban_active.load());
  json r = check_ok();
  EXPECT_EQ(r["httpOk"], true);
  EXPECT_FALSE(client().shared().global_ban_active.load());
}

}  // namespace
}  // namespace quorvel::binance
