#pragma once
// One process-wide network thread for HTTP clients that serve tasks of every runtime: a
// client's transfers run there, so a client outlives the runtime of any task that used it
// (the exchange client keeps one of its own for the same reason).

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::net {

// The executor of the process-wide network thread, started on first use and never stopped.
boost::asio::any_io_executor network_executor();

}  // namespace quorvel::net
