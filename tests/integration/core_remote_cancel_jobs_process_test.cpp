// quorvel-core as a real process in live mode: a cancelOrder and a setLeverage queued at the
// cloud stand-in are polled, handed to their jobs, and become a cancelled order and a changed
// leverage on the exchange simulator; their acknowledgements arrive back at the stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_cancel_jobs_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-cancel-token-0123456789";
constexpr const char* kDeviceSecret = "core-cancel-device-secret-01";
constexpr const char* kApiKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

class CoreRemoteCancelJobs : public CoreProcessTest {
 protected:
  // The peers learn the identity before the core starts. It carries exchange keys and no "--paper"
  // argument is passed, so the core trades live.
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecret};
    register_core(identity, exchange_, cloud_);
    start_core(identity);
  }
};

TEST_F(CoreRemoteCancelJobs, CancelAndLeverageQueuedAtTheCloudChangeTheExchangeAndAreAcknowledged) {
  SimOrder resting;
  resting.symbol = "ETHUSDT";
  resting.side = "BUY";
  resting.position_side = "BOTH";
  resting.type = "LIMIT";
  resting.time_in_force = "GTC";
  resting.price = 1000;
  resting.orig_qty = 0.1;
  resting.status = "NEW";
  // The order goes straight into the simulator, so its id is known before the command that names
  // it is built.
  const std::int64_t order_id = exchange_.add_order(resting);

  // The symbol is in lower case and the order id is text: "ethusdt" must still reach the ETHUSDT
  // order, and the id must be read as a number.
  queue(json::array({
      {{"cmd", "cancelOrder"},
       {"cmdId", "cancel-1"},
       {"timestamp", wall_ms()},
       {"payload", {{"symbol", "ethusdt"}, {"orderId", std::to_string(order_id)}}}},
      {{"cmd", "setLeverage"}, {"cmdId", "lev-1"}, {"timestamp", wall_ms()}, {"payload", {{"symbol", "BTCUSDT"}, {"leverage", 40}}}},
  }));
  // Waiting for both ids makes their order of arrival irrelevant and guards the lookups by id
  // below.
  ASSERT_TRUE(eventually([&] { return acks().count("cancel-1") == 1 && acks().count("lev-1") == 1; }, 30s))
      << core_->out_so_far();

  const json cancelled = acks().at("cancel-1");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
  // The acknowledgement is only the core's word; the order's status at the simulator shows the
  // cancel happened.
  auto order = exchange_.order(SimMarket::futures, order_id);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, "CANCELED");

  const json leverage = acks().at("lev-1");
  EXPECT_EQ(leverage["ok"], true) << leverage.dump();
  EXPECT_EQ(leverage["leverage"], 40);
  EXPECT_EQ(leverage["symbol"], "BTCUSDT");
  EXPECT_EQ(leverage["result"]["leverage"], 40);  // the exchange's own answer
  // The count covers the core's whole run, so a repeated change or one made at startup would fail
  // here.
  EXPECT_EQ(exchange_.request_count("/fapi/v1/leverage"), 1u);

  const std::string out = core_->out_so_far();
  EXPECT_NE(out.find("Cancelled order " + std::to_string(order_id) + " on ETHUSDT from remote command"),
            std::string::npos) << out;
  EXPECT_NE(out.find("✅ [Core] Leverage changed successfully for BTCUSDT: "), std::string::npos) << out;
}

}  // namespace core_remote_cancel_jobs_process_test
}  // namespace quorvel::testing
