// Argument and result records of the trading commands: bulk cancellation items and export
// selections read from the interface, and the answers written back.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "records/command_records.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

class CancelItemsRead : public quorvel::testing::ReadTable {};

TEST_P(CancelItemsRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  // The reader takes a parsed value rather than text, so its messages carry no line and column.
  // The table can hold only valid JSON, because nlohmann::json::parse throws on anything else
  // before the reader is reached.
  quorvel::testing::expect_read_outcome(read_cancel_bulk_items(nlohmann::json::parse(c.text)), c);
}

// An item is an object or a pair of symbol and order id. Objects may carry extra keys, but a pair
// must have exactly two elements. The id must be an unsigned 64-bit integer: -12 is the right kind
// with a wrong value, while 12.5 and 1e3 are floating point, so 1e3 is refused as 1000.0 although
// it is whole. One bad item fails the whole list, and when both keys are absent symbol is the one
// named.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelItemsRead,
    ::testing::Values(
        Case{"one_object", R"([{"symbol":"BTCUSDT","orderId":12}])", nullptr},
        Case{"one_pair", R"([["BTCUSDT",12]])", nullptr},
        Case{"empty", "[]", nullptr},
        Case{"object_not_array", R"({"symbol":"BTCUSDT","orderId":12})",
             "invalid type: map, expected a sequence"},
        Case{"order_id_text", R"([{"symbol":"S","orderId":"12"}])",
             "invalid type: string \"12\", expected u64"},
        Case{"order_id_negative", R"([{"symbol":"S","orderId":-12}])",
             "invalid value: integer `-12`, expected u64"},
        Case{"order_id_fraction", R"([{"symbol":"S","orderId":12.5}])",
             "invalid type: floating point `12.5`, expected u64"},
        Case{"order_id_exponent", R"([{"symbol":"S","orderId":1e3}])",
             "invalid type: floating point `1000.0`, expected u64"},
        Case{"order_id_null", R"([{"symbol":"S","orderId":null}])",
             "invalid type: null, expected u64"},
        Case{"order_id_max", R"([{"symbol":"S","orderId":18446744073709551615}])", nullptr},
        Case{"symbol_number", R"([{"symbol":5,"orderId":1}])",
             "invalid type: integer `5`, expected a string"},
        Case{"neither_key", R"([{"side":"BUY"}])", "missing field `symbol`"},
        Case{"symbol_only", R"([{"symbol":"S"}])", "missing field `orderId`"},
        Case{"order_id_only", R"([{"orderId":1}])", "missing field `symbol`"},
        Case{"extra_key_ignored", R"([{"symbol":"S","side":"BUY","orderId":1,"x":{"y":[]}}])",
             nullptr},
        Case{"pair_of_one", R"([["S"]])",
             "invalid length 1, expected struct CancelFuturesOrderBulkItem with 2 elements"},
        Case{"pair_empty", R"([[]])",
             "invalid length 0, expected struct CancelFuturesOrderBulkItem with 2 elements"},
        Case{"pair_of_three", R"([["S",1,2]])",
             "invalid length 3, expected fewer elements in array"},
        Case{"pair_order_id_text", R"([["S","1"]])",
             "invalid type: string \"1\", expected u64"},
        Case{"element_text", R"(["BTCUSDT"])",
             "invalid type: string \"BTCUSDT\", expected struct CancelFuturesOrderBulkItem"},
        Case{"second_element_fails", R"([{"symbol":"A","orderId":1},{"symbol":"B"}])",
             "missing field `orderId`"}),
    quorvel::testing::read_case_name);

TEST(CancelItemsRead, ItemsInArrayOrder) {
  // Key order inside an object does not matter, but a pair puts the symbol first. The second id is
  // the largest unsigned 64-bit value, which a detour through double would round.
  auto items = read_cancel_bulk_items(nlohmann::json::parse(
      R"([{"orderId":12,"symbol":"BTCUSDT"},["ETHUSDT",18446744073709551615]])"));
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(*items, (std::vector<CancelFuturesOrderBulkItem>{
                        {"BTCUSDT", 12}, {"ETHUSDT", 18446744073709551615u}}));
}

class SelectionsRead : public quorvel::testing::ReadTable {};

TEST_P(SelectionsRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(
      read_trade_export_selections(nlohmann::json::parse(c.text)), c);
}

// Only shape and kind are checked: both members must be present as strings, but a market type that
// is empty or padded with spaces still reads. As with the cancel items, a pair needs exactly two
// elements; an object with neither key is reported as lacking marketType.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionsRead,
    ::testing::Values(
        Case{"object", R"([{"marketType":" Spot ","symbol":"btcusdt"}])", nullptr},
        Case{"pair", R"([["futures","BTCUSDT"]])", nullptr},
        Case{"empty_market_type", R"([{"marketType":"","symbol":"X"}])", nullptr},
        Case{"neither_key", R"([{}])", "missing field `marketType`"},
        Case{"market_type_only", R"([{"marketType":"spot"}])", "missing field `symbol`"},
        Case{"market_type_null", R"([{"marketType":null,"symbol":"X"}])",
             "invalid type: null, expected a string"},
        Case{"pair_of_one", R"([["spot"]])",
             "invalid length 1, expected struct TradeExportSelection with 2 elements"},
        Case{"pair_of_three", R"([["spot","X","Y"]])",
             "invalid length 3, expected fewer elements in array"},
        Case{"element_number", "[1]",
             "invalid type: integer `1`, expected struct TradeExportSelection"},
        Case{"not_array", "null", "invalid type: null, expected a sequence"}),
    quorvel::testing::read_case_name);

TEST(SelectionsRead, TextsKeptAsGiven) {
  // The export trims and folds them itself; the record keeps them unchanged.
  auto s = read_trade_export_selections(
      nlohmann::json::parse(R"([{"symbol":" btcusdt ","marketType":" Spot "}])"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (std::vector<TradeExportSelection>{{" Spot ", " btcusdt "}}));
}

TEST(BulkCancelResultWrite, CountsAndFailures) {
  // Deleted count, total, then the failures: 2 of 3 deleted leaves the one failure listed. The
  // quote in the symbol has to be escaped, and the id is the unsigned 64-bit maximum, which must
  // be printed in full.
  BulkCancelResult r{2, 3, {{"ETH\"USDT", 18446744073709551615u, "Unknown order sent."}}};
  auto text = serialize_bulk_cancel_result(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"deletedCount":2,"total":3,"failures":[{"symbol":"ETH\"USDT",)"
            R"("orderId":18446744073709551615,"error":"Unknown order sent."}]})");
  // With nothing failed the key stays and holds an empty array, so whoever reads the answer needs
  // no case for its absence.
  auto none = serialize_bulk_cancel_result(BulkCancelResult{3, 3, {}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, R"({"deletedCount":3,"total":3,"failures":[]})");
}

TEST(TradedSymbolsWrite, BothListsAlwaysPresent) {
  auto text = serialize_traded_symbols_by_market(TradedSymbolsByMarket{{"BTCUSDT", "ETHUSDT"}, {}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"spot":["BTCUSDT","ETHUSDT"],"futures":[]})");
}

// Sets just the members that the statistics cases vary. Others, such as quote_qty and is_buyer,
// keep their defaults, which show up in the written order further down.
MergedTrade fill(const char* side, double qty, double price, std::uint64_t time) {
  MergedTrade t;
  t.symbol = "BTCUSDT";
  t.side = side;
  t.quantity = qty;
  t.price = price;
  t.time = time;
  return t;
}

std::string stats_text(const FilledOrderStats& s) {
  json::TextWriter w;
  serialize_filled_order_stats(w, s);
  return w.take();
}

// A fill is left out of the sums when its side is neither buy nor sell in any letter case, or when
// it has a zero price or a zero, negative or NaN quantity. Such fills do not touch the averages or
// oldest times either, yet filledOrderCount still includes them. A side with no counted fill gives
// null rather than zero, and minQtyTotal needs both sides.
TEST(FilledOrderStats, SumsOverCountedFills) {
  struct StatsCase {
    const char* name;
    std::vector<MergedTrade> trades;
    const char* text;
  };
  // In the first case 1 at 100 and 3 at 200 count: quantity 4, quote total 100 + 600 = 700,
  // average 700 / 4 = 175. The zero quantity at time 5 is skipped, so the oldest buy is 20, but
  // filledOrderCount is 5. In the second case buys total 3 and sells 2, so minQtyTotal is 2.
  const StatsCase cases[] = {
      {"only_buys_with_skipped_fills",
       {fill("BUY", 1, 100, 30), fill("buy", 3, 200, 20), fill("BUY", 0, 100, 5),
        fill("SELL", 2, 0, 1), fill("HOLD", 1, 1, 2)},
       R"({"avgBuyPrice":175.0,"avgSellPrice":null,"buyQtyTotal":4.0,"sellQtyTotal":null,)"
       R"("buyQuoteTotal":700.0,"sellQuoteTotal":null,"oldestBuyTime":20,"oldestSellTime":null,)"
       R"("minQtyTotal":null,"filledOrderCount":5})"},
      {"mixed_case_sides",
       {fill("Buy", 1, 10, 9), fill("BUY", 2, 10, 7), fill("Sell", 2, 12, 8)},
       R"({"avgBuyPrice":10.0,"avgSellPrice":12.0,"buyQtyTotal":3.0,"sellQtyTotal":2.0,)"
       R"("buyQuoteTotal":30.0,"sellQuoteTotal":24.0,"oldestBuyTime":7,"oldestSellTime":8,)"
       R"("minQtyTotal":2.0,"filledOrderCount":3})"},
      {"nothing", {},
       R"({"avgBuyPrice":null,"avgSellPrice":null,"buyQtyTotal":null,"sellQtyTotal":null,)"
       R"("buyQuoteTotal":null,"sellQuoteTotal":null,"oldestBuyTime":null,"oldestSellTime":null,)"
       R"("minQtyTotal":null,"filledOrderCount":0})"},
      {"negative_and_nan_left_out",
       {fill("SELL", -1, 10, 1), fill("SELL", std::numeric_limits<double>::quiet_NaN(), 10, 1),
        fill("SELL", 1, 4, 3)},
       R"({"avgBuyPrice":null,"avgSellPrice":4.0,"buyQtyTotal":null,"sellQtyTotal":1.0,)"
       R"("buyQuoteTotal":null,"sellQuoteTotal":4.0,"oldestBuyTime":null,"oldestSellTime":3,)"
       R"("minQtyTotal":null,"filledOrderCount":3})"},
  };
  for (const StatsCase& c : cases) {
    EXPECT_EQ(stats_text(compute_filled_order_stats(c.trades)), c.text) << c.name;
  }
  FilledOrderStats inf;
  inf.avgBuyPrice = std::numeric_limits<double>::infinity();
  // The first 19 characters end just after the null: 1 for the brace, 13 for the quoted key, 1 for
  // the colon and 4 for null. An infinite average is thus written like one that is not set.
  EXPECT_EQ(stats_text(inf).substr(0, 19), R"({"avgBuyPrice":null)");
}

TEST(FilledOrdersAndStatsWrite, OrdersThenStats) {
  MergedTrade t = fill("BUY", 1, 100, 5);
  t.order_id = 9;
  t.commission_asset = "USDT";
  t.trade_count = 2;
  t.isManual = true;
  std::map<std::string, FilledOrdersAndStats> by_symbol;
  // One order is listed but two fills go into the statistics, so a filledOrderCount of 2 shows
  // that the writer prints the stats it is given. The quote total is 2 * 1 * 100 = 200 although
  // quote_qty is 0, so it comes from quantity times price.
  by_symbol["BTCUSDT"] = FilledOrdersAndStats{{t}, compute_filled_order_stats({t, t})};
  by_symbol["ETHUSDT"] = FilledOrdersAndStats{};  // failed to load: empty, all-null stats
  // std::map yields BTCUSDT before ETHUSDT. Members are printed as stored: is_buyer is false
  // beside a side of BUY, and the unset position_side is null.
  EXPECT_EQ(serialize_filled_orders_and_stats_by_symbol(by_symbol),
            R"({"BTCUSDT":{"orders":[{"symbol":"BTCUSDT","order_id":9,"side":"BUY",)"
            R"("quantity":1.0,"price":100.0,"quote_qty":0.0,"commission":0.0,)"
            R"("commission_asset":"USDT","time":5,"is_buyer":false,"is_maker":false,)"
            R"("trade_count":2,"position_side":null,"isManual":true}],)"
            R"("stats":{"avgBuyPrice":100.0,"avgSellPrice":null,"buyQtyTotal":2.0,)"
            R"("sellQtyTotal":null,"buyQuoteTotal":200.0,"sellQuoteTotal":null,)"
            R"("oldestBuyTime":5,"oldestSellTime":null,"minQtyTotal":null,"filledOrderCount":2}},)"
            R"("ETHUSDT":{"orders":[],"stats":{"avgBuyPrice":null,"avgSellPrice":null,)"
            R"("buyQtyTotal":null,"sellQtyTotal":null,"buyQuoteTotal":null,"sellQuoteTotal":null,)"
            R"("oldestBuyTime":null,"oldestSellTime":null,"minQtyTotal":null,)"
            R"("filledOrderCount":0}}})");
  std::map<std::string, FilledOrderStats> stats{{"BTCUSDT", FilledOrderStats{}}};
  // A value in this map has the same form as a single statistics record, so the expected text
  // reuses stats_text.
  EXPECT_EQ(serialize_filled_order_stats_by_symbol(stats),
            "{\"BTCUSDT\":" + stats_text(FilledOrderStats{}) + "}");
}

}  // namespace
