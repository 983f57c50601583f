#pragma once
// The uninstaller of an installed QUORVEL: it finds how the program folder it lives in was
// installed (a Debian package, or files laid out by `cmake --install` under a prefix) and
// removes that install through the system's own tool, or says plainly what the user must run
// when that needs administrator rights. It never touches the users' own data folders.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::uninstall {

inline constexpr std::string_view kPackageFolder = "usr/lib/quorvel";

// How the program folder came to be.
struct Install {
  std::filesystem::path program_dir;  // .../lib/quorvel
  // Set for a package install: its name, and the root its package database belongs to ("/",
  // or the root of an image installed with dpkg --root).
  std::optional<std::string> package;
  std::filesystem::path root = "/";
  // For a prefix install: the prefix (program_dir is <prefix>/lib/quorvel).
  std::filesystem::path prefix;
};

// The root whose package database would list the folder: "/" for /usr/lib/quorvel, R for
// R/usr/lib/quorvel when R holds a package database, none otherwise.
std::optional<std::filesystem::path> package_root_of(const std::filesystem::path& program_dir);

// The package that owns the file, asked of dpkg-query in that root; none when no package does.
std::optional<std::string> package_owning(const std::filesystem::path& root, const std::filesystem::path& file);

// Whether the package is still installed (dpkg-query's status) in that root.
bool package_installed(const std::filesystem::path& root, const std::string& package);

Install find_install(const std::filesystem::path& program_dir);

// One way of running the system's removal: the argument vector (program first).
using Command = std::vector<std::string>;

struct RemovalPlan {
  std::vector<Command> attempts;  // tried in order until the package is gone
};

struct Who {
  bool root = false;        // effective user id 0
  bool has_display = false;  // a graphical session to ask for the password in (pkexec)
  bool has_pkexec = false;
  bool has_sudo = false;
  bool has_apt_get = false;
};

// The removal commands for a package install, in the order they are tried: as root the
// system's own tool directly; otherwise pkexec (a graphical password prompt) and sudo without
// a prompt. `purge` also removes the package's configuration files.
RemovalPlan package_removal_plan(const Install& install, const Who& who, bool purge);

// The text shown when no attempt could remove the package.
std::string needs_admin_text(const Install& install, bool purge);

// The files of a prefix install: the program folder, bin/quorvel when it is ours, the menu
// entry and its icons. Error text when something could not be removed.
std::optional<std::string> remove_prefix_install(const Install& install);

// Runs the command with standard input from /dev/null and waits for it; its exit status
// (-1 when it could not be started).
int run_command(const Command& command);

}  // namespace quorvel::uninstall
