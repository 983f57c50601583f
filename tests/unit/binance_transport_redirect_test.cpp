// The exchange client never follows a redirect: an exchange answer 3xx (here to plain http,
// where the signed query and the API key would travel in clear) is a failure with its status,
// on both roads (the kept-alive client and the HTTP client), and nothing reaches the target.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "binance/market/exchange_info.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/request.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/net/script_server.hpp"

namespace quorvel::binance {
namespace binance_transport_redirect_test {

using testing::ExchangeHostsEnv;
using testing::ExchangeSim;
using testing::hosts_env_for;
using testing::ScriptedResponse;
using testing::ScriptServer;
using testing::SimFault;
using testing::test_credentials;
using testing::trusting_http_options;

constexpr const char* kApiKey = "redirKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab";
constexpr const char* kSecret = "redirSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456";

class ExchangeRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_api_key(kApiKey, kSecret);
    set_credentials(client, test_credentials(kApiKey, kSecret));
  }
  // The next answer on `path`: `status` with a Location on the plain-http server.
  void script_redirect(const std::string& path, int status) {
    SimFault moved;
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"Location", elsewhere.base_url() + path}};
    r.body = "moved";
    moved.response = r;
    sim.script_fault(moved.on(path));
  }
  static ScriptServer::Options plain() {
    ScriptServer::Options o;
    o.tls = false;
    return o;
  }

  ExchangeSim sim;
  ExchangeHostsEnv env = hosts_env_for(sim);
  ScriptServer elsewhere{plain()};
  std::shared_ptr<ExchangeShared> shared =
      make_exchange_shared({runtime::system_clock(), trusting_http_options(sim.ca_file())});
  BinanceClient client = create_binance_client(shared);
  runtime::Runtime rt{2};
};

TEST_F(ExchangeRedirect, AnAnswer3xxIsAFailureWithItsStatusOnBothRoads) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    sim.rest_server().clear_requests();

    // A public read through the client's own road.
    script_redirect("/fapi/v1/exchangeInfo", status);
    Result<nlohmann::json> info = rt.block_on(get_exchange_info(client));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "Exchange info API request failed: " + std::to_string(status) + " " +
                                std::string(net::canonical_reason(status)) + " moved");

    // A signed request: the answer comes back with its status, not as the target's answer.
    script_redirect("/fapi/v1/openOrders", status);
    ApiRequest orders;
    orders.path = "/fapi/v1/openOrders";
    Result<ApiResponse> answer = rt.block_on(call_api(client, std::move(orders)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, status);
    EXPECT_FALSE(answer->ok());

    // The HTTP client the exchange client keeps for what the kept-alive one cannot carry.
    script_redirect("/fapi/v1/time", status);
    net::HttpRequest time;
    time.url = sim.rest_url() + "/fapi/v1/time";
    Result<net::HttpResponse> direct = rt.block_on(get_exchange_transport(client).http.send(time));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->status, status);
    EXPECT_EQ(direct->header("Location"), elsewhere.base_url() + "/fapi/v1/time");

    EXPECT_EQ(sim.rest_server().request_count(), 3u);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace binance_transport_redirect_test
}  // namespace quorvel::binance
