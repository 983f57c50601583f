#pragma once
// Loopback proxies for tests that tunnel a client's bytes to its target as real proxies do:
// an HTTP proxy that answers CONNECT (RFC 9110) and a SOCKS5 proxy (RFC 1928, with the
// user name and password login of RFC 1929). They refuse what real ones refuse: a wrong or
// missing login (407, or SOCKS5 reply 0x01/0xFF), other methods than CONNECT (405), a target
// that does not answer (502, or SOCKS5 reply 0x05). Plain sockets and threads, no TLS: the
// TLS of the tunnelled connection runs end to end through them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

class TunnelProxy {
 public:
  enum class Kind { http_connect, socks5 };
  struct Options {
    Kind kind = Kind::http_connect;
    // Required login (user, password); none: no login asked for.
    std::optional<std::pair<std::string, std::string>> login;
  };

  explicit TunnelProxy(Options options);
  ~TunnelProxy();  // closes every tunnel and joins its threads
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::uint16_t port() const;
  // "http://[user:password@]127.0.0.1:<port>", or socks5h:// for a SOCKS5 proxy.
  std::string url() const;
  // The targets asked for, in order: "host:port" as the client named them (a SOCKS5 request
  // by address gives the address).
  std::vector<std::string> targets() const;
  std::size_t tunnels_opened() const;
  std::size_t refusals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
