// Trade history: the query text, the two page reads (by time window and from a trade id) and
// the walker's walks (forward by id, back in time) against the exchange simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/account/trade_history.hpp"
#include "binance_account_support.hpp"
#include "binance_body_faults.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace binance_account_trade_history_test {

using namespace std::chrono_literals;
using records::UserTrade;
using testing::AccountSimTest;
using testing::SimFault;
using testing::SimMarket;
using testing::SimTrade;
using Trades = std::vector<UserTrade>;

// Both constants are in milliseconds, the unit of the manual clock's now_ms() and of trade times,
// so they can be subtracted from now() directly. kDay comes to 86,400,000.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// This path serves twice: on() ties a scripted fault to it, and requests_to() picks its recorded
// requests out by exact match. The spot tests use another path, so an empty result here also
// proves that no futures request was sent.
const std::string kTrades = "/fapi/v1/userTrades";

// The text is compared whole, so a change of order fails just as a wrong value does: symbol,
// limit, the optional time bounds, timestamp, recvWindow.
TEST(BuildTradeQuery, PartsInTheirOrder) {
  struct Case {
    // A missing bound drops its parameter altogether, and each bound can be missing without the
    // other; no empty or zero value takes its place.
    std::optional<std::uint64_t> start, end;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "symbol=BTCUSDT&limit=500&timestamp=1700000000000&recvWindow=5000"},
      {10, 20, "symbol=BTCUSDT&limit=500&startTime=10&endTime=20&timestamp=1700000000000&recvWindow=5000"},
      {10, std::nullopt, "symbol=BTCUSDT&limit=500&startTime=10&timestamp=1700000000000&recvWindow=5000"},
      {std::nullopt, 20, "symbol=BTCUSDT&limit=500&endTime=20&timestamp=1700000000000&recvWindow=5000"},
  };
  // The receive window (5000) is passed before the timestamp, while the text carries them the
  // other way round. Both are integers, so swapped arguments would still compile and only this
  // comparison would show it.
  for (const auto& c : cases)
    EXPECT_EQ(build_trade_query("BTCUSDT", 500, c.start, c.end, 5000, 1'700'000'000'000), c.expected);
}

TEST(TradeHistoryHelpers, RejectedKeyWordsOldestTimeAndRepeatedIds) {
  // The four accepted messages each carry a different mark: -2015, "Invalid API-key",
  // "IP_NOT_ALLOWED" and 401. The lower-case forms must not match, so the search minds case. The
  // answer matters to the time walk, which gives up on a rejected key but passes over other failed
  // pages.
  struct Case {
    const char* message;
    bool rejected;
  } cases[] = {{"API request failed: {\"code\":-2015}", true},
               {"Invalid API-key, IP, or permissions", true},
               {"IP_NOT_ALLOWED", true},
               {"API request failed: upstream 401", true},
               {"invalid api-key", false},
               {"ip_not_allowed", false},
               {"API request failed: {\"code\":-1000}", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_rejected_key_error(c.message), c.rejected) << c.message;

  // Only the id and the time are set, since the two helpers tested below are checked on nothing
  // else.
  auto trade = [](std::uint64_t id, std::uint64_t time) {
    UserTrade t;
    t.id = id;
    t.time = time;
    return t;
  };
  EXPECT_EQ(min_trade_time({}), std::nullopt);
  // A time of 0 counts as unknown, not as the oldest. Two zero times give no minimum at all, and
  // 0, 50, 20 gives 20. Taking 0 as a real time would put the next window's end before any
  // history.
  EXPECT_EQ(min_trade_time({trade(1, 0), trade(2, 0)}), std::nullopt);
  EXPECT_EQ(min_trade_time({trade(1, 0), trade(2, 50), trade(3, 20)}), 20u);

  // The ids 5, 3, 5, 3, 9 come out as 5, 3, 9: repeats go and the order of first appearance stays,
  // so this helper does not sort.
  Trades unique = drop_repeated_trade_ids({trade(5, 1), trade(3, 2), trade(5, 3), trade(3, 4), trade(9, 5)});
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0].id, 5u);
  EXPECT_EQ(unique[0].time, 1u);  // the first occurrence stays
  EXPECT_EQ(unique[1].id, 3u);
  EXPECT_EQ(unique[1].time, 2u);
  EXPECT_EQ(unique[2].id, 9u);
}

// Time stands still unless a test moves it, which lets expected timestamps and window edges be
// compared to the millisecond. It also decides how a call is run: run() suits single page reads
// and calls refused before they start, while a walk that pauses between pages sleeps on the manual
// clock and needs run_advancing(), or start() with the clock stepped by hand.
class TradeHistoryTest : public AccountSimTest {
 protected:
  // A futures fill of `symbol` at `time` (ms); returns its trade id.
  static std::uint64_t seed(const std::string& symbol, std::int64_t time, std::int64_t order_id = 1,
                            double qty = 1, double price = 100) {
    // Each seeded fill is a taker buy. The cast turns the simulator's signed trade id into the
    // unsigned type that the ids of the returned trades are compared with.
    return static_cast<std::uint64_t>(seed_futures_fill(symbol, order_id, time, qty, price, "BUY", false));
  }

  // The value changes only when the clock is advanced. A walk under run_advancing() moves it by
  // its pauses, so tests that check window edges read it once before the walk and keep it.
  std::int64_t now() { return clock().now_ms(); }

  // A startTime is what tells a window read from the latest page and from a read by id, which send
  // none. Requests come back in the order they are found in the simulator's record, so the index
  // is the place of the window in the walk. Only the futures path is looked at.
  static std::vector<testing::RecordedRequest> window_requests() {
    std::vector<testing::RecordedRequest> out;
    // The range-for keeps the returned vector alive for the whole loop, so moving its elements out
    // is allowed.
    for (auto& r : requests_to(kTrades))
      if (param(r.query, "startTime")) out.push_back(std::move(r));
    return out;
  }

  // Builds a fill for scripted answers, where a test needs to choose the trade id itself, for
  // instance a higher id with an older time. Quantities and prices are JSON strings while ids and
  // times are numbers.
  static std::string fill_json(const std::string& symbol, std::uint64_t id, std::uint64_t order_id,
                               std::int64_t time) {
    return R"({"symbol":")" + symbol + R"(","id":)" + std::to_string(id) + R"(,"orderId":)" +
           std::to_string(order_id) +
           R"(,"side":"BUY","qty":"1","price":"100","quoteQty":"100","commission":"0.01","commissionAsset":"USDT","time":)" +
           std::to_string(time) + R"(,"buyer":true,"maker":false,"positionSide":"BOTH"})";
  }
};

TEST_F(TradeHistoryTest, PageByTimeClampsTheLimitAndSignsTheQueryInOrder) {
  const std::uint64_t id = seed("T1USDT", now() - kHour);
  // The limit is held to 1 through 1000: 0 goes out as 1, 5000 as 1000, and 1000 and 7 unchanged.
  struct Case {
    std::uint32_t limit;
    const char* sent;
  } cases[] = {{0, "1"}, {5000, "1000"}, {1000, "1000"}, {7, "7"}};
  const std::uint64_t start = now() - kDay;
  const std::uint64_t end = now();
  for (const auto& c : cases) {
    // The record is emptied for each case, otherwise the check for exactly one request would fail
    // from the second case on.
    sim().rest_server().clear_requests();
    Result<Trades> page = run(fetch_user_trades_page_by_time(client(), "T1USDT", c.limit, start, end));
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].id, id);
    EXPECT_EQ((*page)[0].symbol, "T1USDT");
    auto sent = requests_to(kTrades);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(param(sent[0].query, "limit"), c.sent);
    // The expected query is built from the limit as sent, not as asked for, and with now() as the
    // timestamp. That holds because the simulator's clock and the client's agree here, so no
    // offset is applied.
    EXPECT_EQ(signed_text(sent[0].query),
              build_trade_query("T1USDT", static_cast<std::uint32_t>(std::stoul(c.sent)), start, end, 5000, now()));
  }
  // SetUp gives each test a fresh exchange state, so a weight above zero must come from the
  // requests made here.
  EXPECT_GT(get_current_weight(client()), 0u);
}

// Changing the market type moves both page reads to the spot path. The by-time read and the by-id
// read are each sent once, hence two requests there and none on the futures path.
TEST_F(TradeHistoryTest, SpotClientsReadMyTradesWithTheSameReceiveWindow) {
  set_market_type(client(), "spot");
  Result<Trades> page =
      run(fetch_user_trades_page_by_time(client(), "BTCUSDT", 10, now() - kHour, now()));
  ASSERT_TRUE(page.ok()) << page.error();
  Result<Trades> latest = run(fetch_user_trades_page_from_id(client(), "BTCUSDT", std::nullopt, 10));
  ASSERT_TRUE(latest.ok()) << latest.error();
  auto sent = requests_to("/api/v3/myTrades");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(param(r.query, "recvWindow"), "5000");
  EXPECT_EQ(requests_to(kTrades).size(), 0u);
}

TEST_F(TradeHistoryTest, ATimestampRefusalResynchronisesTheClockAndRetriesOnce) {
  const std::int64_t local = now();
  // The exchange is now 7000 ms ahead of the client, more than the 5000 ms receive window, so the
  // first request is refused for its timestamp. The client then reads the exchange's time once and
  // sends the page again.
  sim().set_time(local + 7000);
  Result<Trades> page = run(fetch_user_trades_page_by_time(client(), "T2USDT", 100, local - kDay, local));
  ASSERT_TRUE(page.ok()) << page.error();
  auto sent = requests_to(kTrades);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(int_param(sent[1].query, "timestamp"), local + 7000);
  // The offset is local time minus exchange time: local - (local + 7000) = -7000. A timestamp is
  // the local time less the offset, which gives local + 7000 again.
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
  // The offset is stored: the next request is timed right at once.
  EXPECT_EQ(get_time_offset(client()), -7000);
  Result<Trades> next = run(fetch_user_trades_page_from_id(client(), "T2USDT", 0u, 100));
  ASSERT_TRUE(next.ok()) << next.error();
  sent = requests_to(kTrades);
  // Only one request was added by the second read. A lost offset would have cost a refusal and a
  // retry, making four.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(int_param(sent[2].query, "timestamp"), local + 7000);
}

TEST_F(TradeHistoryTest, PageFromIdWithAndWithoutAStartId) {
  const std::uint64_t first = seed("T3USDT", now() - 3 * kHour);
  const std::uint64_t second = seed("T3USDT", now() - 2 * kHour);
  Result<Trades> from = run(fetch_user_trades_page_from_id(client(), "T3USDT", second, 5));
  ASSERT_TRUE(from.ok()) << from.error();
  // The start id is inclusive: reading from the second fill returns that fill itself.
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0].id, second);
  Result<Trades> latest = run(fetch_user_trades_page_from_id(client(), "T3USDT", 0u, 5));
  ASSERT_TRUE(latest.ok()) << latest.error();
  // A start id of 0 reads the latest page, and the fills come oldest first.
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].id, first);

  // A start id of 0 sends no fromId, in the retry after a timestamp refusal neither.
  sim().script_fault(SimFault::exchange_error(-1021).on(kTrades));
  ASSERT_TRUE(run(fetch_user_trades_page_from_id(client(), "T3USDT", 0u, 5)).ok());
  auto sent = requests_to(kTrades);
  // One request from the second id, one for the latest page, and two for the last call, which was
  // refused and then retried.
  ASSERT_EQ(sent.size(), 4u);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same form is used for error texts throughout these tests. The timestamp is left out of the
  // comparison.
  EXPECT_EQ(signed_text(sent[0].query).rfind("symbol=T3USDT&limit=5&fromId=" + std::to_string(second) + "&timestamp=", 0),
            0u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_FALSE(param(sent[i].query, "fromId").has_value()) << sent[i].query;
    EXPECT_EQ(signed_text(sent[i].query).rfind("symbol=T3USDT&limit=5&timestamp=", 0), 0u) << sent[i].query;
  }
}

TEST_F(TradeHistoryTest, AnAnswerThatNeverComesIsASendFailure) {
  // The first request of a fresh HTTP client: nothing to retry on another connection.
  sim().script_fault(SimFault::dropped().on(kTrades));
  Result<Trades> r = run(fetch_user_trades_page_from_id(client(), "T4USDT", std::nullopt, 10));
  ASSERT_FALSE(r.ok());
  // Only the start is compared; what follows is the cause given for the failed send.
  EXPECT_EQ(r.error().rfind("Failed to send request: ", 0), 0u) << r.error();
}

// Once the head is in, the page was answered: a good answer's body that does not come whole
// fails with the read texts, a refusal's counts as empty. Nothing is logged.
TEST_F(TradeHistoryTest, BodiesThatDoNotArriveAreReadFailures) {
  // This client gives up after 800 ms of its HTTP client's own limit, which keeps the slow cases
  // short. It has an exchange state of its own, apart from the fixture's.
  BinanceClient impatient = impatient_client();
  const SimFault refusal = SimFault::exchange_error(-1121);
  struct Case {
    const char* what;
    // A default SimFault leaves the exchange's own answer in place, so cut() and slowly() here
    // spoil only the delivery of a good answer.
    SimFault fault;
    std::string error;
    bool cause_follows;
  } cases[] = {
      {"good answer cut off", SimFault().cut(), "Failed to read response text: ", true},
      {"good answer too slow", testing::slowly(SimFault()), "Response text read timeout", false},
      {"refusal cut off", refusal.cut(), "API request failed: ", false},
      {"refusal slower than the client allows", testing::slowly(refusal), "API request failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool by_time : {false, true}) {
      // A scripted fault is used up by one request, so it is scripted again for each of the two
      // page reads.
      sim().script_fault(c.fault.on(kTrades));
      log::Capture capture;
      Result<Trades> r = by_time ? run(fetch_user_trades_page_by_time(impatient, "T4USDT", 10, now() - kHour, now()))
                                 : run(fetch_user_trades_page_from_id(impatient, "T4USDT", std::nullopt, 10));
      ASSERT_FALSE(r.ok()) << by_time;
      // When a cause follows, the text must start with the prefix and be longer than it. In the
      // other cases the text is exact, so a refusal ends right after "API request failed: "
      // because its missing body counts as empty.
      if (c.cause_follows) {
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), c.error.size());
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
      // Every line starts with the empty text, so this counts all captured error lines and expects
      // none.
      EXPECT_EQ(testing::error_lines_starting(capture, ""), 0u);
    }
  }
}

TEST_F(TradeHistoryTest, PageFromIdTakesNoRequestSlot) {
  std::vector<ApiSemaphore::Permit> held;
  // The vector keeps the four permits in use while the page is read. The read has to finish all
  // the same, which it could not do if it waited for one of them.
  for (int i = 0; i < 4; ++i) held.push_back(*shared_->api_semaphore.try_acquire());
  Result<Trades> page = run(fetch_user_trades_page_from_id(client(), "T3USDT", std::nullopt, 5));
  EXPECT_TRUE(page.ok()) << page.error();
}

TEST_F(TradeHistoryTest, PageFailures) {
  struct Case {
    const char* what;
    // Faults are used in order, one per request. Two timestamp refusals are met by the first
    // request and by its retry, and the second is returned as the error, so there is no third try.
    std::vector<SimFault> faults;
    std::string expected;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"a second timestamp refusal",
       {SimFault::exchange_error(-1021), SimFault::exchange_error(-1021)},
       R"(API request failed: {"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})"},
      {"a rejected key keeps the exchange's words",
       {SimFault::exchange_error(-2015)},
       R"(API request failed: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"},
      {"not a list of fills", {answer(200, R"({"id":1})")}, "Failed to parse response JSON: "},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.faults) sim().script_fault(f.on(kTrades));
    log::Capture capture;
    Result<Trades> by_id = run(fetch_user_trades_page_from_id(client(), "T4USDT", 7u, 10));
    ASSERT_FALSE(by_id.ok()) << c.what;
    // An expected text ending in ": " is only a prefix, because the parser's own message follows
    // it; the others must match in full.
    if (c.expected.size() > 2 && c.expected.compare(c.expected.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(by_id.error().rfind(c.expected, 0), 0u) << c.what << ": " << by_id.error();
    } else {
      EXPECT_EQ(by_id.error(), c.expected) << c.what;
    }
    // The read by id has used up the faults, so they are scripted again for the read by time.
    for (const auto& f : c.faults) sim().script_fault(f.on(kTrades));
    Result<Trades> by_time = run(fetch_user_trades_page_by_time(client(), "T4USDT", 10, now() - kDay, now()));
    ASSERT_FALSE(by_time.ok()) << c.what;
    // Twenty characters are just the length of "API request failed: ", so the two reads are held
    // to the same kind of failure, not to the same details.
    EXPECT_EQ(by_time.error().substr(0, 20), by_id.error().substr(0, 20)) << c.what;
  }
  {
    // This is a valid JSON list whose elements are not fills. The failure is logged twice over,
    // once with the symbol and once with the raw text of the answer.
    sim().script_fault(answer(200, "[1,2]").on(kTrades));
    log::Capture capture;
    Result<Trades> r = run(fetch_user_trades_page_from_id(client(), "T4USDT", std::nullopt, 10));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(capture.contains("❌ JSON Parse Error for T4USDT: "));
    EXPECT_TRUE(capture.contains("❌ Response text: [1,2]"));
  }
  {
    // An empty list is a good answer: no error, no fills.
    sim().script_fault(answer(200, "[]").on(kTrades));
    Result<Trades> r = run(fetch_user_trades_page_from_id(client(), "T4USDT", std::nullopt, 10));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  {
    // This client shares the fixture's exchange state but has had no credentials set, and the read
    // fails with a plain text instead of sending an unsigned request.
    BinanceClient bare = create_binance_client(shared_);
    Result<Trades> r = run(fetch_user_trades_page_by_time(bare, "T4USDT", 10, 1u, 2u));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "API credentials not set");
  }
}

TEST_F(TradeHistoryTest, ARateLimitAnswerRecordsTheBan) {
  sim().script_fault(SimFault::rate_limited().on(kTrades));
  Result<Trades> r = run(fetch_user_trades_page_by_time(client(), "T4USDT", 10, now() - kDay, now()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("API request failed: {\"code\":-1003", 0), 0u) << r.error();
  // The ban is kept in the shared exchange state, not in the failed call, so it also holds back
  // the read by id further down.
  EXPECT_TRUE(shared_->global_ban_active.load());
  // No end in the body and no Retry-After: the default 300 s.
  EXPECT_EQ(shared_->global_ban_until_ms.load(), now() + 300'000);

  // The clock has not moved, so the full 300 seconds remain. The refusal comes before sending: the
  // record still holds just the one request that was answered with the rate limit.
  Result<Trades> held = run(fetch_user_trades_page_from_id(client(), "T4USDT", std::nullopt, 10));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "🚫 SYSTEM BANNED! Remaining time: 300 seconds. Request cancelled.");
  EXPECT_EQ(requests_to(kTrades).size(), 1u);
}

TEST_F(TradeHistoryTest, ForwardWalkByIdPagesUntilTheCursorStops) {
  std::vector<std::uint64_t> ids;
  // Fills from 10 hours to 6 hours ago, oldest first, so ids rise with time.
  for (int i = 0; i < 5; ++i) ids.push_back(seed("T5USDT", now() - (10 - i) * kHour, 100 + i));
  Result<Trades> all = run_advancing(fetch_all_user_trades_from_id(client(), "T5USDT", ids[0], 2u, std::nullopt, false));
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 5u);
  // Five fills in pages of two arrive as 2, 2 and 1. Each page starts past the last id of the one
  // before, so no fill is read twice.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*all)[i].id, ids[i]);
  // Pages from ids[0], ids[2], ids[4]; the last held only its cursor.
  auto sent = requests_to(kTrades);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(param(sent[0].query, "fromId"), std::to_string(ids[0]));
  EXPECT_EQ(param(sent[1].query, "fromId"), std::to_string(ids[2]));
  EXPECT_EQ(param(sent[2].query, "fromId"), std::to_string(ids[4]));
  EXPECT_EQ(param(sent[0].query, "limit"), "2");
  // Three pages have two gaps between them: the walk pauses before each further page and not after
  // the last.
  ASSERT_EQ(pauses().size(), 2u);
  for (auto p : pauses()) EXPECT_EQ(p, 300ms);

  // The page limit.
  sim().rest_server().clear_requests();
  // The second number is a limit on pages, not on fills: two pages of two give four fills, and the
  // fifth is left out without an error.
  Result<Trades> two = run_advancing(fetch_all_user_trades_from_id(client(), "T5USDT", ids[0], 2u, 2u, false));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 4u);
  EXPECT_EQ(requests_to(kTrades).size(), 2u);

  // A start id whose page holds only that trade: one page, no pause.
  sim().rest_server().clear_requests();
  Result<Trades> last = run_advancing(fetch_all_user_trades_from_id(client(), "T5USDT", ids[4], std::nullopt, std::nullopt, false));
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(requests_to(kTrades).size(), 1u);
  EXPECT_TRUE(pauses().empty());

  // A page past the last trade comes back empty and ends the walk.
  sim().rest_server().clear_requests();
  Result<Trades> none = run_advancing(fetch_all_user_trades_from_id(client(), "T5USDT", ids[4] + 1000, 10u, std::nullopt, false));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(requests_to(kTrades).size(), 1u);
}

TEST_F(TradeHistoryTest, ForwardWalkFailsOnAFailedPageAndKeepsNothing) {
  std::vector<std::uint64_t> ids;
  // Three fills with pages of two: the first page is full, so the walk has to ask for a second
  // one.
  for (int i = 0; i < 3; ++i) ids.push_back(seed("T6USDT", now() - (5 - i) * kHour));
  // run_advancing() would run straight through the pause. The walk is started by hand so that the
  // failure can be scripted between its first and second page.
  auto pending = start(fetch_all_user_trades_from_id(client(), "T6USDT", ids[0], 2u, std::nullopt, false));
  ASSERT_TRUE(clock().wait_for_sleepers(1));  // the first page is in, the walk pauses
  // Scripted any earlier, the fault would have hit the first page.
  sim().script_fault(SimFault::exchange_error(-1000).on(kTrades));
  advance(300ms);
  Result<Trades> r = wait(pending);
  // The two fills already read are dropped. The caller gets the error, not part of a history that
  // looks complete.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(API request failed: {"code":-1000,"msg":"An unknown error occured while processing the request."})");
}

TEST_F(TradeHistoryTest, TimeWalkCoversTwentyEightDaysInWindows) {
  // A start id of 0 is no start id: the latest page, then windows back in time.
  const std::int64_t n = now();
  Result<Trades> r = run_advancing(fetch_all_user_trades_from_id(client(), "T7USDT", 0u, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());  // nothing anywhere: an empty list, not an error

  auto sent = requests_to(kTrades);
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(param(sent[0].query, "fromId"));
  EXPECT_FALSE(param(sent[0].query, "startTime"));
  EXPECT_EQ(param(sent[0].query, "limit"), "1000");

  // A window is 6.5 days wide (561,600,000 ms) and the walk reaches 28 days back (2,419,200,000
  // ms). Each window ends 1 ms before the start of the one before it, since both edges are
  // inclusive. Four windows cover 26 days, and the fifth is cut off at the lower bound with about
  // 2 days left.
  const std::int64_t w = 561'600'000;
  const std::int64_t lower = n - 2'419'200'000;
  struct Window {
    std::int64_t start, end;
  } expected[] = {
      {n - w, n},
      {n - 2 * w - 1, n - w - 1},
      {n - 3 * w - 2, n - 2 * w - 2},
      {n - 4 * w - 3, n - 3 * w - 3},
      {lower, n - 4 * w - 4},
  };
  auto windows = window_requests();
  ASSERT_EQ(windows.size(), std::size(expected));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(int_param(windows[i].query, "startTime"), expected[i].start) << i;
    EXPECT_EQ(int_param(windows[i].query, "endTime"), expected[i].end) << i;
    EXPECT_EQ(param(windows[i].query, "limit"), "1000");
  }
  // 50 ms between windows, none after the last.
  ASSERT_EQ(pauses().size(), 4u);
  // Five windows give four pauses, so there is none between the latest page and the first window
  // either.
  for (auto p : pauses()) EXPECT_EQ(p, 50ms);
}

TEST_F(TradeHistoryTest, AFullPageReadsTheSameWindowFurtherBack) {
  const std::int64_t n = now();
  std::vector<std::uint64_t> ids;
  for (int k = 5; k >= 1; --k) ids.push_back(seed("T8USDT", n - k * kHour));  // oldest first
  Result<Trades> r = run_advancing(fetch_all_user_trades_from_id(client(), "T8USDT", std::nullopt, 2u, std::nullopt, false));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  // The walk reads the newest fills first, yet the result runs from the oldest id to the newest.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].id, ids[i]);  // sorted by id

  auto windows = window_requests();
  ASSERT_GE(windows.size(), 3u);
  // The latest page held the two newest: the first window ends below them.
  EXPECT_EQ(int_param(windows[0].query, "endTime"), n - 2 * kHour - 1);
  // It came back full (two fills, the older at -4 h): the next end is just below that fill.
  EXPECT_EQ(int_param(windows[1].query, "endTime"), n - 4 * kHour - 1);
  // The second window held only the fill at -5 h, fewer than the limit of 2. Even so the next
  // window ends just below that fill, not below the start of the window, and is again 6.5 days
  // wide.
  EXPECT_EQ(int_param(windows[2].query, "endTime"), n - 5 * kHour - 1);
  EXPECT_EQ(int_param(windows[2].query, "startTime"), n - 5 * kHour - 1 - 561'600'000);
}

TEST_F(TradeHistoryTest, TheWindowLimitIsTenOrThirtyFiveWhenDeep) {
  const std::int64_t n = now();
  // Sixty fills are more than either walk can read at one fill per page, so it is the window limit
  // that ends both walks, not the end of the history.
  for (int k = 60; k >= 1; --k) seed("T9USDT", n - k * kHour);
  Result<Trades> shallow = run_advancing(fetch_all_user_trades_from_id(client(), "T9USDT", std::nullopt, 1u, std::nullopt, false));
  ASSERT_TRUE(shallow.ok()) << shallow.error();
  EXPECT_EQ(shallow->size(), 11u);  // the latest page and 10 windows, one fill each
  EXPECT_EQ(window_requests().size(), 10u);

  sim().rest_server().clear_requests();
  Result<Trades> deep = run_advancing(fetch_all_user_trades_from_id(client(), "T9USDT", std::nullopt, 1u, std::nullopt, true));
  ASSERT_TRUE(deep.ok()) << deep.error();
  // The latest page and 35 windows give 36 fills. Reaching the limit is no error: the older fills
  // are simply not in the result.
  EXPECT_EQ(deep->size(), 36u);
  EXPECT_EQ(window_requests().size(), 35u);
}

TEST_F(TradeHistoryTest, TimeWalkStopsOnlyForARejectedKey) {
  const std::int64_t n = now();
  // The fill is older than one window of 6.5 days but within two. When the latest page fails, the
  // first window finds nothing and the second, which reaches 13 days back, must find it.
  const std::uint64_t old_fill = seed("T10USDT", n - 10 * kDay);
  struct Case {
    const char* what;
    // An empty SimFault changes nothing but uses up one request, which moves the real fault on to
    // the first window.
    std::vector<SimFault> faults;  // for the latest page, then the windows
    std::optional<std::string> error_has;
  } cases[] = {
      {"a window refused for the key",
       {SimFault{}, SimFault::exchange_error(-2015)}, std::string("Invalid API-key")},
      {"401 anywhere in the message",
       {SimFault{}, answer(400, R"({"code":-1000,"msg":"upstream answered 401"})")}, std::string("401")},
      {"a latest page refused for the key", {SimFault::exchange_error(-2015)}, std::string("-2015")},
      {"another window failure is passed over", {SimFault{}, SimFault::exchange_error(-1000)}, std::nullopt},
      {"a window that is no list of fills is passed over", {SimFault{}, answer(200, "{}")}, std::nullopt},
      {"a failed latest page is logged and passed over", {SimFault::exchange_error(-1000)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A walk that stops early can leave faults unused; they must not reach the next case.
    sim().clear_faults();
    for (const auto& f : c.faults) sim().script_fault(f.on(kTrades));
    log::Capture capture;
    Result<Trades> r = run_advancing(fetch_all_user_trades_from_id(client(), "T10USDT", std::nullopt, std::nullopt, std::nullopt, false));
    if (c.error_has) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().find(*c.error_has), std::string::npos) << c.what << ": " << r.error();
      EXPECT_EQ(r.error().rfind("API request failed: ", 0), 0u) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      ASSERT_EQ(r->size(), 1u) << c.what;
      EXPECT_EQ((*r)[0].id, old_fill) << c.what;
    }
    // The log check is chosen by words in the case's label, so rewording that label would switch
    // the check off without a failure.
    if (std::string(c.what).find("latest page is logged") != std::string::npos) {
      EXPECT_TRUE(capture.contains("⚠️ fetch_user_trades_page_from_id failed for T10USDT: API request failed: "));
    }
  }
}

TEST_F(TradeHistoryTest, ANeverTradedHistoryIsReadForwardFromItsMarkOnly) {
  const std::string symbol = "T20USDT";
  auto walk = [&] {
    return run_advancing(fetch_all_user_trades_from_id(client(), symbol, std::nullopt, 10u, std::nullopt, true));
  };
  // Empties the request record, runs the action and returns only the trade requests it caused.
  auto sent_since = [&](auto action) {
    sim().rest_server().clear_requests();
    action();
    return requests_to(kTrades);
  };

  // The first walk reads the latest page and the 28 days back, finds nothing and remembers it.
  const std::int64_t first_at = now();
  std::vector<testing::RecordedRequest> sent = sent_since([&] {
    Result<Trades> r = walk();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  });
  // The latest page and the five windows of the 28 days.
  EXPECT_EQ(sent.size(), 6u);
  ASSERT_TRUE(quiet_trade_history_until(client(), symbol));
  // The mark is the time the walk began, not the time it ended. The pauses moved the clock on by
  // 200 ms, and a fill made in that span might have been missed by the pages already read.
  EXPECT_EQ(*quiet_trade_history_until(client(), symbol), static_cast<std::uint64_t>(first_at));

  // Every later walk: one page, from the mark less a minute to now; the mark moves on.
  for (int pass = 0; pass < 3; ++pass) {
    // The mark must be more than 30 s old, or the walk would answer without reading anything.
    advance(60s);
    const std::int64_t at = now();
    const std::int64_t mark = static_cast<std::int64_t>(*quiet_trade_history_until(client(), symbol));
    sent = sent_since([&] {
      Result<Trades> r = walk();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->empty());
    });
    ASSERT_EQ(sent.size(), 1u) << pass;
    // The read starts 60,000 ms before the mark, so neighbouring reads overlap by a minute and a
    // fill listed a little late is still seen. The mark then moves to the end of this read.
    EXPECT_EQ(int_param(sent[0].query, "startTime"), mark - 60'000) << pass;
    EXPECT_EQ(int_param(sent[0].query, "endTime"), at) << pass;
    EXPECT_EQ(quiet_trade_history_until(client(), symbol), static_cast<std::uint64_t>(at)) << pass;
  }

  // Within 30 s of the mark nothing is read at all.
  advance(29s);
  const std::optional<std::uint64_t> kept = quiet_trade_history_until(client(), symbol);
  sent = sent_since([&] {
    Result<Trades> r = walk();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  });
  EXPECT_TRUE(sent.empty());
  // A walk that read nothing must leave the mark alone; moving it would claim a span that was
  // never looked at.
  EXPECT_EQ(quiet_trade_history_until(client(), symbol), kept);

  // A fill the exchange lists late, older than the forward read reaches: the account stream
  // reported it, which moves the mark back to 30 s before it, and the next read finds it.
  const std::int64_t late_time = now() - 5 * 60'000;
  const std::uint64_t late = seed(symbol, late_time);
  note_account_fill(client(), symbol, static_cast<std::uint64_t>(late_time));
  // The extra millisecond matters for a fresh fill: by the same subtraction, one stamped now would
  // leave a mark 30,001 ms old, just past the 30 s in which nothing is read.
  EXPECT_EQ(quiet_trade_history_until(client(), symbol), static_cast<std::uint64_t>(late_time - 30'001));
  sent = sent_since([&] {
    Result<Trades> r = walk();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, late);
  });
  ASSERT_EQ(sent.size(), 1u);
  // The usual minute of overlap is taken off the moved mark, so the read starts 90,001 ms before
  // the fill.
  EXPECT_EQ(int_param(sent[0].query, "startTime"), late_time - 30'001 - 60'000);
  // The history is no longer empty: the mark is gone and the next walk is the whole walk.
  EXPECT_EQ(quiet_trade_history_until(client(), symbol), std::nullopt);
  sent = sent_since([&] {
    Result<Trades> r = walk();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 1u);
  });
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(param(sent[0].query, "startTime"));  // the latest page first
}

TEST_F(TradeHistoryTest, NoMarkFromAWalkThatMissedAPageOrCrossedAFill) {
  auto walk = [&](const std::string& symbol) {
    return fetch_all_user_trades_from_id(client(), symbol, std::nullopt, 10u, std::nullopt, true);
  };
  // A window that failed: the history may hold what it did not read.
  sim().script_fault(SimFault{}.on(kTrades));
  // The first fault lets the latest page through, so this one hits the first window. The walk
  // still succeeds, because such a failure is passed over, but an empty result with a gap in it
  // proves nothing and sets no mark.
  sim().script_fault(SimFault::exchange_error(-1000).on(kTrades));
  Result<Trades> r = run_advancing(walk("T21USDT"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(quiet_trade_history_until(client(), "T21USDT"), std::nullopt);

  // A fill the account stream reported while the walk was under way (at its first pause).
  auto pending = start(walk("T22USDT"));
  while (clock().sleepers() == 0) std::this_thread::sleep_for(200us);
  note_account_fill(client(), "T22USDT", static_cast<std::uint64_t>(now()));
  // This does by hand what run_advancing() does, which would start a task of its own instead of
  // going on with this one. The simulator's clock is moved along at each step to keep request
  // timestamps valid.
  while (!pending->done.load()) {
    if (clock().sleepers() > 0 && clock().advance_to_next_deadline()) sim().set_time(now());
    std::this_thread::sleep_for(200us);
  }
  // The value may be read here because the task stores it before it sets done.
  ASSERT_TRUE(pending->value->ok());
  EXPECT_EQ(quiet_trade_history_until(client(), "T22USDT"), std::nullopt);

  // New credentials of another key forget every mark; the same key keeps them.
  r = run_advancing(walk("T23USDT"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(quiet_trade_history_until(client(), "T23USDT"));
  // Setting the same credentials again must not cost the marks, as each lost mark means a whole
  // walk for that symbol.
  set_credentials(client(), credentials());
  EXPECT_TRUE(quiet_trade_history_until(client(), "t23usdt"));  // symbols in any case
  records::BinanceCredentials other = credentials();
  // Only the key differs and the secret stays the same, so it is the key that decides whose
  // history a mark belongs to.
  other.apiKey += "x";
  set_credentials(client(), other);
  EXPECT_EQ(quiet_trade_history_until(client(), "T23USDT"), std::nullopt);
}

TEST_F(TradeHistoryTest, AFillSeenTwiceIsReturnedOnce) {
  const std::int64_t n = now();
  // The higher id has the older time: 11 is an hour old and 12 two hours. This tells an order by
  // id from an order by time.
  const std::string a = fill_json("T11USDT", 11, 1, n - kHour);
  const std::string b = fill_json("T11USDT", 12, 2, n - 2 * kHour);
  sim().script_fault(answer(200, "[" + b + "," + a + "]").on(kTrades));  // latest page
  sim().script_fault(answer(200, "[" + a + "]").on(kTrades));            // first window
  Result<Trades> r = run_advancing(fetch_all_user_trades_from_id(client(), "T11USDT", std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(r.ok()) << r.error();
  // The two pages hold 12, 11 and 11 again. The repeat is dropped and the rest sorted by id, which
  // gives 11, 12.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 11u);
  EXPECT_EQ((*r)[1].id, 12u);
}

// The spot exchange refuses windows of more than 24 hours, and the walk passes refused
// windows over silently: spot walks in windows of a day, with the pages to still reach 28
// days back.
TEST_F(TradeHistoryTest, SpotWalksBackInWindowsOfADay) {
  set_market_type(client(), "spot");
  const std::int64_t n = now();
  std::vector<std::uint64_t> ids;
  // Oldest first, so that the ids rise with time and the sorted result can be compared by index.
  for (std::int64_t age : {27 * kDay, 13 * kDay, 3 * kDay, 2 * kHour}) {
    SimTrade t;
    t.market = SimMarket::spot;
    t.symbol = "SOLUSDT";
    t.order_id = 900 + static_cast<std::int64_t>(ids.size());
    t.side = "BUY";
    t.qty = 1;
    t.price = 150;
    t.quote_qty = 150;
    t.commission = 0.001;
    t.commission_asset = "SOL";
    t.time = n - age;
    ids.push_back(static_cast<std::uint64_t>(sim().add_trade(t)));
  }
  // One fill per page: the latest page holds the newest, every older one needs its window.
  Result<Trades> r =
      run_advancing(fetch_all_user_trades_from_id(client(), "SOLUSDT", std::nullopt, 1u, std::nullopt, false));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i].id, ids[i]);

  std::vector<testing::RecordedRequest> windows;
  for (auto& q : requests_to("/api/v3/myTrades"))
    if (param(q.query, "startTime")) windows.push_back(std::move(q));
  ASSERT_FALSE(windows.empty());
  // The walk may use fewer windows than its limit, but it has to reach the lower bound within it.
  EXPECT_LE(windows.size(), static_cast<std::size_t>(time_walk_pages(kTimeWalkPages, kSpotTradeWindowMs)));
  for (const auto& w : windows) {
    // A window wider than a day would be refused and passed over, and its fills would be missing
    // without any error.
    const std::int64_t width = int_param(w.query, "endTime") - int_param(w.query, "startTime");
    EXPECT_LE(width, kDay) << w.query;
  }
  // The oldest window reaches the lower bound, 28 days back.
  EXPECT_EQ(int_param(windows.back().query, "startTime"), n - 28 * kDay);
  EXPECT_TRUE(requests_to(kTrades).empty());
}

TEST(TradeHistoryWindows, WidthAndPagesByMarket) {
  EXPECT_EQ(trade_window_ms("spot"), 86'400'000u);
  EXPECT_EQ(trade_window_ms("futures"), 561'600'000u);
  // An empty market name gets the width of the futures window.
  EXPECT_EQ(trade_window_ms(""), 561'600'000u);
  // The 28 days take 5 windows of 6.5 days and 28 of a day; the pages beyond those stay.
  struct Case {
    std::uint32_t pages;
    std::uint64_t window;
    std::uint32_t expected;
  } cases[] = {{10, kTradeWindowMs, 10}, {35, kTradeWindowMs, 35}, {10, kSpotTradeWindowMs, 33},
               {35, kSpotTradeWindowMs, 58}, {52, kSpotTradeWindowMs, 75}};
  // For spot, the 5 wide windows are replaced by 28 daily ones and the spare pages are kept: 10 -
  // 5 + 28 = 33, 35 gives 58 and 52 gives 75. With the futures width the number stays as it was.
  for (const auto& c : cases) EXPECT_EQ(time_walk_pages(c.pages, c.window), c.expected) << c.pages;
}

TEST_F(TradeHistoryTest, TheWalkerMeetsTheGateFirst) {
  const std::int64_t until = now() + 10'000;
  // The ban is set directly in the shared state, the end before the flag, so whoever sees the flag
  // finds the end already stored.
  shared_->global_ban_until_ms.store(until);
  shared_->global_ban_active.store(true);
  // Plain run() is enough, because the walk is refused before its first page and never gets to a
  // pause.
  Result<Trades> r = run(fetch_all_user_trades_from_id(client(), "T12USDT", std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "🚫 SYSTEM BANNED! Remaining time: 10 seconds. Request cancelled.");
  // This looks at all paths, so the refused walk sent nothing at all, not even a time request.
  EXPECT_TRUE(sim().requests().empty());
}

// ---- the whole history ------------------------------------------------------------------

TEST_F(TradeHistoryTest, AWholeHistoryReadsPastThePageLimitsAndFailsOnAnyLostPage) {
  const std::int64_t n = now();
  std::vector<std::uint64_t> ids;
  for (int k = 120; k >= 1; --k) ids.push_back(seed("T31USDT", n - k * kHour));
  // Pages of two (each read again from its oldest fill: one new fill a page): far more pages
  // than the walker's 35 windows, every fill read.
  Result<Trades> whole = run_advancing(fetch_whole_user_trade_history(client(), "T31USDT", 2u));
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), 120u);
  // One new fill per page for 120 fills takes well over a hundred windows.
  EXPECT_GT(window_requests().size(), 100u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*whole)[i].id, ids[i]);

  struct Case {
    const char* what;
    // Three empty faults let the latest page and two windows through, so the fourth request, the
    // third window, is the one that fails.
    std::vector<SimFault> faults;  // for the latest page, then the windows
    std::string error;             // the start of the error
  } cases[] = {
      {"the latest page", {SimFault::exchange_error(-1000)}, R"(API request failed: {"code":-1000)"},
       {"a window in the middle", {SimFault{}, SimFault{}, SimFault{}, SimFault::exchange_error(-1001)},
        R"(API request failed: {"code":-1001)"},
       {"a window answered 503", {SimFault{}, answer(503, R"({"code":-1001,"msg":"busy"})")},
        R"(API request failed: {"code":-1001,"msg":"busy"})"},
       {"a window that is no list of fills", {SimFault{}, answer(200, "{}")}, "Failed to parse response JSON: "},
       {"a rate limit", {SimFault{}, SimFault::rate_limited()}, R"(API request failed: {"code":-1003)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clear_faults();
    // A rate limit answer leaves a ban in the shared state, and the next read would then fail at
    // the gate and not on its own fault.
    clear_global_ban(client());
    for (const auto& f : c.faults) sim().script_fault(f.on(kTrades));
    // Pages of 20 over 120 fills need more than four requests, so each scripted fault is reached.
    Result<Trades> r = run_advancing(fetch_whole_user_trade_history(client(), "T31USDT", 20u));
    ASSERT_FALSE(r.ok()) << "a history with a page missing is no history";
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  clear_global_ban(client());
}

TEST_F(TradeHistoryTest, AWholeHistoryReadsEveryFillOfAMillisecondAcrossAPageEdge) {
  const std::int64_t n = now();
  // Moments with two fills each (the parts of one order): with pages of 3, every page edge
  // falls between the two fills of one moment.
  std::vector<std::uint64_t> ids;
  // Seven fills. The first page of 3 holds one fill of -2 h and both of -1 h. The next window ends
  // at -2 h itself, not 1 ms below, and returns one fill of -3 h and both of -2 h; the one after
  // holds -4 h and both of -3 h. The fills read twice are dropped. An end 1 ms lower would lose
  // one fill at every edge.
  ids.push_back(seed("T32USDT", n - 4 * kHour));
  for (int k = 3; k >= 1; --k) {
    ids.push_back(seed("T32USDT", n - k * kHour, k));
    ids.push_back(seed("T32USDT", n - k * kHour, k));
  }
  Result<Trades> whole = run_advancing(fetch_whole_user_trade_history(client(), "T32USDT", 3u));
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*whole)[i].id, ids[i]);

  // A page full of one moment cannot be paged past by time: said, never skipped.
  for (int i = 0; i < 3; ++i) seed("T32USDT", n - 30 * 60'000, 9);
  Result<Trades> crowded = run_advancing(fetch_whole_user_trade_history(client(), "T32USDT", 3u));
  ASSERT_FALSE(crowded.ok());
  EXPECT_EQ(crowded.error(), "3 or more trades of T32USDT at " + std::to_string(n - 30 * 60'000) +
                                 " ms: the exchange cannot list them page by page");
}

TEST_F(TradeHistoryTest, AWholeHistoryAboveItsCapIsRefusedNeverCut) {
  const std::int64_t n = now();
  // Eight fills, one a day, all within the 28 days.
  for (int k = 8; k >= 1; --k) seed("T33USDT", n - k * kDay);
  struct Case {
    std::uint32_t page;
    std::size_t cap;
    bool ok;
  } cases[] = {{1000, 8, true}, {1000, 7, false}, {2, 8, true}, {2, 5, false}, {2, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " cap " << c.cap);
    Result<Trades> r = run_advancing(fetch_whole_user_trade_history(client(), "T33USDT", c.page, c.cap));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), 8u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "More than " + std::to_string(c.cap) + " trades of T33USDT in the last 28 days: at most " +
                               std::to_string(c.cap) + " are read at once");
    }
  }
}

}  // namespace binance_account_trade_history_test
}  // namespace quorvel::binance
