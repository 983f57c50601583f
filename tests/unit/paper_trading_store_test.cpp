// The paper account's state file: its name and place, the load rules, saves after every
// change (0600, atomic), a restart, and a process killed in the middle of a save.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "paper_trading_support.hpp"
#include "records/paper_account.hpp"
#include "support/process.hpp"

namespace quorvel::paper_trading::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(PaperStateFile, NameFromTheUserText) {
  struct Case {
    const char* user;
    const char* name;
  } cases[] = {{"", "paper_trading_state_default.json"},
               {"ab-c.d", "paper_trading_state_abcd.json"},
               {"!!/..", "paper_trading_state_.json"},
               {"../../x", "paper_trading_state_x.json"},
               {"Ü9", "paper_trading_state_9.json"}};
  for (const auto& c : cases) EXPECT_EQ(paper_state_file_name(c.user), c.name) << c.user;
}

class PaperStoreTest : public PaperTest {
 protected:
  void write_state(const std::string& text) {
    ASSERT_TRUE(files::write_atomic(state_file(), text, files::Mode::secret));
  }
  // A valid state text with the given balance and trades array.
  static std::string state_text(const std::string& balance, const std::string& trades, bool optional_keys) {
    std::string text = R"({"balance":)" + balance + R"(,"initial_balance":500.0,"realized_pnl":-500.0,"win_count":1,)"
                       R"("loss_count":2,"orders":[],"positions":{},"trades":)" + trades + R"(,"last_order_id":100007)";
    if (optional_keys) text += R"(,"tracked_assets":{"checked":["BTC"]},"leverages":{"BTCUSDT":5})";
    return text + "}";
  }
};

TEST_F(PaperStoreTest, NoFileGivesAFreshAccountSavedAtOnce) {
  PaperAccount a = open();
  EXPECT_EQ(state_of(a), new_paper_account_state());
  ASSERT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  const std::string text = file_text();
  EXPECT_NE(text.find("\n  \"balance\": 1000.0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tracked_assets\": null"), std::string::npos) << text;
  EXPECT_EQ(open("")->state_path.filename(), "paper_trading_state_default.json");
}

TEST_F(PaperStoreTest, LoadRules) {
  const std::string trade =
      R"([{"symbol":"BTCUSDT","order_id":100003,"side":"BUY","quantity":1.0,"price":10.0,"quote_qty":10.0,)"
      R"("commission":0.004,"commission_asset":"USDT","time":1,"is_buyer":true,"is_maker":false,"trade_count":1,)"
      R"("position_side":"LONG"}])";
  struct Case {
    const char* what;
    std::string text;
    double balance;
    double initial;
    bool leverages;
  } cases[] = {
      {"empty account with no balance starts over at 1000", state_text("0.0", "[]", true), 1000.0, 1000.0, true},
      {"a traded account keeps its balance of 0", state_text("0.0", trade, true), 0.0, 500.0, true},
      {"optional keys missing", state_text("12.5", "[]", false), 12.5, 500.0, false},
  };
  for (const auto& c : cases) {
    write_state(c.text);
    log::Capture logs;
    records::PaperAccountState s = state_of(open());
    EXPECT_EQ(s.balance, c.balance) << c.what;
    EXPECT_EQ(s.initial_balance, c.initial) << c.what;
    EXPECT_EQ(s.last_order_id, 100007u) << c.what;
    EXPECT_EQ(s.leverages.empty(), !c.leverages) << c.what;
    EXPECT_EQ(s.tracked_assets.has_value(), c.leverages) << c.what;
    EXPECT_TRUE(logs.contains("✅ [PaperTrading] Loaded existing state from \"" + state_file().string() + "\" (Balance: "))
        << c.what;
  }
}

TEST_F(PaperStoreTest, AnUnreadableFileIsMovedAsideNeverReplacedUnseen) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a required key missing", R"({"balance":5.0,"initial_balance":5.0,"realized_pnl":0.0,"loss_count":0,)"
                                 R"("orders":[],"positions":{},"trades":[],"last_order_id":100000})"},
      {"not JSON", "{\"balance\": 5.0, \"initial_"},
      {"a key twice", state_text("1.0", "[]", false).replace(1, 0, R"("balance":2.0,)")},
  };
  for (const auto& c : cases) {
    write_state(c.text);
    log::Capture logs;
    records::PaperAccountState s = state_of(open());
    EXPECT_EQ(s, new_paper_account_state()) << c.what;
    EXPECT_TRUE(logs.contains("moved aside")) << c.what;
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("paper_trading_state_U1.json.corrupt-", 0) != 0) continue;
      auto kept = files::read_all(entry.path());
      if (kept && *kept == c.text) ++aside;
    }
    EXPECT_EQ(aside, 1u) << c.what;
    // The fresh account is in place of it.
    auto reread = records::parse_paper_account_state(file_text());
    ASSERT_TRUE(reread) << c.what;
    EXPECT_EQ(*reread, new_paper_account_state()) << c.what;
  }
}

TEST_F(PaperStoreTest, EveryChangeIsSavedAndSurvivesARestart) {
  PaperAccount a = open();
  auto first = limit(a, "btc", "BUY", 50000, 0.0100);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->orderId, 100001u);
  auto second = limit(a, "ETHUSDT", "sell", 2500, 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(market(a, "SOLUSDT", "BUY", 2, 150));
  ASSERT_TRUE(rt.block_on(set_paper_leverage(a, "SOLUSDT", 7)));
  const records::PaperAccountState before = state_of(a);

  auto saved = records::parse_paper_account_state(file_text());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, before);

  // A new process: the same state, and its open orders are known again.
  PaperAccount again = open();
  EXPECT_EQ(state_of(again), before);
  EXPECT_TRUE(rt.block_on(cancel_paper_order(again, "BTCUSDT", 100001)));
  auto open_orders = rt.block_on(get_paper_open_orders(again, std::nullopt));
  ASSERT_EQ(open_orders.size(), 1u);
  EXPECT_EQ(open_orders[0].orderId, 100002u);
  auto next = limit(again, "BTCUSDT", "BUY", 1, 1);
  EXPECT_EQ(next->orderId, 100004u);  // after two orders and one trade leg
}

// Child side of the kill test: saves two states in turn, forever.
TEST(PaperSaveChild, DISABLED_SavesUntilKilled) {
  const char* path = std::getenv("QUORVEL_PAPER_SAVE_PATH");
  ASSERT_NE(path, nullptr);
  records::PaperAccountState a = new_paper_account_state();
  records::PaperAccountState b = new_paper_account_state();
  records::MergedTrade t;
  t.symbol = "BTCUSDT";
  t.side = "BUY";
  t.quantity = 0.001;
  t.price = 50000;
  t.commission_asset = "USDT";
  t.trade_count = 1;
  for (int i = 0; i < 5000; ++i) {
    t.order_id = 100001 + i;
    b.trades.push_back(t);
  }
  b.balance = 1234.5;
  ASSERT_TRUE(save_paper_account_state(a, path));
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0;; ++i) (void)save_paper_account_state(i % 2 ? a : b, path);
}

TEST_F(PaperStoreTest, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path path = data_dir() / "killed.json";
  fs::create_directories(data_dir());
  records::PaperAccountState small = new_paper_account_state();
  for (int round = 0; round < 4; ++round) {
    testing::ProcessOptions options;
    options.inherit_env = true;
    options.env["QUORVEL_PAPER_SAVE_PATH"] = path.string();
    options.args = {"--gtest_filter=PaperSaveChild.DISABLED_SavesUntilKilled", "--gtest_also_run_disabled_tests"};
    testing::ChildProcess child(self, options);
    ASSERT_TRUE(child.wait_for_output("ready", 60s)) << child.out_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    child.send_signal(SIGKILL);
    testing::ProcessResult r = child.wait(10s);
    EXPECT_EQ(r.term_signal, SIGKILL);
    auto text = files::read_all(path);
    ASSERT_TRUE(text) << text.error();
    auto state = records::parse_paper_account_state(*text);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error();
    EXPECT_TRUE(*state == small || (state->balance == 1234.5 && state->trades.size() == 5000u)) << round;
  }
}

}  // namespace
}  // namespace quorvel::paper_trading::test
