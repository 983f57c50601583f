#include "bin/desktop/startup/uninstall_handback.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log.hpp"
#include "bin/uninstall/handback.hpp"

namespace quorvel::desktop {
namespace {

constexpr std::string_view kHandbackLogTarget = "quorvel::uninstall";

struct HeldFiles {
  std::mutex lock;
  std::vector<int> descriptors;  // never closed: the lock lasts as long as the process
};

HeldFiles& held() {
  static HeldFiles* files = new HeldFiles;  // outlives every exit path, _Exit included
  return *files;
}

}  // namespace

bool take_uninstall_handback(const std::vector<std::string>& args) {
  const std::string_view prefix = uninstall::kHandbackArgument;
  std::string path;
  for (const std::string& arg : args)
    if (arg.size() > prefix.size() && arg.compare(0, prefix.size(), prefix) == 0) path = arg.substr(prefix.size());
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    log::warn(kHandbackLogTarget, "The uninstaller's hand-back file cannot be opened: {}", log::escape_for_log(path));
    return false;
  }
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  int locked = -1;
  if (ours) {
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
  }
  if (!ours || locked != 0) {
    log::warn(kHandbackLogTarget, "The uninstaller's hand-back file is not this user's or is held already: {}",
              log::escape_for_log(path));
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(held().lock);
  held().descriptors.push_back(fd);
  return true;
}

void tell_uninstall_handback(std::string_view outcome) {
  std::lock_guard<std::mutex> guard(held().lock);
  for (int fd : held().descriptors) {
    if (::ftruncate(fd, 0) != 0) continue;
    const ssize_t written = ::pwrite(fd, outcome.data(), outcome.size(), 0);
    if (written != static_cast<ssize_t>(outcome.size()))
      log::warn(kHandbackLogTarget, "The uninstall's outcome could not be written for the uninstaller");
  }
}

}  // namespace quorvel::desktop
