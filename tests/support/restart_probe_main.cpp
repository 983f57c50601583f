// A program that runs the update's restart step, for the tests of that step (which ends its
// process). The tests copy it into an install folder under the name of the program it
// plays (quorvel-core or quorvel) and run it with:
//   QUORVEL_TEST_PROBE_STATE    folder of the records below
//   QUORVEL_TEST_PROBE_PACKAGE  the update package path
//   QUORVEL_TEST_PROBE_TARGET   the target version
//   QUORVEL_TEST_PROBE_LINGER   when set, the exit hook closes every descriptor but the
//                               standard ones, writes "lingering" and waits to be killed: a
//                               process whose descriptors are closed before it has ended
// Records: "stopped" (the orderly stop ran), "result" (status, reason and target recorded
// after a failed package), "exit_code" (the exit hook's code). Started again by the step
// (the record "first_pid" exists), it writes "restarted": its argument vector, one per
// line, then "first_process_ended=yes|no", and exits 0.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/runtime.hpp"
#include "version_updater/restart_step.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

void write_record(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << text;
  }
  fs::rename(part, path);
}

// Whether a process has ended (gone, or a zombie its parent has not reaped yet).
bool process_ended(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

runtime::Task<void> record_stop(fs::path state) {
  write_record(state / "stopped", "1");
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  const char* state_env = std::getenv("QUORVEL_TEST_PROBE_STATE");
  if (!state_env) return 2;
  const fs::path state(state_env);

  if (fs::exists(state / "first_pid")) {
    std::ifstream in(state / "first_pid");
    std::string first;
    in >> first;
    std::string text;
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    text += std::string("first_process_ended=") + (process_ended(first) ? "yes" : "no") + "\n";
    write_record(state / "restarted", text);
    return 0;
  }
  write_record(state / "first_pid", std::to_string(::getpid()));

  version_updater::RestartHooks hooks;
  hooks.orderly_stop = [state] { return record_stop(state); };
  const bool linger = std::getenv("QUORVEL_TEST_PROBE_LINGER") != nullptr;
  hooks.exit_process = [state, linger](int code) {
    write_record(state / "exit_code", std::to_string(code));
    std::fflush(nullptr);
    if (linger) {
      ::close_range(3, ~0U, 0);
      write_record(state / "lingering", std::to_string(::getpid()));
      for (;;) ::pause();
    }
    ::_exit(code);
  };
  hooks.record_result = [state](std::string_view status, std::string_view reason, std::string_view target) {
    write_record(state / "result", std::string(status) + " " + std::string(reason) + " " + std::string(target));
  };

  const char* package = std::getenv("QUORVEL_TEST_PROBE_PACKAGE");
  const char* target = std::getenv("QUORVEL_TEST_PROBE_TARGET");
  runtime::Runtime rt(2);
  std::string error = rt.block_on(version_updater::run_update_restart_step(
      target ? target : "", package ? fs::path(package) : fs::path(), hooks));
  std::printf("step returned: %s\n", error.c_str());
  return 3;
}
