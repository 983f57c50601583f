// Build step: packs the web interface's build folder into one C++ source that defines the
// program's asset table. Every file becomes a Brotli-compressed entry keyed by its path
// below the folder ("/assets/qr.js"); entries are sorted so the program can search them.
//
//   quorvel-asset-pack <build folder> <output .cpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "bin/desktop/embedded/asset_mime.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  fs::path file;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return static_cast<bool>(in) || in.eof();
}

// Text compresses well at the highest quality; images, audio and video are compressed
// already, where the highest quality costs seconds per megabyte and gains nothing.
int quality_for(std::string_view mime_type) {
  const bool packed_media = mime_type.starts_with("image/") || mime_type.starts_with("audio/") ||
                            mime_type.starts_with("video/") || mime_type.starts_with("font/woff");
  return packed_media && mime_type != "image/svg+xml" ? 4 : BROTLI_MAX_QUALITY;
}

bool compress(const std::string& data, int quality, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of arbitrary bytes.
std::string literal(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Writes through a temporary file and a rename, so a failed run leaves no half file.
bool write_atomically(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      std::cerr << "quorvel-asset-pack: cannot write " << tmp << "\n";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::cerr << "quorvel-asset-pack: cannot write " << path << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quorvel-asset-pack <build folder> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "quorvel-asset-pack: not a folder: " << root << "\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    entries.push_back({"/" + fs::relative(it->path(), root).generic_string(), it->path()});
  }
  if (ec) {
    std::cerr << "quorvel-asset-pack: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  if (entries.empty() || !std::binary_search(entries.begin(), entries.end(), Entry{"/index.html", {}},
                                             [](const Entry& a, const Entry& b) { return a.key < b.key; })) {
    std::cerr << "quorvel-asset-pack: " << root << " has no index.html\n";
    return 1;
  }

  // The compressed entries go one after another into a blob file beside the source, which
  // the assembler includes as it is: a source of byte literals would not compile at the
  // sizes that audio and video reach.
  const fs::path blob_path = fs::absolute(output).replace_extension(".bin");
  std::string blob;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  std::size_t raw_total = 0;
  for (const auto& entry : entries) {
    std::string data, packed;
    if (!read_file(entry.file, data)) {
      std::cerr << "quorvel-asset-pack: cannot read " << entry.file << "\n";
      return 1;
    }
    if (!compress(data, quality_for(quorvel::desktop::asset_mime_type(entry.key)), packed)) {
      std::cerr << "quorvel-asset-pack: cannot compress " << entry.file << "\n";
      return 1;
    }
    raw_total += data.size();
    spans.emplace_back(blob.size(), packed.size());
    blob += packed;
  }

  // A digest of the blob in the code itself: compiler caches hash the source, not the file
  // that the assembler pulls in, and must see a changed blob as a changed source.
  std::uint64_t digest = 14695981039346656037ull;
  for (const unsigned char c : blob) digest = (digest ^ c) * 1099511628211ull;

  std::ostringstream src;
  src << "// Generated by quorvel-asset-pack from the web interface build. Do not edit.\n"
         "#include \"bin/desktop/embedded/asset_table.hpp\"\n\n"
         "[[maybe_unused]] static constexpr unsigned long long quorvel_interface_digest = "
      << digest << "ull;\n\n"
         "__asm__(\".section .rodata.quorvel_interface,\\\"a\\\",@progbits\\n\"\n"
         "        \".balign 16\\n\"\n"
         "        \".globl quorvel_interface_blob\\n\"\n"
         "        \".hidden quorvel_interface_blob\\n\"\n"
         "        \"quorvel_interface_blob:\\n\"\n"
         "        \".incbin \" "
      << literal(literal(blob_path.string())) << " \"\\n\"\n"
      << "        \".byte 0\\n\"\n"
         "        \".previous\\n\");\n\n"
         "extern \"C\" const unsigned char quorvel_interface_blob[];\n\n"
         "namespace quorvel::desktop {\n\n"
         "const AssetTable& embedded_asset_table() {\n"
         "  static const EmbeddedAsset assets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "      {" << literal(entries[i].key) << ", "
        << literal(quorvel::desktop::asset_mime_type(entries[i].key)) << ", {quorvel_interface_blob + "
        << spans[i].first << ", " << spans[i].second << "}},\n";
  }
  src << "  };\n"
         "  static const AssetTable table{assets};\n"
         "  return table;\n"
         "}\n\n}  // namespace quorvel::desktop\n";

  if (!write_atomically(blob_path, blob) || !write_atomically(output, src.str())) return 1;
  std::cout << "quorvel-asset-pack: " << entries.size() << " files, " << raw_total << " bytes, "
            << blob.size() << " compressed\n";
  return 0;
}
