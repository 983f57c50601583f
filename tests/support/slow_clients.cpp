#include "support/slow_clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::testing {

SlowClients::SlowClients(std::uint16_t port, std::size_t count, std::string opening)
    : port_(port), opening_(std::move(opening)), fds_(count, -1), seen_(count, false) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char byte = 's';
    (void)::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SlowClients::trickle() {
  ++trickles_asked_;
  const char byte = 't';
  (void)::write(wake_[1], &byte, 1);
}

bool SlowClients::connect_client(std::size_t i) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening_.size())) {
    ::close(fd);
    return false;
  }
  fds_[i] = fd;
  if (!seen_[i]) {
    seen_[i] = true;
    ++ever_connected_;
  }
  return true;
}

void SlowClients::run() {
  std::size_t trickled = 0;
  std::vector<pollfd> polled;
  while (!stop_) {
    bool all_connected = true;
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (fds_[i] < 0 && !connect_client(i)) all_connected = false;

    if (trickled < trickles_asked_) {
      trickled = trickles_asked_;
      for (int fd : fds_)
        if (fd >= 0) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
    }

    polled.clear();
    polled.push_back(pollfd{wake_[0], POLLIN, 0});
    for (int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
    // A connect the server's backlog refused is tried again soon; otherwise only the
    // server's cuts and the test's requests wake the thread.
    if (::poll(polled.data(), polled.size(), all_connected ? -1 : 5) < 0) continue;
    if (polled[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0 || polled[i + 1].revents == 0) continue;
      // Whatever the server sends or does (an answer, a close, a reset), the client is cut:
      // it connects again at once.
      ::close(fds_[i]);
      fds_[i] = -1;
      ++cuts_;
    }
  }
}

}  // namespace quorvel::testing
