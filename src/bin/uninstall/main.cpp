// The uninstaller installed beside the programs (lib/quorvel/uninstall). The desktop program's
// safe uninstall starts it with /PREFLIGHT_DONE (orders, positions and cores already settled)
// and /CLEAN_ALL; started without /PREFLIGHT_DONE (from a terminal or a menu) it first opens
// that safe uninstall in the desktop program, which starts it again when done.
//
// It removes the install through the system's own tool and tells the user the outcome: on
// standard error, and in a message window when a graphical session is there (it runs after
// the desktop program has ended, with no terminal). Exit status 0 only when the install is gone.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bin/uninstall/removal.hpp"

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
    const fs::path desktop = program_dir / "quorvel";
    ::execl(desktop.c_str(), desktop.c_str(), "--uninstall-preflight", static_cast<char*>(nullptr));
    tell("QUORVEL uninstall: cannot start " + desktop.string() + ": " + std::strerror(errno), true);
    return 1;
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
