#pragma once
// .env files, shared by the programs: the syntax, the trust check of the file and the
// upward search. Each program decides which names a file may set; a file sets only
// variables the process environment does not have yet, so the real environment wins.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

struct DotenvEntry {
  std::string key;
  std::string value;
};

struct DotenvParse {
  std::vector<DotenvEntry> entries;  // in file order, up to the first malformed line
  bool complete = true;              // false when a malformed line ended the reading
};

// Syntax: KEY=VALUE lines, optional "export " before the key, blank lines and lines that
// begin with "#" skipped. A value is taken literally between single quotes; between double
// quotes \n, \r, \t, \\, \" and \$ are escapes; both quoted forms may span lines. An
// unquoted value ends at the line end or at a " #" comment and is trimmed. Keys are
// letters, digits, "_" and ".", not beginning with a digit. A byte-order mark is skipped.
DotenvParse parse_dotenv(std::string_view text);

// The text of a .env file this user may trust: a regular file owned by the user or by
// root and writable by no one else, reached through no link that someone else planted.
// Anything else is ignored with a warning under `log_target`; a missing or unreadable file
// quietly.
std::optional<std::string> read_trusted_dotenv(const std::filesystem::path& file,
                                               std::string_view log_target);

// Reads the trusted file and sets each entry whose name `allowed` accepts and that is not
// set yet. Returns whether the file was read and parsed whole.
bool apply_dotenv_file(const std::filesystem::path& file,
                       const std::function<bool(std::string_view)>& allowed,
                       std::string_view log_target);

// The .env file of dir, else of its nearest parent that has one, up to the root.
std::optional<std::filesystem::path> find_dotenv_upwards(const std::filesystem::path& dir);

}  // namespace quorvel::platform
