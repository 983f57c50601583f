// The order commands through the dispatcher: what each job is handed, which payloads are
// refused (with the refusal at the cloud stand-in) or ignored, the paper flag a command runs
// in, and the paper-mode cancel of every open order on a real paper account.

#include "core_remote_arms_support.hpp"

#include <set>

#include <fmt/format.h>

#include "bin/core/links/paper_account.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "order_badges/client_order_id.hpp"
#include "order_badges/order_badges.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using remote::CancelOrderJob;
using remote::DeleteOrderJob;
using remote::PlaceOrderJob;

constexpr const char* kCreateRefusal = "Geçersiz parametreler (fiyat veya miktar 0)";
constexpr const char* kEditRefusal = "Geçersiz düzenleme parametreleri";
constexpr const char* kSideRefusal = "Geçersiz emir yönü (BUY veya SELL olmalı)";

json valid_order() { return {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 65000}}; }

class RemoteOrderCommandsTest : public RemoteAccountArmsTest {
 protected:
  std::vector<PlaceOrderJob> created(const std::string& name = "create_order_real_job") {
    return jobs->jobs<PlaceOrderJob>(name);
  }
};

TEST_F(RemoteOrderCommandsTest, SideWordsReachTheJobTrimmedUpperCasedAndMapped) {
  make_live_state();
  struct Case {
    json sides;
    std::string expected;
  };
  const Case cases[] = {
      {{{"side", "Sell"}}, "SATIŞ"},
      {{{"side", "BUY"}}, "ALIŞ"},
      {{{"side", "buy"}}, "ALIŞ"},
      {{{"side", "buy "}}, "ALIŞ"},
      {{{"side", "\t sell\n"}}, "SATIŞ"},
      {{{"side", "alış"}}, "ALIŞ"},
      {{{"side", "SATIŞ"}}, "SATIŞ"},
      // The first present key decides: "direction" before "side".
      {{{"direction", "sell"}, {"side", "buy"}}, "SATIŞ"},
  };
  for (const Case& c : cases) {
    jobs->clear();
    json payload = {{"symbol", "BTCUSDT"}, {"quantity", 1}, {"price", 2}};
    payload.update(c.sides);
    dispatch("createOrder", payload);
    auto placed = created();
    ASSERT_EQ(placed.size(), 1u) << c.sides.dump();
    EXPECT_EQ(placed[0].side, c.expected) << c.sides.dump();
  }
}

TEST_F(RemoteOrderCommandsTest, CreateOrderParametersDecideBetweenTheJobAndTheRefusal) {
  make_live_state();
  struct Case {
    const char* name;
    json payload;
    const char* refusal;  // null: valid
  };
  const Case cases[] = {
      {"texts", with(valid_order(), {{"quantity", "0.01"}, {"price", "65000"}}), nullptr},
      {"asset alias", {{"asset", "eth"}, {"side", "SELL"}, {"quantity", 1}, {"price", 2}}, nullptr},
      {"price 0", with(valid_order(), {{"price", 0}}), kCreateRefusal},
      {"negative quantity", with(valid_order(), {{"quantity", -1}}), kCreateRefusal},
      {"price not a number", with(valid_order(), {{"price", "abc"}}), kCreateRefusal},
      {"no price", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}}, kCreateRefusal},
      {"quantity null", with(valid_order(), {{"quantity", nullptr}}), kCreateRefusal},
      {"no symbol", {{"side", "BUY"}, {"quantity", 0.01}, {"price", 65000}}, kCreateRefusal},
      {"blank symbol", with(valid_order(), {{"symbol", "   "}}), kCreateRefusal},
      // "symbol" is present, so "asset" is not looked at.
      {"symbol null", {{"symbol", nullptr}, {"asset", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 1}, {"price", 2}},
       kCreateRefusal},
      // Bad numbers are named before a bad side.
      {"no side and no price", {{"symbol", "BTCUSDT"}, {"quantity", 0.01}}, kCreateRefusal},
      // An order without a side is refused rather than placed as whatever the job falls back to.
      {"no side key", {{"symbol", "BTCUSDT"}, {"quantity", 0.01}, {"price", 65000}}, kSideRefusal},
      {"blank side", with(valid_order(), {{"side", "  "}}), kSideRefusal},
      {"direction a number", with(valid_order(), {{"direction", 5}, {"side", "buy"}}), kSideRefusal},
  };
  for (const Case& c : cases) {
    jobs->clear();
    const std::string id = std::string("create-") + c.name;
    dispatch("createOrder", c.payload, id);
    if (!c.refusal) {
      EXPECT_EQ(created().size(), 1u) << c.name;
      EXPECT_FALSE(cached_ack(id)) << c.name;
      continue;
    }
    EXPECT_EQ(jobs->count(), 0u) << c.name;
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack) << c.name;
    EXPECT_EQ((*ack)["error"], c.refusal) << c.name;
  }
  // The texts were read as numbers, the alias symbol normalised.
  jobs->clear();
  dispatch("createOrder", with(valid_order(), {{"quantity", "0.01"}, {"price", "65000"}}));
  EXPECT_EQ(created()[0].quantity, 0.01);
  EXPECT_EQ(created()[0].price, 65000);
  jobs->clear();
  dispatch("createOrder", json{{"asset", "eth"}, {"side", "SELL"}, {"quantity", 1}, {"price", 2}});
  EXPECT_EQ(created()[0].symbol, "ETHUSDT");
}

TEST_F(RemoteOrderCommandsTest, ARefusalIsCachedAndPushedWithTheUserCode) {
  make_live_state();
  ::testing::internal::CaptureStderr();
  dispatch("createOrder", with(valid_order(), {{"symbol", "btc"}, {"quantity", -0.5}}), "r-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Core] Remote createOrder invalid params: symbol='btc', qty=-0.5, price=65000\n"),
            std::string::npos);

  const json doc = pushed_document("r-1");
  const json ack = doc["commandAcks"]["r-1"];
  EXPECT_EQ(ack, (json{{"at", clock->now_ms()}, {"error", kCreateRefusal}, {"ok", false}}));
  EXPECT_EQ(doc["userCode"], "U1");
  EXPECT_EQ(doc["miniState"]["userCode"], "U1");
  EXPECT_EQ(doc["miniState"]["commandAcks"]["r-1"], ack);
  EXPECT_EQ(cached_ack("r-1"), std::optional<json>(ack));
}

TEST_F(RemoteOrderCommandsTest, ARefusedCommandWithoutAnIdPrintsItsLineAndSendsNothing) {
  make_live_state();
  ::testing::internal::CaptureStderr();
  dispatch("createOrder", with(valid_order(), {{"price", 0}}));
  dispatch("editOrder", with(valid_order(), {{"orderId", "x"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Core] Remote createOrder invalid params: symbol='BTCUSDT', qty=0.01, price=0\n"),
            std::string::npos);
  EXPECT_NE(err.find("[Core] Remote editOrder invalid params: symbol='BTCUSDT', orderId=0, qty=0.01, price=65000\n"),
            std::string::npos);
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

TEST_F(RemoteOrderCommandsTest, ARefusalDoesNotWaitForTheCloud) {
  make_live_state();
  cloud.hold_requests(testing::CloudOp::push);
  dispatch("createOrder", with(valid_order(), {{"price", 0}}), "slow-1");
  // The dispatcher is back while the push is still held at the cloud.
  EXPECT_TRUE(cached_ack("slow-1"));
  EXPECT_TRUE(testing::eventually([&] { return cloud.requests_held() == 1; }));
  dispatch("createOrder", valid_order(), "after-slow");
  EXPECT_EQ(created().size(), 1u);
  cloud.release_requests();
  EXPECT_TRUE(cloud_ack("slow-1"));
}

TEST_F(RemoteOrderCommandsTest, AFullAcknowledgementCacheMakesRoomForARefusal) {
  make_live_state();
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    auto acks = co_await s->command_acks->lock();
    for (int i = 0; i < 31; ++i) remote::record_ack(*acks, "old-" + std::to_string(i), json{{"ok", true}});
  }(state));
  dispatch("createOrder", with(valid_order(), {{"price", 0}}), "refused");
  EXPECT_TRUE(cached_ack("refused"));
  EXPECT_FALSE(cached_ack("old-0"));  // the oldest made room
  EXPECT_TRUE(cached_ack("old-1"));
  const std::size_t cached = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::size_t> {
    auto acks = co_await s->command_acks->lock();
    co_return acks->acks.size();
  }(state));
  EXPECT_EQ(cached, 31u);
}

// Only a buy or a sell places an order: any other word is refused in both modes, with its
// line and its acknowledgement, before a job starts.
TEST_F(RemoteOrderCommandsTest, ASideThatIsNeitherBuyNorSellIsRefusedInBothModes) {
  struct Case {
    json sides;
    const char* shown;  // the side in the error line
  };
  const Case cases[] = {
      {{{"side", "long"}}, "LONG"},     {{{"side", "LONG"}}, "LONG"},   {{{"side", " hold "}}, "HOLD"},
      {{{"side", "buyer"}}, "BUYER"},   {{{"side", "SHORT"}}, "SHORT"}, {{{"direction", "long"}, {"side", "buy"}}, "LONG"},
      {{{"side", ""}}, ""},
  };
  int n = 0;
  for (const bool paper : {false, true}) {
    if (paper) make_paper_state();
    else make_live_state();
    for (const char* cmd : {"createOrder", "editOrder"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(cmd) + " " + c.sides.dump() + (paper ? " paper" : " live"));
        jobs->clear();
        json payload = {{"symbol", "BTCUSDT"}, {"quantity", 1}, {"price", 2}, {"orderId", 7}};
        payload.update(c.sides);
        const std::string id = "side-" + std::to_string(++n);
        ::testing::internal::CaptureStderr();
        dispatch(cmd, payload, id);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(jobs->count(), 0u);
        EXPECT_NE(err.find(fmt::format("[Core] Remote {} invalid side: '{}' (expected BUY or SELL)\n", cmd, c.shown)),
                  std::string::npos)
            << err;
        const json doc = pushed_document(id);
        EXPECT_EQ(doc["commandAcks"][id], (json{{"at", clock->now_ms()}, {"error", kSideRefusal}, {"ok", false}}));
        EXPECT_EQ(doc["userCode"], "U1");
      }
    }
  }
}

// Two orders handled in one millisecond (the clock stands still here) never share a client
// order id: the exchange would refuse the second as a duplicate.
TEST_F(RemoteOrderCommandsTest, OrdersInOneMillisecondGetDifferentClientOrderIds) {
  make_live_state();
  for (int i = 0; i < 3; ++i) dispatch("createOrder", valid_order());
  dispatch("editOrder", with(valid_order(), {{"orderId", 7}}));
  std::vector<PlaceOrderJob> all = created();
  for (const PlaceOrderJob& job : jobs->jobs<PlaceOrderJob>("edit_order_real_job")) all.push_back(job);
  ASSERT_EQ(all.size(), 4u);
  std::set<std::string> ids;
  for (const PlaceOrderJob& job : all) {
    ids.insert(job.client_order_id);
    EXPECT_TRUE(order_badges::is_valid_client_order_id(job.client_order_id)) << job.client_order_id;
    records::FuturesOrder order;
    order.clientOrderId = job.client_order_id;
    EXPECT_TRUE(order_badges::is_manual_order(order)) << job.client_order_id;
    EXPECT_EQ(order_badges::get_order_time_ms(order), static_cast<std::uint64_t>(clock->now_ms()));
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(RemoteOrderCommandsTest, EditOrderReadsTheOrderIdStrictly) {
  make_live_state();
  struct Case {
    json order_id;  // null: no key
    std::uint64_t expected;  // 0: refused
  };
  const Case cases[] = {
      {-5, 0}, {1.5, 0}, {"12a", 0}, {"", 0}, {"-12", 0}, {0, 0}, {nullptr, 0},
      {"+12", 12}, {"12", 12}, {12, 12}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    jobs->clear();
    json payload = valid_order();
    if (!c.order_id.is_null()) payload["orderId"] = c.order_id;
    const std::string id = "edit-" + c.order_id.dump();
    ::testing::internal::CaptureStderr();
    dispatch("editOrder", payload, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto placed = jobs->jobs<PlaceOrderJob>("edit_order_real_job");
    if (c.expected == 0) {
      EXPECT_TRUE(placed.empty()) << c.order_id.dump();
      EXPECT_NE(err.find("[Core] Remote editOrder invalid params: symbol='BTCUSDT', orderId=0, qty=0.01, price=65000"),
                std::string::npos)
          << c.order_id.dump();
      auto ack = cloud_ack(id);
      ASSERT_TRUE(ack);
      EXPECT_EQ((*ack)["error"], kEditRefusal);
    } else {
      ASSERT_EQ(placed.size(), 1u) << c.order_id.dump();
      EXPECT_EQ(placed[0].replace_order_id, c.expected);
    }
  }
  // The other reasons refuse an edit the same way.
  jobs->clear();
  dispatch("editOrder", with(valid_order(), {{"orderId", 7}, {"side", nullptr}}), "edit-no-side");
  EXPECT_EQ((*cloud_ack("edit-no-side"))["error"], kSideRefusal);
  dispatch("editOrder", with(valid_order(), {{"orderId", 7}, {"price", -1}}), "edit-bad-price");
  EXPECT_EQ((*cloud_ack("edit-bad-price"))["error"], kEditRefusal);
  EXPECT_EQ(jobs->count(), 0u);
}

TEST_F(RemoteOrderCommandsTest, EachJobIsHandedItsValues) {
  make_live_state();
  ::testing::internal::CaptureStdout();
  dispatch("createOrder",
           json{{"symbol", "btc"}, {"direction", "buy"}, {"quantity", 0.1}, {"price", "65000.5"},
                {"positionSide", " long"}},
           "c-1");
  dispatch("editOrder", json{{"asset", "ETHUSDT"}, {"side", "sell"}, {"quantity", 2}, {"price", 3000}, {"orderId", "+77"}},
           "e-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Core] Executing remote createOrder for BTCUSDT ALIŞ @ 65000.5 (Qty: 0.1, posSide: "
                     "Some(\"LONG\"), paper=false)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Core] Executing remote editOrder: canceling 77 and replacing with ETHUSDT SATIŞ @ 3000 (Qty: 2, "
                     "posSide: None, paper=false)\n"),
            std::string::npos)
      << out;

  // "quor_man_<ms>_<n>": the same millisecond, two different ids.
  const std::string client_id_start = "quor_man_" + std::to_string(clock->now_ms()) + "_";
  auto create = created();
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].command_id, std::optional<std::string>("c-1"));
  EXPECT_EQ(create[0].symbol, "BTCUSDT");
  EXPECT_EQ(create[0].side, "ALIŞ");
  EXPECT_EQ(create[0].quantity, 0.1);
  EXPECT_EQ(create[0].price, 65000.5);
  EXPECT_EQ(create[0].position_side, std::optional<std::string>("LONG"));
  EXPECT_EQ(create[0].client_order_id.rfind(client_id_start, 0), 0u) << create[0].client_order_id;
  EXPECT_EQ(create[0].device_id, kArmsDevice);
  EXPECT_EQ(create[0].user_code, "U1");
  EXPECT_EQ(create[0].replace_order_id, 0u);

  auto edit = jobs->jobs<PlaceOrderJob>("edit_order_real_job");
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_EQ(edit[0].command_id, std::optional<std::string>("e-1"));
  EXPECT_EQ(edit[0].symbol, "ETHUSDT");
  EXPECT_EQ(edit[0].side, "SATIŞ");
  EXPECT_EQ(edit[0].position_side, std::nullopt);
  EXPECT_EQ(edit[0].client_order_id.rfind(client_id_start, 0), 0u) << edit[0].client_order_id;
  EXPECT_NE(edit[0].client_order_id, create[0].client_order_id);
  EXPECT_EQ(edit[0].replace_order_id, 77u);

  dispatch("cancelOrder", json{{"symbol", "sol"}, {"orderId", 42}}, "x-1");
  auto cancel = jobs->jobs<CancelOrderJob>("cancel_order_real_job");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].command_id, std::optional<std::string>("x-1"));
  EXPECT_EQ(cancel[0].symbol, "SOLUSDT");
  EXPECT_EQ(cancel[0].order_id, 42u);
  EXPECT_EQ(cancel[0].device_id, kArmsDevice);
  EXPECT_EQ(cancel[0].user_code, "U1");

  // cancelAllOrders and deleteOrder: one arm; no order id means every order of the symbol.
  dispatch("cancelAllOrders", json{{"symbol", "btc"}}, "d-1");
  dispatch("deleteOrder", json{{"asset", "ETHUSDT"}, {"orderId", "9"}});
  auto deleted = jobs->jobs<DeleteOrderJob>("delete_order_job");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].command_id, std::optional<std::string>("d-1"));
  EXPECT_EQ(deleted[0].symbol, "BTCUSDT");
  EXPECT_EQ(deleted[0].order_id, 0u);
  EXPECT_FALSE(deleted[0].paper);
  EXPECT_EQ(deleted[0].device_id, kArmsDevice);
  EXPECT_EQ(deleted[0].user_code, "U1");
  EXPECT_EQ(deleted[1].command_id, std::nullopt);
  EXPECT_EQ(deleted[1].symbol, "ETHUSDT");
  EXPECT_EQ(deleted[1].order_id, 9u);
  // The arms acknowledge nothing themselves: the jobs do.
  EXPECT_FALSE(cached_ack("c-1"));
  EXPECT_FALSE(cached_ack("x-1"));
}

TEST_F(RemoteOrderCommandsTest, CancelCommandsIgnoreWhatTheyCannotName) {
  make_live_state();
  struct Case {
    const char* cmd;
    json payload;
  };
  const Case cases[] = {
      // cancelOrder knows no "asset" alias.
      {"cancelOrder", {{"asset", "BTCUSDT"}, {"orderId", 5}}},
      {"cancelOrder", {{"symbol", "BTCUSDT"}}},
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", "12a"}}},
      {"cancelOrder", {{"symbol", " "}, {"orderId", 5}}},
      {"cancelAllOrders", {{"symbol", nullptr}, {"asset", "BTCUSDT"}}},
      {"deleteOrder", {{"orderId", 5}}},
      {"deleteOrder", json::array({"BTCUSDT"})},
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int n = 0;
  for (const Case& c : cases) dispatch(c.cmd, c.payload, "ignored-" + std::to_string(n++));
  // Without a payload every one of them ends at once.
  for (const char* cmd : {"createOrder", "editOrder", "cancelOrder", "cancelAllOrders", "deleteOrder"})
    dispatch(cmd, std::nullopt, std::string("none-") + cmd);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.find("invalid"), std::string::npos);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(cached_ack("ignored-" + std::to_string(i)));
  EXPECT_FALSE(cached_ack("none-createOrder"));
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

TEST_F(RemoteOrderCommandsTest, ThePayloadsPaperFlagChoosesTheJob) {
  struct Case {
    bool core_paper;
    json flags;
    bool paper;
  };
  const Case cases[] = {
      {false, json::object(), false},
      {true, json::object(), true},
      {false, {{"isPaperTrading", true}}, true},
      {true, {{"isPaperTrading", "false"}}, false},
      // The first present key decides even when it holds nothing usable: the core's flag.
      {false, {{"isPaperTrading", nullptr}, {"isPaper", true}}, false},
      {true, {{"isPaperTrading", nullptr}, {"isPaper", false}}, true},
      {false, {{"paperTradingMode", "TRUE"}}, true},
      {false, {{"paperTradingMode", "TRUE"}, {"isPaper", false}}, true},
      // A word the core does not take as a mode ("yes", 1) leaves the order in the core's mode.
      {true, {{"isPaper", "yes"}}, true},
      {false, {{"isPaper", "yes"}}, false},
      {true, {{"isPaperTrading", 0}}, true},
  };
  for (const Case& c : cases) {
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.paper = c.core_paper; });
    const std::string label = c.flags.dump() + (c.core_paper ? " core paper" : " core live");
    dispatch("createOrder", with(valid_order(), c.flags));
    dispatch("editOrder", with(valid_order(), with(c.flags, {{"orderId", 3}})));
    dispatch("cancelOrder", with(json{{"symbol", "BTCUSDT"}, {"orderId", 3}}, c.flags));
    dispatch("deleteOrder", with(json{{"symbol", "BTCUSDT"}}, c.flags));
    const char* mode = c.paper ? "paper" : "real";
    EXPECT_EQ(jobs->names(),
              (std::vector<std::string>{fmt::format("create_order_{}_job", mode), fmt::format("edit_order_{}_job", mode),
                                        fmt::format("cancel_order_{}_job", mode), "delete_order_job"}))
        << label;
    auto deleted = jobs->jobs<DeleteOrderJob>("delete_order_job");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].paper, c.paper) << label;
    ::testing::internal::CaptureStdout();
    dispatch("createOrder", with(valid_order(), c.flags));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(fmt::format("paper={})", c.paper ? "true" : "false")), std::string::npos) << label;
  }
}

TEST_F(RemoteOrderCommandsTest, CancelAllOrdersInPaperModeCancelsEveryOpenPaperOrder) {
  make_paper_state();
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    auto placed = rt.block_on(
        paper_trading::create_paper_order(account, symbol, "BUY", 100, 1, std::nullopt, std::nullopt));
    ASSERT_TRUE(placed) << placed.error();
  }
  auto sell = rt.block_on(paper_trading::create_paper_order(account, "BTCUSDT", "SELL", 200, 1, std::nullopt,
                                                            std::nullopt));
  ASSERT_TRUE(sell) << sell.error();
  ASSERT_EQ(rt.block_on(paper_trading::count_paper_open_orders(account)), 3u);

  ::testing::internal::CaptureStdout();
  dispatch("CANCEL_ALL_ORDERS", std::nullopt, "all-1");
  dispatch("cancel_all_orders", json{{"symbol", "BTCUSDT"}}, "all-2");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🧹 Executing CANCEL_ALL_ORDERS...\n🧹 [Paper] Canceled 3 open orders\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("🧹 Executing CANCEL_ALL_ORDERS...\n🧹 [Paper] Canceled 0 open orders\n"), std::string::npos)
      << out;
  EXPECT_EQ(rt.block_on(paper_trading::count_paper_open_orders(account)), 0u);
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_FALSE(cached_ack("all-1"));
  EXPECT_FALSE(cached_ack("all-2"));
}

TEST_F(RemoteOrderCommandsTest, CancelAllOrdersInLiveModeStartsItsJobAndOnlyByItsExactNames) {
  make_live_state();
  ::testing::internal::CaptureStdout();
  dispatch("CANCEL_ALL_ORDERS", std::nullopt, "all-1");
  dispatch("cancel_all_orders", json{{"isPaperTrading", "no"}});
  dispatch("Cancel_All_Orders", std::nullopt);
  dispatch("CANCEL_all_orders", std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"cancel_all_orders_real", "cancel_all_orders_real"}));
  EXPECT_NE(out.find("ℹ️ Unhandled command: Cancel_All_Orders\n"), std::string::npos);
  EXPECT_NE(out.find("ℹ️ Unhandled command: CANCEL_all_orders\n"), std::string::npos);
  EXPECT_EQ(out.find("[Paper]"), std::string::npos);
  EXPECT_FALSE(cached_ack("all-1"));
}

TEST_F(RemoteOrderCommandsTest, CancelAllOrdersFollowsAPaperFlagTheFrameApplied) {
  make_paper_state();
  auto placed = rt.block_on(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 100, 1, std::nullopt,
                                                              std::nullopt));
  ASSERT_TRUE(placed) << placed.error();
  dispatch("CANCEL_ALL_ORDERS", json{{"isPaperTrading", false}});
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"cancel_all_orders_real"}));
  EXPECT_EQ(rt.block_on(paper_trading::count_paper_open_orders(account)), 1u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
