#include "records/state_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvel::records {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(fmt::format("Failed to read {}: {}", path.string(), ec.message()));
  if (!exists) return std::optional<std::string>();
  auto text = files::read_all(path);
  if (!text.ok()) return text.take_error();
  return std::optional<std::string>(std::move(*text));
}

Status set_aside_unreadable_state_file(const std::filesystem::path& path, std::string_view target,
                                       std::string_view tag, std::string_view cause) {
  auto moved = files::move_aside_corrupt(path);
  if (!moved.ok()) {
    log::warn(target, "⚠️ {} Unreadable state file {} kept in place ({}); {}", tag,
              log::escape_for_log(path.string()), log::escape_for_log(cause), log::escape_for_log(moved.error()));
    return moved.take_error();
  }
  log::warn(target, "⚠️ {} Unreadable state file {} moved aside to {} ({}); starting fresh", tag,
            log::escape_for_log(path.string()), log::escape_for_log(moved->string()), log::escape_for_log(cause));
  return {};
}

}  // namespace quorvel::records
