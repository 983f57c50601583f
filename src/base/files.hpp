#pragma once
// Every file write of the system goes through write_atomic: a temporary file in the same
// folder, fsync, rename over the target. A reader never sees half a file and a crash never
// leaves a torn one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::files {

enum class Mode {
  normal,  // 0644 file; missing folders are created 0755
  secret,  // 0600 file; missing folders are created 0700 and the target folder is set 0700
  // 0600 file in a folder that is not ours to change (a service's install folder): folders
  // are left as they are and created as with `normal`.
  secret_file,
};

Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    Mode mode = Mode::normal);

// Appends bytes to a regular file (created with the mode's bits when missing) and fsyncs
// it: for append-only logs, whose earlier lines must never be rewritten. A last line left
// without its line feed (a crash in the middle of an append) is ended first, so the new
// bytes start a line of their own. A path that is not a regular file is an error.
Status append_durable(const std::filesystem::path& path, std::string_view bytes, Mode mode = Mode::normal);

// For the end of the process: from now on a new write_atomic waits (for ever) before it
// touches a file, and this call waits until the writes under way have finished, at most
// `limit`. True when none is left.
bool close_writes_and_wait(std::chrono::milliseconds limit);

// Creates the folder and its missing parents; with Mode::secret the folder itself ends
// up 0700 even if it existed.
Status ensure_dir(const std::filesystem::path& dir, Mode mode = Mode::normal);

// The whole content of a file. Missing files are an error; callers that treat a missing
// file as "none" check exists() first or use read_optional.
Result<std::string> read_all(const std::filesystem::path& path);

// Moves an unreadable state file aside as "<name>.corrupt-<UTC time>" so the user can
// recover it, and returns the new path.
Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

// This boot of the machine: the first 16 lower-case hex digits of the kernel's boot id;
// none where the system gives none.
const std::optional<std::string>& boot_tag();

// The temporary file write_atomic writes before renaming it over target, in the same
// folder: "<name>.tmp-<pid>-<boot tag>-<16 random lower-case hex digits>"; without a boot
// tag, "<name>.tmp-<pid>-<16 random hex digits>".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Removes from dir (not its sub-folders) the temporary files of write_atomic that no
// running writer can still rename: a crash between writing and renaming leaves one, and
// for a secret it holds key material. Only regular files named exactly as temp_path_for
// names them go: those of another boot, and those of this boot whose process has ended.
// Those of a running process of this boot (this one included) stay. A name without a boot
// tag goes when its process has ended or the file was last written before this boot
// began. Everything else stays. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir);

// "20261216T193809Z": compact UTC time for file names.
std::string utc_stamp_for_filename();

// An exclusive lock held on the file `lock_path` (created 0600 when missing) while the object
// lives, to serialise the readers and writers of a stored file. flock locks belong to an open
// file description, so one lock serialises the threads of this process as well as other
// processes. Blocking: take it on a worker thread. `held()` is false when the lock file could
// not be opened or locked (a read-only folder, a file system without flock): the change then
// goes on unlocked and its own write decides. With `follow_links` false a lock file that is a
// symbolic link is not opened.
class LockFile {
 public:
  explicit LockFile(const std::filesystem::path& lock_path, bool follow_links = true);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvel::files
