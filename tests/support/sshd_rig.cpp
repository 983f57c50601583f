#include "support/sshd_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"

namespace quorvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                              fs::perms::owner_write |
                                                                              fs::perms::group_read |
                                                                              fs::perms::others_read) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(p, perms);
}

void append_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

bool connectable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

const char* kKeyNames[] = {"id_ed25519", "id_rsa", "id_ed25519_pass"};

}  // namespace

std::optional<std::string> SshdRig::unavailable() {
  if (::geteuid() != 0) {
    return std::string("the SSH test server needs root: it runs in private mount and process namespaces and "
                       "logs other users in");
  }
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/sudo",
                              "/usr/sbin/visudo", "/usr/bin/ssh-keygen"}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is missing (scripts/setup installs openssh-server and sudo)";
    }
  }
  // A container may refuse new namespaces even to root.
  static const std::optional<std::string> refused = [] {
    ProcessOptions o;
    o.args = {"--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", "/bin/true"};
    o.timeout = 30s;
    ProcessResult r = run_process("/usr/bin/unshare", o);
    if (r.exit_code == 0) return std::optional<std::string>();
    return std::optional<std::string>("private mount and process namespaces are refused here: " + r.err);
  }();
  return refused;
}

void SshdRig::run_checked(const std::vector<std::string>& argv, const std::string& stdin_text) const {
  ProcessOptions o;
  o.inherit_env = true;
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_text = stdin_text;
  o.timeout = 60s;
  ProcessResult r = run_process(argv.front(), o);
  if (r.exit_code != 0) throw std::runtime_error("sshd rig: " + argv.front() + " failed: " + r.err + r.out);
}

SshdRig::SshdRig() {
  root_ = dir_ / "server";
  client_ = dir_ / "client";
  fs::create_directories(root_);
  fs::create_directories(client_);
  // Everything inside must be reachable by the server's users.
  fs::permissions(dir_.path(), kExec);
  fs::permissions(root_, kExec);
  fs::permissions(client_, fs::perms::owner_all);
  for (const char* sub : {"opt", "roothome", "varlibsudo/lectured", "shims", "bin", "hostkeys", "keys", "run",
                          "control", "empty", "home"}) {
    fs::create_directories(root_ / sub);
  }
  fs::create_directories(root_ / "tmp");
  fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(root_ / "record");
  fs::permissions(root_ / "record", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(root_ / "roothome", fs::perms::owner_all);
  fs::permissions(root_ / "hostkeys", fs::perms::owner_all);

  // The server's /etc: a copy, with the users and their rights.
  run_checked({"/usr/bin/cp", "-a", "/etc/.", (root_ / "etc").string()});
  run_checked({"/usr/bin/cp", "-a", (root_ / "etc" / "group").string(), (root_ / "group.pristine").string()});
  ProcessOptions hash_options;
  hash_options.args = {"passwd", "-6", "-stdin"};
  hash_options.stdin_text = password_ + "\n";
  ProcessResult hashed = run_process("/usr/bin/openssl", hash_options);
  if (hashed.exit_code != 0) throw std::runtime_error("sshd rig: openssl passwd: " + hashed.err);
  std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
  const std::string passwd = read_text(root_ / "etc" / "passwd");
  int uid = 61000;
  while (passwd.find(":" + std::to_string(uid) + ":") != std::string::npos ||
         passwd.find(":" + std::to_string(uid + 1) + ":") != std::string::npos) {
    uid += 10;
  }
  for (const char* user : {kSudoUser, kPasswordSudoUser}) {
    const std::string id = std::to_string(uid++);
    const std::string home = std::string(kServerRoot) + "/home/" + user;
    append_text(root_ / "etc" / "passwd", std::string(user) + ":x:" + id + ":" + id + "::" + home + ":/bin/bash\n");
    append_text(root_ / "etc" / "group", std::string(user) + ":x:" + id + ":\n");
    append_text(root_ / "etc" / "shadow", std::string(user) + ":" + hash + ":19000:0:99999:7:::\n");
    fs::create_directories(root_ / "home" / user);
    ::chown((root_ / "home" / user).c_str(), static_cast<uid_t>(std::stoi(id)), static_cast<gid_t>(std::stoi(id)));
  }
  {
    std::string shadow = read_text(root_ / "etc" / "shadow");
    const auto line_end = shadow.find('\n');
    const std::string first = shadow.substr(0, line_end);
    if (first.rfind("root:", 0) != 0) throw std::runtime_error("sshd rig: unexpected shadow file");
    const auto second_colon = first.find(':', 5);
    shadow = "root:" + hash + first.substr(second_colon) + shadow.substr(line_end);
    write_text(root_ / "etc" / "shadow", shadow, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // The users' rules in a drop-in read before the install's own (sudoers.d is read in name
  // order, the last matching rule wins), as a server's group rules in /etc/sudoers come before
  // its drop-ins: the install's rules then hold for the commands they name.
  write_text(root_ / "etc" / "sudoers.d" / "00-rig-users",
             std::string(kSudoUser) + " ALL=(ALL) NOPASSWD: ALL\n" + kPasswordSudoUser + " ALL=(ALL) ALL\n",
             fs::perms::owner_read | fs::perms::group_read);
  run_checked({"/usr/bin/cp", "-a", (root_ / "etc" / "group").string(), (root_ / "group.pristine").string()});

  // Keys: the host's, and the client's (authorised for every user).
  run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rig-host", "-f",
               (root_ / "hostkeys" / "ed25519").string()});
  run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rig-host-rotated", "-f",
               (root_ / "hostkeys" / "ed25519_rotated").string()});
  run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rig-ed25519", "-f",
               (client_ / kKeyNames[0]).string()});
  run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "rig-rsa", "-f",
               (client_ / kKeyNames[1]).string()});
  run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", password_, "-C", "rig-passphrase", "-f",
               (client_ / kKeyNames[2]).string()});
  std::string authorized;
  for (const char* name : kKeyNames) authorized += read_text(client_ / (std::string(name) + ".pub"));
  for (const char* user : {"root", kSudoUser, kPasswordSudoUser}) {
    write_text(root_ / "keys" / (std::string(user) + ".pub"), authorized);
  }

  // The stand-ins.
  const std::string r = kServerRoot;
  // The stand-in program goes into the rig itself: the server's /tmp is the rig's own, so a
  // build tree under the machine's /tmp would not be seen from inside.
  fs::copy_file(built_program("tests/quorvel-systemctl-sim"), root_ / "bin" / "quorvel-systemctl-sim",
                fs::copy_options::overwrite_existing);
  write_text(root_ / "bin" / "systemctl",
             "#!/bin/bash\nexec " + r + "/bin/quorvel-systemctl-sim --rig " + r + " \"$@\"\n", kExec);
  write_text(root_ / "bin" / "journalctl",
             "#!/bin/bash\n"
             "echo \"uid=$(id -u): $*\" >> " + r + "/record/journalctl.log\n"
             "if [ \"$(id -u)\" -ne 0 ] && ! id -nG | tr ' ' '\\n' | grep -qx systemd-journal; then\n"
             "  echo 'No journal files were opened due to insufficient permissions.'\n  exit 0\nfi\n"
             "LINES=10\nUNIT=\"\"\n"
             "while [ $# -gt 0 ]; do case \"$1\" in -n) LINES=$2; shift;; -u) UNIT=$2; shift;; esac; shift; done\n"
             "case \"$UNIT\" in *.*) ;; ?*) UNIT=\"$UNIT.service\";; esac\n"
             "tail -n \"$LINES\" " + r + "/record/journal-$UNIT.log 2>/dev/null\n"
             "exit 0\n",
             kExec);
  // "apt_loud": 2 MB on each of its streams; "apt_cut_connection": the SSH connection it runs
  // under is cut (its sshd processes killed, the listener left), as a network fault would.
  write_text(root_ / "bin" / "apt-get",
             "#!/bin/bash\necho \"uid=$(id -u): apt-get $*\" >> " + r + "/record/packages.log\n"
             "if [ -e " + r + "/control/apt_loud ]; then\n"
             "  head -c 2000000 /dev/zero | tr '\\0' o; echo\n"
             "  head -c 2000000 /dev/zero | tr '\\0' e >&2; echo >&2\n"
             "fi\n"
             "if [ -e " + r + "/control/apt_cut_connection ]; then\n"
             "  chain=\"\"; p=$$\n"
             "  while p=$(awk '/^PPid:/{print $2}' /proc/$p/status 2>/dev/null) && [ -n \"$p\" ] && [ \"$p\" -gt 1 ]; do\n"
             "    chain=\"$chain $p\"\n"
             "  done\n"
             "  for q in $chain; do [ \"$(cat /proc/$q/comm 2>/dev/null)\" = sshd ] && kill -9 \"$q\"; done\n"
             "  sleep 5\n"
             "fi\n"
             "exit 0\n",
             kExec);
  write_text(root_ / "shims" / "visudo",
             "#!/bin/bash\nif [ -e " + r + "/control/visudo_refuse ]; then\n"
             "  echo '/etc/sudoers.d/quorvel-core:1:1: syntax error' >&2\n  exit 1\nfi\n"
             "exec /usr/sbin/visudo \"$@\"\n",
             kExec);
  write_text(root_ / "shims" / "cat",
             "#!/bin/bash\nif [ $# -eq 0 ] && [ -e " + r + "/control/truncate_upload ]; then\n"
             "  head -c 1024\n  /usr/bin/cat > /dev/null\n  exit 0\nfi\n"
             "exec /usr/bin/cat \"$@\"\n",
             kExec);

  port_ = free_loopback_port();
  core_port_ = free_loopback_port();
  write_text(root_ / "control" / "core_port", std::to_string(core_port_) + "\n");
  write_text(root_ / "core.env", "");
  start_server();
}

void SshdRig::start_server() {
  const std::string r = kServerRoot;
  write_text(root_ / "sshd_config",
             "Port " + std::to_string(port_) +
                 "\n"
                 "ListenAddress 127.0.0.1\n"
                 "HostKey " + r + "/" + host_key_ +
                 "\n"
                 "PidFile none\n"
                 "UsePAM no\n"
                 "StrictModes no\n"
                 "PasswordAuthentication yes\n"
                 "PubkeyAuthentication yes\n"
                 "KbdInteractiveAuthentication no\n"
                 "PermitRootLogin yes\n"
                 "AuthorizedKeysFile " + r + "/keys/%u.pub\n"
                 "MaxStartups 100\n"
                 "MaxSessions 50\n"
                 "LogLevel VERBOSE\n",
             fs::perms::owner_read | fs::perms::owner_write);
  // A build tree under the machine's /tmp stays where it was inside the server (whose /tmp is
  // the rig's own): the programs it installs there load their libraries from it.
  const std::string build = QUORVEL_TEST_BINARY_DIR;
  std::string keep_build;
  if (build.rfind("/tmp/", 0) == 0) {
    fs::create_directories(root_ / "buildtree");
    kept_tmp_entry_ = fs::path(build.substr(5)).begin()->string();
    keep_build = "mount --bind '" + build + "' $R/buildtree\n";
  }
  std::string script =
      "set -e\n"
      "mount -t tmpfs -o mode=0755 tmpfs /run\n"
      // /run/systemd/system: systemd runs here (what sd_booted() and systemctl look for).
      "mkdir -p " + r + " /run/sshd /run/sudo /run/systemd/system\n"
      "mount --bind " + root_.string() + " " + r + "\n"
      "R=" + r + "\n" + keep_build +
      "mount --bind $R/etc /etc\n"
      "mount --bind $R/opt /opt\n"
      "mount --bind $R/tmp /tmp\n" +
      (keep_build.empty() ? std::string()
                          : "mkdir -p '" + build + "'\nmount --bind $R/buildtree '" + build + "'\n") +
      "mount --bind $R/roothome /root\n"
      "mount --bind $R/varlibsudo /var/lib/sudo\n"
      "mount --bind $R/shims /usr/local/bin\n"
      "if [ -d /usr/local/sbin ]; then mount --bind $R/empty /usr/local/sbin; fi\n"
      // First on every PATH of the server (/usr/local/bin); over the system's own copies too,
      // where the machine has them, for callers that name /usr/bin.
      "for p in systemctl journalctl apt-get; do\n"
      "  cp -p $R/bin/$p $R/shims/$p\n"
      "  if [ -e /usr/bin/$p ]; then mount --bind $R/bin/$p /usr/bin/$p; fi\n"
      "done\n"
      "exec /usr/sbin/sshd -D -E $R/record/sshd.log -f $R/sshd_config\n";
  write_text(root_ / "start.sh", script, kExec);
  ProcessOptions o;
  o.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  o.args = {"--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", "--kill-child=SIGKILL",
            "/bin/bash", (root_ / "start.sh").string()};
  server_ = std::make_unique<ChildProcess>("/usr/bin/unshare", o);
  wait_until_listening();
}

void SshdRig::wait_until_listening() const {
  if (!eventually([this] { return connectable(port_); }, 30s)) {
    throw std::runtime_error("sshd rig: the server does not listen: " + read_text(root_ / "record" / "sshd.log"));
  }
}

SshdRig::~SshdRig() { stop_server(); }

void SshdRig::stop_server() {
  if (!server_) return;
  // The namespace's first process goes first, so unshare reaps it; the kernel then ends
  // everything else that ran in the namespace.
  if (const pid_t init = init_pid(); init > 0) ::kill(init, SIGKILL);
  server_->wait(30s);
  server_.reset();
}

pid_t SshdRig::init_pid() const {
  const std::string children =
      read_text("/proc/" + std::to_string(server_->pid()) + "/task/" + std::to_string(server_->pid()) + "/children");
  std::istringstream in(children);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

fs::path SshdRig::key_file(RigKey key) const { return client_ / kKeyNames[static_cast<int>(key)]; }
std::string SshdRig::key_text(RigKey key) const { return read_text(key_file(key)); }

std::string SshdRig::host_fingerprint() const {
  ProcessOptions o;
  o.args = {"-l", "-E", "sha256", "-f", (root_ / (host_key_ + ".pub")).string()};
  ProcessResult r = run_process("/usr/bin/ssh-keygen", o);
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

void SshdRig::rotate_host_key() {
  host_key_ = "hostkeys/ed25519_rotated";
  stop_server();
  start_server();
}

void SshdRig::restore_host_key() {
  if (host_key_ == "hostkeys/ed25519") return;
  host_key_ = "hostkeys/ed25519";
  stop_server();
  start_server();
}

fs::path SshdRig::server_path(std::string_view path) const {
  const std::string p(path);
  struct Bound {
    const char* prefix;
    const char* folder;
  };
  static const Bound kBound[] = {{"/opt", "opt"}, {"/etc", "etc"}, {"/tmp", "tmp"}, {"/root", "roothome"}};
  for (const Bound& b : kBound) {
    const std::string prefix = b.prefix;
    if (p == prefix || p.rfind(prefix + "/", 0) == 0) return root_ / b.folder / p.substr(prefix.size() + (p == prefix ? 0 : 1));
  }
  const std::string rig = kServerRoot;
  if (p.rfind(rig + "/", 0) == 0) return root_ / p.substr(rig.size() + 1);
  throw std::runtime_error("sshd rig: " + p + " is not one of the server's own folders");
}

bool SshdRig::server_file_exists(std::string_view path) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(server_path(path), ec));
}

std::string SshdRig::read_server_file(std::string_view path) const { return read_text(server_path(path)); }

unsigned SshdRig::server_file_mode(std::string_view path) const {
  struct stat st {};
  if (::lstat(server_path(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void SshdRig::set_flag(std::string_view name, bool on) {
  const fs::path flag = root_ / "control" / std::string(name);
  if (on) {
    write_text(flag, "1\n");
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
}

void SshdRig::hide_program(const std::string& path) {
  ProcessResult r = run_on_server({"/usr/bin/mount", "--bind", "/dev/null", path});
  if (r.exit_code != 0) throw std::runtime_error("sshd rig: cannot hide " + path + ": " + r.err);
  hidden_.push_back(path);
}

void SshdRig::stop_service_manager() {
  ProcessResult r = run_on_server({"/usr/bin/rmdir", "/run/systemd/system"});
  if (r.exit_code != 0) throw std::runtime_error("sshd rig: cannot remove /run/systemd/system: " + r.err);
}

void SshdRig::trust_ca(const fs::path& pem) {
  const std::string text = read_text(pem);
  const fs::path bundle = root_ / "etc" / "ssl" / "certs" / "ca-certificates.crt";
  const std::string current = read_text(bundle);
  if (current.find(text) == std::string::npos) append_text(bundle, "\n" + text);
  const fs::path own = root_ / "ca.pem";
  const std::string mine = read_text(own);
  if (mine.find(text) == std::string::npos) append_text(own, text);
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void SshdRig::set_service_environment(const std::map<std::string, std::string>& env) {
  std::string text;
  for (const auto& [k, v] : env) text += k + "=" + v + "\n";
  write_text(root_ / "core.env", text);
}

std::vector<std::string> SshdRig::systemctl_calls() const {
  std::vector<std::string> calls;
  std::istringstream in(read_text(root_ / "record" / "systemctl.log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::string SshdRig::package_manager_calls() const { return read_text(root_ / "record" / "packages.log"); }
std::string SshdRig::journal() const { return read_text(root_ / "record" / "journal-quorvel-core.service.log"); }
std::string SshdRig::sshd_log() const { return read_text(root_ / "record" / "sshd.log"); }

ProcessResult SshdRig::run_on_server(const std::vector<std::string>& argv, const std::string& stdin_text) const {
  ProcessOptions o;
  o.env["PATH"] = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  o.args = {"-t", std::to_string(init_pid()), "-m", "-p", "--"};
  o.args.insert(o.args.end(), argv.begin(), argv.end());
  o.stdin_text = stdin_text;
  o.timeout = 60s;
  return run_process("/usr/bin/nsenter", o);
}

std::string SshdRig::service_state() const {
  ProcessResult r = run_on_server({"/usr/local/bin/systemctl", "is-active", "quorvel-core.service"});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void SshdRig::reset() {
  // Every process of the server but sshd itself (its namespace's first process). The guard
  // makes sure the signal stays inside the server's namespace: there, process 1 is sshd.
  run_on_server({"/usr/bin/bash", "-c", "[ \"$(readlink /proc/1/exe)\" = /usr/sbin/sshd ] && kill -9 -1; true"});
  for (const std::string& path : hidden_) run_on_server({"/usr/bin/umount", path});
  hidden_.clear();
  std::error_code ec;
  for (const char* sub : {"opt", "tmp", "roothome", "run"}) {
    for (const auto& entry : fs::directory_iterator(root_ / sub, ec)) {
      // The server's mount of the build tree hangs below this one: removing it would unmount it.
      if (std::string(sub) == "tmp" && entry.path().filename() == kept_tmp_entry_) continue;
      fs::remove_all(entry.path(), ec);
    }
  }
  for (const char* file : {"etc/systemd/system/quorvel-core.service",
                           "etc/systemd/system/multi-user.target.wants/quorvel-core.service",
                           "etc/sudoers.d/quorvel-core"}) {
    fs::remove(root_ / file, ec);
  }
  fs::copy_file(root_ / "group.pristine", root_ / "etc" / "group", fs::copy_options::overwrite_existing, ec);
  for (const auto& entry : fs::directory_iterator(root_ / "record", ec)) {
    if (entry.path().filename() != "sshd.log") fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(root_ / "control", ec)) {
    if (entry.path().filename() != "core_port") fs::remove(entry.path(), ec);
  }
  run_on_server({"/usr/bin/mkdir", "-p", "/run/systemd/system"});
  restore_host_key();
}

SshdRig& shared_sshd_rig() {
  static std::unique_ptr<SshdRig> rig = std::make_unique<SshdRig>();
  return *rig;
}

}  // namespace quorvel::testing
