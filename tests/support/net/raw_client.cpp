#include "support/net/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace quorvel::testing {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim_header_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equal_ignoring_case(n, name)) return v;
  return std::nullopt;
}

int WsFrame::close_code() const {
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string WsFrame::close_reason() const { return payload.size() > 2 ? payload.substr(2) : ""; }

RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& o) noexcept { *this = std::move(o); }

RawClient& RawClient::operator=(RawClient&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    ctx_ = std::exchange(o.ctx_, nullptr);
    ssl_ = std::exchange(o.ssl_, nullptr);
    buffer_ = std::move(o.buffer_);
    error_ = std::move(o.error_);
    handshake_ = std::move(o.handshake_);
  }
  return *this;
}

void RawClient::close() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
  buffer_.clear();
}

bool RawClient::connect(std::uint16_t port, Options options) {
  close();
  error_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  timeval tv{};
  tv.tv_sec = options.timeout.count() / 1000;
  tv.tv_usec = (options.timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    close();
    return false;
  }
  if (!options.tls) return true;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    error_ = "cannot load CA file: " + ssl_errors();
    close();
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char ip[16];
  if (::inet_pton(AF_INET, options.host.c_str(), ip) == 1 ||
      ::inet_pton(AF_INET6, options.host.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, options.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
  }
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    error_ = "TLS handshake failed: " + ssl_errors();
    if (verify != X509_V_OK) error_ += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    close();
    return false;
  }
  return true;
}

bool RawClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    long n;
    if (ssl_) {
      n = SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) {
      error_ = "send failed";
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  if (fd_ < 0) return false;
  char buf[16384];
  long n;
  if (ssl_) {
    n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
  } else {
    n = ::recv(fd_, buf, sizeof buf, 0);
  }
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::receive_some() {
  if (buffer_.empty() && !fill()) return {};
  return std::exchange(buffer_, std::string());
}

std::size_t RawClient::bytes_waiting() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return buffer_.size();
  return buffer_.size() + static_cast<std::size_t>(n);
}

bool RawClient::wait_closed() {
  if (!buffer_.empty() || fd_ < 0) return fd_ < 0;
  char buf[256];
  long n;
  errno = 0;
  if (ssl_) {
    n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return false;
    }
    int err = SSL_get_error(static_cast<SSL*>(ssl_), static_cast<int>(n));
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The server's close_notify: answer it, as a well-behaved client does.
      SSL_shutdown(static_cast<SSL*>(ssl_));
      ERR_clear_error();
      return true;
    }
    // A time-out shows as a syscall error with EAGAIN.
    return !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    buffer_.append(buf, static_cast<std::size_t>(n));
    return false;
  }
  if (n == 0) return true;
  return !(errno == EAGAIN || errno == EWOULDBLOCK);
}

bool RawClient::read_exact(std::size_t n) {
  while (buffer_.size() < n)
    if (!fill()) return false;
  return true;
}

std::optional<std::string> RawClient::read_line() {
  for (;;) {
    auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<RawResponse> RawClient::read_response(bool head_request) {
  RawResponse r;
  std::optional<std::string> line;
  // Skip interim 1xx answers other than 101.
  for (;;) {
    line = read_line();
    if (!line) return std::nullopt;
    if (line->rfind("HTTP/1.", 0) != 0 || line->size() < 12) return std::nullopt;
    r.status = std::stoi(line->substr(9, 3));
    r.reason = line->size() > 13 ? line->substr(13) : "";
    r.headers.clear();
    for (;;) {
      auto h = read_line();
      if (!h) return std::nullopt;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) return std::nullopt;
      r.headers.emplace_back(h->substr(0, colon), trim_header_value(std::string_view(*h).substr(colon + 1)));
    }
    if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
    break;
  }
  if (head_request || r.status == 101 || r.status == 204 || r.status == 304) return r;
  auto te = r.header("transfer-encoding");
  if (te && equal_ignoring_case(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      auto size_line = read_line();
      if (!size_line) return std::nullopt;
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Trailers up to the empty line.
        for (;;) {
          auto t = read_line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        return r;
      }
      if (!read_exact(size + 2)) return std::nullopt;
      r.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (auto len = r.header("content-length")) {
    std::size_t n = std::stoul(*len);
    if (!read_exact(n)) return std::nullopt;
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return r;
  }
  // Body up to the end of the stream.
  while (fill()) {
  }
  r.body = std::exchange(buffer_, std::string());
  return r;
}

std::optional<RawResponse> RawClient::get(
    const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  req += "\r\n";
  if (!send(req)) return std::nullopt;
  return read_response();
}

bool RawClient::ws_handshake(const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  req += "\r\n";
  if (!send(req)) return false;
  auto r = read_response();
  if (!r) return false;
  handshake_ = *r;
  // The accept key for the fixed request key above (RFC 6455, section 1.3).
  return r->status == 101 &&
         r->header("sec-websocket-accept") == std::optional<std::string>("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

bool RawClient::ws_send(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((n >> 8) & 0xff);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xff);
  }
  static thread_local std::mt19937 rng(12345);
  unsigned char mask[4];
  for (auto& m : mask) m = static_cast<unsigned char>(rng());
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return send(frame);
}

bool RawClient::ws_send_close(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  payload.append(reason);
  return ws_send(8, payload);
}

std::optional<WsFrame> RawClient::ws_read() {
  if (!read_exact(2)) return std::nullopt;
  auto b0 = static_cast<unsigned char>(buffer_[0]);
  auto b1 = static_cast<unsigned char>(buffer_[1]);
  std::size_t header = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) header += 2;
  if (len == 127) header += 8;
  bool masked = b1 & 0x80;
  if (masked) header += 4;
  if (!read_exact(header)) return std::nullopt;
  if (len == 126) {
    len = (std::uint64_t(static_cast<unsigned char>(buffer_[2])) << 8) |
          static_cast<unsigned char>(buffer_[3]);
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[2 + i]);
  }
  if (!read_exact(header + len)) return std::nullopt;
  WsFrame f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.payload = buffer_.substr(header, len);
  if (masked) {
    const char* mask = buffer_.data() + header - 4;
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  }
  buffer_.erase(0, header + len);
  return f;
}

}  // namespace quorvel::testing
