#pragma once
// The web interface built into the program: one Brotli-compressed entry per file of the
// front-end build, looked up by request path.

#include <cstddef>
#include <optional>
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

// Every file of the interface build, sorted by path (byte order); fixed when the program
// is built. The entries stay compressed: a request decodes its entry anew.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
};

// The table compiled into this program (generated from the interface build).
const AssetTable& embedded_asset_table();

// The entry stored under exactly `key` ("/index.html"); null when none.
const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view key);

// The lookup path of a request: the address's path without query and fragment, one trailing
// "/" dropped, percent-escapes decoded, the leading "/" dropped; "index.html" when empty.
// Accepts a bare path ("/launcher?x=1") or a whole address ("quorvel://localhost/a.js").
std::string asset_request_path(std::string_view request);

// The asset a request path names, with the lookup fallbacks: the path itself, then with
// ".html", then with "/index.html", then "/index.html". Null only when the table lacks
// even the main page.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path);
const EmbeddedAsset* find_asset(std::string_view request_path);

// The asset's bytes, Brotli-decoded.
Result<std::string> decode_asset(const EmbeddedAsset& asset);

// A request's answer: the entry chosen and its decoded bytes.
struct ServedAsset {
  std::string_view path;
  std::string_view mime_type;
  std::string bytes;
};

// Answers a request as the shell serves it: like find_asset, except that an entry that
// does not decode counts as missing and the next fallback is tried. Empty only when no
// candidate, the main page included, decodes.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);
std::optional<ServedAsset> serve_asset(std::string_view request_path);

}  // namespace quorvel::desktop
