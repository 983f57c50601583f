#pragma once
// One core per data folder. Two cores on one user's data folder (on two ports) would trade
// the same paper account with the same order ids and overwrite each other's state files,
// so the core holds an exclusive lock on a file in its data folder for its whole life.

#include <filesystem>
#include <string>

namespace quorvel::core {

inline constexpr const char* kDataFolderLockFile = "core.lock";

struct DataFolderLock {
  enum State {
    held,         // this process holds the folder until it ends
    busy,         // another process holds it
    unavailable,  // no lock could be taken (no folder, a link or no permission, no flock)
  } state = unavailable;
  std::filesystem::path folder;
  std::string error;  // unavailable: why
};

// Takes the lock on folder/core.lock (folder created 0700 when missing, the file 0600,
// never through a link), without waiting. A held lock stays held until the process ends,
// and is not passed on to programs the core starts.
DataFolderLock lock_data_folder(const std::filesystem::path& folder);

// The start-up step: locks the user's local data folder before the core touches any file.
// False when the lock is not held, whatever the reason (another core holds it, or it could
// not be taken): the fatal line is then printed on standard error and the start must stop.
// A core that went on without the lock could run beside another one on the same folder.
bool hold_data_folder();

}  // namespace quorvel::core
