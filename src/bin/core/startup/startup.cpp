#include "bin/core/startup/startup.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "security/text.hpp"

namespace quorvel::core {

std::vector<std::string> banner_lines() {
  const std::string rule(60, '=');
  return {rule, fmt::format("       🤖 QUORVEL HEADLESS CORE ENGINE - v{}            ", core_version),
          rule};
}

std::vector<std::string> identity_block_lines(const CoreConfig& config) {
  const std::string device =
      config.device_id.empty() ? std::string("NONE (Awaiting Launcher Step 3)") : config.device_id;
  const std::string user = config.user_code.empty() ? std::string("UNAUTHENTICATED") : config.user_code;
  return {
      fmt::format("📍 Operating Mode   : {}", security::ascii_upper(config.mode)),
      fmt::format("🔑 Device ID        : {}", device),
      fmt::format("👤 User Code        : {}", user),
      fmt::format("🌐 Central API URL  : {}", config.api_url),
      fmt::format("🔌 Local HTTP/WS    : http://127.0.0.1:{}", config.port),
      std::string(60, '-'),
  };
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) log::status(line);
}

}  // namespace quorvel::core
