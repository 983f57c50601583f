#pragma once
// An exclusive lock on "<file>.lock" beside a state file, held while the file is read and
// replaced. flock locks belong to an open file description, so one lock serialises the
// threads of this process as well as other processes. Blocking: take it on a worker thread.

#include <filesystem>

namespace quorvel::remote_provisioner {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when no lock file could be opened (a read-only folder): the change goes on
  // unlocked and its own write fails.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvel::remote_provisioner
