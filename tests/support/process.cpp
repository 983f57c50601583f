#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace quorvel::testing {
namespace {

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : o.unset) env.erase(name);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int spawn(const std::string& program, const ProcessOptions& o, int& in_w, int& out_r, int& err_r) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : o.closed_fds) posix_spawn_file_actions_addclose(&fa, fd);
  // The program starts with the standard three only, as from a shell: whatever it holds
  // beyond them it opened itself (the descriptor tests rely on it).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  std::vector<std::string> args{program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  in_w = in[1];
  out_r = out[0];
  err_r = err[0];
  return pid;
}

void write_stdin(int fd, const std::string& text) {
  // Test inputs are small; a pipe buffer holds them.
  if (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
  }
  ::close(fd);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
  int in_w;
  pid_ = spawn(program, options, in_w, out_fd_, err_fd_);
  if (options.close_stdout_early) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  if (options.keep_stdin_open) {
    in_fd_ = in_w;
    write_input(options.stdin_text);
  } else {
    write_stdin(in_w, options.stdin_text);
  }
}

ChildProcess::~ChildProcess() {
  if (!done_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::send_signal(int sig) { ::kill(pid_, sig); }

void ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || out_fd_ < 0) return false;
    pump(50);
  }
  return true;
}

bool ChildProcess::wait_for_error_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || err_fd_ < 0) return false;
    pump(50);
  }
  return true;
}

void ChildProcess::write_input(const std::string& text) {
  // Whole lines at a time, small: a blocked write would need the child to read first. A
  // child that has ended makes the write fail instead of ending the test with SIGPIPE.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  std::size_t done = 0;
  while (in_fd_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::string ChildProcess::out_so_far() {
  pump(0);
  return out_;
}

std::string ChildProcess::err_so_far() {
  pump(0);
  return err_;
}

void ChildProcess::close_output() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (done_) return result_;
  close_input();  // waiting for the end: no more input comes
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result_.timed_out = true;
      break;
    }
    pump(20);
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(200);
  done_ = true;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  if (result_.timed_out) result_.exit_code = -1;
  result_.out = out_;
  result_.err = err_;
  return result_;
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  ChildProcess child(program, options);
  return child.wait(options.timeout);
}

std::string built_program(const std::string& relative) {
  return std::string(QUORVEL_TEST_BINARY_DIR) + "/" + relative;
}

namespace {

// The ports the kernel hands to outgoing connections and to servers that bind port 0
// (net.ipv4.ip_local_port_range). A port taken from that range and let go can be taken again
// by any of the suite's thousands of connections before the program it was chosen for listens
// on it ("Address already in use" at a core's start, now and then at -j 15).
std::pair<int, int> ephemeral_port_range() {
  static const std::pair<int, int> range = [] {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && low > 0 && high >= low) return std::pair<int, int>{low, high};
    return std::pair<int, int>{32768, 60999};
  }();
  return range;
}

// A socket bound to the loopback port (0: one the kernel chooses), the port it got; the socket
// is closed again. 0 when it could not be bound.
std::uint16_t bind_loopback_once(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int yes = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // as the programs' servers bind
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    bound = ntohs(address.sin_port);
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Chosen at random outside the kernel's range: only another test choosing the same port at
  // the same moment can take it, and the span makes that rare.
  const auto [low, high] = ephemeral_port_range();
  int first = 20000;
  int last = low - 1;
  if (last - first < 2000) {
    first = high + 1;
    last = 65535;
  }
  if (last - first >= 2000) {
    thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> span(first, last);
    for (int tries = 0; tries < 200; ++tries) {
      const auto port = static_cast<std::uint16_t>(span(pick));
      if (bind_loopback_once(port) == port) return port;
    }
  }
  return bind_loopback_once(0);
}

}  // namespace quorvel::testing
