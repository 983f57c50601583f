#include "symbol_utils.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvel::symbol_utils {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizeSymbol : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeSymbol, GivesTheCanonicalFuturesForm) {
  EXPECT_EQ(normalize_symbol(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeSymbol,
    ::testing::Values(
        // Trimmed, upper-cased, quoted in USDT.
        Case{"  btc  ", "BTCUSDT"}, Case{"ethusdt", "ETHUSDT"}, Case{"1000pepe", "1000PEPEUSDT"},
        Case{"\t\nsol\r\n", "SOLUSDT"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        Case{"\u00a0btc\u3000", "BTCUSDT"},
        // Doubled and stacked quotes are repaired.
        Case{"BTCUSDTUSDT", "BTCUSDT"}, Case{"BTCUSDCUSDT", "BTCUSDC"},
        Case{"BTCBUSDBUSD", "BTCBUSD"}, Case{"BTCFDUSDUSDT", "BTCFDUSD"},
        Case{"btcfdusdfdusd", "BTCFDUSD"},
        // At most four repairs.
        Case{"BTCUSDTUSDTUSDTUSDTUSDTUSDT", "BTCUSDTUSDT"},
        // Known quotes are kept.
        Case{"BTCUSD", "BTCUSD"}, Case{"BTCEUR", "BTCEUR"}, Case{"BTCTRY", "BTCTRY"},
        Case{"BTCDAI", "BTCDAI"}, Case{"BTCFDUSD", "BTCFDUSD"}, Case{"btcusd1", "BTCUSD1"},
        // A bare quote is a base asset.
        Case{"USDT", "USDTUSDT"}, Case{"USD", "USDUSDT"}, Case{"usdtusdt", "USDTUSDT"},
        // The BTCU / ETHU specials.
        Case{"BTCU", "BTCU"}, Case{"BTCUU", "BTCU"}, Case{"BTCUUSDT", "BTCU"},
        Case{"ethu", "ETHU"}, Case{"ETHUU", "ETHU"}, Case{"ethuusdt", "ETHU"},
        // Blank input stays empty; separators are not removed.
        Case{"", ""}, Case{"   ", ""}, Case{"\u2003", ""}, Case{"BTC/USDT", "BTC/USDT"},
        Case{"btc-perp", "BTC-PERPUSDT"},
        // Full Unicode upper-casing: one character may become several.
        Case{"straße", "STRASSEUSDT"}, Case{"alış", "ALIŞUSDT"}));

TEST(NormalizeSymbolBytes, KeepsInvalidUtf8BytesAndUppercasesAroundThem) {
  const std::string input = std::string("ab\xff") + "c";
  EXPECT_EQ(normalize_symbol(input), std::string("AB\xff") + "CUSDT");
}

TEST(IsSameSymbol, ComparesNormalisedForms) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"", "", false},           {"  ", "", false},       {"btc", "BTCUSDT", true},
      {"BTCUSD", "BTCUSDT", false}, {"btcusdtusdt", " BTC ", true}, {"ETHUU", "ethu", true},
      {"BTCUSDT", "", false},    {"", "BTCUSDT", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_same_symbol(r.a, r.b), r.same) << r.a << " vs " << r.b;
}

TEST(StripUsdtQuote, RemovesOnlyATrailingUsdt) {
  const Case rows[] = {
      {"btc", "BTC"},       {"BTCUSDT", "BTC"},   {"USDT", "USDT"},     {"BTCUSDC", "BTCUSDC"},
      {"BTCUSD", "BTCUSD"}, {"", ""},             {"  ", ""},           {"BTCU", "BTCU"},
      {"ethusdtusdt", "ETH"}, {"1000pepeusdt", "1000PEPE"},
  };
  for (const Case& r : rows) EXPECT_EQ(strip_usdt_quote(r.input), r.expected) << r.input;
}

TEST(ExtractBaseAsset, RemovesTheFirstKnownQuote) {
  const Case rows[] = {
      {"ETHUSDC", "ETH"}, {"XBUSD", "X"},     {"BTCFDUSD", "BTC"}, {"btc", "BTC"},
      {"BTCUSD1", "BTC"}, {"BTCTRY", "BTC"},  {"BTCDAI", "BTC"},   {"BTCEUR", "BTC"},
      {"BTCU", "BTC"},    {"BTCUU", "BTC"},   {"BTCUUSDT", "BTC"}, {"ethuu", "ETH"},
      {"USDT", "USDT"},   {"", ""},           {"BTC/USDT", "BTC/"},
  };
  for (const Case& r : rows) EXPECT_EQ(extract_base_asset(r.input), r.expected) << r.input;
}

TEST(TextHelpers, TrimAndUpperCase) {
  EXPECT_EQ(trim_unicode("\u00a0 a b \u2029"), "a b");
  EXPECT_EQ(trim_unicode("\u200b"), "\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(to_upper_unicode("alış"), "ALIŞ");
  EXPECT_EQ(to_upper_unicode("ALış"), "ALIŞ");
  EXPECT_EQ(to_upper_unicode("ﬁx"), "FIX");
  EXPECT_EQ(to_upper_unicode("buy"), "BUY");
}

}  // namespace
}  // namespace quorvel::symbol_utils
