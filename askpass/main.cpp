// quorvel-askpass: the password prompt that the SSH client starts (SSH_ASKPASS).
// It prints the password handed over by the desktop program on standard output, exactly,
// with no line end, and always exits 0. It writes nothing else anywhere: no standard
// error, no files, no network. Arguments (the SSH client's prompt text) are ignored.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/standard_descriptors.hpp"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// Overwrites a held secret before its memory is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void write_out(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone: no second attempt, nothing on stderr
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// No password is this long: a larger file is refused unread rather than held and printed.
constexpr off_t kMaxFileBytes = 64 * 1024;

// Only a regular file of at most kMaxFileBytes is an answer: a named pipe would wait for a
// writer forever and a device such as /dev/zero never ends, so anything else counts as not
// readable.
bool read_file(const char* path, std::string& out) {
  // Non-blocking, so opening a named pipe returns at once instead of waiting for a writer.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    ::close(fd);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A file that grows past the limit while it is read is refused as well.
    if (n < 0 || out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileBytes)) {
      ::close(fd);
      std::memset(buf, 0, sizeof buf);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  std::memset(buf, 0, sizeof buf);
  ::close(fd);
  return true;
}

}  // namespace

int main() {
  // A closed standard output would otherwise be the number the password file opens as.
  if (!quorvel::files::open_missing_standard_descriptors()) return 0;
  // A reader that has gone away makes write() fail instead of killing us: exit 0 anyway.
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* pass = std::getenv("QUORVEL_ASKPASS_PASS")) {
    std::string text(pass);
    if (valid_utf8(text)) {
      write_out(text);
      wipe(text);
      return 0;
    }
    wipe(text);
  }
  const char* path = std::getenv("QUORVEL_ASKPASS_FILE");
  if (!path) return 0;
  std::string file_path(path);
  if (!valid_utf8(file_path)) return 0;
  std::string content;
  if (read_file(file_path.c_str(), content) && valid_utf8(content)) write_out(content);
  wipe(content);
  wipe(file_path);
  return 0;
}
