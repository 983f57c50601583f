#include "runtime/blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace quorvel::runtime {
namespace detail {
namespace {

namespace asio = boost::asio;

// The blocking pool of one io_context, kept as a service of it so that it is shut down
// with it, while the io_context can still take the completions of the calls it waits for.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context)
      : asio::execution_context::service(context) {
    pool_.emplace(std::max(4u, std::thread::hardware_concurrency()));
  }

  asio::thread_pool& pool() { return *pool_; }

 private:
  void shutdown() override {
    // Calls under way finish (their completions are queued and then dropped with the
    // io_context); calls not yet started are dropped now.
    pool_->stop();
    pool_->join();
    pool_.reset();
  }

  std::optional<asio::thread_pool> pool_;
};

asio::execution_context::id BlockingPool::id;

class InitiateBlocking {
 public:
  InitiateBlocking(asio::thread_pool& pool, std::function<void()>& call) : pool_(&pool), call_(&call) {}

  template <class Handler>
  void operator()(Handler&& handler) {
    auto executor = asio::get_associated_executor(handler);
    // Counts as work of the io_context, so its run() does not return under the call.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::post(*pool_, [call = call_, h = std::forward<Handler>(handler), work]() mutable {
      std::exception_ptr error;
      try {
        (*call)();
      } catch (...) {
        error = std::current_exception();
      }
      auto home = asio::get_associated_executor(h);
      asio::post(home, [h = std::move(h), error]() mutable { std::move(h)(error); });
    });
  }

 private:
  asio::thread_pool* pool_;
  std::function<void()>* call_;
};

}  // namespace

Task<void> run_on_blocking_pool(std::function<void()>& call) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  InitiateBlocking initiate(asio::use_service<BlockingPool>(context).pool(), call);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace detail
}  // namespace quorvel::runtime
