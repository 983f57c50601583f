#pragma once
// Loading the core's kept state files (paper account, trade guard caches). A file that
// exists but cannot be read is never silently replaced: it is moved aside as
// "<name>.corrupt-<UTC time>" with a warning, so the user can recover it, and the caller
// starts fresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace quorvel::records {

// The file's text; none when it does not exist. An error: it exists but could not be read.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

// Moves an unreadable state file aside and logs a warning under `target` naming the cause.
// Gives an error when the file could not be moved: the caller must not write over it then.
Status set_aside_unreadable_state_file(const std::filesystem::path& path, std::string_view target,
                                       std::string_view tag, std::string_view cause);

// Reads and parses a state file:
//   value with a record - the file read;
//   value without one   - no file, or an unreadable file that is now moved aside;
//   error               - an unreadable file that could not be moved aside (keep it: do not
//                         save over it).
template <class T, class Parse>
Result<std::optional<T>> load_state_file(const std::filesystem::path& path, Parse&& parse,
                                         std::string_view target, std::string_view tag) {
  auto text = read_state_file(path);
  std::string cause;
  if (text.ok()) {
    if (!text->has_value()) return std::optional<T>();
    auto parsed = parse(std::string_view(**text));
    if (parsed.ok()) return std::optional<T>(std::move(*parsed));
    cause = parsed.error();
  } else {
    cause = text.error();
  }
  if (auto moved = set_aside_unreadable_state_file(path, target, tag, cause); !moved.ok())
    return moved.take_error();
  return std::optional<T>();
}

}  // namespace quorvel::records
