/*
 * Cuts the extension out of a path's last segment, lower-cases it and looks it up in a fixed list,
 * with application/octet-stream for a name the list does not cover.
 */
#pragma once
// Content type of an interface file, by its name's extension. Shared by the build step that
// packs the interface and by the program, so both agree.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline std::string_view asset_mime_type(std::string_view path) {
  const auto slash = path.rfind('/');
  // Only the last segment counts, so a folder's dot does not pass for an extension: "/v1.2/readme"
  // gives "readme", which has no dot.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The rows below are lower case and compared exactly, so "PNG" must become "png" first. The
  // unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"vtt", "text/vtt"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  for (const auto& k : kinds) {
    if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace quorvel::desktop
