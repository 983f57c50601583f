// The keep-alive HTTP/1.1 client (keepalive_client.hpp). Compile-time notes: the connection
// (plain or TLS, over a socket that counts what it writes) sits behind one non-template
// Channel, so the HTTP exchange, the pool and the proxy handshakes are compiled once; Beast
// is used only for its response parser, fed by hand.
//
// Threads: everything of an engine (pool, connections, timers) runs on the engine's strand.
// A request is a Call: prepared on the awaiting task's thread, run by a coroutine on the
// strand, and handed back through the gate of the task's context (net/handback.hpp).

#include "net/keepalive_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "net/handback.hpp"
#include "net/proxy.hpp"
#include "net/socket_open.hpp"
#include "net/url_target.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "quorvel_lib::net";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kProxyReplyLimit = 16 * 1024;

// ---- a TCP socket that counts the bytes it writes -------------------------------------------
//
// Whether any byte of a request reached the network decides whether it may be sent again, so
// the count is taken where the bytes leave: at the socket, under the TLS layer.

template <class Handler>
struct CountWritten {
  Handler handler;
  std::uint64_t* written;
  void operator()(error_code ec, std::size_t n) {
    *written += n;
    std::move(handler)(ec, n);
  }
};

class CountingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit CountingSocket(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  std::uint64_t bytes_written() const { return written_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(WriteSome{this}, token, buffers);
  }

 private:
  struct WriteSome {
    CountingSocket* self;
    template <class Handler, class ConstBuffers>
    void operator()(Handler&& handler, const ConstBuffers& buffers) const {
      using H = std::decay_t<Handler>;
      self->socket_.async_write_some(buffers, CountWritten<H>{std::forward<Handler>(handler), &self->written_});
    }
  };

  tcp::socket socket_;
  std::uint64_t written_ = 0;
};

}  // namespace
}  // namespace quorvel::net

// The counting wrapper keeps the wrapped handler's executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, quorvel::net::CountWritten<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quorvel::net::CountWritten<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const quorvel::net::CountWritten<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace quorvel::net {
namespace {

// ---- where a request goes ---------------------------------------------------------------------

using Target = UrlTarget;

Result<Target> parse_target(std::string_view url) {
  return parse_url_target(url, "http", "https", "HTTP request failed");
}

bool proxy_scheme_carried(std::string_view scheme) {
  return scheme == "http" || scheme == "socks5" || scheme == "socks5h";
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string host_for_authority(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// ---- a connection behind one interface ---------------------------------------------------------

struct ReadResult {
  error_code ec;
  std::size_t n = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;
  virtual tcp::socket& socket() = 0;
  // Bytes written to the TCP connection since it opened (proxy and TLS bytes included).
  virtual std::uint64_t bytes_written() const = 0;
  // Through TLS when the connection has it.
  virtual asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<error_code> write_all(asio::const_buffer bytes) = 0;
  // Beneath TLS: the proxy handshakes.
  virtual asio::awaitable<ReadResult> raw_read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<error_code> raw_write_all(asio::const_buffer bytes) = 0;
  virtual asio::awaitable<error_code> handshake(const Target& target) = 0;
  // Decrypted or undecrypted bytes held above the socket (a TLS record read ahead).
  virtual bool has_buffered_input() const = 0;
};

class PlainChannel final : public Channel {
 public:
  explicit PlainChannel(const asio::any_io_executor& ex) : socket_(ex) {}
  tcp::socket& socket() override { return socket_.socket(); }
  std::uint64_t bytes_written() const override { return socket_.bytes_written(); }
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    ReadResult r;
    r.ec = ec;
    r.n = n;
    co_return r;
  }
  asio::awaitable<error_code> write_all(asio::const_buffer bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, bytes, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<ReadResult> raw_read_some(asio::mutable_buffer buffer) override {
    ReadResult r = co_await read_some(buffer);
    co_return r;
  }
  asio::awaitable<error_code> raw_write_all(asio::const_buffer bytes) override {
    error_code ec = co_await write_all(bytes);
    co_return ec;
  }
  asio::awaitable<error_code> handshake(const Target&) override { co_return error_code{}; }
  bool has_buffered_input() const override { return false; }

 private:
  CountingSocket socket_;
};

class TlsChannel final : public Channel {
 public:
  TlsChannel(const asio::any_io_executor& ex, ssl::context& ctx) : stream_(ex, ctx) {}
  tcp::socket& socket() override { return stream_.next_layer().socket(); }
  std::uint64_t bytes_written() const override { return stream_.next_layer().bytes_written(); }
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    ReadResult r;
    r.ec = ec;
    r.n = n;
    co_return r;
  }
  asio::awaitable<error_code> write_all(asio::const_buffer bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, bytes, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<ReadResult> raw_read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.next_layer().async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    ReadResult r;
    r.ec = ec;
    r.n = n;
    co_return r;
  }
  asio::awaitable<error_code> raw_write_all(asio::const_buffer bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_.next_layer(), bytes, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> handshake(const Target& target) override {
    // SNI only for names; the certificate is checked against the name or the IP address.
    if (!target.host_is_ip && !SSL_set_tlsext_host_name(stream_.native_handle(), target.host.c_str()))
      co_return asio::error::invalid_argument;
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(target.host));
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  bool has_buffered_input() const override {
    SSL* s = const_cast<ssl::stream<CountingSocket>&>(stream_).native_handle();
    return SSL_has_pending(s) != 0 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0;
  }

 private:
  ssl::stream<CountingSocket> stream_;
};

struct Connection {
  std::unique_ptr<Channel> channel;
  std::string pool_key;
  Clock::time_point idle_since{};
  std::uint64_t idle_generation = 0;  // changes whenever the connection enters or leaves the pool
  bool open = true;

  void close() {
    if (!open) return;
    open = false;
    error_code ignored;
    channel->socket().shutdown(tcp::socket::shutdown_both, ignored);
    channel->socket().close(ignored);
  }

  // Idle and still standing: nothing to read (no end of stream, no stray bytes) and no error.
  bool quiet() {
    if (!open || channel->has_buffered_input()) return false;
    char byte = 0;
    ssize_t n = ::recv(channel->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// ---- one request --------------------------------------------------------------------------

// Which time limit ended a call: connecting, the whole exchange, or the body of its answer
// (counted from the arrival of the answer's head).
enum class Expiry { none, connect, total, body };

struct Call : detail::HandbackSlot {
  explicit Call(std::shared_ptr<detail::HandbackGate> g) : HandbackSlot(std::move(g)) {}

  // Prepared before the call starts; read-only afterwards.
  Target target;
  std::optional<ProxyEndpoint> proxy;
  std::string pool_key;
  std::string wire;  // the whole request
  std::string method;
  bool may_repeat = false;  // a read: safe to send again when no answer byte came
  bool fresh_only = false;  // a connection of its own, closed afterwards
  bool head = false;
  std::uint64_t body_limit = 0;
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  // The body's own limits by the answer's status class (HttpRequest::body_timeout,
  // error_body_timeout), and whether a body that fails after the head comes back as an
  // answer with body_error.
  std::optional<std::chrono::milliseconds> ok_body_timeout;
  std::optional<std::chrono::milliseconds> error_body_timeout;
  bool report_body_errors = false;

  // On the engine's strand.
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<Connection> current;  // the connection being opened or used
  tcp::resolver* resolver = nullptr;    // while resolving
  Expiry expired = Expiry::none;
  bool abandoned = false;
  Clock::time_point total_deadline{};
  std::chrono::milliseconds body_wait{0};  // the body limit armed, for its text
  SendOutcome outcome;

  // Read by a cancelled awaiting task.
  std::atomic<bool> write_started{false};

  void interrupt() {
    if (current) current->close();
    if (resolver) resolver->cancel();
  }
};

// What one attempt on one connection came to.
struct Attempt {
  std::optional<HttpResponse> response;
  std::optional<HttpResponse> head;  // no response: the final answer's head, when it arrived
  std::string failure;               // when there is no response
  bool request_left = false;    // a byte of the request was written
  bool answer_started = false;  // a byte of the answer arrived
  bool reusable = false;
};

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "connection closed by the server";
  return ec.message();
}

// An answer's status, reason and headers, without its body.
template <class Message>
HttpResponse head_of(const Message& msg) {
  HttpResponse response;
  response.status = msg.result_int();
  response.reason = std::string(msg.reason());
  if (response.reason.empty()) response.reason = std::string(canonical_reason(response.status));
  for (const auto& field : msg)
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return response;
}

// What every engine of one client shares: its settings and its counters.
struct ClientCore {
  std::uint64_t id = 0;  // unique in the process (engines of a context are found by it)
  KeepAliveOptions options;
  std::shared_ptr<ssl::context> tls;
  std::optional<ProxyEndpoint> fixed_proxy;  // options.proxy, parsed
  std::string fixed_proxy_url;               // normalised, for pool keys
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::size_t> idle_count{0};
  // The engines made on callers' contexts, so that the client's end closes their pools.
  std::mutex engines_mutex;
  std::vector<std::weak_ptr<KeepAliveClient::Engine>> engines;
};

}  // namespace

// ---- the engine --------------------------------------------------------------------------------
//
// One pool and its I/O on one strand. A client has one engine on the executor given to
// create(), and with io_on_callers_context one more per io_context of its callers.

struct KeepAliveClient::Engine : std::enable_shared_from_this<KeepAliveClient::Engine> {
  Engine(asio::any_io_executor ex, std::shared_ptr<ClientCore> c)
      : core(std::move(c)),
        options(core->options),
        tls(core->tls),
        fixed_proxy(core->fixed_proxy),
        fixed_proxy_url(core->fixed_proxy_url),
        opened(core->opened),
        idle_count(core->idle_count),
        strand(asio::make_strand(ex)),
        reaper(strand) {}

  const std::shared_ptr<ClientCore> core;
  const KeepAliveOptions& options;
  const std::shared_ptr<ssl::context>& tls;
  const std::optional<ProxyEndpoint>& fixed_proxy;
  const std::string& fixed_proxy_url;
  std::atomic<std::uint64_t>& opened;
  std::atomic<std::size_t>& idle_count;
  asio::strand<asio::any_io_executor> strand;

  // On the strand.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle;  // newest last
  asio::steady_timer reaper;
  bool reaper_armed = false;
  bool shut = false;

  // --- routing (any thread) ---

  // The proxy of a request to `target`: none, one this client speaks, or (error) one it does not.
  Result<std::optional<std::pair<ProxyEndpoint, std::string>>> route(const Target& target) const {
    using Route = std::optional<std::pair<ProxyEndpoint, std::string>>;
    if (fixed_proxy) {
      if (!proxy_scheme_carried(fixed_proxy->scheme))
        return fail("HTTP request failed: proxy scheme \"" + fixed_proxy->scheme + "\" is not supported here");
      return Route(std::make_pair(*fixed_proxy, fixed_proxy_url));
    }
    if (options.proxy || !options.use_environment_proxy) return Route();
    std::optional<std::string> env = environment_proxy_for(target.tls ? "https" : "http", target.host);
    if (!env) return Route();
    Result<std::string> url = normalise_proxy(*env);
    if (!url) return url.take_error();
    Result<ProxyEndpoint> endpoint = parse_proxy(*url);
    if (!endpoint) return endpoint.take_error();
    if (!proxy_scheme_carried(endpoint->scheme))
      return fail("HTTP request failed: proxy scheme \"" + endpoint->scheme + "\" is not supported here");
    return Route(std::make_pair(std::move(*endpoint), std::move(*url)));
  }

  Status prepare(Call& call, HttpRequest& req) const {
    if (!is_http_token(req.method)) return fail("HTTP request failed: invalid method \"" + req.method + "\"");
    for (const auto& [name, value] : req.headers)
      if (!is_http_token(name) || has_line_break(value)) return fail("HTTP request failed: invalid header \"" + name + "\"");
    if (req.download_to) return fail("HTTP request failed: downloads to a file are not supported here");
    Result<Target> target = parse_target(req.url);
    if (!target) return target.take_error();
    call.target = std::move(*target);
    auto routed = route(call.target);
    if (!routed) return routed.take_error();

    call.pool_key = (call.target.tls ? "https://" : "http://") + host_for_authority(call.target.host) + ":" +
                    call.target.port;
    if (*routed) {
      call.proxy = std::move((*routed)->first);
      call.pool_key += " via " + mask_url_credentials((*routed)->second);  // the key reaches logs
    }
    call.method = req.method;
    call.head = req.method == "HEAD";
    call.may_repeat = req.method == "GET" || req.method == "HEAD";
    call.fresh_only = !req.reuse_connection;
    call.body_limit = req.max_body_bytes.value_or(options.max_body_bytes);
    call.total = req.timeout.value_or(options.total_timeout);
    call.connect = req.connect_timeout.value_or(options.connect_timeout);
    call.ok_body_timeout = req.body_timeout;
    call.error_body_timeout = req.error_body_timeout;
    call.report_body_errors = req.report_body_errors;

    bool has_agent = false, has_accept = false, has_length = false;
    for (const auto& [name, value] : req.headers) {
      has_agent = has_agent || ascii_iequals(name, "user-agent");
      has_accept = has_accept || ascii_iequals(name, "accept");
      has_length = has_length || ascii_iequals(name, "content-length");
    }
    const bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    std::string& w = call.wire;
    w.reserve(req.method.size() + call.target.request_target.size() + req.body.size() + 256);
    w += req.method;
    w += ' ';
    w += call.target.request_target;
    w += " HTTP/1.1\r\nHost: ";
    w += call.target.host_header;
    w += "\r\n";
    if (!has_agent && !options.user_agent.empty()) {
      w += "User-Agent: ";
      w += options.user_agent;
      w += "\r\n";
    }
    if (!has_accept) w += "Accept: */*\r\n";
    for (const auto& [name, value] : req.headers) {
      w += name;
      w += value.empty() ? ":" : ": ";
      w += value;
      w += "\r\n";
    }
    if (send_body && !has_length) {
      w += "Content-Length: ";
      w += std::to_string(req.body.size());
      w += "\r\n";
    }
    if (call.fresh_only) w += "Connection: close\r\n";
    w += "\r\n";
    w += req.body;
    return {};
  }

  // --- the pool (on the strand) ---

  std::shared_ptr<Connection> checkout(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      std::shared_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      --idle_count;
      ++c->idle_generation;
      error_code ignored;
      c->channel->socket().cancel(ignored);  // ends the idle watch
      if (now - c->idle_since >= options.idle_timeout || !c->quiet()) {
        c->close();
        continue;
      }
      return c;
    }
    return nullptr;
  }

  void checkin(const std::shared_ptr<Connection>& c) {
    if (shut || !c->open || !c->quiet() || options.max_idle_per_host == 0) {
      c->close();
      return;
    }
    auto& list = idle[c->pool_key];
    c->idle_since = Clock::now();
    const std::uint64_t generation = ++c->idle_generation;
    list.push_back(c);
    ++idle_count;
    while (list.size() > options.max_idle_per_host) {
      list.front()->close();
      list.erase(list.begin());
      --idle_count;
    }
    watch(c, generation);
    arm_reaper(c->idle_since + options.idle_timeout);
  }

  // A server that closes the connection (or says anything) while it is idle takes it out of
  // the pool at once. The reactor is edge-triggered: a readiness left over from the answer
  // just read may wake the watch with nothing to read; then it waits again.
  void watch(const std::shared_ptr<Connection>& c, std::uint64_t generation) {
    std::weak_ptr<Engine> self = weak_from_this();
    std::weak_ptr<Connection> weak = c;
    c->channel->socket().async_wait(tcp::socket::wait_read, [self, weak, generation](error_code ec) {
      if (ec) return;
      auto engine = self.lock();
      auto conn = weak.lock();
      if (!engine || !conn || conn->idle_generation != generation || engine->shut) return;
      if (conn->quiet()) {
        engine->watch(conn, generation);
      } else {
        engine->forget(conn);
      }
    });
  }

  void forget(const std::shared_ptr<Connection>& c) {
    auto it = idle.find(c->pool_key);
    if (it != idle.end()) {
      auto& list = it->second;
      auto pos = std::find(list.begin(), list.end(), c);
      if (pos != list.end()) {
        list.erase(pos);
        --idle_count;
      }
    }
    ++c->idle_generation;
    c->close();
  }

  void arm_reaper(Clock::time_point at) {
    if (reaper_armed) return;
    reaper_armed = true;
    reaper.expires_at(at);
    std::weak_ptr<Engine> self = weak_from_this();
    reaper.async_wait([self](error_code ec) {
      auto engine = self.lock();
      if (!engine) return;
      engine->reaper_armed = false;
      if (ec || engine->shut) return;
      engine->reap();
    });
  }

  void reap() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [key, list] : idle) {
      for (auto it = list.begin(); it != list.end();) {
        if (now - (*it)->idle_since >= options.idle_timeout) {
          ++(*it)->idle_generation;
          (*it)->close();
          it = list.erase(it);
          --idle_count;
        } else {
          auto due = (*it)->idle_since + options.idle_timeout;
          if (!next || due < *next) next = due;
          ++it;
        }
      }
    }
    if (next) arm_reaper(*next);
  }

  void shutdown() {
    shut = true;
    for (auto& [key, list] : idle)
      for (auto& c : list) {
        ++c->idle_generation;
        c->close();
      }
    idle.clear();
    idle_count = 0;
    reaper.cancel();
  }

  // --- timers of a call (on the strand) ---

  void arm(const std::shared_ptr<Call>& call, Clock::time_point at, Expiry which) {
    call->timer->expires_at(at);
    std::weak_ptr<Call> weak = call;
    call->timer->async_wait([weak, which](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c) return;
      c->expired = which;
      c->interrupt();
    });
  }

  void abandon(Call& call) {
    call.abandoned = true;
    call.interrupt();
  }

  std::string expiry_text(const Call& call) const { return "HTTP request failed: " + expiry_cause(call); }

  static std::string expiry_cause(const Call& call) {
    switch (call.expired) {
      case Expiry::connect:
        return "timed out after " + std::to_string(call.connect.count()) + " ms while connecting";
      case Expiry::body:
        return "timed out reading the response body after " + std::to_string(call.body_wait.count()) + " ms";
      default:
        return "timed out after " + std::to_string(call.total.count()) + " ms";
    }
  }

  // The head of the final answer is in: its body gets the limit of its status class, counted
  // from now, unless the whole exchange ends sooner.
  void arm_body_limit(const std::shared_ptr<Call>& call, int status) {
    const std::optional<std::chrono::milliseconds>& limit =
        status >= 200 && status < 300 ? call->ok_body_timeout : call->error_body_timeout;
    if (!limit) return;
    const Clock::time_point at = Clock::now() + *limit;
    if (at >= call->total_deadline) return;
    call->body_wait = *limit;
    arm(call, at, Expiry::body);
  }

  // --- opening a connection (on the strand) ---

  asio::awaitable<Result<std::shared_ptr<Connection>>> open(std::shared_ptr<Call> call, Clock::time_point total_deadline) {
    Result<std::shared_ptr<Connection>> out = fail("HTTP request failed: not connected");
    const auto connect_deadline = Clock::now() + call->connect;
    if (connect_deadline < total_deadline)
      arm(call, connect_deadline, Expiry::connect);

    auto conn = std::make_shared<Connection>();
    if (call->target.tls) {
      conn->channel = std::make_unique<TlsChannel>(strand, *tls);
    } else {
      conn->channel = std::make_unique<PlainChannel>(strand);
    }
    conn->pool_key = call->pool_key;
    call->current = conn;

    const std::string& dial_host = call->proxy ? call->proxy->host : call->target.host;
    const std::string& dial_port = call->proxy ? call->proxy->port : call->target.port;
    tcp::resolver resolver(strand);
    call->resolver = &resolver;
    auto [rec, endpoints] = co_await resolver.async_resolve(dial_host, dial_port, asio::as_tuple(asio::use_awaitable));
    call->resolver = nullptr;
    if (rec) {
      out = fail(stopped_text(*call, "cannot resolve " + dial_host + ": " + rec.message()));
      co_return out;
    }
    if (call->expired != Expiry::none || call->abandoned) {
      out = fail(stopped_text(*call, "stopped"));
      co_return out;
    }
    auto [cec, endpoint] = co_await detail::connect_close_on_exec(conn->channel->socket(), endpoints);
    if (cec || !conn->open) {
      out = fail(stopped_text(*call, "connect to " + host_for_authority(dial_host) + ":" + dial_port +
                                         " failed: " + (cec ? cec.message() : std::string("closed"))));
      co_return out;
    }
    opened.fetch_add(1, std::memory_order_relaxed);
    tune(conn->channel->socket());

    if (call->proxy) {
      Status tunnel;
      if (call->proxy->scheme == "http") {
        tunnel = co_await http_tunnel(*conn, *call);
      } else {
        tunnel = co_await socks5_tunnel(*conn, call);
      }
      if (!tunnel) {
        out = fail(stopped_text(*call, tunnel.error()));
        co_return out;
      }
    }
    if (call->target.tls) {
      error_code hec = co_await conn->channel->handshake(call->target);
      if (hec) {
        out = fail(stopped_text(*call, "TLS handshake with " + call->target.host + " failed: " + hec.message()));
        co_return out;
      }
    }
    if (call->expired != Expiry::none || call->abandoned || !conn->open) {
      out = fail(stopped_text(*call, "stopped"));
      co_return out;
    }
    arm(call, total_deadline, Expiry::total);
    out = conn;
    co_return out;
  }

  std::string stopped_text(const Call& call, const std::string& cause) const {
    if (call.expired != Expiry::none) return expiry_text(call);
    if (call.abandoned) return "HTTP request failed: cancelled";
    return "HTTP request failed: " + cause;
  }

  void tune(tcp::socket& s) const {
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(options.tcp_keepalive.count());
    if (secs > 0) {
      ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
  }

  // Reads exactly n bytes beneath TLS (proxy replies are short and never followed by more
  // before we speak again).
  static asio::awaitable<Result<std::string>> raw_read_exact(Connection& conn, std::size_t n) {
    Result<std::string> out = std::string();
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      ReadResult r = co_await conn.channel->raw_read_some(asio::buffer(got.data() + have, n - have));
      if (r.ec) {
        out = fail(describe(r.ec));
        co_return out;
      }
      have += r.n;
    }
    out = std::move(got);
    co_return out;
  }

  asio::awaitable<Status> http_tunnel(Connection& conn, const Call& call) const {
    Status out;
    const std::string authority = host_for_authority(call.target.host) + ":" + call.target.port;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!call.proxy->user.empty() || !call.proxy->password.empty())
      request += "Proxy-Authorization: Basic " + base64(call.proxy->user + ":" + call.proxy->password) + "\r\n";
    if (!options.user_agent.empty()) request += "User-Agent: " + options.user_agent + "\r\n";
    request += "\r\n";
    error_code wec = co_await conn.channel->raw_write_all(asio::buffer(request));
    if (wec) {
      out = fail("proxy tunnel failed: " + describe(wec));
      co_return out;
    }
    std::string head;
    char chunk[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kProxyReplyLimit) {
        out = fail("proxy tunnel failed: answer too long");
        co_return out;
      }
      ReadResult r = co_await conn.channel->raw_read_some(asio::buffer(chunk));
      if (r.ec) {
        out = fail("proxy tunnel failed: " + describe(r.ec));
        co_return out;
      }
      head.append(chunk, r.n);
    }
    // "HTTP/1.1 200 Connection established"
    std::size_t sp = head.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (status < 200 || status > 299) {
      std::string line = head.substr(0, head.find("\r\n"));
      out = fail("proxy refused the tunnel: " + line);
      co_return out;
    }
    if (head.size() != head.find("\r\n\r\n") + 4) out = fail("proxy tunnel failed: unexpected bytes after its answer");
    co_return out;
  }

  asio::awaitable<Status> socks5_tunnel(Connection& conn, std::shared_ptr<Call> callp) {
    Status out;
    const Call& call = *callp;
    const ProxyEndpoint& p = *call.proxy;
    const bool with_login = !p.user.empty() || !p.password.empty();
    std::string greeting = with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    error_code wec = co_await conn.channel->raw_write_all(asio::buffer(greeting));
    if (wec) {
      out = fail("SOCKS5 proxy failed: " + describe(wec));
      co_return out;
    }
    Result<std::string> choice = co_await raw_read_exact(conn, 2);
    if (!choice || (*choice)[0] != 5) {
      out = fail("SOCKS5 proxy failed: " + (choice ? std::string("not a SOCKS5 answer") : choice.error()));
      co_return out;
    }
    const unsigned char method = static_cast<unsigned char>((*choice)[1]);
    if (method == 2 && with_login) {
      if (p.user.size() > 255 || p.password.size() > 255) {
        out = fail("SOCKS5 proxy failed: user name or password longer than 255 bytes");
        co_return out;
      }
      std::string login;
      login += '\x01';
      login += static_cast<char>(p.user.size());
      login += p.user;
      login += static_cast<char>(p.password.size());
      login += p.password;
      wec = co_await conn.channel->raw_write_all(asio::buffer(login));
      Result<std::string> verdict = fail("not sent");
      if (!wec) verdict = co_await raw_read_exact(conn, 2);
      if (wec || !verdict || (*verdict)[1] != 0) {
        out = fail("SOCKS5 proxy refused the login");
        co_return out;
      }
    } else if (method != 0) {
      out = fail("SOCKS5 proxy accepts none of our login methods");
      co_return out;
    }

    std::string request("\x05\x01\x00", 3);
    error_code ignored;
    asio::ip::address literal = asio::ip::make_address(call.target.host, ignored);
    if (ignored && p.scheme == "socks5") {
      // Resolved here; socks5h leaves the name to the proxy.
      tcp::resolver resolver(strand);
      callp->resolver = &resolver;
      auto [rec, found] = co_await resolver.async_resolve(call.target.host, call.target.port,
                                                          asio::as_tuple(asio::use_awaitable));
      callp->resolver = nullptr;
      if (rec || found.empty()) {
        out = fail("cannot resolve " + call.target.host + ": " + (rec ? rec.message() : std::string("no address")));
        co_return out;
      }
      // The proxy reaches the address we name: an IPv4 one when the name has both kinds.
      literal = found.begin()->endpoint().address();
      for (const auto& entry : found) {
        if (entry.endpoint().address().is_v4()) {
          literal = entry.endpoint().address();
          break;
        }
      }
      ignored = {};
    }
    if (!ignored) {
      if (literal.is_v4()) {
        request += '\x01';
        auto bytes = literal.to_v4().to_bytes();
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        request += '\x04';
        auto bytes = literal.to_v6().to_bytes();
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    } else {
      if (call.target.host.size() > 255) {
        out = fail("SOCKS5 proxy failed: host name too long");
        co_return out;
      }
      request += '\x03';
      request += static_cast<char>(call.target.host.size());
      request += call.target.host;
    }
    const int port = std::atoi(call.target.port.c_str());
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    wec = co_await conn.channel->raw_write_all(asio::buffer(request));
    if (wec) {
      out = fail("SOCKS5 proxy failed: " + describe(wec));
      co_return out;
    }
    Result<std::string> reply = co_await raw_read_exact(conn, 4);
    if (!reply || (*reply)[0] != 5) {
      out = fail("SOCKS5 proxy failed: " + (reply ? std::string("not a SOCKS5 answer") : reply.error()));
      co_return out;
    }
    if ((*reply)[1] != 0) {
      out = fail("SOCKS5 proxy refused the connection (code " +
                 std::to_string(static_cast<unsigned char>((*reply)[1])) + ")");
      co_return out;
    }
    std::size_t rest = 0;
    switch ((*reply)[3]) {
      case 1: rest = 4 + 2; break;
      case 4: rest = 16 + 2; break;
      case 3: {
        Result<std::string> len = co_await raw_read_exact(conn, 1);
        if (!len) {
          out = fail("SOCKS5 proxy failed: " + len.error());
          co_return out;
        }
        rest = static_cast<unsigned char>((*len)[0]) + 2u;
        break;
      }
      default:
        out = fail("SOCKS5 proxy failed: unknown address type in its answer");
        co_return out;
    }
    Result<std::string> bound = co_await raw_read_exact(conn, rest);
    if (!bound) out = fail("SOCKS5 proxy failed: " + bound.error());
    co_return out;
  }

  // --- one exchange on an open connection (on the strand) ---

  asio::awaitable<Attempt> exchange(std::shared_ptr<Connection> conn, std::shared_ptr<Call> call) {
    Attempt a;
    const std::uint64_t before = conn->channel->bytes_written();
    call->write_started = true;
    error_code wec = co_await conn->channel->write_all(asio::buffer(call->wire));
    a.request_left = conn->channel->bytes_written() > before;
    if (wec) {
      a.failure = describe(wec);
      co_return a;
    }

    using Parser = http::response_parser<http::string_body>;
    std::optional<Parser> parser;
    auto fresh_parser = [&] {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser->body_limit(call->body_limit);
      parser->eager(true);
      if (call->head) parser->skip(true);
    };
    fresh_parser();
    std::string pending;
    std::string chunk(kReadChunk, '\0');
    bool head_in = false;  // the head of the final answer has arrived
    // A failure from here on: after the final head, the attempt keeps that head.
    auto failed = [&](std::string cause) {
      a.failure = std::move(cause);
      if (head_in) a.head = head_of(parser->get());
    };
    for (;;) {
      if (!pending.empty()) {
        error_code pec;
        std::size_t used = parser->put(asio::buffer(pending), pec);
        pending.erase(0, used);
        if (pec == http::error::need_more) {
          pec = {};
        } else if (pec == http::error::body_limit) {
          failed("response body larger than " + std::to_string(call->body_limit) + " bytes");
          co_return a;
        } else if (pec) {
          failed("invalid answer: " + pec.message());
          co_return a;
        }
        if (parser->is_header_done()) {
          const int status = parser->get().result_int();
          if (status >= 100 && status < 200 && status != 101) {
            // An interim answer: the real one follows.
            fresh_parser();
            continue;
          }
          if (!head_in) {
            head_in = true;
            if (!parser->is_done()) arm_body_limit(call, status);
          }
        }
        if (parser->is_done()) break;
        if (used > 0 && !pending.empty()) continue;
      }
      ReadResult r = co_await conn->channel->read_some(asio::buffer(chunk));
      if (r.n > 0) {
        a.answer_started = true;
        pending.append(chunk.data(), r.n);
        continue;
      }
      if (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) {
        // An answer whose body runs to the end of the stream ends here; anything else was cut.
        error_code eec;
        if (parser->is_header_done()) parser->put_eof(eec);
        if (parser->is_header_done() && !eec && parser->is_done()) break;
        failed(a.answer_started ? "connection closed before the whole answer"
                                : "connection closed before the answer");
        co_return a;
      }
      failed(r.ec ? describe(r.ec) : std::string("connection closed"));
      co_return a;
    }

    auto& msg = parser->get();
    a.reusable = parser->keep_alive() && !parser->need_eof() && pending.empty() && conn->open;
    HttpResponse response = head_of(msg);
    response.body = std::move(msg.body());
    response.body_bytes = response.body.size();
    a.response = std::move(response);
    co_return a;
  }

  // --- a whole call (on the strand) ---

  asio::awaitable<SendOutcome> perform(std::shared_ptr<Call> call) {
    SendOutcome out;
    const auto total_deadline = Clock::now() + call->total;
    call->total_deadline = total_deadline;
    call->timer.emplace(strand);
    arm(call, total_deadline, Expiry::total);
    for (int attempt = 0;; ++attempt) {
      if (call->expired != Expiry::none || call->abandoned) {
        out.response = fail(stopped_text(*call, "stopped"));
        co_return out;
      }
      std::shared_ptr<Connection> conn;
      if (!call->fresh_only && attempt == 0) conn = checkout(call->pool_key);
      const bool reused = conn != nullptr;
      if (!conn) {
        Result<std::shared_ptr<Connection>> made = co_await open(call, total_deadline);
        if (!made) {
          if (call->current) call->current->close();
          call->current.reset();
          out.response = made.take_error();
          out.may_have_reached_server = false;
          co_return out;
        }
        conn = std::move(*made);
      }
      call->current = conn;
      Attempt a = co_await exchange(conn, call);
      call->current.reset();
      if (a.response) {
        if (a.reusable && !call->fresh_only && !call->abandoned) {
          checkin(conn);
        } else {
          conn->close();
        }
        out.response = std::move(*a.response);
        co_return out;
      }
      conn->close();
      if (a.head && call->report_body_errors && !call->abandoned) {
        // Sent and answered; only the body is missing.
        out.response = std::move(*a.head);
        out.response->body_error = call->expired != Expiry::none ? expiry_cause(*call) : a.failure;
        co_return out;
      }
      const bool stopped = call->expired != Expiry::none || call->abandoned;
      const bool repeat = !stopped && reused && (!a.request_left || (call->may_repeat && !a.answer_started));
      if (!repeat) {
        out.response = fail(stopped_text(*call, a.failure));
        out.may_have_reached_server = a.request_left;
        co_return out;
      }
      log::debug(kLogTarget, "{} {}: kept-alive connection to {} was closed ({}); sending on a new one",
                 call->method, a.request_left ? "read" : "request", call->pool_key, a.failure);
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Engine> self, std::shared_ptr<Call> call) {
    SendOutcome outcome;
    try {
      outcome = co_await self->perform(call);
    } catch (const std::exception& e) {
      outcome.response = fail(std::string("HTTP request failed: ") + e.what());
      outcome.may_have_reached_server = call->write_started.load();
    }
    if (call->timer) call->timer->cancel();
    if (call->current) call->current->close();
    call->current.reset();
    call->outcome = std::move(outcome);
    detail::end_wait(*call, true, error_code{});
  }
};

namespace {

// The engines of an io_context, one per client, for clients that run their I/O on their
// callers' contexts. They go when the context shuts down (its threads have stopped by then):
// idle connections are closed, and requests under way end with the context's handlers.
class PoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<KeepAliveClient::Engine> engine_for(const std::shared_ptr<ClientCore>& core,
                                                      const asio::any_io_executor& executor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return nullptr;
    std::shared_ptr<KeepAliveClient::Engine>& engine = engines_[core->id];
    if (!engine) {
      engine = std::make_shared<KeepAliveClient::Engine>(executor, core);
      std::lock_guard<std::mutex> registry(core->engines_mutex);
      core->engines.push_back(engine);
    }
    return engine;
  }

  void shutdown() override {
    std::unordered_map<std::uint64_t, std::shared_ptr<KeepAliveClient::Engine>> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_ = true;
      doomed.swap(engines_);
    }
    for (auto& [id, engine] : doomed) engine->shutdown();
  }

 private:
  std::mutex mutex_;
  bool shut_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<KeepAliveClient::Engine>> engines_;
};

std::atomic<std::uint64_t> next_client_id{1};

}  // namespace

struct KeepAliveClient::Owner {
  Owner(std::shared_ptr<ClientCore> c, std::shared_ptr<Engine> e) : core(std::move(c)), engine(std::move(e)) {}
  ~Owner() {
    std::vector<std::shared_ptr<Engine>> all{engine};
    {
      std::lock_guard<std::mutex> lock(core->engines_mutex);
      for (auto& weak : core->engines)
        if (auto e = weak.lock()) all.push_back(std::move(e));
    }
    for (auto& e : all) asio::dispatch(e->strand, [e] { e->shutdown(); });
  }
  std::shared_ptr<ClientCore> core;
  std::shared_ptr<Engine> engine;  // on the executor given to create()

  // The engine for a task running on `ex`.
  std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) const {
    if (!core->options.io_on_callers_context) return engine;
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    std::shared_ptr<Engine> own = asio::use_service<PoolService>(context).engine_for(core, plain_executor(ex));
    return own ? own : engine;
  }

  // The context's own executor behind a strand the task may run on: the engine gets a strand
  // of its own.
  static asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return plain_executor(s->get_inner_executor());
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
  }
};

Result<KeepAliveClient> KeepAliveClient::create(asio::any_io_executor executor, KeepAliveOptions options) {
  auto core = std::make_shared<ClientCore>();
  core->id = next_client_id.fetch_add(1);
  core->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  ssl::context& ctx = *core->tls;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (options.ca_file) {
    std::error_code fec;
    if (!std::filesystem::is_regular_file(*options.ca_file, fec))
      return fail("CA bundle not found: " + options.ca_file->string());
    ctx.load_verify_file(options.ca_file->string(), ec);
    if (ec) return fail("CA bundle " + options.ca_file->string() + " cannot be loaded: " + ec.message());
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) return fail("the system's CA store cannot be loaded: " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);

  if (options.proxy && !options.proxy->empty()) {
    Result<std::string> url = normalise_proxy(*options.proxy);
    if (!url) return url.take_error();
    Result<ProxyEndpoint> endpoint = parse_proxy(*url);
    if (!endpoint) return endpoint.take_error();
    core->fixed_proxy = std::move(*endpoint);
    core->fixed_proxy_url = std::move(*url);
  }
  core->options = std::move(options);
  auto engine = std::make_shared<Engine>(std::move(executor), core);
  return KeepAliveClient(std::make_shared<Owner>(std::move(core), std::move(engine)));
}

bool KeepAliveClient::carries(std::string_view url) const {
  Result<Target> target = parse_target(url);
  if (!target) return true;  // refused by send() with its own text
  const Engine& e = *owner_->engine;
  if (e.fixed_proxy) return proxy_scheme_carried(e.fixed_proxy->scheme);
  return static_cast<bool>(e.route(*target));
}

const KeepAliveOptions& KeepAliveClient::options() const { return owner_->core->options; }

std::uint64_t KeepAliveClient::connections_opened() const {
  return owner_->core->opened.load(std::memory_order_relaxed);
}

std::size_t KeepAliveClient::idle_connections() const { return owner_->core->idle_count.load(); }

asio::awaitable<SendOutcome> KeepAliveClient::send_outcome(HttpRequest request) const {
  asio::any_io_executor self = co_await asio::this_coro::executor;
  std::shared_ptr<Engine> engine = owner_->engine_for(self);
  SendOutcome outcome;
  auto call = std::make_shared<Call>(detail::gate_of(self));
  if (Status st = engine->prepare(*call, request); !st) {
    outcome.response = st.take_error();
    co_return outcome;
  }
  asio::co_spawn(engine->strand, Engine::run(engine, call), asio::detached);
  auto [ec] = co_await detail::wait_finished(call, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The awaiting task was cancelled: the request is abandoned and its connection closed.
    asio::dispatch(engine->strand, [engine, call] { engine->abandon(*call); });
    outcome.response = fail("HTTP request failed: cancelled");
    outcome.may_have_reached_server = call->write_started.load();
    co_return outcome;
  }
  co_return std::move(call->outcome);
}

asio::awaitable<Result<HttpResponse>> KeepAliveClient::send(HttpRequest request) const {
  SendOutcome outcome = co_await send_outcome(std::move(request));
  co_return std::move(outcome.response);
}

}  // namespace quorvel::net
