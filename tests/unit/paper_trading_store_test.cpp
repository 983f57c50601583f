// The paper account's state file: its name and place, the load rules, saves after every
// change (0600, atomic), a restart, and a process killed in the middle of a save.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "paper_trading_support.hpp"
#include "records/paper_account.hpp"
#include "support/eventually.hpp"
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
  flush(a);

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

runtime::Task<void> place_order(PaperAccount account, double price, std::atomic<int>& placed) {
  auto order = co_await create_paper_order(account, "BTCUSDT", "BUY", price, 1, std::nullopt, std::nullopt);
  if (order) ++placed;
}

// Every change asks for a save, the saves run behind: after a burst the file holds the newest
// state, and while it runs no write ever carries an older state than the one before it.
TEST_F(PaperStoreTest, SavesAfterABurstEndWithTheNewestStateNeverAnOlderOne) {
  PaperAccount a = open();
  std::atomic<bool> done{false};
  std::atomic<int> older_after_newer{0};
  std::atomic<int> reads{0};
  std::thread watcher([&] {
    std::uint64_t newest = 0;
    while (!done) {
      auto text = files::read_all(state_file());
      if (!text) continue;
      auto state = records::parse_paper_account_state(*text);
      if (!state) continue;
      ++reads;
      if (state->last_order_id < newest) ++older_after_newer;
      newest = std::max(newest, state->last_order_id);
    }
  });
  // Many changes at once, from tasks that do not wait for one another.
  std::atomic<int> placed{0};
  for (int i = 0; i < 300; ++i) runtime::spawn(rt, place_order(a, 100 + i, placed), "burst order");
  ASSERT_TRUE(testing::eventually([&] { return placed == 300; }));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(limit(a, "ETHUSDT", "BUY", 10 + i, 1));
  flush(a);
  done = true;
  watcher.join();
  EXPECT_EQ(older_after_newer, 0);
  EXPECT_GT(reads, 0);
  auto saved = records::parse_paper_account_state(file_text());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, state_of(a));
  EXPECT_EQ(saved->orders.size(), 500u);
}

// A NaN or an infinity in the state is never written as the null the reader refuses: the file
// stays an account that loads.
TEST_F(PaperStoreTest, NumbersThatAreNotFiniteAreWrittenAsFiniteOnes) {
  records::PaperAccountState state = new_paper_account_state();
  state.balance = std::numeric_limits<double>::quiet_NaN();
  state.realized_pnl = -std::numeric_limits<double>::infinity();
  records::FuturesSymbolPosition position;
  position.symbol = "BTCUSDT";
  position.long_qty = std::numeric_limits<double>::infinity();
  state.positions["BTCUSDT"] = position;
  records::MergedTrade trade;
  trade.symbol = "BTCUSDT";
  trade.quote_qty = std::numeric_limits<double>::infinity();
  trade.commission_asset = "USDT";
  state.trades.push_back(trade);
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_paper_account_state(state, state_file()));
  auto read = records::parse_paper_account_state(file_text());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->balance, 0);
  EXPECT_EQ(read->realized_pnl, std::numeric_limits<double>::lowest());
  EXPECT_EQ(read->positions.at("BTCUSDT").long_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(read->trades.at(0).quote_qty, std::numeric_limits<double>::max());
  EXPECT_EQ(state_of(open()).trades.size(), 1u);  // loaded, not moved aside
}

// A FIFO (or any file that is not a regular one) in place of the state file would hold the
// start until something wrote to it: it is unreadable, moved aside, and the account starts.
TEST_F(PaperStoreTest, AFifoInPlaceOfTheStateFileDoesNotHangTheStart) {
  fs::create_directories(data_dir());
  ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
  log::Capture logs;
  std::promise<records::PaperAccountState> loaded;
  auto result = loaded.get_future();
  std::thread starter([&] {
    runtime::Runtime own(1);
    loaded.set_value(state_of(own, load_paper_account("U1", clock)));
  });
  const bool started = result.wait_for(30s) == std::future_status::ready;
  if (!started) {
    // Let the stuck reader go, so the test ends as a failure rather than a hang.
    const int fd = ::open(state_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  starter.join();
  ASSERT_TRUE(started) << "the start hung on the FIFO";
  EXPECT_EQ(result.get(), new_paper_account_state());
  EXPECT_TRUE(logs.contains("not a regular file")) << "warning names the cause";
  EXPECT_TRUE(fs::is_regular_file(state_file()));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.path().filename().string().rfind("paper_trading_state_U1.json.corrupt-", 0) == 0 &&
        fs::is_fifo(fs::symlink_status(entry.path())))
      ++aside;
  EXPECT_EQ(aside, 1u);
}

class PaperArchiveTest : public PaperStoreTest {
 protected:
  fs::path archive_file() const { return paper_archive_path(state_file()); }
  std::size_t archive_lines(std::string_view start) const {
    auto text = files::read_all(archive_file());
    std::size_t n = 0;
    if (!text) return 0;
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t end = text->find('\n', at);
      if (std::string_view(*text).substr(at).starts_with(start)) ++n;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return n;
  }
  // `orders` cancelled limit orders, then `trades` market orders of one leg each.
  void trade(const PaperAccount& a, int orders, int trades) {
    for (int i = 0; i < orders; ++i) ASSERT_TRUE(limit(a, "ETHUSDT", "BUY", 1000 + i, 1));
    ASSERT_EQ(*rt.block_on(cancel_paper_orders(a, std::string("ETHUSDT"), std::nullopt)),
              static_cast<std::size_t>(orders));
    for (int i = 0; i < trades; ++i) {
      clock->advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(market(a, i % 3 ? "BTCUSDT" : "SOLUSDT", "BUY", 0.001, 100 + i));
    }
  }
};

// The state file keeps the newest 1,000 finished orders and trades; the rest goes to the
// archive beside it, which the history reads (trades, executed orders) still see, across a
// restart, and which loading does not read.
TEST_F(PaperArchiveTest, OldHistoryMovesToTheArchiveAndTheHistoryReadsStillSeeIt) {
  PaperAccount a = open();
  ASSERT_TRUE(limit(a, "BNBUSDT", "BUY", 1, 1));  // open: stays in the state whatever its age
  trade(a, 1100, 1300);
  const std::vector<records::MergedTrade> all = rt.block_on(get_paper_trades(a, std::nullopt));
  ASSERT_EQ(all.size(), 1300u);
  flush(a);

  auto saved = records::parse_paper_account_state(file_text());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->orders.size(), 1001u);  // the open one and the newest 1,000 cancelled
  EXPECT_EQ(saved->orders.front().symbol, "BNBUSDT");
  ASSERT_EQ(saved->trades.size(), 1000u);
  EXPECT_EQ(saved->trades.front(), all[300]);
  EXPECT_EQ(archive_lines("{\"order\":"), 100u);
  EXPECT_EQ(archive_lines("{\"trade\":"), 300u);
  struct stat st {};
  ASSERT_EQ(::stat(archive_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(rt.block_on(get_paper_trades(a, std::nullopt)), all);
  std::vector<records::MergedTrade> sol;
  for (const auto& t : all)
    if (t.symbol == "SOLUSDT") sol.push_back(t);
  EXPECT_EQ(rt.block_on(get_paper_trades(a, std::string("solusdt"))), sol);

  // A restart: the state file alone is read; the archive when the history is asked for.
  PaperAccount again = open();
  EXPECT_EQ(again->archive_file_trades, nullptr);
  EXPECT_EQ(rt.block_on(get_paper_open_orders(again, std::nullopt)).size(), 1u);
  EXPECT_EQ(rt.block_on(get_paper_trades(again, std::nullopt)), all);
}

// The archive is appended and synced before the state without those records is written, so a
// crash between the two leaves them in both: the history reads show them once, the next move
// does not append them again, and a torn last line of the archive is skipped and the next
// append starts a line of its own.
TEST_F(PaperArchiveTest, ACrashBetweenTheArchiveAndTheStateLosesNothingAndRepeatsNothing) {
  PaperAccount a = open();
  trade(a, 0, 1100);
  flush(a);
  const std::vector<records::MergedTrade> all = rt.block_on(get_paper_trades(a, std::nullopt));
  ASSERT_EQ(all.size(), 1100u);
  // As if the process died after appending the first 100 trades: the state still holds them.
  records::PaperAccountState whole = state_of(a);
  whole.trades = all;
  ASSERT_TRUE(save_paper_account_state(whole, state_file()));
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += records::paper_archive_line(whole.trades[i]);
  lines += R"({"trade":{"symbol":"BTC)";  // torn by the crash
  ASSERT_TRUE(files::write_atomic(archive_file(), lines, files::Mode::secret));

  log::Capture logs;
  PaperAccount again = open();
  EXPECT_EQ(rt.block_on(get_paper_trades(again, std::nullopt)), all);
  EXPECT_TRUE(logs.contains("1 unreadable line(s)"));
  // The next save moves the same 100 (they are in the state) and 1 more: the archive has
  // the 100 already, so only the 1 more is appended.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(market(again, "BTCUSDT", "SELL", 0.001, 99));
  flush(again);
  EXPECT_EQ(archive_lines("{\"trade\":"), 102u);  // the torn one, the 100 and 1 more
  auto archived = records::parse_paper_archive(*files::read_all(archive_file()), true);
  EXPECT_EQ(archived.unreadable_lines, 1u);
  EXPECT_EQ(archived.trades.size(), 101u);
  std::vector<records::MergedTrade> expected = all;
  expected.push_back(state_of(again).trades.back());
  EXPECT_EQ(rt.block_on(get_paper_trades(again, std::nullopt)), expected);
  EXPECT_EQ(rt.block_on(get_paper_trades(open(), std::nullopt)), expected);
}

// A reset empties the history, the archive's too; an archive beside a fresh account (its
// state file gone) is not taken for its history.
TEST_F(PaperArchiveTest, AResetOrAFreshAccountLeavesNoArchivedHistory) {
  PaperAccount a = open();
  trade(a, 0, 1050);
  flush(a);
  ASSERT_EQ(archive_lines("{\"trade\":"), 50u);
  rt.block_on(reset_paper_account(a));
  EXPECT_TRUE(rt.block_on(get_paper_trades(a, std::nullopt)).empty());
  flush(a);
  EXPECT_EQ(archive_lines("{\"trade\":"), 0u);
  EXPECT_TRUE(rt.block_on(get_paper_trades(open(), std::nullopt)).empty());

  PaperAccount b = open();
  trade(b, 0, 1010);
  flush(b);
  ASSERT_EQ(archive_lines("{\"trade\":"), 10u);
  fs::remove(state_file());
  log::Capture logs;
  EXPECT_TRUE(rt.block_on(get_paper_trades(open(), std::nullopt)).empty());
  EXPECT_TRUE(logs.contains("of an account that was not loaded moved aside"));
  EXPECT_FALSE(fs::exists(archive_file()));
}

// An account file of an older version, whose history was never moved: `orders` cancelled
// orders and `trades` trades, all in the state file.
records::PaperAccountState older_state(int orders, int trades) {
  records::PaperAccountState s = new_paper_account_state();
  for (int i = 0; i < orders; ++i) {
    records::FuturesOrder o;
    o.orderId = ++s.last_order_id;
    o.symbol = "ETHUSDT";
    o.side = "BUY";
    o.origQty = "1";
    o.executedQty = o.avgPrice = o.cumQuote = "0";
    o.price = std::to_string(1000 + i);
    o.time = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    o.status = "CANCELED";
    o.type = "LIMIT";
    o.reduceOnly = o.closePosition = false;
    o.positionSide = "BOTH";
    o.clientOrderId = "quor_paper_" + std::to_string(i);
    s.orders.push_back(o);
  }
  for (int i = 0; i < trades; ++i) {
    records::MergedTrade t;
    t.symbol = "BTCUSDT";
    t.order_id = ++s.last_order_id;
    t.side = "BUY";
    t.quantity = 0.001;
    t.price = 100 + i;
    t.quote_qty = t.quantity * t.price;
    t.commission = t.quote_qty * 0.0004;
    t.commission_asset = "USDT";
    t.time = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    t.trade_count = 1;
    t.position_side = "LONG";
    s.trades.push_back(t);
  }
  return s;
}

// Child side of the crash test: loads the account at QUORVEL_PAPER_CRASH_PATH, makes one
// change, and stops for good between the archive's append and the state's write, where the
// parent kills it.
TEST(PaperCrashChild, DISABLED_StopsBetweenTheArchiveAndTheState) {
  const char* path = std::getenv("QUORVEL_PAPER_CRASH_PATH");
  ASSERT_NE(path, nullptr);
  runtime::Runtime rt(2);
  PaperAccount account = open_paper_account("crash", path);
  account->after_archive_append = [] {
    std::printf("archived\n");
    std::fflush(stdout);
    for (;;) ::pause();
  };
  ASSERT_TRUE(rt.block_on(set_paper_leverage(account, "BTCUSDT", 20)));
  rt.block_on(flush_paper_saves(account));
  FAIL() << "the save went past the archive without stopping";
}

// A process killed between the two writes of the save that moves an older file's history: the
// records are then in both files. A fresh load shows each once, and its first save does not
// append them to the archive again (each order and trade is archived once).
TEST_F(PaperArchiveTest, AProcessKilledBetweenTheArchiveAndTheStateLeavesEveryRecordOnce) {
  // 4,000 trades to move: their lines (over a megabyte) are searched across more than one read.
  const records::PaperAccountState older = older_state(1100, 5000);
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_paper_account_state(older, state_file()));

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing::ProcessOptions options;
  options.inherit_env = true;
  options.env["QUORVEL_PAPER_CRASH_PATH"] = state_file().string();
  options.args = {"--gtest_filter=PaperCrashChild.DISABLED_StopsBetweenTheArchiveAndTheState",
                  "--gtest_also_run_disabled_tests"};
  {
    testing::ChildProcess child(self, options);
    ASSERT_TRUE(child.wait_for_output("archived", 60s)) << child.out_so_far() << child.err_so_far();
    child.send_signal(SIGKILL);
    EXPECT_EQ(child.wait(10s).term_signal, SIGKILL);
  }
  // The crash as it happens: 100 orders and 4,000 trades in the archive and still in the state.
  EXPECT_EQ(archive_lines("{\"order\":"), 100u);
  EXPECT_EQ(archive_lines("{\"trade\":"), 4000u);
  ASSERT_GT(fs::file_size(archive_file()), 1u << 20);
  ASSERT_EQ(records::parse_paper_account_state(file_text())->orders.size(), 1100u);

  PaperAccount again = open();
  EXPECT_EQ(rt.block_on(get_paper_trades(again, std::nullopt)), older.trades);
  ASSERT_TRUE(rt.block_on(set_paper_leverage(again, "ETHUSDT", 5)));
  flush(again);
  EXPECT_EQ(archive_lines("{\"order\":"), 100u);
  EXPECT_EQ(archive_lines("{\"trade\":"), 4000u);

  // Every order once across the archive and the state, in its order; every trade once.
  PaperAccount fresh = open();
  const records::PaperArchive archived = records::parse_paper_archive(*files::read_all(archive_file()), true);
  std::vector<records::FuturesOrder> orders = archived.orders;
  const records::PaperAccountState now = state_of(fresh);
  orders.insert(orders.end(), now.orders.begin(), now.orders.end());
  EXPECT_EQ(orders, older.orders);
  EXPECT_EQ(rt.block_on(get_paper_trades(fresh, std::nullopt)), older.trades);
  EXPECT_EQ(now.leverages.at("ETHUSDT"), 5u);
}

// An archive an older version doubled (a crash it did not look for): read, each record once;
// of an order found twice, its last form.
TEST_F(PaperArchiveTest, AnArchiveThatHoldsRecordsTwiceIsReadWithEachOnce) {
  const records::PaperAccountState older = older_state(3, 3);
  records::FuturesOrder filled = older.orders[1];
  filled.status = "FILLED";
  std::string text;
  for (const auto& o : older.orders) text += records::paper_archive_line(o);
  for (const auto& t : older.trades) text += records::paper_archive_line(t);
  text += records::paper_archive_line(older.trades[0]);
  text += records::paper_archive_line(older.orders[0]);
  text += records::paper_archive_line(filled);
  text += records::paper_archive_line(older.trades[2]);

  const records::PaperArchive archive = records::parse_paper_archive(text, true);
  EXPECT_EQ(archive.trades, older.trades);
  ASSERT_EQ(archive.orders.size(), 3u);
  EXPECT_EQ(archive.orders[0], older.orders[2]);
  EXPECT_EQ(archive.orders[1], older.orders[0]);
  EXPECT_EQ(archive.orders[2], filled);

  // Through the account: the history reads each trade once.
  records::PaperAccountState state = new_paper_account_state();
  state.last_order_id = older.last_order_id;
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_paper_account_state(state, state_file()));
  ASSERT_TRUE(files::write_atomic(archive_file(), text, files::Mode::secret));
  EXPECT_EQ(rt.block_on(get_paper_trades(open(), std::nullopt)), older.trades);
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
