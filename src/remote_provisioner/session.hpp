#pragma once
// The SSH transport of the remote-server work: one RemoteSession per run, opened with the
// system's OpenSSH client (`ssh`, with quorvel-askpass answering its password prompt) or,
// where that program is missing or cannot get in, with the built-in client on libssh.
// Scripts travel on standard input to `bash -s`, one at a time, each with a time limit on
// the program's clock; a script that outlives it is ended and reported as timed out.
//
// Host keys: the trust file (host_trust.hpp) is the one authority for both clients. Before
// OpenSSH logs in, the server's key is read and checked against it, and OpenSSH then runs
// with that key alone as known (StrictHostKeyChecking=yes), so no password or key is ever
// offered to a server whose key is not the trusted one, and a mismatch reported by OpenSSH
// ends connecting instead of falling through to the built-in client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/remote_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::remote_provisioner {

class BuiltinClient;

// What connecting and running need of the machine; the defaults are the real ones, tests
// replace them (a manual clock, a missing `ssh`).
struct RemoteTools {
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  std::string ssh_program = "ssh";
  std::function<std::optional<std::filesystem::path>()> find_askpass;  // unset: find_askpass_helper
  std::optional<std::filesystem::path> profile_dir;                    // unset: $HOME
  std::optional<std::filesystem::path> trust_file;                     // unset: known_hosts_path()
  // An end for everything done with these tools (the remote stop's bound): every time limit
  // below is cut to it, and whatever runs then is ended like a call past its own limit.
  std::optional<runtime::Clock::time_point> deadline;
};

// `limit`, cut to the tools' deadline (never below zero).
runtime::Clock::duration bounded_limit(const RemoteTools& tools, runtime::Clock::duration limit);

// The outcome of one script run. exit_code is the script's exit status; -1 when none was
// reported (the remote shell was killed, or the server sent no status).
struct RemoteScriptOutput {
  std::string out;
  std::string err;
  std::int32_t exit_code = -1;
};

class RemoteSession {
 public:
  // The OpenSSH kind: a new `ssh` process and login per script.
  struct Native {
    std::string host;
    std::string user;
    std::optional<std::string> password;
    std::optional<std::filesystem::path> askpass_path;  // only with a non-empty password
    std::optional<std::filesystem::path> key_path;
    std::uint16_t port = 22;
    std::filesystem::path known_hosts_file;  // the trusted key, for OpenSSH
  };

  RemoteSession() = default;
  RemoteSession(RemoteSession&&) noexcept;
  RemoteSession& operator=(RemoteSession&&) noexcept;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;
  // Releasing a session deletes the files connecting wrote (the temporary key file, the
  // known-hosts file); a key file named by the configuration is never touched.
  ~RemoteSession();

  static RemoteSession native(Native n, std::vector<std::filesystem::path> owned_files);
  static RemoteSession builtin(std::shared_ptr<BuiltinClient> client);

  bool is_native() const { return native_.has_value(); }
  const Native* native_kind() const { return native_ ? &*native_ : nullptr; }
  const std::shared_ptr<BuiltinClient>& builtin_client() const { return builtin_; }

 private:
  void release();
  std::optional<Native> native_;
  std::vector<std::filesystem::path> owned_files_;
  std::shared_ptr<BuiltinClient> builtin_;
};

// The remote command line of both kinds; the script travels on standard input.
inline constexpr std::string_view kRemoteCommand =
    "export PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH\"; bash -s";

// Checks the host and the user name, then connects with OpenSSH (proved by a probe script)
// or the built-in client. The error texts are the ones shown to the user.
runtime::Task<Result<RemoteSession>> connect_remote_server(records::RemoteServerConfig config,
                                                          RemoteTools tools = {});

// The built-in client alone: TCP and key exchange within 12 s, the host key checked, then
// the private key (named, or a default one of ~/.ssh) and the password.
runtime::Task<Result<std::shared_ptr<BuiltinClient>>> connect_ssh_client(records::RemoteServerConfig config,
                                                                         RemoteTools tools = {});

// The text of the first default key file of the profile's .ssh folder (id_rsa, then
// id_ed25519); none when there is none or it cannot be read.
std::optional<std::string> find_local_ssh_keys(const std::optional<std::filesystem::path>& profile_dir);

// Runs one script (CR LF made LF). Errors: "SSH komut spawn hatası: {cause}",
// "SSH komut yürütme hatası: {cause}", "SSH komutu zaman aşımına uğradı ({limit}s)", and the
// built-in client's channel errors.
runtime::Task<Result<RemoteScriptOutput>> exec_remote_script(const RemoteSession& session, std::string script,
                                                             std::uint64_t limit_seconds, RemoteTools tools = {});

// Writes `bytes` to `remote_path` on the server ("cat > '<path>'"); succeeds only when the
// remote command reports success. Errors: "SSH pipe spawn hatası: ", "SSH pipe tamamlama
// hatası: ", "Dosya yükleme hatası: " (with the server's standard error), and the built-in
// client's texts.
runtime::Task<Status> upload_remote_file(const RemoteSession& session, std::string remote_path, std::string bytes,
                                         RemoteTools tools = {});

// The environment block and `run_sudo` before the script: as root directly, else with
// passwordless sudo, else (an OpenSSH session with a password) sudo reading the password
// on its standard input, else plain sudo. The shell function sudo_password_refused is true
// only when the session stored a password and sudo refused it; a script checks it once before
// its privileged steps.
std::string build_sudo_preamble(const RemoteSession& session, std::string_view script);

// The arguments of one `ssh` run of a script for the session (tests check them).
std::vector<std::string> native_script_args(const RemoteSession::Native& n);

}  // namespace quorvel::remote_provisioner
