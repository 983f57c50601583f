// quorvel-invoke: runs the desktop program's commands without its window, for tests and
// trials. The state and the commands are the program's own (build_program), the calls come
// as the main window's local content through the shell's access rules and the dispatcher,
// and the settings are the program's (environment, .env files, XDG folders).
//
//   quorvel-invoke [--data-dir DIR] COMMAND [ARGS_JSON]
//       the answer as one JSON line on standard output (status 0), or the error text on
//       standard error (status 1)
//   quorvel-invoke [--data-dir DIR] [--settle-seconds S] --script FILE|-
//       one "COMMAND [ARGS_JSON]" a line, one answer line each ({"ok":…} or {"error":…}),
//       each line run as it arrives (a pipe or a FIFO can feed it); at the end of the input
//       the run stays until every request the script queued has had its last event
//       (queue-request-completed or -failed), at most S seconds (120 unless given): status
//       0 then, 1 when some had not
//
// The shell is connected as the program's set-up hook connects its own: the request queue
// and the exchange client hold it as their application handle, the queue's worker runs, and
// the ban and fill listeners are in place; what needs a window (its title, the watchdog, the
// start-up window task) and the credential intake server are left out.
//
// Events the commands send go to standard error as "event <name> <payload JSON>". Standard
// output carries the answers alone: whatever else the program writes there goes to
// standard error. Status 2: the tool was used wrongly or could not start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/standard_descriptors.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/listeners.hpp"
#include "bin/desktop/startup/program.hpp"
#include "order_manager/ban_state.hpp"
#include "order_manager/request_queue.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"
#include "support/invoke/headless_shell.hpp"
#include "support/invoke/invoke_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr const char* kUsage =
    "usage: quorvel-invoke [--data-dir DIR] COMMAND [ARGS_JSON]\n"
    "       quorvel-invoke [--data-dir DIR] [--settle-seconds S] --script FILE|-\n"
    "  COMMAND      a command of the desktop program (get_machine_id, save_credentials, ...)\n"
    "  ARGS_JSON    its arguments as one JSON object; none or {} for a command without any\n"
    "  --script F   one \"COMMAND [ARGS_JSON]\" a line (blank lines and # comments skipped),\n"
    "               run as it arrives (- is standard input), one answer line each:\n"
    "               {\"ok\":<answer>} or {\"error\":\"<text>\"}; at its end the run waits for\n"
    "               the queued requests to settle (status 1 if they do not within S s)\n"
    "  --settle-seconds S  that wait's bound, 120 unless given\n"
    "  --data-dir D the program's data for this run: HOME and the XDG data, config, cache\n"
    "               and state folders under D (created 0700)\n"
    "The answer goes to standard output (status 0), an error to standard error (status 1);\n"
    "events the command sends go to standard error as \"event <name> <payload JSON>\".\n";

struct Options {
  std::optional<fs::path> data_dir;
  std::optional<std::string> script;
  std::chrono::seconds settle{120};
  std::vector<std::string> call;  // COMMAND [ARGS_JSON]
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "quorvel-invoke: %s\n%s", message.c_str(), kUsage);
  desktop::end_process(2);
}

// The tool could not start the run it was asked for.
[[noreturn]] void start_error(const std::string& message) {
  std::fprintf(stderr, "quorvel-invoke: %s\n", message.c_str());
  desktop::end_process(2);
}

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options.call.empty()) {
      options.call.emplace_back(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      desktop::end_process(0);
    }
    if (arg == "--data-dir" || arg == "--script" || arg == "--settle-seconds") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("missing value for " + std::string(arg));
      const std::string_view value = argv[++i];
      if (arg == "--data-dir") {
        options.data_dir = fs::path(value);
      } else if (arg == "--script") {
        options.script = std::string(value);
      } else {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec != std::errc() || end != value.data() + value.size() || seconds > 86'400)
          usage_error("--settle-seconds takes whole seconds from 0 to 86400");
        options.settle = std::chrono::seconds(seconds);
      }
      continue;
    }
    if (arg.starts_with("--")) usage_error("unknown option " + std::string(arg));
    options.call.emplace_back(arg);
  }
  if (options.script && !options.call.empty()) usage_error("--script takes no COMMAND");
  if (!options.script && options.call.empty()) usage_error("no COMMAND");
  if (options.call.size() > 2) usage_error("more than one ARGS_JSON; quote the JSON as one argument");
  return options;
}

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return Error("cannot restrict " + dir.string() + ": " + std::strerror(errno));
  return {};
}

// Everything the program keeps for the user lands under `dir`: its home and its XDG homes;
// user folders named outside them (XDG_DESKTOP_DIR, XDG_DOWNLOAD_DIR) are dropped so they
// are found under the home as well.
Status use_data_dir(const fs::path& given) {
  std::error_code ec;
  const fs::path dir = fs::absolute(given, ec);
  if (ec) return Error("cannot resolve " + given.string() + ": " + ec.message());
  struct Home {
    const char* variable;
    const char* folder;
  };
  for (const Home& home : {Home{"HOME", "home"}, Home{"XDG_DATA_HOME", "data"}, Home{"XDG_CONFIG_HOME", "config"},
                           Home{"XDG_CACHE_HOME", "cache"}, Home{"XDG_STATE_HOME", "state"}}) {
    const fs::path path = dir / home.folder;
    if (Status made = make_private_dir(path); !made) return made;
    ::setenv(home.variable, path.c_str(), 1);
  }
  ::unsetenv("XDG_DESKTOP_DIR");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  return {};
}

// The script's lines as they arrive: one read call returns what the writer has written so
// far, so a line runs as soon as its end is there, however the rest is late.
class ScriptInput {
 public:
  // "-" is standard input.
  static Result<std::unique_ptr<ScriptInput>> open(const std::string& path) {
    int fd = STDIN_FILENO;
    if (path != "-") {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Error("cannot read " + path + ": " + std::strerror(errno));
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Error("cannot read " + path + ": " + std::strerror(EISDIR));
      }
    }
    return std::unique_ptr<ScriptInput>(new ScriptInput(path, fd));
  }
  ~ScriptInput() {
    if (fd_ != STDIN_FILENO) ::close(fd_);
  }
  ScriptInput(const ScriptInput&) = delete;
  ScriptInput& operator=(const ScriptInput&) = delete;

  // The next line without its end; none at the end of the input or when reading fails
  // (error() says so then). A last line without an end still counts.
  std::optional<std::string> next_line() {
    for (;;) {
      if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (ended_) {
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, std::string());
      }
      char buffer[16384];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ended_ = true;
      } else if (errno != EINTR) {
        error_ = "cannot read " + path_ + ": " + std::strerror(errno);
        ended_ = true;
        pending_.clear();
      }
    }
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  ScriptInput(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  std::string pending_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

runtime::Task<void> record_ban(order_manager::SharedOrderManager manager, std::int64_t until_ms) {
  auto outer = co_await manager->lock();
  order_manager::record_ban_until(*outer, until_ms);
}

// The set-up hook's steps that need no window: the request queue and the exchange client
// get the shell as their application handle (so their events reach the event lines), the
// queue's worker starts, and the ban and fill events reach the queue.
runtime::Task<void> connect_shell(std::shared_ptr<desktop::ShellHost> shell, std::shared_ptr<desktop::AppState> state) {
  binance::AppHandlePtr handle = desktop::shell_app_handle(shell);
  co_await order_manager::attach_app_handle(state->order_manager, std::move(handle));
  co_await state->binance_client->set_app_handle(shell);
  co_await order_manager::start_queue_task(state->order_manager, state->binance_client->client);
}

void add_listeners(desktop::ShellHost& shell, const std::shared_ptr<desktop::AppState>& state,
                   const runtime::Executor& ex) {
  auto manager = state->order_manager;
  shell.listen_event("sync-ban-from-binance", [manager, ex](std::string payload) {
    if (auto until = desktop::ban_until_ms(payload)) runtime::spawn(ex, record_ban(manager, *until), "ban sync");
  });
  shell.listen_event("backend-order-filled", [manager, ex](std::string payload) {
    runtime::spawn(ex, order_manager::listen_backend_order_filled(manager, std::move(payload)), "backend order filled");
  });
}

// Answers go to the standard output the tool was started with; the program's own standard
// output is sent to standard error, so an answer line is never mixed with anything else.
FILE* take_answer_stream() {
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return ::fdopen(answers, "w");
}

std::mutex& error_stream_lock() {
  static std::mutex lock;
  return lock;
}

void write_error_line(std::string_view line) {
  std::lock_guard lock(error_stream_lock());
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_answer_line(FILE* answers, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), answers);
  std::fflush(answers);
}

}  // namespace

int main(int argc, char** argv) {
  if (!files::open_missing_standard_descriptors()) std::_Exit(2);
  const Options options = read_options(argc, argv);
  if (options.data_dir) {
    if (Status used = use_data_dir(*options.data_dir); !used) start_error(used.error());
  }
  // The script is opened before anything starts: one that cannot be opened runs nothing.
  std::unique_ptr<ScriptInput> script;
  if (options.script) {
    auto opened = ScriptInput::open(*options.script);
    if (!opened) start_error(opened.error());
    script = std::move(*opened);
  }
  nlohmann::json args = nlohmann::json::object();
  if (options.call.size() == 2) {
    auto parsed = invoke::parse_args_json(options.call[1]);
    if (!parsed) start_error(parsed.error());
    args = std::move(*parsed);
  }
  FILE* answers = take_answer_stream();
  if (!answers) start_error(std::string("cannot set up standard output: ") + std::strerror(errno));

  // The program's .env files, as quorvel reads them.
  {
    std::error_code ec;
    desktop::load_desktop_env_files(fs::current_path(ec), platform::program_dir());
  }
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    start_error(std::string("Failed building the Runtime: ") + e.what());
  }
  auto program = desktop::build_program(*rt);
  if (!program) start_error(program.error());
  // Shared: the application handles hold it weakly, as they hold the real program's shell.
  auto shell = std::make_shared<invoke::HeadlessShell>(write_error_line, [answers](int code) {
    std::fflush(answers);
    desktop::end_process(code);
  });
  add_listeners(*shell, program->state, rt->executor());
  try {
    rt->block_on(connect_shell(shell, program->state));
  } catch (const std::exception& e) {
    start_error(std::string("cannot connect the shell: ") + e.what());
  }

  if (script) {
    invoke::QueuedRequests queued(*shell);
    invoke::run_script_lines([&script] { return script->next_line(); }, *shell, program->state,
                             [answers](std::string_view line) { write_answer_line(answers, line); }, &queued);
    std::fflush(answers);
    if (script->error()) {
      write_error_line("quorvel-invoke: " + *script->error());
      desktop::end_process(2);
    }
    const std::size_t left = invoke::wait_for_queue_to_settle(*shell, queued, program->state, rt->executor(),
                                                              std::chrono::milliseconds(options.settle));
    if (left > 0) {
      write_error_line(fmt::format("quorvel-invoke: {} queued request(s) still unsettled after {} s", left,
                                   options.settle.count()));
      desktop::end_process(1);
    }
    desktop::end_process(0);
  }
  Result<nlohmann::json> answer = invoke::invoke_command(*shell, program->state, options.call[0], std::move(args));
  if (!answer) {
    write_error_line(answer.error());
    desktop::end_process(1);
  }
  write_answer_line(answers, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  desktop::end_process(0);
}
