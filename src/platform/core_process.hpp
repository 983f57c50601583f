#pragma once
// The desktop program's hold on the local core as a process: a start detached from the
// program (a session of its own, no terminal, only the descriptors it is given), a handle on
// the started process that a reused process id cannot fool (a pidfd), and the /proc searches
// that find a core by what it holds (its loopback port, its data folder's lock) and by the
// program file it runs. Nothing here ends a process by its name alone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvel::platform {

struct DetachedStart {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program's name
  // Added to this process's environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  std::filesystem::path cwd;
  // Standard output and standard error of the new process; -1: /dev/null. Standard input is
  // always /dev/null, and no other descriptor of ours is passed on.
  int output_fd = -1;
};

// How a started process ended, as its reaper saw it.
struct ProcessExit {
  std::atomic<bool> ended{false};
  std::atomic<int> wait_status{0};
  // "exit code 1", "signal 9 (Killed)"; empty while the process runs.
  std::string describe() const;
};

// A process this program started. Move-only; dropping or closing it lets go of the handle
// and leaves the process running.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(pid_t pid, int pidfd, std::shared_ptr<const ProcessExit> exit = nullptr)
      : pid_(pid), pidfd_(pidfd), exit_(std::move(exit)) {}
  ~ProcessHandle() { close(); }
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool valid() const noexcept { return pidfd_ >= 0; }
  // SIGKILL to this process only (through its pidfd); false when it had ended already or
  // the signal could not be sent.
  bool kill() const;
  // The process has ended (one that waits to be reaped counts as ended).
  bool has_ended() const;
  // What its reaper learns when it ends (shared: it outlives the handle); none for a handle
  // made without one.
  std::shared_ptr<const ProcessExit> exit_watch() const { return exit_; }
  void close();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::shared_ptr<const ProcessExit> exit_;
};

// Starts the program in a new session. A reaper thread collects its exit status when it
// ends, so no ended core stays behind as a zombie of this program. Error: the system's text.
Result<ProcessHandle> start_detached(const DetachedStart& start);

// Whether something accepts TCP connections on 127.0.0.1:port within the limit (the
// connection is closed at once). Blocks the calling thread for at most the limit.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

// The processes listening on the loopback TCP port (IPv4 or IPv6, any local address).
std::vector<pid_t> processes_listening_on(std::uint16_t port);
// The processes holding a lock (flock, POSIX or open file description) on the file.
std::vector<pid_t> processes_locking(const std::filesystem::path& file);

// Run as this program's user.
bool runs_as_this_user(pid_t pid);
// Runs one of the program files: the same file (device and inode), or, for a file that was
// replaced since the process started, the same path.
bool runs_program(pid_t pid, const std::vector<std::filesystem::path>& programs);
// The process's name as the kernel keeps it (at most 15 bytes); empty when unreadable.
std::string process_name(pid_t pid);
// The arguments it was started with (its program's name first); empty when unreadable.
std::vector<std::string> process_arguments(pid_t pid);
// The TCP ports it listens on (IPv4 or IPv6, any local address), in ascending order.
std::vector<std::uint16_t> listening_ports_of(pid_t pid);

// SIGKILL to the process (through a pidfd opened now); false when it is gone already.
bool kill_process(pid_t pid);
// The process no longer exists, or has ended and waits to be reaped.
bool process_ended(pid_t pid);

}  // namespace quorvel::platform
