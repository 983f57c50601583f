// The stop barrier behind spawn(). Each spawned task runs on a strand of its own, and the
// barrier's cancellation of it is posted to that strand and emitted there only while the
// task's body has started and not ended: the cancellation hooks of Asio's operations are not
// thread-safe, and a task on a runtime of several threads would otherwise be cancelled from
// one thread while it resumes on another (see timeout.cpp for the same rule).

#include "runtime/stop_barrier.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand_handoff.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kStopTarget = "quorvel_lib::runtime";

using TaskStrand = asio::strand<Executor>;

// One spawned task as the barrier knows it.
struct TaskEntry {
  TaskEntry(TaskStrand s, std::string n) : strand(std::move(s)), name(std::move(n)) {}

  TaskStrand strand;
  std::string name;
  // Touched on the task's strand only.
  asio::cancellation_signal signal;
  bool started = false;
  bool ended = false;
  bool cancel_requested = false;
  // Under the registry's mutex.
  bool carries_stop = false;
  bool cancelled_by_stop = false;  // the stop cancelled it
  bool unsettled = false;          // ... and it has not ended yet
  bool linked = false;
  std::list<std::shared_ptr<TaskEntry>>::iterator position;
};

// The tasks of one runtime and the state of its stop. Shared with the tasks' frames, so a
// frame torn down after the runtime's services still finds it.
struct Registry {
  std::mutex mutex;
  std::atomic<bool> begun{false};
  // The runtime's pool has stopped or its context is being torn down: a task spawned now
  // would never run, and Asio could not free its frame (a strand made during the teardown
  // hands its work to a scheduler that has already drained its queue).
  bool closed = false;
  std::list<std::shared_ptr<TaskEntry>> live;
  std::size_t unsettled = 0;  // tasks the stop cancelled that have not ended
  detail::WaitList settled;   // woken when that count reaches 0

  // Under `mutex`: the live task that `executor` belongs to: its strand, or a strand built on
  // it (a race of with_timeout runs on one), at any depth; none for other executors. The
  // executor a coroutine runs on names its task: which strands this thread happens to be
  // running says nothing, since a strand's handler may run inside another one's.
  std::shared_ptr<TaskEntry> task_of_locked(Executor executor) const {
    for (;;) {
      if (const auto* s = executor.target<asio::strand<Executor>>()) {
        for (const auto& entry : live) {
          if (entry->strand == *s) return entry;
        }
        executor = s->get_inner_executor();
        continue;
      }
      if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        executor = s->get_inner_executor();
        continue;
      }
      return nullptr;
    }
  }

  // Under `mutex`: begins the stop; returns the tasks to cancel.
  std::vector<std::shared_ptr<TaskEntry>> begin_locked() {
    std::vector<std::shared_ptr<TaskEntry>> out;
    if (begun.exchange(true)) return out;
    for (const auto& entry : live) {
      if (entry->carries_stop) continue;
      entry->cancelled_by_stop = true;
      entry->unsettled = true;
      ++unsettled;
      out.push_back(entry);
    }
    return out;
  }

  // Takes the task off the list; true when the stop had cancelled it.
  bool remove(TaskEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (entry.linked) {
      entry.linked = false;
      live.erase(entry.position);
    }
    if (entry.unsettled) {
      entry.unsettled = false;
      if (--unsettled == 0) settled.notify_all();
    }
    return entry.cancelled_by_stop;
  }
};

void cancel_on_strands(const std::vector<std::shared_ptr<TaskEntry>>& entries) {
  for (const auto& entry : entries) {
    asio::post(entry->strand, [entry] {
      entry->cancel_requested = true;
      if (entry->started && !entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

// The registry as a service of the runtime's execution context.
class StopBarrierService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit StopBarrierService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    // Frames still pending are being torn down by the context; the strands the list holds
    // must go while the context's strand service still exists.
    std::list<std::shared_ptr<TaskEntry>> live;
    {
      std::lock_guard<std::mutex> lock(registry_->mutex);
      registry_->closed = true;
      for (auto& entry : registry_->live) entry->linked = false;
      live.swap(registry_->live);
    }
  }

  std::shared_ptr<Registry> registry_;
};

asio::execution_context::id StopBarrierService::id;

std::shared_ptr<Registry> registry_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<StopBarrierService>(context).registry();
}

// The executor under any strands wrapped around it: a task spawned from another task gets a
// strand of its own, not one nested in its parent's.
Executor base_executor(Executor executor) {
  for (;;) {
    if (const auto* s = executor.target<asio::strand<Executor>>()) {
      executor = s->get_inner_executor();
      continue;
    }
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = s->get_inner_executor();
      continue;
    }
    return executor;
  }
}

// Takes the task off the registry when its frame is torn down unfinished.
class Deregister {
 public:
  Deregister(std::shared_ptr<Registry> registry, std::shared_ptr<TaskEntry> entry)
      : registry_(std::move(registry)), entry_(std::move(entry)) {}
  Deregister(const Deregister&) = delete;
  Deregister& operator=(const Deregister&) = delete;
  ~Deregister() {
    if (registry_) registry_->remove(*entry_);
  }
  // Takes it off now; true when the stop had cancelled it.
  bool remove_now() { return std::exchange(registry_, nullptr)->remove(*entry_); }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<TaskEntry> entry_;
};

// A task that a caller waits for (carry_stop's steps, run_stoppable's operation): what the task
// hands back, and the caller's cancellation handed to it. Touched on the task's strand only.
struct WaitedTask final : detail::HandOff {
  WaitedTask(Executor strand, bool forward_cancel) : HandOff(std::move(strand)), forward_cancel(forward_cancel) {}
  void cancel() override {
    if (!forward_cancel) return;  // a stop, once under way, goes through
    auto task = entry.lock();
    if (!task) return;
    task->cancel_requested = true;
    if (task->started && !task->ended) task->signal.emit(asio::cancellation_type::terminal);
  }
  bool forward_cancel;
  std::weak_ptr<TaskEntry> entry;
  std::exception_ptr error;
  bool completed = false;  // the body ran to its end
  bool stopped = false;    // the stop cancelled it or kept it from starting
};

// The task's body on its strand. A task the stop cancelled ends silently: its failure is the
// stop's doing, not its own.
Task<void> run_task(std::shared_ptr<Registry> registry, std::shared_ptr<TaskEntry> entry, Task<void> body,
                    std::shared_ptr<WaitedTask> waited) {
  Deregister guard(registry, entry);
  bool refused = entry->cancel_requested;
  if (!refused) {
    // Spawned before the stop began but not run until after: it never starts.
    std::lock_guard<std::mutex> lock(registry->mutex);
    refused = entry->cancelled_by_stop;
  }
  std::exception_ptr failure;
  bool completed = false;
  if (!refused) {
    entry->started = true;
    try {
      co_await std::move(body);
      completed = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  entry->ended = true;
  const bool stopped = guard.remove_now();
  // A cancelled co_spawn'd coroutine must still be able to complete: Boost 1.81's entry point
  // would otherwise throw from its last step instead of calling the completion.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (waited) {
    waited->completed = completed;
    waited->stopped = stopped;
    if (!stopped) waited->error = failure;
  } else if (failure && !stopped) {
    log::error(kStopTarget, "[Runtime] Task '{}' failed: {}", entry->name, describe_exception(failure));
  }
}

// The completion of a task's coroutine. It holds the task's entry: the coroutine's
// cancellation state lives in the entry's signal, which must outlive the coroutine.
class TaskDone {
 public:
  TaskDone(std::shared_ptr<TaskEntry> entry, std::shared_ptr<WaitedTask> waited)
      : entry_(std::move(entry)), waited_(std::move(waited)) {}
  void operator()(std::exception_ptr error) const {
    // run_task catches what the body throws; this is the runtime failing underneath it.
    if (error) log::error(kStopTarget, "[Runtime] Task '{}' failed: {}", entry_->name, describe_exception(error));
    if (waited_) waited_->finish();
  }

 private:
  std::shared_ptr<TaskEntry> entry_;
  std::shared_ptr<WaitedTask> waited_;
};

enum class Launch { task, stop_task };

// A strand of its own for a new task.
TaskStrand strand_for_task(const Executor& executor) { return asio::make_strand(base_executor(executor)); }

// Registers the task and starts it on `strand`; false when the stop refused it. `spawner` is
// the executor the caller spawned it on: once the stop has begun, a task spawned on the
// executor of the stop's own work carries the stop too.
bool launch(const Executor& spawner, TaskStrand strand, Task<void> body, std::string name, Launch kind,
            std::shared_ptr<WaitedTask> waited = nullptr) {
  std::shared_ptr<Registry> registry = registry_of(strand);
  auto entry = std::make_shared<TaskEntry>(strand, std::move(name));
  std::vector<std::shared_ptr<TaskEntry>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    if (registry->closed) {
      // Nothing runs any more, the stop's own work included: `body` is destroyed unrun on return.
      log::debug(kStopTarget, "[Runtime] Task '{}' not started: the runtime has stopped", entry->name);
      if (waited) {
        waited->stopped = true;
        waited->finish();
      }
      return false;
    }
    if (kind == Launch::stop_task) {
      entry->carries_stop = true;
      to_cancel = registry->begin_locked();
    } else if (registry->begun.load()) {
      // Only the stop's own work starts tasks now; theirs carry the stop as well.
      std::shared_ptr<TaskEntry> parent = registry->task_of_locked(spawner);
      if (!parent || !parent->carries_stop) {
        log::debug(kStopTarget, "[Runtime] Task '{}' not started: the stop has begun", entry->name);
        if (waited) {
          waited->stopped = true;
          waited->finish();  // nobody else has it yet
        }
        return false;
      }
      entry->carries_stop = true;
    }
    entry->position = registry->live.insert(registry->live.end(), entry);
    entry->linked = true;
  }
  cancel_on_strands(to_cancel);
  if (waited) waited->entry = entry;
  auto slot = entry->signal.slot();
  TaskDone done(entry, waited);
  asio::co_spawn(strand, run_task(std::move(registry), std::move(entry), std::move(body), std::move(waited)),
                 asio::bind_cancellation_slot(slot, std::move(done)));
  return true;
}

// Starts `body` as a task of its own and waits until it has ended (or was refused).
Task<std::shared_ptr<WaitedTask>> wait_for_task(Executor executor, Task<void> body, std::string name, Launch kind,
                                                bool forward_cancel) {
  TaskStrand strand = strand_for_task(executor);
  auto waited = std::make_shared<WaitedTask>(Executor(strand), forward_cancel);
  std::weak_ptr<detail::HandOff> weak = waited;
  std::shared_ptr<WaitedTask> outcome = waited;
  launch(executor, std::move(strand), std::move(body), std::move(name), kind, std::move(waited));
  // The body may refer to the caller's frame: this task waits for its end even when cancelled.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await detail::wait_for_end(std::move(weak));
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return outcome;
}

Task<void> wait_until_settled(std::shared_ptr<Registry> registry) {
  std::unique_lock<std::mutex> lock(registry->mutex);
  while (registry->unsettled > 0) {
    co_await registry->settled.wait(lock);
    lock.lock();
  }
}

}  // namespace

bool stop_begun(const Executor& executor) { return registry_of(executor)->begun.load(); }

void close_to_tasks(const Executor& executor) {
  std::shared_ptr<Registry> registry = registry_of(executor);
  std::lock_guard<std::mutex> lock(registry->mutex);
  registry->closed = true;
}

void begin_stop(const Executor& executor) {
  std::shared_ptr<Registry> registry = registry_of(executor);
  std::vector<std::shared_ptr<TaskEntry>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    to_cancel = registry->begin_locked();
  }
  cancel_on_strands(to_cancel);
}

Task<void> carry_stop(Task<void> steps, Clock& clock, Clock::duration settle_limit) {
  const Executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Registry> registry = registry_of(executor);
  std::shared_ptr<TaskEntry> own;
  std::vector<std::shared_ptr<TaskEntry>> to_cancel;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    own = registry->task_of_locked(executor);
    if (own && own->cancelled_by_stop) {
      cancelled = true;
    } else {
      if (own) own->carries_stop = true;
      to_cancel = registry->begin_locked();
    }
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  cancel_on_strands(to_cancel);

  bool unsettled = false;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    unsettled = registry->unsettled > 0;
  }
  if (unsettled) {
    Task<void> settle = wait_until_settled(registry);
    (void)co_await with_timeout(clock, std::move(settle), settle_limit);
  }

  if (own) {
    co_await std::move(steps);
    co_return;
  }
  // Not a spawned task: the steps get a task of their own, and this one waits for it.
  std::string name = "stop";
  std::shared_ptr<WaitedTask> outcome =
      co_await wait_for_task(executor, std::move(steps), std::move(name), Launch::stop_task, false);
  if (outcome->error) std::rethrow_exception(outcome->error);
}

Task<bool> run_stoppable(Task<void> op, std::string name) {
  const Executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<WaitedTask> outcome =
      co_await wait_for_task(executor, std::move(op), std::move(name), Launch::task, true);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return outcome->completed;
}

void spawn_stop(const Executor& executor, Task<void> task, std::string name) {
  launch(executor, strand_for_task(executor), std::move(task), std::move(name), Launch::stop_task);
}

bool try_spawn(const Executor& executor, Task<void> task, std::string name) {
  return launch(executor, strand_for_task(executor), std::move(task), std::move(name), Launch::task);
}

void spawn(const Executor& executor, Task<void> task, std::string name) {
  (void)try_spawn(executor, std::move(task), std::move(name));
}

void spawn(Runtime& runtime, Task<void> task, std::string name) {
  spawn(Executor(runtime.executor()), std::move(task), std::move(name));
}

}  // namespace quorvel::runtime
