// with_timeout under pressure: thousands of races on a four-thread runtime where the operation
// and the time limit end at nearly the same moment, operations that end without ever
// suspending, and the outer task cancelled in the middle. Run under AddressSanitizer and
// ThreadSanitizer these catch a race whose loser is cancelled while it runs on another thread,
// and a race that never completes. The plain behaviour is tested with the periodic helpers.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::runtime {
namespace runtime_timeout_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Marks when the operation's frame is gone, however it ended (or if it never started): it is
// a parameter, so it lives exactly as long as the frame. with_timeout must not return before.
struct EndMark {
  explicit EndMark(std::shared_ptr<std::atomic<int>> ended) : ended_(std::move(ended)) {}
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;
  ~EndMark() { ended_->fetch_add(1); }
  std::shared_ptr<std::atomic<int>> ended_;
};

Task<int> timer_op(std::chrono::microseconds d, std::unique_ptr<EndMark> mark) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 7;
}

Task<int> instant_op(std::unique_ptr<EndMark> mark) {
  co_return 7;
}

// One worker: `rounds` races of an operation against a limit of the same length.
Task<int> close_races(int worker, int rounds, std::shared_ptr<std::atomic<int>> total_ended) {
  auto ended = std::make_shared<std::atomic<int>>(0);  // this worker's own
  int finished_in_time = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::chrono::microseconds d(((worker * 7 + i) % 12) * 25);
    const int before = ended->load();
    Task<int> op = timer_op(d, std::make_unique<EndMark>(ended));
    Timed<int> r = co_await with_timeout(*system_clock(), std::move(op), d);
    if (ended->load() != before + 1) throw std::logic_error("with_timeout returned before its operation ended");
    if (r.ok()) {
      if (*r != 7) throw std::logic_error("wrong value");
      ++finished_in_time;
    }
  }
  total_ended->fetch_add(ended->load());
  co_return finished_in_time;
}

TEST(WithTimeoutRaces, OperationAndLimitEndingTogether) {
  Runtime rt(4);
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 8; ++w) {
    auto done = std::make_shared<std::promise<int>>();
    workers.push_back(done->get_future());
    auto deliver = [done](std::exception_ptr e, int n) {
      if (e) done->set_exception(e);
      else done->set_value(n);
    };
    asio::co_spawn(rt.executor(), close_races(w, 500, ended), std::move(deliver));
  }
  for (auto& f : workers) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a race never completed";
    EXPECT_NO_THROW(f.get());
  }
  EXPECT_EQ(ended->load(), 8 * 500);
}

// Neither side suspends: the operation is done at once and the limit is already up.
Task<int> instant_races(int rounds, std::shared_ptr<ManualClock> clock, std::shared_ptr<std::atomic<int>> ended) {
  int ok = 0;
  for (int i = 0; i < rounds; ++i) {
    Task<int> op = instant_op(std::make_unique<EndMark>(ended));
    Timed<int> r = co_await with_timeout(*clock, std::move(op), i % 2 == 0 ? 0s : 1s);
    if (r.ok()) ++ok;
  }
  co_return ok;
}

TEST(WithTimeoutRaces, SidesThatNeverSuspend) {
  Runtime rt(4);
  auto clock = std::make_shared<ManualClock>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 4; ++w) {
    auto done = std::make_shared<std::promise<int>>();
    workers.push_back(done->get_future());
    auto deliver = [done](std::exception_ptr e, int n) {
      if (e) done->set_exception(e);
      else done->set_value(n);
    };
    asio::co_spawn(rt.executor(), instant_races(300, clock, ended), std::move(deliver));
  }
  for (auto& f : workers) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a race never completed";
    // With a limit of 1 s the operation always wins; with none, either may.
    EXPECT_GE(f.get(), 150);
  }
  EXPECT_EQ(ended->load(), 4 * 300);
  EXPECT_EQ(clock->sleepers(), 0u);
}

// The outer task is cancelled (from its own strand, as Asio requires) at about the time the
// operation ends: either the value comes back, or the cancellation passes through as
// operation_aborted; both sides have ended in either case.
Task<int> cancelled_outer(std::chrono::microseconds op_time, std::shared_ptr<std::atomic<int>> ended) {
  Task<int> op = timer_op(op_time, std::make_unique<EndMark>(ended));
  Timed<int> r = co_await with_timeout(*system_clock(), std::move(op), 10s);
  if (r.timed_out()) throw std::logic_error("timed out although the limit is far away");
  co_return *r;
}

struct OuterOutcome {
  int value = 0;
  bool aborted = false;
  bool other_error = false;
};

TEST(WithTimeoutRaces, OuterCancellationPassesThrough) {
  Runtime rt(4);
  auto ended = std::make_shared<std::atomic<int>>(0);
  int values = 0;
  int aborted = 0;
  constexpr int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    auto strand = asio::make_strand(rt.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto outcome = std::make_shared<std::promise<OuterOutcome>>();
    std::future<OuterOutcome> done = outcome->get_future();
    auto deliver = [outcome, signal](std::exception_ptr e, int v) {
      OuterOutcome o;
      o.value = v;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          o.aborted = se.code() == asio::error::operation_aborted;
          o.other_error = !o.aborted;
        } catch (...) {
          o.other_error = true;
        }
      }
      outcome->set_value(o);
    };
    const std::chrono::microseconds op_time((i % 10) * 40);
    const int before = ended->load();
    asio::co_spawn(strand, cancelled_outer(op_time, ended),
                   asio::bind_cancellation_slot(signal->slot(), std::move(deliver)));
    // The cancellation comes from the outer task's strand, at about the operation's end.
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::microseconds((i % 7) * 60));
    timer->async_wait([signal, timer](boost::system::error_code) { signal->emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "round " << i << " never completed";
    OuterOutcome o = done.get();
    ASSERT_FALSE(o.other_error) << "round " << i;
    EXPECT_EQ(ended->load(), before + 1) << "round " << i;
    if (o.aborted) ++aborted;
    else if (o.value == 7) ++values;
  }
  EXPECT_EQ(values + aborted, kRounds);
}

}  // namespace runtime_timeout_test
}  // namespace quorvel::runtime
