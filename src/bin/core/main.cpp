// quorvel-core: the trading core. main builds the asynchronous runtime and runs the
// start-up body on it; run_core reads the command line itself and ends the process.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/standard_descriptors.hpp"
#include "base/process_limits.hpp"
#include "bin/core/startup/run_core.hpp"
#include "runtime/runtime.hpp"

namespace {

// An unrecoverable fault of the program itself: nothing of the core can go on.
[[noreturn]] void program_fault(const std::string& message) {
  std::fputs((quorvel::log::escape_for_log(message) + "\n").c_str(), stderr);
  quorvel::core::exit_process(101);
}

}  // namespace

int main() {
  // Before anything opens a file: a closed standard error would otherwise lend its number
  // to the runtime's first descriptor and the log lines would land there.
  if (!quorvel::files::open_missing_standard_descriptors()) std::_Exit(101);
  quorvel::core::ignore_broken_pipe();
  quorvel::base::raise_open_file_limit();
  quorvel::base::limit_malloc_arenas();
  std::unique_ptr<quorvel::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<quorvel::runtime::Runtime>();
  } catch (const std::exception& e) {
    program_fault(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  try {
    runtime->block_on(quorvel::core::run_core());
  } catch (const std::exception& e) {
    program_fault(fmt::format("quorvel-core stopped on an unexpected error: {}", e.what()));
  }
  // run_core ends the process itself; returning means it was cut short.
  program_fault("quorvel-core: the start-up body ended without stopping the process");
}
