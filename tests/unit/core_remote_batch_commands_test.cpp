// Batches, batch cancels, panic actions and close-everything, through the dispatcher: what
// each arm hands its job (read from the recording job starter), and the paper close-everything
// done in the arm itself against a real paper account and the exchange simulator's prices.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_remote_arms_sim_support.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;

class RemoteBatchCommandsTest : public RemoteArmsSimTest {};

std::string dump(const std::optional<json>& payload) { return payload ? payload->dump() : "(none)"; }

TEST_F(RemoteBatchCommandsTest, BatchOfOrderItemsHandsItsJobTheReadFlags) {
  struct Case {
    std::optional<json> payload;
    bool core_paper;
    const char* job;
    const char* action_type;
    bool market_batch;
    bool new_order;
    bool cancel_opposite;
    const char* order_type;
  };
  const json items = json::array({json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", "0.01"}}});
  const Case cases[] = {
      {json{{"orderType", "MARKET"}}, false, "batch_orders_real_job", "batch_open_market", true, false, true, "MARKET"},
      {json{{"orderType", "Market"}, {"actionType", "custom"}}, false, "batch_orders_real_job", "batch_open_market",
       true, false, true, "Market"},
      {json{{"actionType", "batch_open_market"}}, false, "batch_orders_real_job", "batch_open_market", true, false,
       true, ""},
      {json{{"orderType", "MARKETS"}}, false, "batch_orders_real_job", "batch_close_limit", false, false, true,
       "MARKETS"},
      {json{{"actionType", "batch_close_limit"}, {"panicType", "BO"}}, false, "batch_orders_real_job",
       "batch_close_limit", false, true, true, ""},
      // The panic type falls back to actionType.
      {json{{"actionType", "batch_order_limit"}}, false, "batch_orders_real_job", "batch_order_limit", false, true,
       true, ""},
      {json{{"panicType", "SD"}}, false, "batch_orders_real_job", "batch_close_limit", false, true, true, ""},
      {json{{"panicType", "bo"}}, false, "batch_orders_real_job", "batch_close_limit", false, false, true, ""},
      // A present panicType that is not a text hides actionType and reads as "LC".
      {json{{"panicType", 5}, {"actionType", "BO"}}, false, "batch_orders_real_job", "BO", false, false, true, ""},
      {json{{"cancelOppositeOrders", "yes"}}, false, "batch_orders_real_job", "batch_close_limit", false, false, false,
       ""},
      {json{{"cancelOppositeOrders", "TRUE"}}, false, "batch_orders_real_job", "batch_close_limit", false, false,
       false, ""},
      {json{{"cancelOppositeOrders", "true"}}, false, "batch_orders_real_job", "batch_close_limit", false, false, true,
       ""},
      {json{{"cancelOrders", false}}, false, "batch_orders_real_job", "batch_close_limit", false, false, false, ""},
      {json{{"cancelOppositeOrders", 0}, {"cancelOrders", false}}, false, "batch_orders_real_job",
       "batch_close_limit", false, false, true, ""},
      {json{{"isPaperTrading", "TRUE"}}, false, "batch_orders_paper_job", "batch_close_limit", false, false, true, ""},
      {json{{"isPaper", false}}, true, "batch_orders_real_job", "batch_close_limit", false, false, true, ""},
      // Neither "yes" nor a number decides between paper and real money: the core's mode does.
      {json{{"isPaperTrading", "yes"}}, true, "batch_orders_paper_job", "batch_close_limit", false, false, true, ""},
      {json{{"paperTradingMode", 0}}, true, "batch_orders_paper_job", "batch_close_limit", false, false, true, ""},
      {std::nullopt, true, "batch_orders_paper_job", "batch_close_limit", false, false, true, ""},
      {json::array({1, 2}), false, "batch_orders_real_job", "batch_close_limit", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.payload));
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.paper = c.core_paper; });
    dispatch("batchClosePositions", c.payload, "b-1");
    ASSERT_EQ(jobs->names(), std::vector<std::string>{c.job});
    const auto job = jobs->jobs<remote::BatchOrdersJob>(c.job).at(0);
    EXPECT_EQ(job.action_type, c.action_type);
    EXPECT_EQ(job.market_batch, c.market_batch);
    EXPECT_EQ(job.new_order, c.new_order);
    EXPECT_EQ(job.cancel_opposite, c.cancel_opposite);
    EXPECT_EQ(job.order_type, c.order_type);
    EXPECT_EQ(job.items, json::array());
    EXPECT_EQ(job.command_id, std::optional<std::string>("b-1"));
    EXPECT_EQ(job.device_id, kArmsDevice);
    // The job acknowledges, not the arm.
    EXPECT_FALSE(cached_ack("b-1"));
  }

  // The items travel unchanged; a value that is not an array is an empty list.
  jobs->clear();
  make_state();
  dispatch("batchClosePositions", json{{"items", items}});
  auto job = jobs->jobs<remote::BatchOrdersJob>("batch_orders_real_job").at(0);
  EXPECT_EQ(job.items, items);
  EXPECT_EQ(job.command_id, std::nullopt);
  dispatch("batchClosePositions", json{{"items", json{{"symbol", "BTCUSDT"}}}});
  EXPECT_EQ(jobs->jobs<remote::BatchOrdersJob>("batch_orders_real_job").at(1).items, json::array());
}

TEST_F(RemoteBatchCommandsTest, BatchCancelHandsItsJobTheOrdersAndTheSide) {
  struct Case {
    std::optional<json> payload;
    bool core_paper;
    const char* job;
    json orders;
    std::optional<std::string> side;
  };
  const json orders = json::array({json{{"symbol", "BTCUSDT"}, {"orderId", 42}}, json{{"symbol", "ETHUSDT"}}});
  const Case cases[] = {
      {json{{"orders", orders}, {"side", "BUY"}}, false, "batch_cancel_orders_real_job", orders, "BUY"},
      {json{{"orders", orders}, {"side", 1}}, false, "batch_cancel_orders_real_job", orders, std::nullopt},
      {json{{"orders", "all"}, {"side", "sell"}}, false, "batch_cancel_orders_real_job", json::array(), "sell"},
      {json{{"orders", json::array()}, {"isPaperTrading", true}}, false, "batch_cancel_orders_paper_job",
       json::array(), std::nullopt},
      {json{{"orders", orders}, {"isPaperTrading", "False"}}, true, "batch_cancel_orders_real_job", orders,
       std::nullopt},
      {std::nullopt, true, "batch_cancel_orders_paper_job", json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.payload));
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.paper = c.core_paper; });
    dispatch("batchCancelOrders", c.payload, "bc-1");
    ASSERT_EQ(jobs->names(), std::vector<std::string>{c.job});
    const auto job = jobs->jobs<remote::BatchCancelOrdersJob>(c.job).at(0);
    EXPECT_EQ(job.orders, c.orders);
    EXPECT_EQ(job.side, c.side);
    EXPECT_EQ(job.command_id, std::optional<std::string>("bc-1"));
    EXPECT_EQ(job.device_id, kArmsDevice);
    EXPECT_FALSE(cached_ack("bc-1"));
  }
}

TEST_F(RemoteBatchCommandsTest, PanicActionsTakeTheirDefaultByName) {
  struct Case {
    const char* cmd;
    std::optional<json> payload;
    bool core_paper;
    const char* job;
    const char* action_type;
    std::optional<std::string> side;
  };
  const Case cases[] = {
      {"panicAction", std::nullopt, false, "panic_action_real_job", "orders", std::nullopt},
      {"panicCloseOrders", std::nullopt, false, "panic_action_real_job", "orders", std::nullopt},
      {"panicClosePositions", std::nullopt, false, "panic_action_real_job", "positions", std::nullopt},
      {"panicClosePositions", json::object(), true, "panic_action_paper_job", "positions", std::nullopt},
      {"panicAction", json{{"type", "both"}, {"side", "LONG"}}, false, "panic_action_real_job", "both", "LONG"},
      {"panicCloseOrders", json{{"actionType", "positions"}, {"type", "both"}}, false, "panic_action_real_job",
       "positions", std::nullopt},
      // A present actionType that is not a text hides "type" and takes the default.
      {"panicClosePositions", json{{"actionType", 3}, {"type", "orders"}}, false, "panic_action_real_job",
       "positions", std::nullopt},
      {"panicAction", json{{"side", json::array()}, {"isPaper", "true"}}, false, "panic_action_paper_job", "orders",
       std::nullopt},
      {"panicAction", json{{"isPaperTrading", false}}, true, "panic_action_real_job", "orders", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + dump(c.payload));
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.paper = c.core_paper; });
    dispatch(c.cmd, c.payload, "p-1");
    ASSERT_EQ(jobs->names(), std::vector<std::string>{c.job});
    const auto job = jobs->jobs<remote::PanicActionJob>(c.job).at(0);
    EXPECT_EQ(job.action_type, c.action_type);
    EXPECT_EQ(job.side, c.side);
    EXPECT_EQ(job.command_id, std::optional<std::string>("p-1"));
    EXPECT_EQ(job.device_id, kArmsDevice);
    EXPECT_FALSE(cached_ack("p-1"));
  }
}

TEST_F(RemoteBatchCommandsTest, CloseEverythingLiveStartsItsJobWithTheCancelFlag) {
  struct Case {
    const char* cmd;
    std::optional<json> payload;
    bool cancel_orders;
  };
  const Case cases[] = {
      {"PANIC_CLOSE_ALL", std::nullopt, true},
      {"PANIC_CLOSE_ALL", json{{"cancelOrders", false}}, false},
      // Only a JSON boolean is read: the text "false" still cancels.
      {"PANIC_CLOSE_ALL", json{{"cancelOrders", "false"}}, true},
      {"close_all_positions", json{{"cancel_orders", false}}, false},
      {"panic_close_all_positions", json{{"cancelOrders", "x"}, {"cancel_orders", false}}, true},
      {"close_all_positions", json{{"cancelOrders", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + dump(c.payload));
    jobs->clear();
    make_state();
    ::testing::internal::CaptureStdout();
    dispatch(c.cmd, c.payload, "all-1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🚨 Executing PANIC CLOSE ALL...\n"), std::string::npos);
    ASSERT_EQ(jobs->names(), std::vector<std::string>{"close_all_positions_real"});
    const remote::CloseAllPositionsJob job = jobs->jobs<remote::CloseAllPositionsJob>("close_all_positions_real").at(0);
    EXPECT_EQ(job.cancel_orders, c.cancel_orders);
    EXPECT_EQ(job.command_id, std::optional<std::string>("all-1"));
    EXPECT_EQ(job.device_id, kArmsDevice);
    EXPECT_FALSE(cached_ack("all-1"));  // the job acknowledges
  }
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

struct PaperBook {
  std::size_t open_orders = 0;
  std::vector<records::FuturesSymbolPosition> positions;
};

TEST_F(RemoteBatchCommandsTest, CloseEverythingInPaperModeClosesAtTheExchangesLastPrices) {
  sim().set_price("BTCUSDT", 70000.0);
  sim().set_price("ETHUSDT", 3000.0);
  struct Case {
    std::optional<json> payload;
    std::size_t canceled;
    const char* flag;
    std::size_t orders_left;
  };
  const Case cases[] = {
      {std::nullopt, 2, "true", 0},
      {json{{"cancelOrders", "false"}}, 2, "true", 0},
      {json{{"cancel_orders", false}}, 0, "false", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.payload));
    jobs->clear();
    make_paper_state(true);
    auto run = [&](auto task) { return rt.block_on(std::move(task)); };
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 60000.0, std::nullopt,
                                                              false, std::nullopt)));
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "ETHUSDT", "SELL", 0.5, 3500.0, std::nullopt,
                                                              false, std::nullopt)));
    // Listed by the paper account, not by the exchange: no last price, so it stays open.
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "LINKUSDT", "BUY", 2.0, 15.0, std::nullopt,
                                                              false, std::nullopt)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 50000.0, 0.01, std::nullopt,
                                                      std::nullopt)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "ETHUSDT", "SELL", 4000.0, 0.1, std::nullopt,
                                                      std::nullopt)));

    const std::string id = "all-" + std::to_string(++n);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dispatch("PANIC_CLOSE_ALL", c.payload, id);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("🚨 Executing PANIC CLOSE ALL...\n"), std::string::npos);
    // LINKUSDT stayed open: never reported as "closed all positions".
    EXPECT_EQ(out.find("closed all positions"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("🚨 [Paper Panic] Cancelled {} open orders, closed 2 position legs, 1 refused\n",
                                   c.canceled)),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("❌ [Paper Panic] Close failed for LINKUSDT: no market price\n"), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("❌ [Paper Panic] Close-all incomplete (cancelOrders={}): Panic could not finish 1 of "
                                   "{} items: no market price for LINKUSDT, paper position left open\n",
                                   c.flag, c.canceled + 3)),
              std::string::npos)
        << err;

    auto positions = run(paper_trading::get_paper_positions(account));
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].symbol, "LINKUSDT");
    EXPECT_EQ(run(paper_trading::count_paper_open_orders(account)), c.orders_left);
    // Each position closed at its symbol's last price on the exchange.
    auto btc = run(paper_trading::get_paper_trades(account, std::string("BTCUSDT")));
    ASSERT_EQ(btc.size(), 2u);
    EXPECT_DOUBLE_EQ(btc.back().price, 70000.0);
    EXPECT_EQ(btc.back().side, "SELL");
    auto eth = run(paper_trading::get_paper_trades(account, std::string("ETHUSDT")));
    ASSERT_EQ(eth.size(), 2u);
    EXPECT_DOUBLE_EQ(eth.back().price, 3000.0);
    EXPECT_EQ(eth.back().side, "BUY");

    // Done in the arm, no job; acknowledged with what was done and what was refused.
    EXPECT_TRUE(jobs->names().empty());
    const std::optional<json> ack = cached_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["paper"], true);
    EXPECT_EQ((*ack)["cancelOrders"], std::string(c.flag) == "true");
    EXPECT_EQ((*ack)["canceledCount"], c.canceled);
    EXPECT_EQ((*ack)["closedCount"], 2);
    EXPECT_EQ((*ack)["refusedCount"], 1);
    EXPECT_EQ(cloud_ack(id), ack);
  }
}

TEST_F(RemoteBatchCommandsTest, CloseEverythingInPaperModeWithNothingOpenStillReports) {
  make_paper_state(true);
  ::testing::internal::CaptureStdout();
  dispatch("PANIC_CLOSE_ALL", std::nullopt, "all-empty");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🚨 [Paper Panic] Canceled 0 orders (cancelOrders=true) and closed all positions\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(jobs->names().empty());
  const std::optional<json> ack = cloud_ack("all-empty");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (json{{"actionType", "close_all_positions"},
                        {"affectedCount", 0},
                        {"at", clock->now_ms()},
                        {"cancelOrders", true},
                        {"canceledCount", 0},
                        {"closedCount", 0},
                        {"count", 0},
                        {"error", nullptr},
                        {"failedCount", 0},
                        {"ok", true},
                        {"paper", true},
                        {"refusedCount", 0},
                        {"remainingPositions", json::array()},
                        {"success", true}}));
}

TEST_F(RemoteBatchCommandsTest, CloseEverythingFollowsTheModeTheFrameTookFromThePayload) {
  // The payload's flag switches the core to paper first; the arm then runs the paper path.
  make_paper_state(false);
  ::testing::internal::CaptureStdout();
  dispatch("close_all_positions", json{{"isPaperTrading", true}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(paper_flag());
  EXPECT_NE(out.find("🚨 [Paper Panic] Canceled 0 orders (cancelOrders=true)"), std::string::npos) << out;
  EXPECT_TRUE(jobs->names().empty());

  // And back to real: the live job.
  dispatch("close_all_positions", json{{"isPaperTrading", false}});
  EXPECT_FALSE(paper_flag());
  EXPECT_EQ(jobs->names(), std::vector<std::string>{"close_all_positions_real"});
}

}  // namespace
}  // namespace quorvel::core::local_api::test
