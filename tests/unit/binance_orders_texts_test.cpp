// The order roads' texts and small rules that need no exchange: the user's texts for known
// refusals, number texts, the side rule, the duplicate guard's key, the market order's
// quantity text and the order record of an answer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_errors.hpp"
#include "binance/orders/orders.hpp"

namespace quorvel::binance {
namespace {

const std::string kLeverageText =
    "TR: Kaldıraç / Maks Pozisyon Hatası (-2027): Binance hesabınızdaki mevcut kaldıraç oranında ETHUSDT için "
    "maksimum pozisyon sınırı aşılıyor. Lütfen Binance üzerinden kaldıraç oranını düşürün (ör. 10x veya 20x) "
    "veya miktar azaltın.\n"
    "EN: Leverage / Max Position Limit Error (-2027): Maximum position limit for ETHUSDT is exceeded at your "
    "current Binance leverage. Please lower leverage on Binance (e.g. 10x or 20x) or reduce quantity.\n"
    "RU: Ошибка плеча / макс. позиции (-2027): Превышен лимит позиции для ETHUSDT при текущем плече Binance. "
    "Пожалуйста, уменьшите плечо на Binance (напр., 10x или 20x) или уменьшите количество.\n"
    "ZN: 杠杆/最大持仓限制错误 (-2027)：您当前的币安杠杆已超过 ETHUSDT 的最大持仓限制。请降低币安上的杠杆（例如 "
    "10x 或 20x）或减少数量。";

const std::string kRulesText =
    "TR: Binance Kantitatif Kural İhlali (-2010): Aşırı emir gönderme/iptal oranı (OTR) nedeniyle Binance "
    "hesabınız geçici olarak sınırlandırıldı. Yalnızca pozisyon kapatma (reduceOnly/CLOSE) emirlerine izin "
    "verilmektedir. Lütfen bir süre bekleyin.\n"
    "EN: Quantitative Rules Violated (-2010): Account temporarily restricted by Binance due to high order "
    "frequency (OTR). Only reduceOnly/CLOSE orders are permitted. Please wait a short while.";

TEST(BinanceOrderErrors, KnownRefusalsInTheUsersWords) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"code":-1111,"msg":"Precision is over the maximum defined for this asset."})",
       "Precision hatası: Fiyat veya miktar değeri, ETHUSDT asset'i için belirlenen maksimum hassasiyet "
       "sınırını aşıyor. Lütfen değerleri daha az ondalık basamakla girin."},
      {"Precision is over the maximum", "Precision hatası: Fiyat veya miktar değeri, ETHUSDT asset'i için "
                                        "belirlenen maksimum hassasiyet sınırını aşıyor. Lütfen değerleri daha "
                                        "az ondalık basamakla girin."},
      {R"({"code":-4164,"msg":"Order's notional must be no smaller than 5 (unless you choose reduce only)."})",
       "Notional hatası: Emir nominal değeri çok küçük. Minimum $5 gereklidir. Miktar otomatik olarak "
       "düzeltildi, tekrar deneyin."},
      {R"({"code":-4061,"msg":"Order's position side does not match user's setting."})",
       "Position side hatası: {\"code\":-4061,\"msg\":\"Order's position side does not match user's "
       "setting.\"}. Bu hata genellikle Binance hesabınızın position mode ayarları ile emir parametrelerinin "
       "uyumsuzluğundan kaynaklanır. Lütfen Binance hesabınızda position mode ayarlarını kontrol edin."},
      {R"({"code":-2027,"msg":"Exceeded the maximum allowable position at current leverage."})", kLeverageText},
      {"Exceeded the maximum allowable position", kLeverageText},
      {R"({"code":-2010,"msg":"Quantitative Rules violated, only reduceOnly order is allowed"})", kRulesText},
      {"only reduceOnly order is allowed", kRulesText},
      // Position side is tested before the leverage limit.
      {"Position side mismatch -2027",
       "Position side hatası: Position side mismatch -2027. Bu hata genellikle Binance hesabınızın position "
       "mode ayarları ile emir parametrelerinin uyumsuzluğundan kaynaklanır. Lütfen Binance hesabınızda "
       "position mode ayarlarını kontrol edin."},
      // Case-sensitive markers: an unknown refusal keeps the status and body.
      {R"({"code":-2019,"msg":"Margin is insufficient."})",
       R"(Order creation failed: 400 Bad Request {"code":-2019,"msg":"Margin is insufficient."})"},
      {"PRECISION IS OVER THE MAXIMUM", "Order creation failed: 400 Bad Request PRECISION IS OVER THE MAXIMUM"},
      {"", "Order creation failed: 400 Bad Request "},
  };
  for (const auto& c : cases) EXPECT_EQ(map_order_error("ETHUSDT", "400 Bad Request", c.body), c.expected) << c.body;
}

TEST(BinanceOrderTexts, NumbersInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.001, "0.001"},   {100.0, "100"},     {0.1 + 0.2, "0.30000000000000004"},
      {65000.12, "65000.12"}, {1e-10, "0.0000000001"}, {0.0, "0"},
      {-5.0, "-5"},       {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_number(c.value), c.text);
  EXPECT_EQ(invalid_order_numbers_text(0, std::numeric_limits<double>::quiet_NaN()),
            "Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=0, price=NaN");
}

TEST(BinanceOrderTexts, SideRule) {
  struct Case {
    const char* side;
    const char* exchange;
  } cases[] = {
      {"BUY", "BUY"},   {"buy", "BUY"},   {"Buy", "BUY"},   {"ALIŞ", "BUY"},  {"alIŞ", "BUY"},
      {"alış", "SELL"},  // the Turkish dotless ı is not an ASCII letter
      {"SATIŞ", "SELL"}, {"SELL", "SELL"}, {"sell", "SELL"}, {"", "SELL"},   {" BUY", "SELL"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_side(c.side), c.exchange) << c.side;
}

TEST(BinanceOrderTexts, DedupeKey) {
  EXPECT_EQ(server_dedupe_key("btcusdt", "ALIŞ", std::nullopt), "BTCUSDT:ALIŞ:");
  EXPECT_EQ(server_dedupe_key(" eth ", "alış", std::nullopt), "ETHUSDT:ALIŞ:");
  EXPECT_EQ(server_dedupe_key("BTCUSDT", "sell", std::string("long")), "BTCUSDT:SELL:LONG");
}

TEST(BinanceOrderTexts, DebugForms) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("quor_man_1")), "Some(\"quor_man_1\")");
  EXPECT_EQ(debug_optional(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
}

TEST(BinanceOrderTexts, MarketQuantityKeepsTheStepsDecimals) {
  struct Case {
    double quantity;
    double step;
    const char* text;
  } cases[] = {
      {0.1234, 0.001, "0.123"}, {3.7, 1, "4"},  {0.5, 0.001, "0.500"}, {2.6, 0.5, "2.5"},
      {12.0, 10, "10"},         {0.00000123, 1e-10, "0.00000123"},
      // Steps that are not powers of ten: a whole multiple, with the step's own decimals.
      {16.8, 0.25, "16.75"},    {7.4, 2.5, "7.5"}, {1.15, 0.05, "1.15"}, {3, 0.25, "3.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(market_quantity_text(c.quantity, c.step), c.text) << c.quantity;
}

TEST(BinanceOrderTexts, OrderRecordOfAnAnswer) {
  FuturesOrder order = order_from_answer(nlohmann::json::parse(
      R"({"orderId":123,"symbol":"BTCUSDT","side":"BUY","origQty":"0.010","price":"65000.1","status":"NEW",
          "type":"LIMIT","executedQty":"0","cumQuote":"0.00000","positionSide":"LONG","clientOrderId":"x",
          "reduceOnly":true,"closePosition":false,"avgPrice":"0.00"})"));
  EXPECT_EQ(order.orderId, 123u);
  EXPECT_EQ(order.origQty, "0.010");
  EXPECT_EQ(order.price, "65000.1");
  EXPECT_EQ(order.time, 0u);
  EXPECT_EQ(order.reduceOnly, true);
  EXPECT_EQ(order.closePosition, false);
  EXPECT_EQ(order.cumQuote, "0.00000");
  EXPECT_EQ(order.positionSide, "LONG");
  EXPECT_EQ(order.clientOrderId, "x");

  // Missing or mistyped fields take their fallbacks; only cumQuote is read.
  FuturesOrder sparse = order_from_answer(nlohmann::json::parse(
      R"({"orderId":"7","price":1.5,"origQty":2,"time":-1,"cummulativeQuoteQty":"3","reduceOnly":"true"})"));
  EXPECT_EQ(sparse.orderId, 0u);
  EXPECT_EQ(sparse.price, "0");
  EXPECT_EQ(sparse.origQty, "0");
  EXPECT_EQ(sparse.time, 0u);
  EXPECT_EQ(sparse.symbol, "");
  EXPECT_EQ(sparse.cumQuote, std::nullopt);
  EXPECT_EQ(sparse.executedQty, std::nullopt);
  EXPECT_EQ(sparse.reduceOnly, false);
  EXPECT_EQ(sparse.closePosition, false);
  EXPECT_EQ(order_from_answer(nlohmann::json::parse(R"({"time":1700000000000})")).time, 1700000000000u);
}

}  // namespace
}  // namespace quorvel::binance
