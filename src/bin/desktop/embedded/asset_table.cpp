/*
 * Turns a request address into a file of the built-in interface. The address is reduced to a plain
 * path and expanded into four keys, which are tried in turn by binary search in the sorted table.
 * find_asset stops at the first entry that exists and returns it still compressed; serve_asset
 * also decodes it and moves on to the next key when that fails. No decoded bytes are kept between
 * requests.
 */
#include "bin/desktop/embedded/asset_table.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace quorvel::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second digit sits at i + 2, so that index must exist: in "a%2" the test fails and "%" is
    // copied as it is. For "%2F" the digits give 2 * 16 + 15 = 47, a "/".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The request's candidate keys, in the order they are tried.
std::array<std::string, 4> candidate_keys(std::string_view request_path) {
  const std::string path = asset_request_path(request_path);
  // For "/launcher?x=1" the keys are "/launcher", "/launcher.html", "/launcher/index.html" and
  // "/index.html". The slash is put back because the table's paths start with one.
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

constexpr std::size_t decode_block = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view key) {
  const auto entries = table.entries;
  // The search yields the first entry not below the key, hence the equality test after it. It
  // relies on the byte order of the table; in an unsorted one, existing entries could be missed.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
  if (it == entries.end() || it->path != key) return nullptr;
  return &*it;
}

std::string asset_request_path(std::string_view request) {
  // A whole address: keep what follows the authority.
  if (const auto scheme = request.find("://"); scheme != std::string_view::npos) {
    const auto path_start = request.find('/', scheme + 3);
    request = path_start == std::string_view::npos ? std::string_view{} : request.substr(path_start);
  }
  // The cut comes before decoding, so an escaped "%3F" ends up as a "?" within the path instead of
  // starting a query.
  if (const auto end = request.find_first_of("?#"); end != std::string_view::npos) {
    request = request.substr(0, end);
  }
  if (!request.empty() && request.back() == '/') request.remove_suffix(1);
  std::string path = percent_decode(request);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path) {
  for (const auto& key : candidate_keys(request_path)) {
    if (const auto* asset = lookup_asset(table, key)) return asset;
  }
  return nullptr;
}

const EmbeddedAsset* find_asset(std::string_view request_path) {
  return find_asset(embedded_asset_table(), request_path);
}

Result<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("asset " + std::string(asset.path) + ": decoder could not be created");

  std::string out;
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  for (;;) {
    // Each pass adds one block and then trims what the decoder left unused: 5,000 bytes can arrive
    // as 4,096 and then 904. next_out is taken anew after the resize, since growing may move the
    // buffer.
    const std::size_t used = out.size();
    out.resize(used + decode_block);
    std::size_t available_out = decode_block;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    const auto r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                 &available_out, &next_out, nullptr);
    out.resize(used + decode_block - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) {
        return fail("asset " + std::string(asset.path) + ": data after the end of the stream");
      }
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a wish for more means the stream ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return fail("asset " + std::string(asset.path) + ": compressed data is truncated");
    }
    return fail("asset " + std::string(asset.path) + ": " +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  for (const auto& key : candidate_keys(request_path)) {
    const auto* asset = lookup_asset(table, key);
    if (!asset) continue;
    auto bytes = decode_asset(*asset);
    if (!bytes) continue;  // corrupt: counts as missing
    // Path and type remain views of the table's text; only the decoded bytes belong to the answer.
    return ServedAsset{asset->path, asset->mime_type, std::move(*bytes)};
  }
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
  return serve_asset(embedded_asset_table(), request_path);
}

}  // namespace quorvel::desktop
