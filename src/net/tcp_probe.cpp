#include "net/tcp_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>

#include "net/socket_open.hpp"
#include "runtime/oneshot.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<runtime::Executor>;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The step's own objects, shared by the step's task and the caller that may leave it behind.
struct ProbeState {
  explicit ProbeState(Strand s) : strand(s), resolver(s), socket(s) {}
  Strand strand;
  tcp::resolver resolver;
  tcp::socket socket;
};

runtime::Task<void> resolve_job(std::shared_ptr<ProbeState> state, std::string host, std::uint16_t port,
                                runtime::OneshotSender<Result<std::vector<std::string>>> tx) {
  auto [ec, found] = co_await state->resolver.async_resolve(host, std::to_string(port),
                                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    tx.send(fail(ec.message()));
    co_return;
  }
  std::vector<std::string> addresses;
  for (const auto& entry : found) addresses.push_back(endpoint_text(entry.endpoint()));
  tx.send(std::move(addresses));
}

runtime::Task<void> connect_job(std::shared_ptr<ProbeState> state, std::string host, std::uint16_t port,
                                runtime::OneshotSender<Result<TcpEnds>> tx) {
  auto [rec, found] = co_await state->resolver.async_resolve(host, std::to_string(port),
                                                             asio::as_tuple(asio::use_awaitable));
  if (rec) {
    tx.send(fail(rec.message()));
    co_return;
  }
  auto [cec, endpoint] = co_await detail::connect_close_on_exec(state->socket, found);
  if (cec) {
    tx.send(fail(cec.message()));
    co_return;
  }
  TcpEnds ends;
  boost::system::error_code ec;
  const tcp::endpoint local = state->socket.local_endpoint(ec);
  ends.local = ec ? std::string("unknown") : endpoint_text(local);
  const tcp::endpoint peer = state->socket.remote_endpoint(ec);
  ends.peer = ec ? std::string("unknown") : endpoint_text(peer);
  state->socket.close(ec);
  tx.send(std::move(ends));
}

// Stops what the step's task still waits for; on the step's strand.
void abandon(const std::shared_ptr<ProbeState>& state) {
  asio::post(state->strand, [state] {
    state->resolver.cancel();
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

}  // namespace

runtime::Task<runtime::Timed<Result<std::vector<std::string>>>> resolve_addresses(
    runtime::Clock& clock, std::string host, std::uint16_t port, runtime::Clock::duration limit) {
  using Out = runtime::Timed<Result<std::vector<std::string>>>;
  runtime::Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(asio::make_strand(executor));
  auto channel = runtime::oneshot<Result<std::vector<std::string>>>();
  asio::co_spawn(state->strand, resolve_job(state, std::move(host), port, std::move(channel.sender)), asio::detached);
  runtime::Timed<Result<Result<std::vector<std::string>>>> got =
      co_await runtime::with_timeout(clock, channel.receiver.wait(), limit);
  if (got.timed_out()) {
    abandon(state);
    co_return Out::timed_out_now();
  }
  Result<Result<std::vector<std::string>>> received = std::move(*got);
  if (!received) co_return Out(Result<std::vector<std::string>>(received.take_error()));
  co_return Out(std::move(*received));
}

runtime::Task<runtime::Timed<Result<TcpEnds>>> probe_tcp_connect(runtime::Clock& clock, std::string host,
                                                                 std::uint16_t port, runtime::Clock::duration limit) {
  using Out = runtime::Timed<Result<TcpEnds>>;
  runtime::Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(asio::make_strand(executor));
  auto channel = runtime::oneshot<Result<TcpEnds>>();
  asio::co_spawn(state->strand, connect_job(state, std::move(host), port, std::move(channel.sender)), asio::detached);
  runtime::Timed<Result<Result<TcpEnds>>> got = co_await runtime::with_timeout(clock, channel.receiver.wait(), limit);
  if (got.timed_out()) {
    abandon(state);
    co_return Out::timed_out_now();
  }
  Result<Result<TcpEnds>> received = std::move(*got);
  if (!received) co_return Out(Result<TcpEnds>(received.take_error()));
  co_return Out(std::move(*received));
}

}  // namespace quorvel::net
