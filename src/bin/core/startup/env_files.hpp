#pragma once
// The .env files of the core. Each sets only variables that the process environment does
// not have yet, so the real environment wins over every file and an earlier file over a
// later one. A missing, unreadable or malformed file never stops the start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dotenv.hpp"

namespace quorvel::core {

using platform::DotenvEntry;
using platform::DotenvParse;

// Syntax: KEY=VALUE lines, optional "export " before the key, blank lines and lines that
// begin with "#" skipped. A value is taken literally between single quotes; between double
// quotes \n, \r, \t, \\, \" and \$ are escapes; both quoted forms may span lines. An
// unquoted value ends at the line end or at a " #" comment and is trimmed. Keys are
// letters, digits, "_" and ".", not beginning with a digit. A byte-order mark is skipped.
DotenvParse parse_dotenv(std::string_view text);

// The names a .env file may set, the core's own settings: QUORVEL_MODE, QUORVEL_DEVICE_ID,
// QUORVEL_USER_CODE, QUORVEL_USER_NAME, QUORVEL_PORT, QUORVEL_LANG, API_URL, the exchange
// keys BINANCE_API_KEY and BINANCE_SECRET_KEY, AUTH_TOKEN, DEVICE_SECRET and QUORVEL_PROXY.
// Every other name (HOME, XDG_DATA_HOME, the program's settings, CORE_IPC_SECRET, ...) only
// the real environment may set.
bool is_dotenv_setting(std::string_view name);

// Reads the file and sets each of its core settings that is not set yet. A file that does
// not belong to this user or to root, or that group or others may write to, is ignored
// with a warning; so is a symbolic link in the file's place that another user owns.
// Returns whether the file was read and parsed whole; callers at start-up ignore the answer.
bool apply_dotenv_file(const std::filesystem::path& file);

// The .env file of dir, else of its nearest parent that has one, up to the root.
std::optional<std::filesystem::path> find_dotenv_upwards(const std::filesystem::path& dir);

// Where the three files are looked for, in order of precedence.
struct EnvFileLocations {
  std::filesystem::path working_dir;                // searched upwards
  std::optional<std::filesystem::path> program_dir; // when the program's path is known
  std::filesystem::path server_file;                // the remote server's file
};

// The working directory, the folder of the running program and the server's environment
// file (the `server_env_file` setting, /opt/quorvel/.env).
EnvFileLocations default_env_file_locations();

void load_env_files(const EnvFileLocations& locations);

}  // namespace quorvel::core
