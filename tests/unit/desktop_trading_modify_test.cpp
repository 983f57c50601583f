// The order replacement, the panic actions and the precision reads through the real
// dispatcher against the exchange simulator over TLS, with the user's keys in their own
// sealed file: what reaches the exchange and in which order (a cancel confirmed before the
// new order, nothing posted after a failed or unconfirmed cancel, nothing sent for what the
// exchange would refuse), the panic reports, hedge and one-way closes, spot sales floored to
// the step, and filters the exchange changes reaching the next read and order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/trading_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "credential_manager.hpp"
#include "desktop_shell_double.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace desktop_trading_modify_test {

using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::SimFault;
using quorvel::testing::SimMarket;
using quorvel::testing::SimOrder;
using namespace std::chrono_literals;

// The suite hands this pair to the simulator and SetUp saves the same pair for kUser, so both ends
// work from one text; changing it in one place only would part them.
constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kUser = "TRADER7";

// One simulator serves the whole suite, while the clock, runtime, client and state are members and
// so new for each test. SetUp therefore has to bring the shared simulator back to known accounts,
// filters and prices before a test body runs. Test bodies then drive the commands through call(),
// ok() or error() and read the outcome from the simulator, not only from the answer.
class TradingModifyTest : public quorvel::testing::SecretHome {
 protected:
  // The simulator is held by a raw pointer, so the matching delete in TearDownTestSuite is what
  // ends it.
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(quorvel::testing::ExchangeSimOptions(), kApiKey, kSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    SecretHome::SetUp();
    // The simulator takes the manual clock's time here, and move_clock keeps the two in step from
    // then on.
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    // Filters are set for each test because some tests change them and the simulator outlives the
    // test.
    sim().set_symbol_filters(SimMarket::futures, "BTCUSDT", "0.10", "0.001");
    sim().set_symbol_filters(SimMarket::spot, "BTCUSDT", "0.01", "0.00001");
    sim().set_price("BTCUSDT", 65000);
    sim().set_price("ETHUSDT", 3500);
    // The client gets the same manual clock the tests advance, so its caches age by move_clock and
    // not by waiting. The HTTP options carry the simulator's own CA file, which the TLS connection
    // needs.
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    auto http = net::HttpClient::create(rt_.executor());
    // A fatal failure in SetUp keeps the test body from running, and http.value() below needs a
    // result that holds a client.
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);
    // rt_ belongs to one fixture object and dies with it, so each test has to hand its own
    // executor to the commands.
    set_command_executor(rt_.executor());
    register_trading_commands();
    // Only kUser gets keys; the tests use the name NOBODY for a user who has none.
    ASSERT_TRUE(credential_manager::save_user_credentials(kUser, kApiKey, kSecret));
  }

  static ExchangeSim& sim() { return suite_->sim; }

  // Runs one command through the dispatcher and blocks until its answer comes or the wait gives
  // up. The checks in here are EXPECT, since ASSERT cannot be used in a function that returns a
  // value.
  Result<json> call(std::string name, json args = json::object()) {
    testing::PendingAnswer answer;
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), answer.channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    std::optional<Result<json>> r = answer.wait();
    // A command that never answers becomes an error result, so ok() fails on it and error()
    // returns a text that matches none of the expected ones.
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  // On a failed command this records the failure and returns a null json, so the test goes on; a
  // caller that indexes the answer must allow for that.
  json ok(const std::string& name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // The mirror of ok(): an unexpected success is recorded as a failure and gives an empty string,
  // which cannot pass the starts-with checks made on it.
  std::string error(const std::string& name, json args) {
    Result<json> r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  // The order requests the exchange received, as "METHOD path", in order.
  std::vector<std::string> order_requests() {
    std::vector<std::string> out;
    // The text "rder" matches both "/fapi/v1/order" and "/fapi/v1/allOpenOrders". The second test
    // drops the listing path "openOrders" but is case-sensitive, so "allOpenOrders" with its
    // capital O stays in the result.
    for (const auto& r : sim().requests())
      if (r.path.find("rder") != std::string::npos && r.path.find("openOrders") == std::string::npos)
        out.push_back(r.method + " " + r.path);
    return out;
  }
  std::size_t sent(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. The path must match in full, so counting "/fapi/v1/order"
    // leaves out "/fapi/v1/openOrders".
    for (const auto& r : sim().requests()) n += r.method == method && r.path == path;
    return n;
  }

  // Puts an open order straight into the simulator's book and returns its id. No command is
  // involved, so the order requests a test counts are those of the command under test.
  std::int64_t resting(const std::string& symbol, const std::string& side, double qty, double price,
                       SimMarket market = SimMarket::futures) {
    SimOrder o;
    o.market = market;
    o.symbol = symbol;
    o.side = side;
    // BOTH is the position side of one-way mode, the mode in which the replacement tests run.
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    return sim().add_order(o);
  }

  // Arguments that pass every check as they stand: 0.01 at 60000 is worth 600 USDT, and both
  // numbers fit the 0.001 step and the 0.10 tick. The symbol is in lower case, so each use also
  // needs the command to turn it into BTCUSDT.
  json modify_args(std::int64_t order_id, double quantity = 0.01, double price = 60000) {
    return {{"userCode", kUser}, {"symbol", "btcusdt"}, {"orderId", order_id}, {"side", "BUY"},
            {"price", price},    {"quantity", quantity}};
  }

  // Works on its own copy and replaces or adds one key, so a case differs from valid arguments in
  // that field alone.
  static json with(json args, const char* key, json value) {
    args[key] = std::move(value);
    return args;
  }

  // Both clocks must move together: the client's decides when a cache entry is too old, and the
  // simulator's is the exchange time.
  void move_clock(std::chrono::milliseconds by) {
    clock_->advance(by);
    sim().set_time(clock_->now_ms());
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  // Declared before the client and the state because members are destroyed in reverse order: the
  // runtime whose executor they were given has to outlive them.
  runtime::Runtime rt_{2};
  // Starts at the wall clock's time and then stands still until move_clock advances it, so cache
  // ages in the tests are exact.
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  // Holds the same client_ object the tests keep, so a market type set through client_ is seen by
  // the commands.
  std::shared_ptr<AppState> state_;
};

// ---- modify_futures_order ------------------------------------------------------------------

TEST_F(TradingModifyTest, ReplacementPostsTheNewOrderOnlyAfterTheCancelIsConfirmed) {
  // An absent id and one made of blanks both lead to a generated id, while a real one is trimmed
  // and kept.
  struct Case {
    const char* name;
    json client_order_id;  // null: not sent
    std::string sent_prefix;
  } cases[] = {
      {"no id", nullptr, "quor_man_"},
      {"blank id", "   ", "quor_man_"},
      {"id with blanks around", "  myOrder-1 ", "myOrder-1"},
  };
  // The interface shows the spot market: the replacement is still a futures one.
  binance::set_client_market_type(client_->client, "spot");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accounts are not reset between the cases, only the request log, so order_requests()
    // below shows this pass alone.
    sim().rest_server().clear_requests();
    const std::int64_t old_id = resting("BTCUSDT", "BUY", 0.002, 59000);
    // Neither number fits the filters: with step 0.001 the quantity 0.0123 becomes 0.012, and with
    // tick 0.10 the price 60000.04 becomes 60000.0.
    json args = modify_args(old_id, 0.0123, 60000.04);
    // For null the key is left out altogether, which is not the same argument as an empty or blank
    // text.
    if (!c.client_order_id.is_null()) args["newClientOrderId"] = c.client_order_id;
    const json answer = ok("modify_futures_order", args);

    EXPECT_EQ(sim().order(SimMarket::futures, old_id)->status, "CANCELED");
    // The new order is looked up in the simulator by the id in the answer, so the checks below see
    // what the exchange holds and not what the command says it sent. A missing id reads as 0.
    const auto fresh = sim().order(SimMarket::futures, answer.value("orderId", std::int64_t{0}));
    ASSERT_TRUE(fresh) << answer;
    EXPECT_EQ(fresh->status, "NEW");
    EXPECT_DOUBLE_EQ(fresh->price, 60000.0);  // on the 0.10 tick
    EXPECT_DOUBLE_EQ(fresh->orig_qty, 0.012);
    // rfind with position 0 can match only at the start, which makes this a starts-with test. It
    // is needed because the tail of a generated id is not known here.
    EXPECT_EQ(fresh->client_order_id.rfind(c.sent_prefix, 0), 0u) << fresh->client_order_id;
    EXPECT_EQ(answer["clientOrderId"], fresh->client_order_id);
    EXPECT_EQ(answer["symbol"], "BTCUSDT");
    // Pins the shape of the answer: adding or dropping a field has to be done here as well.
    EXPECT_EQ(answer.size(), 15u) << answer;
    // The vector is compared in order, so a POST sent ahead of the DELETE would fail even though
    // the book might end up the same.
    EXPECT_EQ(order_requests(), (std::vector<std::string>{"DELETE /fapi/v1/order", "POST /fapi/v1/order"}));
  }
  EXPECT_EQ(binance::get_market_type(client_->client), "futures");  // left as the last command's
}

TEST_F(TradingModifyTest, AnUnconfirmedOrFailedCancelPostsNothing) {
  // Builds a fault that replaces the exchange's answer to the cancel with the given body, so the
  // command sees a status the simulator would not give by itself.
  const auto cancel_answer = [](const std::string& body) {
    SimFault f;
    f.response = quorvel::testing::ScriptedResponse{};
    f.response->body = body;
    f.response->headers = {{"Content-Type", "application/json"}};
    return f.on("/fapi/v1/order", "DELETE");
  };
  // A case either scripts the answer to the cancel or fills the order first, so that the simulator
  // refuses the cancel on its own. Both expected texts must appear: the start names the original
  // order and the second part gives the cause.
  struct Case {
    const char* name;
    std::optional<SimFault> fault;
    bool fill_first;
    std::string error_start;
    std::string error_has;
  } cases[] = {
      {"answered NEW", cancel_answer(R"({"orderId":1,"status":"NEW"})"), false,
       "Failed to modify order: Orijinal emir (", "CANCELED durumuna geçmedi (Dönen durum: NEW). Yeni emir kesinlikle post edilmedi."},
      {"answered without a status", cancel_answer(R"({"orderId":1})"), false, "Failed to modify order: Orijinal emir (",
       "(Dönen durum: ). Yeni emir kesinlikle post edilmedi."},
      {"order already filled", std::nullopt, true, "Failed to modify order: Orijinal emir (",
       "Binance üzerinde iptal edilemedi: Order cancellation failed: 400 Bad Request {\"code\":-2011,\"msg\":\"Unknown order sent.\"}. Yeni emir kesinlikle post edilmedi."},
      {"refused as unknown", SimFault::exchange_error(-2011).on("/fapi/v1/order", "DELETE"), false,
       "Failed to modify order: Orijinal emir (", "iptal edilemedi: Order cancellation failed: 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what an earlier case scripted, so that a fault which was not used up cannot reach this
    // one.
    sim().clear_faults();
    sim().rest_server().clear_requests();
    const std::int64_t old_id = resting("BTCUSDT", "BUY", 0.002, 59000);
    // A filled order can no longer be cancelled. The simulator then answers -2011 from its own
    // state, the same code the last case scripts for an order that is still open.
    if (c.fill_first) {
      ASSERT_TRUE(sim().fill_order(SimMarket::futures, old_id));
    }
    if (c.fault) sim().script_fault(*c.fault);
    const std::string text = error("modify_futures_order", modify_args(old_id));
    // The scripted bodies carry order id 1, yet the message must hold old_id: the id named to the
    // user is the one asked for, not the one in the exchange's answer.
    EXPECT_EQ(text.rfind(c.error_start + std::to_string(old_id) + ")", 0), 0u) << text;
    EXPECT_NE(text.find(c.error_has), std::string::npos) << text;
    // The central rule of the replacement: without a confirmed cancel a second order could stand
    // beside the first, doubling the exposure.
    EXPECT_EQ(sent("POST", "/fapi/v1/order"), 0u);
  }

  // "canceled" in lower case is a confirmation.
  sim().rest_server().clear_requests();
  const std::int64_t old_id = resting("BTCUSDT", "BUY", 0.002, 59000);
  // The status is compared without regard to case, so this answer lets the new order through.
  sim().script_fault(cancel_answer(R"({"orderId":1,"status":"canceled"})"));
  ok("modify_futures_order", modify_args(old_id));
  EXPECT_EQ(order_requests(), (std::vector<std::string>{"DELETE /fapi/v1/order", "POST /fapi/v1/order"}));
}

TEST_F(TradingModifyTest, ANewOrderRefusedAfterTheCancelSaysTheOldOneIsGone) {
  const std::int64_t old_id = resting("BTCUSDT", "BUY", 0.002, 59000);
  // The exchange refuses the new order for the margin, which only it can tell.
  sim().script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  // Here the cancel succeeds and only the POST fails, so unlike in the cases above the user has
  // lost the order; the message has to say so.
  const std::string text = error("modify_futures_order", modify_args(old_id));
  EXPECT_EQ(text.rfind("Failed to modify order: cancelled, new order refused: Order creation failed: 400 Bad Request ", 0), 0u)
      << text;
  EXPECT_NE(text.find("-2019"), std::string::npos) << text;
  // The ending is checked apart from the start because the exchange's own error text stands
  // between them.
  EXPECT_TRUE(text.ends_with("; the original order (" + std::to_string(old_id) +
                             ") was cancelled and no order is open in its place"))
      << text;
  // The simulator bears the message out: the old order is cancelled and no other BTCUSDT order is
  // open, so nothing was put back.
  EXPECT_EQ(sim().order(SimMarket::futures, old_id)->status, "CANCELED");
  EXPECT_TRUE(sim().open_orders(SimMarket::futures, "BTCUSDT").empty());
}

TEST_F(TradingModifyTest, WhatTheExchangeWouldRefuseIsRefusedBeforeTheCancel) {
  // One order serves the whole table, since no case may touch it; a case that cancelled it would
  // show in the checks after the loop.
  const std::int64_t old_id = resting("BTCUSDT", "BUY", 0.002, 59000);
  // The refusals come from different depths. Order id 0 is a readable number and gets a worded
  // refusal, while -5 and 12.5 already fail as arguments. A quantity of 0.0004 passes the sign
  // check and only turns into 0 once rounded to the 0.001 step. The user name is echoed with its
  // blanks.
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"order id 0", modify_args(0),
       "Failed to modify order: Geçersiz emir ID'si (0). Orijinal emir iptal edilemediği için yeni emir post edilemez."},
      {"price 0", modify_args(old_id, 0.01, 0),
       "Failed to modify order: Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=0.01, price=0"},
      {"negative quantity", modify_args(old_id, -1, 60000),
       "Failed to modify order: Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=-1, price=60000"},
      {"quantity below the step", modify_args(old_id, 0.0004, 60000),
       "Failed to modify order: Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.0004, step_size=0.001"},
      // 0.001 at 100 is worth 0.10 USDT: the exchange wants 5, and the quantity is not raised.
      {"under the least order value", modify_args(old_id, 0.001, 100),
       "Failed to modify order: The new order's value 0.1 USDT (0.001 x 100) is under the exchange's least order value "
       "of 5 USDT, and its quantity is not raised: nothing was cancelled, the original order (" +
           std::to_string(old_id) + ") is still open"},
      {"symbol with a slash", with(modify_args(old_id), "symbol", "BTC/USDT"),
       "Failed to modify order: Invalid symbol: \"BTC/USDT\""},
      {"symbol unlisted", with(modify_args(old_id), "symbol", "ZZZUSDT"),
       "Failed to modify order: Order not sent: symbol filters of ZZZUSDT could not be read: Symbol ZZZUSDT not found in exchange info"},
      {"side", with(modify_args(old_id), "side", "HOLD"), "Failed to modify order: Invalid side: \"HOLD\""},
      {"client order id", with(modify_args(old_id), "newClientOrderId", "bad id!"),
       "Failed to modify order: Invalid client order id: \"bad id!\""},
      {"negative order id", with(modify_args(old_id), "orderId", -5),
       "invalid args `orderId` for command `modify_futures_order`"},
      {"fractional order id", with(modify_args(old_id), "orderId", 12.5),
       "invalid args `orderId` for command `modify_futures_order`"},
      {"user without keys", with(modify_args(old_id), "userCode", " NOBODY "),
       "API credentials not found for user:  NOBODY . Please set your API keys first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error("modify_futures_order", c.args);
    // Only the start is compared, so a message may carry more text after the expected part.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
  }
  // Counted over the whole table. A cancel sent before any of these checks would leave the user
  // without an order for a mistake that could be seen beforehand.
  EXPECT_EQ(sent("DELETE", "/fapi/v1/order"), 0u);
  EXPECT_EQ(sim().order(SimMarket::futures, old_id)->status, "NEW");
}

TEST_F(TradingModifyTest, AFilterTheExchangeChangedReachesTheNextReplacement) {
  const std::int64_t first = resting("BTCUSDT", "BUY", 0.002, 59000);
  // This first replacement is there for its side effect: it makes the client read and keep the
  // futures filters of BTCUSDT.
  ok("modify_futures_order", modify_args(first, 0.012, 60000));  // step 0.001 now cached

  // The exchange coarsens the step: the cached one gives a quantity it refuses (-1111).
  ASSERT_TRUE(sim().set_symbol_filters(SimMarket::futures, "BTCUSDT", "0.10", "0.01"));
  // The resting quantity fits the new 0.01 step, so the old order is not what the exchange objects
  // to.
  const std::int64_t second = resting("BTCUSDT", "BUY", 0.01, 59000);
  // With the cached step 0.001 the quantity stays 0.123, which is no multiple of 0.01. The checks
  // made before the cancel pass on the stale step, so the refusal comes only after the original
  // order is gone.
  const std::string text = error("modify_futures_order", modify_args(second, 0.123, 60000));
  EXPECT_NE(text.find("cancelled, new order refused: "), std::string::npos) << text;
  EXPECT_NE(text.find("-1111"), std::string::npos) << text;

  // The refusal dropped the stale filters: the next order is rounded to the new step.
  const std::int64_t third = resting("BTCUSDT", "BUY", 0.01, 59000);
  // Nothing but the refusal came between the two calls, and the clock did not move: the same 0.123
  // now goes out as 0.12.
  const json answer = ok("modify_futures_order", modify_args(third, 0.123, 60000));
  EXPECT_EQ(answer["origQty"], "0.12");
  // The precision command gives the same new step, so orders and precision reads agree on the
  // filters after the refusal.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.1, 0.01}));
}

// ---- panic_close_all_orders ----------------------------------------------------------------

TEST_F(TradingModifyTest, PanicCancelOfThreeOrdersOnTwoSymbols) {
  // Without a side the command sends one cancel-all for each symbol, here 2 calls for 3 orders.
  // With a side it must spare the other side, so it cancels order by order, and "symbols" in the
  // report stays 0.
  struct Case {
    const char* name;
    json side;  // null: not sent
    json report;
    std::size_t single_cancels;
    std::size_t cancel_alls;
  } cases[] = {
      {"no side", nullptr, {{"cancelled", 3}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}, {"symbols", 2}}, 0, 2},
      {"buy in lower case", "buy", {{"cancelled", 3}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}, {"symbols", 0}}, 3, 0},
      {"sell with only buys", "SELL", {{"cancelled", 0}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}, {"symbols", 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs exactly these three orders in the book, whatever the case before it
    // cancelled or left.
    sim().reset_accounts();
    sim().rest_server().clear_requests();
    resting("BTCUSDT", "BUY", 0.002, 59000);
    resting("BTCUSDT", "BUY", 0.002, 58000);
    resting("ETHUSDT", "BUY", 0.01, 3000);
    json args = {{"userCode", kUser}, {"marketType", "futures"}};
    if (!c.side.is_null()) args["side"] = c.side;
    EXPECT_EQ(ok("panic_close_all_orders", args), c.report);
    EXPECT_EQ(sent("DELETE", "/fapi/v1/order"), c.single_cancels);
    EXPECT_EQ(sent("DELETE", "/fapi/v1/allOpenOrders"), c.cancel_alls);
    // The sum is compared with 0 first and the result picks the number: any cancel sent means an
    // empty book, none means that all three orders are still there.
    EXPECT_EQ(sim().open_orders(SimMarket::futures).size(), c.single_cancels + c.cancel_alls > 0 ? 0u : 3u);
  }
}

TEST_F(TradingModifyTest, PanicCancelReportsTheOrdersTheExchangeRefused) {
  const std::int64_t a = resting("BTCUSDT", "BUY", 0.002, 59000);
  const std::int64_t b = resting("BTCUSDT", "BUY", 0.002, 58000);
  resting("ETHUSDT", "BUY", 0.01, 3000);
  // after(1) lets the first cancel through and refuses the next, so a is cancelled, b is refused
  // and the ETHUSDT order goes through again: 2 cancelled and 1 failed. One refusal must not stop
  // the rest.
  sim().script_fault(SimFault::exchange_error(-2011).on("/fapi/v1/order", "DELETE").after(1));
  // The side is given so that the orders are cancelled one by one; a cancel-all would use another
  // path and miss the fault.
  const json report = ok("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}, {"side", "BUY"}});
  EXPECT_EQ(report["cancelled"], 2);
  EXPECT_EQ(report["failed"], 1);
  // The refused one is still open, listed again: the panic did not empty the book.
  EXPECT_EQ(report["ok"], false);
  // The extra parentheses are needed because the macro would split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(report["remaining"], (json::array({{{"orderId", b}, {"side", "BUY"}, {"symbol", "BTCUSDT"}}})));
  // Fatal, because the next check reads element 0.
  ASSERT_EQ(report["errors"].size(), 1u);
  EXPECT_EQ(report["errors"][0].get<std::string>().rfind("BTCUSDT " + std::to_string(b) + ": Order cancellation failed: 400", 0), 0u)
      << report;
  EXPECT_EQ(sim().order(SimMarket::futures, a)->status, "CANCELED");

  // Nothing went through: ok false.
  sim().script_fault(SimFault::exchange_error(-2011).on("/fapi/v1/allOpenOrders", "DELETE").times(5));
  const json none = ok("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}});
  EXPECT_EQ(none["cancelled"], 0);
  EXPECT_EQ(none["failed"], 1);
  EXPECT_EQ(none["ok"], false);
}

TEST_F(TradingModifyTest, PanicCancelOfOneSymbolFallsBackToTheWholeListing) {
  resting("BTCUSDT", "BUY", 0.002, 59000);
  resting("ETHUSDT", "SELL", 0.01, 4000);
  // The fault hits one listing only. The listing for the symbol fails, and the command then reads
  // the listing of all symbols and picks ETHUSDT out of it.
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v1/openOrders", "GET"));
  const json report = ok("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}, {"symbol", "ethusdt"}});
  EXPECT_EQ(report["cancelled"], 1);
  // After the fallback the list also holds BTCUSDT orders, so this shows that the filter by symbol
  // still applies and the panic does not reach further than asked.
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
  EXPECT_TRUE(sim().open_orders(SimMarket::futures, "ETHUSDT").empty());

  EXPECT_EQ(error("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}, {"symbol", "ETH USDT?"}}),
            "Invalid symbol: \"ETH USDT?\"");
  // Two failures take out both the listing for the symbol and the whole listing, so nothing is
  // left to fall back on and the command answers with an error instead of a report.
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v1/openOrders", "GET").times(2));
  EXPECT_EQ(error("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "futures"}, {"symbol", "BTCUSDT"}})
                .rfind("Failed to get open orders: ", 0),
            0u);
  EXPECT_EQ(error("panic_close_all_orders", {{"userCode", "NOBODY"}, {"marketType", "futures"}}),
            "API credentials not found. Please set your API keys first.");
}

TEST_F(TradingModifyTest, PanicCancelOnSpotUsesTheSpotEndpoints) {
  sim().set_spot_balance("BTC", 1.0);
  resting("BTCUSDT", "SELL", 0.01, 70000, SimMarket::spot);
  // The resting order has the same symbol as the futures tests use, so only marketType steers the
  // command to the spot book.
  const json report = ok("panic_close_all_orders", {{"userCode", kUser}, {"marketType", "spot"}});
  EXPECT_EQ(report["cancelled"], 1);
  EXPECT_EQ(report["remaining"], json::array());
  EXPECT_EQ(sent("GET", "/api/v3/openOrders"), 2u);  // listed, then listed again
  // On spot the cancel-all is a DELETE on the same path that lists the orders with GET, which is
  // why the method is part of the count.
  EXPECT_EQ(sent("DELETE", "/api/v3/openOrders"), 1u);
  EXPECT_TRUE(sim().open_orders(SimMarket::spot).empty());
}

// ---- panic_close_all_positions -------------------------------------------------------------

TEST_F(TradingModifyTest, PanicCloseOfHedgeAndOneWayLegs) {
  // One market order the command is expected to send. In hedge mode the position side picks the
  // leg and reduce-only is not sent; in one-way mode the side is BOTH, and reduce-only keeps the
  // close from opening a position the other way.
  struct Close {
    std::string side;
    std::string position_side;
    double qty;
    bool reduce_only;
  };
  // The closes are listed in the order in which they must reach the exchange. For "BUY" the list
  // is empty: the side is read as LONG or SHORT, so a text that is neither matches no leg.
  struct Case {
    const char* name;
    bool hedge;
    json side;  // null: both
    json qty;   // null: the leg's size
    std::vector<Close> closes;
  } cases[] = {
      {"hedge, both sides", true, nullptr, nullptr, {{"SELL", "LONG", 0.5, false}, {"BUY", "SHORT", 0.2, false}}},
      {"hedge, short in lower case", true, "short", nullptr, {{"BUY", "SHORT", 0.2, false}}},
      {"an order side is no position side", true, "BUY", nullptr, {}},
      {"one-way long", false, nullptr, nullptr, {{"SELL", "BOTH", 1.5, true}}},
      {"qty replaces the size", false, nullptr, 0.1, {{"SELL", "BOTH", 0.1, true}, {"SELL", "BOTH", 0.1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    sim().set_hedge_mode(c.hedge);
    if (c.hedge) {
      sim().set_futures_position("BTCUSDT", "LONG", 0.5, 60000);
      // A short is held with a negative size. Its close is a BUY of the positive amount, 0.2.
      sim().set_futures_position("BTCUSDT", "SHORT", -0.2, 61000);
    } else {
      sim().set_futures_position("BTCUSDT", "BOTH", 1.5, 60000);
      // The second leg shows that qty applies to each leg and is not shared out: 0.1 is sold from
      // 1.5 and 0.1 from 2.0, so both stay partly open.
      if (!c.qty.is_null()) sim().set_futures_position("ETHUSDT", "BOTH", 2.0, 3000);
    }
    move_clock(3s);  // past the client's two-second position cache
    json args = {{"userCode", kUser}, {"marketType", "futures"}};
    if (!c.side.is_null()) args["side"] = c.side;
    if (!c.qty.is_null()) args["qty"] = c.qty;
    json report = ok("panic_close_all_positions", args);
    // What is left, read again: nothing, unless a quantity was given (then the rest of each leg).
    const json remaining = report["remaining"];
    // Taken out so that the rest can be compared as a whole; what remains depends on the case and
    // is checked by its size.
    report.erase("remaining");
    EXPECT_EQ(report, (json{{"closed", c.closes.size()}, {"errors", json::array()}, {"failed", 0}, {"ok", true}}));
    // Only legs of the side asked for are listed. In the "short" case the long leg is still open
    // and in the "BUY" case both are, yet the list is empty.
    EXPECT_EQ(remaining.size(), c.qty.is_null() ? 0u : 2u) << remaining;

    std::vector<SimOrder> markets;
    // Keeps market orders only, as those are the closes.
    for (const SimOrder& o : sim().orders(SimMarket::futures))
      if (o.type == "MARKET") markets.push_back(o);
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(markets.size(), c.closes.size());
    for (std::size_t i = 0; i < markets.size(); ++i) {
      EXPECT_EQ(markets[i].side, c.closes[i].side) << i;
      EXPECT_EQ(markets[i].position_side, c.closes[i].position_side) << i;
      EXPECT_DOUBLE_EQ(markets[i].orig_qty, c.closes[i].qty) << i;
      EXPECT_EQ(markets[i].reduce_only, c.closes[i].reduce_only) << i;
    }
  }
}

TEST_F(TradingModifyTest, PanicCloseCountsTheLegsTheExchangeRefused) {
  // The mode read fails on a hedge account: the one-way closes are refused (-4061).
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "LONG", 0.5, 60000);
  sim().set_futures_position("ETHUSDT", "SHORT", -1.0, 3000);
  // The failed mode read does not stop the command: it goes on as for a one-way account, and the
  // exchange refuses both closes. The panic thus reports failures for each leg instead of giving
  // up at the first step.
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v1/positionSide/dual", "GET"));
  json report = ok("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}});
  EXPECT_EQ(report["closed"], 0);
  EXPECT_EQ(report["failed"], 2);
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["errors"].size(), 2u);
  EXPECT_NE(report["errors"][0].get<std::string>().find("-4061"), std::string::npos) << report;
  // Quantities are reported without a sign: the short of -1.0 appears as 1.0, and positionSide
  // carries the direction.
  EXPECT_EQ(report["remaining"],
            (json::array({{{"positionSide", "LONG"}, {"quantity", 0.5}, {"symbol", "BTCUSDT"}},
                          {{"positionSide", "SHORT"}, {"quantity", 1.0}, {"symbol", "ETHUSDT"}}})));
  EXPECT_EQ(sim().positions().size(), 2u);

  // A qty above a leg's size closes that leg (the exchange reduces no further); the other
  // leg's reduce-only close is refused (-2022) and counted.
  sim().reset_accounts();
  sim().set_futures_position("BTCUSDT", "BOTH", 0.5, 60000);
  sim().set_futures_position("ETHUSDT", "BOTH", 2.0, 3000);
  move_clock(3s);
  // after(1) lets the BTCUSDT close through and refuses the ETHUSDT one. The qty of 1.0 is more
  // than the 0.5 held in BTCUSDT, so that leg ends at zero.
  sim().script_fault(SimFault::exchange_error(-2022).on("/fapi/v1/order", "POST").after(1));
  report = ok("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}, {"qty", 1.0}});
  EXPECT_EQ(report["closed"], 1);
  EXPECT_EQ(report["failed"], 1);
  EXPECT_EQ(report["ok"], false);  // a close was refused
  // The position was set with the side BOTH, but the report says LONG, so in one-way mode the
  // direction comes from the sign of the size.
  EXPECT_EQ(report["remaining"], (json::array({{{"positionSide", "LONG"}, {"quantity", 2.0}, {"symbol", "ETHUSDT"}}})));
  ASSERT_EQ(report["errors"].size(), 1u) << report;
  EXPECT_EQ(report["errors"][0].get<std::string>().rfind("ETHUSDT LONG: Market order failed: 400 Bad Request ", 0), 0u) << report;
  EXPECT_NE(report["errors"][0].get<std::string>().find("-2022"), std::string::npos) << report;
  ASSERT_EQ(sim().positions().size(), 1u);
  EXPECT_EQ(sim().positions()[0].symbol, "ETHUSDT");

  const std::size_t before = sim().request_count();
  // A quantity of zero or less is refused before any request; the equal request counts around the
  // loop show it.
  for (double bad : {0.0, -0.5})
    EXPECT_EQ(error("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}, {"qty", bad}})
                  .rfind("Invalid quantity: qty=", 0),
              0u);
  EXPECT_EQ(sim().request_count(), before);
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v2/positionRisk", "GET").times(3));
  // Without this step the positions read by the last close could still answer from the two-second
  // cache, and the scripted failures would not be met.
  move_clock(3s);
  EXPECT_EQ(error("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "futures"}}).rfind("Failed to get futures positions: ", 0),
            0u);
}

TEST_F(TradingModifyTest, PanicCloseOnSpotSellsFreeBalancesFlooredToTheStep) {
  // USDT is what the sales are paid in, so it is not sold itself; FDUSD must be left alone too, as
  // the last balance check shows.
  sim().set_spot_balance("USDT", 100);
  sim().set_spot_balance("FDUSD", 5);
  sim().set_spot_balance("BTC", 0.0123456, 0.5);  // the locked half-coin stays
  sim().set_spot_balance("ETH", 0.000005);         // dust
  sim().set_spot_balance("ABC", 3);                // no USDT pair
  // A coarser step than the one from SetUp makes the flooring visible: 0.0123456 becomes 0.0123,
  // where 0.00001 would have given 0.01234.
  ASSERT_TRUE(sim().set_symbol_filters(SimMarket::spot, "BTCUSDT", "0.01", "0.0001"));
  // The side and the qty have no effect on spot: a qty of 9 neither raises the sale nor causes a
  // refusal.
  const json report = ok("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "spot"}, {"side", "LONG"}, {"qty", 9}});
  // The dust in ETH and the unpaired ABC count neither as failed nor as remaining, so leftovers
  // that cannot be sold do not turn ok to false.
  EXPECT_EQ(report,
            (json{{"closed", 1}, {"errors", json::array()}, {"failed", 0}, {"ok", true}, {"remaining", json::array()}}));
  const auto sales = sim().orders(SimMarket::spot);
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].symbol, "BTCUSDT");
  EXPECT_EQ(sales[0].side, "SELL");
  EXPECT_DOUBLE_EQ(sales[0].orig_qty, 0.0123);
  // What is left is the part below the step, 0.0123456 - 0.0123 = 0.0000456. The tolerance is for
  // the floating-point subtraction.
  EXPECT_NEAR(sim().spot_balance("BTC").free, 0.0000456, 1e-12);
  EXPECT_DOUBLE_EQ(sim().spot_balance("FDUSD").free, 5);

  // "Spot" with a capital letter is the futures path.
  ok("panic_close_all_positions", {{"userCode", kUser}, {"marketType", "Spot"}});
  // The position mode is read on the futures path only, so a count of 1 also shows that the spot
  // close before it did not ask for it.
  EXPECT_EQ(sent("GET", "/fapi/v1/positionSide/dual"), 1u);
}

// ---- precision commands -------------------------------------------------------------------

TEST_F(TradingModifyTest, PrecisionOfOneSymbolIsCachedUntilTheHourIsOut) {
  // The leading blank and the lower case must lead to the same cache entry as the plain name,
  // otherwise the next line would cost a second exchangeInfo request.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", " btcusdt"}}), json::array({0.1, 0.001}));
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.1, 0.001}));
  EXPECT_EQ(sent("GET", "/fapi/v1/exchangeInfo"), 1u);

  ASSERT_TRUE(sim().set_symbol_filters(SimMarket::futures, "BTCUSDT", "0.50", "0.01"));
  // At 3599 seconds the entry still counts, so the changed filters are not seen. One second later
  // its age is 3600 and it is read again. The reads in between do not extend its life.
  move_clock(3599s);
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.1, 0.001}));
  move_clock(1s);
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.5, 0.01}));
  EXPECT_EQ(sent("GET", "/fapi/v1/exchangeInfo"), 2u);

  // The message repeats the symbol as it was typed, in lower case.
  EXPECT_EQ(error("get_asset_precision", {{"symbol", "zzzusdt"}}), "Symbol zzzusdt not found in exchange info");
  // The "&" would start another query parameter in a request, so the text is refused as a symbol
  // and the request count stays at 2.
  EXPECT_EQ(error("get_asset_precision", {{"symbol", "BTC&limit=1"}}), "Invalid symbol: \"BTC&limit=1\"");
  EXPECT_EQ(sent("GET", "/fapi/v1/exchangeInfo"), 2u);
}

TEST_F(TradingModifyTest, PreloadKeepsWhatIsCachedAndLoadsOnlyListedSymbols) {
  // An empty list is a success with a null answer and costs no request.
  EXPECT_EQ(ok("preload_asset_precisions", {{"symbols", json::array()}}), nullptr);
  EXPECT_EQ(sim().request_count(), 0u);

  // Puts ETHUSDT in the cache with its old filters, so that the preload below meets an entry that
  // is already there.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "ETHUSDT"}}), json::array({0.01, 0.001}));
  ASSERT_TRUE(sim().set_symbol_filters(SimMarket::futures, "ETHUSDT", "0.05", "0.01"));
  // The list mixes a new symbol, its lower-case twin, an unlisted one and a cached one. None of
  // them makes the command fail; ZZZUSDT is passed over without an error.
  EXPECT_EQ(ok("preload_asset_precisions", {{"symbols", {"BTCUSDT", "btcusdt", "ZZZUSDT", "ETHUSDT"}}}), nullptr);
  sim().rest_server().clear_requests();
  // Loaded under the exact text, answered without a request; ETHUSDT kept as it was.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.1, 0.001}));
  // The exchange has had 0.05 and 0.01 for ETHUSDT since before the preload, so the old pair shows
  // that a preload does not refresh an entry that is still valid.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "ETHUSDT"}}), json::array({0.01, 0.001}));
  EXPECT_EQ(sim().request_count(), 0u);

  const json all = ok("get_all_asset_precisions");
  // The command answers for the exchange's whole futures listing, not just for the symbols
  // preloaded above.
  EXPECT_EQ(all.size(), 6u) << all;
  EXPECT_EQ(all["BTCUSDT"], json::array({0.1, 0.001}));
  EXPECT_EQ(all["SOLUSDT"], json::array({0.01, 1.0}));

  // A spot client reads the spot market's rules.
  binance::set_client_market_type(client_->client, "spot");
  // BTCUSDT is still cached with the futures pair 0.1 and 0.001, so getting 0.01 and 0.00001 shows
  // that the rules of the two markets are kept apart.
  EXPECT_EQ(ok("get_asset_precision", {{"symbol", "BTCUSDT"}}), json::array({0.01, 0.00001}));
  EXPECT_TRUE(ok("get_all_asset_precisions").contains("USDTTRY"));
}

}  // namespace desktop_trading_modify_test
}  // namespace quorvel::desktop
