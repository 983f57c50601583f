/*
 * Pins how on-chain snapshots, alerts, whale trades and alarm settings are written as JSON and
 * read back. Two output forms are compared: text writers that emit members in declared order, and
 * JSON values whose keys come out sorted. The tests of snapshot reading serialize a sample or
 * neutral snapshot, swap one fragment with replace and parse the result, so each fragment must
 * match the writer's output exactly. Errors are compared whole, with line and column, or by prefix
 * where the column would depend on the length of the sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.hpp"
#include "records/onchain.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

// Starts from the neutral snapshot and overrides some members, so that both overridden and neutral
// values show up in the output. The expected strings and fragments below repeat these values; a
// change here has to be carried over to them.
OnChainData sample_data() {
  OnChainData d = neutral_onchain_data(
      1700000123456, TrendOutlook{"onchain_outlook_bull_lbl", "#00D4AA", "buy",
                                  "onchain_outlook_bull_desc", std::nullopt});
  d.unifiedIndex = 62;
  d.defiTvl = 91234567890.5;
  d.activeAddresses = 512334;
  d.whaleDiff = -1.8;
  // One alert with params and one without, so that both the written and the omitted form are
  // covered. The two trades below do the same for isNew.
  d.alertsLog = {OnChainAlert{"a1b2c3d4e5f6", "08:15:02 AM", "whale", "buy",
                              "onchain_alert_whale_bullish_title",
                              "onchain_alert_whale_bullish_msg", std::vector<std::string>{"57.3"}},
                 OnChainAlert{"0f1e2d3c4b5a", "09:01:44 PM", "gas", "sell",
                              "onchain_alert_gas_high_title", "onchain_alert_gas_high_msg",
                              std::nullopt}};
  d.whaleTxs = {WhaleTx{"btc-1", "08:14:59 AM", "btc", "BTC", 12.5, 540126.25,
                        "Binance Futures Pool", "Whale Buyer (Taker Buy)", "outflow", true},
                WhaleTx{"eth-2", "08:15:00 AM", "eth", "ETH", 210.0, 634536.0,
                        "Whale Seller (Taker Sell)", "Binance Liquidity Pool", "inflow",
                        std::nullopt}};
  d.fngData = {FnGData{71, "Greed", "1700000000"}};
  return d;
}

// Changes the first occurrence only, so replacing "{" in a snapshot always hits the outermost
// object. If the fragment is absent, the expectation records it and std::string::replace then
// throws out_of_range for npos, so a stale fragment cannot pass unnoticed as an unchanged text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

}  // namespace

TEST(OnChainRecords, FnGDataForms) {
  // Column 2 is the closing brace: a missing field is noticed only once the object ends. Of all
  // the absent fields, the first declared one is named.
  auto r = parse_onchain_data("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `unifiedIndex` at line 1 column 2");

  // FnGData is only read nested: through a one-reading list of a full snapshot.
  const std::string base = serialize_onchain_data(neutral_onchain_data(5, TrendOutlook{}));
  struct Case {
    const char* fng;
    const char* error;  // prefix of the error; nullptr: reads
  };
  // A reading may be an object or an array of its three elements in declared order. The value must
  // be an integer literal: 50.0 is refused although it is whole. A fourth array element is
  // reported as trailing characters, a missing one as a wrong length.
  const Case cases[] = {
      {R"({"value":50,"classification":"Neutral","timestamp":"1700000000"})", nullptr},
      {R"([50,"Neutral","1700000000"])", nullptr},
      {R"({"value":"50","classification":"Neutral","timestamp":"1"})",
       "invalid type: string \"50\", expected i64"},
      {R"({"value":50.0,"classification":"Neutral","timestamp":"1"})",
       "invalid type: floating point `50.0`, expected i64"},
      {R"([50,"Neutral"])", "invalid length 2, expected struct FnGData with 3 elements"},
      {R"([50,"Neutral","1","x"])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto d = parse_onchain_data(replace(base, R"("fngData":[])",
                                        std::string(R"("fngData":[)") + c.fng + "]"));
    if (c.error == nullptr) {
      ASSERT_TRUE(d.ok()) << c.fng << ": " << d.error();
      EXPECT_EQ(d->fngData.at(0), (FnGData{50, "Neutral", "1700000000"}));
    } else {
      ASSERT_FALSE(d.ok()) << c.fng;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the error begins with the expected text.
      EXPECT_EQ(d.error().rfind(c.error, 0), 0u) << d.error();
    }
  }
}

TEST(OnChainRecords, SnapshotTextRoundTripAndDeclaredOrder) {
  const OnChainData d = sample_data();
  const std::string text = serialize_onchain_data(d);
  // Members that sample_data leaves alone show their neutral figures here, such as 50.0 for the
  // ratios and 140000000.0 for the inflow.
  EXPECT_EQ(text.rfind(R"({"unifiedIndex":62,"whaleAccumulationRatio":50.0,"currentFng":50,)"
                       R"("binanceTakerBuyRatio":50.0,"btcLongRatio":50.0,)"
                       R"("stablecoinInflow":140000000.0,"defiTvl":91234567890.5,"alertsLog":[)",
                       0),
            0u)
      << text;
  // The brace directly after the message shows that absent params are left out entirely. The same
  // holds for isNew after flowType, whereas absent figures such as ethGasPrice are written as
  // null.
  EXPECT_NE(text.find(R"("message":"onchain_alert_gas_high_msg"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("flowType":"inflow"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ethGasPrice":null,"activeAddresses":512334,"txCount24h":null,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("fngData":[{"value":71,"classification":"Greed","timestamp":"1700000000"}],"lastUpdated":1700000123456})"),
            std::string::npos)
      << text;

  auto back = parse_onchain_data(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, d);
}

TEST(OnChainRecords, SnapshotValueForm) {
  OnChainData d = sample_data();
  d.whaleDiff = std::nan("");
  auto v = onchain_data_to_value(d);
  // All 19 members are present whatever they hold: NaN and absent figures both turn into null
  // instead of dropping their key.
  EXPECT_EQ(v.size(), 19u);
  EXPECT_TRUE(v.at("whaleDiff").is_null());
  EXPECT_TRUE(v.at("ethGasPrice").is_null());
  EXPECT_EQ(v.at("activeAddresses"), 512334);
  EXPECT_EQ(v.at("alertsLog").at(0).at("params"), nlohmann::json::array({"57.3"}));
  EXPECT_FALSE(v.at("alertsLog").at(1).contains("params"));
  // The first trade carries isNew and has ten keys; the second has none set and so has nine.
  EXPECT_EQ(v.at("whaleTxs").at(0).size(), 10u);
  EXPECT_EQ(v.at("whaleTxs").at(1).size(), 9u);
  // The value form sorts its keys, unlike the text writer, which starts with unifiedIndex.
  EXPECT_EQ(v.begin().key(), "activeAddresses");
  EXPECT_EQ((--v.end()).key(), "whaleTxs");

  const OnChainData empty = neutral_onchain_data(1, TrendOutlook{});
  auto e = onchain_data_to_value(empty);
  EXPECT_EQ(e.at("alertsLog"), nlohmann::json::array());
  EXPECT_EQ(e.at("whaleTxs"), nlohmann::json::array());
  EXPECT_EQ(e.at("fngData"), nlohmann::json::array());
  EXPECT_TRUE(e.at("defiTvl").is_null());
  // The fifth member of the outlook is unset here and is left out, so four keys remain.
  EXPECT_EQ(json::to_text(e.at("outlook")), R"({"class":"","color":"","desc":"","label":""})");
}

TEST(OnChainRecords, AlertParams) {
  OnChainAlert a{"id", "01:02:03 AM", "fear", "buy", "t", "m", std::nullopt};
  EXPECT_EQ(json::to_text(onchain_alert_to_value(a)),
            R"({"category":"buy","id":"id","message":"m","time":"01:02:03 AM","title":"t","type":"fear"})");
  // An empty list is not the same as no list: it is written as [], while nullopt above drops the
  // key.
  a.params = std::vector<std::string>{};
  EXPECT_EQ(onchain_alert_to_value(a).at("params"), nlohmann::json::array());
  json::TextWriter w;
  write_onchain_alert(w, a);
  EXPECT_EQ(w.text(),
            R"({"id":"id","time":"01:02:03 AM","type":"fear","category":"buy","title":"t","message":"m","params":[]})");
}

TEST(OnChainRecords, SnapshotReadingRules) {
  const std::string base = serialize_onchain_data(sample_data());
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // exact, or prefix when ending in "column "; nullptr: reads
  };
  // Covers what a reader tolerates and what it refuses. An optional figure may be missing or null,
  // a required float may be null but not text, and unknown keys are skipped with whatever they
  // contain. Key names are case-sensitive, so UnifiedIndex counts as unknown and the real field as
  // missing. A repeated key is an error even when both values agree, and only whitespace may
  // follow the snapshot.
  const Case cases[] = {
      {"defiTvl missing", replace(base, R"("defiTvl":91234567890.5,)", ""), nullptr},
      {"defiTvl null", replace(base, R"("defiTvl":91234567890.5,)", R"("defiTvl":null,)"), nullptr},
      {"required float null", replace(base, R"("whaleDiff":-1.8)", R"("whaleDiff":null)"), nullptr},
      {"required float as text", replace(base, R"("whaleDiff":-1.8)", R"("whaleDiff":"-1.8")"),
       "invalid type: string \"-1.8\", expected f64 at line 1 column "},
      {"extra key with nested value",
       replace(base, "{", R"({"extra":{"a":[1,{"b":[true,null]}]},)"), nullptr},
      {"key in another case",
       replace(base, R"("unifiedIndex")", R"("UnifiedIndex")"),
       "missing field `unifiedIndex` at line 1 column "},
      {"key given twice", replace(base, R"("currentFng":50,)", R"("currentFng":50,"currentFng":50,)"),
       "duplicate field `currentFng` at line 1 column "},
      {"malformed fng element",
       replace(base, R"("fngData":[{"value":71,)", R"("fngData":[{"value":71.5,)"),
       "invalid type: floating point `71.5`, expected i64 at line 1 column "},
      {"whitespace after", base + " \t\r\n", nullptr},
      {"character after", base + " x", "trailing characters at line 1 column "},
      {"index as float", replace(base, R"("unifiedIndex":62)", R"("unifiedIndex":62.0)"),
       "invalid type: floating point `62.0`, expected i64 at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = parse_onchain_data(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(OnChainRecords, AFigureWrittenAsNullCostsOnlyItself) {
  // What earlier versions wrote for a figure that was not finite: null.
  OnChainData written = sample_data();
  // Moved away from the neutral 50.0, so that the written figure is a distinct number before it is
  // replaced by null.
  written.btcLongRatio = 57.25;
  std::string text = serialize_onchain_data(written);
  text = replace(text, R"("whaleDiff":-1.8)", R"("whaleDiff":null)");
  text = replace(text, R"("btcLongRatio":57.25)", R"("btcLongRatio":null)");
  text = replace(text, R"("valueUsd":540126.25)", R"("valueUsd":null)");
  auto r = parse_onchain_data(text);
  ASSERT_TRUE(r.ok()) << r.error();
  OnChainData expected = written;
  // A null figure falls back to the default of the struct, not to the value that was written. A
  // trade is handled differently: without its value the whole entry goes, and the rest of the
  // snapshot is still read.
  expected.whaleDiff = OnChainData{}.whaleDiff;
  expected.btcLongRatio = OnChainData{}.btcLongRatio;
  expected.whaleTxs.erase(expected.whaleTxs.begin());  // the trade without a value is left out
  EXPECT_EQ(*r, expected);

  auto settings = parse_onchain_alarm_settings(
      R"({"alertsEnabled":false,"alertsMuted":false,"alertMinFng":30,"alertMaxFng":80,)"
      R"("alertWhaleValue":null,"alertMaxGas":2.5,"alertMinTakerBuy":48.0})");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_FALSE(settings->alertsEnabled);
  // A null setting takes its value from the default settings, while its neighbours keep what was
  // read, such as 2.5 for alertMaxGas.
  EXPECT_EQ(settings->alertWhaleValue, default_onchain_alarm_settings().alertWhaleValue);
  EXPECT_EQ(settings->alertMaxGas, 2.5);
}

TEST(OnChainRecords, TheKeptSnapshotHoldsOnlyFiniteFigures) {
  OnChainData d = sample_data();
  d.lsDiff = std::numeric_limits<double>::infinity();
  d.binanceTakerBuyRatio = std::nan("");
  d.defiTvl = -std::numeric_limits<double>::infinity();
  d.whaleTxs[1].valueUsd = std::numeric_limits<double>::infinity();
  // Each kind of figure has its own replacement: 0.0 for lsDiff, 50.0 for the taker ratio, nullopt
  // for the optional defiTvl. A trade with an infinite value is removed, so only btc-1 is left of
  // the two.
  const OnChainData kept = with_finite_figures(d);
  EXPECT_EQ(kept.lsDiff, 0.0);
  EXPECT_EQ(kept.binanceTakerBuyRatio, 50.0);
  EXPECT_EQ(kept.defiTvl, std::nullopt);
  ASSERT_EQ(kept.whaleTxs.size(), 1u);
  EXPECT_EQ(kept.whaleTxs[0].id, "btc-1");
  EXPECT_EQ(kept.whaleDiff, -1.8);
  // With nothing non-finite left, no figure is written as null for that reason, and reading back
  // gives an equal snapshot.
  auto back = parse_onchain_data(serialize_onchain_data(kept));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, kept);
}

TEST(OnChainRecords, NestingLimitIs127Levels) {
  // The snapshot's own object is level 1; an unknown member holding 126 nested arrays
  // reaches level 127 and reads, one more array fails.
  const std::string base = serialize_onchain_data(sample_data());
  // nest(2) gives "[[]]": as many levels as asked for, with nothing inside.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deep member goes first in the snapshot's own object, so the reader must skip it and still
  // find the required fields after it. Levels add up to 1 + 126 = 127.
  auto ok = parse_onchain_data(replace(base, "{", "{\"x\":" + nest(126) + ","));
  EXPECT_TRUE(ok.ok()) << ok.error();
  auto deep = parse_onchain_data(replace(base, "{", "{\"x\":" + nest(127) + ","));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << deep.error();
}

TEST(OnChainRecords, AlarmSettings) {
  // Float settings accept integer literals: 100000 and 1 are read as doubles and written back as
  // 100000.0 and 1.0.
  auto r = parse_onchain_alarm_settings(
      R"({"alertsEnabled":true,"alertsMuted":false,"alertMinFng":35,"alertMaxFng":75,)"
      R"("alertWhaleValue":100000,"alertMaxGas":1,"alertMinTakerBuy":49.0})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, default_onchain_alarm_settings());
  EXPECT_EQ(serialize_onchain_alarm_settings(*r),
            R"({"alertsEnabled":true,"alertsMuted":false,"alertMinFng":35,"alertMaxFng":75,)"
            R"("alertWhaleValue":100000.0,"alertMaxGas":1.0,"alertMinTakerBuy":49.0})");

  // The array form takes all seven settings in declared order, and exponent notation works for
  // floats: 5e5 is 500000.0.
  auto array = parse_onchain_alarm_settings(R"([false,true,10,90,5e5,2.5,51])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, (OnChainAlarmSettings{false, true, 10, 90, 500000.0, 2.5, 51.0}));

  struct Case {
    const char* text;
    const char* error;
  };
  // A wrong value is reported at its last character: in the first text 35.5 fills columns 16 to
  // 19. A missing field or element is reported at the closing bracket, columns 22 and 20. The
  // first wrong value ends the reading, so the other absent fields are not mentioned.
  const Case cases[] = {
      {R"({"alertMinFng":35.5})",
       "invalid type: floating point `35.5`, expected i64 at line 1 column 19"},
      {R"({"alertsEnabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"alertsEnabled":true})", "missing field `alertsMuted` at line 1 column 22"},
      {R"([true,false,1,2,3,4])",
       "invalid length 6, expected struct OnChainAlarmSettings with 7 elements at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto e = parse_onchain_alarm_settings(c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
}

TEST(WhaleTx, ReadingAndWriting) {
  // Left without its closing brace so that each case can append its own ending, with or without
  // isNew.
  const char* full =
      R"({"id":"sol-3","time":"11:59:59 PM","blockchain":"sol","token":"SOL","amount":5100,)"
      R"x("valueUsd":500361.0,"fromAddr":"Binance Futures Pool","toAddr":"Whale Buyer (Taker Buy)",)x"
      R"("flowType":"outflow")";
  // A missing isNew and a null one read the same, and neither is written back, so both tails give
  // identical text with nine members.
  for (const std::string& tail : {std::string("}"), std::string(R"(,"isNew":null})")}) {
    auto r = parse_whale_tx(full + tail);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->isNew.has_value());
    EXPECT_EQ(r->amount, 5100.0);
    EXPECT_EQ(serialize_whale_tx(*r),
              R"({"id":"sol-3","time":"11:59:59 PM","blockchain":"sol","token":"SOL","amount":5100.0,)"
              R"x("valueUsd":500361.0,"fromAddr":"Binance Futures Pool","toAddr":"Whale Buyer (Taker Buy)",)x"
              R"("flowType":"outflow"})");
    EXPECT_EQ(whale_tx_to_value(*r).size(), 9u);
  }
  auto flagged = parse_whale_tx(std::string(full) + R"(,"isNew":false})");
  ASSERT_TRUE(flagged.ok()) << flagged.error();
  // An explicit false stays distinct from an absent flag and is kept in the value form.
  EXPECT_EQ(flagged->isNew, false);
  EXPECT_EQ(whale_tx_to_value(*flagged).at("isNew"), false);

  struct Case {
    std::string text;
    const char* error;
  };
  // In the array form even the optional isNew needs its place: nine elements are too few, and null
  // in tenth place fills it. An eleventh element is then reported at its own column, 39, not at
  // the comma before it. Text in place of a number is reported at the closing quote, column 103.
  const Case cases[] = {
      {replace(std::string(full) + "}", R"x(,"toAddr":"Whale Buyer (Taker Buy)")x", ""),
       "missing field `toAddr` at line 1 column 157"},
      {replace(std::string(full) + "}", R"("valueUsd":500361.0)", R"("valueUsd":"500361.0")"),
       "invalid type: string \"500361.0\", expected f64 at line 1 column 103"},
      {R"(["a","b","c","d",1,2,"e","f","g"])",
       "invalid length 9, expected struct WhaleTx with 10 elements at line 1 column 33"},
      {R"(["a","b","c","d",1,2,"e","f","g",null,1])", "trailing characters at line 1 column 39"},
      {R"({"isNew":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"(true)", "invalid type: boolean `true`, expected struct WhaleTx at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_whale_tx(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(OnChainRecords, MemberWritersPlaceCommas) {
  // The member writers add the key and any comma themselves, so they can be called one after
  // another inside an open object. No comma comes before the first member, and empty lists are
  // still written as [].
  json::TextWriter w;
  w.begin_object();
  write_outlook_member(w, TrendOutlook{"l", "c", "k", "d", std::nullopt});
  write_params_member(w, {"1", "2"});
  write_fng_data_member(w, {});
  write_whale_txs_member(w, {});
  write_alerts_log_member(w, {});
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"outlook":{"label":"l","color":"c","class":"k","desc":"d"},"params":["1","2"],)"
            R"("fngData":[],"whaleTxs":[],"alertsLog":[]})");
  // The standalone form is the same object that the member writer places after its key.
  EXPECT_EQ(serialize_trend_outlook(TrendOutlook{"l", "c", "k", "d", std::nullopt}),
            R"({"label":"l","color":"c","class":"k","desc":"d"})");
}
