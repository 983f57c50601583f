#pragma once
// Every program calls open_missing_standard_descriptors first thing in main. A program
// started with standard input, output or error closed would otherwise hand that number to
// the next file it opens (the event loop's wake-up descriptor, a state file, a key file),
// and its log lines or answer would then be written into that file. Header-only, so the
// password prompt program uses it without the library.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::files {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Going up from 0, the
// lowest free number is the one that is opened. False when /dev/null cannot be opened: the
// program must then stop without writing anything.
inline bool open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      // Not expected (the lower ones are open), but never leave the number closed.
      const bool placed = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!placed) return false;
    }
  }
  return true;
}

}  // namespace quorvel::files
