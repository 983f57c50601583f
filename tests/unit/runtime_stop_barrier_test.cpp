/*
 * Checks how a runtime winds down once a stop has begun: ordinary tasks no longer start, running
 * ones are cancelled in the wait they are in, and the steps handed to carry_stop still run and may
 * spawn. Small coroutines record their progress in a shared Trace, which the test thread polls. A
 * typical test waits for the started flag, runs some rounds of block_on(yield_now()) so the task
 * can reach its wait, and then begins the stop. Objects that tasks borrow by reference are
 * declared before the Runtime, so they outlive its tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, generously) for a condition other threads make true.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  // The limit runs on the real steady clock, so a test that drives a ManualClock still gets a
  // bounded wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// What a task under test went through.
struct Trace {
  // The fields are atomic because runtime threads write them while the test thread reads them.
  std::atomic<bool> started{false};
  std::atomic<bool> went_on{false};  // it ran past the wait it was in at the stop
  std::atomic<bool> ended{false};    // its frame is gone, whichever way it ended
  std::atomic<int> caught{0};        // cancellations it caught and tried to go on after
};

// Marks the trace ended when the frame goes.
struct EndMark {
  explicit EndMark(std::shared_ptr<Trace> t) : trace(std::move(t)) {}
  // Runs on a normal return, on an exception, and when a suspended frame is destroyed. A task
  // whose body was never entered has no mark yet, so its ended flag stays false.
  ~EndMark() { trace->ended.store(true); }
  std::shared_ptr<Trace> trace;
};

// The frame holds its own copy of the trace. So started tells whether the body was entered, and
// the trace's use_count tells whether the frame still exists.
Task<void> mark_run(std::shared_ptr<Trace> trace) {
  EndMark mark(trace);
  trace->started.store(true);
  co_return;
}

// Stores 1 if the spawn was taken and 0 if it was refused. The caller starts from -1, so a task
// that never got as far as trying is not mistaken for a refusal.
Task<void> spawn_from_task(std::shared_ptr<Trace> trace, std::shared_ptr<std::atomic<int>> spawned) {
  auto executor = co_await boost::asio::this_coro::executor;
  spawned->store(try_spawn(executor, mark_run(trace), "late child") ? 1 : 0);
}

// A task that the stop cut short and that tries one more spawn before it ends.
Task<void> spawn_after_cut(std::shared_ptr<Trace> trace, std::shared_ptr<std::atomic<int>> spawned,
                           std::shared_ptr<Trace> self) {
  // The first local is destroyed last: once ended reads true, the result of the spawn below has
  // been stored.
  EndMark mark(self);
  self->started.store(true);
  try {
    co_await system_clock()->sleep_for(1h);
  } catch (...) {
  }
  // Asking for the executor is no wait, and it has to work even in a cancelled task: the test
  // expects the 0 stored after it, not the initial -1.
  auto executor = co_await boost::asio::this_coro::executor;
  spawned->store(try_spawn(executor, mark_run(trace), "late child") ? 1 : 0);
}

TEST(StopBarrier, NoTaskStartsOnceTheStopHasBegun) {
  struct Case {
    const char* name;
    int from;  // 0: a thread of the program's own, 1: a task the stop cut short, 2: a block_on task
  } cases[] = {{"from the program's own thread", 0},
               {"from a task the stop cut short", 1},
               {"from a block_on task", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(4);
    auto trace = std::make_shared<Trace>();
    auto spawned = std::make_shared<std::atomic<int>>(-1);
    auto self = std::make_shared<Trace>();
    if (c.from == 1) {
      spawn(rt, spawn_after_cut(trace, spawned, self), "spawner");
      ASSERT_TRUE(eventually([&] { return self->started.load(); }));
      // The started flag is set just before the sleep, so these rounds give the task time to get
      // into it. Without them the stop could come before there is a wait to cut short.
      for (int i = 0; i < 10; ++i) rt.block_on(yield_now());
    }
    EXPECT_FALSE(stop_begun(rt.executor()));
    begin_stop(rt.executor());
    EXPECT_TRUE(stop_begun(rt.executor()));
    if (c.from == 0) spawned->store(try_spawn(rt.executor(), mark_run(trace), "late task") ? 1 : 0);
    if (c.from == 1) { ASSERT_TRUE(eventually([&] { return self->ended.load(); })); }
    // block_on still runs its task after the stop has begun; it is the spawn made inside that task
    // that must be refused.
    if (c.from == 2) rt.block_on(spawn_from_task(trace, spawned));
    // Gives a task that was wrongly let through the chance to run, so that the negative check
    // below means something.
    for (int i = 0; i < 20; ++i) rt.block_on(yield_now());
    EXPECT_EQ(spawned->load(), 0);
    EXPECT_FALSE(trace->started.load());
  }
}

Task<void> ends_at_once(std::shared_ptr<std::atomic<int>> count) {
  count->fetch_add(1);
  co_return;
}

TEST(StopBarrier, TasksThatEndWithoutSuspendingOrNeverStartAreCleanUnderTheSanitizers) {
  // A task whose body never suspends, and one the stop keeps from starting, end inside the
  // runtime's own last steps of the coroutine: what those steps touch must still be there.
  auto count = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(4);
    for (int i = 0; i < 2000; ++i) spawn(rt, ends_at_once(count), "quick");
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Each blocker occupies a thread until the gate opens, so four of them fill the pool of four.
    // The second batch is queued behind them and is still waiting when the stop begins.
    for (int i = 0; i < 4; ++i) boost::asio::post(rt.executor(), [gate] { gate.wait(); });
    for (int i = 0; i < 2000; ++i) spawn(rt, ends_at_once(count), "queued at the stop");
    begin_stop(rt.executor());
    // The gate opens only after the stop has begun; in the other order the second batch could run
    // to its end first.
    release.set_value();
    EXPECT_TRUE(eventually([&] { return count->load() >= 2000; }));
    for (int i = 0; i < 50; ++i) rt.block_on(yield_now());
  }
  EXPECT_GE(count->load(), 2000);
  // The bound is loose on purpose: of the 4000 tasks the first 2000 must run, and at least one of
  // the second 2000 must not.
  EXPECT_LT(count->load(), 4000);  // those queued when the stop came did not run
}

TEST(StopBarrier, ATaskSpawnedBeforeTheStopButNotRunYetNeverRuns) {
  // With a single thread, held by the blocker, the spawned task cannot get its turn before the
  // stop begins.
  Runtime rt(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  boost::asio::post(rt.executor(), [gate] { gate.wait(); });  // the one thread is busy
  auto trace = std::make_shared<Trace>();
  // The barrier is not up yet, so the spawn is accepted. The task has to be dropped later, when
  // its turn comes.
  EXPECT_TRUE(try_spawn(rt.executor(), mark_run(trace), "queued"));
  begin_stop(rt.executor());
  release.set_value();
  for (int i = 0; i < 10; ++i) rt.block_on(yield_now());
  EXPECT_FALSE(trace->started.load());
  // The frame owns a copy of the trace, so a count of 1 means that only the test's own pointer is
  // left.
  EXPECT_TRUE(eventually([&] { return trace.use_count() == 1; }));  // its frame was let go
}

// The waits a running task may be in when the stop begins.
struct Waits {
  // Nothing is sent on the channels, the manual clock is not advanced and the lock stays held, so
  // the stop is what ends each wait. The guard must be declared after the mutex: it is taken from
  // it, and is then destroyed before it.
  ManualClock manual;
  AsyncMutex mutex;
  AsyncMutex::Guard held = mutex.try_lock();
  Broadcast<int> events{8};
  Oneshot<int> answer = oneshot<int>();
};

// Borrows the waits by reference, so they must outlive the runtime. The line after the switch is
// reached only if the wait returns normally; a cancellation leaves as an exception and skips it.
Task<void> wait_in(int kind, Waits& w, BroadcastReceiver<int> rx, std::shared_ptr<Trace> trace) {
  EndMark mark(trace);
  trace->started.store(true);
  switch (kind) {
    case 0:
      co_await system_clock()->sleep_for(1h);
      break;
    case 1:
      co_await w.manual.sleep_for(1h);
      break;
    case 2: {
      auto guard = co_await w.mutex.lock();
      break;
    }
    case 3:
      (void)co_await rx.recv();
      break;
    case 4: {
      // Moved into the frame, so the receiver lives across the await and goes when the task ends.
      OneshotReceiver<int> receiver = std::move(w.answer.receiver);
      (void)co_await receiver.wait();
      break;
    }
    case 5: {
      // The sleep of 1 h would end before the limit of 2 h, and neither comes due during the test.
      // The cancellation therefore has to pass through with_timeout to end the task.
      Task<void> sleep = system_clock()->sleep_for(1h);
      (void)co_await with_timeout(*system_clock(), std::move(sleep), 2h);
      break;
    }
    case 6: {
      // A task that swallows the cancellation and tries to go on: its next await ends it.
      try {
        co_await system_clock()->sleep_for(1h);
      } catch (...) {
        trace->caught.fetch_add(1);
      }
      // The handler has used up the first cancellation, yet this await must throw again. The test
      // expects caught to be 1 and went_on to stay false.
      co_await yield_now();
      break;
    }
  }
  trace->went_on.store(true);
}

TEST(StopBarrier, ARunningTaskEndsAtItsNextAwaitAndItsEndIsNotReportedAsAFailure) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"a sleep of the system clock", 0},
               {"a sleep of a manual clock", 1},
               {"a lock held by another", 2},
               {"an event channel", 3},
               {"a one-shot answer", 4},
               {"a wait with a time limit", 5},
               {"a task that swallows the cancellation", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    Waits waits;
    auto trace = std::make_shared<Trace>();
    {
      Runtime rt(4);
      spawn(rt, wait_in(c.kind, waits, waits.events.subscribe(), trace), "waiter");
      ASSERT_TRUE(eventually([&] { return trace->started.load(); }));
      // A manual clock can say when a sleeper has registered. The other waits have no such signal
      // and rely on the yields below.
      if (c.kind == 1) { ASSERT_TRUE(waits.manual.wait_for_sleepers(1)); }
      for (int i = 0; i < 10; ++i) rt.block_on(yield_now());  // it has reached its wait
      begin_stop(rt.executor());
      EXPECT_TRUE(eventually([&] { return trace->ended.load(); }));
      EXPECT_FALSE(trace->went_on.load());
      if (c.kind == 6) { EXPECT_EQ(trace->caught.load(), 1); }
    }
    // Read after the runtime is gone, so that anything logged during its teardown counts too.
    EXPECT_FALSE(capture.contains("failed")) << c.name;
  }
}

TEST(StopBarrier, APeriodicLoopFiresNoDelayedFirstTick) {
  // Spawned, or awaited inside a task the stop never cancels (a program's main body).
  for (const bool spawned : {true, false}) {
    SCOPED_TRACE(spawned ? "spawned" : "inside block_on");
    Runtime rt(4);
    auto clock = std::make_shared<ManualClock>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    TickBody body = [ticks] { ticks->fetch_add(1); };
    std::thread main_body;
    auto loop_ended = std::make_shared<std::atomic<bool>>(false);
    if (spawned) {
      run_every(rt.executor(), clock, 30s, running, body, "ticker");
    } else {
      // block_on holds its calling thread until the loop ends, so it gets a thread of its own.
      // That thread uses rt by reference and has to be joined before rt goes out of scope.
      main_body = std::thread([&rt, clock, running, body, loop_ended] {
        rt.block_on(every(clock, 30s, running, body, "ticker"));
        loop_ended->store(true);
      });
    }
    // The loop must already be asleep: time advanced before it registers its sleep would not make
    // that sleep due.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    begin_stop(rt.executor());
    // The first 30 s bring the first tick due, after the stop has begun. The second 30 s would
    // expose a loop that skipped one tick and then went on.
    clock->advance(30s);
    clock->advance(30s);
    EXPECT_EQ(ticks->load(), 0);
    if (!spawned) {
      EXPECT_TRUE(eventually([&] { return loop_ended->load(); }));
      main_body.join();
    }
    EXPECT_TRUE(running->load());  // the flag was never what stopped it
  }
}

Task<void> steps_that_spawn(std::shared_ptr<Trace> child, std::shared_ptr<std::atomic<bool>> steps_ran) {
  steps_ran->store(true);
  auto executor = co_await boost::asio::this_coro::executor;
  // A plain spawn, with no mark that it belongs to the stop. It is let through because the caller
  // is the stop's own work, while the same call from other work is refused.
  spawn(executor, mark_run(child), "stop's helper");
  co_await yield_now();
}

Task<void> carrying_task(std::shared_ptr<Trace> child, std::shared_ptr<std::atomic<bool>> steps_ran,
                         std::shared_ptr<Trace> self) {
  EndMark mark(self);
  self->started.store(true);
  Task<void> steps = steps_that_spawn(child, steps_ran);
  // The test makes no begin_stop call of its own, so carry_stop has to raise the barrier as well
  // as run the steps. The cancelled bystander and the refused late task show that it did.
  co_await carry_stop(std::move(steps), *system_clock());
  // The task that carries the stop goes on after its steps, waits included.
  co_await system_clock()->sleep_for(1ms);
  self->went_on.store(true);
}

TEST(StopBarrier, TheStopsOwnStepsGoOnAndTheirTasksStart) {
  for (const bool from_task : {true, false}) {
    SCOPED_TRACE(from_task ? "carried by a spawned task" : "carried by a block_on task");
    Waits waits;
    Runtime rt(4);
    auto bystander = std::make_shared<Trace>();
    // An ordinary task beside the carrier: it must still be cancelled, so the exemption covers the
    // stop's own work and not the whole runtime.
    spawn(rt, wait_in(0, waits, waits.events.subscribe(), bystander), "bystander");
    ASSERT_TRUE(eventually([&] { return bystander->started.load(); }));
    auto child = std::make_shared<Trace>();
    auto steps_ran = std::make_shared<std::atomic<bool>>(false);
    auto self = std::make_shared<Trace>();
    if (from_task) {
      spawn(rt, carrying_task(child, steps_ran, self), "carrier");
      EXPECT_TRUE(eventually([&] { return self->ended.load(); }));
      EXPECT_TRUE(self->went_on.load());
    } else {
      rt.block_on(carrying_task(child, steps_ran, self));
      EXPECT_TRUE(self->went_on.load());
    }
    EXPECT_TRUE(steps_ran->load());
    // The steps yield once and do not wait for the child, so it may start only after they have
    // ended.
    EXPECT_TRUE(eventually([&] { return child->started.load(); }));
    EXPECT_TRUE(eventually([&] { return bystander->ended.load(); }));
    EXPECT_FALSE(bystander->went_on.load());
    // Tasks of other work still find the barrier up.
    auto late = std::make_shared<Trace>();
    EXPECT_FALSE(try_spawn(rt.executor(), mark_run(late), "late"));
  }
}

Task<void> stop_job(AsyncMutex& mutex, bool waits_for_the_lock, std::shared_ptr<Trace> child,
                    std::shared_ptr<std::atomic<bool>> steps_ran, std::shared_ptr<Trace> self) {
  EndMark mark(self);
  self->started.store(true);
  if (waits_for_the_lock) {
    // The guard goes at the closing brace, before the stop is carried. What matters here is that
    // the job is resumed by the unlock of another, ordinary task.
    auto guard = co_await mutex.lock();
  }
  Task<void> steps = steps_that_spawn(child, steps_ran);
  co_await carry_stop(std::move(steps), *system_clock());
  self->went_on.store(true);
}

// A task that starts the stop's job (which may run its first steps right inside this task's
// own work) and then lets go of a lock the job may wait for.
Task<void> starts_the_stop(AsyncMutex& mutex, bool job_waits, std::shared_ptr<Trace> child,
                           std::shared_ptr<std::atomic<bool>> steps_ran, std::shared_ptr<Trace> job) {
  auto guard = co_await mutex.lock();
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned while this task holds the lock. A job that wants the lock queues for it during the
  // yield below, and the unlock then wakes it from within this task, which the stop is about to
  // cancel.
  spawn_stop(executor, stop_job(mutex, job_waits, child, steps_ran, job), "stop job");
  co_await yield_now();
  guard.unlock();
  co_await system_clock()->sleep_for(1h);
}

TEST(StopBarrier, AStopJobStartedOrWokenByAnotherTaskStillCarriesTheStop) {
  for (const bool job_waits : {false, true}) {
    // Whether the job starts at once or on another thread depends on timing, so each variant runs
    // ten times.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(job_waits ? "woken by the task that started it" : "at once") + ", round " +
                   std::to_string(round));
      AsyncMutex mutex;
      Runtime rt(4);
      auto child = std::make_shared<Trace>();
      auto steps_ran = std::make_shared<std::atomic<bool>>(false);
      auto job = std::make_shared<Trace>();
      spawn(rt, starts_the_stop(mutex, job_waits, child, steps_ran, job), "stopping command");
      ASSERT_TRUE(eventually([&] { return job->ended.load(); }));
      EXPECT_TRUE(steps_ran->load());
      EXPECT_TRUE(job->went_on.load());
      EXPECT_TRUE(eventually([&] { return child->started.load(); }));
    }
  }
}

// A co_await is not allowed inside a handler, so the delay before the log line is a blocking
// sleep. It gives a stop that does not wait for its cancelled tasks ample time to log first and
// fail the test.
Task<void> noisy_waiter(std::shared_ptr<Trace> trace) {
  EndMark mark(trace);
  trace->started.store(true);
  try {
    co_await system_clock()->sleep_for(1h);
  } catch (...) {
    // What a task says while it ends must come before the stop's own first line.
    std::this_thread::sleep_for(50ms);
    log::warn("test", "waiter: cut short");
    // Passed on, so the task ends as cancelled instead of completing normally.
    throw;
  }
}

Task<void> first_stop_line() {
  log::warn("test", "stop: first line");
  co_return;
}

TEST(StopBarrier, TheStepsBeginOnceTheCancelledTasksHaveEnded) {
  log::Capture capture;
  Runtime rt(4);
  std::vector<std::shared_ptr<Trace>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(std::make_shared<Trace>());
    spawn(rt, noisy_waiter(waiters.back()), "noisy waiter");
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& w : waiters)
      if (!w->started.load()) return false;
    return true;
  }));
  for (int i = 0; i < 10; ++i) rt.block_on(yield_now());
  rt.block_on(carry_stop(first_stop_line(), *system_clock()));
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.message == "waiter: cut short" || r.message == "stop: first line") lines.push_back(r.message);
  // Eight waiters and one stop line. Other records are filtered out above, so unrelated logging
  // does not disturb the count or the order.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.back(), "stop: first line");
  // Checked without polling: each waiter must have ended by the time block_on returns.
  for (auto& w : waiters) EXPECT_TRUE(w->ended.load());
}

Task<void> sleeps_an_hour(std::shared_ptr<Trace> trace) {
  EndMark mark(trace);
  trace->started.store(true);
  co_await system_clock()->sleep_for(1h);
  trace->went_on.store(true);
}

Task<void> quick(std::shared_ptr<Trace> trace) {
  trace->started.store(true);
  co_await yield_now();
  trace->went_on.store(true);
}

Task<void> fails() {
  // Suspends first, so the exception is thrown from a resumed task and not during its start.
  co_await yield_now();
  throw std::runtime_error("settings file unreadable");
}

// The result is true when the work ran to its end, and false when the stop cut it short or kept it
// from starting. An exception of the work itself comes through to the caller.
Task<bool> run_quick(std::shared_ptr<Trace> trace) { co_return co_await run_stoppable(quick(trace), "quick"); }

Task<bool> run_sleeper(std::shared_ptr<Trace> trace) {
  co_return co_await run_stoppable(sleeps_an_hour(trace), "sleeper");
}

Task<bool> run_failing() { co_return co_await run_stoppable(fails(), "failing"); }

TEST(StopBarrier, RunStoppableTellsWhetherTheStopCutItsWorkShort) {
  Runtime rt(4);
  auto done = std::make_shared<Trace>();
  EXPECT_TRUE(rt.block_on(run_quick(done)));
  EXPECT_TRUE(done->went_on.load());
  EXPECT_THROW(rt.block_on(run_failing()), std::runtime_error);

  auto cut = std::make_shared<Trace>();
  // block_on occupies its caller until the sleeper ends, so it runs on another thread and leaves
  // this one free to begin the stop.
  std::future<bool> outcome = std::async(std::launch::async, [&] { return rt.block_on(run_sleeper(cut)); });
  ASSERT_TRUE(eventually([&] { return cut->started.load(); }));
  begin_stop(rt.executor());
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_FALSE(cut->went_on.load());

  // Once the stop has begun the work does not start at all.
  auto refused = std::make_shared<Trace>();
  EXPECT_FALSE(rt.block_on(run_quick(refused)));
  EXPECT_FALSE(refused->started.load());
}

Task<void> late_carrier(std::shared_ptr<Trace> trace, std::shared_ptr<std::atomic<bool>> steps_ran) {
  EndMark mark(trace);
  trace->started.store(true);
  try {
    co_await system_clock()->sleep_for(1h);
  } catch (...) {
  }
  Task<void> steps = steps_that_spawn(std::make_shared<Trace>(), steps_ran);
  // The cancellation was swallowed above, but the task is still a cancelled one. This await has to
  // end it before the first step runs, so neither steps_ran nor went_on is set.
  co_await carry_stop(std::move(steps), *system_clock());
  trace->went_on.store(true);
}

TEST(StopBarrier, ATaskAnotherStopHasCancelledCannotCarryOne) {
  Runtime rt(4);
  auto trace = std::make_shared<Trace>();
  auto steps_ran = std::make_shared<std::atomic<bool>>(false);
  spawn(rt, late_carrier(trace, steps_ran), "late carrier");
  ASSERT_TRUE(eventually([&] { return trace->started.load(); }));
  for (int i = 0; i < 10; ++i) rt.block_on(yield_now());
  begin_stop(rt.executor());
  EXPECT_TRUE(eventually([&] { return trace->ended.load(); }));
  EXPECT_FALSE(steps_ran->load());
  EXPECT_FALSE(trace->went_on.load());
}


// Spawns a task from its destructor, as a lock released on scope exit does.
struct SpawnsOnRelease {
  SpawnsOnRelease(Executor e, bool as_stop, std::shared_ptr<Trace> t)
      : executor(std::move(e)), stop_work(as_stop), trace(std::move(t)) {}
  // Runs while the holder's frame is being destroyed, which may be during the runtime's teardown.
  // The new task's frame must then be freed without running, on either way of spawning.
  ~SpawnsOnRelease() {
    if (stop_work) {
      spawn_stop(executor, mark_run(trace), "release at teardown");
    } else {
      spawn(executor, mark_run(trace), "release at teardown");
    }
  }
  Executor executor;
  bool stop_work;
  std::shared_ptr<Trace> trace;
};

Task<void> holds_a_release(Executor executor, bool as_stop, std::shared_ptr<Trace> held,
                           std::shared_ptr<Trace> released) {
  // A local of the outer frame, so it outlives the inner sleeper awaited below: held is marked
  // ended first, and only then does the release spawn its task.
  SpawnsOnRelease release(std::move(executor), as_stop, std::move(released));
  co_await sleeps_an_hour(std::move(held));
}

TEST(StopBarrier, ATaskSpawnedOnceTheRuntimeHasStoppedIsDestroyedUnrun) {
  // Run under LeakSanitizer: a frame started while the runtime is torn down would be lost.
  struct Case {
    const char* name;
    bool as_stop;  // the late task is the stop's own work
  };
  const Case cases[] = {{"a task", false}, {"the stop's own work", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Trace>();
    auto released = std::make_shared<Trace>();
    auto after = std::make_shared<Trace>();
    {
      Runtime rt(2);
      spawn(rt, holds_a_release(Executor(rt.executor()), c.as_stop, held, released), "holder");
      ASSERT_TRUE(eventually([&] { return held->started.load(); }));
      rt.stop();
      rt.join();
      // The pool's threads have been joined, so nothing could ever run this task. That is why the
      // count below is checked at once, without polling.
      spawn(rt, mark_run(after), "after the pool stopped");
      EXPECT_EQ(after.use_count(), 1);  // its frame, holding a copy, was destroyed at once
    }
    EXPECT_TRUE(held->ended.load());
    // Both owners must be gone: the holder's frame with its release object, and the frame of the
    // task spawned from the destructor.
    EXPECT_EQ(released.use_count(), 1);
    EXPECT_FALSE(released->started.load());
    EXPECT_FALSE(after->started.load());
  }
}

}  // namespace
}  // namespace quorvel::runtime
