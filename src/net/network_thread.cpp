#include "net/network_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace quorvel::net {
namespace {

struct NetworkThread {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

}  // namespace

boost::asio::any_io_executor network_executor() {
  // Never destroyed: clients may still be held by objects torn down at process exit.
  static NetworkThread* network = new NetworkThread();
  return network->context.get_executor();
}

}  // namespace quorvel::net
