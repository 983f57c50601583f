// quorvel-core as a real process, started live with its exchange keys and switched to paper
// trading, then switched back to live trading through each of the user's
// entries (the local missing-orders route with a paper flag, the remote SET_PAPER_TRADING, the
// paper mode toggle, and the paper flag any remote command carries). Before the switch the core's
// account slots hold the paper account: a SOL long the exchange does not hold, and the paper
// balance. Right after it the routes do not answer the paper figures as the exchange's, and the
// live automatic close, whose target the paper long then reaches, neither cancels the real order
// on the symbol nor sends a close for it; SOL, which an assets cycle tracked for the paper long,
// is tracked no more, so the missing orders the route asks for place no real order on it; the
// routes answer the exchange's own account.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "paper_trading/account.hpp"
#include "records/paper_account.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_paper_to_live_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kToken = "core-paper-live-token-0123456789";
constexpr const char* kDeviceSecret = "core-paper-live-device-secret-01";
constexpr const char* kApiKey = "paperLiveApiKey0123456789abcdefABCDEF0123456789abcdefABCDEF012345";
constexpr const char* kSecret = "paperLiveSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234";
constexpr const char* kIpcSecret = "core-paper-live-ipc-secret-0123456789";
constexpr double kPaperWallet = 1000;  // a new paper account's
constexpr double kExchangeWallet = 7000;
constexpr std::uint64_t kPaperOrderId = 880001;

enum class Entry { missing_orders_route, set_paper_trading, toggle_paper_mode, payload_flag };

struct Case {
  const char* name;
  Entry entry;
  const char* user;
  const char* device;
};

class CorePaperToLive : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    const CoreIdentity identity{c.user, c.device, kToken, kDeviceSecret, kApiKey, kSecret};
    register_core(identity, exchange_, cloud_);
    // The live automatic close is on for SOL (nonchecked) at 15 %; the paper long of 3 at 100 is at 5 %.
    cloud_.set_settings(c.user, {{"positionAutoClose", true}, {"pnlPercentage", "15"}});
    const json none = json::array();
    cloud_.set_assets(c.user, json{{"checked", {{"futures", none}, {"spot", none}}},
                                   {"nonchecked", {{"futures", {"SOLUSDT"}}, {"spot", none}}},
                                   {"traded", {{"futures", none}, {"spot", none}}}}
                                  .dump());
    exchange_.set_hedge_mode(true);
    exchange_.set_price("SOLUSDT", 105);
    exchange_.set_futures_balance("USDT", kExchangeWallet);
    // The real account holds no SOL position, only a resting buy order on the symbol.
    SimOrder resting;
    resting.symbol = "SOLUSDT";
    resting.side = "BUY";
    resting.position_side = "LONG";
    resting.type = "LIMIT";
    resting.time_in_force = "GTC";
    resting.price = 50;
    resting.orig_qty = 1;
    resting.status = "NEW";
    resting_id_ = exchange_.add_order(resting);

    // Started live, with the keys installed; the test switches it to paper trading first.
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_);
    options.env["CORE_IPC_SECRET"] = kIpcSecret;
    std::filesystem::path state_path;
    {
      ScopedEnv env;
      env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
      state_path = paper_trading::paper_state_path(identity.user);
    }
    std::filesystem::create_directories(state_path.parent_path());
    records::PaperAccountState seeded = paper_trading::new_paper_account_state();
    records::FuturesSymbolPosition sol;
    sol.symbol = "SOLUSDT";
    sol.long_qty = 3;
    sol.long_entry_price = 100;
    sol.leverage = 10;
    sol.margin_type = "cross";
    seeded.positions["SOLUSDT"] = sol;
    // The paper buy that opened the long: a fill the exchange never made.
    records::MergedTrade fill;
    fill.symbol = "SOLUSDT";
    fill.order_id = kPaperOrderId;
    fill.side = "BUY";
    fill.quantity = 3;
    fill.price = 100;
    fill.quote_qty = 300;
    fill.time = static_cast<std::uint64_t>(wall_ms()) - 60000;
    fill.is_buyer = true;
    fill.trade_count = 1;
    fill.position_side = "LONG";
    seeded.trades.push_back(fill);
    ASSERT_TRUE(paper_trading::save_paper_account_state(seeded, state_path));

    core_ = launch_core_listening(
        core_program(), options,
        [](ChildProcess& core) { return core.out_so_far().find(kCoreReady) != std::string::npos; }, 60s);
    port_ = std::to_string(core_port_of(options));
    net::HttpClientOptions client_options;
    client_options.ca_file = cloud_.ca_file().string();
    auto client = net::HttpClient::create(rt_.executor(), client_options);
    ASSERT_TRUE(client) << client.error();
    http_ = std::make_unique<net::HttpClient>(std::move(*client));
  }

  void TearDown() override {
    if (!core_) return;
    core_->send_signal(SIGTERM);
    ProcessResult result = core_->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  // The local route's answer; null unless it answered 200 with JSON.
  json local(const std::string& method, const std::string& path, const std::string& body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
    }
    auto answer = rt_.block_on(http_->send(std::move(request)));
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
  }

  void queue(const json& command) { queue_at_cloud(rt_, *http_, cloud_, GetParam().device, json::array({command})); }

  // The switch to live trading through the case's entry, returned from once the entry is done.
  void switch_to_live() {
    const Case& c = GetParam();
    switch (c.entry) {
      case Entry::missing_orders_route: {
        const json answer = local("POST", "/api/missing-orders/run", json{{"isPaper", false}}.dump());
        ASSERT_EQ(answer.value("success", false), true) << answer.dump();
        return;
      }
      case Entry::set_paper_trading:
        queue({{"cmd", "SET_PAPER_TRADING"}, {"cmdId", "live-1"}, {"timestamp", wall_ms()},
               {"payload", {{"isPaperTrading", false}}}});
        break;
      case Entry::toggle_paper_mode:
        queue({{"cmd", "togglePaperMode"}, {"cmdId", "live-1"}, {"timestamp", wall_ms()},
               {"payload", {{"isPaperTrading", false}}}});
        break;
      case Entry::payload_flag:
        queue({{"cmd", "toggleAutoClose"}, {"cmdId", "live-1"}, {"timestamp", wall_ms()},
               {"payload", {{"enabled", true}, {"isPaperTrading", false}}}});
        break;
    }
    ASSERT_TRUE(wait_for_ack(cloud_, c.device, "live-1", 60s)) << core_->out_so_far() << core_->err_so_far();
  }

  bool holds_sol(const json& positions) {
    if (!positions.is_array()) return false;
    for (const json& p : positions)
      if (p.value("symbol", "") == "SOLUSDT" && (p.value("long_qty", 0.0) > 0 || p.value("short_qty", 0.0) > 0))
        return true;
    return false;
  }

  bool tracks_sol() {
    const json tracked = local("GET", "/api/status").value("trackedSymbols", json::array());
    for (const json& symbol : tracked)
      if (symbol == "SOLUSDT") return true;
    return false;
  }

  // True when the executed-orders cache holds the paper account's fill.
  bool holds_paper_fill() {
    const json executed = local("GET", "/api/executed-orders");
    if (!executed.is_object()) return false;
    for (const auto& [symbol, trades] : executed.items()) {
      if (!trades.is_array()) continue;
      for (const json& t : trades)
        if (t.is_object() && t.contains("order_id") && t["order_id"].is_number() &&
            t["order_id"].get<std::uint64_t>() == kPaperOrderId)
          return true;
    }
    return false;
  }

  // The requests other than reads the exchange took, one a line, for a failure's message.
  std::string requests_sent() {
    std::string lines;
    for (const RecordedRequest& r : exchange_.requests())
      if (r.method != "GET") lines += r.method + " " + r.path + " " + r.query + " " + r.body + "\n";
    return lines;
  }

  std::size_t sent(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const RecordedRequest& r : exchange_.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{1};
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<ChildProcess> core_;
  std::string port_;
  std::int64_t resting_id_ = 0;
};

TEST_P(CorePaperToLive, ThePaperAccountIsNotTakenForTheExchangesAfterTheSwitch) {
  ASSERT_TRUE(core_);
  const json to_paper = local("POST", "/api/missing-orders/run", json{{"isPaper", true}}.dump());
  ASSERT_EQ(to_paper.value("success", false), true) << to_paper.dump();
  ASSERT_EQ(local("GET", "/api/status").value("isPaperTrading", false), true);
  // A supervisor pass in paper mode has put the paper long in the core's slots.
  ASSERT_TRUE(eventually([&] { return local("GET", "/api/status").value("openPositionsCount", -1) == 1; }, 30s))
      << local("GET", "/api/status").dump();
  ASSERT_TRUE(holds_sol(local("GET", "/api/positions")));
  // The paper refresh has put the paper fill in the executed orders.
  ASSERT_TRUE(eventually([&] { return holds_paper_fill(); }, 30s)) << local("GET", "/api/executed-orders").dump();
  // An assets cycle (the first 10 s after the start) has tracked SOL for the paper long.
  ASSERT_TRUE(eventually([&] { return tracks_sol(); }, 80s)) << local("GET", "/api/status").dump();

  switch_to_live();
  ASSERT_EQ(local("GET", "/api/status").value("isPaperTrading", true), false);
  EXPECT_FALSE(holds_paper_fill()) << local("GET", "/api/executed-orders").dump();
  // SOL was tracked for the paper long alone: no live job (the missing orders the route asks
  // for among them) takes it up.
  EXPECT_FALSE(tracks_sol()) << local("GET", "/api/status").dump();
  // The paper long would now be at 20 %: beyond the live close's target.
  exchange_.set_price("SOLUSDT", 120);

  EXPECT_FALSE(holds_sol(local("GET", "/api/positions")));
  const json balance = local("GET", "/api/balance");
  EXPECT_FALSE(balance.is_object() && std::fabs(balance.value("total_wallet_balance", 0.0) - kPaperWallet) < 1e-6)
      << balance.dump();
  EXPECT_NE(local("GET", "/api/status").value("openPositionsCount", -1), 1);

  // Several supervisor passes and automatic-close ticks on: nothing was cancelled or sent.
  const std::size_t beats = cloud_.requests(CloudOp::heartbeat).size();
  ASSERT_TRUE(eventually([&] { return cloud_.requests(CloudOp::heartbeat).size() >= beats + 3; }, 60s));
  EXPECT_EQ(sent("DELETE", "/fapi/v1/allOpenOrders"), 0u);
  EXPECT_EQ(sent("POST", "/fapi/v1/order"), 0u) << requests_sent() << core_->out_so_far() << core_->err_so_far();
  EXPECT_EQ(exchange_.open_orders(SimMarket::futures, "SOLUSDT").size(), 1u);
  EXPECT_TRUE(exchange_.positions().empty());
  EXPECT_EQ(core_->out_so_far().find("[Take Profit nonChecked] Triggered for SOLUSDT"), std::string::npos)
      << core_->out_so_far() << core_->err_so_far();

  // The routes show the exchange's own account.
  EXPECT_TRUE(eventually(
      [&] {
        return std::fabs(local("GET", "/api/balance").value("total_wallet_balance", 0.0) - kExchangeWallet) < 1e-6;
      },
      60s))
      << local("GET", "/api/balance").dump();
  // The exchange's own list: its flat entries, no SOL position.
  EXPECT_TRUE(eventually(
      [&] {
        const json positions = local("GET", "/api/positions");
        return positions.is_array() && !positions.empty() && !holds_sol(positions);
      },
      30s))
      << local("GET", "/api/positions").dump();
  EXPECT_TRUE(eventually([&] { return local("GET", "/api/orders").size() == 1; }, 30s)) << local("GET", "/api/orders");
  EXPECT_EQ(exchange_.open_orders(SimMarket::futures, "SOLUSDT").size(), 1u);
}

const Case kCases[] = {
    {"MissingOrdersRoute", Entry::missing_orders_route, "USR500171", "QV5171"},
    {"SetPaperTrading", Entry::set_paper_trading, "USR500172", "QV5172"},
    {"TogglePaperMode", Entry::toggle_paper_mode, "USR500173", "QV5173"},
    {"PayloadFlag", Entry::payload_flag, "USR500174", "QV5174"},
};

INSTANTIATE_TEST_SUITE_P(Entries, CorePaperToLive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace core_paper_to_live_process_test
}  // namespace quorvel::testing
