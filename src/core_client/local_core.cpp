#include "core_client/local_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text_cut.hpp"
#include "ipc_auth/folders.hpp"
#include "json/record.hpp"
#include "platform/folders.hpp"
#include "runtime/blocking.hpp"
#include "security/text.hpp"

namespace quorvel::core_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The core's lock file in the user's data folder (the core's own name for it).
constexpr std::string_view kDataFolderLockFile = "core.lock";
// How long a core that stopped answering gets to end on its own before it is ended: the
// core's own limit for its orderly stop.
constexpr std::chrono::seconds kOrderlyStopGrace{10};
constexpr std::chrono::milliseconds kEndedPoll{50};
// The start's wait for a new core: 25 rounds of a 200 ms pause and a 400 ms status request.
constexpr std::chrono::seconds kStartWait{15};

std::shared_ptr<runtime::Clock> clock_of(const CoreLink& link) {
  return link.clock ? link.clock : runtime::system_clock();
}

std::string shown(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + json_text(Json(*value)) + ")";
}

// The bodies of the three take-over commands and the stop's two requests (members in
// ascending order of their names).
std::string command_body(std::string_view cmd, const Json& payload) {
  Json body = Json::object();
  body["cmd"] = cmd;
  body["payload"] = payload;
  return json_text(body);
}

CoreRequester requester_of(const LaunchRequest& request) {
  CoreRequester r;
  r.user_code = request.user_code;
  r.device_id = request.device_id;
  return r;
}

runtime::Task<void> post_ignored(CoreLink link, net::HttpClient client, std::string route, std::string body,
                                 std::chrono::milliseconds limit) {
  Result<net::HttpResponse> answer =
      co_await send_to_core(std::move(link), std::move(client), "POST", std::move(route), limit, std::move(body));
  (void)answer;  // the answer is not read; a failed request changes nothing
}

runtime::Task<Result<std::string>> take_over(CoreLink link, net::HttpClient client, LaunchRequest request,
                                             std::string language, std::string body) {
  Result<Json> parsed = json::parse_value(body);
  const Json status = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  const std::string core_user = text_member(status, "userCode");
  if (!core_is_callers(status, request)) {
    log::warn(kLogTarget, "{}",
              log::escape_for_log(fmt::format(
                  "🚫 [start_local_service] Platform conflict: quorvel-core is occupied by user '{}' (name: '{}', "
                  "dev: '{}'), but request is for user '{}' (dev: '{}')!",
                  core_user, text_member(status, "userName"), text_member(status, "deviceId"), request.user_code,
                  request.device_id)));
    CoreOwner owner;
    owner.user_code = core_user;
    owner.device_id = text_member(status, "deviceId");
    owner.source = "status";
    co_return Result<std::string>(fail(owner_conflict_text(owner, requester_of(request))));
  }
  const auto paper_it = status.find("isPaperTrading");
  const bool core_paper = paper_it != status.end() && paper_it->is_boolean() && paper_it->get<bool>();
  const bool paper = request.is_paper;
  if (core_paper != paper) {
    log::info(kLogTarget, "{}",
              log::escape_for_log(fmt::format(
                  "🔄 Running quorvel-core belongs to user '{}' (requested: '{}') and paper mode changed ({} -> {}). "
                  "Dynamically synchronizing mode!",
                  core_user, request.user_code, core_paper, paper)));
    Json payload = Json::object();
    payload["isPaperTrading"] = paper;
    co_await post_ignored(link, client, "/api/command", command_body("SET_PAPER_MODE", payload), 1500ms);
  }
  Json lang = Json::object();
  lang["cmd"] = "SET_LANGUAGE";
  lang["lang"] = language;
  co_await post_ignored(link, client, "/api/command", json_text(lang), 500ms);
  Json resume = Json::object();
  resume["isPaperTrading"] = paper;
  co_await post_ignored(link, client, "/api/command", command_body("FORCE_RESUME_AND_REFRESH", resume), 1500ms);
  log::info(kLogTarget, "{}",
            log::escape_for_log(fmt::format("✅ quorvel-core is already running and responding at 127.0.0.1:{} (mode "
                                            "synced: {}, language updated to {}, engine resumed)",
                                            link.port, paper, language)));
  co_return std::string("resumed");
}

runtime::Task<bool> wait_until(runtime::Clock& clock, std::chrono::milliseconds limit,
                               std::function<bool()> done) {
  const auto until = clock.monotonic() + limit;
  while (true) {
    auto check = [&done] { return done(); };
    const bool finished = co_await runtime::spawn_blocking(check);
    if (finished) co_return true;
    if (clock.monotonic() >= until) co_return false;
    co_await clock.sleep_for(kEndedPoll);
  }
}

}  // namespace

std::shared_ptr<CoreChildSlot> core_child_slot() {
  static const auto slot = std::make_shared<CoreChildSlot>();
  return slot;
}

std::shared_ptr<runtime::AsyncMutex> launch_lock() {
  static const auto lock = std::make_shared<runtime::AsyncMutex>();
  return lock;
}

CorePlaces default_core_places() {
  CorePlaces places;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    places.program_dir_error = ec.message();
  } else if (!exe.has_parent_path() || exe.parent_path().empty()) {
    places.program_dir_error = "Failed to get exe directory";
  } else {
    places.program_dir = exe.parent_path();
  }
  places.local_app_data = platform::local_app_data_dir();
  if (auto dir = ipc_auth::local_data_dir()) places.data_lock_file = *dir / kDataFolderLockFile;
  return places;
}

std::vector<fs::path> core_program_candidates(const CorePlaces& places) {
  std::vector<fs::path> out;
  const std::string name(kCoreProgramName);
  if (places.program_dir && places.program_dir->is_absolute()) {
    const fs::path& d = *places.program_dir;
    out.push_back(d / name);
    out.push_back(d / "resources" / name);
    out.push_back(d / "bin" / name);
  }
  if (places.local_app_data && places.local_app_data->is_absolute()) {
    const fs::path& l = *places.local_app_data;
    out.push_back(l / "QUORVEL" / name);
    out.push_back(l / "Programs" / "QUORVEL" / name);
  }
  return out;
}

bool is_trusted_core_program(const fs::path& path) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> trusted_core_programs(const CorePlaces& places) {
  std::vector<fs::path> out;
  for (const auto& candidate : core_program_candidates(places))
    if (is_trusted_core_program(candidate)) out.push_back(candidate);
  return out;
}

void rotate_core_log(const fs::path& log) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size <= kCoreLogLimit) return;
  fs::path kept = log;
  kept += ".1";
  fs::rename(log, kept, ec);
  if (ec) return;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string_view line = kLogRotatedLine;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int open_core_log(const fs::path& log) {
  return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::string launch_language(const std::optional<std::string>& language) {
  if (!language) return "TR";
  std::string lang = security::ascii_upper(security::trim(*language));
  return lang.empty() ? std::string("TR") : lang;
}

std::vector<std::string> core_arguments(const LaunchRequest& request, std::uint16_t port) {
  std::vector<std::string> args = {"--mode",     "local",   "--user-code", trimmed(request.user_code),
                                   "--device-id", trimmed(request.device_id), "--language",
                                   launch_language(request.language), "--port", std::to_string(port)};
  if (request.is_paper) args.emplace_back("--paper");
  return args;
}

bool core_is_callers(const Json& status, const LaunchRequest& request) {
  return same_identity(text_member(status, "userCode"), request.user_code) &&
         same_identity(text_member(status, "deviceId"), request.device_id);
}

std::string platform_conflict_text(std::string_view core_user) {
  return fmt::format(
      "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aktif bir Quorvel servisi ('{}') çalışmaktadır. Farklı bir "
      "kullanıcı hesabı başlatılamaz. Lütfen önce mevcut servisteki kullanıcının servisi kapatmasını sağlayın.",
      core_user);
}

std::string device_conflict_text(std::string_view user, std::string_view core_device, std::string_view own_device) {
  return fmt::format(
      "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aynı kullanıcının ('{}') başka bir cihaz kimliğiyle ('{}') "
      "çalışan aktif bir Quorvel servisi var; bu cihazın kimliği ('{}') farklı. Lütfen önce o servisi durdurun.",
      user, core_device, own_device);
}

std::optional<CoreOwner> owner_from_status(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  CoreOwner owner;
  owner.user_code = text_member(status, "userCode");
  if (trimmed(owner.user_code).empty()) return std::nullopt;
  owner.device_id = text_member(status, "deviceId");
  owner.source = "status";
  return owner;
}

namespace {

// The value of an option as the core's command line takes it: "--name value" or
// "--name=value"; the last one given counts.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  std::optional<std::string> found;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == name) {
      if (i + 1 < args.size()) found = args[i + 1];
      ++i;
    } else if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
      found = arg.substr(name.size() + 1);
    }
  }
  return found;
}

}  // namespace

std::optional<CoreOwner> owner_from_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> user = option_value(args, "--user-code");
  if (!user || trimmed(*user).empty()) return std::nullopt;
  CoreOwner owner;
  owner.user_code = std::move(*user);
  owner.device_id = option_value(args, "--device-id").value_or("");
  owner.source = "command line";
  return owner;
}

OwnerDifference owner_difference(const CoreOwner& owner, const CoreRequester& requester) {
  if (!same_identity(owner.user_code, requester.user_code)) return OwnerDifference::user;
  if (requester.device_id && !same_identity(owner.device_id, *requester.device_id)) return OwnerDifference::device;
  return OwnerDifference::none;
}

std::string owner_conflict_text(const CoreOwner& owner, const CoreRequester& requester) {
  if (owner_difference(owner, requester) == OwnerDifference::device) {
    return device_conflict_text(owner.user_code, owner.device_id, trimmed(requester.device_id.value_or("")));
  }
  return platform_conflict_text(owner.user_code);
}

namespace {

struct ScannedCore {
  FoundCore core;
  std::optional<CoreOwner> from_arguments;
};

// The processes of our core program, run as this user, that hold the link's port or the
// data folder's lock (this process left out). Blocking: /proc only.
std::vector<ScannedCore> scan_core_processes(const CoreLink& link, const CorePlaces& places) {
  std::vector<ScannedCore> out;
  const std::vector<fs::path> programs = core_program_candidates(places);
  if (programs.empty()) return out;
  std::set<pid_t> on_port;
  for (pid_t pid : platform::processes_listening_on(link.port)) on_port.insert(pid);
  std::set<pid_t> locking;
  if (places.data_lock_file)
    for (pid_t pid : platform::processes_locking(*places.data_lock_file)) locking.insert(pid);
  std::set<pid_t> all = on_port;
  all.insert(locking.begin(), locking.end());
  all.erase(::getpid());
  for (pid_t pid : all) {
    if (!platform::runs_as_this_user(pid) || !platform::runs_program(pid, programs)) continue;
    ScannedCore scanned;
    scanned.core.pid = pid;
    scanned.core.ports = platform::listening_ports_of(pid);
    scanned.core.on_link_port = on_port.count(pid) > 0;
    scanned.core.holds_data_lock = locking.count(pid) > 0;
    scanned.from_arguments = owner_from_arguments(platform::process_arguments(pid));
    out.push_back(std::move(scanned));
  }
  return out;
}

// What a core holds, for the texts that name it.
std::string held_by(const FoundCore& core, std::uint16_t port) {
  if (core.on_link_port && core.holds_data_lock) return fmt::format("port {} and this machine's data folder", port);
  if (core.on_link_port) return fmt::format("port {}", port);
  return "this machine's data folder";
}

void log_left_core(const FoundCore& core, std::uint16_t port) {
  if (core.owner) {
    log::warn(kLogTarget, "{}",
              log::escape_for_log(fmt::format("🛡️ [Core link] quorvel-core process {} (holding {}) serves user '{}' "
                                              "(device '{}', from its {}): left running",
                                              core.pid, held_by(core, port), core.owner->user_code,
                                              core.owner->device_id, core.owner->source)));
  } else {
    log::warn(kLogTarget, "🛡️ [Core link] quorvel-core process {} (holding {}) could not be identified as this "
                          "user's core: left running",
              core.pid, held_by(core, port));
  }
}

}  // namespace

runtime::Task<std::vector<FoundCore>> find_cores(CoreLink link, CorePlaces places,
                                                 std::chrono::milliseconds status_limit) {
  auto scan = [&link, &places] { return scan_core_processes(link, places); };
  std::vector<ScannedCore> scanned = co_await runtime::spawn_blocking(scan);
  std::vector<FoundCore> out;
  auto client = create_http_client();
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    FoundCore core = std::move(scanned[i].core);
    if (client) {
      for (std::size_t p = 0; p < core.ports.size() && !core.owner; ++p) {
        CoreLink at = link;
        at.port = core.ports[p];
        std::optional<Json> status = co_await read_core_status(at, *client, status_limit);
        if (status) core.owner = owner_from_status(*status);
      }
    }
    if (!core.owner) core.owner = std::move(scanned[i].from_arguments);
    out.push_back(std::move(core));
  }
  co_return out;
}

bool is_core_process_running(const CoreLink& link, const CorePlaces& places) {
  std::set<pid_t> pids;
  for (pid_t pid : platform::processes_listening_on(link.port)) pids.insert(pid);
  if (places.data_lock_file)
    for (pid_t pid : platform::processes_locking(*places.data_lock_file)) pids.insert(pid);
  pids.erase(::getpid());
  for (pid_t pid : pids) {
    if (!platform::runs_as_this_user(pid)) continue;
    const std::string name = security::ascii_lower(platform::process_name(pid));
    // The kernel keeps 15 bytes of a name.
    if (name == "quorvel-core" || name == "quorvel-core.exe" || name == "quorvel-core.ex") return true;
  }
  return false;
}

namespace {

runtime::Task<CoresEnded> end_cores(CoreLink link, CorePlaces places, CoreRequester requester,
                                    std::optional<platform::ProcessHandle> child, std::chrono::milliseconds grace,
                                    std::vector<pid_t> patient) {
  auto clock = clock_of(link);
  link.clock = clock;
  CoresEnded out;
  std::vector<FoundCore> cores = co_await find_cores(link, places, 2500ms);
  const pid_t child_pid = child && child->valid() ? child->pid() : -1;
  std::vector<pid_t> ending;
  for (FoundCore& core : cores) {
    const bool ours =
        core.pid == child_pid || (core.owner && owner_difference(*core.owner, requester) == OwnerDifference::none);
    if (ours) {
      ending.push_back(core.pid);
      out.ended.push_back(std::move(core));
    } else {
      log_left_core(core, link.port);
      out.left.push_back(std::move(core));
    }
  }
  // Those asked to stop are given the time to end on their own (their last reports, their
  // files); the others are ended at once.
  std::vector<pid_t> waited;
  for (pid_t pid : ending)
    if (std::find(patient.begin(), patient.end(), pid) != patient.end()) waited.push_back(pid);
  if (grace.count() > 0 && (child || !waited.empty())) {
    const platform::ProcessHandle* own = child ? &*child : nullptr;
    std::function<bool()> gone = [own, waited] {
      if (own && !own->has_ended()) return false;
      for (pid_t pid : waited)
        if (!platform::process_ended(pid)) return false;
      return true;
    };
    (void)co_await wait_until(*clock, grace, std::move(gone));
  }
  if (child) {
    out.child_killed = child->kill();
    child->close();
  }
  std::vector<pid_t> signalled;
  for (pid_t pid : ending) {
    if (pid == child_pid || platform::process_ended(pid)) continue;
    log::info(kLogTarget, "Ending this user's core process {}", pid);
    if (platform::kill_process(pid)) signalled.push_back(pid);
  }
  if (child_pid > 0) signalled.push_back(child_pid);
  if (!signalled.empty()) {
    std::function<bool()> all_ended = [signalled] {
      for (pid_t pid : signalled)
        if (!platform::process_ended(pid)) return false;
      return true;
    };
    (void)co_await wait_until(*clock, 2s, std::move(all_ended));
  }
  co_return out;
}

}  // namespace

runtime::Task<CoresEnded> end_requesters_cores(CoreLink link, CorePlaces places, CoreRequester requester,
                                               std::optional<platform::ProcessHandle> child,
                                               std::chrono::milliseconds grace) {
  co_return co_await end_cores(std::move(link), std::move(places), std::move(requester), std::move(child), grace,
                               std::vector<pid_t>());
}

namespace {

// The lines of a core's output that say something went wrong, the last of each kind.
struct TroubleLines {
  std::string_view marked;   // the core's own mark for what went wrong: "❌"
  std::string_view error;    // reads as an error
  std::string_view warning;  // reads as a warning
  std::string_view last;     // the last line that is not blank
};

TroubleLines scan_output(std::string_view output) {
  auto has_any = [](std::string_view line, std::initializer_list<std::string_view> marks) {
    for (std::string_view mark : marks)
      if (line.find(mark) != std::string_view::npos) return true;
    return false;
  };
  TroubleLines out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = security::trim(output.substr(start, end - start));
    if (!line.empty()) {
      out.last = line;
      if (line.find("❌") != std::string_view::npos) out.marked = line;
      else if (has_any(line, {"Fatal", " error", "Error", "failed"})) out.error = line;
      // The log's level name, the core's warning mark, and the words its messages use.
      else if (has_any(line, {" warning ", "⚠", "WARN", "Warning"})) out.warning = line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string last_error_line(std::string_view output) {
  // The core marks the line that says what went wrong with "❌"; the lines after it (its
  // "Exiting…") say less.
  const TroubleLines lines = scan_output(output);
  const std::string_view chosen = !lines.marked.empty() ? lines.marked : !lines.error.empty() ? lines.error : lines.last;
  return text_cut::cut_middle(chosen, 200);
}

TroubleLine last_trouble_line(std::string_view output) {
  const TroubleLines lines = scan_output(output);
  TroubleLine out;
  const std::string_view chosen =
      !lines.marked.empty() ? lines.marked : !lines.error.empty() ? lines.error : lines.warning;
  out.text = text_cut::cut_middle(chosen, 200);
  out.warning = lines.marked.empty() && lines.error.empty() && !lines.warning.empty();
  return out;
}

namespace {

// What the core wrote to its log from `from` on (at most its last 64 KiB).
std::string log_since(const fs::path& log, std::uintmax_t from) {
  constexpr std::uintmax_t kMostRead = 64 * 1024;
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::uintmax_t begin = std::min<std::uintmax_t>(from, static_cast<std::uintmax_t>(size));
  if (static_cast<std::uintmax_t>(size) - begin > kMostRead) begin = static_cast<std::uintmax_t>(size) - kMostRead;
  in.seekg(static_cast<std::streamoff>(begin));
  std::string text(static_cast<std::size_t>(static_cast<std::uintmax_t>(size) - begin), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string exited_text(const platform::ProcessExit& exit, const fs::path& log, std::uintmax_t log_start,
                        bool logged) {
  std::string out = "quorvel-core exited during start-up";
  const std::string how = exit.describe();
  if (!how.empty()) out += " (" + how + ")";
  const std::string why = logged ? last_error_line(log_since(log, log_start)) : std::string();
  if (!why.empty()) out += ": " + why;
  return out;
}

// The core this program started last, for as long as it has not answered: what is needed to
// tell later why it has not come up (the start answers "spawned" for a core still silent at
// the end of its wait, and the launcher waits longer before it gives up).
struct StartedCore {
  pid_t pid = -1;
  std::shared_ptr<const platform::ProcessExit> exit;
  fs::path log_file;
  std::uintmax_t log_start = 0;  // where its output begins in the log
  bool logged = false;           // its output goes to the log
  runtime::Clock::time_point started_at{};
};

std::mutex& started_core_mutex() {
  static std::mutex m;
  return m;
}

std::optional<StartedCore>& started_core() {
  static std::optional<StartedCore> slot;
  return slot;
}

void remember_started_core(StartedCore core) {
  std::lock_guard<std::mutex> hold(started_core_mutex());
  started_core() = std::move(core);
}

void forget_started_core() {
  std::lock_guard<std::mutex> hold(started_core_mutex());
  started_core().reset();
}

std::optional<StartedCore> started_core_copy() {
  std::lock_guard<std::mutex> hold(started_core_mutex());
  return started_core();
}

std::mutex& unfinished_stop_mutex() {
  static std::mutex m;
  return m;
}

std::optional<UnfinishedCoreStop>& unfinished_stop() {
  static std::optional<UnfinishedCoreStop> slot;
  return slot;
}

// Set as a stop begins; cleared only where it comes to its end, so a stop cut short at one of
// its awaits stays recorded.
void record_stop_begun(const std::optional<std::string>& user, const std::optional<std::string>& device) {
  std::lock_guard<std::mutex> hold(unfinished_stop_mutex());
  unfinished_stop() = UnfinishedCoreStop{user, device};
}

void record_stop_ended() {
  std::lock_guard<std::mutex> hold(unfinished_stop_mutex());
  unfinished_stop().reset();
}

std::string silent_text(const StartedCore& core, std::chrono::seconds silent_for) {
  std::string out = fmt::format("quorvel-core (process {}) is running but did not answer within {} s of its start",
                                core.pid, silent_for.count());
  if (!core.logged) return out;
  // Named for what it is: a warning may be harmless, an error seldom is.
  const TroubleLine why = last_trouble_line(log_since(core.log_file, core.log_start));
  if (!why.text.empty()) out += (why.warning ? "; its last warning: " : "; its last error: ") + why.text;
  out += " (log: " + core.log_file.string() + ")";
  return out;
}

// The pid of the core of ours that listens on the link's port, or -1.
pid_t core_on_link_port(const CoreLink& link, const CorePlaces& places) {
  const std::vector<fs::path> programs = core_program_candidates(places);
  if (programs.empty()) return -1;
  for (pid_t pid : platform::processes_listening_on(link.port))
    if (pid != ::getpid() && platform::runs_as_this_user(pid) && platform::runs_program(pid, programs)) return pid;
  return -1;
}

// The stop's owner rules for an owner that is known: another user's core, this user's core
// under another device id, or a user's core asked to stop anonymously, is left untouched.
std::optional<std::string> stop_refusal(const CoreOwner& owner, const std::optional<std::string>& requested_user,
                                        const CoreRequester& requester) {
  const std::string c = trimmed(owner.user_code);
  const std::string r = requested_user ? trimmed(*requested_user) : std::string();
  if (requested_user && !c.empty() && !r.empty() && !security::ascii_iequals(c, r)) {
    log::warn(kLogTarget, "{}",
              log::escape_for_log(fmt::format("🛡️ [stop_local_service] Local core belongs to user '{}', but stop "
                                              "requested for user '{}'. Leaving engine running untouched!",
                                              c, r)));
    return std::string("skipped_other_user");
  }
  if (requested_user && !c.empty() && requester.device_id && !trimmed(owner.device_id).empty() &&
      !same_identity(owner.device_id, *requester.device_id)) {
    log::warn(kLogTarget, "{}",
              log::escape_for_log(fmt::format("🛡️ [stop_local_service] Local core of user '{}' runs under device id "
                                              "'{}', but stop requested for device '{}'. Leaving engine running "
                                              "untouched!",
                                              c, trimmed(owner.device_id), *requester.device_id)));
    return std::string("skipped_other_device");
  }
  if (!requested_user && !c.empty()) {
    log::warn(kLogTarget, "{}",
              log::escape_for_log(fmt::format("🛡️ [stop_local_service] Anonymous stop request, but local core "
                                              "belongs to user '{}'. Leaving engine running untouched!",
                                              c)));
    return std::string("skipped_active_daemon");
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<Result<std::string>> start_local_core(CoreLink link, LaunchRequest request, CorePlaces places) {
  using Out = Result<std::string>;
  auto clock = clock_of(link);
  link.clock = clock;
  // One launch at a time: a second one finds the first one's core and takes it over.
  std::shared_ptr<runtime::AsyncMutex> serial = launch_lock();
  runtime::AsyncMutex::Guard serial_guard = co_await serial->lock();
  // What an earlier start left to tell is no longer this start's story.
  forget_started_core();

  // 1-3. The inputs, as asked: a paper request stays a paper request.
  const std::string language = launch_language(request.language);
  const CoreRequester requester = requester_of(request);
  log::info(kLogTarget, "{}",
            log::escape_for_log(fmt::format("🚀 [start_local_service] user_code={}, device_id={}, is_paper={}, "
                                            "language={}",
                                            request.user_code, request.device_id, request.is_paper, language)));

  // 4. A core that answers already.
  if (auto client = create_http_client()) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 2500ms);
      if (!answer) {
        if (attempt < 3) co_await clock->sleep_for(350ms);
        continue;
      }
      if (!answer->ok()) continue;
      // 5. Take it over when it is the caller's; never when it is someone else's.
      co_return co_await take_over(link, *client, request, language, std::move(answer->body));
    }
  }

  // 6. A core that answers only slowly: left as it is; one that names another owner is a
  // conflict, as in the take-over.
  const std::uint16_t port = link.port;
  auto knock = [port] { return platform::loopback_port_accepts(port, 400ms); };
  if (co_await runtime::spawn_blocking(knock)) {
    if (auto deep = create_http_client()) {
      Result<net::HttpResponse> answer = co_await send_to_core(link, *deep, "GET", "/api/status", 3500ms);
      if (answer && answer->ok()) {
        Result<Json> parsed = json::parse_value(answer->body);
        std::optional<CoreOwner> owner = parsed ? owner_from_status(*parsed) : std::nullopt;
        if (owner && owner_difference(*owner, requester) != OwnerDifference::none) {
          log_left_core(FoundCore{-1, {port}, true, false, owner}, port);
          co_return Out(fail(owner_conflict_text(*owner, requester)));
        }
        log::info(kLogTarget, "✅ quorvel-core port {} confirmed active after deep probe! Returning already_running "
                              "without kill.", port);
        co_return Out(std::string("already_running"));
      }
    }
  }

  // 7. Stale cores: the process this program started and the cores proven this user's (user
  // code and device id) are ended; any other core that holds the port or the data folder is
  // left running, and the start stops there with why (a new core could not have either).
  std::optional<platform::ProcessHandle> previous;
  {
    auto slot = co_await core_child_slot()->lock();
    previous = std::move(*slot);
    slot->reset();
  }
  CoresEnded stale = co_await end_requesters_cores(link, places, requester, std::move(previous), 0ms);
  if (!stale.left.empty()) {
    const FoundCore& blocker = stale.left.front();
    if (blocker.owner) {
      log::warn(kLogTarget, "{}",
                log::escape_for_log(fmt::format(
                    "🚫 [start_local_service] Platform conflict: quorvel-core process {} holding {} is occupied by "
                    "user '{}' (dev: '{}'), but request is for user '{}' (dev: '{}')!",
                    blocker.pid, held_by(blocker, port), blocker.owner->user_code, blocker.owner->device_id,
                    request.user_code, request.device_id)));
      co_return Out(fail(owner_conflict_text(*blocker.owner, requester)));
    }
    const std::string error = fmt::format(
        "quorvel-core (process {}) already holds {} and could not be identified as this user's core: it was left "
        "running",
        blocker.pid, held_by(blocker, port));
    log::error(kLogTarget, "❌ [start_local_service] {}", error);
    co_return Out(fail(error));
  }
  // The pause lets an ended core's port and lock go; with none ended there is nothing to wait for.
  if (!stale.ended.empty() || stale.child_killed) co_await clock->sleep_for(1s);

  // 8. Our own core program.
  if (!places.program_dir) {
    co_return Out(fail(places.program_dir_error.empty() ? std::string("Failed to get exe directory")
                                                        : places.program_dir_error));
  }
  const std::vector<fs::path> programs = trusted_core_programs(places);
  if (programs.empty()) {
    const std::string error = "quorvel-core binary not found among candidate paths";
    log::error(kLogTarget, "❌ {}", error);
    co_return Out(fail(error));
  }
  const fs::path program = programs.front();
  log::info(kLogTarget, "🚀 Executing core binary: {}", log::escape_for_log(program.string()));

  // 9. Its log, rotated when too large; where its output begins is kept, to tell why it ended
  // if it does.
  const fs::path log_file = *places.program_dir / std::string(kCoreLogName);
  auto prepare_log = [&log_file] {
    rotate_core_log(log_file);
    return open_core_log(log_file);
  };
  const int log_fd = co_await runtime::spawn_blocking(prepare_log);
  std::uintmax_t log_start = 0;
  if (log_fd >= 0) {
    struct stat st {};
    if (::fstat(log_fd, &st) == 0) log_start = static_cast<std::uintmax_t>(st.st_size);
  }

  // 10. Started detached, in its own session.
  platform::DetachedStart start;
  start.program = program;
  start.args = core_arguments(request, port);
  start.env_overrides = {{"QUORVEL_LANG", language}};
  start.cwd = *places.program_dir;
  start.output_fd = log_fd;
  Result<platform::ProcessHandle> started = platform::start_detached(start);
  const bool logged = log_fd >= 0;
  if (log_fd >= 0) ::close(log_fd);
  if (!started) co_return Out(fail("Failed to start quorvel-core: " + started.error()));
  const std::shared_ptr<const platform::ProcessExit> exit = started->exit_watch();
  const pid_t child_pid = started->pid();

  // 11. Recorded; an earlier handle is let go of, its process left running.
  {
    auto slot = co_await core_child_slot()->lock();
    *slot = std::move(*started);
  }
  StartedCore watched;
  watched.pid = child_pid;
  watched.exit = exit;
  watched.log_file = log_file;
  watched.log_start = log_start;
  watched.logged = logged;
  watched.started_at = clock->monotonic();
  remember_started_core(std::move(watched));

  // 12. Until it answers. A core that has ended is never "spawned": the answer says why it
  // ended, in its own words.
  auto ended = [&]() -> std::optional<std::string> {
    if (!exit || !exit->ended.load()) return std::nullopt;
    return exited_text(*exit, log_file, log_start, logged);
  };
  auto waiter = create_http_client();
  // 25 rounds, and never less than the 15 s they take when nothing answers: a port that
  // answers at once (something else holds it) must not end the wait before the core that
  // found it taken has ended (it tries its port for 5 s).
  const auto waited_enough = clock->monotonic() + kStartWait;
  for (int round = 0; waiter && (round < 25 || clock->monotonic() < waited_enough); ++round) {
    co_await clock->sleep_for(200ms);
    if (std::optional<std::string> why = ended()) {
      log::error(kLogTarget, "❌ [start_local_service] {}", log::escape_for_log(*why));
      {
        auto slot = co_await core_child_slot()->lock();
        if (*slot && (*slot)->pid() == child_pid) slot->reset();
      }
      forget_started_core();
      co_return Out(fail(std::move(*why)));
    }
    Result<net::HttpResponse> answer = co_await send_to_core(link, *waiter, "GET", "/api/status", 400ms);
    if (answer && answer->ok()) {
      log::info(kLogTarget, "✅ quorvel-core service confirmed online!");
      forget_started_core();
      co_return Out(std::string("started"));
    }
  }
  if (std::optional<std::string> why = ended()) {
    log::error(kLogTarget, "❌ [start_local_service] {}", log::escape_for_log(*why));
    forget_started_core();
    co_return Out(fail(std::move(*why)));
  }
  // Still silent: "spawned", as callers expect; local_service_status tells why when the
  // caller's own wait after it ends without an answer either.
  co_return Out(std::string("spawned"));
}

runtime::Task<std::string> stop_local_core(CoreLink link, std::optional<std::string> requested_user,
                                           CorePlaces places, StopHooks hooks,
                                           std::optional<std::string> requested_device) {
  auto clock = clock_of(link);
  link.clock = clock;
  // Recorded before it is announced: a main-window close that comes once the stop is under way
  // must find it, or the program ends and leaves running the core the user asked to stop.
  record_stop_begun(requested_user, requested_device);
  log::info(kLogTarget, "{}",
            log::escape_for_log("🛑 [stop_local_service] Stopping local core engine (requested user: " +
                                shown(requested_user) + ")..."));
  CoreRequester requester;
  requester.user_code = requested_user.value_or("");
  if (requested_device && !trimmed(*requested_device).empty()) requester.device_id = trimmed(*requested_device);
  struct {
    bool forced = false;
  } ending;
  std::vector<pid_t> asked;  // the core on the port that is asked to stop
  auto client = create_http_client();
  if (!client) {
    ending.forced = true;
  } else {
    // Owner check: another user's core, this user's core under another device id, or a
    // user's core asked to stop anonymously, stays. A core that does not say whose it is
    // within the check's time is looked up by what it holds before anything is sent.
    Result<net::HttpResponse> probe = co_await send_to_core(link, *client, "GET", "/api/status", 800ms);
    std::optional<CoreOwner> owner;
    if (probe) {
      Result<Json> parsed = json::parse_value(probe->body);
      if (parsed) owner = owner_from_status(*parsed);
    }
    if (!owner) {
      std::vector<FoundCore> cores = co_await find_cores(link, places, 2500ms);
      const auto on_port = std::find_if(cores.begin(), cores.end(), [](const FoundCore& c) { return c.on_link_port; });
      if (on_port != cores.end()) {
        owner = on_port->owner;
      } else if (!probe) {
        // Nothing on the port: a core of someone else that holds the data folder is named.
        for (const FoundCore& core : cores) {
          if (core.owner && owner_difference(*core.owner, requester) != OwnerDifference::none) {
            owner = core.owner;
            break;
          }
        }
      }
    }
    if (owner) {
      if (std::optional<std::string> refusal = stop_refusal(*owner, requested_user, requester)) {
        record_stop_ended();
        co_return *refusal;
      }
    }
    auto listener = [&link, &places] { return core_on_link_port(link, places); };
    const pid_t listening = co_await runtime::spawn_blocking(listener);
    if (listening > 0) asked.push_back(listening);

    // Its own interface first: the engine, then the service.
    const std::int64_t stamp = clock->now_ms();
    const Json user = requested_user ? Json(*requested_user) : Json(nullptr);
    Json payload = Json::object();
    payload["force"] = true;
    payload["hostType"] = "LOCAL";
    payload["reason"] = "user_stop_service";
    payload["timestamp"] = stamp;
    payload["userCode"] = user;
    Json engine = Json::object();
    engine["cmd"] = "STOP_ENGINE";
    engine["payload"] = payload;
    engine["timestamp"] = stamp;
    co_await post_ignored(link, *client, "/api/command", json_text(engine), 2s);
    Json shutdown = Json::object();
    shutdown["force"] = true;
    shutdown["reason"] = "user_stop_service";
    shutdown["timestamp"] = stamp;
    shutdown["userCode"] = user;
    co_await post_ignored(link, *client, "/api/shutdown", json_text(shutdown), 2s);
    // Until it stops answering.
    ending.forced = true;
    for (int round = 0; round < 6; ++round) {
      co_await clock->sleep_for(500ms);
      Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 500ms);
      if (!answer) {
        log::info(kLogTarget, "✅ quorvel-core exited gracefully");
        ending.forced = false;
        break;
      }
    }
  }

  // The ending, under the slot's lock: the process this program started and the cores
  // proven the requester's; a core that stopped answering first gets the time to finish its
  // orderly stop (its last reports, its files).
  auto slot = co_await core_child_slot()->lock();
  std::optional<platform::ProcessHandle> child = std::move(*slot);
  slot->reset();
  const bool had_child = child.has_value();
  CoresEnded ended = co_await end_cores(link, places, requester, std::move(child),
                                        ending.forced ? std::chrono::milliseconds(0) : kOrderlyStopGrace, asked);
  if (ending.forced && had_child) log::warn(kLogTarget, "⚠️ Child process killed forcibly");
  // A core on the port that could not be proven the requester's is never signalled. The one
  // asked to stop that stopped answering gets the time to finish; one that is still there
  // after that means the stop did not happen, and the answer must not tell the launcher or
  // the uninstall that it did.
  std::vector<pid_t> unproven;
  for (const FoundCore& core : ended.left)
    if (core.on_link_port) unproven.push_back(core.pid);
  if (!ending.forced && !unproven.empty()) {
    std::function<bool()> gone = [unproven, asked] {
      for (pid_t pid : unproven)
        if (std::find(asked.begin(), asked.end(), pid) != asked.end() && !platform::process_ended(pid)) return false;
      return true;
    };
    (void)co_await wait_until(*clock, kOrderlyStopGrace, std::move(gone));
  }
  if (hooks.close_webapp_windows) hooks.close_webapp_windows();
  record_stop_ended();
  for (const FoundCore& core : ended.left) {
    if (!core.on_link_port || platform::process_ended(core.pid)) continue;
    log::warn(kLogTarget, "🛡️ [stop_local_service] quorvel-core process {} is still running: nothing was stopped",
              core.pid);
    if (core.owner) {
      if (std::optional<std::string> refusal = stop_refusal(*core.owner, requested_user, requester)) co_return *refusal;
      if (requested_user && owner_difference(*core.owner, requester) == OwnerDifference::user)
        co_return std::string("skipped_other_user");
    }
    co_return std::string("skipped_active_daemon");
  }
  co_return std::string(ending.forced ? "force_stopped" : "stopped");
}

runtime::Task<Json> local_service_status(CoreLink link) {
  auto clock = clock_of(link);
  link.clock = clock;
  Json status = co_await check_local_service_status(link);
  const bool offline = status.is_object() && status.size() == 2 && status.value("status", Json()) == "offline" &&
                       status.value("active", Json()) == false;
  if (!offline) {
    // An answer: whatever the start left to tell is over.
    forget_started_core();
    co_return status;
  }
  std::optional<StartedCore> core = started_core_copy();
  if (!core) co_return status;
  // Only while it is still the core this program holds: a stop or a newer start that has it
  // (or holds the slot right now) leaves nothing to tell.
  {
    auto slot = core_child_slot()->try_lock();
    if (!slot || !*slot || (*slot)->pid() != core->pid) co_return status;
  }
  const auto silent_for =
      std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic() - core->started_at);
  auto describe = [&core, silent_for] {
    if (core->exit && core->exit->ended.load())
      return exited_text(*core->exit, core->log_file, core->log_start, core->logged);
    return silent_text(*core, silent_for);
  };
  std::string reason = co_await runtime::spawn_blocking(describe);
  status["reason"] = std::move(reason);
  co_return status;
}

std::optional<UnfinishedCoreStop> unfinished_core_stop() {
  std::lock_guard<std::mutex> hold(unfinished_stop_mutex());
  return unfinished_stop();
}

runtime::Task<void> release_core_child() {
  auto slot = co_await core_child_slot()->lock();
  slot->reset();
}

}  // namespace quorvel::core_client
