#pragma once
// The fixture of the order tests: the exchange simulator (real TLS on loopback) and an
// exchange client of our own pointed at it, with its own process-wide state so that bans and
// weights of one test never reach another.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binance/transport/client.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::binance::test {

using namespace std::chrono_literals;
using testing::ExchangeHostsEnv;
using testing::ExchangeSim;
using testing::hosts_env_for;
using testing::test_credentials;
using testing::trusting_http_options;
using testing::RecordedRequest;
using testing::SimFault;
using testing::SimMarket;

inline constexpr const char* kApiKey = "ordKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kSecret = "ordSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

inline ExchangeSim::Options sim_options(bool hedge) {
  ExchangeSim::Options o;
  o.hedge_mode = hedge;
  o.threads = 1;
  // A symbol with a tick of 0.001 and whole-unit steps.
  o.futures_symbols.push_back({"ABCUSDT", "ABC", "USDT", "0.001", "1", "5", 2.5});
  // Tick and step of 0.25: neither is a power of ten.
  o.futures_symbols.push_back({"QRTUSDT", "QRT", "USDT", "0.25", "0.25", "5", 0.75});
  o.spot_balances = {{"USDT", 100000.0}};
  return o;
}

class OrderSimTest : public ::testing::Test {
 protected:
  explicit OrderSimTest(bool hedge = false) : sim(sim_options(hedge)) {}

  ExchangeSim sim;
  ExchangeHostsEnv env = hosts_env_for(sim);
  std::shared_ptr<ExchangeShared> shared =
      make_exchange_shared({runtime::system_clock(), trusting_http_options(sim.ca_file())});
  BinanceClient client = create_binance_client(shared);
  runtime::Runtime rt{2};


  void SetUp() override {
    sim.add_api_key(kApiKey, kSecret);
    set_credentials(client, test_credentials(kApiKey, kSecret));
  }

  // Requests to one path (and method), in order.
  std::vector<RecordedRequest> requests_to(const std::string& path, const std::string& method = {}) const {
    std::vector<RecordedRequest> out;
    for (auto& r : sim.requests())
      if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
  }

  // The query before "&signature=", after checking that the signature covers exactly it.
  static std::string signed_text(const RecordedRequest& r) {
    auto sig = r.query.find("&signature=");
    EXPECT_NE(sig, std::string::npos) << r.query;
    if (sig == std::string::npos) return r.query;
    std::string text = r.query.substr(0, sig);
    EXPECT_EQ(r.query.substr(sig + 11), sign_query(text, kSecret));
    EXPECT_EQ(r.header("X-MBX-APIKEY"), std::string(kApiKey));
    return text;
  }

  // The signed text with the timestamp's digits replaced by "T", and a client order id the
  // order road made itself ("quor_ord_<ms>_<n>") by "quor_ord_N".
  static std::string shape(const RecordedRequest& r) {
    std::string text = signed_text(r);
    if (auto id = text.find("newClientOrderId=quor_ord_"); id != std::string::npos) {
      id += 26;
      auto end = text.find_first_not_of("0123456789_", id);
      text.replace(id, (end == std::string::npos ? text.size() : end) - id, "N");
    }
    auto at = text.find("timestamp=");
    if (at == std::string::npos) return text;
    at += 10;
    auto end = text.find_first_not_of("0123456789", at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, "T");
    return text;
  }

  static std::int64_t timestamp_of(const RecordedRequest& r) {
    auto at = r.query.find("timestamp=");
    if (at == std::string::npos) return -1;
    at += 10;
    auto end = r.query.find_first_not_of("0123456789", at);
    return std::stoll(r.query.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }

  std::int64_t now_ms() const { return client.clock().now_ms(); }
};

class HedgeOrderSimTest : public OrderSimTest {
 protected:
  HedgeOrderSimTest() : OrderSimTest(true) {}
};

}  // namespace quorvel::binance::test
