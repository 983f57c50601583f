#pragma once
// What the stand-ins' demo programs share: their option values, demo credentials and the wait
// for Ctrl+C or SIGTERM.

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace quorvel::testing {

// `n` letters and digits.
inline std::string random_alnum(std::mt19937_64& rng, std::size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

// The value after option `arg` (argv[i]), stepping `i` over it; a missing one prints the usage
// and ends the program with status 2.
inline void take_text_option(int& i, int argc, char** argv, std::string_view arg, std::string& out,
                             const char* usage) {
  if (i + 1 >= argc) {
    std::cerr << "missing value for " << arg << "\n" << usage;
    std::exit(2);
  }
  out = argv[++i];
}

// Blocks the stop signals; call it before a server starts its threads, then wait_for_stop. A
// shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
// sigwait, so the default disposition is taken back first.
inline sigset_t block_stop_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline void wait_for_stop(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
  std::cout << "stopping" << std::endl;
}

}  // namespace quorvel::testing
