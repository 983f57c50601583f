// The position commands through the dispatcher: the values the close, reverse and leverage
// jobs are handed, the refusals at the cloud stand-in (with or without the user code), the
// leverage range, and the paper-mode leverage change on a real paper account.

#include "core_remote_arms_support.hpp"

#include "bin/core/links/paper_account.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using remote::ClosePositionJob;
using remote::LeverageJob;
using remote::PaperLeverageAckJob;
using remote::ReversePositionJob;

constexpr const char* kCloseRefusal = "Geçersiz sembol veya pozisyon yönü";
constexpr const char* kReverseRefusal = "Geçersiz sembol parametresi";
constexpr const char* kLeverageRefusal = "Geçersiz sembol veya kaldıraç değeri";

class RemotePositionCommandsTest : public RemoteAccountArmsTest {
 protected:
  std::vector<ClosePositionJob> closes(const std::string& name = "close_position_real_job") {
    return jobs->jobs<ClosePositionJob>(name);
  }

  std::uint32_t paper_leverage(const std::string& symbol) {
    return rt.block_on(paper_trading::get_paper_leverage(account, symbol));
  }
};

TEST_F(RemotePositionCommandsTest, ClosePositionNeedsASymbolAndASide) {
  make_live_state();
  struct Case {
    json payload;
    std::string side;  // "": refused
  };
  const Case cases[] = {
      {{{"symbol", "BTCUSDT"}}, ""},
      {{{"symbol", "BTCUSDT"}, {"posSide", "LONG"}}, "LONG"},
      {{{"symbol", "BTCUSDT"}, {"positionSide", "SHORT"}}, "SHORT"},
      // Position sides are read trimmed and upper-cased: the jobs know LONG and SHORT only.
      {{{"symbol", "BTCUSDT"}, {"side", "long"}}, "LONG"},
      {{{"symbol", "BTCUSDT"}, {"side", " Short\t"}}, "SHORT"},
      {{{"symbol", "BTCUSDT"}, {"side", "   "}}, ""},
      // "side" is present, so "posSide" is not looked at.
      {{{"symbol", "BTCUSDT"}, {"side", nullptr}, {"posSide", "LONG"}}, ""},
      {{{"side", "LONG"}}, ""},
      {{{"symbol", "  "}, {"side", "LONG"}}, ""},
      {{{"symbol", nullptr}, {"asset", "BTCUSDT"}, {"side", "LONG"}}, ""},
      {{{"asset", "eth"}, {"side", "LONG"}}, "LONG"},
      // A word that names no leg is refused: it would close whichever leg the job falls back to.
      {{{"symbol", "BTCUSDT"}, {"side", "BUY"}}, "BUY"},
      {{{"symbol", "BTCUSDT"}, {"side", "sell"}}, "SELL"},
      {{{"symbol", "BTCUSDT"}, {"side", "hold"}}, ""},
      {{{"symbol", "BTCUSDT"}, {"side", "LONGER"}}, ""},
      {{{"symbol", "BTCUSDT"}, {"side", "BOTH"}}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    jobs->clear();
    const std::string id = "close-" + std::to_string(n++);
    dispatch("closePosition", c.payload, id);
    auto started = closes();
    if (!c.side.empty()) {
      ASSERT_EQ(started.size(), 1u) << c.payload.dump();
      EXPECT_EQ(started[0].side, c.side) << c.payload.dump();
      continue;
    }
    EXPECT_EQ(jobs->count(), 0u) << c.payload.dump();
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack) << c.payload.dump();
    EXPECT_EQ((*ack)["error"], kCloseRefusal) << c.payload.dump();
  }
}

TEST_F(RemotePositionCommandsTest, ARefusedCloseIsPushedWithoutTheUserCode) {
  make_live_state();
  ::testing::internal::CaptureStderr();
  dispatch("closePositionByPwa", json{{"symbol", "btc"}, {"side", 5}}, "r-close");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Core] closePositionByPwa invalid params: symbol='BTCUSDT', side=''\n"), std::string::npos)
      << err;
  const json doc = pushed_document("r-close");
  EXPECT_EQ(doc["commandAcks"]["r-close"], (json{{"at", clock->now_ms()}, {"error", kCloseRefusal}, {"ok", false}}));
  EXPECT_FALSE(doc.contains("userCode"));
  EXPECT_FALSE(doc["miniState"].contains("userCode"));
  EXPECT_EQ(doc["miniState"]["commandAcks"], doc["commandAcks"]);
}

TEST_F(RemotePositionCommandsTest, CloseQuantityRatioAndCancelFlagReadings) {
  make_live_state();
  struct Case {
    json fields;
    double quantity;
    double ratio;
    bool cancel_orders;
  };
  const Case cases[] = {
      {json::object(), 0, 0.5, false},
      {{{"closeQty", 0.5}}, 0.5, 0.5, false},
      {{{"quantity", nullptr}, {"closeQty", 0.5}}, 0, 0.5, false},
      {{{"qty", "2"}}, 2, 0.5, false},
      {{{"ratio", "0.25"}}, 0, 0.25, false},
      {{{"ratio", "half"}}, 0, 0.5, false},
      {{{"ratio", 1}}, 0, 1, false},
      {{{"cancelOrders", "True"}}, 0, 0.5, false},
      {{{"cancelOrders", 1}}, 0, 0.5, false},
      {{{"cancelOrders", true}}, 0, 0.5, true},
      {{{"cancelOrders", "true"}}, 0, 0.5, true},
      {{{"cancel_orders", true}}, 0, 0.5, false},
  };
  for (const Case& c : cases) {
    jobs->clear();
    dispatch("closePosition", with(json{{"symbol", "BTCUSDT"}, {"side", "LONG"}}, c.fields));
    auto started = closes();
    ASSERT_EQ(started.size(), 1u) << c.fields.dump();
    EXPECT_EQ(started[0].quantity, c.quantity) << c.fields.dump();
    EXPECT_EQ(started[0].ratio, c.ratio) << c.fields.dump();
    EXPECT_EQ(started[0].cancel_orders, c.cancel_orders) << c.fields.dump();
  }
}

TEST_F(RemotePositionCommandsTest, CloseAndReverseJobsAreHandedTheirValuesInTheirMode) {
  make_live_state();
  dispatch("closePosition",
           json{{"symbol", "eth"}, {"side", "SHORT"}, {"ratio", 0.3}, {"quantity", "1.5"}, {"cancelOrders", true}},
           "c-1");
  auto close = closes();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].command_id, std::optional<std::string>("c-1"));
  EXPECT_EQ(close[0].symbol, "ETHUSDT");
  EXPECT_EQ(close[0].side, "SHORT");
  EXPECT_EQ(close[0].ratio, 0.3);
  EXPECT_EQ(close[0].quantity, 1.5);
  EXPECT_TRUE(close[0].cancel_orders);
  EXPECT_EQ(close[0].device_id, kArmsDevice);
  EXPECT_EQ(close[0].user_code, "U1");

  // "targetSide" before "side", "orderQty" before "quantity".
  dispatch("reversePosition",
           json{{"asset", "sol"}, {"targetSide", "long"}, {"side", "SHORT"}, {"orderQty", 3}, {"quantity", 9},
                {"ratio", "0.75"}, {"cancelOrders", "true"}},
           "rv-1");
  auto reverse = jobs->jobs<ReversePositionJob>("reverse_position_real_job");
  ASSERT_EQ(reverse.size(), 1u);
  EXPECT_EQ(reverse[0].command_id, std::optional<std::string>("rv-1"));
  EXPECT_EQ(reverse[0].symbol, "SOLUSDT");
  EXPECT_EQ(reverse[0].target_side, "LONG");
  EXPECT_EQ(reverse[0].ratio, 0.75);
  EXPECT_EQ(reverse[0].quantity, 3);
  EXPECT_TRUE(reverse[0].cancel_orders);
  EXPECT_EQ(reverse[0].device_id, kArmsDevice);
  EXPECT_EQ(reverse[0].user_code, "U1");

  // The target side, ratio and quantity are the job's to judge.
  dispatch("reversePositionByPwa", json{{"symbol", "BTCUSDT"}, {"quantity", 2}});
  reverse = jobs->jobs<ReversePositionJob>("reverse_position_real_job");
  ASSERT_EQ(reverse.size(), 2u);
  EXPECT_EQ(reverse[1].target_side, "");
  EXPECT_EQ(reverse[1].quantity, 2);
  EXPECT_EQ(reverse[1].ratio, 0.5);
  EXPECT_EQ(reverse[1].command_id, std::nullopt);

  // The payload's paper flag picks the paper jobs; a word the core does not take leaves the mode.
  jobs->clear();
  dispatch("closePositionByPwa", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"paperTradingMode", "TRUE"}});
  dispatch("reversePosition", json{{"symbol", "BTCUSDT"}});
  dispatch("reversePosition", json{{"symbol", "BTCUSDT"}, {"isPaperTrading", nullptr}, {"isPaper", false}});
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"isPaper", "yes"}});
  dispatch("closePosition", json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"isPaperTrading", false}});
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"close_position_paper_job", "reverse_position_paper_job",
                                                     "reverse_position_paper_job", "close_position_paper_job",
                                                     "close_position_real_job"}));
}

TEST_F(RemotePositionCommandsTest, ARefusedReverseIsPushedWithTheUserCode) {
  make_live_state();
  ::testing::internal::CaptureStderr();
  dispatch("reversePosition", json{{"symbol", "   "}, {"targetSide", "LONG"}}, "r-rev");
  dispatch("reversePositionByPwa", json{{"targetSide", "LONG"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Core] reversePositionByPwa invalid params: symbol=''\n"), std::string::npos) << err;
  const json doc = pushed_document("r-rev");
  EXPECT_EQ(doc["commandAcks"]["r-rev"], (json{{"at", clock->now_ms()}, {"error", kReverseRefusal}, {"ok", false}}));
  EXPECT_EQ(doc["userCode"], "U1");
  EXPECT_EQ(doc["miniState"]["userCode"], "U1");
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_EQ(cloud.pushes(kArmsDevice).size(), 1u);
}

// A target side is the job's to work out when none is given, but a word that names no side
// is refused before a job starts, in both modes.
TEST_F(RemotePositionCommandsTest, AReverseTargetThatNamesNoSideIsRefused) {
  const char* refused[] = {"hold", " sideways ", "BOTH", "LONGSHORT"};
  int n = 0;
  for (const bool paper : {false, true}) {
    if (paper) make_paper_state();
    else make_live_state();
    for (const char* target : refused) {
      SCOPED_TRACE(std::string(target) + (paper ? " paper" : " live"));
      jobs->clear();
      const std::string id = "rev-side-" + std::to_string(++n);
      ::testing::internal::CaptureStderr();
      dispatch("reversePosition", json{{"symbol", "btc"}, {"targetSide", target}, {"orderQty", 1}}, id);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(jobs->count(), 0u);
      EXPECT_NE(err.find("❌ [Core] reversePositionByPwa invalid params: symbol='BTCUSDT', targetSide='"),
                std::string::npos)
          << err;
      const json doc = pushed_document(id);
      EXPECT_EQ(doc["commandAcks"][id],
                (json{{"at", clock->now_ms()}, {"error", "Geçersiz pozisyon yönü (LONG veya SHORT olmalı)"}, {"ok", false}}));
      EXPECT_EQ(doc["userCode"], "U1");
    }
    for (const char* target : {"short", "BUY", "Sell"}) {
      jobs->clear();
      dispatch("reversePosition", json{{"symbol", "btc"}, {"targetSide", target}});
      EXPECT_EQ(jobs->count(), 1u) << target;
    }
  }
}

TEST_F(RemotePositionCommandsTest, LeverageMustBeAnIntegerFromOneTo125) {
  make_live_state();
  struct Case {
    const char* name;
    std::optional<json> leverage;  // none: no key
    std::uint32_t expected;        // 0: refused
    const char* logged;
  };
  const Case cases[] = {
      {"number", json(12), 12, nullptr},
      {"text", json("12"), 12, nullptr},
      {"plus text", json("+12"), 12, nullptr},
      {"lowest", json(1), 1, nullptr},
      {"highest", json(125), 125, nullptr},
      {"missing", std::nullopt, 0, "leverage=none"},
      {"word", json("abc"), 0, "leverage=\"abc\""},
      {"negative", json(-3), 0, "leverage=-3"},
      {"fraction", json(2.5), 0, "leverage=2.5"},
      {"zero", json(0), 0, "leverage=0"},
      {"zero text", json("0"), 0, "leverage=0"},
      {"above range", json(126), 0, "leverage=126"},
      {"wraps to zero in 32 bits", json(4294967296ull), 0, "leverage=4294967296"},
      {"wraps to 12 in 32 bits", json(4294967308ull), 0, "leverage=4294967308"},
      {"null", json(nullptr), 0, "leverage=null"},
  };
  for (const Case& c : cases) {
    jobs->clear();
    json payload = {{"symbol", "btc"}};
    if (c.leverage) payload["leverage"] = *c.leverage;
    const std::string id = std::string("lev-") + c.name;
    ::testing::internal::CaptureStderr();
    dispatch("setLeverage", payload, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto started = jobs->jobs<LeverageJob>("set_leverage_real_job");
    if (c.expected != 0) {
      ASSERT_EQ(started.size(), 1u) << c.name;
      EXPECT_EQ(started[0].leverage, c.expected) << c.name;
      EXPECT_EQ(err, "") << c.name;
      continue;
    }
    EXPECT_EQ(jobs->count(), 0u) << c.name;
    EXPECT_NE(err.find(std::string("❌ [Core] setLeverage invalid params: symbol='BTCUSDT', ") + c.logged + "\n"),
              std::string::npos)
        << c.name << ": " << err;
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack) << c.name;
    EXPECT_EQ((*ack)["error"], kLeverageRefusal) << c.name;
  }
  // No symbol: refused the same way, and pushed without the user code.
  ::testing::internal::CaptureStderr();
  dispatch("changeLeverage", json{{"symbol", " "}, {"leverage", 10}}, "lev-no-symbol");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Core] setLeverage invalid params: symbol='', leverage=10\n"), std::string::npos) << err;
  const json doc = pushed_document("lev-no-symbol");
  EXPECT_EQ(doc["commandAcks"]["lev-no-symbol"],
            (json{{"at", clock->now_ms()}, {"error", kLeverageRefusal}, {"ok", false}}));
  EXPECT_FALSE(doc.contains("userCode"));
}

TEST_F(RemotePositionCommandsTest, LiveLeverageJobIsHandedItsValues) {
  make_live_state();
  dispatch("changeLeverage", json{{"asset", "eth"}, {"leverage", "+25"}, {"isPaper", "yes"}}, "lv-1");
  dispatch("setLeverage", json{{"symbol", "BTCUSDT"}, {"leverage", 3}});
  auto started = jobs->jobs<LeverageJob>("set_leverage_real_job");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].command_id, std::optional<std::string>("lv-1"));
  EXPECT_EQ(started[0].symbol, "ETHUSDT");
  EXPECT_EQ(started[0].leverage, 25u);
  EXPECT_EQ(started[0].device_id, kArmsDevice);
  EXPECT_EQ(started[1].command_id, std::nullopt);
  EXPECT_EQ(started[1].leverage, 3u);
  EXPECT_FALSE(cached_ack("lv-1"));
}

TEST_F(RemotePositionCommandsTest, PaperLeverageChangesThePaperAccountAndHandsTheAckToItsJob) {
  make_paper_state();
  ::testing::internal::CaptureStdout();
  dispatch("setLeverage", json{{"symbol", "btc"}, {"leverage", "+15"}}, "pl-1");
  dispatch("changeLeverage", json{{"symbol", "ETHUSDT"}, {"leverage", 7}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("📝 [Core Paper] setLeverage for BTCUSDT: 15x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("📝 [Core Paper] setLeverage for ETHUSDT: 7x\n"), std::string::npos) << out;
  EXPECT_EQ(paper_leverage("BTCUSDT"), 15u);
  EXPECT_EQ(paper_leverage("ETHUSDT"), 7u);

  // Only the command with an id has an acknowledgement; its job pushes it.
  auto acks = jobs->jobs<PaperLeverageAckJob>("set_leverage_paper_job");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(jobs->count(), 1u);
  EXPECT_EQ(acks[0].command_id, "pl-1");
  EXPECT_EQ(acks[0].device_id, kArmsDevice);
  EXPECT_EQ(acks[0].ack, (json{{"at", clock->now_ms()},
                               {"leverage", 15},
                               {"ok", true},
                               {"success", true},
                               {"symbol", "BTCUSDT"}}));
  EXPECT_FALSE(cached_ack("pl-1"));
}

TEST_F(RemotePositionCommandsTest, PaperLeverageFollowsTheCoresModeAndRefusesWhatThePaperAccountCannotKeep) {
  make_paper_state();
  // A payload flag the frame applied takes the core to live first; the arm reads only the core.
  dispatch("setLeverage", json{{"symbol", "BTCUSDT"}, {"leverage", 30}, {"isPaperTrading", false}});
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"set_leverage_real_job"}));
  EXPECT_FALSE(paper_flag());
  jobs->clear();
  dispatch("setLeverage", json{{"symbol", "BTCUSDT"}, {"leverage", 30}, {"isPaperTrading", true}});
  EXPECT_TRUE(paper_flag());
  EXPECT_EQ(paper_leverage("BTCUSDT"), 30u);
  EXPECT_EQ(jobs->count(), 0u);

  // A symbol the paper account does not take is refused, and nothing is stored.
  ::testing::internal::CaptureStderr();
  dispatch("setLeverage", json{{"symbol", "BTC-X"}, {"leverage", 40}}, "pl-bad");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Core] setLeverage invalid params: symbol='BTC-XUSDT', leverage=40\n"), std::string::npos)
      << err;
  auto ack = cloud_ack("pl-bad");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["error"], kLeverageRefusal);
  EXPECT_EQ(paper_leverage("BTC-XUSDT"), paper_trading::kDefaultLeverage);
  EXPECT_EQ(jobs->count(), 0u);
}

TEST_F(RemotePositionCommandsTest, WithoutAPayloadNothingHappens) {
  make_live_state();
  ::testing::internal::CaptureStderr();
  for (const char* cmd : {"closePosition", "closePositionByPwa", "reversePosition", "reversePositionByPwa",
                          "setLeverage", "changeLeverage"})
    dispatch(cmd, std::nullopt, std::string("none-") + cmd);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(jobs->count(), 0u);
  EXPECT_FALSE(cached_ack("none-setLeverage"));
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
