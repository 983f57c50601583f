#include "remote_provisioner/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/files.hpp"
#include "platform/folders.hpp"
#include "security/text.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;

namespace {

bool identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Characters that would let a value act in a shell line, a unit file or an option.
bool shell_character(char c, std::string_view refused) { return refused.find(c) != std::string_view::npos; }

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> validate_remote_identifier(std::string_view value, std::string_view what) {
  const std::string_view trimmed = security::trim(value);
  bool ok = !trimmed.empty() && trimmed.size() <= 64;
  for (char c : trimmed) ok = ok && identifier_char(c);
  if (!ok) return fail("Invalid " + std::string(what) + " (must be 1..=64 ASCII [A-Za-z0-9._-])");
  return std::string(trimmed);
}

std::string normalize_language_code(std::string_view code) {
  const std::string upper = security::ascii_upper(security::trim(code));
  if (upper == "TR" || upper == "EN" || upper == "RU") return upper;
  if (upper == "ZN" || upper == "ZH") return "ZN";
  return "EN";
}

Result<std::string> resolve_api_base_url(std::string_view url) {
  std::string_view text = security::trim(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || security::has_space_or_control(text)) return fail("Invalid API URL characters");
  for (char c : text) {
    if (shell_character(c, "\"$&'();<>\\`|")) return fail("Invalid API URL characters");
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("Invalid API URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo())
    return fail("Invalid API URL authority");
  if (!security::ascii_iequals(u.scheme(), "https")) return fail("API URL must use HTTPS");
  return std::string(text);
}

Result<fs::path> local_data_path(std::string_view name) {
  fs::path base;
  if (auto app_data = platform::local_app_data_dir()) {
    base = *app_data / "QUORVEL";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec) / ("quorvel_" + std::to_string(::getpid()));
  }
  const fs::path dir = base / std::string(name);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return dir;
  // Temporary key files live here: the folder is the owner's alone from the start.
  if (auto made = files::ensure_dir(dir, files::Mode::secret); !made) return fail(made.error());
  return dir;
}

AskpassPlaces default_askpass_places() {
  AskpassPlaces places;
  places.program_dir = platform::program_dir();
  if (auto app_data = platform::local_app_data_dir()) places.local_data_dir = *app_data / "QUORVEL";
  return places;
}

std::optional<fs::path> find_askpass_helper(const AskpassPlaces& places) {
  static constexpr const char* kName = "quorvel-askpass";
  if (places.program_dir) {
    if (fs::path p = *places.program_dir / kName; executable_file(p)) return p;
  }
  if (places.local_data_dir) {
    if (fs::path p = *places.local_data_dir / kName; executable_file(p)) return p;
  }
  // A development build: the program lives in the build tree (tests/, src/bin/desktop/)
  // and the prompt program in its askpass/ folder. Only the program's own tree is searched,
  // never the working folder: whatever is found there receives the password.
  if (places.program_dir) {
    fs::path dir = *places.program_dir;
    for (int up = 0; up < 4 && dir.has_parent_path() && dir != dir.root_path(); ++up) {
      dir = dir.parent_path();
      if (fs::path p = dir / "askpass" / kName; executable_file(p)) return p;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_askpass_helper() { return find_askpass_helper(default_askpass_places()); }

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::vector<std::string> find_service_failed_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (kept.size() == 15) break;
    if (line.empty() || line.find("QUORVEL_SERVICE_FAILED") != std::string::npos) continue;
    kept.push_back(line);
  }
  return kept;
}

bool has_line(std::string_view text, std::string_view line) {
  for (const std::string& l : split_lines(text)) {
    if (security::trim_ascii(l) == line) return true;
  }
  return false;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Result<std::string> validate_ssh_host(std::string_view host) {
  const std::string_view trimmed = security::trim(host);
  bool ok = !trimmed.empty() && trimmed.front() != '-' && security::is_valid_utf8(trimmed) &&
            !security::has_space_or_control(trimmed);
  for (char c : trimmed) ok = ok && !shell_character(c, "\"$&';`|");
  if (!ok) return fail("Geçersiz SSH sunucu adresi");
  return std::string(trimmed);
}

Result<std::string> ssh_login_user(std::string_view username) {
  const std::string_view trimmed = security::trim(username);
  if (trimmed.empty()) return std::string("root");
  // The name goes before the host on ssh's command line ("user@host"): one starting with "-"
  // would be read as an option ("-Fx@host" is "-F x@host", a configuration file that can name
  // a ProxyCommand), as a host would.
  if (trimmed.front() == '-') return fail("Geçersiz SSH kullanıcı adı");
  return validate_remote_identifier(trimmed, kSshUsernameName);
}

std::string server_label(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string systemd_env_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string systemd_unit_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorvel::remote_provisioner
