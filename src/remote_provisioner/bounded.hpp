#pragma once
// A blocking call (libssh, an ssh process) on the worker pool, waited for at most a time
// limit on the injectable clock. When the limit passes first, `abort` is called, which must
// make the call return soon (end the process, shut the socket down), and the call's end is
// still awaited, so nothing it uses is freed under it. The result is then none.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::remote_provisioner {

namespace detail {
template <class T>
runtime::Task<void> deliver_blocking(std::shared_ptr<std::function<T()>> call, runtime::OneshotSender<T> tx) {
  T value = co_await runtime::spawn_blocking(*call);
  tx.send(std::move(value));
}
}  // namespace detail

template <class T>
runtime::Task<std::optional<T>> run_bounded(runtime::Clock& clock, std::function<T()> call,
                                            runtime::Clock::duration limit, std::function<void()> abort) {
  runtime::Oneshot<T> channel = runtime::oneshot<T>();
  runtime::OneshotReceiver<T> rx = std::move(channel.receiver);
  auto shared_call = std::make_shared<std::function<T()>>(std::move(call));
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, detail::deliver_blocking<T>(shared_call, std::move(channel.sender)), "remote blocking call");
  runtime::Timed<Result<T>> waited = co_await runtime::with_timeout(clock, rx.wait(), limit);
  if (waited.ok()) {
    if (waited->ok()) co_return std::move(waited->value());
    co_return std::nullopt;  // the call threw: nothing to give
  }
  if (abort) abort();
  Result<T> late = co_await rx.wait();  // the call has returned once this does
  (void)late;
  co_return std::nullopt;
}

}  // namespace quorvel::remote_provisioner
