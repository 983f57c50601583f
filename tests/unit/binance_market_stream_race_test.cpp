// The streams' race (next frame, ping tick, control message) under cancellation of the task
// that runs it: the raced waits write into that task's frame, so the race must not let the
// task go on before they have all ended. Run under AddressSanitizer.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "binance/streams/market_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::binance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RaceReport {
  bool aborted = false;        // the race passed the cancellation on
  bool frame_taken = false;    // the frame wait ran to its end
  bool tick_taken = false;
  std::vector<std::size_t> order;
};

// Races the next frame against a tick a minute away; the outcomes live in this frame.
runtime::Task<void> race_in_frame(runtime::Clock& clock, std::shared_ptr<detail::FrameQueue> frames,
                                  std::shared_ptr<RaceReport> report) {
  auto ex = co_await asio::this_coro::executor;
  detail::FrameOutcome frame;
  detail::TickOutcome tick;
  std::vector<runtime::Task<void>> bodies;
  bodies.push_back(detail::take_frame(frames, &frame));
  bodies.push_back(detail::wait_tick(clock, clock.monotonic() + 1min, &tick));
  try {
    auto racing = detail::race(asio::make_strand(ex), std::move(bodies));
    report->order = co_await std::move(racing);
  } catch (const boost::system::system_error& e) {
    report->aborted = e.code() == asio::error::operation_aborted;
  }
  report->frame_taken = frame.taken;
  report->tick_taken = tick.taken;
}

void push_frame(detail::FrameQueue& queue, std::string text) {
  net::WebSocketMessage message;
  message.data = std::move(text);
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.frames.emplace_back(std::move(message));
  }
  queue.readable.notify_all();
}

std::size_t queued(detail::FrameQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.frames.size();
}

TEST(MarketStreamRace, CancelledCallerOutlivesItsWaits) {
  runtime::Runtime rt(2);
  runtime::ManualClock clock;
  auto frames = std::make_shared<detail::FrameQueue>();
  auto report = std::make_shared<RaceReport>();
  auto caller = asio::make_strand(rt.executor());
  asio::cancellation_signal signal;
  std::promise<void> ended;
  auto on_done = [&ended](std::exception_ptr) { ended.set_value(); };
  asio::co_spawn(caller, race_in_frame(clock, frames, report), asio::bind_cancellation_slot(signal.slot(), on_done));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // both waits are under way

  asio::post(caller, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(report->aborted);
  EXPECT_TRUE(report->order.empty());
  EXPECT_FALSE(report->frame_taken);
  EXPECT_FALSE(report->tick_taken);
  // The waits ended with the race: a frame or a tick arriving now finds nobody.
  EXPECT_EQ(clock.sleepers(), 0u);
  push_frame(*frames, "late");
  clock.advance(2min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued(*frames), 1u);
}

// The caller is cancelled just as its frame arrives, many times over: either the race hands
// the frame over, or it passes the cancellation on and the frame stays queued. Never both,
// never neither.
runtime::Task<std::string> cancel_as_frames_arrive(runtime::Clock& clock, asio::any_io_executor pool, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int n = 0; n < rounds; ++n) {
    auto frames = std::make_shared<detail::FrameQueue>();
    auto report = std::make_shared<RaceReport>();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<bool>(false);
    auto on_done = [signal, finished](std::exception_ptr) { *finished = true; };
    asio::co_spawn(ex, race_in_frame(clock, frames, report), asio::bind_cancellation_slot(signal->slot(), on_done));
    asio::steady_timer settle(ex, 200us);
    co_await settle.async_wait(asio::use_awaitable);
    // The frame arrives from another thread somewhere around the cancellation.
    auto arrival = std::make_shared<asio::steady_timer>(pool, std::chrono::microseconds((n % 10) * 25));
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    arrival->async_wait([arrival, frames, arrived](boost::system::error_code) {
      push_frame(*frames, "x");
      *arrived = true;
    });
    asio::steady_timer delay(ex, 100us);
    co_await delay.async_wait(asio::use_awaitable);
    signal->emit(asio::cancellation_type::terminal);
    while (!*finished || !*arrived) {
      asio::steady_timer tick(ex, 100us);
      co_await tick.async_wait(asio::use_awaitable);
    }
    const bool handed_over = !report->aborted && report->frame_taken && !report->order.empty() && report->order[0] == 0;
    const bool left_queued = report->aborted && !report->frame_taken && queued(*frames) == 1;
    if (handed_over == left_queued)
      co_return "round " + std::to_string(n) + ": frame lost or taken twice (aborted " + std::to_string(report->aborted) +
          ", taken " + std::to_string(report->frame_taken) + ", queued " + std::to_string(queued(*frames)) + ")";
    if (report->tick_taken) co_return "round " + std::to_string(n) + ": tick taken";
  }
  co_return std::string();
}

TEST(MarketStreamRace, CancelledAsTheFrameArrives) {
  runtime::Runtime rt(4);
  runtime::ManualClock clock;
  std::promise<std::string> outcome;
  auto deliver = [&outcome](std::exception_ptr e, std::string problem) {
    if (e)
      outcome.set_exception(e);
    else
      outcome.set_value(std::move(problem));
  };
  asio::co_spawn(asio::make_strand(rt.executor()), cancel_as_frames_arrive(clock, rt.executor(), 300), deliver);
  auto done = outcome.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), "");
}

}  // namespace
}  // namespace quorvel::binance
