#include "bin/core/startup/data_folder_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"

namespace quorvel::core {
namespace fs = std::filesystem;

DataFolderLock lock_data_folder(const fs::path& folder) {
  DataFolderLock out;
  out.folder = folder;
  if (auto made = files::ensure_dir(folder, files::Mode::secret); !made) {
    out.error = made.error();
    return out;
  }
  const fs::path file = folder / kDataFolderLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    out.error = err == ELOOP ? fmt::format("Failed to open {}: it is a symbolic link", file.string())
                             : fmt::format("Failed to open {}: {}", file.string(), std::strerror(err));
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.error = fmt::format("Failed to open {}: not a regular file", file.string());
    return out;
  }
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      out.state = DataFolderLock::busy;
    } else {
      out.error = fmt::format("Failed to lock {}: {}", file.string(), std::strerror(err));
    }
    return out;
  }
  // The descriptor stays open for the life of the process: closing it would let go.
  out.state = DataFolderLock::held;
  return out;
}

bool hold_data_folder() {
  auto folder = ipc_auth::local_data_dir();
  if (!folder) {
    log::status_err(fmt::format("❌ [Core Fatal] Cannot lock the data folder: {}", log::escape_for_log(folder.error())));
    return false;
  }
  const DataFolderLock lock = lock_data_folder(*folder);
  switch (lock.state) {
    case DataFolderLock::held:
      return true;
    case DataFolderLock::busy:
      log::status_err(fmt::format("❌ [Core Fatal] Another core is already running on this data folder ({})",
                                  log::escape_for_log(lock.folder.string())));
      return false;
    case DataFolderLock::unavailable:
      log::status_err(fmt::format("❌ [Core Fatal] Cannot lock the data folder ({}): {}",
                                  log::escape_for_log(lock.folder.string()), log::escape_for_log(lock.error)));
      return false;
  }
  return false;
}

}  // namespace quorvel::core
