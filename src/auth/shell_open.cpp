#include "auth/shell_open.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "security/text.hpp"

extern char** environ;

namespace quorvel::auth {

bool is_web_address(std::string_view target) {
  const std::string lowered = security::ascii_lower(target.substr(0, 8));
  std::size_t rest = 0;
  if (lowered.starts_with("https://")) {
    rest = 8;
  } else if (lowered.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const std::string_view after = target.substr(rest);
  const std::string_view host = after.substr(0, after.find_first_of("/?#"));
  return !host.empty() && host.front() != '@' && host.front() != ':';
}

Status open_with_shell(std::string_view target, bool /*maximized*/) {
  if (!is_web_address(target)) return Error("Only http and https addresses can be opened");
  std::string program = "xdg-open";
  std::string address(target);
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Error(fmt::format("Failed to start xdg-open: {}", std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(fmt::format("Failed to start xdg-open: {}", std::strerror(errno)));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) return Error(fmt::format("xdg-open failed with code {}", code));
  return {};
}

}  // namespace quorvel::auth
