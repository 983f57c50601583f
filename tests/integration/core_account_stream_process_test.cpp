// quorvel-core as a real process in live mode against the exchange simulator, while its account
// stream keeps the account (the open orders, positions and balance the stream reports are not
// read back between reconciling reads):
// - orders a person placed straight at the exchange (M_, quor_man_, c_) keep their badge in
//   the kept open orders, so the engine's sweep leaves them on the book while it purges a
//   drifted bot order;
// - a partial fill's filled quantity and the available balance reach the local API within
//   seconds;
// - an order placed and filled wholly inside a stream gap is booked once after the resync;
// - new keys for another account start the trade history over;
// - an empty futures wallet, and reads the exchange refuses, cost little weight.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc_auth/e2ee.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_account_stream_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500471";
constexpr const char* kDevice = "QV5471";
constexpr const char* kToken = "core-stream-token-0123456789abcd";
constexpr const char* kDeviceSecret = "core-stream-device-secret-01234";
constexpr const char* kApiKey = "streamApiKey0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kSecret = "streamSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456";
constexpr const char* kOtherApiKey = "otherApiKey0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
constexpr const char* kOtherSecret = "otherSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kIpcSecret = "core-stream-ipc-secret-0123456789ab";
constexpr const char* kKept = "✅ [Core] Account kept by the account stream";

struct StartWith {
  bool automatic_orders = false;    // the bot's orders, aging and counter orders on
  double wallet = 1000;             // the futures wallet's USDT
  double position = 0;              // an ETHUSDT long the core meets at its start
  bool refuse_open_orders = false;  // every read of all open orders answered 500
};

class CoreAccountStream : public ::testing::Test {
 protected:
  void start(const StartWith& setup) {
    exchange_.set_price("ETHUSDT", 3500);
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecret};
    register_core(identity, exchange_, cloud_);
    exchange_.set_futures_balance("USDT", setup.wallet);
    if (setup.position > 0) exchange_.set_futures_position("ETHUSDT", "BOTH", setup.position, 3500);
    if (setup.refuse_open_orders)
      exchange_.script_fault(SimFault::error(500, -1000, "An unknown error occured while processing the request.")
                                 .on("/fapi/v1/openOrders", "GET")
                                 .times(100000));
    if (setup.automatic_orders)
      cloud_.set_settings(kUser, json{{"autoOrderEnabled", true}, {"isAgingOrderPriceCheckEnabled", true}});
    cloud_.set_assets(kUser, json{{"checked", {{"futures", {"ETHUSDT"}}, {"spot", json::array()}}},
                                  {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                                  {"traded", {{"futures", json::array()}, {"spot", json::array()}}}}
                                 .dump());
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_);
    options.env["CORE_IPC_SECRET"] = kIpcSecret;
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--port") port_ = options.args[i + 1];
    core_ = launch_core(options);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    net::HttpClientOptions client_options;  // the local API, and the cloud stand-in's control routes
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

  json local(const std::string& path) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    auto answer = rt_.block_on(http_->send(std::move(request)));
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
  }

  // The open order of the core's list with the id; null when it holds none.
  json local_order(std::int64_t id) {
    const json orders = local("/api/orders");
    if (orders.is_array())
      for (const json& o : orders)
        if (o.value("orderId", std::int64_t{0}) == id) return o;
    return json();
  }

  // An order sent straight to the exchange with the user's own keys; its order id.
  std::int64_t place(const std::string& params) {
    auto placed = user_.signed_request("POST", exchange_.rest_url() + "/fapi/v1/order", params, kApiKey, kSecret);
    EXPECT_TRUE(placed) << placed.error();
    if (!placed) return 0;
    EXPECT_EQ(placed->status, 200) << placed->body;
    return json::parse(placed->body, nullptr, false).value("orderId", std::int64_t{0});
  }

  // What the exchange says the account holds, as its own account read answers.
  json exchange_account() {
    auto read = user_.signed_request("GET", exchange_.rest_url() + "/fapi/v2/account", "", kApiKey, kSecret);
    if (!read || read->status != 200) return json();
    return json::parse(read->body, nullptr, false);
  }

  bool open_at_exchange(std::int64_t id) {
    const std::optional<SimOrder> o = exchange_.order(SimMarket::futures, id);
    return o && o->is_open();
  }

  // GET requests of the path for the whole account (no symbol).
  std::size_t account_reads(const std::string& path) {
    std::size_t n = 0;
    for (const RecordedRequest& r : exchange_.requests())
      if (r.method == "GET" && r.path == path && r.query.find("symbol=") == std::string::npos) ++n;
    return n;
  }

  void wait_heartbeats(std::size_t more, std::chrono::seconds within) {
    const std::size_t beats = cloud_.heartbeats().size();
    ASSERT_TRUE(eventually([&] { return cloud_.heartbeats().size() >= beats + more; }, within));
  }

  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  SimClient user_;
  runtime::Runtime rt_{1};
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<ChildProcess> core_;
  std::string port_;
};

// The desk's and the modify command's own orders, placed straight at the exchange while the
// stream keeps the account, far (over 30 %) from the market: the sweep cancels the drifted
// order that carries no badge and leaves the user's and the close order on the book.
TEST_F(CoreAccountStream, OrdersPlacedByHandOrToCloseSurviveTheDriftPurge) {
  StartWith setup;
  setup.automatic_orders = true;
  setup.position = 0.5;
  start(setup);
  ASSERT_TRUE(core_->wait_for_output(kKept, 60s)) << core_->out_so_far();
  // The start-up's own reads of the open orders (hydration and reconciliation) can still come
  // after the line on a busy machine: wait them out before counting.
  ASSERT_TRUE(eventually([&] { return account_reads("/fapi/v1/openOrders") >= 2; }, 30s));
  exchange_.rest_server().clear_requests();

  const std::string ms = std::to_string(wall_ms());
  struct Badged {
    std::string client_id;
    std::string params;
    bool reduce_only;
    std::int64_t id = 0;
  } badged[] = {
      {"M_" + ms + "_1", "side=BUY&price=2000&quantity=0.010", false},
      {"quor_man_" + ms + "_2", "side=BUY&price=2050&quantity=0.010", false},
      {"c_" + ms + "_3", "side=SELL&price=5000&quantity=0.100&reduceOnly=true", true},
  };
  for (Badged& b : badged) {
    b.id = place("symbol=ETHUSDT&type=LIMIT&timeInForce=GTC&" + b.params + "&newClientOrderId=" + b.client_id);
    ASSERT_NE(b.id, 0) << b.client_id;
  }
  const std::int64_t drifted = place("symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=2100&quantity=0.010");
  ASSERT_NE(drifted, 0);

  // The stream told the core of all four, with who placed them.
  for (const Badged& b : badged) {
    ASSERT_TRUE(eventually([&] { return local_order(b.id).is_object(); }, 30s)) << local("/api/orders").dump();
    const json kept = local_order(b.id);
    EXPECT_EQ(kept["clientOrderId"], b.client_id) << kept.dump();
    EXPECT_EQ(kept["reduceOnly"], b.reduce_only) << kept.dump();
    EXPECT_EQ(kept["executedQty"], "0.000") << kept.dump();
  }

  // A sweep purges the drifted order without a badge...
  const std::string purge = "[30% Drift Purge] Cancelling order #" + std::to_string(drifted);
  ASSERT_TRUE(eventually([&] { return !open_at_exchange(drifted); }, 90s)) << core_->err_so_far();
  // The line may reach the pipe a moment after the cancel reached the exchange.
  EXPECT_TRUE(core_->wait_for_error_output(purge, 30s)) << core_->err_so_far();
  // ... and one more cycle (30 s apart) later the user's and the close order are still there.
  wait_heartbeats(9, 60s);
  for (const Badged& b : badged) {
    EXPECT_TRUE(open_at_exchange(b.id)) << b.client_id;
    EXPECT_EQ(core_->err_so_far().find("Cancelling order #" + std::to_string(b.id)), std::string::npos)
        << b.client_id << "\n"
        << core_->err_so_far();
  }
  // All of it from the stream's events: the whole account was not read back.
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 0u);
}

// A partial fill of an order the user placed: the core's open order shows the filled part, and
// the available balance (which no event carries) follows the exchange's within seconds, not at
// the next reconciling read minutes later.
TEST_F(CoreAccountStream, APartialFillAndTheAvailableBalanceReachTheLocalApiPromptly) {
  start(StartWith{});
  ASSERT_TRUE(core_->wait_for_output(kKept, 60s)) << core_->out_so_far();
  // The start-up's reads of the open orders (the hydration's and the reconciliation's, half a
  // second after the engine is armed) are behind us.
  ASSERT_TRUE(eventually([&] { return account_reads("/fapi/v1/openOrders") >= 2; }, 30s));
  const double available_before = local("/api/balance").value("available_balance", 0.0);

  const std::int64_t id = place("symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=3000&quantity=0.200");
  ASSERT_NE(id, 0);
  // (The orders route reads the exchange itself while the core's list is empty.)
  ASSERT_TRUE(eventually([&] { return local_order(id).is_object(); }, 30s)) << local("/api/orders").dump();
  exchange_.rest_server().clear_requests();
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, id, 0.05));
  ASSERT_TRUE(exchange_.order(SimMarket::futures, id)->is_open());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        const json o = local_order(id);
        return o.is_object() && o["status"] == "PARTIALLY_FILLED" && o["executedQty"].is_string() &&
               std::fabs(std::stod(o["executedQty"].get<std::string>()) - 0.05) < 1e-9;
      },
      30s))
      << local_order(id).dump();
  const double available = exchange_account().at("availableBalance").is_string()
                               ? std::stod(exchange_account().at("availableBalance").get<std::string>())
                               : 0.0;
  ASSERT_GT(std::fabs(available - available_before), 1.0);  // the order and its fill hold margin
  EXPECT_TRUE(eventually(
      [&] { return std::fabs(local("/api/balance").value("available_balance", 0.0) - available) < 1e-6; }, 45s))
      << local("/api/balance").dump() << " exchange: " << available;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::printf("available balance in step %lld s after the partial fill\n", static_cast<long long>(seconds.count()));
  // Only the account figures were read for it, not the whole account.
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 0u);
  EXPECT_EQ(account_reads("/fapi/v2/positionRisk"), 0u);
  EXPECT_GE(account_reads("/fapi/v2/account"), 1u);
}

// An order placed and filled while the exchange refused the account stream: no event ever
// told the core of it. After the resync the trades since the gap show it: its fill is booked
// (the trade pushed to the cloud, the counter order at the exchange), once.
TEST_F(CoreAccountStream, AnOrderPlacedAndFilledInsideAStreamGapIsBookedOnceAfterTheResync) {
  StartWith setup;
  setup.automatic_orders = true;
  start(setup);
  const auto open = [&](const char* side) {
    std::vector<SimOrder> out;
    for (const SimOrder& o : exchange_.open_orders(SimMarket::futures, "ETHUSDT"))
      if (o.side == side) out.push_back(o);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return open("BUY").size() == 1 && open("SELL").size() == 1; }, 60s))
      << core_->out_so_far() << core_->err_so_far();
  ASSERT_TRUE(eventually([&] { return !exchange_.listen_keys(SimMarket::futures).empty(); }, 30s));

  exchange_.set_streams_refuse(true);
  exchange_.drop_stream_connections();
  const std::int64_t id = place("symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=3450&quantity=0.010");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(exchange_.fill_order(SimMarket::futures, id));
  exchange_.set_streams_refuse(false);

  const std::string booked = "🔄 [WS EVENT] Order " + std::to_string(id) + " of ETHUSDT filled during the stream gap";
  ASSERT_TRUE(eventually([&] { return core_->out_so_far().find(booked) != std::string::npos; }, 90s))
      << core_->out_so_far() << core_->err_so_far();
  // The fill record: in the core's executed trades and in a snapshot at the cloud.
  EXPECT_TRUE(eventually(
      [&] {
        const json trades = local("/api/executed-orders");
        if (!trades.contains("ETHUSDT")) return false;
        for (const json& t : trades["ETHUSDT"])
          if (t.value("order_id", std::int64_t{0}) == id) return true;
        return false;
      },
      30s))
      << local("/api/executed-orders").dump();
  EXPECT_TRUE(eventually(
      [&] {
        for (const json& doc : cloud_.pushes(kDevice))
          if (doc.contains("executedOrders") && doc["executedOrders"].contains("ETHUSDT"))
            for (const json& t : doc["executedOrders"]["ETHUSDT"])
              if (t.value("order_id", std::int64_t{0}) == id) return true;
        return false;
      },
      30s));
  // The counter order at the exchange, beside the bot's own SELL.
  ASSERT_TRUE(eventually([&] { return open("SELL").size() == 2; }, 30s)) << core_->err_so_far();
  // The trades were read from the gap's start, one page for the tracked symbol.
  bool from_gap = false;
  for (const RecordedRequest& r : exchange_.requests())
    if (r.path == "/fapi/v1/userTrades" && r.query.find("startTime=") != std::string::npos &&
        r.query.find("fromId=") == std::string::npos && r.query.find("endTime=") == std::string::npos)
      from_gap = true;
  EXPECT_TRUE(from_gap);

  wait_heartbeats(3, 30s);
  const std::string out = core_->out_so_far();
  EXPECT_EQ(occurrences(out, booked), 1u) << out;
  EXPECT_EQ(occurrences(out, "⚡ [WS EVENT] FILLED: ETHUSDT BUY @ 3450.0000 (qty: 0.0100, orderId: " + std::to_string(id)),
            1u)
      << out;
  EXPECT_EQ(occurrences(core_->err_so_far(), "[Counter Order Posted] ETHUSDT counter SELL"), 1u) << core_->err_so_far();
  EXPECT_EQ(open("SELL").size(), 2u);
}

// The keys of another account arrive from the panel (UPDATE_CREDENTIALS). That account's
// fills have lower trade ids than the newest one the core held of the first: the history is
// read afresh, the core's executed trades hold the new account's fills alone, and the account
// stream starts over with the new keys.
TEST_F(CoreAccountStream, NewKeysOfAnotherAccountStartTheTradeHistoryOver) {
  const std::int64_t now = wall_ms();
  // Two ETHUSDT fills of one account: trade ids from `first_id`, order ids from `first_order`.
  const auto add_fills = [&](std::int64_t first_id, std::int64_t first_order, const char* side, std::int64_t ago) {
    for (std::int64_t i = 0; i < 2; ++i) {
      SimTrade t;
      t.id = first_id + i;
      t.order_id = first_order + i;
      t.symbol = "ETHUSDT";
      t.side = side;
      t.price = 3400;
      t.qty = 0.01;
      t.time = now - ago + i * 1000;
      exchange_.add_trade(t);
    }
  };
  add_fills(900, 9000, "BUY", 3'600'000);
  start(StartWith{});
  const auto held_orders = [&] {
    std::set<std::int64_t> ids;
    const json trades = local("/api/executed-orders");
    if (trades.contains("ETHUSDT"))
      for (const json& t : trades["ETHUSDT"]) ids.insert(t.value("order_id", std::int64_t{0}));
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return held_orders() == std::set<std::int64_t>{9000, 9001}; }, 60s))
      << local("/api/executed-orders").dump();

  // The other account: its own history, its own keys.
  exchange_.reset_accounts();
  exchange_.set_futures_balance("USDT", 1000);
  exchange_.add_api_key(kOtherApiKey, kOtherSecret);
  add_fills(10, 7000, "SELL", 7'200'000);
  const json plain = {{"apiKey", kOtherApiKey}, {"secretKey", kOtherSecret}};
  auto sealed = ipc_auth::encrypt_e2ee_payload(kDeviceSecret, plain.dump());
  ASSERT_TRUE(sealed) << sealed.error();
  const json commands = json::array(
      {{{"cmd", "UPDATE_CREDENTIALS"}, {"cmdId", "cred-other-1"}, {"timestamp", wall_ms()},
        {"payload", {{"e2ee", sealed->e2ee}, {"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}}}});
  queue_at_cloud(rt_, *http_, cloud_, kDevice, commands);
  ASSERT_TRUE(wait_for_ack(cloud_, kDevice, "cred-other-1")) << core_->out_so_far() << core_->err_so_far();

  EXPECT_TRUE(eventually([&] { return held_orders() == std::set<std::int64_t>{7000, 7001}; }, 60s))
      << local("/api/executed-orders").dump();
  // The account stream starts over with the new keys: the old account's stream would go on
  // reporting that account.
  EXPECT_TRUE(eventually(
      [&] {
        for (const RecordedRequest& r : exchange_.requests())
          if (r.method == "POST" && r.path == "/fapi/v1/listenKey" &&
              r.header("X-MBX-APIKEY") == std::optional<std::string>(kOtherApiKey))
            return true;
        return false;
      },
      30s));
  // No read with the new keys went on from the first account's newest trade id.
  for (const RecordedRequest& r : exchange_.requests()) {
    if (r.path != "/fapi/v1/userTrades" || r.header("X-MBX-APIKEY") != std::optional<std::string>(kOtherApiKey))
      continue;
    EXPECT_EQ(r.query.find("fromId=902"), std::string::npos) << r.query;
  }
}

// A live account whose futures wallet holds 0 USDT: the answered read counts, so the stream
// keeps the account and the whole account is not read again at every supervisor pass.
TEST_F(CoreAccountStream, AnEmptyFuturesWalletCountsAsReadAndCostsLittleWeight) {
  StartWith setup;
  setup.wallet = 0;
  start(setup);
  ASSERT_TRUE(core_->wait_for_output(kKept, 60s)) << core_->out_so_far();
  ASSERT_TRUE(eventually([&] { return account_reads("/fapi/v1/openOrders") >= 2; }, 30s));  // the start-up's
  exchange_.rest_server().clear_requests();
  exchange_.clear_request_log();
  wait_heartbeats(15, 90s);  // a minute of supervisor passes
  EXPECT_EQ(account_reads("/fapi/v1/openOrders"), 0u);
  EXPECT_EQ(account_reads("/fapi/v2/positionRisk"), 0u);
  EXPECT_EQ(account_reads("/fapi/v2/account"), 0u);
  int busiest = 0;
  for (const auto& [minute, weight] : weight_per_minute(exchange_.request_log())) busiest = std::max(busiest, weight);
  std::printf("busiest minute with an empty futures wallet: %d weight\n", busiest);
  EXPECT_LT(busiest, 250);
}

// Reads of the whole account that the exchange keeps refusing are tried again after a
// growing pause, not at every 4 s supervisor pass.
TEST_F(CoreAccountStream, RefusedAccountReadsBackOff) {
  StartWith setup;
  setup.refuse_open_orders = true;
  start(setup);
  ASSERT_TRUE(eventually([&] { return exchange_.stream_connections() >= 1; }, 30s));
  exchange_.rest_server().clear_requests();
  wait_heartbeats(15, 90s);
  const std::size_t reads = account_reads("/fapi/v1/openOrders");
  std::printf("whole open-order reads in a minute of refusals: %zu\n", reads);
  EXPECT_GE(reads, 2u);  // it does try again
  EXPECT_LE(reads, 6u);  // at 8, 16, 32 s..., not 15 times
  EXPECT_EQ(core_->out_so_far().find(kKept), std::string::npos);
}

}  // namespace core_account_stream_process_test
}  // namespace quorvel::testing
