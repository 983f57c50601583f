#pragma once
// The core's console texts at start-up: the banner and the identity block.

#include <string>
#include <string_view>
#include <vector>

#include "bin/core/startup/config.hpp"

namespace quorvel::core {

// Shown in the banner with a leading "v"; reported to the cloud without it.
inline constexpr std::string_view core_version = "12.1.4";

std::vector<std::string> banner_lines();

// The six lines printed once the user code and device id are settled.
std::vector<std::string> identity_block_lines(const CoreConfig& config);

void print_lines(const std::vector<std::string>& lines);

}  // namespace quorvel::core
