// quorvel-core as a real process in live mode closing a position for the mobile panel: a
// closePosition queued at the cloud stand-in is polled, handed to the close job, becomes one
// reduce-only market order on the exchange simulator that closes the one-way position, and the
// job's acknowledgement, with the exchange's answer to the order, arrives back at the stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_position_jobs_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-position-jobs-token-0123456789";
constexpr const char* kDeviceSecret = "core-position-jobs-device-secret-01";
constexpr const char* kApiKey = "positionJobsApiKey0123456789";
constexpr const char* kSecretKey = "positionJobsSecretKey0123456789";

TEST(CorePositionJobsProcess, AClosePositionQueuedAtTheCloudClosesThePositionOnTheExchange) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  exchange.set_hedge_mode(false);
  exchange.set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);

  TempDir dir;
  const ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();

  cloud.queue_command(kDevice, {{"cmd", "closePosition"},
                                {"cmdId", "close-e2e-1"},
                                {"timestamp", wall_ms()},
                                {"payload", {{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}}}});
  const std::optional<json> found = wait_for_ack(cloud, kDevice, "close-e2e-1", 30s);
  ASSERT_TRUE(found) << core.out_so_far() << core.err_so_far();
  const json& ack = *found;

  EXPECT_EQ(ack.value("ok", false), true) << ack.dump();
  EXPECT_EQ(ack.value("success", false), true) << ack.dump();
  EXPECT_TRUE(ack["at"].is_number_integer()) << ack.dump();
  std::optional<SimOrder> market;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, "BTCUSDT"))
    if (o.type == "MARKET") market = o;
  ASSERT_TRUE(market) << core.out_so_far();
  EXPECT_EQ(market->side, "SELL");
  EXPECT_NEAR(market->orig_qty, 0.01, 1e-12);
  EXPECT_TRUE(market->reduce_only);
  EXPECT_EQ(market->status, "FILLED");
  EXPECT_EQ(ack["result"].value("orderId", std::int64_t{0}), market->order_id) << ack.dump();
  const auto position = exchange.position("BTCUSDT");
  EXPECT_TRUE(!position || position->amount == 0);
  EXPECT_NE(core.out_so_far().find("✅ [Core] closePositionByPwa successful for BTCUSDT: side=LONG, closeQty=0.01"),
            std::string::npos)
      << core.out_so_far();

  stop_core(core);
}


// The account was one-way when the core first closed on it; it is then switched to hedge mode
// while empty (the exchange allows that only then) and opened again. A close sent in the
// remembered one-way form is refused for its position side, and that refusal makes the core
// ask the exchange for the mode again: the next close goes out in the hedge form and closes
// the leg, instead of being refused the same way until the remembered mode expires.
TEST(CorePositionJobsProcess, AModeChangeTheExchangeReportsByARefusalIsReadAgainForTheNextClose) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  exchange.set_hedge_mode(false);
  exchange.set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);

  TempDir dir;
  const ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  auto close = [&](const std::string& id) {
    cloud.queue_command(kDevice, {{"cmd", "closePosition"},
                                  {"cmdId", id},
                                  {"timestamp", wall_ms()},
                                  {"payload", {{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}}}});
    return wait_for_ack(cloud, kDevice, id, 30s);
  };
  const std::optional<json> one_way = close("mode-1");
  ASSERT_TRUE(one_way) << core.out_so_far() << core.err_so_far();
  ASSERT_EQ(one_way->value("ok", false), true) << one_way->dump();

  exchange.set_hedge_mode(true);
  exchange.set_futures_position("BTCUSDT", "LONG", 0.02, 65000);
  const std::optional<json> first = close("mode-2");
  ASSERT_TRUE(first) << core.out_so_far() << core.err_so_far();
  if (first->value("ok", false) == false) {
    // Refused in the remembered form: nothing reached the book, the leg is as it was.
    ASSERT_TRUE(exchange.position("BTCUSDT", "LONG"));
    EXPECT_DOUBLE_EQ(exchange.position("BTCUSDT", "LONG")->amount, 0.02);
    const std::optional<json> next = close("mode-3");
    ASSERT_TRUE(next) << core.out_so_far() << core.err_so_far();
    EXPECT_EQ(next->value("ok", false), true) << next->dump();
  }
  std::optional<SimOrder> last;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, "BTCUSDT"))
    if (o.type == "MARKET") last = o;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->side, "SELL");
  EXPECT_EQ(last->position_side, "LONG");
  EXPECT_EQ(last->status, "FILLED");
  const auto leg = exchange.position("BTCUSDT", "LONG");
  EXPECT_TRUE(!leg || leg->amount == 0);

  stop_core(core);
}

}  // namespace core_remote_position_jobs_process_test
}  // namespace quorvel::testing
