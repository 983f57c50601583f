#pragma once
// Shared by the HTTP and WebSocket client tests: an io_context on two threads, a way to run
// one coroutine to its end from a test body, and loopback sockets that misbehave on purpose.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  try {
    out->set_value(co_await std::move(work));
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

// The client's own io_context, run by two threads so strands are really exercised.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    // Clients and sockets are gone by now, so the context runs dry; stop() only guards
    // against a leak hanging the test binary.
    guard_.reset();
    for (int i = 0; i < 500 && !io_.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` on the loop and waits for its result. The wait is bounded so a hang fails
  // the test instead of the whole run.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, deliver_to(std::move(work), promise), asio::detached);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int listen_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return fd;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A listener whose accept queue is full and that never accepts: the kernel drops further
// SYNs, so a connect hangs until the client's own time-out.
class FullListener {
 public:
  FullListener() {
    fd_ = listen_loopback(0, port_);
    // The first connect fills the queue (a backlog of 0 still holds one); more make sure.
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (i == 0 ? 0 : SOCK_NONBLOCK), 0);
      sockaddr_in a = loopback(port_);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A port where nothing listens (bound, then closed): connects are refused.
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(1, port);
  ::close(fd);
  return port;
}

}  // namespace quorvel::testing
