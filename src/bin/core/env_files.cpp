#include "bin/core/env_files.hpp"

#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "settings.hpp"

namespace quorvel::core {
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

// The program's own settings (cloud address, vendor domain, CA bundle, key texts) come
// only from the real environment: a .env file, which may sit in any parent folder, must
// not be able to move the cloud or its trust away from the vendor's checked hosts.
bool is_settings_variable(const std::string& key) {
  for (const auto& setting : settings::list_settings())
    if (setting.env == key) return true;
  return false;
}

}  // namespace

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

bool apply_dotenv_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  auto content = files::read_all(file);
  if (!content) return false;
  DotenvParse parsed = parse_dotenv(*content);
  for (const auto& entry : parsed.entries) {
    // A value with a NUL byte cannot reach the environment whole: leave the variable out.
    if (entry.value.find('\0') != std::string::npos) continue;
    if (is_settings_variable(entry.key)) continue;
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

EnvFileLocations default_env_file_locations() {
  EnvFileLocations locations;
  std::error_code ec;
  locations.working_dir = std::filesystem::current_path(ec);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) locations.program_dir = exe.parent_path();
  locations.server_file = "/opt/quorvel/.env";
  return locations;
}

void load_env_files(const EnvFileLocations& locations) {
  if (!locations.working_dir.empty()) {
    if (auto found = find_dotenv_upwards(locations.working_dir)) apply_dotenv_file(*found);
  }
  if (locations.program_dir) apply_dotenv_file(*locations.program_dir / ".env");
  apply_dotenv_file(locations.server_file);
}

}  // namespace quorvel::core
