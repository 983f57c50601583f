#pragma once
// Starting the program afresh once this process has ended: the new process must not meet
// this one (a single-instance program would hand its start to the one that is exiting).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::platform {

// Starts a helper of its own session that holds none of this process's descriptors but the
// standard three, waits until this process has ended, and then runs `program` with `args`
// (argv[0] is the program's path; the arguments pass as they are, one each, blanks and
// quotes included). The caller ends the process right after. Error: why no helper started.
Status relaunch_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quorvel::platform
