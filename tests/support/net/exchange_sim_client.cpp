// The blocking test client of the exchange simulator over net::HttpClient and
// net::WebSocket, run on a runtime of its own.

#include "support/net/exchange_sim_client.hpp"


#include <algorithm>
#include <cctype>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "support/net/exchange_sim_state.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;

namespace {

// Two threads, so the strands of the client and the sockets are really exercised.
class Loop : public runtime::Runtime {
 public:
  Loop() : runtime::Runtime(2) {}
  template <class T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread until the coroutine has its result, which lets the stream and
    // client methods below be plain synchronous calls.
    return block_on(std::move(work));
  }
};

// Takes the client and the request by value, as the other helpers here do with theirs, so the
// coroutine frame owns what it uses across suspensions and no reference to a caller's local can
// dangle.
asio::awaitable<Result<net::HttpResponse>> send_request(net::HttpClient client, net::HttpRequest req) {
  co_return co_await client.send(std::move(req));
}

asio::awaitable<Result<net::WebSocket>> open_ws(asio::any_io_executor ex, std::string url,
                                               net::WebSocketOptions options) {
  co_return co_await net::WebSocket::connect(ex, std::move(url), std::move(options));
}

asio::awaitable<Result<net::WebSocketMessage>> receive_ws(net::WebSocket ws, std::chrono::milliseconds limit) {
  co_return co_await ws.receive(limit);
}

asio::awaitable<Status> send_ws(net::WebSocket ws, std::string text) {
  co_return co_await ws.send_text(std::move(text));
}

asio::awaitable<Status> ping_ws(net::WebSocket ws) { co_return co_await ws.send_ping(); }

}  // namespace

std::int64_t local_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sim_hmac(std::string_view key, std::string_view data) { return sim::hmac_sha256_hex(key, data); }

// Returns the value of the first header that matches, so a repeated header shows its first
// occurrence. The sizes are compared before std::equal, which reads as many characters from name
// as n has; a shorter name would otherwise be read past its end.
std::optional<std::string> SimReply::header(std::string_view name) const {
  auto same = [&](const std::string& n) {
    return n.size() == name.size() &&
           std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
             // std::tolower is undefined for most negative values, which a plain char can hold,
             // hence the casts.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (const auto& [n, v] : headers) {
    if (same(n)) return v;
  }
  return std::nullopt;
}

// --- Streams -----------------------------------------------------------------------------

struct SimStream::Impl {
  // Shared with the client that opened the stream, so the loop stays alive for a stream that
  // outlives its SimClient.
  std::shared_ptr<Loop> loop;
  std::optional<net::WebSocket> ws;
};

SimStream::SimStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SimStream::~SimStream() { close(); }
SimStream::SimStream(SimStream&&) noexcept = default;
SimStream& SimStream::operator=(SimStream&&) noexcept = default;

// Reads until a text or close frame turns up; other kinds, such as a pong, are passed over. The
// timeout applies to each receive, so a passed-over frame starts a fresh wait.
Result<std::string> SimStream::next(std::chrono::milliseconds timeout) {
  if (!impl_ || !impl_->ws) return fail("closed");
  for (;;) {
    auto msg = impl_->loop->run(receive_ws(*impl_->ws, timeout));
    if (!msg) {
      // Folds an error that mentions a timeout into one fixed text, so a caller can compare with
      // "timed out" exactly.
      if (msg.error().find("timed out") != std::string::npos) return fail("timed out");
      return fail(msg.error());
    }
    if (msg->kind == net::WebSocketMessage::Kind::text) return msg->data;
    if (msg->kind == net::WebSocketMessage::Kind::close) return fail("closed");
  }
}

Result<std::string> SimStream::next_containing(const std::string& needle, std::chrono::milliseconds timeout) {
  // One deadline spans the search: with 5000 ms and a first frame after 1200 ms, the next read
  // gets about 3800 ms. A timeout of 0 fails without reading. The matching frame is returned and
  // not added to skipped_.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    auto msg = next(left);
    if (!msg) return msg;
    if (msg->find(needle) != std::string::npos) return msg;
    skipped_.push_back(*msg);
  }
}

Status SimStream::send(const std::string& text) {
  if (!impl_ || !impl_->ws) return fail("closed");
  return impl_->loop->run(send_ws(*impl_->ws, text));
}

bool SimStream::pong_within(std::chrono::milliseconds timeout) {
  if (!impl_ || !impl_->ws) return false;
  if (!impl_->loop->run(ping_ws(*impl_->ws))) return false;
  // The clock starts once the ping has been sent. The first pong to arrive counts, since its
  // payload isn't compared; text frames read meanwhile go to skipped_, because next() could not
  // return them afterwards.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto msg = impl_->loop->run(receive_ws(*impl_->ws, left));
    if (!msg) return false;
    if (msg->kind == net::WebSocketMessage::Kind::pong) return true;
    if (msg->kind == net::WebSocketMessage::Kind::text) skipped_.push_back(msg->data);
    if (msg->kind == net::WebSocketMessage::Kind::close) return false;
  }
}

bool SimStream::is_open() const { return impl_ && impl_->ws && impl_->ws->is_open(); }

// Emptying ws makes a second call do nothing and makes later reads and sends answer "closed". The
// test on impl_ covers a moved-from stream, whose destructor still calls this.
void SimStream::close() {
  if (impl_ && impl_->ws) {
    impl_->ws->drop();
    impl_->ws.reset();
  }
}

// --- Client ------------------------------------------------------------------------------

struct SimClient::Impl {
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  std::optional<net::HttpClient> http;
};

SimClient::SimClient() : impl_(std::make_unique<Impl>()) {
  net::HttpClientOptions o;
  o.ca_file = TestCa::shared().ca_file();
  o.total_timeout = std::chrono::milliseconds(20000);
  auto client = net::HttpClient::create(impl_->loop->executor(), o);
  // A failed creation leaves http empty and the constructor still succeeds; request() then reports
  // the missing client as an error.
  if (client) impl_->http = std::move(client).value();
}

SimClient::~SimClient() {
  impl_->http.reset();
}

Result<SimReply> SimClient::request(const std::string& method, const std::string& url,
                                    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  if (!impl_->http) return fail("no HTTP client");
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto resp = impl_->loop->run(send_request(*impl_->http, std::move(req)));
  if (!resp) return fail(resp.error());
  SimReply out;
  out.status = resp->status;
  out.headers = resp->headers;
  out.body = resp->body;
  return out;
}

Result<SimReply> SimClient::signed_request(const std::string& method, const std::string& url_base_path,
                                           const std::string& params, const std::string& api_key,
                                           const std::string& secret, std::int64_t timestamp, int recv_window) {
  // The signature covers exactly the text placed before "&signature=", so nothing may be reordered
  // or re-encoded after signing. With params "symbol=BTCUSDT", timestamp 1700000000000 and window
  // 5000 the signed text is "symbol=BTCUSDT&timestamp=1700000000000&recvWindow=5000"; empty params
  // leave out the leading "&".
  std::string query = params;
  if (!query.empty()) query += "&";
  query += "timestamp=" + std::to_string(timestamp ? timestamp : local_now_ms()) +
           "&recvWindow=" + std::to_string(recv_window);
  std::string signature = sim::hmac_sha256_hex(secret, query);
  std::vector<std::pair<std::string, std::string>> headers{{"X-MBX-APIKEY", api_key}};
  return request(method, url_base_path + "?" + query + "&signature=" + signature, std::move(headers));
}

Result<SimStream> SimClient::connect(const std::string& url) {
  net::WebSocketOptions o;
  o.ca_file = TestCa::shared().ca_file();
  o.connect_timeout = std::chrono::milliseconds(10000);
  auto ws = impl_->loop->run(open_ws(impl_->loop->executor(), url, o));
  if (!ws) return fail(ws.error());
  auto impl = std::make_unique<SimStream::Impl>();
  impl->loop = impl_->loop;
  impl->ws = std::move(ws).value();
  return SimStream(std::move(impl));
}

}  // namespace quorvel::testing
