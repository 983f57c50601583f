#include "core_client/local_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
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
    co_return Result<std::string>(fail(platform_conflict_text(core_user)));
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

namespace {

std::set<pid_t> holders(const CoreLink& link, const CorePlaces& places) {
  std::set<pid_t> out;
  for (pid_t pid : platform::processes_listening_on(link.port)) out.insert(pid);
  if (places.data_lock_file)
    for (pid_t pid : platform::processes_locking(*places.data_lock_file)) out.insert(pid);
  out.erase(::getpid());
  return out;
}

}  // namespace

std::vector<pid_t> find_our_core_processes(const CoreLink& link, const CorePlaces& places) {
  std::vector<pid_t> out;
  const std::vector<fs::path> programs = core_program_candidates(places);
  if (programs.empty()) return out;
  for (pid_t pid : holders(link, places))
    if (platform::runs_as_this_user(pid) && platform::runs_program(pid, programs)) out.push_back(pid);
  return out;
}

bool is_core_process_running(const CoreLink& link, const CorePlaces& places) {
  for (pid_t pid : holders(link, places)) {
    if (!platform::runs_as_this_user(pid)) continue;
    const std::string name = security::ascii_lower(platform::process_name(pid));
    // The kernel keeps 15 bytes of a name.
    if (name == "quorvel-core" || name == "quorvel-core.exe" || name == "quorvel-core.ex") return true;
  }
  return false;
}

runtime::Task<void> end_our_core_processes(CoreLink link, CorePlaces places, std::chrono::milliseconds wait) {
  auto find = [&link, &places] { return find_our_core_processes(link, places); };
  std::vector<pid_t> pids = co_await runtime::spawn_blocking(find);
  for (pid_t pid : pids) {
    log::info(kLogTarget, "Ending this user's core process {}", pid);
    platform::kill_process(pid);
  }
  if (pids.empty() || wait.count() <= 0) co_return;
  auto clock = clock_of(link);
  std::function<bool()> all_ended = [pids] {
    for (pid_t pid : pids)
      if (!platform::process_ended(pid)) return false;
    return true;
  };
  (void)co_await wait_until(*clock, wait, std::move(all_ended));
}

runtime::Task<Result<std::string>> start_local_core(CoreLink link, LaunchRequest request, CorePlaces places) {
  using Out = Result<std::string>;
  auto clock = clock_of(link);
  link.clock = clock;
  // One launch at a time: a second one finds the first one's core and takes it over.
  std::shared_ptr<runtime::AsyncMutex> serial = launch_lock();
  runtime::AsyncMutex::Guard serial_guard = co_await serial->lock();

  // 1-3. The inputs, as asked: a paper request stays a paper request.
  const std::string language = launch_language(request.language);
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

  // 6. A core that answers only slowly.
  const std::uint16_t port = link.port;
  auto knock = [port] { return platform::loopback_port_accepts(port, 400ms); };
  if (co_await runtime::spawn_blocking(knock)) {
    if (auto deep = create_http_client()) {
      Result<net::HttpResponse> answer = co_await send_to_core(link, *deep, "GET", "/api/status", 3500ms);
      if (answer && answer->ok()) {
        log::info(kLogTarget, "✅ quorvel-core port {} confirmed active after deep probe! Returning already_running "
                              "without kill.", port);
        co_return Out(std::string("already_running"));
      }
    }
  }

  // 7. This user's stale core (ours by /proc: our program, this user, our port or data
  // folder); nothing else. The pause lets an ended core's port and lock go; with none
  // found there is nothing to wait for.
  auto find_stale = [&link, &places] { return !find_our_core_processes(link, places).empty(); };
  if (co_await runtime::spawn_blocking(find_stale)) {
    co_await end_our_core_processes(link, places, 0ms);
    co_await clock->sleep_for(1s);
  }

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

  // 9. Its log, rotated when too large.
  const fs::path log_file = *places.program_dir / std::string(kCoreLogName);
  auto prepare_log = [&log_file] {
    rotate_core_log(log_file);
    return open_core_log(log_file);
  };
  const int log_fd = co_await runtime::spawn_blocking(prepare_log);

  // 10. Started detached, in its own session.
  platform::DetachedStart start;
  start.program = program;
  start.args = core_arguments(request, port);
  start.env_overrides = {{"QUORVEL_LANG", language}};
  start.cwd = *places.program_dir;
  start.output_fd = log_fd;
  Result<platform::ProcessHandle> started = platform::start_detached(start);
  if (log_fd >= 0) ::close(log_fd);
  if (!started) co_return Out(fail("Failed to start quorvel-core: " + started.error()));

  // 11. Recorded; an earlier handle is let go of, its process left running.
  {
    auto slot = co_await core_child_slot()->lock();
    *slot = std::move(*started);
  }

  // 12. Until it answers.
  auto waiter = create_http_client();
  if (!waiter) co_return Out(std::string("spawned"));
  for (int round = 0; round < 25; ++round) {
    co_await clock->sleep_for(200ms);
    Result<net::HttpResponse> answer = co_await send_to_core(link, *waiter, "GET", "/api/status", 400ms);
    if (answer && answer->ok()) {
      log::info(kLogTarget, "✅ quorvel-core service confirmed online!");
      co_return Out(std::string("started"));
    }
  }
  co_return Out(std::string("spawned"));
}

runtime::Task<std::string> stop_local_core(CoreLink link, std::optional<std::string> requested_user,
                                           CorePlaces places, StopHooks hooks) {
  auto clock = clock_of(link);
  link.clock = clock;
  log::info(kLogTarget, "{}",
            log::escape_for_log("🛑 [stop_local_service] Stopping local core engine (requested user: " +
                                shown(requested_user) + ")..."));
  struct {
    bool forced = false;
  } ending;
  auto client = create_http_client();
  if (!client) {
    ending.forced = true;
  } else {
    // Owner check: another user's core, or a user's core asked to stop anonymously, stays.
    Result<net::HttpResponse> owner = co_await send_to_core(link, *client, "GET", "/api/status", 800ms);
    if (owner) {
      Result<Json> parsed = json::parse_value(owner->body);
      if (parsed) {
        const std::string c = trimmed(text_member(*parsed, "userCode"));
        const std::string r = requested_user ? trimmed(*requested_user) : std::string();
        if (requested_user && !c.empty() && !r.empty() && !security::ascii_iequals(c, r)) {
          log::warn(kLogTarget, "{}",
                    log::escape_for_log(fmt::format("🛡️ [stop_local_service] Local core belongs to user '{}', but stop "
                                                    "requested for user '{}'. Leaving engine running untouched!",
                                                    c, r)));
          co_return std::string("skipped_other_user");
        }
        if (!requested_user && !c.empty()) {
          log::warn(kLogTarget, "{}",
                    log::escape_for_log(fmt::format("🛡️ [stop_local_service] Anonymous stop request, but local core "
                                                    "belongs to user '{}'. Leaving engine running untouched!",
                                                    c)));
          co_return std::string("skipped_active_daemon");
        }
      }
    }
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

  // The ending, under the slot's lock.
  auto slot = co_await core_child_slot()->lock();
  std::optional<platform::ProcessHandle> child = std::move(*slot);
  slot->reset();
  if (!ending.forced) {
    // A core that stopped answering is still finishing its orderly stop (its last reports,
    // its files): it gets the time to end on its own before anything is ended.
    const platform::ProcessHandle* own = child ? &*child : nullptr;
    std::function<bool()> gone = [own, link, places] {
      if (own && !own->has_ended()) return false;
      return find_our_core_processes(link, places).empty();
    };
    (void)co_await wait_until(*clock, kOrderlyStopGrace, std::move(gone));
  }
  if (child) {
    child->kill();
    if (ending.forced) log::warn(kLogTarget, "⚠️ Child process killed forcibly");
    child->close();
  }
  co_await end_our_core_processes(link, places, 2s);
  if (hooks.close_webapp_windows) hooks.close_webapp_windows();
  co_return std::string(ending.forced ? "force_stopped" : "stopped");
}

runtime::Task<void> release_core_child() {
  auto slot = co_await core_child_slot()->lock();
  slot->reset();
}

}  // namespace quorvel::core_client
