// quorvel-core: the trading core. main builds the asynchronous runtime and runs the
// start-up body on it; run_core reads the command line itself and ends the process.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "bin/core/run_core.hpp"

namespace {

// An unrecoverable fault of the program itself: nothing of the core can go on.
[[noreturn]] void program_fault(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  quorvel::core::exit_process(101);
}

}  // namespace

int main() {
  namespace asio = boost::asio;
  asio::io_context runtime;
  auto keep_running = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  try {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::exception& e) {
    program_fault(fmt::format("Failed building the Runtime: {}", e.what()));
  }

  asio::co_spawn(asio::make_strand(runtime), quorvel::core::run_core(),
                 [](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     program_fault(fmt::format("quorvel-core stopped on an unexpected error: {}",
                                               e.what()));
                   }
                 });
  runtime.run();
  // run_core ends the process itself; reaching here means the runtime stopped under it.
  program_fault("quorvel-core: the runtime stopped unexpectedly");
}
