#include "bin/uninstall/removal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

extern char** environ;

namespace quorvel::uninstall {
namespace {

namespace fs = std::filesystem;

// Starts the command with standard input from /dev/null, standard output to `out` (-1:
// inherited) and standard error to /dev/null when `quiet`; its pid, or -1.
pid_t spawn_command(const Command& command, int out, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit status of the started process; -1 when it did not exit by itself.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command and returns what it printed on standard output (standard error is
// dropped); none when it could not be started or did not exit 0.
std::optional<std::string> output_of(const Command& command) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn_command(command, pipe_fds[1], true);
  ::close(pipe_fds[1]);
  std::string out;
  if (pid >= 0) {
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
      if (n > 0) {
        out.append(buf.data(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  ::close(pipe_fds[0]);
  if (pid < 0 || wait_exit(pid) != 0) return std::nullopt;
  return out;
}

std::string admin_dir(const fs::path& root) { return (root / "var/lib/dpkg").string(); }

void remove_if_ours(const fs::path& file, const fs::path& program_dir, std::vector<std::string>& errors) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return;
  const fs::path target = fs::read_symlink(file, ec);
  if (ec) return;
  const fs::path resolved = fs::weakly_canonical(file.parent_path() / target, ec);
  if (ec || resolved.parent_path() != program_dir) return;
  if (!fs::remove(file, ec) && ec) errors.push_back(file.string() + ": " + ec.message());
}

void remove_file(const fs::path& file, std::vector<std::string>& errors) {
  std::error_code ec;
  if (!fs::remove(file, ec) && ec) errors.push_back(file.string() + ": " + ec.message());
}

}  // namespace

std::optional<fs::path> package_root_of(const fs::path& program_dir) {
  const fs::path folder(kPackageFolder);
  fs::path rest = program_dir;
  // program_dir == <root>/usr/lib/quorvel
  for (auto it = std::make_reverse_iterator(folder.end()); it != std::make_reverse_iterator(folder.begin()); ++it) {
    if (rest.filename() != *it) return std::nullopt;
    rest = rest.parent_path();
  }
  if (rest.empty()) rest = "/";
  std::error_code ec;
  if (!fs::is_regular_file(rest / "var/lib/dpkg/status", ec)) return std::nullopt;
  return rest;
}

std::optional<std::string> package_owning(const fs::path& root, const fs::path& file) {
  // dpkg-query names the file as the package installed it: relative to its root.
  const fs::path inside = fs::path("/") / file.lexically_relative(root);
  std::optional<std::string> out =
      output_of({"/usr/bin/dpkg-query", "--admindir=" + admin_dir(root), "-S", inside.string()});
  if (!out) return std::nullopt;
  // "quorvel: /usr/lib/quorvel/quorvel" (a multi-arch name carries ":arch" before ": ").
  const std::size_t colon = out->find(": ");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string name = out->substr(0, colon);
  if (name.find(',') != std::string::npos || name.find(' ') != std::string::npos) return std::nullopt;
  return name;
}

bool package_installed(const fs::path& root, const std::string& package) {
  std::optional<std::string> status = output_of(
      {"/usr/bin/dpkg-query", "--admindir=" + admin_dir(root), "-W", "-f=${db:Status-Status}", package});
  return status && *status != "not-installed" && *status != "config-files";
}

Install find_install(const fs::path& program_dir) {
  Install install;
  install.program_dir = program_dir;
  if (std::optional<fs::path> root = package_root_of(program_dir)) {
    if (std::optional<std::string> package = package_owning(*root, program_dir / "quorvel")) {
      install.package = std::move(package);
      install.root = *root;
      return install;
    }
  }
  install.prefix = program_dir.parent_path().parent_path();
  return install;
}

RemovalPlan package_removal_plan(const Install& install, const Who& who, bool purge) {
  RemovalPlan plan;
  if (!install.package) return plan;
  const std::string& name = *install.package;
  const bool system_root = install.root == fs::path("/");
  Command tool;
  if (system_root && who.has_apt_get) {
    tool = {"/usr/bin/apt-get", purge ? "purge" : "remove", "-y", name};
  } else {
    tool = {"/usr/bin/dpkg"};
    if (!system_root) tool.push_back("--root=" + install.root.string());
    tool.push_back(purge ? "--purge" : "--remove");
    tool.push_back(name);
  }
  if (who.root) {
    plan.attempts.push_back(tool);
    return plan;
  }
  if (who.has_pkexec && who.has_display) {
    Command c = {"/usr/bin/pkexec"};
    c.insert(c.end(), tool.begin(), tool.end());
    plan.attempts.push_back(std::move(c));
  }
  if (who.has_sudo) {
    Command c = {"/usr/bin/sudo", "-n"};
    c.insert(c.end(), tool.begin(), tool.end());
    plan.attempts.push_back(std::move(c));
  }
  return plan;
}

std::string needs_admin_text(const Install& install, bool purge) {
  if (!install.package) {
    return "Removing QUORVEL from " + install.prefix.string() +
           " needs administrator rights. Run in a terminal: sudo " + (install.program_dir / "uninstall").string() +
           " /PREFLIGHT_DONE";
  }
  const std::string verb = purge ? "purge" : "remove";
  if (install.root != fs::path("/"))
    return "Removing the " + *install.package + " package needs administrator rights. Run in a terminal: sudo dpkg --root=" +
           install.root.string() + (purge ? " --purge " : " --remove ") + *install.package;
  return "Removing the " + *install.package + " package needs administrator rights. Run in a terminal: sudo apt-get " +
         verb + " " + *install.package;
}

std::optional<std::string> remove_prefix_install(const Install& install) {
  std::vector<std::string> errors;
  const fs::path& prefix = install.prefix;
  // The folder first: without write access to it nothing else is tried.
  if (::access(install.program_dir.c_str(), W_OK) != 0 || ::access(install.program_dir.parent_path().c_str(), W_OK) != 0)
    return std::string("no write access to ") + install.program_dir.string();
  remove_if_ours(prefix / "bin" / "quorvel", install.program_dir, errors);
  remove_file(prefix / "share/applications/quorvel.desktop", errors);
  for (const char* size : {"32x32", "128x128", "256x256"})
    remove_file(prefix / "share/icons/hicolor" / size / "apps/quorvel.png", errors);
  std::error_code ec;
  fs::remove_all(install.program_dir, ec);
  if (ec) errors.push_back(install.program_dir.string() + ": " + ec.message());
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
  return text;
}

int run_command(const Command& command) {
  const pid_t pid = spawn_command(command, -1, false);
  return pid < 0 ? -1 : wait_exit(pid);
}

}  // namespace quorvel::uninstall
