// quorvel-core as a real live process taking the panel's order commands: a createOrder queued
// at the cloud stand-in becomes the manual limit order on the exchange simulator, and its
// acknowledgement, with the order's id, arrives back at the stand-in; an editOrder of that
// order cancels it and places its replacement.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-order-jobs-token-0123456789";
constexpr const char* kDeviceSecret = "core-order-jobs-device-secret-01";
constexpr const char* kApiKey = "orderJobsApiKey0123456789";
constexpr const char* kSecretKey = "orderJobsSecretKey0123456789";

class CoreRemoteOrderJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("XRPUSDT", 0.6);
    start_core(identity, {"--mode", "vds"});
  }

  std::optional<json> ack_of(const std::string& id) const {
    auto acks = cloud_.command_acks(kDevice);
    auto it = acks.find(id);
    if (it == acks.end()) return std::nullopt;
    return it->second;
  }

  // The manual orders the core placed on XRPUSDT (the engine's own carry other ids).
  std::vector<SimOrder> manual_orders() const {
    std::vector<SimOrder> out;
    for (const SimOrder& o : exchange_.orders(SimMarket::futures, "XRPUSDT"))
      if (o.client_order_id.rfind("quor_man_", 0) == 0) out.push_back(o);
    return out;
  }
};

TEST_F(CoreRemoteOrderJobs, ACreateOrderQueuedAtTheCloudBecomesTheLimitOrderAndItsAcknowledgementComesBack) {
  queue(json::array({{{"cmd", "createOrder"},
                      {"cmdId", "order-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "xrp"}, {"side", "buy"}, {"quantity", "20"}, {"price", 0.5}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("order-1").has_value(); }, 30s)) << core_->out_so_far()
                                                                              << core_->err_so_far();
  const json ack = *ack_of("order-1");
  ASSERT_EQ(ack["ok"], true) << ack.dump() << core_->err_so_far();
  EXPECT_EQ(ack["success"], true);

  std::vector<SimOrder> placed = manual_orders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(ack["orderId"], placed[0].order_id);
  EXPECT_EQ(placed[0].type, "LIMIT");
  EXPECT_EQ(placed[0].side, "BUY");
  EXPECT_EQ(placed[0].price, 0.5);
  EXPECT_EQ(placed[0].orig_qty, 20);
  EXPECT_EQ(placed[0].status, "NEW");
  EXPECT_NE(core_->out_so_far().find("[Core] Remote createOrder successful: order_id=" +
                                     std::to_string(placed[0].order_id)),
            std::string::npos)
      << core_->out_so_far();

  // The replacement: the old order cancelled on the exchange, the new one in its place.
  queue(json::array({{{"cmd", "editOrder"},
                      {"cmdId", "edit-1"},
                      {"timestamp", wall_ms()},
                      {"payload",
                       {{"symbol", "XRPUSDT"},
                        {"orderId", std::to_string(placed[0].order_id)},
                        {"side", "buy"},
                        {"quantity", 30},
                        {"price", 0.45}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("edit-1").has_value(); }, 30s)) << core_->out_so_far();
  const json edited = *ack_of("edit-1");
  ASSERT_EQ(edited["ok"], true) << edited.dump() << core_->err_so_far();
  std::optional<SimOrder> old = exchange_.order(SimMarket::futures, placed[0].order_id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "CANCELED");
  std::optional<SimOrder> fresh = exchange_.order(SimMarket::futures, edited["orderId"].get<std::int64_t>());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "NEW");
  EXPECT_EQ(fresh->price, 0.45);
  EXPECT_EQ(fresh->orig_qty, 30);
}

}  // namespace
}  // namespace quorvel::testing
