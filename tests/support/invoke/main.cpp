// quorvel-invoke: runs the desktop program's commands without its window, for tests and
// trials. The state and the commands are the program's own (build_program), the calls come
// as the main window's local content through the shell's access rules and the dispatcher,
// and the settings are the program's (environment, .env files, XDG folders).
//
//   quorvel-invoke [--data-dir DIR] COMMAND [ARGS_JSON]
//       the answer as one JSON line on standard output (status 0), or the error text on
//       standard error (status 1)
//   quorvel-invoke [--data-dir DIR] --script FILE
//       one "COMMAND [ARGS_JSON]" a line, one answer line each ({"ok":…} or {"error":…});
//       status 0 once every line ran
//
// Events the commands send go to standard error as "event <name> <payload JSON>". Standard
// output carries the answers alone: whatever else the program writes there goes to
// standard error. Status 2: the tool was used wrongly or could not start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/standard_descriptors.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/program.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"
#include "support/invoke/headless_shell.hpp"
#include "support/invoke/invoke_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr const char* kUsage =
    "usage: quorvel-invoke [--data-dir DIR] COMMAND [ARGS_JSON]\n"
    "       quorvel-invoke [--data-dir DIR] --script FILE\n"
    "  COMMAND      a command of the desktop program (get_machine_id, save_credentials, ...)\n"
    "  ARGS_JSON    its arguments as one JSON object; none or {} for a command without any\n"
    "  --script F   one \"COMMAND [ARGS_JSON]\" a line (blank lines and # comments skipped),\n"
    "               one answer line each: {\"ok\":<answer>} or {\"error\":\"<text>\"}\n"
    "  --data-dir D the program's data for this run: HOME and the XDG data, config, cache\n"
    "               and state folders under D (created 0700)\n"
    "The answer goes to standard output (status 0), an error to standard error (status 1);\n"
    "events the command sends go to standard error as \"event <name> <payload JSON>\".\n";

struct Options {
  std::optional<fs::path> data_dir;
  std::optional<std::string> script;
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
    if (arg == "--data-dir" || arg == "--script") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("missing value for " + std::string(arg));
      if (arg == "--data-dir") options.data_dir = fs::path(argv[++i]);
      else options.script = argv[++i];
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

Result<std::string> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("cannot read " + path + ": " + std::strerror(errno));
  return text;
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
  // The script is read before anything starts: a script that cannot be read runs nothing.
  std::string script;
  if (options.script) {
    auto text = read_script(*options.script);
    if (!text) start_error(text.error());
    script = std::move(*text);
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
  invoke::HeadlessShell shell(write_error_line, [answers](int code) {
    std::fflush(answers);
    desktop::end_process(code);
  });

  if (options.script) {
    invoke::run_script(script, shell, program->state,
                       [answers](std::string_view line) { write_answer_line(answers, line); });
    std::fflush(answers);
    desktop::end_process(0);
  }
  Result<nlohmann::json> answer = invoke::invoke_command(shell, program->state, options.call[0], std::move(args));
  if (!answer) {
    write_error_line(answer.error());
    desktop::end_process(1);
  }
  write_answer_line(answers, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  desktop::end_process(0);
}
