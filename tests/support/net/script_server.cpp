#include "support/net/script_server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "net/http_server.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return net::find_header(headers, name);
}

namespace {

// Holds the WebSocket weakly: a test may keep a peer after the server (and the io_context
// the connection lived on) is gone; its calls are then no-ops.
class Peer final : public WsPeer {
 public:
  explicit Peer(const std::shared_ptr<net::ServerWebSocket>& ws)
      : ws_(ws), target_(ws->request().target) {}

  void send_text(std::string text) override {
    if (auto ws = ws_.lock()) ws->send_text(std::move(text));
  }
  void send_ping(std::string payload) override {
    if (auto ws = ws_.lock()) ws->send_ping(std::move(payload));
  }
  void set_answer_pings(bool answer) override {
    if (auto ws = ws_.lock()) ws->set_answer_pings(answer);
  }
  void close(int code, std::string reason) override {
    if (auto ws = ws_.lock()) ws->close(code, std::move(reason));
  }
  void drop() override {
    if (auto ws = ws_.lock()) ws->drop();
  }
  bool is_open() const override {
    auto ws = ws_.lock();
    return ws && ws->is_open();
  }
  std::string target() const override { return target_; }
  std::size_t pings_received() const override {
    if (auto ws = ws_.lock()) return ws->pings_received();
    return final_pings_;
  }
  std::size_t pongs_received() const override {
    if (auto ws = ws_.lock()) return ws->pongs_received();
    return final_pongs_;
  }
  std::vector<std::string> messages_received() const override {
    std::lock_guard lock(mu_);
    return messages_;
  }

  void add_message(const std::string& m) {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
  }
  void closed(const net::ServerWebSocket& ws) {
    final_pings_ = ws.pings_received();
    final_pongs_ = ws.pongs_received();
  }

 private:
  std::weak_ptr<net::ServerWebSocket> ws_;
  std::string target_;
  std::atomic<std::size_t> final_pings_{0};
  std::atomic<std::size_t> final_pongs_{0};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

struct Route {
  std::optional<ScriptedResponse> fixed;
  RouteHandler handler;
};

RecordedRequest to_recorded(const net::ServerRequest& r) {
  RecordedRequest out;
  out.method = r.method;
  out.target = r.target;
  out.path = r.path;
  out.query = r.query;
  out.headers = r.headers;
  out.body = r.body;
  out.connection_id = r.connection_id;
  out.received_at_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return out;
}

net::ServerResponse to_response(ScriptedResponse s) {
  net::ServerResponse out;
  out.status = s.status;
  out.reason = std::move(s.reason);
  out.headers = std::move(s.headers);
  out.body = std::move(s.body);
  out.drop = s.drop_connection;
  out.close = !s.keep_alive;
  out.body_chunk = s.body_chunk;
  out.body_chunk_interval = s.body_chunk_interval;
  return out;
}

}  // namespace

struct ScriptServer::Impl {
  Options options;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::string, WsHandlers> ws_routes;
  std::map<std::string, WsHandlers> ws_trees;
  // A deque: recording never moves what was recorded (a long run's log would stall the
  // server each time a vector of it grew).
  std::deque<RecordedRequest> requests;
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
  std::unique_ptr<net::HttpServer> server;  // last member: stopped first

  void record(const net::ServerRequest& r) {
    RecordedRequest rec = to_recorded(r);
    std::lock_guard lock(mu);
    requests.push_back(std::move(rec));
  }

  ScriptedResponse answer(const RecordedRequest& rec) {
    Route route;
    bool found = false;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({rec.method, rec.path});
      if (it == routes.end()) it = routes.find({"*", rec.path});
      if (it != routes.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      ScriptedResponse not_found;
      not_found.status = 404;
      return not_found;
    }
    if (route.fixed) return *route.fixed;
    try {
      return route.handler(rec);
    } catch (const std::exception& e) {
      ScriptedResponse failed;
      failed.status = 500;
      failed.body = std::string("route handler threw: ") + e.what();
      return failed;
    }
  }

  static asio::awaitable<net::ServerResponse> handle(Impl* impl, net::ServerRequest request) {
    RecordedRequest rec = to_recorded(request);
    {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(rec);
    }
    ScriptedResponse scripted = impl->answer(rec);
    if (scripted.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(scripted.delay);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    net::ServerResponse response = to_response(std::move(scripted));
    co_return response;
  }

  std::optional<net::WebSocketHandlers> upgrade(const net::ServerRequest& request) {
    WsHandlers user;
    {
      std::lock_guard lock(mu);
      auto it = ws_routes.find(request.path);
      if (it != ws_routes.end()) {
        user = it->second;
      } else {
        const WsHandlers* tree = find_tree(request.path);
        if (!tree) return std::nullopt;
        user = *tree;
      }
    }
    record(request);
    net::WebSocketHandlers h;
    h.answer_pings = user.answer_pings;
    h.on_open = [this, user](const std::shared_ptr<net::ServerWebSocket>& ws) {
      auto peer = std::make_shared<Peer>(ws);
      {
        std::lock_guard lock(mu);
        peers[ws->connection_id()] = peer;
      }
      if (user.on_open) user.on_open(peer);
    };
    h.on_message = [this, user](const std::shared_ptr<net::ServerWebSocket>& ws,
                                const net::WsMessage& m) {
      std::shared_ptr<Peer> peer = find_peer(ws->connection_id());
      if (!peer) return;
      peer->add_message(m.data);
      if (user.on_message) user.on_message(peer, m.data);
    };
    if (user.on_control) {
      h.on_control = [this, user](const std::shared_ptr<net::ServerWebSocket>& ws, bool ping,
                                  const std::string& payload) {
        std::shared_ptr<Peer> peer = find_peer(ws->connection_id());
        if (peer) user.on_control(peer, ping, payload);
      };
    }
    h.on_close = [this, user](const std::shared_ptr<net::ServerWebSocket>& ws) {
      std::shared_ptr<Peer> peer;
      {
        std::lock_guard lock(mu);
        auto it = peers.find(ws->connection_id());
        if (it == peers.end()) return;
        peer = it->second;
        peers.erase(it);
      }
      peer->closed(*ws);
      if (user.on_close) user.on_close(peer);
    };
    return h;
  }

  // The longest tree that is the path itself or a parent of it; caller holds mu.
  const WsHandlers* find_tree(const std::string& path) const {
    const WsHandlers* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [root, handlers] : ws_trees) {
      bool under = path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                    (root.back() == '/' || path[root.size()] == '/'));
      if (under && root.size() >= best_len) {
        best = &handlers;
        best_len = root.size();
      }
    }
    return best;
  }

  std::shared_ptr<Peer> find_peer(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }
};

ScriptServer::ScriptServer() : ScriptServer(Options{}) {}

ScriptServer::ScriptServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  net::HttpServer::Options o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.threads = options.threads;
  o.read_timeout = options.idle_timeout;
  o.idle_timeout = options.idle_timeout;
  o.body_limit = options.body_limit;
  if (options.tls) {
    ServerCertificate cert = TestCa::shared().issue(options.names);
    net::TlsIdentity id;
    id.cert_pem = std::move(cert.cert_pem);
    id.key_pem = std::move(cert.key_pem);
    o.tls = std::move(id);
  }
  auto bound = net::HttpServer::bind(std::move(o));
  if (!bound) throw std::runtime_error("script server: " + bound.error());
  impl_->server = std::move(bound).value();

  Impl* impl = impl_.get();
  net::ServerHandlers handlers;
  handlers.http = [impl](net::ServerRequest request) {
    return Impl::handle(impl, std::move(request));
  };
  handlers.websocket = [impl](const net::ServerRequest& request) {
    return impl->upgrade(request);
  };
  impl_->server->start(std::move(handlers));
}

ScriptServer::~ScriptServer() {
  // Joins the server's threads before the routes and records they use go away.
  impl_->server.reset();
}

std::uint16_t ScriptServer::port() const { return impl_->server->port(); }

std::string ScriptServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port());
}

std::string ScriptServer::ws_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" +
         std::to_string(port());
}

void ScriptServer::route(std::string method, std::string path, ScriptedResponse response) {
  Route r;
  r.fixed = std::move(response);
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(r);
}

void ScriptServer::route(std::string method, std::string path, RouteHandler handler) {
  Route r;
  r.handler = std::move(handler);
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(r);
}

void ScriptServer::websocket(std::string path, WsHandlers handlers) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes[std::move(path)] = std::move(handlers);
}

void ScriptServer::websocket_tree(std::string path, WsHandlers handlers) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_trees[std::move(path)] = std::move(handlers);
}

std::vector<RecordedRequest> ScriptServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return std::vector<RecordedRequest>(impl_->requests.begin(), impl_->requests.end());
}

std::size_t ScriptServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void ScriptServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::size_t ScriptServer::connections_accepted() const {
  return impl_->server->connections_accepted();
}

std::vector<std::shared_ptr<WsPeer>> ScriptServer::ws_peers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<WsPeer>> out;
  for (const auto& [id, peer] : impl_->peers) out.push_back(peer);
  return out;
}

}  // namespace quorvel::testing
