/*
 * Tests a channel that carries at most one value from a sender to a receiver, across threads if
 * need be. Dropping either end is visible at the other: the receiver gets an error and the
 * sender's send returns false.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

TEST(Oneshot, ValueCrossesThreads) {
  Runtime rt(4);
  auto [tx, rx] = oneshot<std::string>();
  // The lambda is mutable because send changes the sender it owns, which a const capture would not
  // allow.
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("pong")); });
  Result<std::string> got = rt.block_on(rx.wait());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "pong");
  EXPECT_FALSE(rt.block_on(rx.wait()));  // taken once
}

Task<void> drop_without_sending(OneshotSender<int> tx) {
  co_await yield_now();
  // tx goes out of scope unsent
}

TEST(Oneshot, DroppedSenderWakesTheWaitingReceiverWithAnError) {
  Runtime rt(4);
  auto [tx, rx] = oneshot<int>();
  spawn(rt, drop_without_sending(std::move(tx)), "job");
  Result<int> got = rt.block_on(rx.wait());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "channel closed");
}

TEST(Oneshot, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(Oneshot, TryTakeBeforeAndAfterSend) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.try_take());
  EXPECT_TRUE(tx.send(5));
  EXPECT_FALSE(tx.send(6));  // used up
  // The refused send of 6 must not have replaced the stored 5, and taking the value empties the
  // channel.
  EXPECT_EQ(rx.try_take(), 5);
  EXPECT_FALSE(rx.try_take());
}

}  // namespace
}  // namespace quorvel::runtime
