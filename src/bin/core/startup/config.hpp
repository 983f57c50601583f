#pragma once
// The core's start-up configuration: environment variables (and the .env files loaded into
// them), then the command line, which wins, then the saved sign-in token for a missing user
// code or name. Reading it never fails: bad values become defaults or stay empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

inline constexpr std::uint16_t default_core_port = 8765;

struct CoreConfig {
  std::string mode;       // "local" or "vds" (environment values are kept as written)
  std::string device_id;  // 6 upper-case ASCII letters or digits, or empty
  std::string user_code;
  std::string user_name;
  std::string api_url;    // cloud base address, no trailing slash
  std::string language;
  std::uint16_t port = default_core_port;
  bool paper = false;
};

// The user code and name of the saved sign-in token.
struct SavedIdentity {
  std::string user_code;
  std::string user_name;

  bool operator==(const SavedIdentity&) const = default;
};
// Gives the saved identity, or none when no token is saved or it cannot be read.
using SavedIdentityLoader = std::function<std::optional<SavedIdentity>()>;

// Reads the process's environment, its command line and the saved sign-in token.
CoreConfig load_core_config();

// The same from a given argument list (the first is the program path) and token source;
// the environment is the process's own.
CoreConfig build_core_config(const std::vector<std::string>& args,
                             const SavedIdentityLoader& load_saved_identity);

// The saved sign-in token's identity; none when there is no token or it cannot be read.
// Reading may re-save a token file of the older form sealed.
std::optional<SavedIdentity> load_saved_identity();

// Keeps the ASCII letters and digits, upper-cased; the result when it has exactly 6
// characters, else the empty text.
std::string normalize_device_id(std::string_view raw);

// One or more ASCII digits after an optional single "+", from 0 to 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The process's command line, program path first.
std::vector<std::string> process_arguments();

}  // namespace quorvel::core
