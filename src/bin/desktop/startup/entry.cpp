#include "bin/desktop/startup/entry.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "platform/dotenv.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

constexpr std::string_view kEntryLogTarget = "quorvel";

// What a .env file may set for this program. The rest (HOME, XDG_*, the program's settings,
// CORE_IPC_SECRET, the service markers) only the real environment may set: a file that
// could move the secret stores, the cloud address or the local secret would hand its
// writer the keys.
constexpr std::array<std::string_view, 4> kDesktopEnvNames = {
    "API_URL", "ADMIN_EMAIL", "VDS_API_BASE", "DEVICE_SECRET"};

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

StartFlags scan_start_flags(const std::vector<std::string>& args) {
  StartFlags flags;
  for (const auto& a : args) {
    if (a == "--from-tray") {
      flags.from_tray = true;
      break;
    }
  }
  for (const auto& a : args) {
    if (a == "--uninstall-preflight") {
      flags.uninstall_preflight = true;
      break;
    }
  }
  for (const auto& a : args) {
    if (a == "--automation") {
      flags.automation = true;
      break;
    }
  }
  return flags;
}

void apply_start_flags(const StartFlags& flags) {
  if (flags.from_tray) FROM_TRAY.store(true);
  if (flags.uninstall_preflight) UNINSTALL_PREFLIGHT.store(true);
}

bool is_desktop_env_name(std::string_view name) {
  for (auto n : kDesktopEnvNames)
    if (n == name) return true;
  return false;
}

void load_desktop_env_files(const std::filesystem::path& working_dir,
                            const std::optional<std::filesystem::path>& program_dir) {
  if (!working_dir.empty()) {
    if (auto found = platform::find_dotenv_upwards(working_dir))
      platform::apply_dotenv_file(*found, is_desktop_env_name, kEntryLogTarget);
  }
  if (program_dir) platform::apply_dotenv_file(*program_dir / ".env", is_desktop_env_name, kEntryLogTarget);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool runs_as_service() {
  if (env_text("INVOCATION_ID")) return true;
  return env_text("IS_SYSTEMD_SERVICE").has_value();
}

std::shared_ptr<EmailService> build_email_service(boost::asio::any_io_executor executor) {
  auto service = std::make_shared<EmailService>();
  service->send_url = ipc_auth::get_api_base_url() + "/api/email?op=send";
  service->admin_email = env_text("ADMIN_EMAIL");
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(30);
  options.max_body_bytes = 1ull << 20;  // the answer is only read into an error text
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = std::filesystem::path(ca);
  service->http = net::http_client_or_default(net::HttpClient::create(executor, options));
  return service;
}

std::optional<std::string> accepted_vds_api_base(std::string_view value,
                                                 std::string_view vendor_domain) {
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  const std::size_t sep = v.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = v.substr(0, sep);
  const bool https = iequals(scheme, "https");
  if (!https && !iequals(scheme, "http")) return std::nullopt;
  std::string_view rest = v.substr(sep + 3);
  if (rest.find_first_of("?#@\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port) {
    if (port->empty() || port->size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (is_loopback_host(host)) return std::string(v);
  if (!https || vendor_domain.empty()) return std::nullopt;
  // The vendor's domain itself or one of its subdomains; a trailing dot is not accepted.
  if (iequals(host, vendor_domain)) return std::string(v);
  if (host.size() > vendor_domain.size() + 1 &&
      host[host.size() - vendor_domain.size() - 1] == '.' &&
      iequals(host.substr(host.size() - vendor_domain.size()), vendor_domain))
    return std::string(v);
  return std::nullopt;
}

std::string resolve_vds_api_base() {
  std::string fallback = ipc_auth::default_api_base_url();
  const char* raw = std::getenv("VDS_API_BASE");
  if (!raw) return fallback;
  if (auto ok = accepted_vds_api_base(raw, settings::vendor_domain())) return *ok;
  log::status_err("⚠️ VDS_API_BASE ignored: not an https address of the vendor or a loopback "
                  "address: " + log::escape_for_log(raw));
  return fallback;
}

}  // namespace quorvel::desktop
