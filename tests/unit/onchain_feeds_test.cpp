// The on-chain analyzer's feed fetchers against the public-feeds stand-in and the exchange
// simulator over loopback: the readings of good answers, each fault kind of each service
// leaving the caller's previous value (or nothing, never a made-up figure), the gas price
// walking its three endpoints, and the whale trades through the exchange client's gate.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "binance/transport/rate_gate.hpp"
#include "binance_market_support.hpp"
#include "net/network_thread.hpp"
#include "onchain/feeds.hpp"
#include "onchain/whale_tape.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/public_feeds_sim.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using onchain::FeedFallbacks;
using onchain::OnchainFeeds;
using onchain::RatioPair;

class OnchainFeeds_ : public MarketSimTest {
 protected:
  static void SetUpTestSuite() {
    MarketSimTest::SetUpTestSuite();
    feeds_ = new PublicFeedsSim();
  }
  static void TearDownTestSuite() {
    delete feeds_;
    feeds_ = nullptr;
    MarketSimTest::TearDownTestSuite();
  }
  void SetUp() override {
    MarketSimTest::SetUp();
    feeds().clear_faults();
    for (PublicFeed f : {PublicFeed::fear_greed, PublicFeed::chain_stats, PublicFeed::defi_tvl, PublicFeed::eth_rpc_1,
                         PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3})
      feeds().set_body(f, PublicFeedsSim::default_body(f));
  }

  static PublicFeedsSim& feeds() { return *feeds_; }

  onchain::FeedClients clients() {
    onchain::FeedAddresses a;
    a.fear_greed = feeds().base_url();
    a.chain_stats = feeds().base_url();
    a.defi_tvl = feeds().base_url();
    a.eth_rpc = {feeds().rpc_url(1), feeds().rpc_url(2), feeds().rpc_url(3)};
    auto http = net::HttpClient::create(net::network_executor(), trusting_http_options(feeds().ca_file()));
    return onchain::FeedClients{std::move(*http), client(), a};
  }

  static FeedFallbacks previous() {
    FeedFallbacks f;
    records::FnGData p;
    p.value = 33;
    p.classification = "Fear";
    p.timestamp = "1";
    f.fng_data = {p};
    f.taker = RatioPair{47.5, 48.25};
    f.long_short = RatioPair{51.0, 53.5};
    f.eth_gas_price = 12.5;
    f.defi_tvl = 99e9;
    return f;
  }

  inline static PublicFeedsSim* feeds_ = nullptr;
};

TEST_F(OnchainFeeds_, GoodAnswersGiveFreshReadings) {
  OnchainFeeds got = run(onchain::fetch_onchain_feeds(clients(), previous()));
  ASSERT_EQ(got.fng.value.size(), 30u);  // limit=30 of the index's history
  EXPECT_TRUE(got.fng.fresh);
  EXPECT_EQ(got.fng.value[0].value, 62);
  EXPECT_EQ(got.fng.value[0].classification, "Greed");
  EXPECT_EQ(got.eth_gas_price.value, std::optional<double>(30.0));
  EXPECT_EQ(got.defi_tvl.value, std::optional<double>(181500000000.5));
  EXPECT_EQ(got.stats.tx_count_24h, std::optional<std::int64_t>(400000));
  EXPECT_EQ(got.stats.active_addresses, std::optional<std::int64_t>(380000));
  EXPECT_TRUE(got.taker.fresh);
  EXPECT_TRUE(got.long_short.fresh);
  EXPECT_GT(got.long_short.value.current, 40.0);  // the simulator's long share: 45 % to 65 %
  EXPECT_LT(got.long_short.value.current, 70.0);
  EXPECT_TRUE(got.missing().empty());
  EXPECT_TRUE(got.whale_txs.empty());  // only the joined fetch with whales asks for them
  EXPECT_EQ(requests_to("/futures/data/takerlongshortRatio"), 1u);
  EXPECT_EQ(requests_to("/futures/data/globalLongShortAccountRatio"), 1u);
  // The gas request: one POST of the fixed JSON-RPC body.
  for (const RecordedRequest& r : feeds().requests()) {
    if (r.path == "/rpc/1") {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","method":"eth_gasPrice","params":[]})");
    }
    if (r.path == "/fng/") {
      EXPECT_EQ(r.query, "limit=30");
    }
  }
}

TEST_F(OnchainFeeds_, EachFaultKindLeavesThePreviousValues) {
  feeds().late_by = std::chrono::milliseconds(5000);  // beyond the 4 s of each request
  for (FeedFault fault : {FeedFault::too_many_requests, FeedFault::server_error, FeedFault::malformed,
                          FeedFault::timeout}) {
    SCOPED_TRACE(static_cast<int>(fault));
    for (PublicFeed f : {PublicFeed::fear_greed, PublicFeed::chain_stats, PublicFeed::defi_tvl,
                         PublicFeed::eth_rpc_1, PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3})
      feeds().set_fault(f, fault);
    // The exchange's two ratio feeds misbehave the matching way.
    SimFault exchange_fault = fault == FeedFault::too_many_requests ? SimFault::error(503, -1001, "busy")
                              : fault == FeedFault::server_error  ? SimFault::html(502)
                              : fault == FeedFault::malformed     ? SimFault::html(200)
                                                                  : SimFault::delayed(std::chrono::milliseconds(5000));
    sim().script_fault(exchange_fault.on("/futures/data/takerlongshortRatio"));
    sim().script_fault(exchange_fault.on("/futures/data/globalLongShortAccountRatio"));

    const FeedFallbacks before = previous();
    OnchainFeeds got = run(onchain::fetch_onchain_feeds(clients(), before));
    EXPECT_EQ(got.fng.value, before.fng_data);
    EXPECT_FALSE(got.fng.fresh);
    EXPECT_EQ(got.taker.value, before.taker);
    EXPECT_EQ(got.long_short.value, before.long_short);
    EXPECT_EQ(got.eth_gas_price.value, before.eth_gas_price);
    EXPECT_EQ(got.defi_tvl.value, before.defi_tvl);
    EXPECT_EQ(got.stats, onchain::ChainStats{});
    EXPECT_EQ(got.missing(), (std::vector<std::string>{"fngData", "binanceTakerBuyRatio", "btcLongRatio",
                                                       "ethGasPrice", "defiTvl", "txCount24h"}));
    feeds().clear_faults();
    sim().clear_faults();
  }
}

TEST_F(OnchainFeeds_, WithoutPreviousValuesAFailedFeedGivesNothing) {
  feeds().set_fault(PublicFeed::defi_tvl, FeedFault::server_error);
  for (PublicFeed f : {PublicFeed::eth_rpc_1, PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3})
    feeds().set_fault(f, FeedFault::malformed);
  OnchainFeeds got = run(onchain::fetch_onchain_feeds(clients(), FeedFallbacks{}));
  EXPECT_EQ(got.defi_tvl.value, std::nullopt);
  EXPECT_EQ(got.eth_gas_price.value, std::nullopt);
  EXPECT_TRUE(got.fng.fresh);
}

TEST_F(OnchainFeeds_, GasPriceWalksTheEndpointsInOrder) {
  feeds().set_gas_result(PublicFeed::eth_rpc_1, "0x0");
  feeds().set_fault(PublicFeed::eth_rpc_2, FeedFault::too_many_requests);
  feeds().set_gas_result(PublicFeed::eth_rpc_3, "0x0x3b9aca00");  // 1 gwei behind a doubled prefix
  const std::size_t first = feeds().request_count(PublicFeed::eth_rpc_1);
  const std::size_t third = feeds().request_count(PublicFeed::eth_rpc_3);
  auto got = run(onchain::fetch_eth_gas_price(clients(), 7.0));
  EXPECT_TRUE(got.fresh);
  EXPECT_EQ(got.value, std::optional<double>(1.0));
  EXPECT_EQ(feeds().request_count(PublicFeed::eth_rpc_1), first + 1);
  EXPECT_EQ(feeds().request_count(PublicFeed::eth_rpc_3), third + 1);
}

json agg(std::int64_t id, const char* price, const char* qty, std::int64_t time, bool maker) {
  json t;
  t["a"] = id;
  t["p"] = price;
  t["q"] = qty;
  t["f"] = id;
  t["l"] = id;
  t["T"] = time;
  t["m"] = maker;
  return t;
}

SimFault answer_with(const std::string& symbol, json body) {
  ScriptedResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  SimFault f;
  f.response = r;
  (void)symbol;
  return f.on("/fapi/v1/aggTrades");
}

TEST_F(OnchainFeeds_, WhaleTradesNewestFirstFromTheMarketsThatAnswered) {
  // BTC answers, ETH fails, SOL answers, BNB fails: faults apply in request order.
  json btc = json::array({agg(11, "40000", "0.4", 1'700'000'000'000, false),   // 16,000: too small
                          agg(12, "40000", "0.5", 1'700'000'001'000, true)});  // 20,000: kept
  json sol = json::array({agg(31, "100", "300", 1'700'000'002'000, false)});
  sim().script_fault(answer_with("BTCUSDT", btc));
  sim().script_fault(SimFault::html(500).on("/fapi/v1/aggTrades"));
  sim().script_fault(answer_with("SOLUSDT", sol));
  sim().script_fault(SimFault::dropped().on("/fapi/v1/aggTrades"));
  std::vector<records::WhaleTx> got = run(onchain::fetch_whale_trades(clients(), 25));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "31");
  EXPECT_EQ(got[0].blockchain, "sol");
  EXPECT_EQ(got[0].token, "SOL");
  EXPECT_EQ(got[0].flowType, "outflow");
  EXPECT_EQ(got[0].toAddr, "Whale Buyer (Taker Buy)");
  EXPECT_EQ(got[0].valueUsd, 30000.0);
  EXPECT_EQ(got[0].time, "10:13:22 PM");
  EXPECT_EQ(got[1].id, "12");
  EXPECT_EQ(got[1].flowType, "inflow");
  EXPECT_EQ(got[1].fromAddr, "Whale Seller (Taker Sell)");
  EXPECT_EQ(got[1].amount, 0.5);
  EXPECT_EQ(got[1].isNew, std::optional<bool>(false));
  bool limit_sent = false;
  for (const auto& r : sim().requests())
    if (r.path == "/fapi/v1/aggTrades" && r.query.find("symbol=BTCUSDT&limit=25") != std::string::npos)
      limit_sent = true;
  EXPECT_TRUE(limit_sent);
}

TEST_F(OnchainFeeds_, WhaleRequestsWaitAtTheExchangeGate) {
  // A 429 of the exchange bans the process-wide state; the next whale fetch sends nothing.
  sim().script_fault(SimFault::banned(clock().now_ms() + 60'000).on("/fapi/v1/aggTrades"));
  (void)run(onchain::fetch_whale_trades(clients(), 25));
  const std::size_t sent = requests_to("/fapi/v1/aggTrades");
  EXPECT_GE(sent, 1u);
  std::vector<records::WhaleTx> again = run(onchain::fetch_whale_trades(clients(), 25));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(requests_to("/fapi/v1/aggTrades"), sent);
}

// ---- The answer readers' edge cases --------------------------------------------------------

TEST(OnchainFeedReaders, FearGreedValues) {
  auto points = onchain::read_fear_greed(
      R"({"data":[{"value":"+42","value_classification":"Fear","timestamp":"9"},{"value":"4x2"},{"value":"-"},{"value":"7"}]})");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 2u);  // unreadable points are left out, not made 50
  EXPECT_EQ((*points)[0].value, 42);
  EXPECT_EQ((*points)[1].value, 7);
  EXPECT_EQ((*points)[1].classification, "Neutral");
  EXPECT_EQ((*points)[1].timestamp, "");
  EXPECT_FALSE(onchain::read_fear_greed(R"({"data":[]})"));
  EXPECT_FALSE(onchain::read_fear_greed(R"({"data":{}})"));
}

TEST(OnchainFeedReaders, Ratios) {
  auto ls = onchain::read_long_short(R"([{"longAccount":"0.5"},{"shortAccount":"0.4"},{"longAccount":"0.6"}])");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->current, 60.0);
  EXPECT_EQ(ls->mean, 55.0);  // the element without a long share is left out
  auto taker = onchain::read_taker_ratio(R"([{"buySellRatio":"3"}])");
  ASSERT_TRUE(taker);
  EXPECT_EQ(taker->current, 75.0);
  EXPECT_EQ(taker->mean, 75.0);
  EXPECT_FALSE(onchain::read_taker_ratio("[]"));
  EXPECT_FALSE(onchain::read_long_short(R"([{"longAccount":0.6}])"));
}

TEST(OnchainFeedReaders, HugeRatiosGiveFiniteSharesOrNone) {
  struct Case {
    const char* name;
    const char* body;
    bool taker;
    std::optional<double> current;  // none: the answer gives no reading
    std::optional<double> mean;
  } cases[] = {
      // 1e305 x 100 is still finite and has no hundredths to round.
      {"huge long share", R"([{"longAccount":"0.5"},{"longAccount":"1e305"}])", false, 1e307, 5e306},
      // 1e307 x 100 overflows: that element is left out like an unreadable one.
      {"overflowing long share", R"([{"longAccount":"0.5"},{"longAccount":"1e307"}])", false, 50.0, 50.0},
      {"only overflowing", R"([{"longAccount":"1.7e307"}])", false, std::nullopt, std::nullopt},
      // Two shares near the largest double: their sum would overflow, their mean does not.
      {"mean of two huge", R"([{"longAccount":"1.5e306"},{"longAccount":"1.5e306"}])", false, 1.5e308, 1.5e308},
      {"huge taker ratio", R"([{"buySellRatio":"1e308"}])", true, 100.0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = c.taker ? onchain::read_taker_ratio(c.body) : onchain::read_long_short(c.body);
    ASSERT_EQ(pair.has_value(), c.current.has_value());
    if (!pair) continue;
    EXPECT_TRUE(std::isfinite(pair->current) && std::isfinite(pair->mean));
    EXPECT_DOUBLE_EQ(pair->current, *c.current);
    EXPECT_DOUBLE_EQ(pair->mean, *c.mean);
  }
  // A whale trade whose value overflows is no trade.
  auto trades = onchain::read_agg_trades(R"([{"p":"1e300","q":"1e10","T":1,"a":1},{"p":"50000","q":"1","T":2,"a":2}])",
                                         "btc", "BTC", 0);
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0].id, "2");
}

TEST(OnchainFeedReaders, ChainStatsAndTvl) {
  EXPECT_EQ(onchain::read_chain_stats(R"({"n_tx":200})"), (onchain::ChainStats{190, 200}));
  EXPECT_EQ(onchain::read_chain_stats(R"({"n_tx":200.5})"), onchain::ChainStats{});
  EXPECT_EQ(onchain::read_chain_stats(R"({"n_tx":"200"})"), onchain::ChainStats{});
  EXPECT_EQ(onchain::read_defi_tvl(R"([{"totalLiquidityUSD":1},{"totalLiquidityUSD":5}])"), 5.0);
  EXPECT_EQ(onchain::read_defi_tvl(R"([])"), std::nullopt);
  EXPECT_EQ(onchain::read_defi_tvl(R"([{"totalLiquidityUSD":"5"}])"), std::nullopt);
}

TEST(OnchainFeedReaders, GasPrice) {
  struct Case {
    const char* result;
    std::optional<double> gwei;
  } cases[] = {
      {"0x0", std::nullopt},          {"0x3b9aca00", 1.0},   {"0x174876e800", 100.0},
      {"0x8bb2c97000", 500.0},        {"0xf4240", 0.01},     {"0x", std::nullopt},
      {"0xzz", std::nullopt},         {"0x0x3b9aca00", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    json body;
    body["result"] = c.result;
    EXPECT_EQ(onchain::read_gas_price_gwei(body.dump()), c.gwei);
  }
}

TEST(OnchainFeedReaders, AggTradeIdWithoutAggregateId) {
  auto trades = onchain::read_agg_trades(R"([{"p":"2000","q":"12.7","T":1700000000000,"m":false}])", "eth", "ETH",
                                         0);
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 1u);
  EXPECT_EQ((*trades)[0].id, "1700000000000_12");
  EXPECT_EQ((*trades)[0].valueUsd, 25400.0);
}

// One aggTrade event of the combined futures stream.
std::string agg_frame(const std::string& symbol, std::int64_t id, const std::string& price, const std::string& qty,
                      std::int64_t time, bool maker) {
  json data;
  data["e"] = "aggTrade";
  data["E"] = time;
  data["s"] = symbol;
  data["a"] = id;
  data["p"] = price;
  data["q"] = qty;
  data["f"] = id;
  data["l"] = id;
  data["T"] = time;
  data["m"] = maker;
  json frame;
  std::string lower = symbol;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  frame["stream"] = lower + "@aggTrade";
  frame["data"] = data;
  return frame.dump();
}

std::vector<std::string> ids_of(const std::vector<records::WhaleTx>& txs) {
  std::vector<std::string> out;
  for (const auto& tx : txs) out.push_back(tx.id);
  return out;
}

TEST(WhaleTape, KeepsTheWhaleTradesOfTheFourMarketsAsTheRestListsReadThem) {
  onchain::WhaleTape tape;
  const std::int64_t t = 1700000000000;
  tape.add_frame(agg_frame("BTCUSDT", 1, "50000", "0.2", t, false), t);      // 10,000: too small
  tape.add_frame(agg_frame("XRPUSDT", 2, "1", "100000", t, false), t);       // not a whale market
  tape.add_frame(R"({"stream":"btcusdt@trade","data":{"e":"trade","s":"BTCUSDT","t":3,"p":"50000","q":"3"}})", t);
  tape.add_frame("not json", t);
  tape.add_frame(agg_frame("ETHUSDT", 4, "2000", "12.5", t + 2000, true), t);
  // A bare event (a raw stream) reads the same.
  json bare = json::parse(agg_frame("BTCUSDT", 5, "50000", "1", t + 1000, false))["data"];
  tape.add_frame(bare.dump(), t);
  EXPECT_EQ(tape.received(), 2u);

  const std::vector<records::WhaleTx> taken = tape.take_new(25);
  EXPECT_EQ(ids_of(taken), (std::vector<std::string>{"4", "5"}));  // newest first
  EXPECT_EQ(taken[0].flowType, "inflow");
  EXPECT_EQ(taken[0].blockchain, "eth");
  EXPECT_EQ(taken[0].token, "ETH");
  EXPECT_EQ(taken[0].valueUsd, 25000.0);
  // The same reading as the REST list of the same trade.
  auto rest = onchain::read_agg_trades(json::array({bare}).dump(), "btc", "BTC", t);
  ASSERT_TRUE(rest);
  EXPECT_EQ(taken[1], rest->at(0));
  // Taken once; the kept ones stay for a seed.
  EXPECT_TRUE(tape.take_new(25).empty());
  EXPECT_EQ(ids_of(tape.recent(100)), (std::vector<std::string>{"4", "5"}));
}

TEST(WhaleTape, ABusyMarketKeepsItsNewestAndATakeHandsOutTheNewestOfEachMarket) {
  onchain::WhaleTape tape;
  const std::int64_t t = 1700000000000;
  for (std::int64_t i = 1; i <= 150; ++i) tape.add_frame(agg_frame("SOLUSDT", i, "200", "150", t + i, false), t);
  tape.add_frame(agg_frame("BNBUSDT", 1000, "600", "50", t, true), t);
  const std::vector<records::WhaleTx> taken = tape.take_new(25);
  ASSERT_EQ(taken.size(), 26u);
  EXPECT_EQ(taken.front().id, "150");
  EXPECT_EQ(taken[24].id, "126");
  EXPECT_EQ(taken.back().id, "1000");  // the oldest of the take
  const std::vector<records::WhaleTx> kept = tape.recent(1000);
  ASSERT_EQ(kept.size(), onchain::kWhaleTapeKeep + 1);
  EXPECT_EQ(kept[onchain::kWhaleTapeKeep - 1].id, "51");  // the oldest 50 of SOL are gone
}

}  // namespace
}  // namespace quorvel::testing
