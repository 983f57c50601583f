#pragma once
// A real SSH server for the remote-server tests: OpenSSH's sshd on a loopback port, with its
// own host key, configuration and users, in private mount and process namespaces (run as
// root: `unshare -m -p`). Inside them /etc is a copy (with the test users, their passwords
// and sudo rights), and /opt, /tmp, /root, /var/lib/sudo and /usr/local/bin are folders of
// the rig; systemctl, journalctl and apt-get are recording stand-ins first on the PATH
// (/usr/local/bin) and bound over the machine's own copies where it has them (systemctl is
// quorvel-systemctl-sim, which runs a started service for real), so the
// real bash, sudo, visudo, sha256sum and curl run and nothing on the machine changes. When
// the rig ends, everything that ran in it ends with it.
//
// Users: root, kSudoUser (passwordless sudo) and kPasswordSudoUser (sudo asks the
// password), all with password(); every client key of RigKey is authorised for each.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

enum class RigKey { ed25519, rsa, ed25519_passphrase };

class SshdRig {
 public:
  static constexpr const char* kSudoUser = "qvsudo";
  static constexpr const char* kPasswordSudoUser = "qvpw";
  // Where the rig's folder is seen inside the server.
  static constexpr const char* kServerRoot = "/run/quorvel-rig";

  // Why the server cannot run on this machine (not root, OpenSSH's server or unshare
  // missing), or none. Tests skip with this reason.
  static std::optional<std::string> unavailable();

  // Starts the server; throws std::runtime_error when it cannot.
  SshdRig();
  ~SshdRig();
  SshdRig(const SshdRig&) = delete;
  SshdRig& operator=(const SshdRig&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  // The client's private keys (0600 files outside the server); the passphrase of
  // ed25519_passphrase is password().
  std::filesystem::path key_file(RigKey key) const;
  std::string key_text(RigKey key) const;

  // The fingerprint of the host key in force ("SHA256:...").
  std::string host_fingerprint() const;
  // A new host key, or back to the first one; sshd reloads and listens again before this
  // returns.
  void rotate_host_key();
  void restore_host_key();

  // The rig's view of a path on the server (/opt, /etc, /tmp, /root are the rig's).
  std::filesystem::path server_path(std::string_view path) const;
  bool server_file_exists(std::string_view path) const;
  std::string read_server_file(std::string_view path) const;
  // A file's permission bits on the server.
  unsigned server_file_mode(std::string_view path) const;

  // Control files read by the stand-ins: "visudo_refuse" (visudo refuses every check),
  // "truncate_upload" (a `cat` that writes its input to a file keeps only its first KiB and
  // says nothing), "apt_loud" (the package manager writes 2 MB to each of its streams),
  // "apt_cut_connection" (the package manager cuts the SSH connection it runs under),
  // "auto_restart" (the service manager starts a service again as its Restart= asks).
  void set_flag(std::string_view name, bool on);
  // The server as a host whose systemd is not running (a container, a machine booted with
  // another init), until reset(): /run/systemd/system goes, and the systemctl stand-in
  // answers every call as systemctl does there.
  void stop_service_manager();
  // Makes a program of the server disappear (/dev/null bound over it) until reset().
  void hide_program(const std::string& path);

  // The CA the service's and the server's TLS clients trust besides the system's.
  void trust_ca(const std::filesystem::path& pem);
  // Variables of the service manager's own environment (beneath the unit's).
  void set_service_environment(const std::map<std::string, std::string>& env);
  // The loopback port the service's "--port 8765" is mapped to (the server shares the
  // machine's network).
  std::uint16_t core_port() const { return core_port_; }

  // What the stand-ins recorded: every systemctl call ("uid=N: args"), the package manager's
  // calls, the service's output (journal), sshd's log.
  std::vector<std::string> systemctl_calls() const;
  std::string package_manager_calls() const;
  std::string journal() const;
  std::string sshd_log() const;

  // Runs a command on the server as root (nsenter into its namespaces).
  ProcessResult run_on_server(const std::vector<std::string>& argv, const std::string& stdin_text = "") const;
  // The unit's state as the server's systemctl tells it ("active", "inactive", "failed").
  std::string service_state() const;

  // Back to a fresh server: the service stopped, /opt, the unit, the sudoers drop-in,
  // /tmp, the group file, the records and the flags as they were at the start, hidden
  // programs back, the first host key.
  void reset();

 private:
  void run_checked(const std::vector<std::string>& argv, const std::string& stdin_text = "") const;
  void start_server();
  void stop_server();
  void wait_until_listening() const;
  pid_t init_pid() const;

  TempDir dir_;
  std::filesystem::path root_;    // the folder bound at kServerRoot
  std::filesystem::path client_;  // the client's keys
  std::uint16_t port_ = 0;
  std::uint16_t core_port_ = 0;
  std::string password_ = "rig pass 'q\\\" $x";
  std::string host_key_ = "hostkeys/ed25519";
  std::vector<std::string> hidden_;
  std::string kept_tmp_entry_;  // the build tree's top folder in the server's /tmp, when it is there
  std::unique_ptr<ChildProcess> server_;
};

// One rig per test program, started on first use and ended when the program ends.
SshdRig& shared_sshd_rig();

}  // namespace quorvel::testing
