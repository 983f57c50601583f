#include "remote_provisioner/ssh_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace quorvel::remote_provisioner {
namespace {

constexpr std::size_t kMaxOutputBytes = 16u << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : spec.env) {
    if (!vars.count(name)) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const std::string& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// Reads what is there; false once the descriptor is at its end (or broken).
bool drain(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into.size() < kMaxOutputBytes) into.append(buf, std::min<std::size_t>(n, kMaxOutputBytes - into.size()));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

void ProcessControl::kill_group() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

bool ProcessControl::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

bool ProcessControl::started(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  return !killed_;
}

void ProcessControl::reaped() {
  std::lock_guard lock(mutex_);
  reaped_ = true;
}

Result<ProcessOutcome> run_process_blocking(const ProcessSpec& spec, ProcessControl& control) {
  int in_pair[2], out_pipe[2], err_pipe[2];
  // Standard input is a socket so that a write after the program has gone returns EPIPE
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return fail(errno_text(errno));
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
  ::shutdown(in_child.get(), SHUT_WR);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_child.get(), 2);
  // Nothing else of this process leaks into the program, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = build_environment(spec);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(errno_text(spawned));
  if (!control.started(pid)) ::kill(-pid, SIGKILL);  // its time was up before it began
  in_child.reset();
  out_child.reset();
  err_child.reset();

  set_nonblocking(in_parent.get());
  set_nonblocking(out_parent.get());
  set_nonblocking(err_parent.get());
  ProcessOutcome outcome;
  std::size_t written = 0;
  if (spec.stdin_data.empty()) in_parent.reset();
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = static_cast<int>(n++)] = pollfd{out_parent.get(), POLLIN, 0};
    if (err_open) fds[err_i = static_cast<int>(n++)] = pollfd{err_parent.get(), POLLIN, 0};
    if (in_parent.get() >= 0) fds[in_i = static_cast<int>(n++)] = pollfd{in_parent.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      control.kill_group();
      ::waitpid(pid, nullptr, 0);
      control.reaped();
      return fail(errno_text(err));
    }
    if (out_i >= 0 && fds[out_i].revents) out_open = drain(out_parent.get(), outcome.out);
    if (err_i >= 0 && fds[err_i].revents) err_open = drain(err_parent.get(), outcome.err);
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_parent.reset();  // the program stopped reading: the rest is dropped
      } else {
        const ssize_t w = ::send(in_parent.get(), spec.stdin_data.data() + written, spec.stdin_data.size() - written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            written == spec.stdin_data.size()) {
          in_parent.reset();  // end of input
        }
      }
    }
  }
  in_parent.reset();

  // Wait without reaping first, so the group cannot be ended after its id is free again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  control.reaped();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace quorvel::remote_provisioner
