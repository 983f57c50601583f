// Nesting limits of the whole-text record readers: the readers of trades, orders and
// positions stop at 127 levels; the readers of the core's credentials and signals at 128.
// The record's own object (or the answer's list around it) counts as a level, and so does
// every array or object of a member the reader skips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/binance_credentials.hpp"
#include "records/futures_order.hpp"
#include "records/opportunity_signal.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_nesting_test {

// nullopt: read; else the error text.
using Reader = std::function<std::optional<std::string>(std::string_view)>;

template <class Parse>
Reader reader(Parse parse) {
  return [parse](std::string_view text) -> std::optional<std::string> {
    auto r = parse(text);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
}

struct Case {
  const char* name;
  Reader read;
  // Reads as it is; "@" marks the place (just inside the record's object) of the deep
  // member the test adds, and is dropped.
  std::string document;
  int limit;
};

const std::string kOrder =
    R"({@"orderId":1,"symbol":"BTCUSDT","side":"BUY","origQty":"1","price":"2","time":3,)"
    R"("status":"NEW","type":"LIMIT"})";
const std::string kRisk = R"({@"symbol":"BTCUSDT","positionAmt":"0.5"})";
const std::string kSymbolPosition =
    R"({@"symbol":"BTCUSDT","long_qty":1,"short_qty":0,"long_entry_price":2,"short_entry_price":0})";
const std::string kTrade =
    R"({@"symbol":"BTCUSDT","id":1,"orderId":2,"qty":"1","price":"2","quoteQty":"2",)"
    R"("commission":"0","commissionAsset":"USDT","time":3})";
const std::string kMerged =
    R"({@"symbol":"BTCUSDT","order_id":1,"side":"BUY","quantity":1,"price":2,"quote_qty":2,)"
    R"("commission":0,"commission_asset":"USDT","time":3,"is_buyer":true,"is_maker":false,)"
    R"("trade_count":1})";
const std::string kCredentials = R"({@"apiKey":"k","secretKey":"s","apiSecret":"s"})";
const std::string kSignal =
    R"({@"symbol":"SOLUSDT","risk":"medium","direction":"long","score":78.25,"price":98.11,)"
    R"("volume_24h":412223111.5,"change_percent":-6.42,"match_count":11,"timestamp":1700000100000})";

std::string plain(const std::string& document) {
  std::string out = document;
  out.erase(out.find('@'), 1);
  return out;
}

// The document with a member "x" at its "@" that holds arrays nested so deep that the
// deepest one opens level `level`.
std::string with_deep_member(const std::string& document, int level) {
  const auto at = document.find('@');
  int depth = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (document[k] == '[' || document[k] == '{') ++depth;
    if (document[k] == ']' || document[k] == '}') --depth;
  }
  const auto arrays = static_cast<std::size_t>(level - depth);
  return document.substr(0, at) + R"("x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "," + document.substr(at + 1);
}

// Column of the failure: just after the bracket that opens level `level`.
std::size_t column_after_level(const std::string& text, int level) {
  int depth = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((text[k] == '[' || text[k] == '{') && ++depth == level) return k + 1;
  }
  return 0;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RecordNesting : public ::testing::TestWithParam<Case> {};

TEST_P(RecordNesting, DeepestAllowedLevelReadsOneMoreFails) {
  const Case& c = GetParam();
  ASSERT_EQ(c.read(plain(c.document)), std::nullopt);
  EXPECT_EQ(c.read(with_deep_member(c.document, c.limit)), std::nullopt);
  const std::string too_deep = with_deep_member(c.document, c.limit + 1);
  EXPECT_EQ(c.read(too_deep), fmt::format("recursion limit exceeded at line 1 column {}",
                                          column_after_level(too_deep, c.limit + 1)));
}

TEST_P(RecordNesting, HugeDepthFailsWithoutExhaustingTheStack) {
  const Case& c = GetParam();
  const std::string hostile = with_deep_member(c.document, 1'000'000);
  EXPECT_EQ(c.read(hostile), fmt::format("recursion limit exceeded at line 1 column {}",
                                         column_after_level(hostile, c.limit + 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, RecordNesting,
    ::testing::Values(
        Case{"futures_orders", reader([](std::string_view t) { return parse_futures_orders(t); }), "[" + kOrder + "]", 127},
        Case{"futures_order", reader(parse_futures_order), kOrder, 127},
        Case{"position_risks", reader([](std::string_view t) { return parse_futures_position_risks(t); }), "[" + kRisk + "]", 127},
        Case{"position_risk", reader(parse_futures_position_risk), kRisk, 127},
        Case{"symbol_position", reader(parse_futures_symbol_position), kSymbolPosition, 127},
        Case{"user_trades", reader([](std::string_view t) { return parse_user_trades(t); }), "[" + kTrade + "]", 127},
        Case{"merged_trades", reader(parse_merged_trades), "[" + kMerged + "]", 127},
        Case{"merged_trade_map", reader(parse_merged_trade_map), R"({"BTCUSDT":[)" + kMerged + "]}",
             127},
        Case{"binance_credentials", reader(parse_binance_credentials), kCredentials, 128},
        Case{"opportunity_signals", reader(parse_opportunity_signals), "[" + kSignal + "]", 128}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace records_nesting_test
