#include "platform/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"

namespace quorvel::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '.';
}

// A cursor over the file text.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  void skip_blanks() {
    while (!done() && is_blank(peek())) ++pos;
  }
  bool at_line_end() const { return done() || peek() == '\n' || peek() == '\r'; }
  void skip_line() {
    while (!done() && peek() != '\n') ++pos;
    if (!done()) ++pos;
  }
  // After a value: blanks, an optional comment, then the line end.
  bool finish_line() {
    skip_blanks();
    if (!done() && peek() == '#') {
      skip_line();
      return true;
    }
    if (!at_line_end()) return false;
    skip_line();
    return true;
  }
};

std::optional<std::string> read_single_quoted(Reader& r) {
  ++r.pos;  // opening quote
  std::size_t end = r.text.find('\'', r.pos);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(r.text.substr(r.pos, end - r.pos));
  r.pos = end + 1;
  return value;
}

std::optional<std::string> read_double_quoted(Reader& r) {
  ++r.pos;  // opening quote
  std::string value;
  while (!r.done()) {
    char c = r.peek();
    ++r.pos;
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (r.done()) return std::nullopt;
    char e = r.peek();
    ++r.pos;
    switch (e) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case '\\': case '"': case '$': value += e; break;
      default: value += '\\'; value += e; break;
    }
  }
  return std::nullopt;  // no closing quote
}

std::string read_unquoted(Reader& r) {
  std::size_t start = r.pos;
  std::size_t end = start;
  while (!r.at_line_end()) {
    // A comment begins at a "#" that follows a blank.
    if (r.peek() == '#' && r.pos > start && is_blank(r.text[r.pos - 1])) break;
    ++r.pos;
  }
  end = r.pos;
  while (end > start && is_blank(r.text[end - 1])) --end;
  return std::string(r.text.substr(start, end - start));
}

}  // namespace

// The text of a .env file that this user may trust (see the header): a regular file owned by the user or
// by root and writable by no one else, reached through no link that someone else planted.
// A file or link that anyone else could have made is ignored with a warning; a missing or
// unreadable one quietly.
std::optional<std::string> read_trusted_dotenv(const std::filesystem::path& file,
                                               std::string_view log_target) {
  const std::string shown = log::escape_for_log(file.string());
  // The entry itself first: a link is judged by its own owner, since whoever made it
  // chose what it points at.
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) != 0) return std::nullopt;
  const bool is_link = S_ISLNK(entry.st_mode);
  if (is_link && entry.st_uid != ::geteuid() && entry.st_uid != 0) {
    log::warn(log_target, "⚠️ Ignoring {}: it belongs to another user", shown);
    return std::nullopt;
  }
  // Non-blocking, so a named pipe in the file's place cannot hold up the start. A plain
  // file is opened without following links, so one swapped in after the look above fails.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(file.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  struct stat entry_now {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a file: passed over like a missing one.
  } else if (is_link && (::lstat(file.c_str(), &entry_now) != 0 || entry_now.st_ino != entry.st_ino ||
                         entry_now.st_dev != entry.st_dev)) {
    // The link was replaced while it was opened: what was read is not what was judged.
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    log::warn(log_target, "⚠️ Ignoring {}: it belongs to another user", shown);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log::warn(log_target, "⚠️ Ignoring {}: others may write to it", shown);
  } else {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        text = std::move(out);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

DotenvParse parse_dotenv(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

  DotenvParse out;
  Reader r{text};
  while (!r.done()) {
    r.skip_blanks();
    if (r.at_line_end()) {
      r.skip_line();
      continue;
    }
    if (r.peek() == '#') {
      r.skip_line();
      continue;
    }
    constexpr std::string_view export_word = "export";
    if (r.text.substr(r.pos, export_word.size()) == export_word &&
        r.pos + export_word.size() < r.text.size() && is_blank(r.text[r.pos + export_word.size()])) {
      r.pos += export_word.size();
      r.skip_blanks();
    }
    std::size_t key_start = r.pos;
    while (!r.done() && is_key_char(r.peek(), r.pos == key_start)) ++r.pos;
    std::string key(r.text.substr(key_start, r.pos - key_start));
    r.skip_blanks();
    if (key.empty() || r.done() || r.peek() != '=') {
      out.complete = false;
      return out;
    }
    ++r.pos;  // '='
    r.skip_blanks();

    std::optional<std::string> value;
    if (!r.done() && r.peek() == '\'') {
      value = read_single_quoted(r);
    } else if (!r.done() && r.peek() == '"') {
      value = read_double_quoted(r);
    } else {
      value = read_unquoted(r);
    }
    if (!value || !r.finish_line()) {
      out.complete = false;
      return out;
    }
    out.entries.push_back(DotenvEntry{std::move(key), std::move(*value)});
  }
  return out;
}

bool apply_dotenv_file(const std::filesystem::path& file,
                       const std::function<bool(std::string_view)>& allowed,
                       std::string_view log_target) {
  auto content = read_trusted_dotenv(file, log_target);
  if (!content) return false;
  DotenvParse parsed = parse_dotenv(*content);
  for (const auto& entry : parsed.entries) {
    // A value with a NUL byte cannot reach the environment whole: leave the variable out.
    if (entry.value.find('\0') != std::string::npos) continue;
    if (!allowed(entry.key)) continue;
    if (!std::getenv(entry.key.c_str())) ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
  }
  return parsed.complete;
}

std::optional<std::filesystem::path> find_dotenv_upwards(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path current = dir;
  while (true) {
    std::filesystem::path candidate = current / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
}

}  // namespace quorvel::platform
