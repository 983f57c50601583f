// The core's supervisor with a real engine and paper account, on the manual clock, against
// the exchange simulator: the cadence of the live reads pass by pass and in the running task
// (first pass at once, missed passes back to back), the live balance guard with its re-check
// at the exchange, the paper balance, the balance history point and its file, a mode switch
// during a pass, and the volume limit scaling of the settings and the engine's limits.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/links/core_engine.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/supervisor/supervisor_loop.hpp"
#include "bin/core/supervisor/volume_scaling.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/exchange_sim.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;
using trading_engine::BalanceHistory;
using trading_engine::BalancePoint;
using trading_engine::test::EngineSimTest;
using testing::SimFault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The account path also aims scripted faults at the account read; all three serve to count
// requests in the simulator's log.
constexpr const char* kAccountPath = "/fapi/v2/account";
constexpr const char* kPositionsPath = "/fapi/v2/positionRisk";
constexpr const char* kOrdersPath = "/fapi/v1/openOrders";
// The user code is part of the history file names, and one test expects
// balance_history_paper_U1.json literally, so the two must change together.
constexpr const char* kUser = "U1";

// Leaves the net position at its default, since the rules tested with these points depend on age
// and balance.
BalancePoint point(std::int64_t at, double balance) {
  BalancePoint p;
  p.time_ms = at;
  p.balance = balance;
  return p;
}

// ---- Pure rules ----------------------------------------------------------------------------

TEST(SupervisorRules, CadenceFlagsOverTheFirst21Passes) {
  // 21 is the least common multiple of 3 and 7, so these passes cover one whole cycle. A full
  // refresh falls on multiples of 7. Held positions add the multiples of 3 to the position
  // refresh, and pass 21 meets both rules.
  std::vector<std::uint64_t> full, positions_free, positions_held;
  for (std::uint64_t tick = 1; tick <= 21; ++tick) {
    const SupervisorCadence free = supervisor_cadence(tick, false);
    const SupervisorCadence held = supervisor_cadence(tick, true);
    EXPECT_EQ(free.full_refresh, held.full_refresh) << tick;
    if (free.full_refresh) full.push_back(tick);
    if (free.position_refresh) positions_free.push_back(tick);
    if (held.position_refresh) positions_held.push_back(tick);
  }
  EXPECT_EQ(full, (std::vector<std::uint64_t>{7, 14, 21}));
  EXPECT_EQ(positions_free, (std::vector<std::uint64_t>{7, 14, 21}));
  EXPECT_EQ(positions_held, (std::vector<std::uint64_t>{3, 6, 7, 9, 12, 14, 15, 18, 21}));
  const SupervisorCadence pass21 = supervisor_cadence(21, false);
  EXPECT_TRUE(pass21.full_refresh && pass21.position_refresh);
  // 9 is a multiple of 3 but not of 7, so without positions nothing is due.
  const SupervisorCadence pass9 = supervisor_cadence(9, false);
  EXPECT_FALSE(pass9.full_refresh || pass9.position_refresh);
}

// A point must pass three rules: a balance above 1, at least 25,000 ms since the newest point, and
// at least 35 % of the newest balance. The last rule applies from a newest balance of 50 upwards
// and is waived by a confirmed drop. An empty history leaves just the first rule.
TEST(SupervisorRules, HistoryPointRules) {
  const std::int64_t now = 10'000'000;
  // The percentage cases sit on the limit: 35 % of 50 is 17.5, so 17.49 stays out and 17.5 goes
  // in. 1.01 is about 2 % of 49.99 and still goes in, because a newest balance below 50 sets no
  // limit. 2999.99 is below 35 % of 10000 (3500), so it needs the confirmation.
  struct Case {
    const char* name;
    std::optional<BalancePoint> newest;
    double balance;
    bool confirmed;
    bool added;
  } cases[] = {
      {"empty history", std::nullopt, 100, false, true},
      {"balance of 1 or less", std::nullopt, 1.0, false, false},
      {"newest 24999 ms old blocks", point(now - 24'999, 100), 100, false, false},
      {"newest 25000 ms old does not", point(now - 25'000, 100), 100, false, true},
      {"newest of 49.99 never blocks", point(now - 30'000, 49.99), 1.01, false, true},
      {"newest of 50: below 35 % blocks", point(now - 30'000, 50), 17.49, false, false},
      {"newest of 50: 35 % does not", point(now - 30'000, 50), 17.5, false, true},
      {"a confirmed drop is added below 35 %", point(now - 30'000, 10000), 2999.99, true, true},
      {"a confirmed drop keeps the spacing", point(now - 24'999, 10000), 2999.99, true, false},
  };
  for (const auto& c : cases) {
    BalanceHistory history;
    if (c.newest) history.push_back(*c.newest);
    // The size is 0 or 1 here. Comparing it afterwards checks that a refused point leaves the
    // history as it was and that the return value tells the truth.
    const std::size_t before = history.size();
    EXPECT_EQ(append_supervisor_point(history, now, c.balance, 7, c.confirmed), c.added) << c.name;
    ASSERT_EQ(history.size(), before + (c.added ? 1 : 0)) << c.name;
    if (c.added) {
      EXPECT_EQ(history.back().time_ms, now) << c.name;
      EXPECT_DOUBLE_EQ(history.back().balance, c.balance) << c.name;
      EXPECT_DOUBLE_EQ(history.back().total_net_position, 7) << c.name;
    }
  }
  // A full history: the new point drops exactly the oldest.
  for (bool confirmed : {false, true}) {
    // 2880 points 30 s apart span a day, with times 0 to 86,370,000 and a newest balance of 100 +
    // 2879 = 2979. The new point is 30 s later and 3000 is well above 35 % of 2979, so it is
    // accepted whether confirmed or not, and what remains to check is the size cap.
    BalanceHistory history;
    for (std::int64_t i = 0; i < 2880; ++i) history.push_back(point(i * 30'000, 100 + i));
    const std::int64_t at = 2880 * 30'000;
    ASSERT_TRUE(append_supervisor_point(history, at, 3000, 0, confirmed));
    ASSERT_EQ(history.size(), 2880u);
    // The point at time 0 has gone, so the second one, at 30,000, is now the oldest.
    EXPECT_EQ(history.front().time_ms, 30'000);
    EXPECT_EQ(history.back().time_ms, at);
  }
}

// ETHUSDT gives (2 - 0.5) * 3000 = 4500. Its symbol carries blanks and lower case, so the lookup
// must trim it and change its case before it can match the ticker's key.
TEST(SupervisorRules, NetPositionUsesTheTickersOnly) {
  std::map<std::string, records::TickerSnapshot> tickers;
  tickers["ETHUSDT"].price = 3000;
  tickers["BTCUSDT"].price = 0;
  std::vector<records::FuturesSymbolPosition> positions(3);
  positions[0].symbol = " ethusdt ";
  positions[0].long_qty = 2;
  positions[0].short_qty = 0.5;
  positions[1].symbol = "BTCUSDT";  // price 0: adds nothing
  positions[1].long_qty = 1;
  // The entry price is set so that falling back to it for a missing market price would show up as
  // 60000 more in the sum.
  positions[1].long_entry_price = 60000;
  positions[2].symbol = "XRPUSDT";  // no ticker: adds nothing, entry price or not
  positions[2].short_qty = 10;
  positions[2].short_entry_price = 0.5;
  EXPECT_DOUBLE_EQ(supervisor_net_position(positions, tickers), 4500);
  EXPECT_DOUBLE_EQ(supervisor_net_position(positions, {}), 0);
}

// The whole text must be one finite decimal number, apart from white space around it. A parser
// that stops at the first bad character would take 40x as 40, and a general one would accept inf,
// nan or hexadecimal; all of these must give no value.
TEST(SupervisorRules, VolumeNumbers) {
  EXPECT_EQ(parse_volume_number(" 60 "), 60);
  EXPECT_EQ(parse_volume_number("\t2.5\n"), 2.5);
  EXPECT_EQ(parse_volume_number("-3"), -3);
  for (const char* bad : {"", "  ", "x", "40x", "4 0", "inf", "nan", "0x10"})
    EXPECT_FALSE(parse_volume_number(bad)) << bad;
}

// ---- The supervisor on the simulator -----------------------------------------------------------

class SupervisorTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    // The passes value positions at this price: 0.2 ETHUSDT is a net position of 600.
    sim().set_price("ETHUSDT", 3000);
  }
  void TearDown() override {
    // The task runs until this flag is cleared, so it is cleared before the base takes its parts
    // down. The state is null if the test did not call start.
    if (state) state->running->store(false);
    EngineSimTest::TearDown();
  }

  // Builds a new state and paper account, so a test can call it again for a fresh start. The
  // core's config and the engine must agree on the mode before the first pass, which is why the
  // engine's flag is set last and waited for.
  void start(bool paper, json settings = json::object()) {
    CoreStateParts p(client);
    p.clock = clock;
    p.engine = make_core_engine(engine);
    p.config.paper = paper;
    p.config.user_code = kUser;
    p.config.device_id = "AB12CD";
    p.trading_params = std::move(settings);
    // The fixture keeps this handle, so a test can change the same account that the core reads
    // through its seam.
    account = paper_trading::load_paper_account("P1", clock);
    p.paper_account = make_paper_account_seam(account);
    state = make_core_state(std::move(p));
    rt.block_on(set_paper_flag(engine, paper));  // the engine in the same mode, its history marked so
  }

  // Runs one pass directly, without the task's waiting. The tick decides which live reads are due:
  // 7 asks for all of them, 1 for none.
  SupervisorPass pass(std::uint64_t tick) { return drive(run_supervisor_pass(state, tick)); }

  // Returns a copy taken under the slot's lock. The state goes in as a parameter and not as a
  // capture: a coroutine copies its parameters into its frame, while captures stay in the lambda
  // object and are gone once that is destroyed. The other coroutine lambdas here follow the same
  // pattern.
  template <auto Member>
  SlotValue<Member> read() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<SlotValue<Member>> {
      auto slot = co_await lock_slot<Member>(*s);
      co_return *slot;
    }(state));
  }
  // Replaces the slot's whole value under its lock, so a test sets all the members it relies on.
  template <auto Member>
  void write(SlotValue<Member> value) {
    rt.block_on([](std::shared_ptr<CoreState> s, SlotValue<Member> v) -> runtime::Task<void> {
      auto slot = co_await lock_slot<Member>(*s);
      *slot = std::move(v);
    }(state, std::move(value)));
  }
  // A copy taken under the lock, so a result kept in a test does not change with later passes.
  BalanceHistory history() {
    return rt.block_on([](trading_engine::Engine e) -> runtime::Task<BalanceHistory> {
      auto held = co_await e->balance_history.lock();
      co_return held->points;
    }(engine));
  }
  // Replaces the points but not the mark of the mode they belong to. The engine must already be in
  // the mode of these points, or they would count as the other mode's history.
  void set_history(BalanceHistory h) {
    rt.block_on([](trading_engine::Engine e, BalanceHistory v) -> runtime::Task<void> {
      auto held = co_await e->balance_history.lock();
      held->points = std::move(v);
    }(engine, std::move(h)));
  }
  records::TradingEngineConfig engine_config() {
    return rt.block_on([](trading_engine::Engine e) -> runtime::Task<records::TradingEngineConfig> {
      auto held = co_await e->config.lock();
      co_return *held;
    }(engine));
  }
  // Gives the engine limits that the scaling would not produce, so that a later write can be told
  // from no write.
  void set_engine_limits(double sell, double buy) {
    rt.block_on([](trading_engine::Engine e, double s, double b) -> runtime::Task<void> {
      auto held = co_await e->config.lock();
      held->upper_volume_limit_sell = s;
      held->upper_volume_limit_buy = b;
    }(engine, sell, buy));
  }
  // As the mode commands switch: the flags first, then the engine's history of the new mode.
  static runtime::Task<void> set_mode_flags(std::shared_ptr<CoreState> s, bool paper) {
    // Both guards last until the coroutine ends. A reader of the core's config therefore cannot
    // see the new mode before the engine's flag has followed.
    auto config = co_await lock_slot<&CoreState::config>(*s);
    config->paper = paper;
    auto engine_config = co_await s->engine->engine_config().lock();
    engine_config->is_paper_trading = paper;
  }
  static runtime::Task<void> switch_mode(std::shared_ptr<CoreState> s, bool paper) {
    co_await set_mode_flags(s, paper);
    // The second step puts the points of the new mode's file in place of those in memory. Between
    // the two steps the flags name the new mode while the points are still the old one's.
    co_await s->engine->set_paper_trading_mode(paper, kUser);
  }
  // Tells which mode the points in memory belong to. This can differ from the config's flag while
  // a switch is half done.
  bool history_mark() {
    return rt.block_on([](trading_engine::Engine e) -> runtime::Task<bool> {
      auto held = co_await e->balance_history.lock();
      co_return held->paper;
    }(engine));
  }
  // Writes into the book directly, so a test can set a balance, even a negative one, without any
  // trades.
  void set_paper_balance(double balance) {
    rt.block_on([](paper_trading::PaperAccount a, double b) -> runtime::Task<void> {
      auto book = co_await a->book.lock();
      book->state.balance = b;
    }(account, balance));
  }
  static records::FuturesAccountBalanceSummary summary_of(double wallet, double margin) {
    records::FuturesAccountBalanceSummary s;
    s.total_wallet_balance = wallet;
    s.total_margin_balance = margin;
    return s;
  }
  // Counts what is in the log since it was last cleared, so a test clears the log just before the
  // pass it measures.
  std::size_t reads(const char* path) { return testing::count_requests(sim().request_log(), path); }

  static fs::path history_file(bool paper) { return *trading_engine::balance_history_path(kUser, paper); }
  // No value means that the file could not be opened. Text that is not valid JSON gives a
  // discarded value instead of an exception, which is why callers check for an array. In the file
  // a point is itself an array with the balance at index 1.
  static std::optional<json> history_file_points(bool paper) {
    std::ifstream in(history_file(paper));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

  std::shared_ptr<CoreState> state;
  paper_trading::PaperAccount account;
};

// The guard takes the account's balance as a candidate and compares it with 0.3 of the last
// accepted one. Below that it reads the account again, and what this read shows decides between
// taking the drop and keeping the old balance. The cases share one state, so the loop resets the
// last balance, the held figures, the exchange's balance and the history for each.
TEST_F(SupervisorTest, LiveBalanceGuardWithItsExchangeRecheck) {
  start(false);
  struct Case {
    const char* name;
    double last;                  // the last accepted balance before the pass
    std::optional<double> slot;   // the account figures held before the pass (wallet = margin)
    double exchange;              // the exchange's wallet balance
    // Tests the guard when its own re-check fails: the drop counts as unproven, the last accepted
    // balance stays, and the held figures are not replaced.
    bool fail_reads;              // every account read of the pass fails
    std::uint64_t tick;           // 7 reads the account first, 1 does not
    double want_balance;
    double want_last;
    double want_slot;             // the held figures' wallet balance after the pass
    // On pass 7 a drop costs two reads, the regular one and the re-check. On pass 1 the candidate
    // comes from the held figures, so the re-check is the one read.
    std::size_t want_reads;       // account reads of the pass
    const char* want_line;        // on standard output (or standard error for a failure)
    bool want_point;              // a history point was added
  } cases[] = {
      // Accepted, yet below 35 % of the newest point and not confirmed: no point.
      {"exactly 0.3 of the last is accepted", 10000, std::nullopt, 3000, false, 7, 3000, 3000, 3000, 1, nullptr,
       false},
      {"just below, confirmed by the exchange", 10000, std::nullopt, 2999.99, false, 7, 2999.99, 2999.99, 2999.99, 2,
       "🛡️ [Core] Balance drop confirmed by the exchange: 2999.99 (was 10000.00). Accepted as the new valid balance.",
       true},
      {"just below, not confirmed", 10000, 2999.99, 10000, false, 1, 10000, 10000, 10000, 1,
       "🛡️ [Core] Balance drop to 2999.99 not confirmed by the exchange (10000.00). Keeping last known valid "
       "balance 10000.00.",
       true},
      {"just below, the exchange cannot be read", 10000, 2999.99, 10000, true, 1, 10000, 10000, 2999.99, 1,
       "⚠️ [Core] Balance drop to 2999.99 could not be checked: ", true},
      {"a read with both balances at 0 is never stored", 500, 500, 0, false, 7, 500, 500, 500, 1, nullptr, false},
      {"no candidate and nothing accepted yet", 0, std::nullopt, 800, false, 1, 0, 0, 0, 0, nullptr, false},
      {"no candidate: the last accepted balance", 700, std::nullopt, 800, false, 1, 700, 700, 0, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    write<&CoreState::last_balance>(c.last);
    // Figures of zero stand for nothing held, so the pass has no candidate from them.
    write<&CoreState::balance_summary>(c.slot ? summary_of(*c.slot, *c.slot) : summary_of(0, 0));
    sim().set_futures_balance("USDT", c.exchange);
    const std::int64_t now = clock->now_ms();
    BalanceHistory start_history;
    // 30 s old, so the spacing rule does not block. Whether a point is added then depends on the
    // 35 % limit, here 3500, and on a confirmed drop: 3000 is refused, 2999.99 goes in because the
    // exchange confirmed it.
    start_history.push_back(point(now - 30'000, 10000));
    set_history(start_history);
    if (c.fail_reads) sim().script_fault(SimFault::exchange_error(-1001).on(kAccountPath).times(5));
    sim().clear_request_log();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const SupervisorPass got = pass(c.tick);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Drops what is left of the five scripted errors, which would otherwise hit the next case's
    // reads.
    sim().clear_faults();

    EXPECT_FALSE(got.config.paper) << c.name;
    EXPECT_DOUBLE_EQ(got.balance, c.want_balance) << c.name;
    EXPECT_DOUBLE_EQ(read<&CoreState::last_balance>(), c.want_last) << c.name;
    EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, c.want_slot) << c.name;
    // With failing reads the number of attempts is left open, so the count is compared for the
    // other cases only.
    if (!c.fail_reads) { EXPECT_EQ(reads(kAccountPath), c.want_reads) << c.name; }
    const std::string both = out + err;
    // Checks the three messages in both directions: the expected one must appear and the others
    // must not, on either stream.
    for (const char* line : {"Balance drop confirmed", "not confirmed by the exchange", "could not be checked"}) {
      const bool wanted = c.want_line && std::string(c.want_line).find(line) != std::string::npos;
      EXPECT_EQ(both.find(line) != std::string::npos, wanted) << c.name << "\n" << both;
    }
    if (c.want_line) {
      // A re-check that failed is reported on standard error; a drop that was confirmed or refuted
      // is reported on standard output.
      const std::string& stream = c.fail_reads ? err : out;
      EXPECT_NE(stream.find(c.want_line), std::string::npos) << c.name << "\n" << both;
    }
    const BalanceHistory after = history();
    ASSERT_EQ(after.size(), c.want_point ? 2u : 1u) << c.name;
    if (c.want_point) { EXPECT_DOUBLE_EQ(after.back().balance, c.want_balance) << c.name; }
    if (c.want_point) {
      const std::optional<json> file = history_file_points(false);
      ASSERT_TRUE(file && file->is_array() && !file->empty()) << c.name;
      // The last entry of the live file must be the same point, which shows that the pass saved
      // the history as well as extending it.
      EXPECT_DOUBLE_EQ(file->back()[1].get<double>(), c.want_balance) << c.name;
    }
    move_time(30s);
  }
}

// Runs the same 21 passes twice, without and with an open position, each time from a fresh account
// and state.
TEST_F(SupervisorTest, LiveReadsOnlyOnTheirCadencePasses) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "positions held" : "no positions");
    sim().reset_accounts();
    sim().clear_faults();
    start(false);
    if (held) {
      sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 2900);
      records::FuturesSymbolPosition eth;
      eth.symbol = "ETHUSDT";
      eth.long_qty = 0.5;
      // The slot is filled by hand because the choice of reads depends on the positions already
      // held. Pass 3 would otherwise see none, as no earlier pass reads them. The exchange has the
      // same position, so the reads keep it.
      write<&CoreState::positions>({eth});
    } else {
      // No side open: a flat symbol in the slot (the exchange lists those too) holds nothing.
      records::FuturesSymbolPosition flat;
      flat.symbol = "ETHUSDT";
      write<&CoreState::positions>({flat});
    }
    std::vector<std::uint64_t> account_passes, position_passes, order_passes;
    for (std::uint64_t tick = 1; tick <= 21; ++tick) {
      sim().clear_request_log();
      const SupervisorPass got = pass(tick);
      EXPECT_EQ(got.tick, tick);
      if (reads(kAccountPath) > 0) account_passes.push_back(tick);
      if (reads(kPositionsPath) > 0) position_passes.push_back(tick);
      if (reads(kOrdersPath) > 0) order_passes.push_back(tick);
      // Pass 21 is due by the multiple of 3 and of 7 alike, and must still read once.
      EXPECT_LE(reads(kAccountPath), 1u);
      EXPECT_LE(reads(kPositionsPath), 1u);
      EXPECT_LE(reads(kOrdersPath), 1u);
      move_time(4s);  // the interval between passes (the client's position cache lapses)
    }
    const std::vector<std::uint64_t> want_positions =
        held ? std::vector<std::uint64_t>{3, 6, 7, 9, 12, 14, 15, 18, 21} : std::vector<std::uint64_t>{7, 14, 21};
    // The account is read together with the positions, so both follow the same passes, while the
    // open orders wait for a full refresh.
    EXPECT_EQ(account_passes, want_positions);
    EXPECT_EQ(position_passes, want_positions);
    EXPECT_EQ(order_passes, (std::vector<std::uint64_t>{7, 14, 21}));
  }
}

TEST_F(SupervisorTest, WhileTheAccountStreamKeepsTheAccountPassesReadItOnlyToReconcile) {
  start(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 2900);
  binance::AccountStreamLink link;
  // A live link tells the passes that the account is kept up to date by the stream, which suspends
  // the cadence of 3 and 7.
  link.live = true;
  link.epoch = 1;
  client->account_stream_link.set(link);
  std::vector<std::uint64_t> read_passes;
  std::optional<SupervisorPass> kept_pass;
  for (std::uint64_t tick = 1; tick <= 50; ++tick) {
    sim().clear_request_log();
    SupervisorPass got = pass(tick);
    const std::size_t account = reads(kAccountPath);
    const std::size_t positions = reads(kPositionsPath);
    const std::size_t orders = reads(kOrdersPath);
    // A reconciling pass reads all three together, so a pass with one or two of them would fail
    // here.
    if (account + positions + orders > 0) {
      read_passes.push_back(tick);
      EXPECT_EQ(account, 1u) << tick;
      EXPECT_EQ(positions, 1u) << tick;
      EXPECT_EQ(orders, 1u) << tick;
    } else if (tick == 20) {
      // Pass 20 lies between the two reconciling reads, so its balance can only come from the held
      // figures and the price.
      kept_pass = std::move(got);
    }
    move_time(4s);
  }
  // Up in a connection no read covered: the grace for its own read (10 s), then the
  // supervisor reads once (pass 4, at 12 s); the next 180 s later (pass 49, at 192 s).
  EXPECT_EQ(read_passes, (std::vector<std::uint64_t>{4, 49}));
  // Between the reads the unrealized profit moves with the pass's price.
  ASSERT_TRUE(kept_pass);
  const double price = kept_pass->tickers.at("ETHUSDT").price;
  const double wallet = read<&CoreState::balance_summary>().total_wallet_balance;
  ASSERT_GT(wallet, 0);
  // The wallet plus the profit of 0.5 held from an entry of 2900: at a price of 3000 that is 50
  // above the wallet.
  EXPECT_DOUBLE_EQ(kept_pass->balance, wallet + 0.5 * (price - 2900));

  // The stream drops for good: after the grace for its reconnect, the cadence of old.
  link.live = false;
  link.epoch = 2;
  client->account_stream_link.set(link);
  read_passes.clear();
  for (std::uint64_t tick = 51; tick <= 63; ++tick) {
    sim().clear_request_log();
    pass(tick);
    // Counts the open orders because they belong to the full refresh alone. With a position held,
    // the account and positions also fall due on multiples of 3, which would blur the list.
    if (reads(kOrdersPath) > 0) read_passes.push_back(tick);
    move_time(4s);
  }
  EXPECT_EQ(read_passes, (std::vector<std::uint64_t>{56, 63}));
}

// The open position makes the passes countable from outside: passes 3 and 6 read the account, pass
// 7 reads the account and the orders.
TEST_F(SupervisorTest, TheTaskRunsAtOnceThenEvery4sAndCatchesUpMissedPasses) {
  sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 2900);
  start(false);
  records::FuturesSymbolPosition eth;
  eth.symbol = "ETHUSDT";
  eth.long_qty = 0.5;
  write<&CoreState::positions>({eth});
  sim().clear_request_log();
  const runtime::Clock::time_point t0 = clock->monotonic();
  // Idle: only the task's own wait is pending, and it waits for the given pass's tick.
  auto idle_before = [&](int pass) {
    return testing::eventually([&] {
      const auto next = clock->next_deadline();
      // Pass n is due at t0 + (n - 1) * 4 s, so before pass 3 the deadline is t0 + 8 s. One
      // sleeper alone would not prove that a pass has finished, as the task might not yet have
      // left its previous wait; the new deadline does. Waiting for this before each move also
      // keeps a time jump from falling into a running pass.
      return clock->sleepers() == 1 && next && *next == t0 + pass * kSupervisorInterval - kSupervisorInterval;
    }, 30s);
  };
  runtime::spawn(rt, run_core_supervisor(state, state->running), "core supervisor");
  ASSERT_TRUE(idle_before(2));  // pass 1 ran at once
  EXPECT_EQ(reads(kAccountPath), 0u);
  move_time(4s);
  ASSERT_TRUE(idle_before(3));
  EXPECT_EQ(reads(kAccountPath), 0u);
  move_time(4s);
  ASSERT_TRUE(idle_before(4));  // pass 3 reads the account with positions held
  EXPECT_EQ(reads(kAccountPath), 1u);
  EXPECT_EQ(reads(kOrdersPath), 0u);
  // Goes from t0 + 8 s to t0 + 20 s, which makes the passes due at 12, 16 and 20 s late or just
  // due. None is dropped: pass 6 adds the second account read, and the next deadline is t0 + 24 s.
  move_time(12s);  // passes 4, 5 and 6 back to back
  ASSERT_TRUE(idle_before(7));
  EXPECT_EQ(reads(kAccountPath), 2u);
  EXPECT_EQ(reads(kOrdersPath), 0u);
  move_time(4s);
  ASSERT_TRUE(idle_before(8));  // pass 7: everything
  EXPECT_EQ(reads(kAccountPath), 3u);
  EXPECT_EQ(reads(kOrdersPath), 1u);
  // Cleared: the task ends at its next wait and runs no further pass.
  state->running->store(false);
  move_time(4s);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 0; }));
  // Reaches t0 + 36 s. Pass 9 would have been due at 32 s and, being a multiple of 3, would have
  // read the account, so the unchanged count shows that the task has ended.
  move_time(8s);
  EXPECT_EQ(reads(kAccountPath), 3u);
}

TEST_F(SupervisorTest, PaperPassReadsThePaperAccountAndWritesTheHistoryFile) {
  start(true);
  set_paper_balance(1000);
  auto filled = rt.block_on(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.2, 3000, "LONG",
                                                                      false, std::nullopt));
  ASSERT_TRUE(filled) << filled.error();
  // A buy at 2500 lies below the price of 3000, so the order stays open and the pass has one to
  // report.
  auto order = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 2500, 0.1, std::nullopt,
                                                             std::nullopt));
  ASSERT_TRUE(order) << order.error();
  // Starts from no accepted balance, so the value checked below must come from this pass.
  write<&CoreState::last_balance>(0);
  sim().clear_request_log();

  // Pass 1 reads nothing at the exchange in live mode. In paper mode the balance, positions and
  // orders are filled in nevertheless, as they come from the paper account.
  const SupervisorPass got = pass(1);
  EXPECT_TRUE(got.config.paper);
  const auto summary = read<&CoreState::balance_summary>();
  EXPECT_GT(summary.total_wallet_balance, 0);
  // The pass's balance is the margin balance when that is above 0, otherwise the wallet balance.
  const double want = summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
  EXPECT_DOUBLE_EQ(got.balance, want);
  EXPECT_DOUBLE_EQ(read<&CoreState::last_balance>(), want);
  ASSERT_EQ(got.open_orders.size(), 1u);
  EXPECT_EQ(read<&CoreState::open_orders>().size(), 1u);
  ASSERT_EQ(got.positions.size(), 1u);
  EXPECT_DOUBLE_EQ(read<&CoreState::positions>().at(0).long_qty, 0.2);
  // No account read at the exchange in paper mode, whatever the pass.
  EXPECT_EQ(reads(kAccountPath) + reads(kPositionsPath) + reads(kOrdersPath), 0u);

  const BalanceHistory points = history();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_DOUBLE_EQ(points[0].balance, want);
  EXPECT_DOUBLE_EQ(points[0].total_net_position, 0.2 * 3000);
  EXPECT_LE(points[0].time_ms, clock->now_ms());
  const std::optional<json> file = history_file_points(true);
  ASSERT_TRUE(file && file->is_array()) << history_file(true);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_DOUBLE_EQ((*file)[0][1].get<double>(), want);
  // A paper pass must not create the live history's file.
  EXPECT_FALSE(fs::exists(history_file(false)));
  EXPECT_EQ(history_file(true).filename(), "balance_history_paper_U1.json");

  // Within 25 s no second point; after that one more.
  move_time(24s);
  (void)pass(2);
  EXPECT_EQ(history().size(), 1u);
  // Brings the gap to 25,000 ms, the first age at which the newest point no longer blocks.
  move_time(1s);
  (void)pass(3);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(history_file_points(true)->size(), 2u);
}

TEST_F(SupervisorTest, PaperBalanceOfZeroOrBelowStoresTheFiguresOnly) {
  start(true, json{{"upperVolumeLimitPerOrder", 33}});
  for (double balance : {0.0, -5.0}) {
    set_paper_balance(balance);
    // 777 and 500 differ from both paper balances, so the checks can tell what the pass replaced:
    // the figures change, the last accepted balance does not. The drop guard does not step in
    // either, or the pass would report 500.
    write<&CoreState::balance_summary>(summary_of(777, 777));
    write<&CoreState::last_balance>(500);
    const SupervisorPass got = pass(1);
    EXPECT_DOUBLE_EQ(got.balance, balance);
    EXPECT_DOUBLE_EQ(read<&CoreState::balance_summary>().total_wallet_balance, balance);
    EXPECT_DOUBLE_EQ(read<&CoreState::last_balance>(), 500);
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(fs::exists(history_file(true)));
    EXPECT_EQ(read<&CoreState::trading_params>(), (json{{"upperVolumeLimitPerOrder", 33}}));  // not scaled
    move_time(30s);
  }
}

TEST_F(SupervisorTest, AModeSwitchDuringAPassCountsFromTheNextPass) {
  start(false);
  sim().set_futures_balance("USDT", 2000);
  set_paper_balance(1000);
  // With no accepted balance to compare with, the 2000 is taken without a re-check, which keeps
  // the account reads at one.
  write<&CoreState::last_balance>(0);
  // The pass's ticker read is held at the exchange while the mode switches to paper.
  sim().script_fault(SimFault::delayed(1500ms).on("/fapi/v1/ticker/24hr"));
  std::optional<SupervisorPass> first;
  std::thread runner([&] { first = rt.block_on(run_supervisor_pass(state, 7)); });
  // The switch must wait until the request has reached the exchange. Made earlier, it could come
  // before the pass has taken its mode, and the pass would run as paper.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : sim().requests())
      if (r.path == "/fapi/v1/ticker/24hr") return true;
    return false;
  }, 10s));
  rt.block_on(switch_mode(state, true));
  // The thread writes the result, so it is read only after the join.
  runner.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->config.paper);
  EXPECT_DOUBLE_EQ(first->balance, 2000);  // the exchange's account
  EXPECT_EQ(reads(kAccountPath), 1u);
  // Its balance is the live account's, and the history is no longer the live one's: no point.
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(fs::exists(history_file(false)));
  EXPECT_FALSE(fs::exists(history_file(true)));
  // Scaled with the live default (50): 2000 gives a ceiling of 200, delta 100, 150.
  const json settings = read<&CoreState::trading_params>();
  EXPECT_EQ(settings.value("upperVolumeLimitPerOrder", 0.0), 150) << settings.dump();

  move_time(30s);
  sim().clear_request_log();
  // This pass takes its mode anew and sees paper, so its balance belongs to the history now in
  // memory and the paper file is written.
  const SupervisorPass second = pass(8);
  EXPECT_TRUE(second.config.paper);
  EXPECT_DOUBLE_EQ(second.balance, 1000);
  EXPECT_EQ(reads(kAccountPath), 0u);
  EXPECT_TRUE(fs::exists(history_file(true)));
}

// The mode switches to paper while the pass's balance read is at the exchange: the switch
// brings in the paper history, and the pass's live balance joins neither it nor the live
// history's file.
TEST_F(SupervisorTest, AModeSwitchDuringTheBalanceReadKeepsEachHistoryToItsMode) {
  start(false);
  sim().set_futures_balance("USDT", 2000);
  // 2000 is no drop from 1900, so the delayed read stays the only account read of the pass.
  write<&CoreState::last_balance>(1900);
  const std::int64_t now = clock->now_ms();
  BalanceHistory live;
  // Both newest points are 60 s old and 2000 is above 35 % of either, so neither spacing nor size
  // would refuse the pass's point. Only the change of mode can keep it out.
  live.push_back(point(now - 60'000, 1900));
  BalanceHistory paper;
  paper.push_back(point(now - 60'000, 900));
  ASSERT_TRUE(trading_engine::save_balance_history(kUser, live, false));
  ASSERT_TRUE(trading_engine::save_balance_history(kUser, paper, true));
  set_history(live);
  const std::optional<json> live_file = history_file_points(false);
  const std::optional<json> paper_file = history_file_points(true);
  ASSERT_TRUE(live_file && paper_file);

  sim().script_fault(SimFault::delayed(1500ms).on(kAccountPath));
  std::optional<SupervisorPass> got;
  // A jthread joins when it is destroyed, so a failed ASSERT can leave the test early without
  // ending the program. It is declared after the result it writes and is therefore destroyed
  // before it.
  std::jthread runner([&] { got = rt.block_on(run_supervisor_pass(state, 7)); });
  ASSERT_TRUE(testing::eventually([&] { return sim().request_count(kAccountPath) >= 1; }, 10s));
  rt.block_on(switch_mode(state, true));
  runner.join();
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->balance, 2000);  // the exchange's balance, read for the live pass
  // The whole history is compared, so one extra point, or a leftover live one, would fail here.
  EXPECT_EQ(history(), paper);
  EXPECT_EQ(history_file_points(false), live_file);
  EXPECT_EQ(history_file_points(true), paper_file);
}

// A switch to paper has set the mode but not yet put the paper history in: the live points
// are still in memory. A point measured for paper then (by the supervisor's pass or by the
// engine's cycle) joins neither the live points nor, with them, the paper file; a point
// measured for live before the switch still joins the live history and its file. Then the
// switch puts the paper history in as its file holds it, and the next paper point joins it.
TEST_F(SupervisorTest, APointRecordedWhileASwitchIsHalfDoneStaysWithItsMode) {
  start(false);
  trade_guard::set_cache_user_id(kUser);  // the engine's own appends save the cache user's file
  set_paper_balance(1000);
  struct Case {
    const char* name;
    bool supervisor;  // the paper point comes from a supervisor pass, else from the engine's append
  } cases[] = {{"the supervisor's pass", true}, {"the engine's cycle", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended in paper mode, so both steps are run back to live before the live
    // points go in.
    rt.block_on(switch_mode(state, false));
    const std::int64_t now = clock->now_ms();
    BalanceHistory live;
    // The newest points are old enough for the spacing, and 1000 is above 35 % of 1900 (665). A
    // refusal of the paper point below is therefore due to its mode alone.
    live.push_back(point(now - 90'000, 1800));
    live.push_back(point(now - 60'000, 1900));
    BalanceHistory paper;
    paper.push_back(point(now - 60'000, 900));
    ASSERT_TRUE(trading_engine::save_balance_history(kUser, live, false));
    ASSERT_TRUE(trading_engine::save_balance_history(kUser, paper, true));
    set_history(live);
    const std::optional<json> paper_file = history_file_points(true);
    ASSERT_TRUE(paper_file);

    rt.block_on(set_mode_flags(state, true));  // the switch's first step only
    if (c.supervisor) {
      const SupervisorPass got = pass(7);
      EXPECT_TRUE(got.config.paper);
      EXPECT_DOUBLE_EQ(got.balance, 1000);
    } else {
      // The last argument is the mode the point was measured in. It is paper while the points in
      // memory are still marked live, so the append must refuse.
      EXPECT_FALSE(drive(trading_engine::record_balance_point(engine, now, 1000, 0, true)));
    }
    EXPECT_EQ(history(), live);
    EXPECT_EQ(history_file_points(true), paper_file);
    EXPECT_EQ(history_file_points(false), json::parse(trading_engine::serialize_balance_history(live)));

    // A live cycle that measured before the switch: its point is the live history's.
    EXPECT_TRUE(drive(trading_engine::record_balance_point(engine, now, 1950, 7, false)));
    BalanceHistory live_after = live;
    live_after.push_back(BalancePoint{now, 1950, 7});
    EXPECT_EQ(history(), live_after);
    EXPECT_EQ(history_file_points(false), json::parse(trading_engine::serialize_balance_history(live_after)));
    EXPECT_EQ(history_file_points(true), paper_file);

    rt.block_on(state->engine->set_paper_trading_mode(true, kUser));  // the second step
    // The points come back as the paper file holds them, without the live point just added and
    // without the one refused before.
    EXPECT_EQ(history(), paper);
    EXPECT_TRUE(history_mark());
    EXPECT_EQ(history_file_points(true), paper_file);

    move_time(30s);
    (void)pass(8);
    const BalanceHistory after = history();
    ASSERT_EQ(after.size(), 2u);
    // The paper history goes on from its own earlier point, so the refused point has left no gap
    // or duplicate behind.
    EXPECT_EQ(after.front(), paper.front());
    EXPECT_DOUBLE_EQ(after.back().balance, 1000);
    EXPECT_EQ(history_file_points(true), json::parse(trading_engine::serialize_balance_history(after)));
    EXPECT_EQ(history_file_points(false), json::parse(trading_engine::serialize_balance_history(live_after)));
    move_time(30s);
  }
}

// ---- Volume limit scaling --------------------------------------------------------------------

TEST_F(SupervisorTest, VolumeLimitScaling) {
  start(false);
  // 1234.56 is rounded down to 1200. The reference balance is ten times the base maximum, 1000,
  // and a tenth of the difference is the delta: (1200 - 1000) / 10 = 20. Added to the base of 50
  // this gives 70, under the ceiling of 1200 / 10 = 120.
  const json worked = {{"upperVolumeLimitPerOrder", 70.0}, {"upperVolumeLimitPerBuyOrder", 70.0},
                       {"volumeBaseSell", 50.0},           {"volumeBaseBuy", 50.0},
                       {"volumeBaseMax", 100.0},           {"volumeBaseMin", 15.0},
                       {"volumeRefBalance", 1000.0}};
  // With balance 50, rounding gives 100, the delta is -90 and 50 - 90 would be negative, so the
  // result is 5. A base of 200 gives 110 there and is cut to the ceiling of 10. A text of 60/200
  // sets base and maximum: the reference becomes 2000, the base minimum 30, and a balance of 3000
  // gives 60 + 100 = 160. With one or three parts the text is ignored, while 40/x still supplies
  // the 40.
  struct Case {
    const char* name;
    json settings;
    double balance;
    // Chooses the default base, 80 for paper and 50 for live. It is passed to the scaling
    // directly, so the state itself stays live for all cases.
    bool paper;
    std::optional<double> sell, buy;  // none: nothing written
    json want_members;                // members the run must have written (or kept)
    const char* line;
  } cases[] = {
      {"worked example", json::object(), 1234.56, false, 70, 70, worked,
       "📈 [Core] In-Memory Volume Limit Scaled: balance=1234.56 (tbRound=1200), SPO=70.00, BPO=70.00 "
       "(Base: 50/100, 50/100, delta=20)"},
      {"worked example again: the same limits", worked, 1234.56, false, std::nullopt, std::nullopt, worked, nullptr},
      {"balance 50", json::object(), 50, false, 5, 5, json{{"volumeRefBalance", 1000.0}},
       "📈 [Core] In-Memory Volume Limit Scaled: balance=50.00 (tbRound=100), SPO=5.00, BPO=5.00 "
       "(Base: 50/100, 50/100, delta=-90)"},
      {"balance 0.01", json{{"upperVolumeLimitPerOrder", 8}, {"volumeBaseSell", 200}}, 0.01, false, 10, 5,
       json::object(), "balance=0.01 (tbRound=100), SPO=10.00, BPO=5.00"},
      {"balance 199.99", json::object(), 199.99, false, 5, 5, json::object(), "(tbRound=100)"},
      {"balance 200", json{{"volumeBaseSell", 100}, {"volumeBaseBuy", 100}}, 200, false, 20, 20, json::object(),
       "balance=200.00 (tbRound=200), SPO=20.00, BPO=20.00 (Base: 100/100, 100/100, delta=-80)"},
      {"SPO with blanks", json{{"SPO", " 60 / 200 "}}, 3000, false, 160, 150,
       json{{"volumeBaseSell", 60.0}, {"volumeBaseMax", 200.0}, {"volumeBaseMin", 30.0}, {"volumeRefBalance", 2000.0}},
       "SPO=160.00, BPO=150.00 (Base: 60/200, 50/200, delta=100)"},
      {"SPO with three parts", json{{"SPO", "60/200/300"}}, 3000, false, 250, 250, json{{"volumeBaseMax", 100.0}},
       "(Base: 50/100, 50/100, delta=200)"},
      {"SPO with one part", json{{"SPO", "60"}}, 3000, false, 250, 250, json{{"volumeBaseMax", 100.0}},
       "(Base: 50/100, 50/100, delta=200)"},
      {"BPO 40/x", json{{"BPO", "40/x"}}, 1234.56, false, 70, 60, json{{"volumeBaseBuy", 40.0}},
       "SPO=70.00, BPO=60.00 (Base: 50/100, 40/100, delta=20)"},
      {"BPO with a bad first part", json{{"BPO", "x/40"}}, 1234.56, false, 70, 70,
       json{{"volumeBaseBuy", 50.0}, {"BPO", "x/40"}}, "SPO=70.00, BPO=70.00 (Base: 50/100, 50/100, delta=20)"},
      {"paper default 80", json::object(), 1234.56, true, 100, 100,
       json{{"volumeBaseSell", 80.0}, {"volumeBaseBuy", 80.0}},
       "SPO=100.00, BPO=100.00 (Base: 80/100, 80/100, delta=20)"},
      {"base minimum above the base maximum: the ceiling", json{{"volumeBaseMin", 500}}, 1234.56, false, 120, 120,
       json{{"volumeBaseMin", 500.0}}, "SPO=120.00, BPO=120.00"},
      {"settings that are not an object", json::array({1, 2}), 1234.56, false, std::nullopt, std::nullopt,
       json::object(), nullptr},
      {"an infinite balance", json::object(), HUGE_VAL, false, std::nullopt, std::nullopt, json::object(), nullptr},
  };
  for (const auto& c : cases) {
    write<&CoreState::trading_params>(c.settings);
    set_engine_limits(11, 22);  // differs from every result: only a write changes it
    ::testing::internal::CaptureStdout();
    rt.block_on(scale_volume_limits(state, c.balance, c.paper));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const json after = read<&CoreState::trading_params>();
    const records::TradingEngineConfig config = engine_config();
    // Nothing written means settings, engine limits and output are all untouched. For the repeated
    // worked example this also shows that the comparison is made with the settings: the engine's
    // 11 and 22 differ from 70 and still stay.
    if (!c.sell) {
      EXPECT_EQ(after, c.settings) << c.name;
      EXPECT_EQ(config.upper_volume_limit_sell, 11) << c.name;
      EXPECT_EQ(config.upper_volume_limit_buy, 22) << c.name;
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    // The default of -1 is no possible result, so a missing member fails instead of passing by
    // chance.
    EXPECT_EQ(after.value("upperVolumeLimitPerOrder", -1.0), *c.sell) << c.name << " " << after.dump();
    EXPECT_EQ(after.value("upperVolumeLimitPerBuyOrder", -1.0), *c.buy) << c.name << " " << after.dump();
    // Whatever the settings held before, a write leaves all five base numbers in them, so the next
    // run starts from stored values and not from defaults.
    for (const char* key : {"volumeBaseSell", "volumeBaseBuy", "volumeBaseMax", "volumeBaseMin", "volumeRefBalance"})
      EXPECT_TRUE(after.contains(key) && after[key].is_number()) << c.name << " " << key;
    for (const auto& [key, value] : c.want_members.items()) EXPECT_EQ(after[key], value) << c.name << " " << key;
    EXPECT_EQ(config.upper_volume_limit_sell, *c.sell) << c.name;
    EXPECT_EQ(config.upper_volume_limit_buy, *c.buy) << c.name;
    ASSERT_TRUE(c.line) << c.name;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    // One change gives one line, even though the sell and the buy limit are both written.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << "\n" << out;
  }
  // The worked example's line, byte for byte.
  write<&CoreState::trading_params>(json::object());
  ::testing::internal::CaptureStdout();
  rt.block_on(scale_volume_limits(state, 1234.56, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "📈 [Core] In-Memory Volume Limit Scaled: balance=1234.56 (tbRound=1200), SPO=70.00, BPO=70.00 "
            "(Base: 50/100, 50/100, delta=20)\n");
  // Compares the whole object, so a member written beyond the expected ones would fail here.
  EXPECT_EQ(read<&CoreState::trading_params>(), worked);
}

}  // namespace
}  // namespace quorvel::core
