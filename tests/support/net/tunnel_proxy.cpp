#include "support/net/tunnel_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {
namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly n bytes, or nothing when the peer goes first.
std::optional<std::string> read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    ssize_t got = ::recv(fd, out.data() + have, n - have, 0);
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return out;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until either side ends, then ends both.
void pipe_both_ways(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (bool going = true; going;) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2 && going; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      going = n > 0 && write_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace

struct TunnelProxy::Impl {
  Options options;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> tunnels;
  std::vector<int> open_fds;
  std::vector<std::string> targets;
  std::size_t opened = 0;
  std::size_t refused = 0;

  void track(int fd) {
    std::lock_guard lock(mu);
    open_fds.push_back(fd);
  }

  void refuse(int client, const std::string& answer) {
    write_all(client, answer);
    std::lock_guard lock(mu);
    ++refused;
  }

  void note_target(const std::string& t) {
    std::lock_guard lock(mu);
    targets.push_back(t);
  }

  void serve_http(int client) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      if (::recv(client, &c, 1, 0) != 1) return;
      head += c;
    }
    if (head.rfind("CONNECT ", 0) != 0) {
      refuse(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string authority = head.substr(8, head.find(' ', 8) - 8);
    if (options.login) {
      std::string expected =
          "Proxy-Authorization: Basic " + base64(options.login->first + ":" + options.login->second) + "\r\n";
      if (head.find(expected) == std::string::npos) {
        refuse(client,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    note_target(authority);
    std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    int target = connect_to(host, authority.substr(colon + 1));
    if (target < 0) {
      refuse(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    track(target);
    if (!write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    {
      std::lock_guard lock(mu);
      ++opened;
    }
    pipe_both_ways(client, target);
  }

  void serve_socks5(int client) {
    auto hello = read_exact(client, 2);
    if (!hello || (*hello)[0] != 5) return;
    auto methods = read_exact(client, static_cast<unsigned char>((*hello)[1]));
    if (!methods) return;
    const char wanted = options.login ? 2 : 0;
    if (methods->find(wanted) == std::string::npos) {
      refuse(client, std::string("\x05\xff", 2));
      return;
    }
    if (!write_all(client, std::string{'\x05', wanted})) return;
    if (options.login) {
      auto version = read_exact(client, 2);
      if (!version) return;
      auto user = read_exact(client, static_cast<unsigned char>((*version)[1]));
      auto plen = read_exact(client, 1);
      if (!user || !plen) return;
      auto password = read_exact(client, static_cast<unsigned char>((*plen)[0]));
      if (!password) return;
      if (*user != options.login->first || *password != options.login->second) {
        refuse(client, std::string("\x01\x01", 2));
        return;
      }
      if (!write_all(client, std::string("\x01\x00", 2))) return;
    }
    auto request = read_exact(client, 4);
    if (!request || (*request)[1] != 1) return;
    std::string host;
    switch ((*request)[3]) {
      case 1: {
        auto a = read_exact(client, 4);
        if (!a) return;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a->data(), text, sizeof text);
        host = text;
        break;
      }
      case 4: {
        auto a = read_exact(client, 16);
        if (!a) return;
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a->data(), text, sizeof text);
        host = text;
        break;
      }
      case 3: {
        auto len = read_exact(client, 1);
        if (!len) return;
        auto name = read_exact(client, static_cast<unsigned char>((*len)[0]));
        if (!name) return;
        host = *name;
        break;
      }
      default:
        return;
    }
    auto port_bytes = read_exact(client, 2);
    if (!port_bytes) return;
    const int port_number = (static_cast<unsigned char>((*port_bytes)[0]) << 8) |
                            static_cast<unsigned char>((*port_bytes)[1]);
    note_target(host + ":" + std::to_string(port_number));
    int target = connect_to(host, std::to_string(port_number));
    if (target < 0) {
      refuse(client, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    track(target);
    if (!write_all(client, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) return;
    {
      std::lock_guard lock(mu);
      ++opened;
    }
    pipe_both_ways(client, target);
  }

  void accept_loop() {
    while (!stopping) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping) return;
        continue;
      }
      track(client);
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] {
        if (options.kind == Kind::http_connect) {
          serve_http(client);
        } else {
          serve_socks5(client);
        }
        ::shutdown(client, SHUT_RDWR);
      });
    }
  }
};

TunnelProxy::TunnelProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl_->listener, 64) != 0)
    throw std::runtime_error("tunnel proxy: cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TunnelProxy::~TunnelProxy() {
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->tunnels);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->open_fds) ::close(fd);
  ::close(impl_->listener);
}

std::uint16_t TunnelProxy::port() const { return impl_->port; }

std::string TunnelProxy::url() const {
  std::string scheme = impl_->options.kind == Kind::http_connect ? "http://" : "socks5h://";
  std::string login;
  if (impl_->options.login) login = impl_->options.login->first + ":" + impl_->options.login->second + "@";
  return scheme + login + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TunnelProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::size_t TunnelProxy::tunnels_opened() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::size_t TunnelProxy::refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

}  // namespace quorvel::testing
