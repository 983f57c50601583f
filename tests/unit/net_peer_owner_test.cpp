// The owner of the program at the far end of a loopback connection, as the kernel's socket
// tables give it, and the HTTP client's check of it before a request goes out: a listener of
// this process (this user) is found and sent to; one of another user gets nothing.

#include "net/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/http_client.hpp"
#include "support/eventually.hpp"
#include "support/foreign_listener.hpp"
#include "support/net/script_server.hpp"
#include "net_client_support.hpp"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using testing::ForeignListener;
using testing::Loop;

// Owns one descriptor and closes it at the end of the scope. A negative fd means there is nothing
// to close, so a failed listen_on or connect_to can be held and then tested through fd. Keep one
// Socket per descriptor, since a copy would close the same number again.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The address text and port of one end of a socket.
std::pair<std::string, int> end_of(int fd, bool peer) {
  // sockaddr_storage has room for either family. The kernel writes the real one into ss_family,
  // which picks the cast below; anything other than AF_INET is read as IPv6.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return {text, ntohs(v6.sin6_port)};
}

// A listener on `address` of `family` (port chosen by the system); -1 when the machine has no
// such address.
int listen_on(int family, const char* address, bool v6_only) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &v4.sin_addr);
    len = sizeof v4;
  } else {
    // Set both ways rather than left to the system's default, and before bind, after which Linux
    // no longer lets it change. With 0, a listener on "::" takes IPv4 clients too.
    const int only = v6_only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &v6.sin6_addr);
    len = sizeof v6;
  }
  // The port is still zero from the initialiser, so bind picks a free one. Callers read it back
  // with end_of(fd, false).second.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes a blocking connection and returns its descriptor, or -1 when the connect fails. The kernel
// completes the handshake from the listen backlog, so this returns before anyone calls accept,
// which lets a test look at a connection that is still queued.
int connect_to(int family, const char* address, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &v4.sin_addr);
    len = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &v6.sin6_addr);
    len = sizeof v6;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpPeerOwner, TheListenerOfThisProcessIsFoundAsThisUsersBeforeAndAfterItAccepts) {
  struct Case {
    const char* name;
    int listen_family;
    const char* listen_address;
    bool v6_only;
    int connect_family;
    const char* connect_address;
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", true, AF_INET6, "::1"},
      // An IPv4 client on a dual-stack listener: the far end is an IPv6 socket.
      {"IPv4 on a dual-stack listener", AF_INET6, "::", false, AF_INET, "127.0.0.1"},
  };
  // A listener that cannot be opened fails its own case and the loop goes on, while a failed
  // ASSERT ends the whole test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket listener(listen_on(c.listen_family, c.listen_address, c.v6_only));
    if (listener.fd < 0) {
      ADD_FAILURE() << "cannot listen on " << c.listen_address;
      continue;
    }
    Socket client(connect_to(c.connect_family, c.connect_address, end_of(listener.fd, false).second));
    ASSERT_GE(client.fd, 0);
    const auto [peer_ip, peer_port] = end_of(client.fd, true);
    const auto [local_ip, local_port] = end_of(client.fd, false);
    // Still in the accept queue, then accepted.
    EXPECT_EQ(tcp_peer_owner(peer_ip, peer_port, local_ip, local_port), ::getuid());
    // Held in a named Socket so that the accepted connection is still open during the second
    // lookup.
    Socket accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(tcp_peer_owner(peer_ip, peer_port, local_ip, local_port), ::getuid());
  }
}

// Starts from a real, open connection and changes one part of the query in each case, so that part
// alone must account for the empty result.
TEST(TcpPeerOwner, NoneWithoutThatConnection) {
  std::uint16_t port = 0;
  Socket listener(testing::listen_loopback(8, port));
  Socket client(connect_to(AF_INET, "127.0.0.1", port));
  ASSERT_GE(client.fd, 0);
  // Read now because the last check needs the number after the client's socket is closed.
  const int local_port = end_of(client.fd, false).second;
  // The neighbouring port is port + 1, except that 65535 would give 65536, which is no port, so 1
  // is used there.
  struct Case {
    const char* name;
    std::string peer_ip;
    int peer_port;
    std::string local_ip;
    int local_port;
  } cases[] = {
      {"another peer port", "127.0.0.1", port == 65535 ? 1 : port + 1, "127.0.0.1", local_port},
      {"another peer address", "127.0.0.2", port, "127.0.0.1", local_port},
      {"families that differ", "::1", port, "127.0.0.1", local_port},
      {"no address", "", port, "127.0.0.1", local_port},
      {"not an address", "localhost", port, "127.0.0.1", local_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_peer_owner(c.peer_ip, c.peer_port, c.local_ip, c.local_port), std::nullopt);
  }
  // Once the client and the listener are closed, nothing of it is left to own.
  ::close(client.fd);
  // Cleared so that the destructor does not close the number a second time, when it might already
  // belong to another descriptor.
  client.fd = -1;
  ::close(listener.fd);
  listener.fd = -1;
  EXPECT_EQ(tcp_peer_owner("127.0.0.1", port, "127.0.0.1", local_port), std::nullopt);
}

TEST(HttpClientPeerOwner, ARequestThatRequiresItGoesOnlyToThisUsersListener) {
  // Declared first and so destroyed last: the client is gone before the Loop's destructor waits
  // for its io_context to run dry.
  Loop loop;
  HttpClient client = HttpClient::create(loop.executor()).value();
  testing::ScriptServer::Options plain;
  plain.tls = false;
  testing::ScriptServer own(plain);
  testing::ScriptedResponse answer;
  answer.body = "here";
  own.route("GET", "/api/status", answer);

  // This user's server gets the request and answers.
  HttpRequest request;
  request.url = own.base_url() + "/api/status";
  request.headers.emplace_back("X-Core-Secret", "s3cret-for-this-user-only");
  request.require_same_user_peer = true;
  Result<HttpResponse> answered = loop.run(client.send(request));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->body, "here");
  ASSERT_EQ(own.request_count(), 1u);

  // The check against this user's own server has already run by here, so it is exercised without
  // root too.
  if (!ForeignListener::can_run()) GTEST_SKIP() << "another user's listener needs root";
  struct Case {
    const char* name;
    bool require;
  } cases[] = {{"required", true}, {"not asked for (the default)", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new listener for each case, so the counts and bytes seen below come from this case's
    // request alone.
    ForeignListener foreign;
    // The copy keeps the secret header, whose presence or absence in the received bytes is what
    // tells the two cases apart.
    HttpRequest to_foreign = request;
    to_foreign.url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/api/status";
    // Bounds the case without the check, which is expected to end by this time-out as no answer
    // comes back.
    to_foreign.timeout = 1500ms;
    to_foreign.require_same_user_peer = c.require;
    SendOutcome outcome = loop.run(client.send_outcome(to_foreign));
    ASSERT_FALSE(outcome.response);
    // Waits until every accepted connection has closed, so the bytes are complete before they are
    // compared. At least one accept is expected even when the check is required: the connection is
    // made first, and the owner is looked up before the request is written.
    ASSERT_TRUE(testing::eventually([&] {
      const ForeignListener::Seen seen = foreign.seen();
      return seen.accepted >= 1 && seen.closed == seen.accepted;
    }));
    const ForeignListener::Seen seen = foreign.seen();
    if (c.require) {
      EXPECT_EQ(outcome.response.error(), "HTTP request failed: not sent: the program listening on 127.0.0.1:" +
                                              std::to_string(foreign.port()) + " belongs to another user (uid 65534)");
      EXPECT_TRUE(is_peer_owner_refusal(outcome.response.error()));
      // A refusal comes before anything is written, so the outcome can say for certain that the
      // server did not get the request.
      EXPECT_FALSE(outcome.may_have_reached_server);
      EXPECT_EQ(seen.bytes, "");
    } else {
      // Without the check the request goes to whoever listens, secret and all.
      EXPECT_TRUE(is_timeout_error(outcome.response.error())) << outcome.response.error();
      // A time-out must not be taken for an ownership refusal, so the two kinds of error are told
      // apart here.
      EXPECT_FALSE(is_peer_owner_refusal(outcome.response.error()));
      EXPECT_NE(seen.bytes.find("X-Core-Secret: s3cret-for-this-user-only"), std::string::npos) << seen.bytes;
    }
  }
}

}  // namespace
}  // namespace quorvel::net
