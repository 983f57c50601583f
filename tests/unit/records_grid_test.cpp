// Grid session records: the parameters read from the interface, the levels built from them
// and the session written back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "records/grid.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;
using namespace std::chrono;

namespace {

using Case = quorvel::testing::ReadCase;

// The seven required members and none of the five optional ones. Prices are written as integers on
// purpose of the number check further down, and upperPrice stands last, which the helper below has
// to allow for.
constexpr const char* kParams =
    R"({"symbol":"BTCUSDT","gridCount":2,"quantity":0.5,"side":"long","gridType":"arithmetic",)"
    R"("lowerPrice":100,"upperPrice":200})";

// kParams with one member put in front (a later equal key would be a duplicate).
std::string params_with(const std::string& member, const std::string& drop = "") {
  // Works on the text without its opening brace, which is put back at the end together with the
  // new member.
  std::string body = std::string(kParams).substr(1);
  if (!drop.empty()) {
    // The dropped key must be present in kParams; the position found is used without a check.
    const auto at = body.find("\"" + drop + "\":");
    // The value ends at the first comma or brace, which holds because the values in kParams are
    // plain numbers and texts without either.
    const auto end = body.find_first_of(",}", at);
    // The comma behind the value goes with it, while a closing brace stays.
    body.erase(at, end - at + (body[end] == ',' ? 1 : 0));
    // Dropping the last member leaves a comma before the brace. Without upperPrice the body ends
    // in "lowerPrice":100,} and this removes that comma, so the text stays valid JSON.
    if (body.size() >= 2 && body[body.size() - 2] == ',') body.erase(body.size() - 2, 1);
  }
  return "{" + member + (member.empty() ? "" : ",") + body;
}

class GridParamsRead : public quorvel::testing::ReadTable {};

TEST_P(GridParamsRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  // The text becomes a value first, so the expected errors have no position. A repeated key would
  // vanish on this path, which is why those cases go through the text reader further down.
  quorvel::testing::expect_read_outcome(read_grid_bot_params(nlohmann::json::parse(c.text)), c);
}

// Where a member is replaced, it is dropped and its new form inserted at index 1, right behind the
// opening brace. The count 4294967296 is 2^32, one above the largest 32-bit value. An enum may be
// a text or an object with one key whose value is null; two keys make it a wrong type. With
// several members missing, the first in declared order is named: symbol, side and lowerPrice alone
// give gridCount. An array needs exactly 12 items, because its last one, upperPrice, is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridParamsRead,
    ::testing::Values(
        Case{"required_only", kParams, nullptr},
        Case{"all_optionals_null",
             params_with(R"("rangeWidth":null,"gridTriggerPrice":null,"balanceCoefficient":null,)"
                         R"("marginMode":null,"closeAllOnStop":null)"),
             nullptr},
        Case{"unknown_key", params_with(R"("leverage":{"x":[1]})"), nullptr},
        Case{"empty_object", "{}", "missing field `symbol`"},
        Case{"missing_in_declared_order", R"({"symbol":"S","side":"long","lowerPrice":1})",
             "missing field `gridCount`"},
        Case{"no_upper_price", params_with("", "upperPrice"), "missing field `upperPrice`"},
        Case{"no_side", params_with("", "side"), "missing field `side`"},
        Case{"grid_count_fraction", params_with("", "gridCount").insert(1, R"("gridCount":2.5,)"),
             "invalid type: floating point `2.5`, expected u32"},
        Case{"grid_count_text", params_with("", "gridCount").insert(1, R"("gridCount":"2",)"),
             "invalid type: string \"2\", expected u32"},
        Case{"grid_count_negative", params_with("", "gridCount").insert(1, R"("gridCount":-1,)"),
             "invalid value: integer `-1`, expected u32"},
        Case{"grid_count_above_u32",
             params_with("", "gridCount").insert(1, R"("gridCount":4294967296,)"),
             "invalid value: integer `4294967296`, expected u32"},
        Case{"grid_count_null", params_with("", "gridCount").insert(1, R"("gridCount":null,)"),
             "invalid type: null, expected u32"},
        Case{"lower_price_text", params_with("", "lowerPrice").insert(1, R"("lowerPrice":"100",)"),
             "invalid type: string \"100\", expected f64"},
        Case{"range_width_text", params_with(R"("rangeWidth":"1.5")"),
             "invalid type: string \"1.5\", expected f64"},
        Case{"margin_mode_number", params_with(R"("marginMode":1)"),
             "invalid type: integer `1`, expected a string"},
        Case{"close_all_text", params_with(R"("closeAllOnStop":"true")"),
             "invalid type: string \"true\", expected a boolean"},
        Case{"side_unknown", params_with("", "side").insert(1, R"("side":"LONG",)"),
             "unknown variant `LONG`, expected one of `long`, `short`, `neutral`"},
        Case{"side_number", params_with("", "side").insert(1, R"("side":1,)"),
             "invalid type: integer `1`, expected enum GridSide"},
        Case{"side_as_object", params_with("", "side").insert(1, R"("side":{"neutral":null},)"),
             nullptr},
        Case{"side_object_with_value", params_with("", "side").insert(1, R"("side":{"short":1},)"),
             "invalid type: integer `1`, expected unit variant"},
        Case{"side_object_unknown", params_with("", "side").insert(1, R"("side":{"up":null},)"),
             "unknown variant `up`, expected one of `long`, `short`, `neutral`"},
        Case{"side_object_two_keys",
             params_with("", "side").insert(1, R"("side":{"long":null,"short":null},)"),
             "invalid type: map, expected enum GridSide"},
        Case{"type_unknown", params_with("", "gridType").insert(1, R"("gridType":"linear",)"),
             "unknown variant `linear`, expected `arithmetic` or `geometric`"},
        Case{"type_as_object",
             params_with("", "gridType").insert(1, R"("gridType":{"geometric":null},)"), nullptr},
        Case{"array_12", R"(["S",null,null,2,null,0.5,"short","geometric",null,null,1,4])",
             nullptr},
        Case{"array_11", R"(["S",null,null,2,null,0.5,"short","geometric",null,null,1])",
             "invalid length 11, expected struct GridBotParams with 12 elements"},
        Case{"array_13", R"(["S",null,null,2,null,0.5,"short","geometric",null,null,1,4,5])",
             "invalid length 13, expected fewer elements in array"},
        Case{"text", R"("grid")", "invalid type: string \"grid\", expected struct GridBotParams"}),
    quorvel::testing::read_case_name);

TEST(GridParamsRead, ValuesAndWrittenForm) {
  // Side is dropped from the base and given again as an object, so the text holds the key once.
  auto p = read_grid_bot_params(nlohmann::json::parse(params_with(
      R"("marginMode":null,"closeAllOnStop":true,"rangeWidth":2,"side":{"neutral":null})",
      "side")));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->lowerPrice, 100.0);  // an integer is taken as a float
  EXPECT_EQ(p->side, GridSide::neutral);
  EXPECT_EQ(p->rangeWidth, 2.0);
  EXPECT_FALSE(p->marginMode);

  json::TextWriter w;
  serialize_grid_bot_params(w, *p);
  const std::string text = w.take();
  // Floats keep a decimal part, so a rangeWidth read from 2 is written as 2.0, while the integer
  // gridCount stays 2. The object form of side comes out as a plain text, and absent optionals as
  // null.
  EXPECT_EQ(text,
            R"({"symbol":"BTCUSDT","rangeWidth":2.0,"gridTriggerPrice":null,"gridCount":2,)"
            R"("balanceCoefficient":null,"quantity":0.5,"side":"neutral","gridType":"arithmetic",)"
            R"("marginMode":null,"closeAllOnStop":true,"lowerPrice":100.0,"upperPrice":200.0})");
  auto back = parse_grid_bot_params(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // The written text differs from the input in key order and number form, but must give an equal
  // record.
  EXPECT_EQ(*back, *p);
}

TEST(GridParamsRead, RepeatedKeyFromText) {
  auto twice = parse_grid_bot_params(params_with(R"("symbol":"ETHUSDT")"));
  ASSERT_FALSE(twice.ok());
  // The second key ends at column 28: the first member fills columns 2 to 19, the comma is 20, and
  // "symbol" with its quotes takes 21 to 28.
  EXPECT_EQ(twice.error(), "duplicate field `symbol` at line 1 column 28");
  auto both_forms = parse_grid_bot_params(params_with(R"("side":"short")"));
  ASSERT_FALSE(both_forms.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // leaves the column open.
  EXPECT_EQ(both_forms.error().rfind("duplicate field `side` at line 1 column ", 0), 0u);
  auto unknown = parse_grid_bot_params(params_with("", "side").insert(1, "\"side\":\n\"up\","));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(),
            "unknown variant `up`, expected one of `long`, `short`, `neutral` at line 2 column 4");
}

GridBotParams grid(GridType type, double lower, double upper, std::uint32_t count,
                   double quantity = 0.5) {
  GridBotParams p;
  p.symbol = "BTCUSDT";
  p.gridType = type;
  p.lowerPrice = lower;
  p.upperPrice = upper;
  p.gridCount = count;
  p.quantity = quantity;
  return p;
}

TEST(GridLevels, PricesSidesAndValues) {
  struct LevelCase {
    const char* name;
    GridBotParams params;
    std::vector<double> prices;
  };
  // A count of n gives n+1 levels, both ends included. Arithmetic levels are evenly spaced:
  // (200-100)/4 is 25, so 100, 125, 150, 175, 200. Geometric levels share a ratio: 400/100 over
  // two steps is 2 per step, so 100, 200, 400. Arithmetic grids may start at or below zero.
  const LevelCase cases[] = {
      {"arithmetic_2", grid(GridType::arithmetic, 100, 200, 2), {100, 150, 200}},
      {"arithmetic_4", grid(GridType::arithmetic, 100, 200, 4), {100, 125, 150, 175, 200}},
      {"geometric_2", grid(GridType::geometric, 100, 400, 2), {100, 200, 400}},
      {"arithmetic_from_zero", grid(GridType::arithmetic, 0, 10, 2), {0, 5, 10}},
      {"arithmetic_through_zero", grid(GridType::arithmetic, -10, 10, 2), {-10, 0, 10}},
  };
  for (const LevelCase& c : cases) {
    auto levels = build_grid_levels(c.params);
    ASSERT_TRUE(levels.ok()) << c.name << ": " << levels.error();
    // Must stop here on a wrong size, since the loop below indexes the levels by the expected
    // count.
    ASSERT_EQ(levels->size(), c.prices.size()) << c.name;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      const GridLevel& l = (*levels)[i];
      EXPECT_EQ(l.level, i) << c.name;
      // Prices are allowed a tiny rounding error, as a ratio taken over several steps need not be
      // exact. The level number and side are compared exactly.
      EXPECT_NEAR(l.price, c.prices[i], 1e-9) << c.name << " level " << i;
      // Sides alternate from the bottom, starting with buy at level 0. They follow the level's
      // index, not the side set in the parameters.
      EXPECT_EQ(l.side, i % 2 == 0 ? OrderSide::buy : OrderSide::sell) << c.name;
      EXPECT_EQ(l.quantity, 0.5);
      // Compared against the same product of the stored price, so a price that was rounded still
      // matches exactly.
      EXPECT_EQ(l.totalValue, l.quantity * l.price) << c.name;
      EXPECT_FALSE(l.estimatedPnL || l.triggeredAt || l.triggered);
      EXPECT_EQ(l.triggerCount, 0u);
    }
  }
  auto a = build_grid_levels(grid(GridType::arithmetic, 100, 200, 2));
  ASSERT_TRUE(a.ok());
  // Worked values for the two upper levels: 0.5 times 150 is 75, and 0.5 times 200 is 100.
  EXPECT_EQ((*a)[1].totalValue, 75.0);
  EXPECT_EQ((*a)[2].totalValue, 100.0);
}

TEST(GridLevels, RefusedGrids) {
  struct BadCase {
    GridBotParams params;
    const char* error;
  };
  // Equal prices are refused along with reversed ones. A lower price of 0 is an error just for
  // geometric grids, where no ratio leads away from zero; the same price is accepted for an
  // arithmetic grid above.
  const BadCase cases[] = {
      {grid(GridType::arithmetic, 100, 200, 1), "Grid count must be greater than 1"},
      // The count is checked before the prices.
      {grid(GridType::geometric, 0, 0, 0), "Grid count must be greater than 1"},
      {grid(GridType::arithmetic, 100, 100, 2), "Upper price must be greater than lower price"},
      {grid(GridType::arithmetic, 200, 100, 2), "Upper price must be greater than lower price"},
      {grid(GridType::geometric, 0, 10, 2),
       "Lower price must be greater than 0 for geometric grid"},
      {grid(GridType::geometric, -5, 10, 2),
       "Lower price must be greater than 0 for geometric grid"},
      // Counts the level list could not hold are refused before anything is allocated.
      {grid(GridType::arithmetic, 100, 200, 501), "Grid count must not exceed 500"},
      {grid(GridType::arithmetic, 100, 200, 4294967295u), "Grid count must not exceed 500"},
  };
  for (const BadCase& c : cases) {
    auto levels = build_grid_levels(c.params);
    ASSERT_FALSE(levels.ok()) << c.error;
    EXPECT_EQ(levels.error(), c.error);
  }
  // The highest count allowed, which gives one level more than the count. It pairs with the
  // refused 501 to pin the limit from both sides.
  auto most = build_grid_levels(grid(GridType::geometric, 1, 1000, 500));
  ASSERT_TRUE(most.ok()) << most.error();
  EXPECT_EQ(most->size(), 501u);
  // Over 500 steps rounding could add up, so the top level is checked to land on the upper price
  // within the tolerance.
  EXPECT_NEAR(most->back().price, 1000.0, 1e-9);
}

TEST(GridSession, NewSessionAndItsIds) {
  // The 900 milliseconds make the start fall late in its second, so cutting to whole seconds gives
  // a different result from rounding.
  const auto start = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + milliseconds(900);
  // 900 plus 350 milliseconds passes into the next second, so startTs would be off by one if it
  // were taken from the creation time.
  const auto created = start + milliseconds(350);
  auto s = build_grid_session(grid(GridType::arithmetic, 100, 200, 4), start, created);
  ASSERT_TRUE(s.ok()) << s.error();
  // A new session begins as stopped, and building it does not start it. The three times checked
  // below are absent rather than zero.
  EXPECT_EQ(s->status, GridStatus::stopped);
  EXPECT_EQ(s->symbol, "BTCUSDT");
  EXPECT_EQ(s->params, grid(GridType::arithmetic, 100, 200, 4));
  // The cast cuts the fraction off: 08:15:00.900 counts as 08:15:00.
  EXPECT_EQ(s->startTs, duration_cast<seconds>(start.time_since_epoch()).count());
  EXPECT_EQ(s->createdAt, created);
  EXPECT_FALSE(s->startedAt || s->stoppedAt || s->stopTs);
  EXPECT_EQ(s->totalTriggers, 0u);
  EXPECT_EQ(s->totalPnL, 0.0);
  EXPECT_EQ(s->pnl, 0.0);
  ASSERT_EQ(s->levels.size(), 5u);

  // The pattern of a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids{s->id};
  EXPECT_TRUE(std::regex_match(s->id, uuid)) << s->id;
  for (const auto& l : s->levels) {
    EXPECT_TRUE(std::regex_match(l.id, uuid)) << l.id;
    ids.insert(l.id);
  }
  // One session id and five level ids. A set drops repeats, so six entries prove that no two are
  // equal.
  EXPECT_EQ(ids.size(), 6u);

  auto refused = build_grid_session(grid(GridType::arithmetic, 100, 200, 1), start, created);
  ASSERT_FALSE(refused.ok());
  // The session passes on the reason from building the levels behind its own prefix, so a change
  // to the wording there shows here as well.
  EXPECT_EQ(refused.error(), "Failed to create grid session: Grid count must be greater than 1");
  auto too_many = build_grid_session(grid(GridType::arithmetic, 100, 200, 100000), start, created);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "Failed to create grid session: Grid count must not exceed 500");
}

TEST(GridSession, StatusChanges) {
  const auto t0 = sys_days(year(2025) / 3 / 1) + hours(8);
  auto s = build_grid_session(grid(GridType::geometric, 100, 400, 2), t0, t0);
  ASSERT_TRUE(s.ok()) << s.error();
  // A copy from before the changes, against which the whole session is compared at the end.
  const GridSession created = *s;

  set_grid_session_status(*s, GridStatus::active, t0 + seconds(5));
  EXPECT_EQ(s->status, GridStatus::active);
  EXPECT_FALSE(s->stopTs);
  set_grid_session_status(*s, GridStatus::paused, t0 + seconds(6));
  // Setting the same status again is allowed and changes nothing here. Leaving active for paused
  // writes no stop time either.
  set_grid_session_status(*s, GridStatus::paused, t0 + seconds(7));
  EXPECT_EQ(s->status, GridStatus::paused);

  set_grid_session_status(*s, GridStatus::stopped, t0 + milliseconds(10'700));
  // 10.7 seconds after the start counts as 10, since the stop time holds whole seconds, cut and
  // not rounded.
  EXPECT_EQ(s->stopTs, duration_cast<seconds>(t0.time_since_epoch()).count() + 10);
  // Stopping fills stopTs and leaves stoppedAt absent. Code that needs the stop time has to read
  // the former.
  EXPECT_FALSE(s->stoppedAt);
  // Stopping a stopped session is not ignored: the stop time moves from 10 to 20 seconds after the
  // start.
  set_grid_session_status(*s, GridStatus::stopped, t0 + seconds(20));
  const auto second_stop = s->stopTs;
  EXPECT_EQ(second_stop, duration_cast<seconds>(t0.time_since_epoch()).count() + 20);
  set_grid_session_status(*s, GridStatus::active, t0 + seconds(30));
  // Going active again keeps the old stop time, so a present stopTs does not mean the session is
  // stopped now. The status has to be read for that.
  EXPECT_EQ(s->stopTs, second_stop);
  EXPECT_FALSE(s->startedAt);

  // Nothing but the status and the stop time ever changes.
  GridSession expected = created;
  expected.status = GridStatus::active;
  expected.stopTs = second_stop;
  EXPECT_EQ(*s, expected);
}

TEST(GridSession, WrittenForm) {
  GridSession s;
  s.id = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  s.params = grid(GridType::arithmetic, 100, 200, 2);
  s.params.marginMode = "CROSSED";
  GridLevel level;
  level.id = "11111111-2222-4333-8444-555555555555";
  level.level = 1;
  level.price = 150;
  level.side = OrderSide::sell;
  level.quantity = 0.5;
  level.totalValue = 75;
  // JSON has no form for a number that is not finite, so this must be written as null, the same as
  // an absent estimate.
  level.estimatedPnL = std::numeric_limits<double>::quiet_NaN();
  // A single microsecond forces six decimals in the written time, .000001, where a millisecond
  // value takes three.
  level.triggeredAt = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + microseconds(1);
  s.levels = {level};
  s.status = GridStatus::paused;
  s.createdAt = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + milliseconds(250);
  s.symbol = "BTCUSDT";
  // The same moment as createdAt without its fraction, 08:15:00 on that day, but written as a
  // plain count of seconds and not as a date text.
  s.startTs = 1740816900;
  s.stopTs = 1740817000;
  // Fixes the order of members and the nesting of parameters and levels. Fields not set above
  // appear with their defaults: counters as 0, totals as 0.0 and absent times as null.
  EXPECT_EQ(serialize_grid_session(s),
            R"({"id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","params":{"symbol":"BTCUSDT",)"
            R"("rangeWidth":null,"gridTriggerPrice":null,"gridCount":2,"balanceCoefficient":null,)"
            R"("quantity":0.5,"side":"long","gridType":"arithmetic","marginMode":"CROSSED",)"
            R"("closeAllOnStop":null,"lowerPrice":100.0,"upperPrice":200.0},"levels":[)"
            R"({"id":"11111111-2222-4333-8444-555555555555","level":1,"price":150.0,"side":"sell",)"
            R"("quantity":0.5,"totalValue":75.0,"estimatedPnL":null,"triggered":false,)"
            R"("triggeredAt":"2025-03-01T08:15:00.000001Z","triggerCount":0}],"status":"paused",)"
            R"("createdAt":"2025-03-01T08:15:00.250Z","startedAt":null,"stoppedAt":null,)"
            R"("totalTriggers":0,"totalPnL":0.0,"symbol":"BTCUSDT","startTs":1740816900,)"
            R"("stopTs":1740817000,"pnl":0.0})");
  // A time on a whole second is written without any decimals, so the length of the text depends on
  // the value.
  s.createdAt = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15);
  EXPECT_NE(serialize_grid_session(s).find(R"("createdAt":"2025-03-01T08:15:00Z")"),
            std::string::npos);
  EXPECT_EQ(serialize_grid_sessions({}), "[]");
  // A list is the single sessions' text joined by commas without blanks, so both writers have to
  // stay in step.
  EXPECT_EQ(serialize_grid_sessions({s, s}),
            "[" + serialize_grid_session(s) + "," + serialize_grid_session(s) + "]");
}

}  // namespace
