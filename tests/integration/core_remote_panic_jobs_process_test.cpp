// quorvel-core as a real process on a live (simulated) exchange account and on a paper
// account: a panic or a PANIC_CLOSE_ALL queued at the cloud stand-in cancels every open order
// and closes every position, and its acknowledgement, with the counts of what it did and what
// was refused, arrives back at the stand-in together with the paused bot.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "paper_trading/account.hpp"
#include "paper_trading/orders.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_panic_jobs_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-panic-token-0123456789";
constexpr const char* kDeviceSecret = "core-panic-device-secret-01";
constexpr const char* kApiKey = "panicApiKey0123456789";
constexpr const char* kSecretKey = "panicSecretKey0123456789";

class CorePanicJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    exchange_.set_hedge_mode(true);
    cloud_.set_settings(kUser, {{"botActive", true}});

    // Orders and both legs on three symbols.
    const char* symbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT"};
    const double prices[] = {65000.0, 3500.0, 600.0};
    const double sizes[] = {0.01, 0.5, 2.0};
    for (int i = 0; i < 3; ++i) {
      for (const char* side : {"BUY", "SELL"}) {
        SimOrder order;
        order.symbol = symbols[i];
        order.side = side;
        order.position_side = std::string(side) == "BUY" ? "LONG" : "SHORT";
        order.type = "LIMIT";
        order.time_in_force = "GTC";
        order.price = prices[i] * (std::string(side) == "BUY" ? 0.9 : 1.1);
        order.orig_qty = sizes[i];
        order.status = "NEW";
        exchange_.add_order(order);
      }
      exchange_.set_futures_position(symbols[i], "LONG", sizes[i], prices[i]);
      exchange_.set_futures_position(symbols[i], "SHORT", -sizes[i], prices[i]);
    }

    start_core(identity);
  }
};

TEST_F(CorePanicJobs, APanicQueuedAtTheCloudEmptiesTheLiveAccountAndCountsItInItsAcknowledgement) {
  ASSERT_EQ(exchange_.open_orders(SimMarket::futures).size(), 6u);
  ASSERT_EQ(exchange_.positions().size(), 6u);

  queue(json::array({{{"cmd", "panicAction"},
                      {"cmdId", "panic-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"actionType", "both"}}}}}));

  const std::optional<json> found = wait_for_ack(cloud_, kDevice, "panic-e2e-1", 30s);
  ASSERT_TRUE(found) << core_->out_so_far();
  const json& ack = *found;

  EXPECT_TRUE(exchange_.open_orders(SimMarket::futures).empty());
  EXPECT_TRUE(exchange_.positions().empty());
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["count"], 12);  // 6 orders and 6 legs
  EXPECT_EQ(ack["affectedCount"], 12);
  EXPECT_EQ(ack["failedCount"], 0);
  EXPECT_EQ(ack["actionType"], "both");
  EXPECT_TRUE(ack["side"].is_null());
  // What is left, read from the exchange after the closes: nothing.
  EXPECT_EQ(ack["remainingPositions"], json::array()) << ack.dump();
  // Each close went out with the close badge, so the account's fills are booked as closes.
  std::size_t closes = 0;
  for (const SimOrder& o : exchange_.orders(SimMarket::futures)) {
    if (o.type != "MARKET") continue;
    ++closes;
    EXPECT_EQ(o.client_order_id.rfind("quor_close_", 0), 0u) << o.client_order_id;
  }
  EXPECT_EQ(closes, 6u);

  // The same push tells the panel the bot is paused.
  bool paused_pushed = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (doc.contains("commandAcks") && doc["commandAcks"].contains("panic-e2e-1")) {
      paused_pushed = doc.value("botActive", true) == false && doc.value("botStatus", "") == "PAUSED";
    }
  }
  EXPECT_TRUE(paused_pushed);

  const std::string out = core_->out_so_far();
  for (const char* line : {"🚨 [Core] Processing panic action: actionType=both, side=None",
                           "⏸️ [Core] Panic: automatic orders paused until the bot is resumed",
                           "🧹 [Core] Panic orders processed (affected=6)",
                           "🚨 [Core] Panic positions processed (affected=12)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// PANIC_CLOSE_ALL left a resting order on a symbol without a position, cancelled the others
// only after the closes, and acknowledged nothing.
TEST_F(CorePanicJobs, PanicCloseAllCancelsEveryOpenOrderBeforeClosingAndAcknowledgesTheCounts) {
  SimOrder resting;
  resting.symbol = "SOLUSDT";
  resting.side = "BUY";
  resting.position_side = "LONG";
  resting.type = "LIMIT";
  resting.time_in_force = "GTC";
  resting.price = 100;
  resting.orig_qty = 1;
  resting.status = "NEW";
  exchange_.add_order(resting);
  const std::size_t open_before = exchange_.open_orders(SimMarket::futures).size();
  ASSERT_EQ(open_before, 7u);
  ASSERT_EQ(exchange_.positions().size(), 6u);
  exchange_.clear_request_log();

  queue(json::array({{{"cmd", "PANIC_CLOSE_ALL"}, {"cmdId", "close-all-e2e"}, {"timestamp", wall_ms()}}}));
  const std::optional<json> found = wait_for_ack(cloud_, kDevice, "close-all-e2e", 30s);
  ASSERT_TRUE(found) << core_->out_so_far() << core_->err_so_far();
  const json& ack = *found;

  EXPECT_TRUE(exchange_.open_orders(SimMarket::futures).empty());
  EXPECT_TRUE(exchange_.positions().empty());
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["actionType"], "close_all_positions");
  EXPECT_EQ(ack["paper"], false);
  EXPECT_EQ(ack["cancelOrders"], true);
  EXPECT_EQ(ack["canceledCount"], 7);
  EXPECT_EQ(ack["closedCount"], 6);
  EXPECT_EQ(ack["refusedCount"], 0);
  EXPECT_EQ(ack["failedCount"], 0);
  EXPECT_EQ(ack["count"], 13);
  EXPECT_TRUE(ack["error"].is_null());
  EXPECT_EQ(ack["remainingPositions"], json::array()) << ack.dump();

  // Every cancel reached the exchange before the first close order.
  const std::vector<SimRequestLogEntry> log = exchange_.request_log();
  std::size_t last_cancel = 0, first_close = log.size(), cancels = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path == "/fapi/v1/allOpenOrders" && log[i].method == "DELETE") {
      last_cancel = i;
      ++cancels;
    }
    if (log[i].path == "/fapi/v1/order" && log[i].method == "POST") first_close = std::min(first_close, i);
  }
  EXPECT_EQ(cancels, 4u);
  EXPECT_LT(last_cancel, first_close);

  bool paused_pushed = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (doc.contains("commandAcks") && doc["commandAcks"].contains("close-all-e2e")) {
      paused_pushed = doc.value("botActive", true) == false && doc.value("botStatus", "") == "PAUSED";
    }
  }
  EXPECT_TRUE(paused_pushed);
  const std::string out = core_->out_so_far();
  for (const char* line : {"🚨 Executing PANIC CLOSE ALL...",
                           "🚨 [Real Panic] Sent market close orders for all futures positions (cancelOrders=true)",
                           "🚨 [Real Panic] Cancelled 7 open orders, closed 6 position legs, 0 refused"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// The paper account: positions and orders in the account's file before the core starts, the
// core in paper mode. A position without a price on the exchange stays open and is reported
// as refused, never as closed.
class CorePaperCloseAll : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("BTCUSDT", 70000.0);
    exchange_.set_price("ETHUSDT", 3000.0);

    state_file_ = paper_state_file(kUser);
    paper_trading::PaperAccount account = paper_trading::open_paper_account(kUser, state_file_);
    const std::optional<std::string> none;
    auto run = [&](auto task) { return rt_.block_on(std::move(task)); };
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 60000.0, none, false,
                                                              none)));
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "ETHUSDT", "SELL", 0.5, 3500.0, none, false,
                                                              none)));
    // Listed by the paper account, unknown to the exchange: no price to close it at.
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "LINKUSDT", "BUY", 2.0, 15.0, none, false,
                                                              none)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 50000.0, 0.01, none, none)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "ETHUSDT", "SELL", 4000.0, 0.1, none, none)));
    run(paper_trading::flush_paper_saves(account));

    start_core(identity, {"--paper"});
  }

  std::filesystem::path state_file_;
};

TEST_F(CorePaperCloseAll, PanicCloseAllCancelsClosesAndReportsThePositionItCouldNotClose) {
  queue(json::array({{{"cmd", "PANIC_CLOSE_ALL"}, {"cmdId", "paper-close-all"}, {"timestamp", wall_ms()}}}));
  const std::optional<json> found = wait_for_ack(cloud_, kDevice, "paper-close-all", 30s);
  ASSERT_TRUE(found) << core_->out_so_far() << core_->err_so_far();
  const json& ack = *found;
  EXPECT_EQ(ack["ok"], false) << ack.dump();
  EXPECT_EQ(ack["success"], false);
  EXPECT_EQ(ack["paper"], true);
  EXPECT_EQ(ack["closedCount"], 2);
  EXPECT_EQ(ack["refusedCount"], 1);
  // Our two orders, and any the bot had placed since the start.
  EXPECT_GE(ack["canceledCount"].get<int>(), 2) << ack.dump();
  EXPECT_NE(ack["error"].get<std::string>().find("no market price for LINKUSDT, paper position left open"),
            std::string::npos)
      << ack.dump();
  EXPECT_NE(core_->err_so_far().find("❌ [Paper Panic] Close-all incomplete (cancelOrders=true): "), std::string::npos)
      << core_->err_so_far();
  EXPECT_EQ(core_->out_so_far().find("and closed all positions"), std::string::npos) << core_->out_so_far();

  // The account's file: only LINKUSDT still held, our orders cancelled.
  EXPECT_TRUE(eventually([&] {
    const records::PaperAccountState state = paper_trading::read_paper_account_state(state_file_);
    std::size_t held = 0;
    for (const auto& [symbol, p] : state.positions)
      if (p.long_qty > 0 || p.short_qty > 0) held += symbol == "LINKUSDT" ? 1 : 100;
    std::size_t ours_open = 0;
    for (const auto& o : state.orders)
      if ((o.price == "50000" || o.price == "4000") && o.status == "NEW") ++ours_open;
    return held == 1 && ours_open == 0;
  }, 30s));
}

}  // namespace core_remote_panic_jobs_process_test
}  // namespace quorvel::testing
