#include "version_updater/restart_step.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/folders.hpp"
#include "runtime/clock.hpp"

extern char** environ;

namespace quorvel::version_updater {
namespace fs = std::filesystem;
namespace {

constexpr std::uint16_t kCorePort = 8765;
constexpr std::chrono::milliseconds kCoreProbeLimit{250};
constexpr std::chrono::milliseconds kPackagePoll{100};
constexpr std::chrono::milliseconds kExitPause{400};
// How long a restarted program waits for this process to end before it starts anyway.
constexpr int kRestartWaitMs = 60'000;

std::string trim_copy(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The running program file. A file replaced while it runs reads as "<path> (deleted)": the
// path is still where the program lives.
Result<fs::path> own_program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  std::string text = exe.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return fs::path(text);
}

// The process's own arguments after the program name.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  auto raw = files::read_all("/proc/self/cmdline");
  if (!raw) return out;
  std::string_view rest = *raw;
  bool first = true;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view arg = rest.substr(0, nul);
    if (!first) out.emplace_back(arg);
    first = false;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

fs::path product_data_dir(const fs::path& program) {
  if (auto base = platform::local_app_data_dir()) return *base / "QUORVEL";
  if (program.has_parent_path()) return program.parent_path();
  return ".";
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// A core listens on the loopback port when a connection opens within the limit.
bool core_port_open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kCorePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kCoreProbeLimit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

std::string restart_file_text(bool restart_core, std::string_view core_args, bool restart_gui) {
  return fmt::format("[Restart]\r\nRestartCore={}\r\nCoreArgs={}\r\nRestartGui={}\r\nGuiArgs=--post-update\r\n",
                     restart_core ? "1" : "0", core_args, restart_gui ? "1" : "0");
}

std::string join_blank(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// argv or envp for exec: pointers into `texts`, ended by a null pointer.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// This environment with one variable set.
std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  const std::string prefix = std::string(name) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) out.emplace_back(*e);
  out.push_back(prefix + std::string(value));
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The package must be an absolute path to a regular file, which is then made runnable by
// its owner (a download is written without execute permission).
Status prepare_package(const fs::path& package) {
  if (!package.is_absolute()) return fail("the update package path is not absolute: " + package.string());
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("the update package is not a regular file: " + package.string());
  if (::chmod(package.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

// Starts the package in a process group of its own with "/S" "/UPDATE", the install folder
// in QUORVEL_INSTALL_DIR, standard input from /dev/null and no other descriptor of ours.
Result<pid_t> start_package(const fs::path& package, const fs::path& install_dir) {
  std::vector<std::string> args{package.string(), "/S", "/UPDATE"};
  std::vector<std::string> env = environment_with("QUORVEL_INSTALL_DIR", install_dir.string());
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, package.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

// Waits for the package to end, at most `limit`; empty when it ended with 0, else what
// went wrong. A package still running at the limit is killed with its group.
runtime::Task<std::string> wait_for_package(pid_t pid, std::chrono::milliseconds limit) {
  auto clock = runtime::system_clock();
  const auto deadline = clock->monotonic() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::string();
      if (WIFEXITED(status)) co_return fmt::format("the update package ended with status {}", WEXITSTATUS(status));
      co_return fmt::format("the update package was ended by signal {}", WTERMSIG(status));
    }
    if (r < 0 && errno != EINTR) co_return fmt::format("waiting for the update package failed: {}", std::strerror(errno));
    if (clock->monotonic() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      co_return fmt::format("the update package did not end within {} ms", limit.count());
    }
    co_await clock->sleep_for(kPackagePoll);
  }
}

// Waits, in the started child, until the process that forked it has ended, at the latest
// kRestartWaitMs. `self_fd` is that process's pidfd, readable once it has ended (every thread
// gone, every descriptor closed); without one (a kernel before 5.3) the pipe's read end sees
// the last write end close, which the kernel does while it closes the old process's
// descriptors, and the child then waits until it has been handed to a new parent (after
// the old process has closed them all). Only async-signal-safe calls.
void wait_for_parent_end(int self_fd, int pipe_read, pid_t parent) {
  pollfd p{self_fd >= 0 ? self_fd : pipe_read, POLLIN, 0};
  int waited = 0;
  for (; waited < kRestartWaitMs; waited += 100) {
    const int r = ::poll(&p, 1, 100);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) break;
  }
  if (self_fd >= 0) return;
  for (; waited < kRestartWaitMs && ::getppid() == parent; waited += 10) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Starts `program` with `args` in a session of its own once this process has ended (see
// wait_for_parent_end), so the new program never meets this one's data folder lock or
// listening port. Standard input is /dev/null, output goes where ours goes, no other
// descriptor is inherited.
Status start_after_exit(const fs::path& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return fail(program.string() + ": " + std::strerror(errno));
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env = current_environment();
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env);
  const std::string path = program.string();

  // Close-on-exec, so that no program started meanwhile holds it.
  const int self_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    if (self_fd >= 0) ::close(self_fd);
    return fail(std::strerror(err));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (self_fd >= 0) ::close(self_fd);
    return fail(std::strerror(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::close(pipe_fds[1]);
    ::setsid();
    wait_for_parent_end(self_fd, pipe_fds[0], parent);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
      ::dup2(null_fd, 0);
    }
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (self_fd >= 0) ::close(self_fd);
  // pipe_fds[1] stays open for the rest of this process's life on purpose.
  return {};
}

}  // namespace

runtime::Task<std::string> run_update_package(fs::path package, fs::path install_dir,
                                              std::chrono::milliseconds limit) {
  auto started = start_package(package, install_dir);
  if (!started) co_return "Failed to launch NSIS installer: " + started.error();
  co_return co_await wait_for_package(*started, limit);
}

namespace {

void end_process(const RestartHooks& hooks, int code) {
  if (hooks.exit_process) {
    hooks.exit_process(code);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

runtime::Task<std::string> run_update_restart_step(std::string target_version, fs::path installer_path,
                                                   RestartHooks hooks) {
  log::status(fmt::format("📦 [VersionUpdater] Otomatik kurulum başlatılıyor (v{})...", target_version));

  auto program = own_program_path();
  if (!program) co_return program.error();
  const bool runs_as_core = lower_ascii(program->string()).find("quorvel-core") != std::string::npos;

  const fs::path data_dir = product_data_dir(*program);
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    fs::remove(temp_dir() / "quorvel_updater_runner.cmd", ec);
  }

  // The core starts again with its own argument vector; the restart file carries it as one
  // line, unquoted.
  std::vector<std::string> restart_args;
  std::string core_args;
  if (runs_as_core) {
    restart_args = own_arguments();
    core_args = trim_copy(join_blank(restart_args));
  } else {
    restart_args = {"--post-update"};
    const fs::path saved = data_dir / "core_last_args.txt";
    std::error_code ec;
    if (fs::exists(saved, ec)) {
      if (auto text = files::read_all(saved)) core_args = trim_copy(*text);
    }
  }
  if (core_args.empty()) core_args = "--mode local";

  const bool restart_core = runs_as_core || core_port_open();
  if (!runs_as_core) {
    // Each flag is best effort; one that fails does not stop the others.
    (void)files::write_atomic(temp_dir() / "quorvel_post_update.flag", "1");
    (void)files::write_atomic(data_dir / "quorvel_config" / "post_update.flag", "1");
    (void)files::write_atomic(data_dir / "post_update.flag", "1");
  }
  const bool restart_gui = !runs_as_core;
  (void)files::write_atomic(data_dir / "update_restart.ini", restart_file_text(restart_core, core_args, restart_gui));

  log::status(fmt::format("🚀 [VersionUpdater] NSIS kurulum paketi doğrudan başlatılıyor (/S /UPDATE): {}",
                          installer_path.string()));
  if (auto st = prepare_package(installer_path); !st)
    co_return "Failed to launch NSIS installer: " + st.error();

  if (hooks.orderly_stop) co_await hooks.orderly_stop();

  const fs::path install_dir = program->parent_path();
  const std::string package_failure = co_await run_update_package(installer_path, install_dir);

  if (package_failure.empty()) {
    log::status("🛑 [VersionUpdater] Kurulum için mevcut süreç kapatılıyor, NSIS yeni sürümü otonom başlatacak...");
  } else {
    log::status_err(fmt::format("❌ [VersionUpdater] Update package failed: {}. Starting the running version again.",
                                package_failure));
    if (hooks.record_result) hooks.record_result("failed", "install_failed", target_version);
  }

  // The package replaced the program file in place; the path is the same either way.
  const fs::path restart_path = install_dir / program->filename();
  if (auto st = start_after_exit(restart_path, restart_args); !st) {
    const std::string error = "Failed to restart the program: " + st.error();
    log::status_err("❌ [VersionUpdater] " + error);
    co_return error;
  }
  log::status(fmt::format("🔁 [VersionUpdater] {} starts again once this process has ended", restart_path.string()));

  co_await runtime::system_clock()->sleep_for(kExitPause);
  end_process(hooks, 0);
  co_return std::string();
}

}  // namespace quorvel::version_updater
