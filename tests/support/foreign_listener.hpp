#pragma once
// A loopback TCP listener that belongs to another user of the machine: a child process that
// drops to that uid before it opens its socket (so only a test running as root can have it),
// accepts every connection and records what reaches it. With an answer it impersonates a
// server: every request head it reads gets a 200 with that JSON body; without one it never
// answers. What a program sends to a port another user bound first is what this listener sees.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

class ForeignListener {
 public:
  // Only root can take on another uid.
  static bool can_run() { return ::geteuid() == 0; }

  // What reached the listener so far: connections accepted, connections that ended (the
  // other side closed), and every byte received on any of them, in order.
  struct Seen {
    int accepted = 0;
    int closed = 0;
    std::string bytes;
  };

  explicit ForeignListener(uid_t uid = 65534, const std::string& json_answer = "") {
    if (!json_answer.empty())
      response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(json_answer.size()) + "\r\nConnection: close\r\n\r\n" + json_answer;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      run_child(uid, fds[1], response_);  // never returns
    }
    ::close(fds[1]);
    report_ = fds[0];
    // The first record is the port, or why the child could not listen.
    while (!port_) {
      if (!read_more(true)) throw std::runtime_error("foreign listener did not start: " + failure_);
    }
  }

  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }

  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }

  Seen seen() {
    while (read_more(false)) {
    }
    return seen_;
  }

 private:
  // Records on the pipe: 'P' + port (2 bytes), 'E' + errno (4 bytes), 'A' (accepted),
  // 'C' (closed), 'D' + length (4 bytes) + the bytes.
  static void put(int out, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(out, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  [[noreturn]] static void fail_child(int out) {
    const int err = errno;
    put(out, "E", 1);
    put(out, &err, sizeof err);
    ::_exit(2);
  }

  // Only system calls from here on: the test process has other threads, and the child has
  // none of their locks.
  [[noreturn]] static void run_child(uid_t uid, int out, const std::string& response) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
        ::syscall(SYS_setuid, uid) != 0)
      fail_child(out);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail_child(out);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fail_child(out);
    const std::uint16_t port = ntohs(address.sin_port);
    put(out, "P", 1);
    put(out, &port, sizeof port);
    constexpr int kMax = 64;
    pollfd watched[kMax + 1];
    int head_end[kMax + 1] = {};  // how much of "\r\n\r\n" the connection has sent in a row
    bool answered[kMax + 1] = {};
    int count = 0;
    watched[0] = pollfd{listener, POLLIN, 0};
    for (;;) {
      if (::poll(watched, static_cast<nfds_t>(count + 1), -1) < 0) {
        if (errno == EINTR) continue;
        fail_child(out);
      }
      if ((watched[0].revents & POLLIN) && count < kMax) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          put(out, "A", 1);
          watched[++count] = pollfd{connection, POLLIN, 0};
          head_end[count] = 0;
          answered[count] = false;
        }
      }
      for (int i = 1; i <= count; ++i) {
        if (watched[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          const std::uint32_t size = static_cast<std::uint32_t>(n);
          put(out, "D", 1);
          put(out, &size, sizeof size);
          put(out, buffer, size);
          for (ssize_t k = 0; k < n && !answered[i] && !response.empty(); ++k) {
            const char c = buffer[k];
            head_end[i] = c == "\r\n\r\n"[head_end[i]] ? head_end[i] + 1 : c == '\r' ? 1 : 0;
            if (head_end[i] < 4) continue;
            answered[i] = true;
            (void)::send(watched[i].fd, response.data(), response.size(), MSG_NOSIGNAL);
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        put(out, "C", 1);
        ::close(watched[i].fd);
        head_end[i] = head_end[count];
        answered[i] = answered[count];
        watched[i] = watched[count--];
        --i;
      }
    }
  }

  // Reads what the pipe holds (waiting for something when `wait`) and takes every whole
  // record; false when nothing more came.
  bool read_more(bool wait) {
    char chunk[4096];
    const int flags = ::fcntl(report_, F_GETFL);
    ::fcntl(report_, F_SETFL, wait ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    const ssize_t n = ::read(report_, chunk, sizeof chunk);
    if (n <= 0) {
      if (n == 0 && failure_.empty()) failure_ = "the child ended";
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      if (pending_.empty()) break;
      const char kind = pending_[0];
      if (kind == 'A' || kind == 'C') {
        (kind == 'A' ? seen_.accepted : seen_.closed) += 1;
        pending_.erase(0, 1);
      } else if (kind == 'P' && pending_.size() >= 3) {
        std::memcpy(&port_, pending_.data() + 1, 2);
        pending_.erase(0, 3);
      } else if (kind == 'E' && pending_.size() >= 5) {
        int err = 0;
        std::memcpy(&err, pending_.data() + 1, sizeof err);
        failure_ = std::strerror(err);
        pending_.erase(0, 5);
      } else if (kind == 'D' && pending_.size() >= 5) {
        std::uint32_t size = 0;
        std::memcpy(&size, pending_.data() + 1, sizeof size);
        if (pending_.size() < 5 + size) break;
        seen_.bytes.append(pending_, 5, size);
        pending_.erase(0, 5 + size);
      } else {
        break;  // a record not yet whole
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;  // made before the child starts: the child allocates nothing
  std::string failure_;
  std::string pending_;
  Seen seen_;
};

}  // namespace quorvel::testing
