#include "bin/desktop/embedded/asset_table.hpp"

namespace quorvel::desktop {

const EmbeddedAsset* find_asset(std::string_view) { return nullptr; }

Result<std::string> decode_asset(const EmbeddedAsset&) {
  return fail("no embedded interface in this build");
}

}  // namespace quorvel::desktop
