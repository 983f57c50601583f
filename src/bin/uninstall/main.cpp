// The uninstaller installed beside the programs (lib/quorvel/uninstall). The desktop program's
// safe uninstall starts it with /PREFLIGHT_DONE (orders, positions and cores already settled)
// and /CLEAN_ALL. Started without /PREFLIGHT_DONE (from a terminal or the menu entry's
// action) it first runs that safe uninstall in the desktop program and waits for it: the
// removal goes on only once the program has handed back (handback.hpp); a cancelled or
// broken-off safe uninstall removes nothing, and the uninstaller says so.
//
// It removes the install through the system's own tool and tells the user the outcome: on
// standard error, and in a message window when a graphical session is there (it runs after
// the desktop program has ended, with no terminal). Exit status 0 only when the install is gone.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/uninstall/handback.hpp"
#include "bin/uninstall/removal.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quorvel::uninstall;

namespace {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void tell(const std::string& text, bool error) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!has_display()) return;
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "QUORVEL Uninstall");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// How the desktop program's safe uninstall ended.
struct Preflight {
  std::string outcome;      // what the program wrote: kHandedBack, kCancelled, or nothing
  int status = 0;           // the started program's wait status
  std::string start_error;  // set when it could not be started at all
};

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts the desktop program's safe uninstall and waits until the program that took it has
// ended: the one started, or the running one a second start hands it to (the one started then
// ends at once, and the file's lock is held by the running one).
Preflight run_preflight(const fs::path& desktop) {
  Preflight out;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::string pattern = (runtime_dir && *runtime_dir && ::access(runtime_dir, W_OK) == 0) ? runtime_dir : "/tmp";
  pattern += "/quorvel-uninstall-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600, this user's
  if (fd < 0) {
    out.start_error = std::string("cannot make its hand-back file: ") + std::strerror(errno);
    return out;
  }
  const std::string file(name.data());
  const std::string handback = std::string(kHandbackArgument) + file;
  const std::string preflight(kPreflightArgument);
  std::vector<char*> argv = {const_cast<char*>(desktop.c_str()), const_cast<char*>(preflight.c_str()),
                             const_cast<char*>(handback.c_str()), nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, desktop.c_str(), nullptr, nullptr, argv.data(), environ);
  if (started != 0) {
    out.start_error = "cannot start " + desktop.string() + ": " + std::strerror(started);
  } else {
    while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    // The lock is free once the program that took the file has ended (at once when none did).
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    char text[64];
    const ssize_t got = ::pread(fd, text, sizeof text, 0);
    if (got > 0) out.outcome.assign(text, static_cast<std::size_t>(got));
  }
  ::close(fd);
  ::unlink(file.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool preflight_done = false;
  bool clean_all = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/PREFLIGHT_DONE") == 0) preflight_done = true;
    if (std::strcmp(argv[i], "/CLEAN_ALL") == 0) clean_all = true;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    tell("QUORVEL uninstall: cannot find its own program folder: " + ec.message(), true);
    return 1;
  }
  const fs::path program_dir = self.parent_path();

  if (!preflight_done) {
    // Open positions and orders, and the running cores, are settled first, in the program.
    const Preflight preflight = run_preflight(program_dir / "quorvel");
    if (!preflight.start_error.empty()) {
      tell("QUORVEL uninstall: " + preflight.start_error, true);
      return 1;
    }
    if (preflight.outcome == kCancelled) {
      tell("The uninstall was cancelled. QUORVEL was not removed.", false);
      return 1;
    }
    if (preflight.outcome != kHandedBack) {
      tell("The safe uninstall ended before it was confirmed (" + status_text(preflight.status) +
               "). QUORVEL was not removed.",
           true);
      return 1;
    }
  }

  const Install install = find_install(program_dir);
  if (!install.package) {
    if (std::optional<std::string> failed = remove_prefix_install(install)) {
      tell(needs_admin_text(install, clean_all) + "\n(" + *failed + ")", true);
      return 1;
    }
    tell("QUORVEL has been removed from " + install.prefix.string() + ". Your own data folders were kept.", false);
    return 0;
  }

  Who who;
  who.root = ::geteuid() == 0;
  who.has_display = has_display();
  who.has_pkexec = ::access("/usr/bin/pkexec", X_OK) == 0;
  who.has_sudo = ::access("/usr/bin/sudo", X_OK) == 0;
  who.has_apt_get = ::access("/usr/bin/apt-get", X_OK) == 0;
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  // The system's tools with the system's own search path (dpkg looks for ldconfig there),
  // whatever the environment the desktop program was started with.
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  const RemovalPlan plan = package_removal_plan(install, who, clean_all);
  int status = 0;
  for (const Command& command : plan.attempts) {
    status = run_command(command);
    if (!package_installed(install.root, *install.package)) {
      tell("QUORVEL has been removed from this computer (package " + *install.package +
               "). Your own data folders were kept.",
           false);
      return 0;
    }
  }
  if (who.root && !plan.attempts.empty()) {
    // The rights were there: the tool itself refused (another package manager at work, a
    // broken dependency).
    tell("Removing the " + *install.package + " package failed: " + plan.attempts.front().front() +
             " ended with status " + std::to_string(status) + ". Try again when no other package manager runs.",
         true);
    return 1;
  }
  tell(needs_admin_text(install, clean_all), true);
  return 1;
}
