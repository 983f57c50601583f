// quorvel-core as a real process closing a nonchecked position by profit on its own: the user's settings
// (positionAutoClose, pnlPercentage) and symbol lists come from the cloud stand-in; in live mode the position is
// the exchange simulator's, closed once by one market order however many passes follow; a close the exchange
// refuses leaves the position and says so; in paper mode the position is the paper account's, priced from the
// simulator's tickers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "paper_trading/account.hpp"
#include "records/paper_account.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::testing {
namespace core_auto_close_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kToken = "core-auto-close-token-0123456789";
constexpr const char* kDeviceSecret = "core-auto-close-device-secret-01";
constexpr const char* kApiKey = "autoCloseApiKey0123456789";
constexpr const char* kSecretKey = "autoCloseSecretKey0123456789";

// Builds the three symbol lists with only the nonchecked futures filled. The empty ones are
// explicit json::array() values because a bare {} would not become an array. The nested pairs turn
// into objects because each inner list is a string key followed by its value.
json lists(std::vector<std::string> nonchecked) {
  const json none = json::array();
  return {{"checked", {{"futures", none}, {"spot", none}}},
          {"nonchecked", {{"futures", nonchecked}, {"spot", none}}},
          {"traded", {{"futures", none}, {"spot", none}}}};
}

// Filters by type alone, so a market order counts whatever its status, while other order types the
// engine may place on the symbol cannot disturb the counts.
std::vector<SimOrder> market_orders(const ExchangeSim& exchange, const std::string& symbol) {
  std::vector<SimOrder> out;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, symbol))
    if (o.type == "MARKET") out.push_back(o);
  return out;
}

// Counts matches that do not overlap, since the search resumes after the whole match. The part
// must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void prepare_cloud(CloudSim& cloud, const std::string& user) {
  // The percentage is given as text. The 15 is the target behind every price in these tests: a
  // long from 100 reaches it at 115, a short from 100 at 85.
  cloud.set_settings(user, {{"positionAutoClose", true}, {"pnlPercentage", "15"}});
  cloud.set_assets(user, lists({"SOLUSDT"}).dump());
}

TEST(CoreAutoCloseProcess, LiveNoncheckedPositionAtItsTargetIsClosedOnce) {
  const CoreIdentity identity{"USR500061", "QV5061", kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  prepare_cloud(cloud, identity.user);
  exchange.set_hedge_mode(true);
  exchange.set_futures_position("SOLUSDT", "LONG", 3, 100);
  // A long from 100 at 116 gains (116 - 100) / 100 = 16%, one point past the target, which is the
  // 16.00% the console line must show.
  exchange.set_price("SOLUSDT", 116);

  TempDir dir;
  auto core = launch_core(core_process_options(dir.path(), identity, exchange, cloud));
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(core->wait_for_output("✅ [Take Profit nonChecked] Successfully closed SOLUSDT (16.00% PnL) and moved to "
                                    "traded in QuorAssets for USR500061",
                                    30s))
      << core->out_so_far() << core->err_so_far();
  // Several more 2-second passes: nothing is sent again.
  std::this_thread::sleep_for(6s);
  const auto orders = market_orders(exchange, "SOLUSDT");
  // Fatal on purpose: the checks below index the first order, which must exist.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_EQ(orders[0].position_side, "LONG");
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 3);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(orders[0].client_order_id.rfind("A_TP_SOL_", 0), 0u) << orders[0].client_order_id;
  const auto position = exchange.position("SOLUSDT", "LONG");
  // A closed position may be either gone or kept with a zero amount; both count as closed.
  EXPECT_TRUE(!position || position->amount == 0);
  // One order alone could hide a second trigger that was stopped later, so the trigger line is
  // counted too.
  EXPECT_EQ(count_of(core->out_so_far(), "🎯 [Take Profit nonChecked] Triggered for SOLUSDT: PnL=16.00% (Target=15.00%)"),
            1u)
      << core->out_so_far();
  stop_core(*core);
}

TEST(CoreAutoCloseProcess, LiveCloseTheExchangeRefusesLeavesThePositionAndSaysSo) {
  const CoreIdentity identity{"USR500062", "QV5062", kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  prepare_cloud(cloud, identity.user);
  // One-way mode goes with the BOTH side below. The direction then comes from the sign of the
  // amount, and the console still names this position LONG.
  exchange.set_hedge_mode(false);
  exchange.set_futures_position("SOLUSDT", "BOTH", 3, 100);
  exchange.set_price("SOLUSDT", 116);
  // The fault covers only POSTs to the order path and repeats far more often than the test can use
  // up, so a retry cannot slip through and close the position.
  exchange.script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST").times(1000));

  TempDir dir;
  auto core = launch_core(core_process_options(dir.path(), identity, exchange, cloud));
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(eventually([&] {
    return core->err_so_far().find("❌ [Take Profit nonChecked] Close of SOLUSDT LONG failed, the position stays open: ") !=
           std::string::npos;
  }, 30s))
      << core->out_so_far() << core->err_so_far();
  EXPECT_TRUE(market_orders(exchange, "SOLUSDT").empty());
  const auto position = exchange.position("SOLUSDT");
  // Checked first because the next line dereferences the position.
  ASSERT_TRUE(position);
  EXPECT_DOUBLE_EQ(position->amount, 3);
  EXPECT_EQ(core->out_so_far().find("Successfully closed SOLUSDT"), std::string::npos) << core->out_so_far();
  stop_core(*core);
}

// The exchange fills the close and answers 503 (-1007, "execution status unknown"): the core
// reads the order back by its client order id, books the close (its "closed" line follows the
// cached positions' update, the symbol lists' reconciliation and the snapshot push) and never
// sends a second one.
TEST(CoreAutoCloseProcess, LiveCloseAnsweredWith503AfterItFilledIsReadBackAndBookedOnce) {
  const CoreIdentity identity{"USR500064", "QV5064", kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  prepare_cloud(cloud, identity.user);
  exchange.set_hedge_mode(true);
  exchange.set_futures_position("SOLUSDT", "LONG", 3, 100);
  exchange.set_price("SOLUSDT", 116);
  // Unlike the plain refusal in the previous test, processed() lets the order take effect before
  // the error is returned, so the simulator holds a filled order the core was never told about.
  exchange.script_fault(SimFault::error(503, -1007,
                                        "Timeout waiting for response from backend server. Send status unknown; "
                                        "execution status unknown.")
                            .on("/fapi/v1/order", "POST")
                            .processed());

  TempDir dir;
  auto core = launch_core(core_process_options(dir.path(), identity, exchange, cloud));
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(core->wait_for_output("✅ [Take Profit nonChecked] Successfully closed SOLUSDT (16.00% PnL) and moved to "
                                    "traded in QuorAssets for USR500064",
                                    30s))
      << core->out_so_far() << core->err_so_far();
  EXPECT_EQ(exchange.pending_faults(), 0u);  // the 503 was served
  const auto orders = market_orders(exchange, "SOLUSDT");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "FILLED");
  const std::string id = orders[0].client_order_id;
  EXPECT_EQ(id.rfind("A_TP_SOL_", 0), 0u) << id;
  std::size_t reads = 0;
  // Matching on this order's own client id keeps unrelated order reads out of the count.
  for (const RecordedRequest& r : exchange.requests())
    if (r.method == "GET" && r.path == "/fapi/v1/order" && r.query.find("origClientOrderId=" + id) != std::string::npos)
      ++reads;
  EXPECT_EQ(reads, 1u);
  // An unknown outcome must not be reported as a refusal, since the position is in fact closed.
  EXPECT_EQ(core->err_so_far().find("failed, the position stays open"), std::string::npos) << core->err_so_far();
  // Two more supervisor passes (and the 2-second passes between them): nothing is sent again.
  const std::size_t beats = cloud.heartbeats().size();
  ASSERT_TRUE(eventually([&] {
    core->err_so_far();
    return cloud.heartbeats().size() >= beats + 2;
  }, 30s));
  EXPECT_EQ(market_orders(exchange, "SOLUSDT").size(), 1u);
  EXPECT_EQ(count_of(core->out_so_far(), "🎯 [Take Profit nonChecked] Triggered for SOLUSDT"), 1u) << core->out_so_far();
  stop_core(*core);
}

TEST(CoreAutoCloseProcess, PaperNoncheckedPositionAtItsTargetIsClosedOnThePaperAccount) {
  const CoreIdentity identity{"USR500063", "QV5063", kToken, kDeviceSecret};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  prepare_cloud(cloud, identity.user);
  // A short from 100 at 85 gains (100 - 85) / 100 = 15%, exactly the target, so this also pins
  // that reaching it is enough.
  exchange.set_price("SOLUSDT", 85);

  TempDir dir;
  const ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
  // The paper account the core will load, with a short SOL position, written where the core reads it.
  std::filesystem::path state_path;
  {
    // The state path is worked out from this process's environment, so it borrows the child's data
    // and home directories while the path is computed; otherwise the file would land where the
    // core does not look.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
    state_path = paper_trading::paper_state_path(identity.user);
  }
  std::filesystem::create_directories(state_path.parent_path());
  records::PaperAccountState seeded = paper_trading::new_paper_account_state();
  records::FuturesSymbolPosition sol;
  sol.symbol = "SOLUSDT";
  // The short quantity is a positive size; the field, not a sign, gives the direction.
  sol.short_qty = 2.5;
  sol.short_entry_price = 100;
  // Leverage does not enter the percentage: the expected line says 15.00%, not 150%.
  sol.leverage = 10;
  sol.margin_type = "cross";
  seeded.positions["SOLUSDT"] = sol;
  // The account has to be on disk before the launch below, as the core loads it from there.
  ASSERT_TRUE(paper_trading::save_paper_account_state(seeded, state_path));

  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  ASSERT_TRUE(core->wait_for_output("✅ [Take Profit nonChecked] Successfully closed SOLUSDT (15.00% PnL) and moved to "
                                    "traded in QuorAssets for USR500063",
                                    30s))
      << core->out_so_far() << core->err_so_far();
  std::this_thread::sleep_for(5s);
  // Stopped before the checks so that the output and the account file are final when they are
  // read.
  stop_core(*core);

  EXPECT_EQ(count_of(core->out_so_far(), "Triggered for SOLUSDT"), 1u) << core->out_so_far();
  // A paper close must never reach the exchange.
  EXPECT_TRUE(market_orders(exchange, "SOLUSDT").empty());
  const records::PaperAccountState after = paper_trading::read_paper_account_state(state_path);
  auto it = after.positions.find("SOLUSDT");
  EXPECT_TRUE(it == after.positions.end() || it->second.short_qty == 0);
  int closes = 0;
  // The client order id is optional, so it is tested before use. Closing a short is a BUY, here
  // 2.5 at the ticker price of 85.
  for (const records::MergedTrade& t : after.trades)
    if (t.clientOrderId && t.clientOrderId->rfind("A_TP_SOL_", 0) == 0 && t.side == "BUY") {
      ++closes;
      EXPECT_DOUBLE_EQ(t.quantity, 2.5);
      EXPECT_DOUBLE_EQ(t.price, 85);
    }
  // Also guards the checks inside the loop, which would pass unnoticed if no trade matched.
  EXPECT_EQ(closes, 1);
}

}  // namespace core_auto_close_process_test
}  // namespace quorvel::testing
