#pragma once
// Internal to the net module (http_server.cpp, websocket.cpp, keepalive_client.cpp): TCP
// sockets opened close-on-exec from their first moment. Asio opens, connects and accepts
// without SOCK_CLOEXEC, so every program this process starts (WebKit's web process, a
// browser, an installer) would hold our listeners and connections; a flag set afterwards
// leaves a window in which another thread's start still inherits the socket. Asio only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvel::net::detail {

// Opens a socket or an acceptor for `protocol`, close-on-exec; what it held before is closed.
template <class SocketOrAcceptor>
void open_close_on_exec(SocketOrAcceptor& s, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  if (s.is_open()) s.close(ignored);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// asio::async_connect over a resolver's endpoints, each attempt on a socket opened here: the
// first endpoint that takes the connection, or the last error. A socket closed meanwhile (a
// deadline) or a cancelled task ends the attempts with operation_aborted.
inline boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::endpoint>>
connect_close_on_exec(boost::asio::ip::tcp::socket& socket,
                      const boost::asio::ip::tcp::resolver::results_type& endpoints) {
  namespace asio = boost::asio;
  std::pair<boost::system::error_code, asio::ip::tcp::endpoint> out{asio::error::not_found, {}};
  for (const auto& entry : endpoints) {
    const asio::ip::tcp::endpoint endpoint = entry.endpoint();
    boost::system::error_code ec;
    open_close_on_exec(socket, endpoint.protocol(), ec);
    if (ec) {
      out.first = ec;
      continue;
    }
    auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    out.first = connect_ec;
    if (!connect_ec) {
      out.second = endpoint;
      co_return out;
    }
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (!socket.is_open() || cancel.cancelled() != asio::cancellation_type::none) {
      out.first = asio::error::operation_aborted;
      co_return out;
    }
  }
  co_return out;
}

}  // namespace quorvel::net::detail
