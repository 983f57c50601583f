// quorvel-feed: a small client for the core's live event feed, for trying the core by hand
// (the demo of scripts/run names it). It connects to the WebSocket address given, with the
// core's shared secret from CORE_IPC_SECRET in X-Core-Secret (kept off the command line, where
// other users of the machine could read it), and prints each event on a line of its own until
// the core closes the feed or Ctrl+C ends it.
//
//   CORE_IPC_SECRET=<secret> quorvel-feed ws://127.0.0.1:<port>/

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/process_limits.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quorvel;

const char* kUsage = "usage: CORE_IPC_SECRET=<secret> quorvel-feed ws://127.0.0.1:<port>/\n";

// Exit status: 0 when the core closed the feed, 1 when it could not be reached or ended abruptly.
runtime::Task<int> follow(boost::asio::any_io_executor executor, std::string url, net::WebSocketOptions options) {
  Result<net::WebSocket> connected = co_await net::WebSocket::connect(executor, url, options);
  if (!connected) {
    std::fprintf(stderr, "quorvel-feed: %s\n", connected.error().c_str());
    co_return 1;
  }
  const net::WebSocket feed = *connected;
  for (;;) {
    Result<net::WebSocketMessage> message = co_await feed.receive();
    if (!message) {
      std::fprintf(stderr, "quorvel-feed: %s\n", message.error().c_str());
      co_return 1;
    }
    if (message->kind == net::WebSocketMessage::Kind::close) co_return 0;
    if (message->kind != net::WebSocketMessage::Kind::text) continue;
    std::fwrite(message->data.data(), 1, message->data.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::base::raise_open_file_limit();
  if (argc != 2 || std::string_view(argv[1]).rfind("ws", 0) != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  net::WebSocketOptions options;
  if (const char* secret = std::getenv("CORE_IPC_SECRET"); secret && *secret)
    options.headers.emplace_back("X-Core-Secret", secret);
  runtime::Runtime rt(1);
  return rt.block_on(follow(rt.executor(), argv[1], options));
}
