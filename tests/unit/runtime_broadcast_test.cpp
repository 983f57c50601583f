/*
 * Exercises a broadcast channel in which each receiver reads every item sent after it subscribed,
 * at its own pace, from a buffer of fixed capacity. Sending does not wait for slow readers: a
 * receiver that falls too far behind first gets a lag count, then the oldest item still held. The
 * channel closes on close() or when the last sender copy goes, and receivers still drain what is
 * buffered before they see closed. Further tests cover when items are freed and what a cancelled
 * recv leaves behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

struct Item {
  int producer = 0;
  int seq = 0;
};

// Receives until closed; reports what it saw and any lag.
Task<void> consume(BroadcastReceiver<Item> rx, OneshotSender<std::vector<Item>> done,
                   std::shared_ptr<std::atomic<std::uint64_t>> lagged) {
  std::vector<Item> seen;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) break;
    if (r.lagged()) {
      lagged->fetch_add(r.lag());
      continue;
    }
    seen.push_back(*r);
  }
  done.send(std::move(seen));
}

TEST(Broadcast, EveryConsumerSeesEveryItemOfSeveralProducersThenClosed) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  constexpr int kConsumers = 3;
  Runtime rt(4);
  auto lagged = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<OneshotReceiver<std::vector<Item>>> results;
  {
    // The capacity of 4 * 500 = 2000 equals the number of items sent, so even a consumer that does
    // not run until all producers have finished cannot lag.
    Broadcast<Item> tx(kProducers * kPerProducer);
    for (int c = 0; c < kConsumers; ++c) {
      auto [done_tx, done_rx] = oneshot<std::vector<Item>>();
      // Subscribing here, before any producer starts, ensures that no consumer misses early items
      // and that each send counts all three receivers.
      spawn(rt, consume(tx.subscribe(), std::move(done_tx), lagged), "consumer");
      results.push_back(std::move(done_rx));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender = tx, p] {  // each thread holds a sender of its own
        for (int i = 0; i < kPerProducer; ++i) {
          Item item;
          item.producer = p;
          item.seq = i;
          EXPECT_EQ(sender.send(item), static_cast<std::size_t>(kConsumers));
        }
      });
    }
    for (auto& t : producers) t.join();
  }  // the last sender is gone: consumers drain and see closed

  for (auto& done : results) {
    Result<std::vector<Item>> seen = rt.block_on(done.wait());
    ASSERT_TRUE(seen) << seen.error();
    ASSERT_EQ(seen->size(), static_cast<std::size_t>(kProducers * kPerProducer));
    // Order is promised per producer only, as the threads interleave freely. Each producer's
    // numbers must run 0, 1, 2 and so on; together with the size check this rules out lost and
    // repeated items.
    std::vector<int> next(kProducers, 0);
    for (const Item& item : *seen) {
      EXPECT_EQ(item.seq, next[item.producer]) << "producer " << item.producer;
      next[item.producer] = item.seq + 1;
    }
  }
  EXPECT_EQ(lagged->load(), 0u);
}

// When more is sent than fits, both lag and first equal sent - capacity. With capacity 8 and 20
// items, 12 to 19 are held, so 12 are lost and item 12 comes next. With 8 sent nothing is lost and
// reading starts at 0.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t lag;  // 0: no lag reported
  int first;          // first item received after the lag report
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, SlowReceiverLearnsExactlyHowManyItLostThenGoesOnFromOldestHeld) {
  const LagCase c = GetParam();
  Broadcast<int> tx(c.capacity);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) {
    ASSERT_EQ(tx.send(i), 2u);
    auto r = fast.try_recv();  // keeps up: never lags
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i);
  }
  auto r = slow.try_recv();
  if (c.lag > 0) {
    ASSERT_TRUE(r.lagged());
    EXPECT_EQ(r.lag(), c.lag);
    // The lag report took no item, so a second read is needed to fetch the first one held. Without
    // lag, r already holds item 0, and either way the loop below starts with c.first in r.
    r = slow.try_recv();
  }
  for (int expect = c.first; expect < c.sent; ++expect) {
    ASSERT_TRUE(r.ok()) << "expected item " << expect;
    EXPECT_EQ(*r, expect);
    r = slow.try_recv();
  }
  EXPECT_TRUE(r.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         testing::Values(LagCase{8, 8, 0, 0}, LagCase{8, 9, 1, 1},
                                         LagCase{8, 20, 12, 12}, LagCase{1, 5, 4, 4},
                                         LagCase{2048, 5000, 2952, 2952}),
                         [](const testing::TestParamInfo<LagCase>& info) {
                           return "Capacity" + std::to_string(info.param.capacity) + "Sent" +
                                  std::to_string(info.param.sent);
                         });

TEST(Broadcast, LaggedReceiverWaitingInRecvSeesLagThenNewItems) {
  Runtime rt(4);
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // Nobody reads meanwhile, so the four slots end up holding 6 to 9 and the first six items are
  // lost.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto r = rt.block_on(rx.recv());
  ASSERT_TRUE(r.lagged());
  EXPECT_EQ(r.lag(), 6u);
  for (int expect = 6; expect < 10; ++expect) EXPECT_EQ(*rt.block_on(rx.recv()), expect);

  // Now waiting: a send from another thread wakes it.
  std::thread sender([&] {
    // Nothing to wait on but the send itself; the receiver may or may not be suspended yet.
    tx.send(42);
  });
  EXPECT_EQ(*rt.block_on(rx.recv()), 42);
  sender.join();
}

TEST(Broadcast, SendReturnsReceiverCountAndNothingIsKeptForLaterSubscribers) {
  Broadcast<int> tx(16);
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  {
    // The new receiver starts at the current end of the channel, not at a's position: a still has
    // 2 unread, while b's first item is 3.
    auto b = a.resubscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    EXPECT_EQ(*b.try_recv(), 3);  // b started after 2
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(*a.try_recv(), 2);
  EXPECT_EQ(*a.try_recv(), 3);
  EXPECT_TRUE(a.try_recv().empty());
}

TEST(Broadcast, CloseLetsReceiversDrainThenReportsClosed) {
  Runtime rt(2);
  Broadcast<int> tx(16);
  Broadcast<int> other_sender = tx;
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  tx.close();
  EXPECT_TRUE(other_sender.is_closed());
  // Closing through one sender closes the channel for its copies too: the send reaches nobody, and
  // 3 must not turn up among the items drained below.
  EXPECT_EQ(other_sender.send(3), 0u);
  EXPECT_EQ(*rt.block_on(rx.recv()), 1);
  EXPECT_EQ(*rt.block_on(rx.recv()), 2);
  EXPECT_TRUE(rt.block_on(rx.recv()).closed());
  EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Broadcast, DroppingTheLastSenderWakesAWaitingReceiverWithClosed) {
  Runtime rt(2);
  auto tx = std::make_unique<Broadcast<int>>(4);
  auto rx = tx->subscribe();
  auto [done_tx, done_rx] = oneshot<bool>();
  // The lambda captures nothing and takes both channel ends as parameters, so the coroutine frame
  // owns them however long the lambda object lives.
  auto wait_closed = [](BroadcastReceiver<int> r, OneshotSender<bool> done) -> Task<void> {
    auto got = co_await r.recv();
    done.send(got.closed());
  };
  spawn(rt, wait_closed(std::move(rx), std::move(done_tx)), "receiver");
  auto copy = std::make_unique<Broadcast<int>>(*tx);
  tx.reset();
  EXPECT_FALSE(copy->is_closed());  // one sender is left
  copy.reset();
  auto closed = rt.block_on(done_rx.wait());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
}

TEST(Broadcast, ItemsAreFreedOnceEveryReceiverTookThemOrLeft) {
  Broadcast<std::shared_ptr<int>> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(7);
  tx.send(item);
  // One count is the test's own pointer, the other the single copy in the channel, shared by both
  // receivers. The braces around each try_recv destroy the received copy before the next count is
  // read.
  EXPECT_EQ(item.use_count(), 2);
  { auto got = a.try_recv(); }
  EXPECT_EQ(item.use_count(), 2);  // b has not taken it
  { auto got = b.try_recv(); }
  EXPECT_EQ(item.use_count(), 1);

  tx.send(item);
  { auto got = a.try_recv(); }
  EXPECT_EQ(item.use_count(), 2);
  // Assigning over b ends its old subscription; as b was the last receiver still owed the item,
  // the channel lets go of it.
  b = BroadcastReceiver<std::shared_ptr<int>>();  // b leaves without taking it
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Broadcast, CancelledRecvLosesNothing) {
  Runtime rt(4);
  ManualClock clock;
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  std::thread timer([&] {
    // Time may move only once the timeout's sleep is registered. If the clock advanced earlier,
    // the deadline would be set 5 s after the new time and nothing would reach it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(5s);
  });
  auto timed = rt.block_on(with_timeout(clock, rx.recv(), 5s));
  timer.join();
  EXPECT_TRUE(timed.timed_out());
  // Sent after the cancelled recv has ended, so receiving 9 shows that the receiver kept its
  // subscription and place.
  tx.send(9);
  auto r = rt.block_on(rx.recv());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 9);
}

}  // namespace
}  // namespace quorvel::runtime
