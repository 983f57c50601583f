/*
 * Reads an engine configuration from object text, array text and an in-memory value, and turns it
 * back into a value whose text must read as an equal configuration. One string holds the fourteen
 * required keys, and the object cases vary it by appending a key or replacing a piece, so the
 * expected columns depend on its exact length. The start-up configuration is the reference:
 * passing false matches that string, while passing true gives volume limits of 80 instead of 50. A
 * NaN does not survive the trip, because it is written as null and a plain float member refuses
 * null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.hpp"
#include "records/engine_settings.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_engine_settings_test {

// The fourteen keys without a default, with the start-up values.
const std::string kRequired =
    R"("s1_hybrid_margin_per_mille":60.0,"s2_all_trades_weight_percent":70.0,)"
    R"("s3_min_profit_rate_per_mille":80.0,"s4_position_weight_scale":9.0,)"
    R"("s5_bull_bear_scale":6.0,"freshness_duration_mins":3,"initial_freshness":1.0,)"
    R"("order_update_interval_secs":30,"upper_volume_limit_buy":50.0,)"
    R"("upper_volume_limit_sell":50.0,"is_aging_enabled":true,"is_auto_order_enabled":false,)"
    R"("is_algo_active":false,"is_paper_trading":false)";

// With nothing to add the result is 410 characters long. An added key starts at column 411, after
// a comma that takes the place of the closing brace, so a repeated is_algo_active, 16 characters
// with its quotes, ends at column 426.
std::string with_required(const std::string& extra) {
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// Changes only the first match. A piece that is not found is reported by its text, and the replace
// at npos then throws std::out_of_range, so a case cannot go on with unchanged input.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

TEST(TradingEngineConfig, RequiredKeysOnlyTakeTheDefaults) {
  auto r = parse_trading_engine_config(with_required(""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, startup_trading_engine_config(false));
  EXPECT_EQ(r->tp_timing_scale, 5.0);
  EXPECT_EQ(r->sl_power_scale, 5.0);
  EXPECT_FALSE(r->has_shadow_buy);
  EXPECT_FALSE(r->manual_algo_override.has_value());
  EXPECT_FALSE(r->shadow_upper_volume_limit_sell.has_value());

  // Written back, the five absent optionals are null.
  auto v = trading_engine_config_to_value(*r);
  // The 14 required keys, 5 optionals and 6 keys with a default make 25; they are all written,
  // even those absent from the input.
  EXPECT_EQ(v.size(), 25u);
  for (const char* key : {"manual_aging_override", "manual_auto_order_override",
                          "manual_algo_override", "shadow_upper_volume_limit_buy",
                          "shadow_upper_volume_limit_sell"})
    EXPECT_TRUE(v.at(key).is_null()) << key;
}

TEST(TradingEngineConfig, ReadsFieldFormsAndRefusesWrongOnes) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // A wrong value is reported at its last character, so in place of the same 30, -1 gives column
  // 246, 3e1 gives 247 and 30.5 gives 248. Whole numbers are accepted for floats, but 3e1 is
  // floating point and is refused for a count. A null is accepted for an optional member, not for
  // one with a default.
  const Case cases[] = {
      {"float given as integer", replace(with_required(""), "60.0", "60"), nullptr},
      {"float given as text", replace(with_required(""), "60.0", "\"60\""),
       "invalid type: string \"60\", expected f64 at line 1 column 34"},
      {"count with fraction", replace(with_required(""), ":30,", ":30.5,"),
       "invalid type: floating point `30.5`, expected u64 at line 1 column 248"},
      {"count as text", replace(with_required(""), ":30,", ":\"30\","),
       "invalid type: string \"30\", expected u64 at line 1 column 248"},
      {"negative count", replace(with_required(""), ":30,", ":-1,"),
       "invalid value: integer `-1`, expected u64 at line 1 column 246"},
      {"count with exponent", replace(with_required(""), ":30,", ":3e1,"),
       "invalid type: floating point `30.0`, expected u64 at line 1 column 247"},
      {"boolean given as number", replace(with_required(""), "true", "1"),
       "invalid type: integer `1`, expected a boolean at line 1 column 328"},
      {"default applies only to a missing key", with_required(R"("tp_timing_scale":null)"),
       "invalid type: null, expected f64 at line 1 column 432"},
      {"optional override null", with_required(R"("manual_algo_override":null)"), nullptr},
      {"duplicate key", with_required(R"("is_algo_active":true)"),
       "duplicate field `is_algo_active` at line 1 column 426"},
      {"camel case keys are skipped", replace(with_required(""), "\"is_algo_active\"",
                                              "\"isAlgoActive\""),
       "missing field `is_algo_active` at line 1 column 408"},
      {"string", R"("config")",
       "invalid type: string \"config\", expected struct TradingEngineConfig at line 1 column 8"},
      {"trailing characters", with_required("") + " x",
       "trailing characters at line 1 column 412"},
      {"unknown key with nested value", with_required(R"("extra":{"a":[1,{"b":null}]})"),
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_trading_engine_config(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(TradingEngineConfig, NamesTheFirstMissingRequiredField) {
  // The last key is removed with the comma before it and the earlier one with the comma after it,
  // so the text stays valid JSON with two keys missing.
  std::string text = replace(with_required(""), R"(,"is_paper_trading":false)", "");
  text = replace(text, R"("initial_freshness":1.0,)", "");
  auto r = parse_trading_engine_config(text);
  ASSERT_FALSE(r.ok());
  // With position 0, rfind can match only at the start, so this is a prefix check that leaves the
  // column open.
  EXPECT_EQ(r.error().rfind("missing field `initial_freshness` at line 1 column ", 0), 0u)
      << r.error();
}

TEST(TradingEngineConfig, OverrideFalseIsNotAbsent) {
  auto r = parse_trading_engine_config(with_required(R"("manual_algo_override":false)"));
  ASSERT_TRUE(r.ok()) << r.error();
  // An override has three states, so a given false must not collapse into unset.
  ASSERT_TRUE(r->manual_algo_override.has_value());
  EXPECT_FALSE(*r->manual_algo_override);
}

TEST(TradingEngineConfig, ArrayShape) {
  // The array needs seventeen elements because the three manual overrides sit among the fourteen
  // required members, and a null holds the place of each. The other eight may be left off and take
  // their defaults, so sixteen elements fail and a twenty-sixth counts as trailing characters.
  const std::string seventeen = "[60,70,80,9,6,3,1,30,80,80,true,null,false,null,false,null,true]";
  auto r = parse_trading_engine_config(seventeen);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, startup_trading_engine_config(true));

  auto sixteen = parse_trading_engine_config("[60,70,80,9,6,3,1,30,80,80,true,null,false,null,false,null]");
  ASSERT_FALSE(sixteen.ok());
  EXPECT_EQ(sixteen.error(),
            "invalid length 16, expected struct TradingEngineConfig with 25 elements at line 1 "
            "column 59");

  auto full = parse_trading_engine_config(
      "[60,70,80,9,6,3,1,30,80,80,true,null,false,null,false,null,true,1,2,3,4,7.5,null,true,"
      "false]");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->sl_power_scale, 4.0);
  EXPECT_EQ(full->shadow_upper_volume_limit_buy, 7.5);
  EXPECT_TRUE(full->has_shadow_buy);

  auto too_long = parse_trading_engine_config(
      "[60,70,80,9,6,3,1,30,80,80,true,null,false,null,false,null,true,1,2,3,4,7.5,null,true,"
      "false,1]");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().rfind("trailing characters at line 1 column ", 0), 0u)
      << too_long.error();
}

TEST(TradingEngineConfig, ValueRoundTripAndSortedKeys) {
  TradingEngineConfig c = startup_trading_engine_config(true);
  c.manual_aging_override = false;
  c.shadow_upper_volume_limit_sell = 12.25;
  c.has_shadow_sell = true;
  // This largest unsigned 64-bit value and the 0.30000000000000004 that 0.1 + 0.2 gives would both
  // change if written with too few digits, and the configuration read back must equal this one.
  c.freshness_duration_mins = 18446744073709551615u;
  c.s2_all_trades_weight_percent = 0.1 + 0.2;

  const std::string text = json::to_text(trading_engine_config_to_value(c));
  EXPECT_EQ(text.rfind(R"({"freshness_duration_mins":18446744073709551615,"has_shadow_buy":false,)", 0), 0u)
      << text;
  // Sorted keys put this pair last, so the match includes the closing brace.
  EXPECT_NE(text.find(R"("upper_volume_limit_buy":80.0,"upper_volume_limit_sell":80.0})"),
            std::string::npos)
      << text;
  auto back = parse_trading_engine_config(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(TradingEngineConfig, NanIsWrittenAsNullAndDoesNotReadBack) {
  TradingEngineConfig c = startup_trading_engine_config(false);
  c.s4_position_weight_scale = std::nan("");
  auto v = trading_engine_config_to_value(c);
  EXPECT_TRUE(v.at("s4_position_weight_scale").is_null());
  auto back = parse_trading_engine_config(json::to_text(v));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().rfind("invalid type: null, expected f64 at line 1 column ", 0), 0u)
      << back.error();
}

TEST(TradingEngineConfig, ReadsFromAnInMemoryValue) {
  auto value = trading_engine_config_to_value(startup_trading_engine_config(false));
  json::ValueReader in(value);
  TradingEngineConfig c;
  // Differs from the start-up value of 60, so the comparison also shows that the reader overwrites
  // what the member held before.
  c.s1_hybrid_margin_per_mille = 1.0;
  ASSERT_TRUE(deserialize_trading_engine_config(in, c)) << in.error_text();
  EXPECT_EQ(c, startup_trading_engine_config(false));
}

}  // namespace records_engine_settings_test
