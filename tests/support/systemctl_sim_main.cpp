// quorvel-systemctl-sim: the SSH test server's stand-in for systemd's systemctl, inside the
// server's private mount and process namespaces (tests/support/sshd_rig.*). It keeps the
// state of the units it is asked about in <rig>/run, records every call in
// <rig>/record/systemctl.log, and runs a started service for real: the unit file as loaded
// by daemon-reload (or on first use), its User=, WorkingDirectory=, Environment= and
// EnvironmentFile= (read as systemd reads it: quotes and escapes), its ExecStart= as the
// main process, whose output goes to <rig>/record/journal-<unit>.log for journalctl.
//
// Like systemd, it refuses state changes to callers that are not root ("Access denied"),
// fails a start whose environment file is missing, and prints enable's notice on standard
// error. What it leaves out: dependencies, cgroups (a stop ends the main process: SIGTERM,
// then SIGKILL after 20 s), start rate limits.
//
// Automatic restarts as systemd makes them, while control/auto_restart is there (without
// it a main process that ends stays ended: the tests of a core that cannot start read one
// start's journal, where systemd would run it again every RestartSec). A watcher process
// per started unit (the main process's parent) sees the main process end. With Restart=always (or on-failure and an
// unclean end) and the exit status or signal not in RestartPreventExitStatus=, the unit is
// "activating" for RestartSec= and then started again. A stop or start in between cancels
// the restart (the watcher is ended first); an end the watcher does not restart leaves the
// unit "failed", as before.
//
// control/systemctl_hang makes is-active wait until the file is gone (a hung manager).
//
// Without /run/systemd/system the server is a host whose systemd is not running (a
// container, another init): every call fails as systemctl fails there, with nothing on
// standard output.
//
// The server has no network of its own, so the rig may map the unit's fixed --port to a
// free one: <rig>/control/core_port holds it.
//
//   quorvel-systemctl-sim --rig DIR [systemctl arguments]

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_rig;
const fs::path kUnitDir = "/etc/systemd/system";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  const fs::path tmp = p.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(tmp.c_str(), mode);
  fs::rename(tmp, p);
}

void record(int argc, char** argv) {
  std::string line = "uid=" + std::to_string(::getuid()) + ":";
  for (int i = 0; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  line += '\n';
  const fs::path log = g_rig / "record" / "systemctl.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

std::string unit_name(std::string name) {
  if (name.find('.') == std::string::npos) name += ".service";
  return name;
}

fs::path state_file(const std::string& unit, const char* what) { return g_rig / "run" / (unit + "." + what); }
fs::path journal_file(const std::string& unit) { return g_rig / "record" / ("journal-" + unit + ".log"); }

std::optional<pid_t> main_pid(const std::string& unit) {
  const std::string text = read_file(state_file(unit, "pid"));
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// Alive and not a zombie.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::optional<pid_t> watcher_pid(const std::string& unit) {
  const std::string text = read_file(state_file(unit, "watcher"));
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

std::string active_state(const std::string& unit) {
  if (path_exists(state_file(unit, "restarting"))) {
    auto watcher = watcher_pid(unit);
    if (watcher && running(*watcher)) return "activating";
  }
  auto pid = main_pid(unit);
  if (pid && running(*pid)) return "active";
  if (pid || path_exists(state_file(unit, "failed"))) return "failed";
  return "inactive";
}

// The unit as loaded: the daemon-reload copy, else the file (loaded on first use).
std::optional<std::string> loaded_unit(const std::string& unit) {
  if (path_exists(state_file(unit, "loaded"))) return read_file(state_file(unit, "loaded"));
  if (path_exists(kUnitDir / unit)) {
    std::string text = read_file(kUnitDir / unit);
    write_file(state_file(unit, "loaded"), text);
    return text;
  }
  return std::nullopt;
}

struct Unit {
  std::string description;
  std::string user;
  std::string working_dir;
  std::vector<std::string> environment;                   // KEY=VALUE, in order
  std::vector<std::pair<std::string, bool>> env_files;    // path, optional ("-")
  std::string exec_start;
  std::string restart = "no";
  std::chrono::milliseconds restart_sec{100};
  std::vector<std::string> restart_prevent;  // exit statuses and signal names
};

// "3", "3s", "500ms", "1min".
std::chrono::milliseconds parse_time_span(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  const std::string unit = end ? std::string(end) : std::string();
  double ms = value * 1000;
  if (unit == "ms") ms = value;
  else if (unit == "min") ms = value * 60000;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

Unit parse_unit(const std::string& text) {
  Unit u;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "Description") u.description = value;
    if (key == "User") u.user = value;
    if (key == "WorkingDirectory") u.working_dir = value;
    if (key == "Environment") u.environment.push_back(value);
    if (key == "EnvironmentFile") {
      if (!value.empty() && value[0] == '-') u.env_files.emplace_back(value.substr(1), true);
      else u.env_files.emplace_back(value, false);
    }
    if (key == "ExecStart") u.exec_start = value;
    if (key == "Restart") u.restart = value;
    if (key == "RestartSec") u.restart_sec = parse_time_span(value);
    if (key == "RestartPreventExitStatus") {
      std::istringstream words(value);
      for (std::string w; words >> w;) u.restart_prevent.push_back(w);
    }
  }
  return u;
}

// An environment file as systemd reads it: KEY=VALUE lines, "#" and ";" comments, values
// in single quotes literal, in double quotes with \" \\ \` \$ escapes, unquoted values
// trimmed with backslash escapes; a backslash at a line end continues the line.
std::vector<std::pair<std::string, std::string>> parse_env_file(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= n) break;
    if (text[i] == '#' || text[i] == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    std::string key;
    while (i < n && text[i] != '=' && text[i] != '\n') key += text[i++];
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (i >= n || text[i] != '=') continue;  // no value: ignored
    ++i;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    std::string pending_blanks;
    while (i < n && text[i] != '\n') {
      const char c = text[i];
      if (c == '\'') {
        ++i;
        value += pending_blanks;
        pending_blanks.clear();
        while (i < n && text[i] != '\'') value += text[i++];
        if (i < n) ++i;
      } else if (c == '"') {
        ++i;
        value += pending_blanks;
        pending_blanks.clear();
        while (i < n && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < n) {
            const char e = text[i + 1];
            if (e == '"' || e == '\\' || e == '`' || e == '$') {
              value += e;
            } else if (e != '\n') {
              value += '\\';
              value += e;
            }
            i += 2;
          } else {
            value += text[i++];
          }
        }
        if (i < n) ++i;
      } else if (c == '\\' && i + 1 < n) {
        if (text[i + 1] != '\n') {
          value += pending_blanks;
          pending_blanks.clear();
          value += text[i + 1];
        }
        i += 2;
      } else if (c == ' ' || c == '\t') {
        pending_blanks += c;
        ++i;
      } else {
        value += pending_blanks;
        pending_blanks.clear();
        value += c;
        ++i;
      }
    }
    if (!key.empty()) out.emplace_back(key, value);
  }
  return out;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

int fail_with(const std::string& message, int code) {
  std::cerr << message << "\n";
  return code;
}

// The unit's lock: held while its watcher is cancelled and while the watcher starts the
// service again, so a stop never races a restart.
class UnitLock {
 public:
  explicit UnitLock(const std::string& unit)
      : fd_(::open(state_file(unit, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~UnitLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnitLock(const UnitLock&) = delete;
  UnitLock& operator=(const UnitLock&) = delete;

 private:
  int fd_;
};

// Ends the unit's watcher (under the unit's lock): a pending restart is cancelled and the
// main process is no longer watched.
void cancel_watcher(const std::string& unit) {
  auto watcher = watcher_pid(unit);
  std::error_code ec;
  if (watcher) {
    // Only the stand-in's own process: the record may be older than a reused PID.
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(*watcher) + "/exe", ec);
    if (!ec && exe.filename() == "quorvel-systemctl-sim") {
      ::kill(*watcher, SIGKILL);
      while (running(*watcher)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  fs::remove(state_file(unit, "watcher"), ec);
  fs::remove(state_file(unit, "restarting"), ec);
}

// Whether systemd would start the service again after its main process ended with `status`.
bool restarts_after(const Unit& u, int status) {
  if (!path_exists(g_rig / "control" / "auto_restart")) return false;
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : 0;
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  for (const std::string& w : u.restart_prevent) {
    if (exited && w == std::to_string(code)) return false;
    if (sig != 0) {
      const char* name = ::sigabbrev_np(sig);
      if (name && (w == name || w == std::string("SIG") + name)) return false;
    }
  }
  if (u.restart == "always") return true;
  if (u.restart == "on-failure") {
    if (exited) return code != 0;
    return sig != SIGHUP && sig != SIGINT && sig != SIGTERM && sig != SIGPIPE;
  }
  return false;
}

bool stop_unit(const std::string& unit) {
  {
    UnitLock lock(unit);
    cancel_watcher(unit);
  }
  auto pid = main_pid(unit);
  if (pid && running(*pid)) {
    ::kill(*pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(*pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running(*pid)) ::kill(*pid, SIGKILL);
    while (running(*pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  fs::remove(state_file(unit, "pid"), ec);
  fs::remove(state_file(unit, "failed"), ec);
  return true;
}

int start_unit(const std::string& unit) {
  auto text = loaded_unit(unit);
  if (!text) return fail_with("Failed to start " + unit + ": Unit " + unit + " not found.", 5);
  UnitLock lock(unit);
  if (active_state(unit) == "active") return 0;
  // A restart that is due starts now instead.
  cancel_watcher(unit);
  const Unit u = parse_unit(*text);
  std::error_code ec;
  fs::remove(state_file(unit, "failed"), ec);
  fs::remove(state_file(unit, "pid"), ec);
  const fs::path journal = journal_file(unit);
  auto journal_line = [&journal](const std::string& line) {
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return;
    const std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, l.data(), l.size());
    ::close(fd);
  };

  // The environment: the manager's own (the rig's core.env), the user's, Environment=,
  // then the files (which override Environment=).
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : parse_env_file(read_file(g_rig / "core.env"))) env[k] = v;
  env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user = u.user.empty() ? "root" : u.user;
  if (passwd* pw = ::getpwnam(user.c_str())) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    env["HOME"] = pw->pw_dir;
    env["USER"] = user;
    env["LOGNAME"] = user;
    env["SHELL"] = pw->pw_shell;
  } else {
    journal_line(unit + ": Failed to determine user credentials: No such process");
    write_file(state_file(unit, "failed"), "user\n");
    return fail_with("Job for " + unit + " failed because the control process exited with error code.", 1);
  }
  for (const std::string& assignment : u.environment) {
    const auto eq = assignment.find('=');
    if (eq != std::string::npos) env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  }
  for (const auto& [path, optional] : u.env_files) {
    if (!path_exists(path)) {
      if (optional) continue;
      journal_line(unit + ": Failed to load environment files: No such file or directory");
      write_file(state_file(unit, "failed"), "resources\n");
      return fail_with("Job for " + unit +
                           " failed because a configured resource limit was exceeded.\nSee \"systemctl status " + unit +
                           "\" and \"journalctl -xeu " + unit + "\" for details.",
                       1);
    }
    for (const auto& [k, v] : parse_env_file(read_file(path))) env[k] = v;
  }
  std::vector<std::string> words = split_words(u.exec_start);
  if (words.empty()) return fail_with("Failed to start " + unit + ": no ExecStart", 1);
  const std::string mapped = read_file(g_rig / "control" / "core_port");
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--port" && !mapped.empty()) words[i + 1] = split_words(mapped).front();
  }

  // The main process, as the unit runs it; its PID, or -1.
  auto spawn = [&]() -> pid_t {
    const pid_t service = ::fork();
    if (service != 0) return service;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (!u.working_dir.empty() && ::chdir(u.working_dir.c_str()) != 0) {
      std::fprintf(stderr, "%s: Changing to the requested working directory failed: %s\n", unit.c_str(),
                   std::strerror(errno));
      ::_exit(200);
    }
    if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(216);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "%s: Failed to execute %s: %s\n", unit.c_str(), argv[0], std::strerror(errno));
    ::_exit(203);
  };

  // The watcher: the main process's parent, in a session of its own, holding none of the
  // caller's streams (an SSH session ends while the service runs on).
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return fail_with("pipe failed", 1);
  const pid_t first = ::fork();
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != pid_pipe[1]) ::close(fd);
    }
    pid_t service = spawn();
    const pid_t started[2] = {::getpid(), service};
    [[maybe_unused]] auto n = ::write(pid_pipe[1], started, sizeof started);
    ::close(pid_pipe[1]);
    while (service > 0) {
      int status = 0;
      while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
      }
      {
        UnitLock held(unit);
        if (watcher_pid(unit) != ::getpid()) ::_exit(0);
        if (!restarts_after(u, status)) {
          fs::remove(state_file(unit, "watcher"), ec);
          ::_exit(0);
        }
        write_file(state_file(unit, "restarting"), std::to_string(service) + "\n");
      }
      std::this_thread::sleep_for(u.restart_sec);
      UnitLock held(unit);
      if (watcher_pid(unit) != ::getpid()) ::_exit(0);
      service = spawn();
      if (service > 0) write_file(state_file(unit, "pid"), std::to_string(service) + "\n");
      else write_file(state_file(unit, "failed"), "resources\n");
      fs::remove(state_file(unit, "restarting"), ec);
      if (service <= 0) fs::remove(state_file(unit, "watcher"), ec);
    }
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  pid_t started[2] = {-1, -1};
  [[maybe_unused]] auto got = ::read(pid_pipe[0], started, sizeof started);
  ::close(pid_pipe[0]);
  ::waitpid(first, nullptr, 0);
  if (started[1] <= 0) return fail_with("Failed to start " + unit, 1);
  write_file(state_file(unit, "watcher"), std::to_string(started[0]) + "\n");
  write_file(state_file(unit, "pid"), std::to_string(started[1]) + "\n");
  return 0;
}

void print_status(const std::string& unit) {
  auto text = loaded_unit(unit);
  const Unit u = text ? parse_unit(*text) : Unit{};
  const std::string state = active_state(unit);
  const bool enabled = path_exists(kUnitDir / "multi-user.target.wants" / unit);
  std::cout << "● " << unit << " - " << u.description << "\n";
  std::cout << "     Loaded: loaded (" << (kUnitDir / unit).string() << "; " << (enabled ? "enabled" : "disabled")
            << "; preset: enabled)\n";
  if (state == "active") {
    std::cout << "     Active: active (running)\n   Main PID: " << *main_pid(unit) << "\n";
  } else if (state == "failed") {
    std::cout << "     Active: failed (Result: exit-code)\n";
  } else if (state == "activating") {
    std::cout << "     Active: activating (auto-restart)\n";
  } else {
    std::cout << "     Active: inactive (dead)\n";
  }
  std::istringstream journal(read_file(journal_file(unit)));
  std::vector<std::string> lines;
  for (std::string l; std::getline(journal, l);) lines.push_back(l);
  std::cout << "\n";
  for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) std::cout << lines[i] << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.size() < 2 || args[0] != "--rig") return fail_with("usage: quorvel-systemctl-sim --rig DIR ARGS...", 2);
  g_rig = args[1];
  record(argc - 3, argv + 3);
  std::vector<std::string> words;
  bool quiet = false, value_only = false;
  std::string property;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quiet" || a == "-q") quiet = true;
    else if (a == "--value") value_only = true;
    else if (a == "-p" && i + 1 < args.size()) property = args[++i];
    else if (a.rfind("--property=", 0) == 0) property = a.substr(11);
    else if (a.rfind("-", 0) == 0) continue;  // --no-block, --no-pager, ...
    else words.push_back(a);
  }
  if (words.empty()) return fail_with("Too few arguments.", 1);
  if (!path_exists("/run/systemd/system")) {
    return fail_with("System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                     "Failed to connect to bus: Host is down",
                     1);
  }
  const std::string verb = words[0];
  std::vector<std::string> units;
  for (std::size_t i = 1; i < words.size(); ++i) units.push_back(unit_name(words[i]));
  const bool root = ::geteuid() == 0;
  auto denied = [&](const std::string& what) {
    return fail_with("Failed to " + what + (units.empty() ? "" : " " + units[0]) + ": Access denied", 1);
  };

  if (verb == "is-active") {
    // A service manager that does not answer (control/systemctl_hang), until told again.
    while (path_exists(g_rig / "control" / "systemctl_hang")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool all = !units.empty();
    for (const auto& u : units) {
      const std::string s = active_state(u);
      if (!quiet) std::cout << s << "\n";
      all = all && s == "active";
    }
    return all ? 0 : 3;
  }
  if (verb == "status") {
    if (units.empty()) return 0;
    if (!loaded_unit(units[0])) return fail_with("Unit " + units[0] + " could not be found.", 4);
    print_status(units[0]);
    return active_state(units[0]) == "active" ? 0 : 3;
  }
  if (verb == "show") {
    for (const auto& u : units) {
      if (property == "MainPID") {
        auto pid = main_pid(u);
        const std::string v = pid && running(*pid) ? std::to_string(*pid) : "0";
        std::cout << (value_only ? v : "MainPID=" + v) << "\n";
      } else if (property == "ActiveState") {
        std::cout << (value_only ? "" : "ActiveState=") << active_state(u) << "\n";
      }
    }
    return 0;
  }
  if (verb == "daemon-reload") {
    if (!root) return fail_with("Failed to reload daemon: Access denied", 1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(g_rig / "run", ec)) {
      if (entry.path().extension() == ".loaded") fs::remove(entry.path(), ec);
    }
    for (const auto& entry : fs::directory_iterator(kUnitDir, ec)) {
      if (entry.path().extension() == ".service" && entry.is_regular_file()) {
        write_file(g_rig / "run" / (entry.path().filename().string() + ".loaded"), read_file(entry.path()));
      }
    }
    return 0;
  }
  if (verb == "enable") {
    if (!root) return denied("enable");
    for (const auto& u : units) {
      if (!path_exists(kUnitDir / u)) return fail_with("Failed to enable unit: Unit file " + u + " does not exist.", 1);
      const fs::path wants = kUnitDir / "multi-user.target.wants";
      std::error_code ec;
      fs::create_directories(wants, ec);
      if (!path_exists(wants / u)) {
        fs::create_symlink(kUnitDir / u, wants / u, ec);
        std::cerr << "Created symlink " << (wants / u).string() << " → " << (kUnitDir / u).string() << ".\n";
      }
    }
    return 0;
  }
  if (verb == "stop") {
    if (!root) return denied("stop");
    for (const auto& u : units) stop_unit(u);
    return 0;
  }
  if (verb == "start" || verb == "restart") {
    if (!root) return denied(verb);
    int rc = 0;
    for (const auto& u : units) {
      if (verb == "restart") stop_unit(u);
      rc = std::max(rc, start_unit(u));
    }
    return rc;
  }
  return fail_with("Unknown command verb " + verb + ".", 1);
}
