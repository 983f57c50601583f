// Order badges and the order helpers built on them: who placed an order, how old it is, when
// its badge expires, the lowest manual SELL and the nearest open order of a side.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "order_badges/client_order_id.hpp"
#include "order_badges/order_badges.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;
namespace {

records::FuturesOrder order(std::optional<std::string> client_id, std::uint64_t time = 0) {
  records::FuturesOrder o;
  o.clientOrderId = std::move(client_id);
  o.time = time;
  o.status = "NEW";
  return o;
}

TEST(Badges, ClientOrderIdPrefixes) {
  enum Badge { none, manual, close, autonomous };
  struct Case {
    std::optional<std::string> id;
    Badge badge;
  } cases[] = {
      {"  M_ABC", manual},        {"mx", none},           {"m", manual},           {"", none},
      {std::nullopt, none},       {"quor_man_1", manual}, {"QUOR_REV_9", manual},  {"manual_x", manual},
      {"man_2", manual},          {"c-123", close},       {"C_9", close},          {"quor_closex", none},
      {"quor_close_1", close},    {"c", close},           {"harvest_x", autonomous},
      {"QUOR_REPLENISH_1", autonomous},                   {"A_SL_BTCUSDT", autonomous},
      {"t", autonomous},          {"tp", none},           {"tpx_", none},          {"tp_1", autonomous},
      {"h_1", autonomous},        {"quor_algo_1", none},  {"quor_paper_1", none},  {"\u00a0quor_man_1\u2003", manual},
  };
  for (const auto& c : cases) {
    const records::FuturesOrder o = order(c.id);
    const std::string shown = c.id ? *c.id : std::string("<none>");
    EXPECT_EQ(is_manual_order(o), c.badge == manual) << shown;
    EXPECT_EQ(is_close_order(o), c.badge == close) << shown;
    EXPECT_EQ(is_autonomous_order(o), c.badge == autonomous) << shown;
    EXPECT_EQ(has_special_badge(o), c.badge != none) << shown;
  }
}

TEST(Badges, OrderTimeFromTheRecordOrTheClientOrderId) {
  struct Case {
    std::uint64_t time;
    std::optional<std::string> id;
    std::uint64_t expected;
  } cases[] = {
      {42, "quor_man_1700000000000", 42},
      {0, "quor_man_1700000000000_7", 1'700'000'000'000},
      {0, "t_1700000000", 1'700'000'000'000},
      {0, "quor_man_abc", 0},
      {0, "x-42", 0},
      {0, "a-+1700000000123", 1'700'000'000'123},
      {0, "m_99999999999999999999_1700000000", 1'700'000'000'000},  // too large for 64 bits: skipped
      {0, std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(get_order_time_ms(order(c.id, c.time)), c.expected) << c.id.value_or("-");
}

// Ids made in one millisecond differ, keep their badge and their time, and stay within the
// exchange's 36 characters of its alphabet, with the longest prefix in use too.
TEST(Badges, ClientOrderIdsOfOneMillisecondDifferAndFitTheExchange) {
  const std::int64_t ms = 1700000000123;
  std::set<std::string> seen;
  for (const char* prefix : {"quor_man_", "quor_rev_", "quor_algo_", "C_", "M_"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string id = make_client_order_id(prefix, ms);
      EXPECT_TRUE(is_valid_client_order_id(id)) << id;
      EXPECT_EQ(id.rfind(std::string(prefix) + "1700000000123_", 0), 0u) << id;
      EXPECT_EQ(get_order_time_ms(order(id)), static_cast<std::uint64_t>(ms)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 15u);
  EXPECT_TRUE(is_manual_order(make_client_order_id("quor_man_", ms)));
  EXPECT_TRUE(is_close_order(make_client_order_id("C_", ms)));
  // The exchange's rule itself.
  EXPECT_TRUE(is_valid_client_order_id("a.b:c/d_e-F9"));
  EXPECT_TRUE(is_valid_client_order_id(std::string(36, 'x')));
  EXPECT_FALSE(is_valid_client_order_id(std::string(37, 'x')));
  EXPECT_FALSE(is_valid_client_order_id(""));
  EXPECT_FALSE(is_valid_client_order_id("quor man"));
}

TEST(Badges, CloseOrdersExpireAfterTheirTimeLimitManualOrdersNever) {
  const std::uint64_t t = 1'700'000'000'000;
  struct Case {
    const char* id;
    std::uint64_t age;
    bool expired;
  } cases[] = {
      {"quor_man_1", 21'600'000, false}, {"m_1", 100 * 86'400'000ULL, false}, {"c_1", 10'800'000, true},
      {"c_1", 10'799'999, false},        {"t_1", 100'000'000, false},        {"bot_1", 100'000'000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_badge_expired(order(std::string(c.id), t), t + c.age), c.expired) << c.id;
  EXPECT_FALSE(is_badge_expired(order(std::string("c_1"), t), t));       // now not later than t
  EXPECT_FALSE(is_badge_expired(order(std::string("c_1"), t + 5), t));   // in the future
  EXPECT_FALSE(is_badge_expired(order(std::string("c_abc"), 0), t * 2));  // no time at all
}

TEST(Badges, LowestManualSellAndNearestOpenOrder) {
  auto priced = [](const char* side, const char* price, std::optional<std::string> id, const char* status = "NEW") {
    records::FuturesOrder o;
    o.side = side;
    o.price = price;
    o.clientOrderId = std::move(id);
    o.status = status;
    return o;
  };
  const std::vector<records::FuturesOrder> orders{
      priced("sell", "101.5", "quor_man_1"), priced("SELL", "99", std::nullopt), priced("BUY", "90", "m_1"),
      priced("SELL", "abc", "m_2"),          priced("SELL", "102", "m_3"),
  };
  EXPECT_EQ(lowest_manual_sell_price(orders), 101.5);
  EXPECT_EQ(lowest_manual_sell_price({}), std::numeric_limits<double>::infinity());

  const std::vector<records::FuturesOrder> book{
      priced("sell", "103", std::nullopt),           priced("SELL", "100.5", std::nullopt, "CANCELED"),
      priced("SELL", "101", std::nullopt, "FILLED"), priced("SELL", "100.2", std::nullopt, "new"),
      priced("SELL", "0", std::nullopt),             priced("BUY", "100.1", std::nullopt),
      priced("SELL", "105", std::nullopt, "PARTIALLY_FILLED"),
  };
  EXPECT_DOUBLE_EQ(nearest_open_order_distance(book, "SELL", 100), 0.03);
  EXPECT_DOUBLE_EQ(nearest_open_order_distance(book, "buy", 200), 0.4995);
  EXPECT_EQ(nearest_open_order_distance({}, "SELL", 100), std::numeric_limits<double>::infinity());
}

TEST(Badges, OrderPriceTextsThatAreNoNumberCountAsZero) {
  struct Case {
    const char* text;
    double price;
  } cases[] = {{"60000.5", 60000.5}, {"abc", 0}, {"", 0}, {" 5", 0}, {"1e2", 100}, {"+3", 3}};
  for (const auto& c : cases) {
    records::FuturesOrder o;
    o.price = c.text;
    EXPECT_EQ(order_price(o), c.price) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::trading_engine
