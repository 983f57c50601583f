// The live account as the core keeps it against the exchange: when the supervisor reads the
// account (the stream's state, the reconcile interval, the grace for a reconnect's own read),
// the order and position changes of account events laid over a whole read that was under way
// (the position changes over a read of the positions alone too), and the unrealized profit valued at the market's prices between the reads.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/account/account_sync.hpp"
#include "bin/core/core_state.hpp"
#include "binance/transport/client.hpp"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<CoreState> live_state() {
  CoreStateParts parts(binance::create_binance_client(binance::make_exchange_shared()));
  return make_core_state(std::move(parts));
}

void set_link(CoreState& state, bool live, std::uint64_t epoch) {
  binance::AccountStreamLink link;
  link.live = live;
  link.epoch = epoch;
  state.client->account_stream_link.set(link);
}

// A complete whole read at `at` in the stream's present connection.
void read_whole(CoreState& state, std::int64_t at) {
  const AccountRead read = begin_account_read(state, at);
  end_account_read(state, read, true);
}

records::FuturesOrder order(std::uint64_t id, const char* price) {
  records::FuturesOrder o;
  o.orderId = id;
  o.symbol = "ETHUSDT";
  o.side = "BUY";
  o.price = price;
  o.status = "NEW";
  return o;
}

TEST(AccountSync, TheStreamKeepsTheAccountBetweenReconcilingReads) {
  auto state = live_state();
  const std::int64_t t0 = 1'700'000'000'000;
  constexpr std::int64_t grace = std::chrono::milliseconds(kAccountResyncGrace).count();
  constexpr std::int64_t interval = std::chrono::milliseconds(kAccountReconcileInterval).count();

  // No stream yet: the supervisor's own cadence.
  EXPECT_EQ(plan_account_read(*state, t0), AccountReadPlan::cadence);
  EXPECT_FALSE(account_kept_by_stream(*state));
  // A read while the stream was down covers no connection of it.
  read_whole(*state, t0);
  set_link(*state, true, 1);
  EXPECT_FALSE(account_kept_by_stream(*state));
  // Up without a read of this connection: the grace for its own read, then a read.
  EXPECT_EQ(plan_account_read(*state, t0 + 1000), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t0 + 1000 + grace - 1), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t0 + 1000 + grace), AccountReadPlan::reconcile);

  // A read in this connection: kept until the reconcile interval has passed.
  const std::int64_t t1 = t0 + 20'000;
  read_whole(*state, t1);
  EXPECT_TRUE(account_kept_by_stream(*state));
  EXPECT_EQ(plan_account_read(*state, t1 + interval - 1), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t1 + interval), AccountReadPlan::reconcile);

  // An incomplete read (one of the three failed) marks nothing; the next one waits its pause.
  const AccountRead partial = begin_account_read(*state, t1 + interval);
  end_account_read(*state, partial, false);
  EXPECT_EQ(plan_account_read(*state, t1 + interval + 1), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t1 + interval + 8'000), AccountReadPlan::reconcile);

  // The stream drops: its reconnect is given the grace, then the supervisor's cadence. It
  // comes back: the reconnect's own read (under way) is waited for, and marks it kept.
  set_link(*state, false, 2);
  const std::int64_t t2 = t1 + 30'000;
  EXPECT_FALSE(account_kept_by_stream(*state));
  EXPECT_EQ(plan_account_read(*state, t2), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t2 + grace), AccountReadPlan::cadence);
  set_link(*state, true, 3);
  const AccountRead resync = begin_account_read(*state, t2 + grace + 1000);
  EXPECT_EQ(plan_account_read(*state, t2 + 10 * grace), AccountReadPlan::kept);  // one read at a time
  end_account_read(*state, resync, true);
  EXPECT_TRUE(account_kept_by_stream(*state));
  EXPECT_EQ(plan_account_read(*state, t2 + 10 * grace), AccountReadPlan::kept);

  // A connection that came up during a read is not taken as covered by it.
  const AccountRead early = begin_account_read(*state, t2 + interval);
  set_link(*state, false, 4);
  set_link(*state, true, 5);
  end_account_read(*state, early, true);
  EXPECT_FALSE(account_kept_by_stream(*state));
}

// Whole reads that keep failing are tried after a pause that doubles up to the reconcile
// interval; one that succeeds ends the pauses.
TEST(AccountSync, FailedWholeReadsBackOff) {
  const struct {
    int failures;
    std::int64_t pause_ms;
  } pauses[] = {{1, 8'000}, {2, 16'000}, {3, 32'000}, {4, 64'000}, {5, 128'000}, {6, 180'000}, {40, 180'000}};
  for (const auto& p : pauses)
    EXPECT_EQ(account_read_retry_delay(p.failures).count(), p.pause_ms) << p.failures << " failures";

  auto state = live_state();
  set_link(*state, true, 1);
  constexpr std::int64_t grace = std::chrono::milliseconds(kAccountResyncGrace).count();
  std::int64_t at = 1'700'000'000'000;
  EXPECT_EQ(plan_account_read(*state, at), AccountReadPlan::kept);  // the reconnect's grace
  at += grace;
  for (std::int64_t pause : {8'000, 16'000, 32'000}) {
    ASSERT_EQ(plan_account_read(*state, at), AccountReadPlan::reconcile);
    end_account_read(*state, begin_account_read(*state, at), false);
    EXPECT_EQ(plan_account_read(*state, at + pause - 1), AccountReadPlan::kept) << pause;
    at += pause;
  }
  ASSERT_EQ(plan_account_read(*state, at), AccountReadPlan::reconcile);
  end_account_read(*state, begin_account_read(*state, at), true);
  EXPECT_TRUE(account_kept_by_stream(*state));
  // Kept again: the next failure starts from the first pause.
  const std::int64_t due = at + std::chrono::milliseconds(kAccountReconcileInterval).count();
  ASSERT_EQ(plan_account_read(*state, due), AccountReadPlan::reconcile);
  end_account_read(*state, begin_account_read(*state, due), false);
  EXPECT_EQ(plan_account_read(*state, due + 7'999), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, due + 8'000), AccountReadPlan::reconcile);
}

TEST(AccountSync, OrderChangesDuringAWholeReadAreLaidOverItsAnswer) {
  auto state = live_state();
  set_link(*state, true, 1);
  // Before any read is under way nothing is noted.
  note_open_order_change(*state, 7, order(7, "100"));
  const AccountRead read = begin_account_read(*state, 1000);
  // While the read is out: order 1 fills, order 2 is placed, order 3 is repriced, order 3 then
  // gets another price (the later change counts).
  note_open_order_change(*state, 1, std::nullopt);
  note_open_order_change(*state, 2, order(2, "200"));
  note_open_order_change(*state, 3, order(3, "301"));
  note_open_order_change(*state, 3, order(3, "302"));
  // The answer, put together before those changes: orders 1, 3 (old price) and 4.
  std::vector<records::FuturesOrder> answer{order(1, "10"), order(3, "300"), order(4, "400")};
  const std::vector<records::FuturesOrder> stored = with_changes_since(*state, read, answer);
  std::map<std::uint64_t, std::string> by_id;
  for (const auto& o : stored) by_id[o.orderId] = o.price;
  EXPECT_EQ(by_id, (std::map<std::uint64_t, std::string>{{2, "200"}, {3, "302"}, {4, "400"}}));
  end_account_read(*state, read, true);

  // The notes go with the last read: a later read finds none.
  const AccountRead next = begin_account_read(*state, 2000);
  EXPECT_EQ(with_changes_since(*state, next, answer).size(), 3u);
  end_account_read(*state, next, true);
}

TEST(AccountSync, PositionChangesDuringAWholeReadAreLaidOverItsAnswer) {
  auto state = live_state();
  set_link(*state, true, 1);
  const auto change = [](const char* symbol, const char* side, double amount, double entry, bool adds = true) {
    AccountPositionChange c;
    c.symbol = symbol;
    c.side = side;
    c.amount = amount;
    c.entry_price = entry;
    c.margin_type = "isolated";
    c.adds = adds;
    return c;
  };
  const auto position = [](const char* symbol, double long_qty, double short_qty) {
    records::FuturesSymbolPosition p;
    p.symbol = symbol;
    p.long_qty = long_qty;
    p.short_qty = short_qty;
    p.liquidation_price = p.long_liquidation_price = p.short_liquidation_price = 100;
    return p;
  };
  // Before any read is under way nothing is noted.
  note_position_change(*state, change("ETHUSDT", "BOTH", 0, 0));
  const AccountRead read = begin_account_read(*state, 1000);
  // While the read is out: ETH closes (its liquidation prices go), then opens short on its
  // SHORT side; BTC's long side grows twice (the later one counts); SOL, not in the answer,
  // opens; XRP opens in an event that may not add; DOGE, not in the answer either, closes.
  note_position_change(*state, change("ETHUSDT", "BOTH", 0, 0));
  note_position_change(*state, change("ethusdt", "SHORT", -2, 3100));
  note_position_change(*state, change("BTCUSDT", "LONG", 0.2, 60000));
  note_position_change(*state, change("BTCUSDT", "LONG", 0.3, 61000));
  note_position_change(*state, change("SOLUSDT", "BOTH", -4, 150));
  note_position_change(*state, change("XRPUSDT", "BOTH", 10, 0.5, false));
  note_position_change(*state, change("DOGEUSDT", "BOTH", 0, 0));
  // The answer, put together before those changes.
  std::vector<records::FuturesSymbolPosition> answer{position("ETHUSDT", 0.5, 0), position("BTCUSDT", 0.1, 0.05),
                                                     position("BNBUSDT", 1, 0)};
  const std::vector<records::FuturesSymbolPosition> stored = with_position_changes_since(*state, read, answer);
  struct Want {
    const char* symbol;
    double long_qty, short_qty, short_entry, liquidation;
  } wants[] = {
      {"ETHUSDT", 0, 2, 3100, 0}, {"BTCUSDT", 0.3, 0.05, 0, 100}, {"BNBUSDT", 1, 0, 0, 100}, {"SOLUSDT", 0, 4, 150, 0}};
  ASSERT_EQ(stored.size(), std::size(wants));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].symbol, wants[i].symbol);
    EXPECT_DOUBLE_EQ(stored[i].long_qty, wants[i].long_qty) << wants[i].symbol;
    EXPECT_DOUBLE_EQ(stored[i].short_qty, wants[i].short_qty) << wants[i].symbol;
    EXPECT_DOUBLE_EQ(stored[i].short_entry_price, wants[i].short_entry) << wants[i].symbol;
    EXPECT_DOUBLE_EQ(stored[i].liquidation_price, wants[i].liquidation) << wants[i].symbol;
  }
  EXPECT_DOUBLE_EQ(stored[1].long_entry_price, 61000);
  EXPECT_EQ(stored[3].margin_type, "isolated");
  end_account_read(*state, read, true);

  // The notes go with the last read: a later read finds none.
  const AccountRead next = begin_account_read(*state, 2000);
  const std::vector<records::FuturesSymbolPosition> again = with_position_changes_since(*state, next, answer);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_DOUBLE_EQ(again[0].long_qty, 0.5);
  end_account_read(*state, next, true);
}

// The positions' re-read after a position event that came while the stream was down has the
// events during it laid over its answer, as a whole read has, whether a whole read overlaps it
// or not; it is no whole read itself: it holds off none of the supervisor's reads, marks no
// connection as kept and counts no failure.
TEST(AccountSync, APositionsReadHasTheOverlayButIsNoWholeRead) {
  auto state = live_state();
  constexpr std::int64_t grace = std::chrono::milliseconds(kAccountResyncGrace).count();
  constexpr std::int64_t interval = std::chrono::milliseconds(kAccountReconcileInterval).count();
  const std::int64_t t0 = 1'700'000'000'000;
  AccountPositionChange closed;
  closed.symbol = "ETHUSDT";
  closed.side = "BOTH";
  closed.amount = 0;
  records::FuturesSymbolPosition eth;
  eth.symbol = "ETHUSDT";
  eth.long_qty = 0.5;
  const std::vector<records::FuturesSymbolPosition> answer{eth};

  set_link(*state, true, 1);
  EXPECT_EQ(plan_account_read(*state, t0), AccountReadPlan::kept);  // the reconnect's grace
  const AccountRead positions = begin_partial_read(*state, t0 + grace);
  EXPECT_EQ(plan_account_read(*state, t0 + grace), AccountReadPlan::reconcile);
  note_position_change(*state, closed);
  // A whole read from start to end within it: the note stays for the positions' read.
  read_whole(*state, t0 + grace);
  EXPECT_TRUE(account_kept_by_stream(*state));
  const std::vector<records::FuturesSymbolPosition> stored = with_position_changes_since(*state, positions, answer);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_DOUBLE_EQ(stored[0].long_qty, 0);
  end_partial_read(*state);
  // The whole read's books are as it left them: the next reconciling read is due a reconcile
  // interval after it, with no pause for a failure.
  EXPECT_EQ(plan_account_read(*state, t0 + grace + interval - 1), AccountReadPlan::kept);
  EXPECT_EQ(plan_account_read(*state, t0 + grace + interval), AccountReadPlan::reconcile);
  // The note went with the last read that needed it.
  const AccountRead next = begin_partial_read(*state, t0 + grace + 1000);
  EXPECT_DOUBLE_EQ(with_position_changes_since(*state, next, answer).at(0).long_qty, 0.5);
  end_partial_read(*state);
}

TEST(AccountSync, TheUnrealizedProfitIsValuedAtTheTickers) {
  std::vector<records::FuturesSymbolPosition> positions(3);
  positions[0].symbol = "ETHUSDT";
  positions[0].long_qty = 2;
  positions[0].long_entry_price = 3000;
  positions[1].symbol = "btcusdt";  // a hedge: both sides
  positions[1].long_qty = 0.1;
  positions[1].long_entry_price = 60000;
  positions[1].short_qty = 0.05;
  positions[1].short_entry_price = 62000;
  positions[2].symbol = "SOLUSDT";  // flat: needs no price
  std::map<std::string, records::TickerSnapshot> tickers;
  tickers["ETHUSDT"].price = 3100;
  tickers["BTCUSDT"].price = 61000;
  // 2 x 100 + 0.1 x 1000 + 0.05 x 1000
  ASSERT_EQ(unrealized_at_prices(positions, tickers), std::optional<double>(350.0));

  records::FuturesAccountBalanceSummary summary;
  summary.total_wallet_balance = 10000;
  summary.total_margin_balance = 10100;
  summary.total_unrealized_profit = 100;
  revalue_account_summary(summary, 350.0);
  EXPECT_DOUBLE_EQ(summary.total_unrealized_profit, 350.0);
  EXPECT_DOUBLE_EQ(summary.total_margin_balance, 10350.0);

  // A held position without a price leaves the figures as they are; so does an unknown wallet.
  tickers.erase("ETHUSDT");
  EXPECT_EQ(unrealized_at_prices(positions, tickers), std::nullopt);
  records::FuturesAccountBalanceSummary unknown;
  revalue_account_summary(unknown, 350.0);
  EXPECT_DOUBLE_EQ(unknown.total_margin_balance, 0.0);
}

}  // namespace
}  // namespace quorvel::core
