// The cancel, delete and leverage jobs through the dispatcher with the core's own jobs: each
// command runs its arm and its job for real against the exchange simulator (live) or a real
// paper account (paper), and its acknowledgement and pushes reach the cloud stand-in.

#include <optional>
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_remote_arms_sim_support.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::SimMarket;

// Returns the key names as an ordered set, so a test can compare the whole key set at once: an
// extra key fails the comparison just as a missing one does, and the order of the fields plays no
// part. A null value gives an empty set.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Only the three futures lists are replaced; every other part stays as empty_assets_document()
// made it. The tests compare whole documents, so the other parts must come out unchanged too, and
// the order of the symbols inside a list counts.
json assets_document(std::vector<std::string> checked, std::vector<std::string> nonchecked,
                     std::vector<std::string> traded = {}) {
  json doc = empty_assets_document();
  doc["checked"]["futures"] = checked;
  doc["nonchecked"]["futures"] = nonchecked;
  doc["traded"]["futures"] = traded;
  return doc;
}

// Builds an entry for the core's own open-order list and nothing more: no order comes into being
// on the simulator or in the paper account. The price is 100 even where the simulator's order
// rests at 90 or 95, which does no harm because the tests compare the entries by id.
records::FuturesOrder slot_order(std::uint64_t id, std::string symbol, std::string status = "NEW") {
  records::FuturesOrder order;
  order.orderId = id;
  order.symbol = std::move(symbol);
  order.side = "BUY";
  order.origQty = "0.01";
  order.price = "100";
  order.status = std::move(status);
  order.type = "LIMIT";
  return order;
}

// Fixture that joins three views of one order: the exchange's or the paper account's, the core's
// open-order list and the cloud's pushes. A test first creates orders and builds the state, then
// dispatches a command, waits for its acknowledgement and compares the views. make_job_state has
// to run before paper_order, open_order_slot or assets_slot, which use the account and the state
// it sets up.
class RemoteCancelJobsTest : public RemoteArmsSimTest {
 protected:
  // The core's own jobs over a real paper account, with the open-order list and the symbol
  // lists given.
  void make_job_state(bool paper, json assets = assets_document({}, {}),
                      std::vector<records::FuturesOrder> open_orders = {}) {
    use_core_jobs = true;
    // The counter goes up before it is used, so each call opens an account under a new name. Tests
    // that build a state several times, once per table row, therefore do not meet the paper orders
    // of an earlier row.
    account = paper_trading::load_paper_account("P" + std::to_string(++accounts_opened_), clock);
    make_state([&](CoreStateParts& p) {
      p.paper_account = make_paper_account_seam(account);
      // This flag is all that tells a live state from a paper one here: the paper account is
      // attached in both modes.
      p.config.paper = paper;
      p.assets = assets;
      // The vector is copied into a fresh locked list, so changes made by a job stay within this
      // state.
      p.open_orders = make_shared_locked<std::vector<records::FuturesOrder>>(open_orders);
    });
  }

  // A resting futures order on the simulator.
  std::uint64_t sim_order(const std::string& symbol, double price = 100) {
    return static_cast<std::uint64_t>(rest_limit_order(symbol, "BUY", price, 0.01));
  }

  // A past fill of the symbol on the simulator (its trade history).
  void sim_fill(const std::string& symbol) {
    // Only trade history is added, no open order. The amounts agree with each other (100 * 0.01 =
    // 1), and the time lies one hour (3600'000 ms) before the manual clock, so the fill is in the
    // past for the core as well as for the exchange.
    testing::SimTrade trade;
    trade.symbol = symbol;
    trade.side = "BUY";
    trade.position_side = "BOTH";
    trade.price = 100;
    trade.qty = 0.01;
    trade.quote_qty = 1;
    trade.commission_asset = "USDT";
    trade.time = clock->now_ms() - 3600'000;
    sim().add_trade(trade);
  }

  std::uint64_t paper_order(const std::string& symbol) {
    auto placed = rt.block_on(
        paper_trading::create_paper_order(account, symbol, "BUY", 100.0, 0.01, std::nullopt, std::nullopt));
    // A failed placement is recorded but does not stop the test; the id is then 0, which no later
    // comparison should take for a real order.
    EXPECT_TRUE(placed) << placed.error();
    return placed ? placed->orderId : 0;
  }

  std::vector<records::FuturesOrder> open_order_slot() {
    // The state is passed as a parameter and not captured: the coroutine's frame owns its
    // parameters, while captures live only as long as the lambda object. The list is copied while
    // the lock is held, so the caller can look at it without blocking a job.
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<records::FuturesOrder>> {
      auto orders = co_await s->open_orders->lock();
      co_return *orders;
    }(state));
  }
  std::vector<std::uint64_t> open_order_ids() {
    std::vector<std::uint64_t> ids;
    // The ids keep the order of the list, so comparing them with a vector also checks that the
    // remaining entries were not rearranged.
    for (const auto& order : open_order_slot()) ids.push_back(order.orderId);
    return ids;
  }

  json assets_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto doc = co_await s->assets->lock();
      co_return *doc;
    }(state));
  }

  // Waits until `done` holds, moving the manual clock (and the exchange's with it) to each
  // deadline a task sleeps for: the history reads of the symbol-list reconciliation pause
  // between their pages.
  template <class Done>
  bool advance_until(Done done) {
    // The limit is 20 seconds of real time. It cannot use the manual clock, which this loop itself
    // moves and which would never run out while nothing sleeps.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Time moves only when a task is really asleep and has a deadline; otherwise the loop just
      // polls, and the manual clock does not run ahead of work still in progress.
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        // Jumps exactly to the next deadline: with the clock at 1200 ms and a deadline at 1500 ms
        // the step is 300 ms. A deadline that has already passed would give a negative step, so it
        // is raised to zero and the clock never goes backwards.
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        // The exchange is moved first, because advancing the clock can wake the sleeper at once
        // and its next request should meet an exchange that is already at the new time. The cast
        // drops fractions of a millisecond.
        sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      }
      // A short real pause lets the tasks that were woken run before the condition is checked
      // again.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // The push that carried the command's acknowledgement.
  json push_for(const std::string& id) {
    // Waits on the cloud's side, moving the clock as needed, because a live job may sleep between
    // its history reads before it pushes. A plain wait would leave such a job asleep.
    EXPECT_TRUE(advance_until([&] { return cloud.command_acks(kArmsDevice).count(id) > 0; })) << id;
    EXPECT_TRUE(cloud_ack(id)) << id;
    // Returns the first push that holds the id, not the latest push, so the body checked by the
    // test belongs to this command. If there is none, the failure is recorded and a null value
    // returned; looking up a key in that null constant throws, which ends the test.
    for (const json& doc : cloud.pushes(kArmsDevice)) {
      if (doc.contains("commandAcks") && doc["commandAcks"].contains(id)) return doc;
    }
    ADD_FAILURE() << "no push for " << id;
    return json();
  }

  // Takes what is already queued and does not wait, so call it only after the command's
  // acknowledgement has arrived. The loop ends on an empty or closed channel; a result that is
  // neither of these nor a value is skipped and reading goes on.
  std::vector<records::CoreEvent> drain(runtime::BroadcastReceiver<records::CoreEvent>& rx) {
    std::vector<records::CoreEvent> got;
    for (auto r = rx.try_recv(); !r.empty() && !r.closed(); r = rx.try_recv()) {
      if (r.ok()) got.push_back(*r);
    }
    return got;
  }

  std::string sim_status(std::uint64_t id) {
    auto order = sim().order(SimMarket::futures, static_cast<std::int64_t>(id));
    // An order the simulator does not know gives a readable text, so the comparison fails with a
    // clear message instead of reading an empty result.
    return order ? order->status : "(none)";
  }
};

// ---- cancelOrder --------------------------------------------------------------------------

TEST_F(RemoteCancelJobsTest, LiveCancelTakesTheOrderOutAndPushesTheReconciledLists) {
  // The two orders separate the effects: the cancelled one must change on the exchange and leave
  // the core's list, while the other must stay in both.
  const std::uint64_t btc = sim_order("BTCUSDT");
  const std::uint64_t eth = sim_order("ETHUSDT");
  sim_fill("BTCUSDT");  // BTC stays tracked on its history; XRP has none and is idle
  make_job_state(false, assets_document({"BTCUSDT"}, {"ETHUSDT", "XRPUSDT"}),
                 {slot_order(btc, "BTCUSDT"), slot_order(eth, "ETHUSDT")});
  // Subscribed before the command goes out, since a broadcast receiver gets only what is sent
  // after it joined. The check at the end that nothing was sent would otherwise prove nothing.
  auto rx = events->subscribe();

  ::testing::internal::CaptureStdout();
  // Both values need normalising: the symbol is in lower case and the id is text with a plus sign.
  // The log line expected below shows the results, BTCUSDT and the bare number.
  dispatch("cancelOrder", json{{"symbol", "btcusdt"}, {"orderId", "+" + std::to_string(btc)}}, "c-1");
  const json push = push_for("c-1");
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(sim_status(btc), "CANCELED");
  EXPECT_EQ(sim_status(eth), "NEW");
  const json ack = *cloud_ack("c-1");
  // The exact key set shows that a successful single cancel carries neither a count nor an error,
  // unlike the acknowledgement of deleteOrder.
  EXPECT_EQ(keys_of(ack), (std::set<std::string>{"at", "ok", "success"}));
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(open_order_ids(), std::vector<std::uint64_t>{eth});
  EXPECT_NE(out.find("Cancelled order " + std::to_string(btc) + " on BTCUSDT from remote command\n"),
            std::string::npos) << out;

  // The lists were rebuilt before the push: XRP (idle, never traded) is gone.
  const json expected_lists = assets_document({"BTCUSDT"}, {"ETHUSDT"});
  EXPECT_EQ(assets_slot(), expected_lists);
  EXPECT_EQ(push["trackedAssets"], expected_lists);
  EXPECT_EQ(push["checkedSymbols"], json::array({"BTCUSDT"}));
  // The same list goes out under two spellings, nonCheckedSymbols and noncheckedSymbols, and a
  // change must keep both filled alike.
  EXPECT_EQ(push["nonCheckedSymbols"], json::array({"ETHUSDT"}));
  EXPECT_EQ(push["noncheckedSymbols"], json::array({"ETHUSDT"}));
  ASSERT_EQ(push["orders"].size(), 1u);
  EXPECT_EQ(push["orders"][0]["orderId"], eth);
  EXPECT_EQ(push["userCode"], "U1");
  EXPECT_EQ(keys_of(push["miniState"]), (std::set<std::string>{"checkedSymbols", "commandAcks", "nonCheckedSymbols",
                                                               "noncheckedSymbols", "orders", "trackedAssets",
                                                               "userCode"}));
  // The rebuilt lists are saved in the cloud too.
  testing::eventually([&] { return cloud.assets("U1").has_value(); });
  // The save may reach the cloud later than the push, hence the wait above. Its result is not
  // looked at; the assertion below reports a save that never came.
  auto saved = cloud.assets("U1");
  ASSERT_TRUE(saved);
  // The stored document may be a JSON object or a string holding JSON; both are brought to one
  // form so that only the content is compared.
  const json saved_doc = saved->is_string() ? json::parse(saved->get<std::string>()) : *saved;
  EXPECT_EQ(saved_doc, expected_lists);
  // A live cancel leaves its event to the account stream.
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(RemoteCancelJobsTest, LiveCancelTheExchangeRefusesIsAcknowledgedWithItsText) {
  const std::uint64_t eth = sim_order("ETHUSDT");
  // Order 424242 stands only in the core's list and was never placed on the simulator, so the
  // exchange refuses the cancel with -2011. The ETHUSDT order is real and shows that a refusal
  // leaves its neighbours alone.
  make_job_state(false, assets_document({"ETHUSDT"}, {}), {slot_order(eth, "ETHUSDT"), slot_order(424242, "BTCUSDT")});
  ::testing::internal::CaptureStderr();
  dispatch("cancelOrder", json{{"symbol", "BTCUSDT"}, {"orderId", 424242}}, "c-2");
  const json push = push_for("c-2");
  const std::string err = ::testing::internal::GetCapturedStderr();

  const json ack = *cloud_ack("c-2");
  EXPECT_EQ(ack["ok"], false);
  EXPECT_FALSE(ack.contains("success"));
  EXPECT_NE(ack["error"].get<std::string>().find("-2011"), std::string::npos) << ack.dump();
  EXPECT_NE(err.find("Cancel order 424242 failed: "), std::string::npos) << err;
  // The short body: nothing but the user code and the acknowledgement; nothing left the list.
  EXPECT_EQ(keys_of(push), (std::set<std::string>{"commandAcks", "miniState", "timestamp", "userCode"}));
  EXPECT_EQ(keys_of(push["miniState"]), (std::set<std::string>{"commandAcks", "userCode"}));
  // Even an order the exchange says it does not know stays in the list: a refused cancel removes
  // nothing.
  EXPECT_EQ(open_order_ids(), (std::vector<std::uint64_t>{eth, 424242}));
}

TEST_F(RemoteCancelJobsTest, PaperCancelSendsOneCanceledEventAndAFilledOrderIsAFailure) {
  make_job_state(true, assets_document({"BTCUSDT"}, {"ETHUSDT"}));
  const std::uint64_t open = paper_order("ETHUSDT");
  const std::uint64_t other = paper_order("BTCUSDT");
  // The list is filled only now, because the ids come from the paper account and that account is
  // opened by make_job_state.
  rt.block_on([](std::shared_ptr<CoreState> s, std::uint64_t a, std::uint64_t b) -> runtime::Task<void> {
    auto orders = co_await s->open_orders->lock();
    orders->push_back(slot_order(a, "ETHUSDT"));
    orders->push_back(slot_order(b, "BTCUSDT"));
  }(state, open, other));
  auto rx = events->subscribe();

  ::testing::internal::CaptureStdout();
  // The paper account finds the order by its id; the texts carry the command's symbol.
  dispatch("cancelOrder", json{{"symbol", "sol"}, {"orderId", open}}, "p-1");
  const json push = push_for("p-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  const json ack = *cloud_ack("p-1");
  EXPECT_EQ(keys_of(ack), (std::set<std::string>{"at", "ok", "success"}));
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["success"], true);
  EXPECT_NE(out.find("Cancelled paper order " + std::to_string(open) + " on SOLUSDT from remote command: true\n"),
            std::string::npos) << out;
  EXPECT_EQ(open_order_ids(), std::vector<std::uint64_t>{other});
  ASSERT_EQ(push["orders"].size(), 1u);

  // One cancel must give exactly one event. Draining here also empties the receiver, so the later
  // check covers the second command alone.
  auto events_seen = drain(rx);
  ASSERT_EQ(events_seen.size(), 1u);
  const records::CoreEvent& event = events_seen[0];
  EXPECT_EQ(event.event_type, "backend-order-canceled");
  // The event names its symbol, id and status twice, under short keys (s, i, X) and long ones
  // (symbol, orderId, orderStatus). Both sets are checked, so a reader of either form gets the
  // same values.
  EXPECT_EQ(keys_of(event.payload), (std::set<std::string>{"T", "X", "i", "orderId", "orderStatus", "paperCancel", "s", "symbol"}));
  EXPECT_EQ(event.payload["s"], "SOLUSDT");
  EXPECT_EQ(event.payload["symbol"], "SOLUSDT");
  EXPECT_EQ(event.payload["i"], open);
  EXPECT_EQ(event.payload["orderId"], open);
  EXPECT_EQ(event.payload["X"], "CANCELED");
  EXPECT_EQ(event.payload["orderStatus"], "CANCELED");
  EXPECT_TRUE(event.payload["T"].is_number_integer());
  EXPECT_EQ(event.payload["paperCancel"], true);  // the account event loop applies it in paper mode

  // The same order again: not open any more.
  ::testing::internal::CaptureStdout();
  dispatch("cancelOrder", json{{"symbol", "ETHUSDT"}, {"orderId", open}}, "p-2");
  const json again = push_for("p-2");
  out = ::testing::internal::GetCapturedStdout();
  const json refused = *cloud_ack("p-2");
  EXPECT_EQ(refused["ok"], false);
  // A refused paper cancel still carries success, as false, whereas the refused live cancel above
  // leaves the field out.
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "Paper order " + std::to_string(open) + " is not open");
  EXPECT_NE(out.find("Cancelled paper order " + std::to_string(open) + " on ETHUSDT from remote command: false\n"),
            std::string::npos) << out;
  EXPECT_TRUE(drain(rx).empty());
  // The full body all the same, with the list unchanged.
  EXPECT_EQ(again["orders"].size(), 1u);
  EXPECT_TRUE(again.contains("trackedAssets"));
}

// An order id must be a positive whole number and the symbol an exchange symbol before
// anything reaches the exchange: cancelOrder drops the command silently (nothing named),
// deleteOrder refuses it with an acknowledgement and never widens it to every order.
TEST_F(RemoteCancelJobsTest, OrderIdsAndSymbolsAreCheckedBeforeAnyRequest) {
  const std::uint64_t btc = sim_order("BTCUSDT");
  make_job_state(false, assets_document({"BTCUSDT"}, {}), {slot_order(btc, "BTCUSDT")});
  struct Case {
    const char* cmd;
    json payload;
    const char* error;  // nullptr: no acknowledgement at all
  };
  // Rows without an error text come first, and the loop after the table depends on it: it looks up
  // bad-0 to bad-4 by number. A new silent row has to go among them and raise that bound of 5. The
  // row with an empty order id shows that an id which is present but unusable does not count as
  // absent.
  const Case cases[] = {
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", 0}}, nullptr},
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", -5}}, nullptr},
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", 4.2}}, nullptr},
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", "-3"}}, nullptr},
      {"cancelOrder", {{"symbol", "BTCUSDT"}, {"orderId", "12a"}}, nullptr},
      {"cancelOrder", {{"symbol", "BTC-USD"}, {"orderId", btc}}, "Geçersiz sembol parametresi"},
      {"cancelOrder", {{"symbol", "BTC&side=SELL"}, {"orderId", btc}}, "Geçersiz sembol parametresi"},
      {"deleteOrder", {{"symbol", "BTCUSDT"}, {"orderId", 0}}, "Geçersiz emir numarası"},
      {"deleteOrder", {{"symbol", "BTCUSDT"}, {"orderId", -42}}, "Geçersiz emir numarası"},
      {"cancelAllOrders", {{"symbol", "BTCUSDT"}, {"orderId", 4.2}}, "Geçersiz emir numarası"},
      {"cancelAllOrders", {{"symbol", "BTCUSDT"}, {"orderId", "x"}}, "Geçersiz emir numarası"},
      {"deleteOrder", {{"asset", "BTCUSDT"}, {"orderId", ""}}, "Geçersiz emir numarası"},
      {"deleteOrder", {{"symbol", "BTC/USDT"}}, "Geçersiz sembol parametresi"},
      {"cancelAllOrders", {{"symbol", "AVERYLONGSYMBOLNAMEUSDT"}}, "Geçersiz sembol parametresi"},
  };
  ::testing::internal::CaptureStderr();
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "bad-" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump());
    dispatch(c.cmd, c.payload, id);
    // No acknowledgement will come for these rows, so there is nothing to fetch; their absence is
    // checked after the whole table has run.
    if (!c.error) continue;
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["error"], c.error);
  }
  ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cached_ack("bad-" + std::to_string(i)));
  // The real order is still open and the counters are zero, so none of the rows reached the
  // exchange, not even to list the open orders.
  EXPECT_EQ(sim_status(btc), "NEW");
  EXPECT_EQ(sim().request_count("/fapi/v1/order"), 0u);
  EXPECT_EQ(sim().request_count("/fapi/v1/allOpenOrders"), 0u);
  EXPECT_EQ(sim().request_count("/fapi/v1/openOrders"), 0u);
  EXPECT_EQ(open_order_ids(), std::vector<std::uint64_t>{btc});
}

// ---- deleteOrder / cancelAllOrders -----------------------------------------------------------

TEST_F(RemoteCancelJobsTest, LiveDeleteOfEveryOrderOfASymbolCountsWhatWasOpen) {
  const std::uint64_t eth1 = sim_order("ETHUSDT", 90);
  const std::uint64_t eth2 = sim_order("ETHUSDT", 95);
  const std::uint64_t btc = sim_order("BTCUSDT");
  sim_fill("ETHUSDT");
  // One ETHUSDT entry is stored in lower case. It has to leave the list together with the other,
  // so the symbol must be matched without regard to case.
  make_job_state(false, assets_document({"BTCUSDT"}, {"ETHUSDT"}),
                 {slot_order(eth1, "ETHUSDT"), slot_order(eth2, "ethusdt"), slot_order(btc, "BTCUSDT")});
  ::testing::internal::CaptureStdout();
  // "asset" alone, in lower case, and no order id: every order of ETHUSDT, in one request.
  dispatch("deleteOrder", json{{"asset", "ethusdt"}}, "d-1");
  const json push = push_for("d-1");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const json ack = *cloud_ack("d-1");
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["count"], 2);
  EXPECT_EQ(ack["failedCount"], 0);
  EXPECT_FALSE(ack.contains("error"));
  EXPECT_EQ(sim_status(eth1), "CANCELED");
  EXPECT_EQ(sim_status(eth2), "CANCELED");
  EXPECT_EQ(sim_status(btc), "NEW");
  EXPECT_EQ(sim().request_count("/fapi/v1/allOpenOrders"), 1u);
  EXPECT_NE(out.find("[Core] Cancelled all orders for ETHUSDT from remote command\n"), std::string::npos) << out;
  EXPECT_EQ(open_order_ids(), std::vector<std::uint64_t>{btc});
  // This push carries the orders but not the symbol lists, unlike that of cancelOrder, although
  // the lists in the state are checked below as well.
  EXPECT_EQ(keys_of(push), (std::set<std::string>{"commandAcks", "miniState", "orders", "timestamp", "userCode"}));
  EXPECT_EQ(keys_of(push["miniState"]), (std::set<std::string>{"commandAcks", "orders", "userCode"}));
  ASSERT_EQ(push["orders"].size(), 1u);
  // BTCUSDT still has its open order; ETHUSDT keeps its place on its history.
  EXPECT_EQ(assets_slot(), assets_document({"BTCUSDT"}, {"ETHUSDT"}));
}

TEST_F(RemoteCancelJobsTest, DeleteAcknowledgesWhatReallyHappened) {
  struct Case {
    const char* label;
    bool paper;
    const char* cmd;
    bool one_order;       // the payload names the first order
    bool unknown_order;   // ... or an id nobody holds
    std::optional<testing::SimFault> fault;
    bool ok;
    int count;
    // Orders that were asked for and not cancelled. A refused cancel-all gives 2, both orders of
    // the symbol. When the open orders cannot be read, count and failed are both 0, so only ok and
    // the error text tell this from having nothing to cancel.
    int failed;
    const char* error_part;
    bool orders_left;     // the symbol's orders still in the open-order list afterwards
  };
  const Case cases[] = {
      {"live one order", false, "deleteOrder", true, false, std::nullopt, true, 1, 0, nullptr, true},
      {"live unknown order", false, "deleteOrder", false, true, std::nullopt, false, 0, 1, "-2011", true},
      {"live listing fails", false, "cancelAllOrders", false, false,
       testing::SimFault::exchange_error(-1000).on("/fapi/v1/openOrders", "GET"), false, 0, 0,
       "Open orders of ETHUSDT could not be read: ", true},
      {"live cancel-all refused", false, "cancelAllOrders", false, false,
       testing::SimFault::exchange_error(-1000).on("/fapi/v1/allOpenOrders", "DELETE"), false, 0, 2, "-1000", true},
      {"paper one order", true, "deleteOrder", true, false, std::nullopt, true, 1, 0, nullptr, true},
      {"paper unknown order", true, "deleteOrder", false, true, std::nullopt, false, 0, 1, "is not open", true},
      {"paper every order", true, "cancelAllOrders", false, false, std::nullopt, true, 2, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every row starts with fresh accounts and a new state; orders or scripted faults of the row
    // before would change its counts.
    sim().reset_accounts();
    suite_->reset(clock->now_ms());
    make_job_state(c.paper, assets_document({"ETHUSDT"}, {}));
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    if (c.paper) {
      first = paper_order("ETHUSDT");
      second = paper_order("ETHUSDT");
    } else {
      first = sim_order("ETHUSDT", 90);
      second = sim_order("ETHUSDT", 95);
    }
    rt.block_on([](std::shared_ptr<CoreState> s, std::uint64_t a, std::uint64_t b) -> runtime::Task<void> {
      auto orders = co_await s->open_orders->lock();
      orders->push_back(slot_order(a, "ETHUSDT"));
      orders->push_back(slot_order(b, "ETHUSDT"));
    }(state, first, second));
    // Scripted only after the orders are in place and right before the command, so the fault meets
    // the command's own request.
    if (c.fault) sim().script_fault(*c.fault);
    // With the symbol alone the command means every order of it; adding an order id narrows it to
    // one. The id 777777 belongs to neither of the two orders.
    json payload = {{"symbol", "ETHUSDT"}};
    if (c.one_order) payload["orderId"] = first;
    if (c.unknown_order) payload["orderId"] = 777777;
    const std::string id = std::string("del-") + c.label;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    dispatch(c.cmd, payload, id);
    auto ack = cloud_ack(id);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], c.ok) << ack->dump();
    EXPECT_EQ((*ack)["success"], c.ok);
    EXPECT_EQ((*ack)["count"], c.count);
    EXPECT_EQ((*ack)["failedCount"], c.failed);
    if (c.error_part) {
      EXPECT_NE((*ack)["error"].get<std::string>().find(c.error_part), std::string::npos) << ack->dump();
      EXPECT_NE(err.find("❌ [Core] Cancel"), std::string::npos) << err;
    } else {
      EXPECT_FALSE(ack->contains("error"));
    }
    // Only what was cancelled leaves the list.
    std::vector<std::uint64_t> expected;
    // For a single successful delete the first order goes and {second} is left; for a refusal both
    // stay, in their old order; for the paper row that cancels everything the list is empty.
    if (c.orders_left) {
      if (!(c.one_order && c.ok)) expected.push_back(first);
      expected.push_back(second);
    }
    EXPECT_EQ(open_order_ids(), expected);
    if (c.label == std::string("live listing fails")) {
      // If the listing fails, the job has to stop before the cancel-all request, or orders would
      // be cancelled that the acknowledgement does not count.
      EXPECT_EQ(sim().request_count("/fapi/v1/allOpenOrders"), 0u);
    }
  }
}

TEST_F(RemoteCancelJobsTest, ACommandWithoutAnIdCancelsAndPushesNothing) {
  const std::uint64_t btc = sim_order("BTCUSDT");
  make_job_state(false, assets_document({}, {"BTCUSDT"}), {slot_order(btc, "BTCUSDT")});
  ::testing::internal::CaptureStdout();
  // Without an id there is no acknowledgement to wait for, so the test waits on the state itself:
  // the order must leave the list and the symbol lists must be rebuilt.
  dispatch("cancelOrder", json{{"symbol", "BTCUSDT"}, {"orderId", btc}});
  // The reconciliation ran: BTC, idle and never traded, left the lists.
  EXPECT_TRUE(advance_until([&] { return open_order_ids().empty() && assets_slot() == assets_document({}, {}); }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_status(btc), "CANCELED");
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

// ---- setLeverage / changeLeverage ----------------------------------------------------------

TEST_F(RemoteCancelJobsTest, LiveLeverageIsSetThroughTheClientsHostAndGate) {
  make_job_state(false);
  ::testing::internal::CaptureStdout();
  // The symbol has a leading blank and no quote currency, and the leverage is text with a plus
  // sign; they must become ETHUSDT and the number 30.
  dispatch("setLeverage", json{{"symbol", " eth"}, {"leverage", "+30"}}, "l-1");
  const json push = push_for("l-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const json ack = *cloud_ack("l-1");
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["leverage"], 30);
  EXPECT_EQ(ack["symbol"], "ETHUSDT");
  EXPECT_EQ(ack["result"]["leverage"], 30);  // the exchange's own answer
  EXPECT_EQ(ack["result"]["symbol"], "ETHUSDT");
  EXPECT_EQ(keys_of(ack), (std::set<std::string>{"at", "leverage", "ok", "result", "success", "symbol"}));
  EXPECT_EQ(sim().leverage("ETHUSDT"), 30);
  // A leverage change touches neither orders nor symbol lists, so its push holds none of them, nor
  // the user code.
  EXPECT_EQ(keys_of(push), (std::set<std::string>{"commandAcks", "miniState", "timestamp"}));
  EXPECT_NE(out.find("🔄 [Core] Changing leverage for ETHUSDT to 30x via Binance API...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ [Core] Leverage changed successfully for ETHUSDT: Object {\"leverage\": Number(30), "
                     "\"maxNotionalValue\": String(\"1000000\"), \"symbol\": String(\"ETHUSDT\")}\n"),
            std::string::npos) << out;
  // The change alone, weighed by the exchange (it went through the gate's host, the
  // simulator's); the symbol's brackets are not read.
  EXPECT_EQ(sim().request_count("/fapi/v1/leverageBracket"), 0u);
  // The two counts belong together: one request on the path in all and one POST on it mean that no
  // other method was used there.
  EXPECT_EQ(sim().request_count("/fapi/v1/leverage"), 1u);
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/leverage", "POST"), 1u);
}

// The asked leverage is sent as it is: one above the symbol's highest is the exchange's to
// refuse, and the refusal is the user's answer; the account keeps the leverage it had.
TEST_F(RemoteCancelJobsTest, LiveLeverageAboveTheSymbolsHighestIsRefusedAndTheLeverageStays) {
  sim().set_max_leverage("DOGEUSDT", 50);
  // The starting value 10 differs from the 100 asked for and from the highest, 50, so a silent
  // reduction to 50 would show up as clearly as an accepted 100.
  sim().set_leverage("DOGEUSDT", 10);
  make_job_state(false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  dispatch("changeLeverage", json{{"asset", "DOGEUSDT"}, {"leverage", 100}}, "l-over");
  const json refused = *cloud_ack("l-over");
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], "Change leverage failed: 400 Bad Request {\"code\":-4028,\"msg\":\"Leverage 100 is not valid\"}");
  EXPECT_EQ(keys_of(refused), (std::set<std::string>{"at", "error", "ok"}));
  EXPECT_NE(err.find("❌ [Core] Leverage change failed for DOGEUSDT: Change leverage failed: 400"), std::string::npos)
      << err;
  EXPECT_EQ(sim().leverage("DOGEUSDT"), 10);
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/leverage", "POST"), 1u);  // 100, not 50
  EXPECT_EQ(sim().request_count("/fapi/v1/leverageBracket"), 0u);

  // Within the symbol's range: set as asked, up to its highest.
  for (const std::uint32_t asked : {20u, 50u}) {
    SCOPED_TRACE(asked);
    // Each value gets an id of its own, so the second round cannot be satisfied by the
    // acknowledgement of the first.
    const std::string id = "l-" + std::to_string(asked);
    ::testing::internal::CaptureStdout();
    dispatch("setLeverage", json{{"symbol", "DOGEUSDT"}, {"leverage", asked}}, id);
    const json ack = *cloud_ack(id);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["success"], true);
    EXPECT_EQ(ack["leverage"], asked);
    EXPECT_EQ(ack["result"]["leverage"], asked);
    EXPECT_EQ(ack["symbol"], "DOGEUSDT");
    EXPECT_EQ(sim().leverage("DOGEUSDT"), static_cast<int>(asked));
  }
}

TEST_F(RemoteCancelJobsTest, LiveLeverageFailures) {
  struct Case {
    const char* label;
    std::optional<testing::SimFault> fault;
    bool ban;
    bool no_credentials;
    // With one clock refusal the first POST fails and the second succeeds, which makes 2. With two
    // refusals it is also 2, because there is no third try. Missing credentials give 0: the
    // command fails before anything is sent.
    std::size_t posts;     // POST /fapi/v1/leverage requests that reached the exchange
    const char* ok_or_error;  // nullptr: accepted
  };
  const Case cases[] = {
      // One clock refusal: the clock is resynchronised and the request sent once more.
      {"clock refusal once", testing::SimFault::exchange_error(-1021).on("/fapi/v1/leverage", "POST"), false, false,
       2, nullptr},
      {"clock refusal twice", testing::SimFault::exchange_error(-1021).on("/fapi/v1/leverage", "POST").times(2),
       false, false, 2, "Change leverage failed: 400 Bad Request {\"code\":-1021"},
      {"other refusal", testing::SimFault::exchange_error(-4028).on("/fapi/v1/leverage", "POST"), false, false, 1,
       "Change leverage failed: 400 Bad Request {\"code\":-4028"},
      {"send fails", testing::SimFault::dropped().on("/fapi/v1/leverage", "POST"), false, false, 1,
       "Failed to send change leverage request"},
      {"no credentials", std::nullopt, false, true, 0, "API credentials not set"},
      // The exchange's ban answers the change itself. Last: the ban stays with the client.
      {"ban", std::nullopt, true, false, 1, "Change leverage failed: 418 I'm a teapot {\"code\":-1003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The request counts are compared per row, so each row needs the reset before it.
    suite_->reset(clock->now_ms());
    // Set again for each row, because the row without credentials removes them from the shared
    // client and the ban row after it must get as far as the exchange.
    binance::set_credentials(client, testing::test_credentials(kArmsSimApiKey, kArmsSimSecret));
    make_job_state(false);
    // Starts at 5 while the command asks for 10, so the value found afterwards tells whether the
    // change took effect.
    sim().set_leverage("BTCUSDT", 5);
    if (c.fault) sim().script_fault(*c.fault);
    // The ban ends 600'000 ms, ten minutes, after the manual clock's present time, so it cannot
    // run out during the row.
    if (c.ban) sim().set_ip_ban(clock->now_ms() + 600'000);
    if (c.no_credentials) client->credentials.set(std::nullopt);
    const std::string id = std::string("lf-") + c.label;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    dispatch("setLeverage", json{{"symbol", "BTCUSDT"}, {"leverage", 10}}, id);
    auto ack = cloud_ack(id);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ack);
    EXPECT_EQ(sim().request_count("/fapi/v1/leverage"), c.posts);
    if (!c.ok_or_error) {
      EXPECT_EQ((*ack)["ok"], true) << ack->dump();
      EXPECT_EQ((*ack)["leverage"], 10);
      EXPECT_EQ(sim().leverage("BTCUSDT"), 10);
      // At least one read of the server time proves that the clock was resynchronised, and not
      // merely that the request was repeated.
      EXPECT_GE(sim().request_count("/fapi/v1/time"), 1u);
      continue;
    }
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ(sim().leverage("BTCUSDT"), 5);
    EXPECT_EQ(keys_of(*ack), (std::set<std::string>{"at", "error", "ok"}));
    const std::string error = (*ack)["error"].get<std::string>();
    EXPECT_NE(error.find(c.ok_or_error), std::string::npos) << error;
    EXPECT_NE(err.find("❌ [Core] Leverage change failed for BTCUSDT: "), std::string::npos) << err;
  }
  // No ban for the tests after this one.
  sim().clear_ip_ban();
  // The client keeps its own flag and end time for the ban, apart from the simulator's. Lifting
  // the ban on the simulator alone would leave the client believing in it.
  client.shared().global_ban_active.store(false);
  client.shared().global_ban_until_ms.store(0);
}

TEST_F(RemoteCancelJobsTest, LeverageSymbolsAreCheckedAndThePaperAckIsDelivered) {
  make_job_state(false);
  ::testing::internal::CaptureStderr();
  // The characters & and = would split a query string and add a second leverage value, so the
  // symbol has to be refused before a request is built.
  dispatch("setLeverage", json{{"symbol", "BTC&leverage=125"}, {"leverage", 5}}, "l-bad");
  const json refused = *cloud_ack("l-bad");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused["error"], "Geçersiz sembol veya kaldıraç değeri");
  EXPECT_EQ(sim().request_count("/fapi/v1/leverage"), 0u);
  EXPECT_EQ(sim().request_count("/fapi/v1/leverageBracket"), 0u);

  // A second state in the same test switches to paper mode with a new account. The request count
  // at the end covers both halves, so it shows that the paper change did not go to the exchange
  // either.
  make_job_state(true);
  ::testing::internal::CaptureStdout();
  dispatch("setLeverage", json{{"symbol", "sol"}, {"leverage", 7}}, "l-paper");
  const json push = push_for("l-paper");
  ::testing::internal::GetCapturedStdout();
  const json ack = *cloud_ack("l-paper");
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["leverage"], 7);
  EXPECT_EQ(ack["symbol"], "SOLUSDT");
  EXPECT_EQ(keys_of(push["miniState"]), std::set<std::string>{"commandAcks"});
  // Read back from the account itself, since the acknowledgement alone would not prove that the
  // leverage was stored there under the completed symbol.
  EXPECT_EQ(rt.block_on(paper_trading::get_paper_leverage(account, "SOLUSDT")), 7u);
  EXPECT_EQ(sim().request_count("/fapi/v1/leverage"), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
