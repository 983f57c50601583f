// quorvel-feeds-sim: the loopback stand-in for the on-chain analyzer's public data services as
// a program for local trials. It prints the settings that point the core at it, then runs
// until interrupted (Ctrl+C or SIGTERM).

#include <iostream>
#include <string_view>

#include "base/process_limits.hpp"
#include "base/standard_descriptors.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/sim_program.hpp"

namespace {

const char* kUsage =
    "usage: quorvel-feeds-sim [options]\n"
    "  --plain             http instead of https\n";

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::files::open_missing_standard_descriptors()) return 1;
  quorvel::base::raise_open_file_limit();
  bool tls = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--plain") {
      tls = false;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  const sigset_t stop = quorvel::testing::block_stop_signals();
  quorvel::testing::PublicFeedsSim feeds(tls);
  std::cout << "quorvel-feeds-sim running\n"
            << "  address:        " << feeds.base_url() << "\n"
            << "Point quorvel at it with:\n";
  for (const auto& [name, value] : feeds.client_environment()) std::cout << "  export " << name << "=" << value << "\n";
  std::cout << "Ctrl+C stops it." << std::endl;
  quorvel::testing::wait_for_stop(stop);
  return 0;
}
