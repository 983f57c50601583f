#pragma once
// Tasks are C++20 coroutines on Asio: `Task<T>` is `boost::asio::awaitable<T>`.
// GCC 12: never write a braced aggregate temporary or a capturing lambda inside a
// co_await expression (it frees twice); build the value in a named local first.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Lets other ready tasks run before this one continues (a post to the task's executor).
Task<void> yield_now();

}  // namespace quorvel::runtime
