#include "platform/relaunch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace quorvel::platform {

Status relaunch_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) return Error("Refusing to start a program without an absolute path");
  // Everything the helper needs is built before the fork: after it, only async-signal-safe
  // calls (the process has other threads).
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string path = program.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Error(fmt::format("Failed to start the relaunch helper: {}", std::strerror(errno)));
  if (pid > 0) return {};

  // The helper. Our descriptors first: the session bus connection among them keeps the
  // program's name while any copy is open.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (pidfd >= 0) {
    // Readable once the parent has ended.
    if (::getppid() == parent) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    ::close(pidfd);
  } else {
    // No pidfd (an old kernel): the re-parenting tells, looked at every 50 ms.
    const timespec step{0, 50'000'000};
    while (::getppid() == parent) ::nanosleep(&step, nullptr);
  }
  ::execve(path.c_str(), argv.data(), environ);
  ::_exit(127);
}

}  // namespace quorvel::platform
