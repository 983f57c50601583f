#pragma once
// Runs one of our programs as a real child process, for tests.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProcessResult {
  int exit_code = -1;     // -1 when killed by a signal or timed out
  int term_signal = 0;    // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;                 // argv[1..]
  std::map<std::string, std::string> env;        // the whole environment (nothing inherited)
  bool inherit_env = false;                      // start from the test's environment instead
  std::vector<std::string> unset;                // names removed when inheriting
  std::optional<std::string> cwd;
  std::string stdin_text;
  bool keep_stdin_open = false;     // ChildProcess: the test writes the input as it goes
  bool close_stdout_early = false;  // the reader of standard output goes away at once
  std::vector<int> closed_fds;      // of 0, 1, 2: closed in the child, as a parent may start it
  std::chrono::milliseconds timeout{20000};
};

// Runs program to completion (killing it with SIGKILL at the time-out).
ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A started program that the test stops itself (for long-running programs like the core).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void send_signal(int sig);
  // Waits until stdout contains text or the time passes; returns whether it appeared.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // The same for stderr.
  bool wait_for_error_output(const std::string& text, std::chrono::milliseconds timeout);
  // With keep_stdin_open: more input, and its end.
  void write_input(const std::string& text);
  void close_input();
  // Waits for exit; kills at the time-out. Collects the remaining output.
  ProcessResult wait(std::chrono::milliseconds timeout);
  std::string out_so_far();
  std::string err_so_far();
  // The reader of standard output and standard error goes away, as `| head -n 1` does once
  // it has its line: the program's next write finds a closed pipe.
  void close_output();

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool done_ = false;
  ProcessResult result_;
};

// A loopback TCP port that nothing listened on a moment ago, for a program under test that
// takes its port as a setting: chosen outside the kernel's range for outgoing connections, so
// that none of the suite's connections takes it before the program listens.
std::uint16_t free_loopback_port();

// Path of a program built by this tree (e.g. "askpass/quorvel-askpass").
std::string built_program(const std::string& relative);

}  // namespace quorvel::testing
