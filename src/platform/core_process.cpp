#include "platform/core_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool signal_pidfd(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A process's /proc file can be opened and then fail its read, when the process ends in
// between (ESRCH); the stream's buffer reports that by throwing. Such a process reads as gone.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(std::move(word));
  return out;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Every listening socket of one of /proc/net/tcp and tcp6: its inode and its port.
void listening_sockets(const char* table, std::map<std::string, std::uint16_t>& out) {
  std::istringstream in(read_small_file(table));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const auto fields = split_blanks(line);
    if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: LISTEN
    const auto colon = fields[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(fields[1].substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port > 0xFFFF || fields[9] == "0") continue;
    out[fields[9]] = static_cast<std::uint16_t>(local_port);
  }
}

std::map<std::string, std::uint16_t> all_listening_sockets() {
  std::map<std::string, std::uint16_t> sockets;
  listening_sockets("/proc/net/tcp", sockets);
  listening_sockets("/proc/net/tcp6", sockets);
  return sockets;
}

// The inodes of the sockets the process holds open.
std::vector<std::string> socket_inodes_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    out.push_back(target.substr(8, target.size() - 9));
  }
  return out;
}

}  // namespace

std::string ProcessExit::describe() const {
  if (!ended.load()) return {};
  const int status = wait_status.load();
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(std::move(other.exit_)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

bool ProcessHandle::kill() const {
  if (pidfd_ < 0 || has_ended()) return false;
  return signal_pidfd(pidfd_, SIGKILL);
}

bool ProcessHandle::has_ended() const {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ProcessHandle::close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  exit_.reset();
}

Result<ProcessHandle> start_detached(const DetachedStart& start) {
  std::vector<std::string> arg_texts;
  arg_texts.push_back(start.program.string());
  arg_texts.insert(arg_texts.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : start.env_overrides) replaced = replaced || n == name;
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [n, v] : start.env_overrides) env_texts.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (start.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, start.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, start.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!start.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, start.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  // The pidfd is taken before anything reaps the process, so it names this process.
  const int pidfd = open_pidfd(pid);
  auto exit = std::make_shared<ProcessExit>();
  std::thread([pid, exit] {
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid) exit->wait_status.store(status);
    exit->ended.store(true);
  }).detach();
  return ProcessHandle(pid, pidfd, exit);
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (ready > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return accepted;
}

std::vector<pid_t> processes_listening_on(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& [inode, on] : all_listening_sockets())
    if (on == port) inodes.insert(inode);
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  for (pid_t pid : all_processes()) {
    for (const std::string& inode : socket_inodes_of(pid)) {
      if (inodes.count(inode)) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::vector<std::uint16_t> listening_ports_of(pid_t pid) {
  const std::map<std::string, std::uint16_t> sockets = all_listening_sockets();
  std::set<std::uint16_t> ports;
  for (const std::string& inode : socket_inodes_of(pid)) {
    auto it = sockets.find(inode);
    if (it != sockets.end()) ports.insert(it->second);
  }
  return {ports.begin(), ports.end()};
}

std::vector<std::string> process_arguments(pid_t pid) {
  const std::string raw = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::vector<pid_t> processes_locking(const fs::path& file) {
  std::vector<pid_t> out;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return out;
  std::istringstream in(read_small_file("/proc/locks"));
  for (std::string line; std::getline(in, line);) {
    auto fields = split_blanks(line);
    if (fields.size() < 6 || fields[1] == "->") continue;  // a waiter, not a holder
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(fields[5].c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    const long pid = std::strtol(fields[4].c_str(), nullptr, 10);
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

bool runs_as_this_user(pid_t pid) {
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

bool runs_program(pid_t pid, const std::vector<fs::path>& programs) {
  const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
  struct stat running {};
  const bool have_file = ::stat(exe.c_str(), &running) == 0;
  std::error_code ec;
  std::string path = fs::read_symlink(exe, ec).string();
  if (ec) path.clear();
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  for (const auto& program : programs) {
    struct stat st {};
    if (have_file && ::stat(program.c_str(), &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino)
      return true;
    if (!path.empty() && program.lexically_normal().string() == path) return true;
  }
  return false;
}

std::string process_name(pid_t pid) {
  std::string name = read_small_file(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

bool kill_process(pid_t pid) {
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return false;
  const bool sent = signal_pidfd(pidfd, SIGKILL);
  ::close(pidfd);
  return sent;
}

bool process_ended(pid_t pid) {
  const std::string text = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace quorvel::platform
