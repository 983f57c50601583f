#include "ipc_auth/folders.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/folders.hpp"

namespace quorvel::ipc_auth {
namespace fs = std::filesystem;

namespace {

// Copies the regular files (not links, not sub-folders) of the older folder; a failed copy
// is skipped, a failure to list ends the copy, and the older files stay in place.
void copy_legacy_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path src = it->path();
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(src, sec))) continue;
    auto bytes = files::read_all(src);
    if (!bytes) continue;
    (void)files::write_atomic(to / src.filename(), *bytes, files::Mode::secret);
  }
}

}  // namespace

Result<fs::path> local_data_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("Failed to resolve local data directory");
  return *base / kLocalDataFolder;
}

Result<fs::path> config_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("Failed to resolve local data directory");
  fs::path dir = *base / kLocalDataFolder / kConfigFolder;
  if (auto made = files::ensure_dir(dir, files::Mode::secret); !made)
    return fail(fmt::format("Failed to create config dir: {}", made.error()));
  return dir;
}

Result<fs::path> storage_dir_at(const fs::path& local_app_data,
                                const std::optional<fs::path>& program_dir) {
  const fs::path dir = local_app_data / kLocalDataFolder / kStorageFolder;
  std::error_code ec;
  if (!fs::exists(dir, ec) && program_dir) {
    const fs::path legacy = *program_dir / kStorageFolder;
    if (fs::is_directory(legacy, ec)) {
      if (auto made = files::ensure_dir(dir, files::Mode::secret); !made)
        return fail(fmt::format("Failed to create new storage directory for migration: {}",
                                made.error()));
      copy_legacy_files(legacy, dir);
    }
  }
  if (auto made = files::ensure_dir(dir, files::Mode::secret); !made)
    return fail(fmt::format("Failed to create storage directory: {}", made.error()));
  return dir;
}

Result<fs::path> storage_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("Failed to get local data directory");
  return storage_dir_at(*base, platform::program_dir());
}

Result<fs::path> storage_file_path(std::string_view name) {
  auto dir = storage_dir();
  if (!dir) return dir.take_error();
  return *dir / fs::path(std::string(name));
}

std::vector<fs::path> remove_leftover_temp_files() {
  std::vector<fs::path> removed;
  auto base = platform::local_app_data_dir();
  if (!base) return removed;
  const fs::path root = *base / kLocalDataFolder;
  for (const fs::path& dir : {root, root / kConfigFolder, root / kStorageFolder}) {
    for (auto& path : files::remove_stale_temp_files(dir)) {
      log::info("quorvel_lib::ipc_auth", "🧹 Removed a leftover temporary file: {}",
                log::escape_for_log(path.string()));
      removed.push_back(std::move(path));
    }
  }
  return removed;
}

Status write_secret_file(const fs::path& path, std::string_view text) {
  auto written = files::write_atomic(path, text, files::Mode::secret);
  // write_atomic names a failed write itself; a folder that cannot be made gets the same
  // context so callers see one form.
  if (!written && !written.error().starts_with("Failed to write "))
    return fail(fmt::format("Failed to write {}: {}", path.string(), written.error()));
  return written;
}

}  // namespace quorvel::ipc_auth
