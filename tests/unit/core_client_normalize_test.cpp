// The uniform order and position lists of the safe uninstall, from every record form the
// core, the exchange and the cloud's snapshot use.

#include "core_client/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::core_client {
namespace {

using nlohmann::json;

TEST(NormalizeCoreOrder, ReadsEachFieldUnderItsAliasesAndDropsWhatIsNotOpen) {
  struct Case {
    const char* name;
    json record;
    json expected;  // null: dropped
  };
  const Case cases[] = {
      {"symbol trimmed and upper-cased, defaults", json{{"symbol", " btcusdt "}},
       json{{"symbol", "BTCUSDT"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"no symbol", json{{"orderId", 7}}, json()},
      {"empty symbol", json{{"symbol", "  "}}, json()},
      {"filled dropped", json{{"symbol", "X"}, {"status", "filled"}}, json()},
      {"canceled dropped", json{{"symbol", "X"}, {"status", "Canceled"}}, json()},
      {"partially filled kept", json{{"symbol", "X"}, {"status", "partially_filled"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "PARTIALLY_FILLED"}}},
      {"blank status kept empty", json{{"symbol", "X"}, {"status", "   "}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", ""}}},
      {"order_id wins", json{{"symbol", "X"}, {"order_id", 5}, {"orderId", 7}},
       json{{"symbol", "X"}, {"orderId", 5}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"order_id null decides", json{{"symbol", "X"}, {"order_id", nullptr}, {"orderId", 7}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"order id as text", json{{"symbol", "X"}, {"orderId", "123"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"price text, origQty", json{{"symbol", "X"}, {"price", "101.5"}, {"origQty", "2"}, {"side", " sell"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", 101.5}, {"qty", 2.0},
            {"status", "NEW"}}},
      {"price not a number", json{{"symbol", "X"}, {"price", "abc"}, {"qty", " 3"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"order_type 5 decides", json{{"symbol", "X"}, {"order_type", 5}, {"type", "market"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", 0.0}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"type text", json{{"symbol", "X"}, {"type", " stop_market "}, {"orig_qty", 1.25}, {"origQty", 9}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "STOP_MARKET"}, {"price", 0.0}, {"qty", 1.25},
            {"status", "NEW"}}},
      {"not finite is null", json{{"symbol", "X"}, {"price", "nan"}},
       json{{"symbol", "X"}, {"orderId", 0}, {"side", ""}, {"type", "LIMIT"}, {"price", nullptr}, {"qty", 0.0},
            {"status", "NEW"}}},
      {"not an object", json(42), json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = normalize_core_order(json::array({c.record}));
    if (c.expected.is_null()) {
      EXPECT_EQ(out, json::array());
    } else {
      ASSERT_EQ(out.size(), 1u) << out;
      EXPECT_EQ(out[0], c.expected);
    }
  }
}

TEST(NormalizeCoreOrder, AnythingButAnArrayIsEmptyAndOrderIsKept) {
  for (const json& v : {json::object(), json(nullptr), json("x"), json::array()})
    EXPECT_EQ(normalize_core_order(v), json::array()) << v;
  const json out = normalize_core_order(json::array({{{"symbol", "B"}}, {{"symbol", "A"}}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["symbol"], "B");
  EXPECT_EQ(out[1]["symbol"], "A");
}

TEST(NormalizeCorePosition, HedgeNetAndEmptyRecords) {
  struct Case {
    const char* name;
    json record;
    json expected;  // the list it yields
  };
  const Case cases[] = {
      {"hedge record both sides",
       json{{"symbol", "ethusdt"}, {"long_qty", 0.5}, {"short_qty", -0.25}, {"long_entry_price", 2000},
            {"short_entry_price", 2100}, {"liquidation_price", -5}},
       json::array({{{"symbol", "ETHUSDT"}, {"side", "LONG"}, {"qty", 0.5}, {"entryPrice", 2000.0}, {"liqPrice", -5.0}},
                    {{"symbol", "ETHUSDT"}, {"side", "SHORT"}, {"qty", 0.25}, {"entryPrice", 2100.0}, {"liqPrice", -5.0}}})},
      {"net with its own side", json{{"symbol", "X"}, {"positionAmt", -2}, {"positionSide", "BOTH"}, {"entryPrice", 10}},
       json::array({{{"symbol", "X"}, {"side", "BOTH"}, {"qty", 2.0}, {"entryPrice", 10.0}, {"liqPrice", 0.0}}})},
      {"net without side keys", json{{"symbol", "X"}, {"positionAmt", -2}},
       json::array({{{"symbol", "X"}, {"side", "LONG"}, {"qty", 2.0}, {"entryPrice", 0.0}, {"liqPrice", 0.0}}})},
      {"net amount as text counts as 0", json{{"symbol", "X"}, {"positionAmt", "1.5"}}, json::array()},
      {"long exactly 0.000001 is nothing", json{{"symbol", "X"}, {"long_qty", 0.000001}}, json::array()},
      {"no symbol", json{{"long_qty", 1}}, json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_core_position(json::array({c.record})), c.expected);
  }
  EXPECT_EQ(normalize_core_position(json("x")), json::array());
}

}  // namespace
}  // namespace quorvel::core_client
