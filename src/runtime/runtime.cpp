#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "runtime/stop_barrier.hpp"

namespace quorvel::runtime {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::runtime";

thread_local const Runtime* current_runtime = nullptr;

// Completion of a block_on task. Destroyed without being called means the runtime tore
// the task down: the waiting thread is told so instead of waiting forever.
struct BlockingResult {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    error = std::move(e);
    done = true;
    done_cv.notify_all();
  }
};

class FinishBlocking {
 public:
  explicit FinishBlocking(std::shared_ptr<BlockingResult> result) : result_(std::move(result)) {}
  FinishBlocking(FinishBlocking&& other) noexcept = default;
  FinishBlocking(const FinishBlocking&) = delete;
  FinishBlocking& operator=(const FinishBlocking&) = delete;
  ~FinishBlocking() {
    if (result_) {
      result_->finish(std::make_exception_ptr(
          std::runtime_error("Runtime stopped before the task finished")));
    }
  }
  void operator()(std::exception_ptr error) {
    auto result = std::move(result_);
    result->finish(std::move(error));
  }

 private:
  std::shared_ptr<BlockingResult> result_;
};

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex join_mutex;
  // Callers of block_on still waiting; told once the pool has ended without their task.
  std::mutex blocked_mutex;
  std::vector<std::weak_ptr<BlockingResult>> blocked;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  // A small pool: every handler posted while threads sit idle wakes one of them, so a pool
  // of one thread per core spent most of an order's time handing it from thread to thread
  // (about 70 futex calls per order on 15 cores, the order rate at 60 % of two threads').
  // Blocking work has a pool of its own (blocking.hpp).
  if (threads == 0)
    threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kDefaultThreads);
  // Keeps run() going while every task waits on something that is not an Asio operation.
  impl_->work.emplace(impl_->context.get_executor());
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          impl_->context.run();
          break;
        } catch (...) {
          // A completion handler threw (spawn() catches what tasks throw). Keep serving.
          log::error(kTarget, "[Runtime] Handler failed: {}", describe_exception(std::current_exception()));
        }
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // impl_ (and with it the io_context) goes now: pending tasks are destroyed.
}

boost::asio::io_context::executor_type Runtime::executor() noexcept {
  return impl_->context.get_executor();
}

boost::asio::io_context& Runtime::context() noexcept { return impl_->context; }

std::size_t Runtime::thread_count() const noexcept { return impl_->threads.size(); }

void Runtime::stop() {
  close_to_tasks(Executor(impl_->context.get_executor()));
  impl_->context.stop();
}

void Runtime::join() {
  if (running_in_this_thread()) throw std::logic_error("Runtime::join called from a runtime thread");
  std::lock_guard<std::mutex> lock(impl_->join_mutex);
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // No runtime thread runs any more, so no task can still write into a waiting caller's
  // frame: release the callers whose tasks were left unfinished.
  std::vector<std::weak_ptr<BlockingResult>> blocked;
  {
    std::lock_guard<std::mutex> guard(impl_->blocked_mutex);
    blocked.swap(impl_->blocked);
  }
  for (auto& weak : blocked) {
    if (auto result = weak.lock()) {
      result->finish(std::make_exception_ptr(
          std::runtime_error("Runtime stopped before the task finished")));
    }
  }
}

bool Runtime::running_in_this_thread() const noexcept { return current_runtime == this; }

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool on_runtime_thread() noexcept { return current_runtime != nullptr; }

void Runtime::wait_for(Task<void> task) {
  if (on_runtime_thread()) {
    throw std::logic_error("Runtime::block_on called from a runtime thread");
  }
  if (impl_->context.stopped()) throw std::runtime_error("Runtime stopped before the task finished");
  auto result = std::make_shared<BlockingResult>();
  {
    std::lock_guard<std::mutex> guard(impl_->blocked_mutex);
    std::erase_if(impl_->blocked, [](const auto& w) { return w.expired(); });
    impl_->blocked.push_back(result);
  }
  FinishBlocking finish(result);
  boost::asio::co_spawn(impl_->context, std::move(task), std::move(finish));
  std::unique_lock<std::mutex> lock(result->mutex);
  result->done_cv.wait(lock, [&] { return result->done; });
  if (result->error) std::rethrow_exception(result->error);
}

// spawn() is the stop barrier's (stop_barrier.cpp): every task it starts is known to it.

}  // namespace quorvel::runtime
