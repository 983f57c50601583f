// The history commands of the trading family through the real dispatcher, against the
// exchange simulator over TLS, on a manual clock moved deadline by deadline: the filled-order
// history's paging (1000-order pages, the 20-page cap), orders since a point per symbol, the
// single order, the trade list, merged trades (the 28-day cut, a failed page failing the
// command), the bulk statistics (their tables, the weight pauses, bans met in the loop, two
// bulk calls at once), traded symbol discovery and the traded symbols of one market.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/trading_history_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "binance/transport/rate_gate.hpp"
#include "credential_manager.hpp"
#include "desktop_shell_double.hpp"
#include "order_manager/ban_state.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace desktop_trading_history_test {

using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::SimFault;
using quorvel::testing::SimMarket;
using quorvel::testing::SimOrder;
using quorvel::testing::SimTrade;
using namespace std::chrono_literals;

// The simulator is built with this pair and SetUp stores the same pair for user U1, so both ends
// of a signed call hold the same strings. Change one side and the other must follow.
constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
// 24 * 60 * 60 * 1000 ms. The tests place fills and income a number of days back from now() with
// it.
constexpr std::int64_t kDayMs = 86'400'000;

// The value of one query parameter as sent (raw, not decoded); none when absent.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
  // Walks the query pair by pair. In "symbol=BTCUSDT&limit=5" the first pair ends at 14, the next
  // starts at 15. The first pair with the key wins, so a repeated parameter answers with its
  // earliest value.
  std::size_t at = 0;
  // The comparison takes in at == size, which gives an empty query or one ending in "&" a last
  // empty pair that matches nothing. After the last pair at is size + 1 and the loop ends.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    // rfind with position 0 tests the start of the pair and nowhere else, and the "=" closes the
    // key: asking for "order" does not match "orderId=7".
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// Fixture of every test here. The simulator is shared by the whole suite, while the clock, shell,
// client and application state are new for each test. A test fills the simulator through sim(),
// add_order and add_fill, then runs a command with ok or refused. Those go through call, which
// starts the command and drives the manual clock until the answer is in. Commands sleep on that
// clock, so one that is started but not driven stays at its first sleep.
class TradingHistoryTest : public quorvel::testing::SecretHome {
 protected:
  // One simulator serves all tests of the suite; SetUp resets it, so no test depends on what an
  // earlier one left there.
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(quorvel::testing::ExchangeSimOptions(), kApiKey, kSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  // Order matters: the base prepares its part first, the state is built on a finished client, and
  // the shell and executor are in place before a command can start.
  void SetUp() override {
    SecretHome::SetUp();
    // The simulator takes the manual clock's time as its own. drive later moves the two together;
    // set apart, they would disagree about the timestamps of signed requests.
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    // Created on the fixture's runtime; the ASSERT comes before http.value() because a failed
    // creation has no client to hand over.
    auto http = net::HttpClient::create(rt_.executor());
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);
    // Waits until the client has the shell, so an event raised by the first command already has
    // somewhere to go.
    rt_.block_on(client_->set_app_handle(shell_));
    set_command_executor(rt_.executor());
    trading::register_trading_history_commands();
    // Keys are saved under U1 and no other name. The tests use NOBODY as the user without a key
    // file, and store the unnamed credentials themselves where a call gives no user.
    ASSERT_TRUE(credential_manager::save_user_credentials("U1", kApiKey, kSecret));
  }

  // Shortcut to the suite's simulator; valid between SetUpTestSuite and TearDownTestSuite, while
  // suite_ is set.
  static ExchangeSim& sim() { return suite_->sim; }

  // Starts one call as the main window's page makes it.
  std::shared_ptr<testing::PendingAnswer> start(std::string name, json args) {
    // Returns before the command has answered. A test can therefore start several calls and pass
    // them all to one drive, which is how the tests with overlapping calls get their overlap.
    auto answer = std::make_shared<testing::PendingAnswer>();
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), answer->channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    return answer;
  }

  // Moves the clock (and the exchange's with it) to each next deadline until every answer
  // is in; each sleep's length is kept in pauses_ and shown to `on_sleep` first.
  void drive(const std::vector<std::shared_ptr<testing::PendingAnswer>>& answers,
             const std::function<void(std::chrono::milliseconds)>& on_sleep = {}) {
    // A limit in real time, since the manual clock stands still when a command hangs and could not
    // end the loop.
    const auto real_limit = std::chrono::steady_clock::now() + 240s;
    auto all_in = [&] {
      return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->answered_now(); });
    };
    while (!all_in()) {
      // ASSERT leaves this function and not its caller. call then finds no answer within its own
      // wait and returns a failure, so a hung command ends as a failed test.
      ASSERT_LT(std::chrono::steady_clock::now(), real_limit) << "no answer";
      if (auto next = clock_->next_deadline(); next && clock_->sleepers() > 0) {
        // A deadline that has already passed gives a step of zero instead of a negative one, so
        // the clock is not asked to go backwards.
        const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(*next - clock_->monotonic(), runtime::Clock::duration::zero()));
        pauses_.push_back(step);
        // Runs while the command is still asleep and before any time has moved. A test can record
        // a ban or drop a fault here, and the command meets the change when it wakes.
        if (on_sleep) on_sleep(step);
        // The exchange's time moves before the clock, because advance wakes the sleeper and its
        // next request may leave at once with the new time.
        sim().set_time(clock_->now_ms() + step.count());
        clock_->advance(step);
      } else {
        // A real sleep, short enough to notice the next deadline quickly without spinning while
        // the runtime's threads work.
        std::this_thread::sleep_for(200us);  // a request on its way: nothing to move yet
      }
    }
  }

  // Runs one command to its end and hands back its result untouched, success or failure. ok and
  // refused build on it; tests use it directly when they need on_sleep together with the failure.
  Result<json> call(std::string name, json args = json::object(),
                    const std::function<void(std::chrono::milliseconds)>& on_sleep = {}) {
    auto answer = start(std::move(name), std::move(args));
    drive({answer}, on_sleep);
    // After a normal drive the answer is already in, so this second is spent in full when drive
    // gave up.
    std::optional<Result<json>> r = answer->wait(1s);
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  // For calls that must succeed. A failure is recorded and a null json comes back, so the test
  // goes on and its later checks fail too instead of the program stopping.
  json ok(std::string name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // The mirror of ok: returns the error text, or an empty string when the command wrongly
  // succeeded. An empty string also fails the prefix checks made with rfind(..., 0) == 0.
  std::string refused(std::string name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  // Matches the path exactly; the query is kept apart in the record. The order of the simulator's
  // log is preserved, so index 0 is the earliest request since the last clear_requests.
  std::vector<quorvel::testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<quorvel::testing::RecordedRequest> out;
    for (auto& r : sim().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // Adds a one-unit order at price 100 and returns its id. The market defaults to futures, so a
  // spot order must name its market.
  std::int64_t add_order(const std::string& symbol, const std::string& status, std::int64_t time,
                         const std::string& side = "BUY", SimMarket market = SimMarket::futures) {
    SimOrder o;
    o.market = market;
    o.symbol = symbol;
    o.side = side;
    o.status = status;
    o.price = 100;
    o.orig_qty = 1;
    // NEW and CANCELED get no executed quantity, every other status gets 1, EXPIRED included. An
    // expired order thus looks executed by quantity, and a filled-order list has to leave it out
    // by its status.
    o.executed_qty = status == "NEW" || status == "CANCELED" ? 0 : 1;
    o.cum_quote = o.executed_qty * 100;
    o.time = time;
    return sim().add_order(o);
  }

  // Adds a fill by itself, with no order behind it; fills with the same order_id are what the
  // merged list and the statistics group. Buys and sells differ by side, the quantity stays
  // positive.
  void add_fill(const std::string& symbol, std::int64_t order_id, const std::string& side, double qty, double price,
                std::int64_t time, SimMarket market = SimMarket::futures) {
    SimTrade t;
    t.market = market;
    t.symbol = symbol;
    t.order_id = order_id;
    t.side = side;
    t.qty = qty;
    t.price = price;
    t.time = time;
    sim().add_trade(t);
  }

  // Records a ban as the order manager sees it, without any exchange answer. It waits for the
  // manager's lock on the test thread, the same one that moves the clock, so a command sleeping
  // with that lock held would block here for good.
  void ban_in_order_manager(std::int64_t until_ms) {
    auto m = rt_.block_on(state_->order_manager->lock());
    order_manager::record_ban_until(*m, until_ms);
  }

  // Manual time, which stands still between drives. Two reads without a command in between are
  // equal, so expectations can be computed from it exactly.
  std::int64_t now() const { return clock_->now_ms(); }

  // Counts the shell's recorded events under its mutex, as commands work on the runtime's threads
  // while the test thread counts.
  std::size_t events_named(const std::string& name) {
    std::lock_guard lock(shell_->mutex);
    return static_cast<std::size_t>(std::count_if(shell_->events.begin(), shell_->events.end(),
                                                  [&](const auto& e) { return e.first == name; }));
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  // Declared before the client and the state so that it is destroyed after them: members go in
  // reverse order, and both were built on this runtime's executor.
  runtime::Runtime rt_{2};
  // Starts at the machine's local time and from then on moves by drive alone.
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(quorvel::testing::local_now_ms());
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  std::shared_ptr<AppState> state_;
  // Lengths of all sleeps in the order met. It grows over the calls of one test until the test
  // clears it.
  std::vector<std::chrono::milliseconds> pauses_;
};

// ---- filled-order history ---------------------------------------------------------------------

TEST_F(TradingHistoryTest, FilledOrderHistoryAnswersFilledOnesNewestFirstWithinTheLimit) {
  // An hour back, which leaves every order added below in the past. The small offsets give each
  // one its own time, so "newest first" has a single right order.
  const std::int64_t t = now() - 3'600'000;
  add_order("BTCUSDT", "FILLED", t + 1);
  add_order("BTCUSDT", "CANCELED", t + 2);
  const std::int64_t partial = add_order("BTCUSDT", "PARTIALLY_FILLED", t + 3);
  add_order("BTCUSDT", "EXPIRED", t + 4);
  // With these six, BTCUSDT has eight orders that count: seven FILLED and one PARTIALLY_FILLED.
  // The cancelled, the expired and the ETHUSDT order must not be counted.
  for (int i = 0; i < 6; ++i) add_order("BTCUSDT", "FILLED", t + 10 + i);
  add_order("ETHUSDT", "FILLED", t + 20);

  // No limit means 5, since eight orders are there to take; 0 is raised to 1; 1000 leaves room for
  // all eight.
  struct Case {
    json limit;
    std::size_t count;
  } cases[] = {{nullptr, 5}, {0, 1}, {1000, 8}};
  for (const Case& c : cases) {
    // The symbol goes in with blanks and in lower case: the command has to trim and upper-case it
    // before asking.
    const json list = ok("get_filled_order_history", {{"userCode", "U1"}, {"symbol", " btcusdt "}, {"limit", c.limit}});
    ASSERT_EQ(list.size(), c.count) << c.limit;
    // Written as i + 1 < size because size - 1 would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_GE(list[i]["time"], list[i + 1]["time"]);
    for (const json& o : list) {
      EXPECT_EQ(o["symbol"], "BTCUSDT");
      EXPECT_TRUE(o["status"] == "FILLED" || o["status"] == "PARTIALLY_FILLED") << o;
    }
  }
  // The partial order is the seventh newest, behind the six at t + 10 to t + 15, so the default
  // five would not show it. The full list is needed to prove that partial fills belong to the
  // answer.
  const json all = ok("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"limit", 1000}});
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const json& o) { return o["orderId"] == partial; }));
}

TEST_F(TradingHistoryTest, FilledOrderHistoryPagesByThousandAndStopsAtTwentyPages) {
  const std::int64_t t = now() - 20 * 3'600'000;
  // Five filled orders behind 1500 cancelled ones: the second page reaches them.
  for (int i = 0; i < 5; ++i) add_order("BTCUSDT", "FILLED", t + i);
  // These lie at t + 1000 to t + 2499. The first page takes the newest 1000, down to t + 1500, so
  // the second has to end at t + 1499; it holds the other 500 and the five filled ones.
  for (int i = 0; i < 1500; ++i) add_order("BTCUSDT", "CANCELED", t + 1000 + i);
  // Counting starts here, so the page numbers below belong to this one command.
  sim().rest_server().clear_requests();
  json list = ok("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(list.size(), 5u);
  auto pages = requests_to("/fapi/v1/allOrders");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(query_value(pages[0].query, "limit"), "1000");
  // The newest page is asked without an end time; the end comes from what the page before
  // returned.
  EXPECT_EQ(query_value(pages[0].query, "endTime"), std::nullopt);
  // The second page ends 1 ms before the oldest order of the first.
  EXPECT_EQ(query_value(pages[1].query, "endTime"), std::to_string(t + 1000 + 500 - 1));

  // A filled order behind 20 full pages of cancelled ones is never reached.
  sim().reset_accounts();
  add_order("ETHUSDT", "FILLED", t - 1);
  // Exactly 20 pages of 1000, from t to t + 19,999. The filled order at t - 1 would be the first
  // entry of a 21st page, which the cap does not allow.
  for (int i = 0; i < 20'000; ++i) add_order("ETHUSDT", "CANCELED", t + i);
  sim().rest_server().clear_requests();
  list = ok("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "ETHUSDT"}, {"limit", 10}});
  // Reaching the cap is a normal end with an empty list, not an error.
  EXPECT_EQ(list, json::array());
  EXPECT_EQ(requests_to("/fapi/v1/allOrders").size(), 20u);

  // Spot pages are 500 long.
  sim().rest_server().clear_requests();
  ok("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"marketType", "spot"}});
  pages = requests_to("/api/v3/allOrders");
  // The spot account holds no orders, so the first page comes back short and ends the walk after
  // one request.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(query_value(pages[0].query, "limit"), "500");
}

TEST_F(TradingHistoryTest, FilledOrderHistoryRefusals) {
  // A failed page is the command's failure, with its prefix.
  sim().script_fault(SimFault::exchange_error(-2015).on("/fapi/v1/allOrders"));
  std::string error = refused("get_filled_order_history", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(error.rfind("Failed to get filled order history: API request failed (401 Unauthorized): {\"code\":-2015", 0),
            0u)
      << error;
  // Without a fault in the way the user lookup decides. This command has its own text for missing
  // keys; the plain order history below words it differently, so each is checked separately.
  EXPECT_EQ(refused("get_filled_order_history", {{"userCode", "NOBODY"}, {"symbol", "BTCUSDT"}}),
            "API credentials not found. Please set your API keys first.");
  // A named user without a file of their own is refused, the stored file there or not; the
  // stored file serves a call that names no user.
  EXPECT_EQ(refused("get_futures_order_history", {{"userCode", "NOBODY"}, {"symbol", "BTCUSDT"}}),
            "no exchange keys saved for NOBODY");
  // From here the unnamed credentials exist. NOBODY must still be refused, or a mistyped user
  // would silently read another account's orders.
  ASSERT_TRUE(credential_manager::save_credentials(kApiKey, kSecret));
  add_order("BTCUSDT", "FILLED", now() - 1000);
  EXPECT_EQ(refused("get_futures_order_history", {{"userCode", "NOBODY"}, {"symbol", "BTCUSDT"}}),
            "no exchange keys saved for NOBODY");
  EXPECT_EQ(ok("get_futures_order_history", {{"symbol", "BTCUSDT"}}).size(), 1u);

  // During a ban: refused before any key file is read or request made.
  ban_in_order_manager(now() + 61'000);
  // The user below has no keys. Getting the ban's text and not the one about credentials shows
  // that the ban is checked first, and 61,000 ms reads as 1 minute 1 second.
  sim().rest_server().clear_requests();
  EXPECT_EQ(refused("get_filled_order_history", {{"userCode", "NOBODY"}, {"symbol", "BTCUSDT"}}),
            "API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin.");
  EXPECT_TRUE(sim().requests().empty());
}

// ---- orders since a start time ------------------------------------------------------------------

TEST_F(TradingHistoryTest, OrdersSinceChooseTheirFormPerSymbolAndStampEachRequestWhenSent) {
  // BTCUSDT gets two orders and ETHUSDT one, so three is the full count when the symbols are read
  // without losses.
  const std::int64_t t = now() - 3'600'000;
  const std::int64_t btc_first = add_order("BTCUSDT", "NEW", t);
  add_order("BTCUSDT", "FILLED", t + 1);
  add_order("ETHUSDT", "CANCELED", t + 2);
  sim().rest_server().clear_requests();

  // Gives all three forms at once: a common start, a start for ETHUSDT and an order id for
  // BTCUSDT. The requests below show which one wins for each symbol.
  json args = {{"userCode", "U1"},
               {"startTime", t - 5},
               {"symbols", {"BTCUSDT", "ETHUSDT", "BTCUSDT&limit=5"}},
               {"assetStartTimes", {{"ETHUSDT", t}}},
               {"assetOrderIds", {{"BTCUSDT", btc_first}}}};
  // The exchange does not know the third symbol: it adds nothing, the others are answered.
  EXPECT_EQ(ok("get_futures_all_orders_with_start_time", args).size(), 3u);

  // One request per symbol, in the order of the list, so the indexes below follow "symbols".
  const auto sent = requests_to("/fapi/v1/allOrders");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(query_value(sent[0].query, "orderId"), std::to_string(btc_first));
  // The order-id map decides alone: ETHUSDT is read plain, neither map nor startTime used.
  EXPECT_EQ(query_value(sent[1].query, "orderId"), std::nullopt);
  // Absent although ETHUSDT has its own start and the call a common one: an order-id map switches
  // both off, even for symbols it does not name.
  EXPECT_EQ(query_value(sent[1].query, "startTime"), std::nullopt);
  EXPECT_EQ(query_value(sent[1].query, "limit"), "100");
  // A symbol holding "&" stays one value: it adds no parameter.
  EXPECT_EQ(query_value(sent[2].query, "symbol"), "BTCUSDT%26limit%3D5");
  EXPECT_EQ(query_value(sent[2].query, "limit"), "100");
  // Each request carries the time it was sent: 100 ms apart at least.
  const std::int64_t ts0 = std::stoll(*query_value(sent[0].query, "timestamp"));
  const std::int64_t ts1 = std::stoll(*query_value(sent[1].query, "timestamp"));
  // The manual clock moves between the two requests because the command sleeps there. One
  // timestamp taken for the whole walk would give a difference of 0.
  EXPECT_GE(ts1 - ts0, 100);

  // Without it: every status, symbol after symbol.
  args["symbols"] = {"BTCUSDT", "ETHUSDT"};
  const json list = ok("get_futures_all_orders_with_start_time", args);
  ASSERT_EQ(list.size(), 3u) << list;
  // The order the id names is itself part of the answer, and being NEW it also shows that no
  // status is filtered out here.
  EXPECT_EQ(list[0]["orderId"], btc_first);
  EXPECT_EQ(list[0]["status"], "NEW");
  EXPECT_EQ(list[2]["symbol"], "ETHUSDT");

  // Only a start time: every symbol from it.
  sim().rest_server().clear_requests();
  ok("get_futures_all_orders_with_start_time", {{"userCode", "U1"}, {"startTime", t}, {"symbols", {"BTCUSDT"}}});
  // at(0) throws when no request was made, which fails the test cleanly where [0] would read past
  // the end.
  EXPECT_EQ(query_value(requests_to("/fapi/v1/allOrders").at(0).query, "startTime"), std::to_string(t));

  // No symbols: an empty list, no request.
  sim().rest_server().clear_requests();
  // A missing list and an empty one must behave alike.
  EXPECT_EQ(ok("get_futures_all_orders_with_start_time", {{"userCode", "U1"}}), json::array());
  EXPECT_EQ(ok("get_futures_all_orders_with_start_time", {{"userCode", "U1"}, {"symbols", json::array()}}),
            json::array());
  EXPECT_TRUE(requests_to("/fapi/v1/allOrders").empty());
  // The error repeats the user code as given, blanks included; trimming it in the message would
  // break this text.
  EXPECT_EQ(refused("get_futures_all_orders_with_start_time", {{"userCode", " nobody "}, {"symbols", {"BTCUSDT"}}}),
            "API credentials not found for user:  nobody . Please set your API keys first.");
}

TEST_F(TradingHistoryTest, OrdersSinceEndOnABanWithItsErrorAndRecordIt) {
  add_order("BTCUSDT", "FILLED", now() - 1000);
  // after(1) lets the BTCUSDT request through and limits the one for ETHUSDT. XRPUSDT must then
  // not be asked, which makes two requests in all.
  sim().script_fault(SimFault::rate_limited(30).on("/fapi/v1/allOrders").after(1));
  const std::string error =
      refused("get_futures_all_orders_with_start_time", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT", "XRPUSDT"}}});
  EXPECT_EQ(error.rfind("Failed to get all orders: allOrders API request failed with ban/rate limit: 429 Too Many "
                        "Requests {\"code\":-1003",
                        0),
            0u)
      << error;
  // The limit has to be remembered by the shared client and not just reported, since later
  // commands consult it before they send.
  EXPECT_TRUE(binance::ban_remaining_seconds(client_->client));
  EXPECT_EQ(requests_to("/fapi/v1/allOrders").size(), 2u) << "the walk stops at the ban";
}

// ---- single order -------------------------------------------------------------------------------

TEST_F(TradingHistoryTest, SingleOrderKeepsReduceOnlyAndRetriesOnceOnATimestampRefusal) {
  // Filled by hand because add_order sets neither reduce_only nor client_order_id, and these are
  // the fields to follow through to the answer.
  SimOrder o;
  o.symbol = "BTCUSDT";
  o.side = "SELL";
  o.status = "FILLED";
  o.price = 100;
  o.orig_qty = 2;
  o.executed_qty = 2;
  o.cum_quote = 200;
  o.reduce_only = true;
  o.client_order_id = "cid-1";
  const std::int64_t id = sim().add_order(o);

  json order = ok("get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", id}});
  EXPECT_EQ(order["orderId"], id);
  EXPECT_EQ(order["reduceOnly"], true);
  // The order leaves this flag at its default; the answer must still carry it as false rather than
  // drop it.
  EXPECT_EQ(order["closePosition"], false);
  EXPECT_EQ(order["clientOrderId"], "cid-1");
  EXPECT_EQ(order["status"], "FILLED");

  // One timestamp refusal: exactly one more request, with the exchange's time.
  sim().rest_server().clear_requests();
  // Limited to GET on this path, so the time request made between the two attempts is not hit.
  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/order", "GET"));
  order = ok("get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", id}});
  EXPECT_EQ(order["orderId"], id);
  EXPECT_EQ(requests_to("/fapi/v1/order").size(), 2u);
  // One time request between the two attempts: the retry is worth making because it uses a freshly
  // read exchange time.
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);

  // Two: the second refusal is the answer.
  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/order", "GET").times(2));
  // Both scripted refusals are used up by this call, the first attempt and its one retry. The next
  // call therefore reaches the simulator's own answer.
  std::string error = refused("get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", id}});
  EXPECT_EQ(error.rfind("Failed to get order: Get order failed: 400 Bad Request {\"code\":-1021", 0), 0u) << error;

  // An id the simulator does not hold. The exchange's own code stands in the text, so the caller
  // can tell an unknown order from a timestamp refusal.
  error = refused("get_futures_order", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", 1}});
  EXPECT_EQ(error.rfind("Failed to get order: Get order failed: 400 Bad Request {\"code\":-2013", 0), 0u) << error;
  EXPECT_EQ(refused("get_futures_order", {{"userCode", "NOBODY"}, {"symbol", "BTCUSDT"}, {"orderId", id}}),
            "No credentials found");
}

// Order reads started together, each naming its market while the shared client holds the
// other one: every read reaches its own market's routes and none switches the shared one.
TEST_F(TradingHistoryTest, OrderReadsAtOnceEachReachTheMarketTheyName) {
  // Same symbol in both markets but opposite sides, BUY on futures and SELL on spot, so an answer
  // from the wrong market shows at once.
  const std::int64_t futures_id = add_order("BTCUSDT", "FILLED", now() - 2000);
  const std::int64_t spot_id = add_order("BTCUSDT", "FILLED", now() - 1000, "SELL", SimMarket::spot);
  // Run with the shared client on each market in turn; with one setting alone, half of the calls
  // would agree with it and prove nothing.
  for (const char* shared : {"futures", "spot"}) {
    SCOPED_TRACE(shared);
    binance::set_market_type(client_->client, shared);
    sim().rest_server().clear_requests();
    auto order_in = [](const char* market, std::int64_t id) {
      return json{{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"orderId", id}, {"marketType", market}};
    };
    auto history_in = [](const char* market) {
      return json{{"userCode", "U1"}, {"symbol", "BTCUSDT"}, {"marketType", market}};
    };
    // All four are started before the clock moves, with the markets alternating, so that a read
    // which switched the shared client would disturb its neighbours.
    auto spot_order = start("get_futures_order", order_in("spot", spot_id));
    auto futures_history = start("get_futures_order_history", history_in("futures"));
    auto spot_history = start("get_futures_order_history", history_in("spot"));
    auto futures_order = start("get_futures_order", order_in("futures", futures_id));
    drive({spot_order, futures_history, spot_history, futures_order});

    // Unwraps twice: the optional tells whether an answer came, the Result inside whether it was a
    // success. Either failure gives a null json.
    auto answer = [](const std::shared_ptr<testing::PendingAnswer>& pending) {
      std::optional<Result<json>> r = pending->wait(1s);
      EXPECT_TRUE(r && *r) << (r && !*r ? r->error() : "no answer");
      return r && *r ? **r : json();
    };
    EXPECT_EQ(answer(spot_order)["side"], "SELL");
    EXPECT_EQ(answer(futures_order)["side"], "BUY");
    const json fh = answer(futures_history);
    ASSERT_EQ(fh.size(), 1u) << fh;
    EXPECT_EQ(fh[0]["orderId"], futures_id);
    const json sh = answer(spot_history);
    ASSERT_EQ(sh.size(), 1u) << sh;
    EXPECT_EQ(sh[0]["orderId"], spot_id);
    // Exactly one request per order route: a read sent to the wrong market would make one count 2
    // and the other 0. For the histories at least one page is asked, as their page count is not
    // the subject here.
    EXPECT_EQ(requests_to("/api/v3/order").size(), 1u);
    EXPECT_EQ(requests_to("/fapi/v1/order").size(), 1u);
    EXPECT_GE(requests_to("/api/v3/allOrders").size(), 1u);
    EXPECT_GE(requests_to("/fapi/v1/allOrders").size(), 1u);
    // The calls are over, and the shared client must still be on the market set at the top of the
    // loop.
    EXPECT_EQ(binance::get_market_type(client_->client), shared);
  }
}

// ---- trades -------------------------------------------------------------------------------------

TEST_F(TradingHistoryTest, TradeListSendsTheClampedLimitAndSymbolAsOneValue) {
  // The calls below name no user, so they run on the unnamed credentials.
  ASSERT_TRUE(credential_manager::save_credentials(kApiKey, kSecret));
  add_fill("BTCUSDT", 11, "BUY", 1, 100, now() - 1000);
  // The sent limit is held between 1 and 1000: 0 becomes 1, 5000 becomes 1000, and a missing one
  // becomes 100.
  struct Case {
    json limit;
    const char* sent;
  } cases[] = {{nullptr, "100"}, {0, "1"}, {1000, "1000"}, {5000, "1000"}};
  for (const Case& c : cases) {
    sim().rest_server().clear_requests();
    const json trades = ok("get_user_trades", {{"symbol", "BTCUSDT"}, {"limit", c.limit}});
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["orderId"], 11);
    EXPECT_EQ(query_value(requests_to("/fapi/v1/userTrades").at(0).query, "limit"), c.sent) << c.limit;
  }
  sim().rest_server().clear_requests();
  // Were the "&" sent as it is, the query would gain a second limit of 1. It must travel inside
  // the symbol, which the exchange then refuses, while the limit stays at its default of 100.
  const std::string error = refused("get_user_trades", {{"symbol", "BTCUSDT&limit=1"}});
  EXPECT_EQ(error.rfind("Failed to get user trades: API request failed: ", 0), 0u) << error;
  EXPECT_EQ(query_value(requests_to("/fapi/v1/userTrades").at(0).query, "limit"), "100");
}

TEST_F(TradingHistoryTest, MergedTradesFoldFillsPerOrderWithinTwentyEightDays) {
  const std::int64_t t = now() - kDayMs;
  // Three fills of one order: quantity 1 + 1 + 2 = 4, quote 10 + 10 + 26 = 46, price 46 / 4 =
  // 11.5. The plain mean of the prices would be 11, so the test tells a weighted average from a
  // simple one.
  add_fill("BTCUSDT", 501, "BUY", 1, 10, t);
  add_fill("BTCUSDT", 501, "BUY", 1, 10, t + 1);
  add_fill("BTCUSDT", 501, "BUY", 2, 13, t + 2);
  add_fill("BTCUSDT", 502, "SELL", 1, 20, now() - 10 * kDayMs);
  add_fill("BTCUSDT", 503, "SELL", 1, 30, now() - 29 * kDayMs);  // older than 28 days

  // "btc" is completed to BTCUSDT by the command. Two orders remain, since the fill of 29 days ago
  // falls outside the range.
  const json merged = ok("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "btc"}});
  ASSERT_EQ(merged.size(), 2u) << merged;
  EXPECT_EQ(merged[0]["order_id"], 501);
  EXPECT_EQ(merged[0]["quantity"], 4.0);
  EXPECT_EQ(merged[0]["price"], 11.5);
  EXPECT_EQ(merged[0]["quote_qty"], 46.0);
  EXPECT_EQ(merged[0]["trade_count"], 3);
  // The merged entry takes the time of its last fill, not of its first.
  EXPECT_EQ(merged[0]["time"], t + 2);
  EXPECT_EQ(merged[1]["order_id"], 502);

  // The fills from an id, and the recent ones without.
  const json from_id = ok("get_user_trades_all_from_id", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbol", "BTCUSDT"}, {"startFromId", 1}});
  // Reading by id has no age limit: all five fills come back, the 29-day-old one too.
  EXPECT_EQ(from_id.size(), 5u);
  const json recent = ok("get_user_trades_all_from_id", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(recent.size(), 4u) << "the fill of 29 days ago is outside the walk";
}

TEST_F(TradingHistoryTest, AFailedPageFailsTheTradeCommandsInsteadOfReadingAsNoTrades) {
  // A real fill is present, so an empty list would be a wrong answer and not merely an unhelpful
  // one.
  add_fill("BTCUSDT", 501, "BUY", 1, 10, now() - kDayMs);
  // The large count keeps the fault alive over both commands and all their pages until
  // clear_faults.
  sim().script_fault(SimFault::exchange_error(-2015).on("/fapi/v1/userTrades").times(1000));
  std::string error = refused("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(error.rfind("Failed to get merged trades: API request failed: {\"code\":-2015", 0), 0u) << error;
  error = refused("get_user_trades_all_from_id", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(error.rfind("Failed to get user trades: API request failed: {\"code\":-2015", 0), 0u) << error;
  sim().clear_faults();

  // A window failing halfway through the walk back in time.
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v1/userTrades").after(2));
  // Two windows are answered before the third fails. Whatever they returned is dropped, because a
  // shortened list would look like a complete one.
  error = refused("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(error.rfind("Failed to get merged trades: API request failed: {\"code\":-1000", 0), 0u) << error;

  // The merged list's own ban texts.
  ban_in_order_manager(now() + 61'000);
  EXPECT_EQ(refused("get_merged_user_trades", {{"userCode", "U1"}, {"symbol", "BTCUSDT"}}),
            "🚫 API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin.");
  EXPECT_EQ(refused("get_user_trades_all_from_id", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbol", "BTCUSDT"}}),
            "API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin.");
}

// ---- filled-order statistics --------------------------------------------------------------------

TEST_F(TradingHistoryTest, BulkStatisticsTables) {
  // BTCUSDT buys: 1 * 100 + 3 * 120 = 460 over a quantity of 4 gives the average of 115. ETHUSDT
  // is bought 4 and sold 2.5, so the smaller side is 2.5.
  const std::int64_t t = now() - kDayMs;
  add_fill("BTCUSDT", 1, "BUY", 1, 100, t);
  add_fill("BTCUSDT", 2, "BUY", 3, 120, t + 1);
  add_fill("ETHUSDT", 3, "BUY", 4, 10, t + 2);
  add_fill("ETHUSDT", 4, "SELL", 2.5, 12, t + 3);

  const json stats = ok("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT", "XRPUSDT"}}});
  const json& btc = stats["BTCUSDT"];
  EXPECT_EQ(btc["avgBuyPrice"], 115.0);
  EXPECT_EQ(btc["buyQtyTotal"], 4.0);
  EXPECT_EQ(btc["buyQuoteTotal"], 460.0);
  EXPECT_EQ(btc["oldestBuyTime"], t);
  // Null because there are no sells: the minimum needs both sides, and a 0 here could be taken for
  // a real quantity.
  EXPECT_EQ(btc["minQtyTotal"], nullptr);
  EXPECT_EQ(btc["avgSellPrice"], nullptr);
  EXPECT_EQ(btc["filledOrderCount"], 2);
  EXPECT_EQ(stats["ETHUSDT"]["minQtyTotal"], 2.5);
  EXPECT_EQ(stats["ETHUSDT"]["avgSellPrice"], 12.0);
  // A symbol without fills still gets its entry, with null for every figure and 0 for the count,
  // so a caller can tell "nothing traded" from "not asked".
  const json none = {{"avgBuyPrice", nullptr},  {"avgSellPrice", nullptr},   {"buyQtyTotal", nullptr},
                     {"sellQtyTotal", nullptr}, {"buyQuoteTotal", nullptr},  {"sellQuoteTotal", nullptr},
                     {"oldestBuyTime", nullptr}, {"oldestSellTime", nullptr}, {"minQtyTotal", nullptr},
                     {"filledOrderCount", 0}};
  EXPECT_EQ(stats["XRPUSDT"], none);

  // The repeated symbol yields one entry. Limit 1 keeps the newest order, number 2, and the
  // statistics are computed from that order alone, hence a count of 1 where the table above has 2.
  const json both =
      ok("get_filled_orders_and_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "BTCUSDT"}}, {"limit", 1}});
  ASSERT_EQ(both.size(), 1u);
  ASSERT_EQ(both["BTCUSDT"]["orders"].size(), 1u);
  EXPECT_EQ(both["BTCUSDT"]["orders"][0]["order_id"], 2);
  EXPECT_EQ(both["BTCUSDT"]["stats"]["filledOrderCount"], 1);

  // No symbols: an empty object, even for a user without keys.
  EXPECT_EQ(ok("get_filled_order_stats_bulk", {{"userCode", "NOBODY"}, {"symbols", json::array()}}), json::object());
}

TEST_F(TradingHistoryTest, BulkPausesFollowTheWeightOfTheMinute) {
  // The weights sit on both sides of each step: 1800 still gets the short pause and 1801 the
  // middle one, 2100 the middle one and 2101 the long one.
  struct Case {
    int weight;
    // The statistics command pauses after a symbol, the combined one before the next symbol; each
    // has its own three lengths.
    std::chrono::milliseconds after_symbol;
    std::chrono::milliseconds before_symbol;
  } cases[] = {{1800, 250ms, 300ms}, {1801, 600ms, 750ms}, {2100, 600ms, 750ms}, {2101, 1200ms, 1500ms}};
  // Used to pick the pause between symbols out of the other sleeps, whose lengths are not in this
  // list.
  const std::vector<std::chrono::milliseconds> all = {250ms, 300ms, 600ms, 750ms, 1200ms, 1500ms};
  for (const Case& c : cases) {
    for (const char* command : {"get_filled_order_stats_bulk", "get_filled_orders_and_stats_bulk"}) {
      const bool after = std::string(command) == "get_filled_order_stats_bulk";
      // Every trade page of the first symbol answers empty and reports this weight; the
      // pause between the symbols reads it.
      quorvel::testing::ScriptedResponse page;
      page.status = 200;
      page.headers = {{"Content-Type", "application/json"}, {"X-MBX-USED-WEIGHT-1M", std::to_string(c.weight)}};
      page.body = "[]";
      SimFault weighted;
      weighted.path = "/fapi/v1/userTrades";
      weighted.count = 1000;
      weighted.response = page;
      // Drops what is left of the round before; an unused remainder would report the old weight
      // first.
      sim().clear_faults();
      sim().script_fault(weighted);
      pauses_.clear();
      bool second_symbol_started = false;
      const json answer = [&] {
        Result<json> r = call(command, {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT"}}},
                              [&](std::chrono::milliseconds step) {
                                // The pause is the first sleep of one of the bulk lengths.
                                if (!second_symbol_started &&
                                    std::find(all.begin(), all.end(), step) != all.end()) {
                                  // Set at the first match, so later sleeps of the same length are
                                  // not judged again.
                                  second_symbol_started = true;
                                  EXPECT_EQ(step, after ? c.after_symbol : c.before_symbol)
                                      << command << " at weight " << c.weight;
                                  // From here the simulator answers the second symbol itself,
                                  // without the scripted weight.
                                  sim().clear_faults();
                                }
                              });
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : json();
      }();
      // The check inside the callback does not run if no such pause happens; without this line a
      // command that skipped the pause would pass.
      EXPECT_TRUE(second_symbol_started) << command << " at weight " << c.weight;
      EXPECT_EQ(answer.size(), 2u);
      // The client is the same in all eight rounds, so a weight left standing would still count at
      // the start of the next one.
      binance::record_used_weight(client_->client, 0);
    }
  }
}

TEST_F(TradingHistoryTest, BanMetInTheBulkLoop) {
  add_fill("BTCUSDT", 1, "BUY", 1, 100, now() - kDayMs);
  add_fill("ETHUSDT", 2, "BUY", 1, 100, now() - kDayMs);

  // The order manager learns of a ban while the second symbol's pause runs.
  int bulk_pauses = 0;
  // Each command uses one of the two lengths, so one counter serves both. The increment sits
  // behind the length check and counts no other sleep.
  auto ban_on_second_pause = [&](std::chrono::milliseconds step) {
    if ((step == 250ms || step == 300ms) && ++bulk_pauses == 2) ban_in_order_manager(now() + 600'000);
  };
  Result<json> stats = call("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT", "XRPUSDT"}}},
                            ban_on_second_pause);
  ASSERT_FALSE(stats);
  // The order manager's ban is the process-wide one: the loop meets it at its first check.
  EXPECT_EQ(stats.error(), "Loop ortasında global ban tespit edildi, işlem durduruldu.");

  {
    // The inner block releases the manager's lock at its end, before the next command may need it.
    auto m = rt_.block_on(state_->order_manager->lock());
    // With the largest possible value as the current time any ban counts as passed, so the
    // ten-minute one goes without moving the clock.
    binance::clear_passed_ban(*m->ban_until, std::numeric_limits<std::int64_t>::max());
  }
  bulk_pauses = 0;
  // This command pauses before a symbol, so its first 300 ms pause falls between BTCUSDT and
  // ETHUSDT. That is why the error names ETHUSDT, although BTCUSDT had already been read.
  Result<json> both = call("get_filled_orders_and_stats_bulk",
                           {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT", "XRPUSDT"}}},
                           [&](std::chrono::milliseconds step) {
                             // While the second symbol waits its turn: the ban is the gate's
                             // too, so its walk is refused, and the answer is that refusal,
                             // never statistics of half the symbols.
                             if (step == 300ms && ++bulk_pauses == 1) ban_in_order_manager(now() + 600'000);
                           });
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().rfind("Failed to get filled orders and stats for ETHUSDT: 🚫 SYSTEM BANNED! Remaining time: ", 0),
            0u)
      << both.error();
}

TEST_F(TradingHistoryTest, ExchangeBanMidLoopFailsTheStatisticsWithTheBansError) {
  add_fill("BTCUSDT", 1, "BUY", 1, 100, now() - kDayMs);
  // Three pages are answered before the ban, and the ban still falls in the first symbol's walk:
  // the error names BTCUSDT, whose walk takes more than three requests.
  sim().script_fault(SimFault::banned(now() + 120'000).on("/fapi/v1/userTrades").after(3));
  const std::string error =
      refused("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "ETHUSDT"}}});
  EXPECT_EQ(error.rfind("Failed to get filled order stats for BTCUSDT: API request failed: {\"code\":-1003", 0), 0u)
      << error;
  EXPECT_TRUE(binance::ban_remaining_seconds(client_->client)) << "the road recorded the exchange's ban";
  // Besides the error, the shell must have been told of the ban by an event.
  EXPECT_GT(events_named("api-banned"), 0u);
  // Later requests meet the ban before anything is sent (the command's guard reads the
  // gate's ban); still never statistics of nothing.
  const std::size_t sent = sim().requests().size();
  const std::string later =
      refused("get_filled_orders_and_stats_bulk", {{"userCode", "U1"}, {"symbols", {"ETHUSDT"}}});
  // Only the minute is compared. The clock has moved since the ban was set for 120 seconds, so the
  // remainder is below two minutes and its seconds depend on the sleeps made.
  EXPECT_EQ(later.rfind("API ban aktif. 1 dakika ", 0), 0u) << later;
  EXPECT_EQ(sim().requests().size(), sent);
}

TEST_F(TradingHistoryTest, TwoBulkCallsRunOneAfterTheOther) {
  add_fill("BTCUSDT", 1, "BUY", 1, 100, now() - kDayMs);
  add_fill("ETHUSDT", 2, "BUY", 1, 100, now() - kDayMs);
  sim().rest_server().clear_requests();
  // Two symbols here and a different one in the second call, so each request can be assigned to
  // its call by symbol.
  auto first = start("get_filled_order_stats_bulk", {{"userCode", "U1"}, {"symbols", {"BTCUSDT", "XRPUSDT"}}});
  auto second = start("get_filled_orders_and_stats_bulk", {{"userCode", "U1"}, {"symbols", {"ETHUSDT"}}});
  drive({first, second});
  ASSERT_TRUE(first->wait(1s).value());
  ASSERT_TRUE(second->wait(1s).value());
  // The two walks never interleave: whichever call took the lock first, all of its requests
  // came before any of the other's (the second call's are the ETHUSDT ones).
  std::vector<std::string> order;
  for (const auto& r : requests_to("/fapi/v1/userTrades")) order.push_back(*query_value(r.query, "symbol"));
  // Both calls must have sent something, or a single change between them would say nothing.
  ASSERT_NE(std::find(order.begin(), order.end(), "ETHUSDT"), order.end());
  ASSERT_NE(std::find(order.begin(), order.end(), "BTCUSDT"), order.end());
  // Counts changes between ETHUSDT and the rest; BTCUSDT to XRPUSDT is the same call and adds
  // none. "BTC XRP ETH" gives 1, while "BTC ETH XRP" gives 2 and means the walks were mixed.
  int switches = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if ((order[i] == "ETHUSDT") != (order[i - 1] == "ETHUSDT")) ++switches;
  }
  EXPECT_EQ(switches, 1) << fmt::format("{}", fmt::join(order, " "));
}

// ---- traded symbols -----------------------------------------------------------------------------

TEST_F(TradingHistoryTest, DiscoveryReadsIncomeOverPagesPositionsAndSpotBalances) {
  // 1000 records of the newest page name BTCUSDT; ETHUSDT only appears on the second page.
  const std::int64_t t = now() - 3 * kDayMs;
  sim().add_income({"ETHUSDT", "REALIZED_PNL", 1.0, "USDT", t - 10, 0});
  // A record with a blank symbol, placed on the second page beside ETHUSDT; it must not become an
  // entry of the answer.
  sim().add_income({" ", "REALIZED_PNL", 1.0, "USDT", t - 5, 0});
  for (int i = 0; i < 1000; ++i) sim().add_income({"BTCUSDT", "REALIZED_PNL", 1.0, "USDT", t + i, 0});
  // Lower case, and an income type of its own: the answer must hold it in upper case, found by the
  // separate COMMISSION read.
  sim().add_income({"solusdt", "COMMISSION", -0.1, "USDT", t, 0});
  // No income names XRPUSDT, so it can come from the open position alone; the negative amount
  // shows that shorts count as well.
  sim().set_futures_position("XRPUSDT", "BOTH", -5, 0.5);
  // The two tiny balances mark the threshold: 0.00000002 still counts as held, 0.00000001 does
  // not.
  sim().set_spot_balance("BNB", 0.00000002);
  sim().set_spot_balance("DOGE", 0.00000001);
  sim().set_spot_balance("FDUSD", 100);
  sim().set_spot_balance("LDBTC", 1);
  sim().rest_server().clear_requests();

  const json found = ok("discover_traded_symbols", {{"userCode", "U1"}});
  EXPECT_EQ(found["futures"], json({"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}));
  // Single entries are looked up instead of the whole list, so other balances of the simulator's
  // account do not matter here.
  const json spot = found["spot"];
  EXPECT_NE(std::find(spot.begin(), spot.end(), "BNBUSDT"), spot.end()) << spot;
  EXPECT_NE(std::find(spot.begin(), spot.end(), "LDBTCUSDT"), spot.end()) << spot;
  EXPECT_EQ(std::find(spot.begin(), spot.end(), "DOGEUSDT"), spot.end()) << spot;
  EXPECT_EQ(std::find(spot.begin(), spot.end(), "FDUSDUSDT"), spot.end()) << spot;
  EXPECT_TRUE(std::is_sorted(spot.begin(), spot.end()));

  const auto pages = requests_to("/fapi/v1/income");
  ASSERT_EQ(pages.size(), 3u) << "two pages of REALIZED_PNL, one of COMMISSION";
  // The first page holds the 1000 records from t to t + 999, so the next one ends 1 ms before its
  // oldest.
  EXPECT_EQ(query_value(pages[1].query, "endTime"), std::to_string(t - 1));

  EXPECT_EQ(refused("discover_traded_symbols", {{"userCode", "NOBODY"}}), "API credentials not found.");
  // A rejected key is an error, never an empty discovery.
  sim().script_fault(SimFault::exchange_error(-2015).on("/fapi/v1/income"));
  const std::string error = refused("discover_traded_symbols", {{"userCode", "U1"}});
  EXPECT_EQ(error.rfind("Failed to discover traded symbols: get_income_history failed: {\"code\":-2015", 0), 0u)
      << error;
}

TEST_F(TradingHistoryTest, TradedSymbolsAskEachCandidateAndStopOnABan) {
  add_fill("BTCUSDT", 1, "BUY", 1, 100, now() - kDayMs);
  sim().rest_server().clear_requests();
  // Market, suffix and skipped symbols come with stray blanks or in another case, and must be
  // understood all the same.
  json traded = ok("get_traded_symbols", {{"userCode", "U1"},
                                          {"marketType", " Futures "},
                                          {"quoteSuffix", "usdt "},
                                          {"symbolContains", "btc"},
                                          {"skipSymbols", {" ethusdt ", "btcusdc"}}});
  // Neither skipped symbol appears: ethusdt lacks "BTC" and btcusdc has another quote. Skipping
  // spares the request for a candidate but does not carry a symbol past the filters.
  EXPECT_EQ(traded, json({"BTCUSDT"}));
  for (const auto& r : requests_to("/fapi/v1/userTrades")) {
    // One trade is enough to call a symbol traded, so the request asks for no more.
    EXPECT_EQ(query_value(r.query, "limit"), "1");
    EXPECT_NE(query_value(r.query, "symbol")->find("BTC"), std::string::npos);
  }

  // Every candidate skipped: taken without a request.
  sim().rest_server().clear_requests();
  traded = ok("get_traded_symbols", {{"userCode", "U1"},
                                     {"marketType", "futures"},
                                     {"quoteSuffix", "ALL"},
                                     {"symbolContains", "BTC"},
                                     {"skipSymbols", {"btcusdt", "NOTLISTED"}}});
  // BTCUSDT is taken on the caller's word, while NOTLISTED is no candidate and stays out of the
  // answer.
  EXPECT_EQ(traded, json({"BTCUSDT"}));
  EXPECT_TRUE(requests_to("/fapi/v1/userTrades").empty());

  // A symbol the exchange says it does not know is left out; a rejected key ends the walk.
  sim().script_fault(SimFault::exchange_error(-1121).on("/fapi/v1/userTrades"));
  traded = ok("get_traded_symbols", {{"userCode", "U1"}, {"marketType", "futures"}, {"symbolContains", "BTC"}});
  // BTCUSDT does have a fill, so the empty list comes from the refusal, and the command still
  // succeeds.
  EXPECT_EQ(traded, json::array());
  // The first candidate is answered and the second refused, so the error must replace whatever the
  // walk had gathered.
  sim().script_fault(SimFault::exchange_error(-2015).on("/fapi/v1/userTrades").after(1));
  std::string error = refused("get_traded_symbols", {{"userCode", "U1"}, {"marketType", "futures"}});
  EXPECT_EQ(error.rfind("API request failed: {\"code\":-2015", 0), 0u) << error;

  // A ban in the middle: the walk's error, none of the symbols found before.
  sim().script_fault(SimFault::banned(now() + 120'000).on("/fapi/v1/userTrades").after(1));
  error = refused("get_traded_symbols", {{"userCode", "U1"}, {"marketType", "futures"}});
  EXPECT_EQ(error.rfind("API request failed: {\"code\":-1003", 0), 0u) << error;
  // As with the other commands, the ban met here has to stay recorded in the shared client.
  EXPECT_TRUE(binance::ban_remaining_seconds(client_->client));
}

}  // namespace desktop_trading_history_test
}  // namespace quorvel::desktop
