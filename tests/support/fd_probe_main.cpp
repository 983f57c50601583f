// quorvel-fd-probe <file>: writes the descriptors it was started with, one "<fd> <target>"
// line each, to <file> (written whole, then renamed into place), and ends. Tests start it the
// way a program of ours or a library it uses starts a program, and read what it inherited.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quorvel-fd-probe <file>\n", stderr);
    return 2;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  const int own = ::dirfd(dir);
  std::string lines;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    lines += std::string(entry->d_name) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  ::closedir(dir);

  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), out.c_str()) != 0) return 1;
  return 0;
}
