#include "bin/core/local_api/listener.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/log.hpp"
#include "bin/core/local_api/auth.hpp"
#include "bin/core/local_api/event_feed.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/local_api/routes.hpp"
#include "bin/core/startup/run_core.hpp"
#include "settings.hpp"

namespace quorvel::core::local_api {

namespace {

using Connection = std::shared_ptr<net::ServerConnection>;

constexpr std::size_t kDefaultMaxConnections = 64;

// The head as it arrived: the bytes read so far and where the head ends, if it does.
struct HeadRead {
  std::string buffer;
  std::optional<std::size_t> head_end;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Each read waits at most read_timeout, and none goes past the request's deadline: a client
// that trickles a byte in under the read limit still ends there. Zero once it has passed.
std::chrono::milliseconds read_limit(const ApiContext& ctx, SteadyTime deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return std::min(left, ctx.read_timeout);
}

// Reads until the head is complete, more than kHeadLimit bytes are buffered, or a read times
// out, fails or meets the end of the stream, or the deadline passes.
runtime::Task<HeadRead> read_head(Connection c, const ApiContext& ctx, SteadyTime deadline) {
  HeadRead out;
  while (out.buffer.size() <= kHeadLimit) {
    const std::chrono::milliseconds limit = read_limit(ctx, deadline);
    if (limit.count() <= 0) break;
    Result<std::string> got = co_await c->read_some(kReadChunk, limit);
    if (!got || got->empty()) break;
    out.buffer += *got;
    out.head_end = find_head_end(out.buffer);
    if (out.head_end) break;
  }
  co_return out;
}

runtime::Task<void> write_and_finish(Connection c, std::string bytes) {
  Status written = co_await c->write(std::move(bytes));
  (void)written;
  c->shutdown_send();
}

runtime::Task<std::string> core_device_id(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  co_return config->device_id;
}

// The upgrade is judged on its whole head, read like any request's, not on the first bytes
// alone; the head then goes back to the stream for the handshake to read.
runtime::Task<void> serve_websocket(Connection c, std::shared_ptr<ApiContext> ctx, SteadyTime deadline) {
  HeadRead head = co_await read_head(c, *ctx, deadline);
  if (!head.head_end) {
    if (head.buffer.size() > kHeadLimit) {
      co_await write_and_finish(c, std::string(kRawHeadTooLarge));
    } else {
      c->close();
    }
    co_return;
  }
  const std::string head_text = decode_utf8_lossy(std::string_view(head.buffer).substr(0, *head.head_end));
  if (!cors_headers_for_origin(find_header_value(head_text, "origin"))) {
    co_await write_and_finish(c, std::string(kRawForbidden));
    co_return;
  }
  auto line = parse_request_line(head_text);
  const std::string path = line ? line->path : std::string("/");
  const std::string device_id = co_await core_device_id(ctx->state);
  if (!is_authorized_ipc_request(head_text, path, device_id)) {
    co_await write_and_finish(c, frame_plain_answer(kUnauthorized, error_body("Unauthorized WebSocket IPC")));
    co_return;
  }
  c->request_read();
  c->put_back(std::move(head.buffer));
  auto ws = co_await c->accept_websocket(true);
  if (!ws) {
    c->close();
    co_return;
  }
  co_await run_ipc_websocket_session(*ws, ctx->state);
}

runtime::Task<void> serve_http(Connection c, std::shared_ptr<ApiContext> ctx, SteadyTime deadline) {
  auto state = ctx->state;
  HeadRead head = co_await read_head(c, *ctx, deadline);
  if (head.buffer.empty()) {
    c->close();
    co_return;
  }
  if (!head.head_end) {
    if (head.buffer.size() > kHeadLimit) {
      co_await write_and_finish(c, std::string(kRawHeadTooLarge));
    } else {
      c->close();
    }
    co_return;
  }
  const std::size_t head_end = *head.head_end;
  const std::string head_text = decode_utf8_lossy(std::string_view(head.buffer).substr(0, head_end));
  auto line = parse_request_line(head_text);
  if (!line) {
    c->close();
    co_return;
  }

  auto cors = cors_headers_for_origin(find_header_value(head_text, "origin"));
  if (!cors) {
    co_await write_and_finish(c, frame_plain_answer(kForbidden, error_body("Origin not allowed")));
    co_return;
  }
  bool authorized = is_open_request(line->method, line->path);
  if (!authorized) {
    const std::string device_id = co_await core_device_id(state);
    authorized = is_authorized_ipc_request(head_text, line->path, device_id);
  }
  if (!authorized) {
    co_await write_and_finish(c, frame_answer(kUnauthorized, *cors, error_body("Unauthorized local IPC request")));
    co_return;
  }
  const auto declared = parse_content_length(find_header_value(head_text, "content-length"));
  if (declared && *declared > kMaxBodyBytes) {
    co_await write_and_finish(c, frame_answer(kPayloadTooLarge, *cors, error_body("IPC body exceeds 2MB limit")));
    co_return;
  }

  std::uint64_t expected = 0;
  if (declared) {
    const std::uint64_t have = head.buffer.size() - head_end;
    expected = *declared > have ? *declared - have : 0;
  }
  while (expected > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, expected));
    const std::chrono::milliseconds limit = read_limit(*ctx, deadline);
    if (limit.count() <= 0) break;
    Result<std::string> got = co_await c->read_some(want, limit);
    if (!got || got->empty()) break;
    head.buffer += *got;
    expected -= std::min<std::uint64_t>(expected, got->size());
  }
  // A connection that gave way to a newcomer at the cap is not served on what it sent.
  if (c->is_closed()) co_return;
  // Read whole: from here the connection keeps its slot against newcomers at the cap.
  c->request_read();
  std::string request_text = decode_utf8_lossy(head.buffer);

  if (stamps_desktop_presence(line->path)) {
    auto seen = co_await state->desktop_last_seen->lock();
    *seen = state->clock->monotonic();
  }

  const Route route = match_route(line->method, line->path);
  ApiAnswer reply;
  try {
    reply = co_await route_request(ctx, route, line->method, line->path, std::move(request_text));
  } catch (const std::exception& e) {
    log::error("quorvel_core", "[Core IPC] Route {} failed: {}", route_name(route), log::escape_for_log(e.what()));
    reply = error_answer(kServerError, "Internal error");
  }
  co_await write_and_finish(c, frame_answer(reply.status, *cors, reply.body));
}

}  // namespace

runtime::Task<void> handle_ipc_connection(std::shared_ptr<net::ServerConnection> connection,
                                          std::shared_ptr<ApiContext> context) {
  Result<std::string> peeked = co_await connection->peek(kPeekBytes, context->read_timeout);
  if (!peeked || peeked->empty()) {
    connection->close();
    co_return;
  }
  // From the first byte on, the head and body together have one deadline.
  const SteadyTime deadline = std::chrono::steady_clock::now() + context->request_deadline;
  if (mentions_websocket_upgrade(*peeked)) {
    co_await serve_websocket(std::move(connection), std::move(context), deadline);
  } else {
    co_await serve_http(std::move(connection), std::move(context), deadline);
  }
}

std::size_t connection_cap(std::size_t option) {
  if (option > 0) return option;
  const std::string text = settings::local_api_max_connections();
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 100'000) return kDefaultMaxConnections;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < 1 || value > 100'000) return kDefaultMaxConnections;
  return value;
}

LocalApi::LocalApi(std::unique_ptr<net::HttpServer> server, std::shared_ptr<ApiContext> context)
    : server_(std::move(server)), context_(std::move(context)) {}

LocalApi::~LocalApi() { stop(); }

std::uint16_t LocalApi::port() const { return server_->port(); }

void LocalApi::stop() { server_->stop(); }

std::size_t LocalApi::active_connections() const { return server_->connections_open(); }

Result<std::unique_ptr<net::HttpServer>> bind_local_api(std::uint16_t port, runtime::Executor executor,
                                                        std::chrono::milliseconds read_timeout) {
  net::HttpServer::Options server_options;
  server_options.address = "127.0.0.1";
  server_options.port = port;
  // The handshake parses a head this listener has already accepted (up to one read past
  // the head limit).
  server_options.header_limit = kHeadLimit + 1 + kReadChunk;
  server_options.read_timeout = read_timeout;
  server_options.handshake_timeout = read_timeout;
  // The connection task bounds the wait for the first byte and the request itself; the
  // server's own request limit covers only the handshake's re-read of that head.
  server_options.request_timeout = read_timeout;
  return net::HttpServer::bind(server_options, executor);
}

Result<std::unique_ptr<LocalApi>> start_local_api(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                                  LocalApiOptions options) {
  auto server = bind_local_api(options.port, executor, options.read_timeout);
  if (!server) return fail("Local API: " + server.error());
  std::unique_ptr<LocalApi> api =
      start_local_api(std::move(state), std::move(executor), std::move(*server), std::move(options));
  return api;
}

std::unique_ptr<LocalApi> start_local_api(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                          std::unique_ptr<net::HttpServer> bound, LocalApiOptions options) {
  auto context = std::make_shared<ApiContext>();
  context->state = std::move(state);
  context->executor = executor;
  context->stop_delay = options.stop_delay;
  context->read_timeout = options.read_timeout;
  context->request_deadline = options.request_deadline;

  // The cap counts every open connection, those lingering after their answer included.
  bound->limit_connections(connection_cap(options.max_connections));
  net::ServerHandlers handlers;
  handlers.raw = [context](std::shared_ptr<net::ServerConnection> c) {
    return handle_ipc_connection(std::move(c), context);
  };
  bound->start(std::move(handlers));
  log::status("📡 [Core] Local HTTP and WebSocket IPC active and listening for clients");
  return std::make_unique<LocalApi>(std::move(bound), std::move(context));
}

}  // namespace quorvel::core::local_api
