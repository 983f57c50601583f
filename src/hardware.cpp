#include "hardware.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "security/crypto.hpp"

namespace quorvel::hardware {

namespace {
constexpr std::string_view kTarget = "quorvel_lib::hardware";
}

Result<std::string> read_machine_guid(const std::vector<std::filesystem::path>& candidates) {
  return platform::read_machine_guid(candidates);
}

Result<std::string> get_machine_id(const std::vector<std::filesystem::path>& candidates) {
  auto guid = read_machine_guid(candidates);
  if (!guid) return fail(fmt::format("Failed to get machine UUID: {}", guid.error()));
  std::string id = security::sha256_hex(*guid);
  log::info(kTarget, "✅ Machine ID hash created: {}...", id.substr(0, 8));
  log::info(kTarget, "   Raw UUID length: {} bytes", guid->size());
  log::info(kTarget, "   Hash length: {} chars", id.size());
  return id;
}

}  // namespace quorvel::hardware
