// The precision rules: the decimals rule, the table built from the exchange information as the
// simulator answers it (scripted documents, failures), and the hourly renewal on the manual
// clock, counted in exchange-information requests.

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/services/precision_rules.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;

constexpr const char* kExchangeInfo = "/fapi/v1/exchangeInfo";

TEST(CountStepDecimalsTest, FollowsTheTenDecimalRule) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0.01, 2},          {0.001, 3},
      {0.5, 1},           {0.00025, 5},
      {0.1234567891234, 10}, {0.12345678904, 9},
      {1e-10, 10},        {1e-11, 0},
      {1.0, 0},           {5.0, 0},
      {0.0, 0},           {-0.01, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [size, decimals] : cases) EXPECT_EQ(count_step_decimals(size), decimals) << size;
}

class PrecisionRulesTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    sim().clear_request_log();
    sim().clear_faults();
    make_state();
  }

  // The next exchange-information request is answered with `body`.
  void answer_with(int status, std::string body) {
    testing::SimFault fault;
    fault.path = kExchangeInfo;
    fault.method = "GET";
    testing::ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    fault.response = std::move(response);
    sim().script_fault(fault);
  }

  // One run; the client's kept copy of the information is outdated first, so it asks again.
  std::string cache_rules() {
    clock->advance(kPrecisionRulesPeriod);
    ::testing::internal::CaptureStdout();
    rt.block_on(cache_precision_rules(client, state->precision_rules));
    return ::testing::internal::GetCapturedStdout();
  }

  PrecisionRules rules() {
    return rt.block_on([](SharedLocked<PrecisionRules> s) -> runtime::Task<PrecisionRules> {
      auto held = co_await s->lock();
      co_return *held;
    }(state->precision_rules));
  }

  std::size_t info_requests() { return sim().request_count(kExchangeInfo); }
};

json symbol(const std::string& name, json filters) { return json{{"symbol", name}, {"filters", std::move(filters)}}; }
json price_filter(json tick) { return json{{"filterType", "PRICE_FILTER"}, {"tickSize", std::move(tick)}}; }
json lot_size(json step) { return json{{"filterType", "LOT_SIZE"}, {"stepSize", std::move(step)}}; }

TEST_F(PrecisionRulesTest, TheTableFollowsTheExchangeInformation) {
  struct Rule {
    json tick, step;
    std::uint32_t tick_decimals, step_decimals;
  };
  struct Case {
    std::string name;
    json symbols;
    std::map<std::string, Rule> expected;
  };
  const json no_tick = json{{"filterType", "PRICE_FILTER"}};
  const Case cases[] = {
      {"usdt symbol: two keys",
       json::array({symbol("BTCUSDT", {price_filter("0.10"), lot_size("0.001")})}),
       {{"BTCUSDT", {0.1, 0.001, 1, 3}}, {"BTC", {0.1, 0.001, 1, 3}}}},
      {"not usdt: one key", json::array({symbol("BTCUSDC", {price_filter("0.00001"), lot_size("0.01")})}),
       {{"BTCUSDC", {0.00001, 0.01, 5, 2}}}},
      {"no lot size", json::array({symbol("SOLUSDT", {price_filter("0.01")})}),
       {{"SOLUSDT", {0.01, 0.001, 2, 3}}, {"SOL", {0.01, 0.001, 2, 3}}}},
      {"unreadable tick sizes",
       json::array({symbol("AUSDT", {price_filter("abc")}), symbol("BUSDT", {price_filter(0.5)}),
                    symbol("CUSDT", json::array({no_tick, price_filter("0.5")})), symbol("DUSDT", json::object())}),
       {{"AUSDT", {0.01, 0.001, 2, 3}}, {"A", {0.01, 0.001, 2, 3}},
        {"BUSDT", {0.01, 0.001, 2, 3}}, {"B", {0.01, 0.001, 2, 3}},
        {"CUSDT", {0.01, 0.001, 2, 3}}, {"C", {0.01, 0.001, 2, 3}},
        {"DUSDT", {0.01, 0.001, 2, 3}}, {"D", {0.01, 0.001, 2, 3}}}},
      {"whole and negative sizes",
       json::array({symbol("XUSDT", {price_filter("5"), lot_size("1")}), symbol("YUSDT", {price_filter("-0.1")}),
                    symbol("ZUSDT", {price_filter("0")})}),
       {{"XUSDT", {5.0, 1.0, 0, 0}}, {"X", {5.0, 1.0, 0, 0}},
        {"YUSDT", {-0.1, 0.001, 0, 3}}, {"Y", {-0.1, 0.001, 0, 3}},
        {"ZUSDT", {0.0, 0.001, 0, 3}}, {"Z", {0.0, 0.001, 0, 3}}}},
      {"not finite: null", json::array({symbol("NUSDT", {price_filter("inf")})}),
       {{"NUSDT", {nullptr, 0.001, 0, 3}}, {"N", {nullptr, 0.001, 0, 3}}}},
      {"same key: the later wins",
       json::array({symbol("btcusdt", {price_filter("0.1")}), symbol("BTCUSDT", {price_filter("0.01")}),
                    json{{"filters", json::array()}}, 7}),
       {{"BTCUSDT", {0.01, 0.001, 2, 3}}, {"BTC", {0.01, 0.001, 2, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(200, json{{"symbols", c.symbols}}.dump());
    const std::string out = cache_rules();
    EXPECT_EQ(out, fmt::format("✅ [Core] Cached precision rules for {} symbol entries\n", c.expected.size()));
    const PrecisionRules table = rules();
    ASSERT_EQ(table.size(), c.expected.size());
    for (const auto& [key, rule] : c.expected) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(table.contains(key));
      const json expected = {{"stepDecimals", rule.step_decimals}, {"stepSize", rule.step},
                             {"tickDecimals", rule.tick_decimals}, {"tickSize", rule.tick},
                             {"updatedAt", clock->now_ms()}};
      EXPECT_EQ(table.at(key), expected);
      EXPECT_EQ(table.at(key).dump().substr(0, 16), "{\"stepDecimals\":");
    }
  }
}

TEST_F(PrecisionRulesTest, FailuresAndEmptyAnswersKeepTheTableSilently) {
  answer_with(200, json{{"symbols", json::array({symbol("BTCUSDT", {price_filter("0.1")})})}}.dump());
  cache_rules();
  const PrecisionRules before = rules();
  ASSERT_EQ(before.size(), 2u);

  const std::pair<int, std::string> answers[] = {
      {500, R"({"code":-1000,"msg":"An unknown error occured while processing the request."})"},
      {200, R"({"symbols":[]})"},
      {200, R"({"symbols":{}})"},
      {200, R"({"timezone":"UTC"})"},
      {200, R"({"symbols":[{"filters":[]},"x"]})"},
      {200, "not json"},
  };
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body);
    answer_with(status, body);
    ::testing::internal::CaptureStderr();
    const std::string out = cache_rules();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("Cached precision rules"), std::string::npos) << out;
    EXPECT_EQ(rules(), before);  // with its old updatedAt
  }
}

TEST_F(PrecisionRulesTest, TheHourlyTaskRenewsOnTheScheduleOfItsStart) {
  // The start-up's own run just before: the task's first run answers from the client's copy.
  clock->advance(std::chrono::seconds(1));
  rt.block_on(cache_precision_rules(client, state->precision_rules));
  ASSERT_EQ(info_requests(), 1u);

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = [](binance::BinanceClient c, SharedLocked<PrecisionRules> r, SharedFlag flag,
                 std::shared_ptr<std::atomic<bool>> finished) -> runtime::Task<void> {
    co_await refresh_precision_rules_hourly(std::move(c), std::move(r), std::move(flag));
    finished->store(true);
  };
  ::testing::internal::CaptureStdout();
  runtime::spawn(rt, task(client, state->precision_rules, running, done), "precision rules");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(info_requests(), 1u);
  const auto first_stamp = rules().at("BTCUSDT")["updatedAt"];

  // An hour on: the copy is outdated, the information is read again.
  clock->advance(kPrecisionRulesPeriod);
  testing::eventually([&] { return info_requests() == 2u && clock->sleepers() == 1; });
  EXPECT_EQ(info_requests(), 2u);
  EXPECT_GT(rules().at("BTCUSDT")["updatedAt"], first_stamp);

  // Cleared while the task waits: the run after the next tick still happens, then it ends.
  running->store(false);
  clock->advance(std::chrono::minutes(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done->load());
  clock->advance(std::chrono::minutes(1));
  testing::eventually([&] { return done->load(); });
  EXPECT_TRUE(done->load());
  EXPECT_EQ(info_requests(), 3u);
  EXPECT_EQ(clock->sleepers(), 0u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = out.find("Cached precision rules"); at != std::string::npos;
       at = out.find("Cached precision rules", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);  // at start (from the copy), after one hour, after two
}

}  // namespace
}  // namespace quorvel::core::local_api::test
