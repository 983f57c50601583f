#include "runtime/waker.hpp"

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace quorvel::runtime::detail {
namespace {

// Wraps a waiting task's completion handler: reports when the woken task has run on to
// its next suspension point, and notices a pending wait that Asio destroyed unrun.
template <class Handler>
class Tracked {
 public:
  Tracked(Handler handler, std::shared_ptr<Waker> waker)
      : handler_(std::move(handler)), waker_(std::move(waker)) {}
  Tracked(Tracked&& other) noexcept
      : handler_(std::move(other.handler_)), waker_(std::move(other.waker_)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;

  ~Tracked() {
    if (!waker_) return;
    waker_->abandoned.store(true);
    if (waker_->on_resumed) waker_->on_resumed();
  }

  void operator()(boost::system::error_code ec) {
    std::shared_ptr<Waker> waker = std::move(waker_);
    // Resumes the task, which runs until it suspends again or ends.
    std::move(handler_)(ec);
    if (waker->on_resumed) waker->on_resumed();
  }

  const Handler& handler() const noexcept { return handler_; }

 private:
  Handler handler_;
  std::shared_ptr<Waker> waker_;
};

class InitiateWake {
 public:
  explicit InitiateWake(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
  template <class Handler>
  void operator()(Handler&& handler, Waker::Channel* channel) {
    Tracked<std::decay_t<Handler>> tracked(std::forward<Handler>(handler), waker_);
    channel->async_receive(std::move(tracked));
  }

 private:
  std::shared_ptr<Waker> waker_;
};

}  // namespace
}  // namespace quorvel::runtime::detail

// The wrapper forwards every association (executor, cancellation slot, allocator) of
// the handler it wraps, so the task resumes where it should and stays cancellable.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, quorvel::runtime::detail::Tracked<Handler>,
                               DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const quorvel::runtime::detail::Tracked<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler());
  }
  static auto get(const quorvel::runtime::detail::Tracked<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
  }
};

namespace quorvel::runtime::detail {

Waker::Waker(const Executor& executor) : channel_(executor, 1) {}

void Waker::wake() {
  if (abandoned.load()) return;
  // Buffered when the task has not suspended yet; ignored when a wake is already held.
  (void)channel_.try_send(boost::system::error_code{});
}

Task<void> Waker::wait() {
  InitiateWake initiate(shared_from_this());
  Channel* channel = &channel_;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(boost::system::error_code)>(
      std::move(initiate), boost::asio::use_awaitable, channel);
}

}  // namespace quorvel::runtime::detail
