// The exchange client's desktop additions against the simulator over TLS: the filled-order
// history page by page, the TRC20 deposit address, the income history pages, and the call
// scope every one of them signs with. Also the process-wide ban as the desktop sets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "binance/account/deposit_address.hpp"
#include "binance/account/income_history.hpp"
#include "binance/account/order_history.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using testing::MarketSimTest;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

constexpr const char* kOtherKey = "othKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kOtherSecret = "othSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

// A query parameter as sent (raw text); none when absent.
std::optional<std::string> param(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

class DesktopAdditionsTest : public MarketSimTest {
 protected:
  void SetUp() override {
    MarketSimTest::SetUp();
    sim().reset_accounts();
    sim().rest_server().clear_requests();
  }

  // `count` orders of the symbol a minute apart back from now (index 0 the newest), placed
  // oldest first so that their ids grow with time as on the exchange; those whose index
  // `filled` picks are FILLED, the others CANCELED. Answers their times by index.
  std::vector<std::int64_t> seed_orders(SimMarket market, const std::string& symbol, int count,
                                        const std::function<bool(int)>& filled) {
    std::vector<std::int64_t> times(static_cast<std::size_t>(count));
    const std::int64_t now = clock().now_ms();
    for (int i = count - 1; i >= 0; --i) {
      SimOrder o;
      o.market = market;
      o.symbol = symbol;
      o.side = i % 2 ? "SELL" : "BUY";
      o.position_side = market == SimMarket::futures ? "BOTH" : "";
      o.type = "LIMIT";
      o.time_in_force = "GTC";
      o.price = 100 + i;
      o.orig_qty = 1;
      o.status = filled(i) ? "FILLED" : "CANCELED";
      o.executed_qty = filled(i) ? 1 : 0;
      o.cum_quote = filled(i) ? o.price : 0;
      o.time = now - std::int64_t{i} * 60'000;
      o.update_time = o.time;
      sim().add_order(o);
      times[static_cast<std::size_t>(i)] = o.time;
    }
    return times;
  }

  Result<std::vector<records::FuturesOrder>> history(const CallScope& scope, std::string symbol,
                                                     std::optional<std::uint32_t> limit) {
    return testing::run_on_sim_clock(runtime(), clock(), sim(),
                                     get_futures_order_history(client(), scope, std::move(symbol), limit), "history");
  }

  CallScope scope_for(std::string market) { return make_call_scope(credentials(), std::move(market)); }

  static std::vector<testing::RecordedRequest> requests_of(const std::string& path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : sim().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// ---- the filled-order history ----

TEST_F(DesktopAdditionsTest, TwentyPagesBackInTimeNewestFirstAndNoMore) {
  // 10,500 spot orders a minute apart, one in 50 filled: twenty pages of 500 hold 200 filled
  // orders, and the cap of twenty pages leaves the last 500 unread.
  const std::vector<std::int64_t> times = seed_orders(SimMarket::spot, "BTCUSDT", 10'500, [](int i) { return i % 50 == 0; });
  Result<std::vector<records::FuturesOrder>> orders = history(scope_for("spot"), "btcusdt", 1000);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 200u);
  for (std::size_t k = 0; k < orders->size(); ++k) {
    EXPECT_EQ((*orders)[k].time, static_cast<std::uint64_t>(times[k * 50])) << k;  // newest first
    EXPECT_EQ((*orders)[k].status, "FILLED");
    EXPECT_EQ((*orders)[k].symbol, "BTCUSDT");
  }

  const auto pages = requests_of("/api/v3/allOrders");
  ASSERT_EQ(pages.size(), kOrderHistoryMaxPages);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string& q = pages[p].query;
    EXPECT_EQ(param(q, "symbol"), "BTCUSDT");
    EXPECT_EQ(param(q, "limit"), "500");
    EXPECT_EQ(param(q, "recvWindow"), "10000");
    EXPECT_EQ(pages[p].header("X-MBX-APIKEY"), std::string(testing::kMarketApiKey));
    // Each page ends 1 ms before the oldest order of the page before it.
    const std::optional<std::string> end = param(q, "endTime");
    if (p == 0) {
      EXPECT_FALSE(end) << q;
    } else {
      EXPECT_EQ(end, std::to_string(times[p * 500 - 1] - 1)) << q;
    }
  }
}

TEST_F(DesktopAdditionsTest, AFailedThirdPageFailsTheWholeCallWithNothingOfTheFirstTwo) {
  seed_orders(SimMarket::futures, "BTCUSDT", 3'500, [](int) { return true; });
  const std::string path = "/fapi/v1/allOrders";
  SimFault not_an_array;
  not_an_array.response = testing::ScriptedResponse{};
  not_an_array.response->body = R"({"orders":[]})";
  struct Case {
    const char* what;
    SimFault fault;
    std::string error_prefix;
  } cases[] = {
      {"exchange error", SimFault::exchange_error(-1000),
       "API request failed (500 Internal Server Error): {\"code\":-1000,"},
      {"html page", SimFault::html(403), "API request failed (403 Forbidden): <"},
      {"connection dropped (a read is sent again once)", SimFault::dropped().times(2), "Failed to send request"},
      {"not an array", not_an_array, "Failed to parse order history response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim().rest_server().clear_requests();
    sim().clear_faults();
    sim().script_fault(c.fault.on(path).after(2));
    Result<std::vector<records::FuturesOrder>> orders = history(scope_for("futures"), "BTCUSDT", 5000);
    ASSERT_FALSE(orders);
    EXPECT_EQ(orders.error().rfind(c.error_prefix, 0), 0u) << orders.error();
    if (c.error_prefix == "Failed to send request") {
      EXPECT_EQ(orders.error(), c.error_prefix);
    }
    EXPECT_GE(requests_of(path).size(), 3u);
  }
  // A ban answered on the third page is the exchange's: the call fails with it, and the next
  // call is refused before anything is sent.
  sim().rest_server().clear_requests();
  sim().clear_faults();
  const std::int64_t until = clock().now_ms() + 120'000;
  sim().script_fault(SimFault::banned(until).on(path).after(2));
  Result<std::vector<records::FuturesOrder>> banned = history(scope_for("futures"), "BTCUSDT", 5000);
  ASSERT_FALSE(banned);
  EXPECT_NE(banned.error().find("API request failed (418 "), std::string::npos) << banned.error();
  EXPECT_NE(banned.error().find("banned until " + std::to_string(until)), std::string::npos);
  EXPECT_EQ(client().shared().global_ban_until_ms.load(), until);
  sim().rest_server().clear_requests();
  Result<std::vector<records::FuturesOrder>> refused = history(scope_for("futures"), "BTCUSDT", 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), banned_error_text(120));
  EXPECT_EQ(sim().requests().size(), 0u);
}

TEST_F(DesktopAdditionsTest, WantedCountFromTheLimit) {
  seed_orders(SimMarket::futures, "SOLUSDT", 12, [](int) { return true; });
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t returned;
  } cases[] = {{std::nullopt, 5}, {0, 1}, {7, 7}, {50, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : std::string("none"));
    Result<std::vector<records::FuturesOrder>> orders = history(scope_for("futures"), "SOL", c.limit);
    ASSERT_TRUE(orders) << orders.error();
    EXPECT_EQ(orders->size(), c.returned);
  }
}

TEST_F(DesktopAdditionsTest, ElementsTheStrictReaderRefusesAreReadByTheirFields) {
  const std::int64_t t = clock().now_ms();
  json page = json::array();
  page.push_back({{"orderId", 11}, {"clientOrderId", "c-11"}, {"symbol", "XRPUSDT"}, {"side", "BUY"},
                  {"origQty", "5"}, {"price", "0.5"}, {"type", "LIMIT"}, {"status", "FILLED"},
                  {"executedQty", "5"}, {"avgPrice", "0.5"}, {"cumQuote", "2.5"}, {"reduceOnly", false},
                  {"closePosition", false}, {"positionSide", "BOTH"}, {"time", t - 1000}});
  page.push_back({{"orderId", 12}, {"symbol", "XRPUSDT"}, {"status", "NEW"}, {"time", t - 5000}});  // oldest
  page.push_back({{"orderId", "+123"}, {"status", "FILLED"}, {"side", "SELL"}, {"time", t - 2000}});
  page.push_back({{"orderId", "-5"}, {"status", "FILLED"}, {"time", t - 3000}});
  page.push_back({{"orderId", 0}, {"status", "PARTIALLY_FILLED"}, {"time", t - 3000}});
  page.push_back({{"orderId", 1.5}, {"status", "FILLED"}, {"time", t - 3000}});
  page.push_back({{"orderId", 14}, {"status", "filled"}, {"time", t - 3000}});
  SimFault scripted;
  scripted.response = testing::ScriptedResponse{};
  scripted.response->body = page.dump();
  sim().script_fault(scripted.on("/fapi/v1/allOrders"));

  log::Capture capture;
  Result<std::vector<records::FuturesOrder>> orders = history(scope_for("futures"), "XRPUSDT", 10);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].orderId, 11u);
  EXPECT_EQ((*orders)[0].cumQuote, std::optional<std::string>("2.5"));
  const records::FuturesOrder& fallback = (*orders)[1];
  EXPECT_EQ(fallback.orderId, 123u);
  EXPECT_EQ(fallback.symbol, "XRPUSDT");  // the requested one
  EXPECT_EQ(fallback.origQty, "0");
  EXPECT_EQ(fallback.price, "0");
  EXPECT_EQ(fallback.side, "SELL");
  EXPECT_EQ(fallback.type, "");
  EXPECT_FALSE(fallback.executedQty);
  EXPECT_TRUE(capture.contains("❌ get_futures_order_history parse error: "));
  // The NEW order's time still set where the next page ends.
  const auto pages = requests_of("/fapi/v1/allOrders");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(param(pages[1].query, "endTime"), std::to_string(t - 5001));

  struct Case {
    json element;
    bool read;
  } cases[] = {
      {{{"orderId", "+123"}}, true},
      {{{"orderId", "18446744073709551615"}}, true},
      {{{"orderId", "18446744073709551616"}}, false},
      {{{"orderId", "-5"}}, false},
      {{{"orderId", "0"}}, false},
      {{{"orderId", 0}}, false},
      {{{"orderId", -5}}, false},
      {{{"orderId", 2.5}}, false},
      {{{"orderId", "12a"}}, false},
      {{{"orderId", "+"}}, false},
      {{{"clientOrderId", "x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_order_history_element(c.element, "XRPUSDT").ok(), c.read) << c.element.dump();
}

TEST_F(DesktopAdditionsTest, SymbolsTheExchangeWouldRefuseSendNothing) {
  for (std::string symbol : {"", "   ", "BTC/USDT", "BTCUSDT&limit=1", "BTC USDT", "ÄÖÜUSDT", "ABCDEFGHIJKLMNOPQRSTU"}) {
    SCOPED_TRACE(symbol);
    Result<std::vector<records::FuturesOrder>> orders = history(scope_for("futures"), symbol, 5);
    ASSERT_FALSE(orders);
    EXPECT_EQ(orders.error().rfind("Invalid symbol: \"", 0), 0u) << orders.error();
  }
  EXPECT_EQ(sim().requests().size(), 0u);
  // Blanks and case are the program's normal form, not a refusal.
  Result<std::vector<records::FuturesOrder>> ok = history(scope_for("futures"), "  eth ", 5);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(param(requests_of("/fapi/v1/allOrders").at(0).query, "symbol"), "ETHUSDT");
}

TEST_F(DesktopAdditionsTest, EachCallSignsWithItsOwnScopeWhateverTheSharedClientHoldsLater) {
  sim().add_api_key(kOtherKey, kOtherSecret);
  seed_orders(SimMarket::futures, "BNBUSDT", 3, [](int) { return true; });
  seed_orders(SimMarket::spot, "BNBUSDT", 3, [](int) { return true; });
  struct Case {
    std::string market;
    bool other_key;
    std::string path;
    std::string limit;
    std::string recv_window;
  } cases[] = {
      {"spot", false, "/api/v3/allOrders", "500", "10000"},
      {"futures", true, "/fapi/v1/allOrders", "1000", "5000"},
      {"SPOT", false, "/fapi/v1/allOrders", "1000", "5000"},  // only "spot" exactly is spot
      {"", true, "/fapi/v1/allOrders", "1000", "5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.market);
    sim().rest_server().clear_requests();
    set_market_type(client(), c.market);
    set_credentials(client(), c.other_key ? testing::test_credentials(kOtherKey, kOtherSecret) : credentials());
    const CallScope scope = take_call_scope(client());
    // Another command switches the shared client before this call runs: the call is unmoved.
    set_client_market_type(client(), is_spot(c.market) ? "futures" : "spot");
    set_credentials(client(), c.other_key ? credentials() : testing::test_credentials(kOtherKey, kOtherSecret));
    Result<std::vector<records::FuturesOrder>> orders = history(scope, "BNBUSDT", 3);
    ASSERT_TRUE(orders) << orders.error();
    EXPECT_EQ(orders->size(), 3u);
    const auto pages = requests_of(c.path);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(param(pages[0].query, "limit"), c.limit);
    EXPECT_EQ(param(pages[0].query, "recvWindow"), c.recv_window);
    EXPECT_EQ(pages[0].header("X-MBX-APIKEY"), std::string(c.other_key ? kOtherKey : testing::kMarketApiKey));
  }
  // Without credentials in the scope nothing is signed.
  Result<std::vector<records::FuturesOrder>> none =
      history(make_call_scope(std::nullopt, "futures"), "BNBUSDT", 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "API credentials not set");
}

// ---- the deposit address ----

TEST_F(DesktopAdditionsTest, DepositAddressFromTheSpotHostSignedTwoSecondsEarly) {
  Result<std::string> address =
      testing::run_on_sim_clock(runtime(), clock(), sim(), fetch_trc20_deposit_address(client(), scope_for("futures")), "address");
  ASSERT_TRUE(address) << address.error();
  EXPECT_TRUE(is_valid_trc20_address(*address)) << *address;
  const auto requests = requests_of("/sapi/v1/capital/deposit/address");
  ASSERT_EQ(requests.size(), 1u);
  const std::string prefix =
      "coin=USDT&network=TRX&timestamp=" + std::to_string(clock().now_ms() - 2000) + "&recvWindow=10000&signature=";
  EXPECT_EQ(requests[0].query.rfind(prefix, 0), 0u) << requests[0].query;

  Result<std::string> no_keys = testing::run_on_sim_clock(
      runtime(), clock(), sim(), fetch_trc20_deposit_address(client(), make_call_scope(std::nullopt, "spot")), "no keys");
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(no_keys.error(), "Binance API credentials not found");
}

TEST_F(DesktopAdditionsTest, DepositAddressDuringABanIsRefusedBeforeAnythingIsSent) {
  // The exchange bans the spot host: the first request meets it and records it...
  const std::int64_t until = clock().now_ms() + 90'000;
  sim().set_ip_ban(SimMarket::spot, until);
  auto fetch = [&] {
    return testing::run_on_sim_clock(runtime(), clock(), sim(), fetch_trc20_deposit_address(client(), scope_for("spot")),
                                     "address");
  };
  Result<std::string> first = fetch();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Binance SAPI deposit address error (418 ", 0), 0u) << first.error();
  EXPECT_TRUE(client().shared().global_ban_active.load());
  // ...and the next one is refused by the ban state without a request.
  sim().rest_server().clear_requests();
  Result<std::string> second = fetch();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), banned_error_text(90));
  EXPECT_EQ(sim().requests().size(), 0u);
  // Once the end has passed the request goes again.
  advance(std::chrono::milliseconds(90'001));
  sim().clear_ip_ban();
  Result<std::string> after = fetch();
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(client().shared().global_ban_active.load());
}

TEST_F(DesktopAdditionsTest, DepositAddressAnswersTable) {
  const std::string good = "TXYZabcdefghijkmnopqrstuvwxyz12345";
  ASSERT_EQ(good.size(), 34u);
  auto answer = [](int status, std::string body) {
    SimFault f;
    f.response = testing::ScriptedResponse{};
    f.response->status = status;
    f.response->body = std::move(body);
    return f;
  };
  auto with_address = [&](const std::string& address) {
    return answer(200, json{{"address", address}, {"coin", "USDT"}}.dump());
  };
  const std::string refused = "Binance did not return a valid USDT TRC20 deposit address";
  struct Case {
    const char* what;
    SimFault fault;
    std::string expected;  // the address, or the error (prefix when it ends in ": ")
    bool ok;
  } cases[] = {
      {"blanks around", with_address("  " + good + "\n"), good, true},
      {"a zero", with_address("T0YZabcdefghijkmnopqrstuvwxyz12345"), refused, false},
      {"a capital O", with_address("TOYZabcdefghijkmnopqrstuvwxyz12345"), refused, false},
      {"a capital I", with_address("TIYZabcdefghijkmnopqrstuvwxyz12345"), refused, false},
      {"a small l", with_address("TlYZabcdefghijkmnopqrstuvwxyz12345"), refused, false},
      {"not T first", with_address("AXYZabcdefghijkmnopqrstuvwxyz12345"), refused, false},
      {"33 characters", with_address(good.substr(0, 33)), refused, false},
      {"35 characters", with_address(good + "a"), refused, false},
      {"no address", answer(200, R"({"coin":"USDT"})"), refused, false},
      {"address not text", answer(200, R"({"address":5})"), refused, false},
      {"empty body", answer(200, ""), "Invalid JSON from Binance deposit address endpoint: ", false},
      {"refusal", SimFault::exchange_error(-2015),
       "Binance SAPI deposit address error (401 Unauthorized): {\"code\":-2015,", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clear_faults();
    sim().script_fault(c.fault.on("/sapi/v1/capital/deposit/address"));
    Result<std::string> r = testing::run_on_sim_clock(runtime(), clock(), sim(),
                                                      fetch_trc20_deposit_address(client(), scope_for("spot")), "address");
    ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    }
  }
}

// ---- the income history ----

TEST(IncomeHistoryQuery, PartsInOrderOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "limit=1000&timestamp=1700000000000&recvWindow=5000"},
      {"  ", std::nullopt, std::nullopt, std::nullopt, "limit=1000&timestamp=1700000000000&recvWindow=5000"},
      {" REALIZED_PNL ", " btcusdt ", -5, 1699999999999,
       "incomeType=REALIZED_PNL&symbol=BTCUSDT&startTime=-5&endTime=1699999999999&limit=1000&timestamp=1700000000000&"
       "recvWindow=5000"},
      {"A&B=C", std::string(""), std::nullopt, 7,
       "incomeType=A%26B%3DC&endTime=7&limit=1000&timestamp=1700000000000&recvWindow=5000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_income_history_query(c.type, c.symbol, c.start, c.end, 1000, 5000, 1'700'000'000'000), c.expected);
}

TEST_F(DesktopAdditionsTest, IncomeHistoryWalksBackOverSeveralPages) {
  const std::int64_t now = clock().now_ms();
  std::set<std::int64_t> seeded;
  for (int i = 0; i < 2500; ++i) {
    testing::SimIncome in;
    in.symbol = i % 2 ? "BTCUSDT" : "ETHUSDT";
    in.type = "REALIZED_PNL";
    in.amount = 1.5;
    in.time = now - std::int64_t{i} * 200'000;
    seeded.insert(sim().add_income(in));
  }
  std::set<std::int64_t> seen;
  std::optional<std::int64_t> end;
  std::vector<std::size_t> sizes;
  for (int page = 0; page < 5; ++page) {
    IncomeQuery q;
    q.income_type = "REALIZED_PNL";
    q.end_time = end;
    Result<std::vector<json>> records =
        testing::run_on_sim_clock(runtime(), clock(), sim(), get_income_history(client(), scope_for("spot"), q), "income");
    ASSERT_TRUE(records) << records.error();
    sizes.push_back(records->size());
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const json& r : *records) {
      EXPECT_TRUE(seen.insert(r.at("tranId").get<std::int64_t>()).second);
      oldest = std::min(oldest, r.at("time").get<std::int64_t>());
    }
    if (records->size() < 1000) break;
    end = oldest - 1;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(seen, seeded);
  // The text signed and sent is the query builder's, on the futures host whatever the scope.
  const auto pages = requests_of("/fapi/v1/income");
  ASSERT_EQ(pages.size(), 3u);
  const std::string& q = pages[1].query;
  const std::int64_t timestamp = std::stoll(*param(q, "timestamp"));
  const std::string expected =
      build_income_history_query("REALIZED_PNL", std::nullopt, std::nullopt, std::stoll(*param(q, "endTime")), 1000,
                                 kIncomeRecvWindow, timestamp);
  EXPECT_EQ(q.substr(0, q.find("&signature=")), expected);
}

TEST_F(DesktopAdditionsTest, IncomeHistoryFailures) {
  auto page = [&](IncomeQuery q) {
    return testing::run_on_sim_clock(runtime(), clock(), sim(), get_income_history(client(), scope_for("futures"), q),
                                     "income");
  };
  // A timestamp refusal is tried once more with the exchange's time.
  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/income"));
  Result<std::vector<json>> retried = page(IncomeQuery{});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(requests_of("/fapi/v1/income").size(), 2u);

  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/income").times(2));
  Result<std::vector<json>> twice = page(IncomeQuery{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().rfind("get_income_history request failed: 400 {\"code\":-1021,", 0), 0u) << twice.error();

  sim().script_fault(SimFault::exchange_error(-1102).on("/fapi/v1/income"));
  Result<std::vector<json>> other = page(IncomeQuery{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().rfind("get_income_history failed: {\"code\":-1102,", 0), 0u) << other.error();

  sim().rest_server().clear_requests();
  IncomeQuery bad;
  bad.symbol = "BTC&USDT";
  Result<std::vector<json>> refused = page(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid symbol: \"BTC&USDT\"");
  EXPECT_EQ(sim().requests().size(), 0u);
}

// ---- the process-wide ban as the desktop sets and clears it ----

TEST_F(DesktopAdditionsTest, GlobalBanOneReaderOnlyLaterAndThePageTakesBackOnlyItsOwn) {
  ExchangeShared& shared = client().shared();
  const std::int64_t now = clock().now_ms();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool active;
    std::int64_t end;  // ms; 0: none
  };
  const std::int64_t in_seconds = (now + 60'000) / 1000;
  std::vector<Step> steps = {
      {"seconds are read as seconds", [&] { EXPECT_TRUE(set_global_ban(client(), in_seconds)); }, true,
       in_seconds * 1000},
      {"a later end in ms", [&] { set_global_ban(client(), now + 90'000); }, true, now + 90'000},
      {"an earlier end is ignored", [&] { set_global_ban(client(), now + 30'000); }, true, now + 90'000},
      {"the interface takes back the ban it set", [&] { EXPECT_TRUE(clear_client_ban(client())); }, false, 0},
      {"the exchange's own word",
       [&] { handle_ban_response(client(), 418, "IP banned until " + std::to_string(now + 70'000), nullptr); }, true,
       now + 70'000},
      {"the interface's end beside it: the later stands", [&] { set_global_ban(client(), now + 90'000); }, true,
       now + 90'000},
      {"the interface's null leaves the exchange's running ban", [&] { EXPECT_FALSE(clear_client_ban(client())); },
       true, now + 70'000},
      {"the exchange's seconds are read by the same reader",
       [&] { handle_ban_response(client(), 429, "IP banned until " + std::to_string((now + 80'000) / 1000), nullptr); },
       true, (now + 80'000) / 1000 * 1000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(shared.global_ban_active.load(), s.active);
    EXPECT_EQ(shared.global_ban_until_ms.load(), s.end);
  }
  // Past its end the interface's null clears it, and so does the gate of the next request.
  advance(std::chrono::milliseconds(80'001));
  EXPECT_TRUE(clear_client_ban(client()));
  EXPECT_FALSE(shared.global_ban_active.load());
  EXPECT_EQ(shared.global_ban_until_ms.load(), 0);
  set_global_ban(client(), clock().now_ms() + 1000);
  advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(check_ban(client()));
  EXPECT_FALSE(shared.global_ban_active.load());

  // No ban lasts longer than three days: the exchange's end is cut to that, and an end the
  // interface states beyond it (a time in microseconds) is not taken at all.
  const std::int64_t later = clock().now_ms();
  EXPECT_FALSE(set_global_ban(client(), later * 1000));
  EXPECT_FALSE(shared.global_ban_active.load());
  handle_ban_response(client(), 418, "IP banned until " + std::to_string(later * 1000), nullptr);
  EXPECT_EQ(shared.global_ban_until_ms.load(), later + kLongestBanMs);
  EXPECT_EQ(check_ban(client()).error(), banned_error_text(kLongestBanMs / 1000));
}

}  // namespace
}  // namespace quorvel::binance
