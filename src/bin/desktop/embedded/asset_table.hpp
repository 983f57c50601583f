#pragma once
// The web interface built into the program: one Brotli-compressed entry per file of the
// front-end build, looked up by request path.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::desktop {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-abc.js", ...
  std::string_view mime_type;  // "text/html", ...
  std::span<const unsigned char> brotli;
};

// The asset a request path names, with the lookup fallbacks; null when none.
const EmbeddedAsset* find_asset(std::string_view request_path);

// The asset's bytes, Brotli-decoded.
Result<std::string> decode_asset(const EmbeddedAsset& asset);

}  // namespace quorvel::desktop
