#pragma once
// The core's local interface on 127.0.0.1: one HTTP/1.1 request per connection answered with
// one JSON answer (Connection: close), or a WebSocket upgrade that becomes the live event
// feed. Each connection is one task: peek, then either the WebSocket path (origin, secret,
// handshake, feed) or the HTTP path (head, origin, secret, body limit, presence, route,
// answer). The peek and every read have a time limit, and the head and body one deadline from
// the first byte; at the cap a new connection takes the place of the one open longest without
// a whole request (however many of its bytes have come), or is closed at once when every
// connection is serving a whole request or a feed. Nothing here logs a request: a path may
// carry the secret.
//
//   auto api = start_local_api(state, runtime.executor(), LocalApiOptions{});
//   if (!api) ...;                        // the port is taken
//   ...
//   (*api)->stop();                       // or let the handle go

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "bin/core/startup/config.hpp"
#include "bin/core/core_state.hpp"
#include "net/http_server.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::local_api {

struct ApiContext;

struct LocalApiOptions {
  std::uint16_t port = default_core_port;  // 0: any free port (tests)
  // Connections open at once (WebSocket feeds and connections lingering after their answer
  // included). 0: the local_api_max_connections setting (64 unless set).
  std::size_t max_connections = 0;
  // The first peek and every read of a request.
  std::chrono::milliseconds read_timeout{3000};
  // The head and body of a request, from its first byte.
  std::chrono::milliseconds request_deadline{5000};
  // The pause between the stop's reports to the cloud and the end of the process.
  std::chrono::milliseconds stop_delay{300};
};

class LocalApi {
 public:
  LocalApi(std::unique_ptr<net::HttpServer> server, std::shared_ptr<ApiContext> context);
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection (feeds included). Jobs the routes started run on.
  void stop();
  // Connections open now (lingering ones included).
  std::size_t active_connections() const;

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<ApiContext> context_;
};

// Binds 127.0.0.1:<port> and serves there on `executor` (the core's runtime), printing
// "📡 [Core] Local HTTP and WebSocket IPC active and listening for clients" once.
// Error: "Local API: " followed by the server's bind error.
Result<std::unique_ptr<LocalApi>> start_local_api(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                                  LocalApiOptions options = {});

// Binds 127.0.0.1:<port> for the local interface without serving yet: connections wait in
// the backlog until start_local_api takes the listener. The core's port guard holds it so.
Result<std::unique_ptr<net::HttpServer>> bind_local_api(std::uint16_t port, runtime::Executor executor,
                                                        std::chrono::milliseconds read_timeout =
                                                            std::chrono::milliseconds(3000));

// Serves on a listener bound by bind_local_api (options.port is not used).
std::unique_ptr<LocalApi> start_local_api(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                          std::unique_ptr<net::HttpServer> bound, LocalApiOptions options = {});

// The connection cap: the option when above 0, else the setting when it reads as a whole
// number from 1 to 100,000, else 64.
std::size_t connection_cap(std::size_t option);

// One accepted connection, start to end (the cap already applied).
runtime::Task<void> handle_ipc_connection(std::shared_ptr<net::ServerConnection> connection,
                                          std::shared_ptr<ApiContext> context);

}  // namespace quorvel::core::local_api
