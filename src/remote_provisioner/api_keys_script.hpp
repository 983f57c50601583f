#pragma once
// The exchange-key script: a PowerShell text the user pastes into a terminal, which asks for
// the Binance keys there and hands them, with a one-time setup token, to the local
// credential intake server. Written to the temporary folder, 0600 (it carries the token).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

// The user code as the script knows it: the credential store's name of the user
// (credential_manager::credential_file_user), upper-cased.
std::string api_script_code(std::string_view user_code);

// The script's 97 lines (Turkish when the language is "TR", English otherwise).
std::string build_api_keys_script(std::string_view code, std::string_view language, std::uint16_t port,
                                  std::string_view token, std::string_view created_local_time);

// The command: the code, a new setup token, the script written to
// <temp>/quorvel_api_setup_<CODE>.txt; its path. Errors: "userCode cannot be empty",
// "Failed to write script file: {cause}".
Result<std::filesystem::path> generate_api_keys_script(std::string_view user_code, std::string_view language,
                                                       const std::filesystem::path& temp_dir);

}  // namespace quorvel::remote_provisioner
