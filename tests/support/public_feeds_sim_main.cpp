// quorvel-feeds-sim: the loopback stand-in for the on-chain analyzer's public data services as
// a program for local trials. It prints the settings that point the core at it and the token
// of its control routes (--help lists them), then runs until interrupted (Ctrl+C or SIGTERM).

#include <iostream>
#include <string>
#include <string_view>

#include "base/process_limits.hpp"
#include "base/standard_descriptors.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/sim_program.hpp"

namespace {

const char* kUsage =
    "usage: quorvel-feeds-sim [options]\n"
    "  --plain             http instead of https\n"
    "  --control-token T   token of the control routes (default: a fresh one, printed)\n";

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::files::open_missing_standard_descriptors()) return 1;
  quorvel::base::raise_open_file_limit();
  bool tls = true;
  std::string control_token;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--plain") {
      tls = false;
    } else if (arg == "--control-token") {
      quorvel::testing::take_text_option(i, argc, argv, arg, control_token, kUsage);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n" << quorvel::testing::kPublicFeedsControlHelp;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  const sigset_t stop = quorvel::testing::block_stop_signals();
  const bool demo_control_token = control_token.empty();
  quorvel::testing::PublicFeedsSim feeds(tls, control_token);
  std::cout << "quorvel-feeds-sim running\n"
            << "  address:        " << feeds.base_url() << "\n"
            << "  CA file:        " << feeds.ca_file().string() << "\n";
  // A given token is the caller's and is not echoed.
  if (demo_control_token) std::cout << "  control token:  " << feeds.control_token() << "\n";
  std::cout << "Point quorvel at it with:\n";
  for (const auto& [name, value] : feeds.client_environment()) std::cout << "  export " << name << "=" << value << "\n";
  std::cout << "Ctrl+C stops it." << std::endl;
  quorvel::testing::wait_for_stop(stop);
  return 0;
}
