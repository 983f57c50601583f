#pragma once
// One run of the system's `ssh` program (or any program) with pipes: an argument vector and
// no shell, extra environment variables, standard input written from memory, both outputs
// collected. The program starts in a session and process group of its own, without a
// controlling terminal, so it can never ask on the user's terminal, and the whole group can
// be ended at once. Blocking: run it on the worker pool.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

struct ProcessSpec {
  std::string program;  // a name looked up in PATH, or a path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced; the rest inherited
  std::string stdin_data;
};

struct ProcessOutcome {
  int exit_code = -1;   // -1 when a signal ended it
  int term_signal = 0;
  std::string out;
  std::string err;
};

// Shared by the run and whoever may end it early (a time limit).
class ProcessControl {
 public:
  // Ends the program's whole process group with SIGKILL, now or as soon as it has started;
  // nothing once it has been reaped.
  void kill_group();
  bool killed() const;

  // For the run.
  bool started(pid_t pid);  // false when killed before it started (the run ends it at once)
  void reaped();

 private:
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  bool killed_ = false;
  bool reaped_ = false;
};

// Starts the program, writes stdin_data and closes its standard input, collects both
// outputs until they close, and reaps it. Errors: the system's text when it cannot be
// started (errno's message) or waited for. Outputs are kept up to 16 MiB each.
Result<ProcessOutcome> run_process_blocking(const ProcessSpec& spec, ProcessControl& control);

}  // namespace quorvel::remote_provisioner
