#pragma once
// quorvel-invoke as a process against the exchange simulator: the environment and arguments
// every such run shares, and a script run.

#include <filesystem>
#include <string>
#include <vector>

#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"

namespace quorvel::testing {

// A bare environment (no secret service, no proxy) with the simulator's addresses, `dir` as the
// working folder and dir/data as the program's data folder, then `args`. The caller adds its
// own settings and time limit.
ProcessOptions invoke_options(const ExchangeSim& sim, const std::filesystem::path& dir,
                              const std::vector<std::string>& args = {});

// Writes `text` to dir/script.txt and runs it with `options` plus "--script" and that file.
ProcessResult run_invoke_script(ProcessOptions options, const std::filesystem::path& dir, const std::string& text);

}  // namespace quorvel::testing
