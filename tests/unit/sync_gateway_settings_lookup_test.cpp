// The lookups over loosely shaped settings and the scale settings they feed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sync_gateway/settings_lookup.hpp"

namespace quorvel::sync_gateway {
namespace {

using nlohmann::json;

TEST(SettingsLookup, PositiveNumbersInEveryForm) {
  struct Case {
    const char* params;  // the tradingParams object (first)
    const char* top;     // the settings object (second)
    std::optional<double> found;
  } cases[] = {
      {R"({"v":4})", R"({"v":9})", 4},                   // the first object wins
      {R"({"v":0})", R"({"v":4})", 4},                   // zero is passed over
      {R"({"v":-3})", R"({})", std::nullopt},
      {R"({"v":"7"})", R"({})", 7},                      // a number written as text
      {R"({"v":"2.5e1"})", R"({})", 25},
      {R"({"v":"+3"})", R"({})", 3},
      {R"({"v":" 7"})", R"({"v":5})", 5},                // blanks: not a number, search goes on
      {R"({"v":"abc"})", R"({})", std::nullopt},
      {R"({"v":"inf"})", R"({})", std::nullopt},         // no setting is infinite
      {R"({"v":true})", R"({"v":null})", std::nullopt},
      {R"({"v":[1]})", R"({"w":2})", std::nullopt},
      {R"({"v":18446744073709551615})", R"({})", 18446744073709551615.0},
      {R"("not an object")", R"({"v":6})", 6},
  };
  for (const auto& c : cases) {
    const json params = json::parse(c.params), top = json::parse(c.top);
    EXPECT_EQ(json_has_positive_number({&params, &top}, {"v"}), c.found) << c.params << " " << c.top;
  }
  // Within one object the keys are tried in order; a key that does not qualify passes on.
  const json both = json::parse(R"({"camel":0,"snake":5,"other":8})");
  EXPECT_EQ(json_has_positive_number({&both}, {"camel", "snake"}), 5);
  EXPECT_EQ(json_has_positive_number({&both}, {"other", "snake"}), 8);
  EXPECT_EQ(json_has_positive_number({nullptr, &both}, {"snake"}), 5);
}

TEST(SettingsLookup, TheFindingLookupLetsAnInfiniteValueThroughForTheCallersRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* object;
    std::optional<double> found;
  } cases[] = {
      {R"({"v":"inf"})", inf},          {R"({"v":"Infinity"})", inf},    {R"({"v":"1e999"})", inf},
      {R"({"v":"-inf"})", std::nullopt}, {R"({"v":"-1e999"})", std::nullopt}, {R"({"v":"nan"})", std::nullopt},
      {R"({"v":0,"w":"7"})", 7},        {R"({"v":" 7"})", std::nullopt}, {R"({"v":3.5})", 3.5},
  };
  for (const auto& c : cases) {
    const json o = json::parse(c.object);
    EXPECT_EQ(json_find_positive_number({&o}, {"v", "w"}), c.found) << c.object;
    // The settings sync's lookup still passes over what is not finite.
    if (c.found && !std::isfinite(*c.found)) {
      EXPECT_EQ(json_has_positive_number({&o}, {"v"}), std::nullopt) << c.object;
    }
  }
}

TEST(SettingsLookup, BooleansAndTexts) {
  struct BoolCase {
    const char* object;
    std::optional<bool> found;
  } bools[] = {
      {R"({"a":true})", true},      {R"({"a":"TRUE"})", true}, {R"({"a":"False"})", false},
      {R"({"a":" true","b":false})", false},  // a blank makes it no boolean: "b" decides
      {R"({"a":1,"b":"yes"})", std::nullopt}, {R"({"a":null})", std::nullopt},
  };
  for (const auto& c : bools) {
    const json o = json::parse(c.object);
    EXPECT_EQ(json_find_bool({&o}, {"a", "b"}), c.found) << c.object;
  }
  struct TextCase {
    const char* object;
    std::optional<std::string> found;
  } texts[] = {
      {R"({"a":"  x y "})", "x y"},
      {R"({"a":"   ","b":"z"})", "z"},
      {R"({"a":5,"b":"\t"})", std::nullopt},
  };
  for (const auto& c : texts) {
    const json o = json::parse(c.object);
    EXPECT_EQ(json_find_string({&o}, {"a", "b"}), c.found) << c.object;
  }
}

TEST(ScaleSettings, ClampedScalesFixedFreshnessAndTheDocument) {
  records::TradingEngineConfig config;
  config.freshness_duration_mins = 7;
  config.initial_freshness = 3.5;
  config.sl_power_scale = 4;
  const json params = json::parse(R"({"tpTimingScale":0,"tpPowerScale":0.5,"slTimingScale":"7"})");
  const json top = json::parse(R"({"tpTimingScale":4,"tp_power_scale":8,"slPowerScale":"abc","sl_power_scale":-3})");
  json document = json::parse(R"({"keep":1})");
  apply_scale_settings({&params, &top}, config, &document);

  EXPECT_EQ(config.freshness_duration_mins, 1u);
  EXPECT_EQ(config.initial_freshness, 1.0);
  EXPECT_EQ(config.tp_timing_scale, 4);  // zero in tradingParams is passed over
  EXPECT_EQ(config.tp_power_scale, 1);   // 0.5 clamped up
  EXPECT_EQ(config.sl_timing_scale, 7);
  EXPECT_EQ(config.sl_power_scale, 4);   // nothing usable: unchanged
  EXPECT_EQ(document, json::parse(R"({"keep":1,"freshnessDuration":3,"assetFreshnessDuration":1,
      "freshnessCountdownInitial":1,"tpTimingScale":4.0,"tpPowerScale":1.0,"slTimingScale":7.0,
      "slPowerScale":4.0})"));
  EXPECT_TRUE(document["freshnessDuration"].is_number_integer());
  EXPECT_TRUE(document["tpTimingScale"].is_number_float());

  const json high = json::parse(R"({"tp_timing_scale":12})");
  apply_scale_settings({&high}, config, nullptr);
  EXPECT_EQ(config.tp_timing_scale, 9);

  // Without settings the freshness is still reset and an object target gets all seven keys;
  // a target that is not an object is left alone.
  records::TradingEngineConfig plain;
  json empty_target = json::object();
  apply_scale_settings({}, plain, &empty_target);
  EXPECT_EQ(empty_target.size(), 7u);
  for (json other : {json(nullptr), json::array({1})}) {
    const json before = other;
    apply_scale_settings({}, plain, &other);
    EXPECT_EQ(other, before);
  }
}

}  // namespace
}  // namespace quorvel::sync_gateway
