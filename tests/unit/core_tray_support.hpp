#pragma once
// A stand-in program for the tray's launches: an executable script that writes each argument
// it received on a line of its own, then its working folder, to <program>.args. The tray
// starts it from an argument vector like any other program, so what the file holds is what
// the launched program got.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace quorvel::testing {

inline void write_fake_program(const std::filesystem::path& program) {
  std::filesystem::create_directories(program.parent_path());
  std::ofstream out(program);
  out << "#!/bin/sh\n"
         "out=\"$0.args\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
         "printf 'cwd=%s\\n' \"$(pwd)\" >> \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
  out.close();
  ::chmod(program.c_str(), 0755);
}

// The lines the stand-in wrote (arguments, then "cwd=<folder>") once it has run; none when it
// has not run within the limit.
inline std::optional<std::vector<std::string>> wait_for_args(const std::filesystem::path& program,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::filesystem::path file = program.string() + ".args";
  if (!eventually([&] { return std::filesystem::exists(file); }, limit)) return std::nullopt;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorvel::testing
