#include "version_updater/version_updater.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "json/record.hpp"
#include "platform/folders.hpp"
#include "security/text.hpp"
#include "settings.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::version_updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProductFolder = "QUORVEL";
constexpr std::string_view kUpdateResultFile = "update_result.json";
constexpr std::string_view kRelaunchFile = "core_last_args.txt";

std::string_view strip_version_prefix(std::string_view text) {
  text = security::trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// The leading decimal digits of one part; 0 without any or beyond 64 bits.
std::uint64_t version_part(std::string_view part) {
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  text = strip_version_prefix(text);
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(version_part(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

net::HttpClient build_client(std::chrono::milliseconds total, std::chrono::milliseconds connect,
                             std::optional<std::uint64_t> max_body) {
  net::HttpClientOptions options = sync_gateway::cloud_client_options(total, connect);
  if (max_body) options.max_body_bytes = *max_body;
  return sync_gateway::build_cloud_client_or_default(options);
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

records::VersionStatus initial_version_status(std::string_view own_version) {
  records::VersionStatus status;
  status.currentVersion = std::string(own_version);
  status.latestVersion = std::string(own_version);
  status.minVersion = std::string(own_version);
  return status;
}

std::optional<std::string> updater_user_code(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--user-code") continue;
    if (i + 1 < args.size()) {
      const std::string_view value = security::trim(args[i + 1]);
      if (!value.empty()) return std::string(value);
    }
    break;  // only the first "--user-code" counts
  }
  if (const char* env = std::getenv("USER_CODE")) {
    const std::string_view value = security::trim(env);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::shared_ptr<VersionUpdater> create_version_updater(VersionUpdaterOptions options) {
  auto updater = std::make_shared<VersionUpdater>(VersionUpdater{
      .own_version = std::string(kOwnVersion),
      .base_url = ipc_auth::get_api_base_url(options.base_url ? std::optional<std::string_view>(*options.base_url)
                                                              : std::nullopt),
      .user_code = updater_user_code(options.args),
      .status = options.status,
      .running = options.running,
      .http_client = build_client(kCheckTimeout, kCheckConnectTimeout, std::nullopt),
      .download_client = build_client(kDownloadTimeout, kDownloadConnectTimeout, kMaxInstallerBytes),
      .restart_hooks = std::move(options.restart_hooks),
      .restart_step = {},
      .clock = options.clock ? options.clock : runtime::system_clock(),
      .executor = options.executor,
  });
  if (!updater->status) {
    updater->status =
        std::make_shared<runtime::AsyncLocked<records::VersionStatus>>(initial_version_status(updater->own_version));
  }
  if (!updater->running) updater->running = std::make_shared<std::atomic<bool>>(true);
  if (!updater->restart_hooks.record_result) {
    updater->restart_hooks.record_result = [own = updater->own_version](std::string_view status, std::string_view reason,
                                                                        std::string_view target) {
      write_update_result(status, reason, target, own);
    };
  }
  return updater;
}

std::optional<fs::path> product_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  fs::path dir = *base / kProductFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);  // a folder that cannot be made shows at the write
  return dir;
}

bool is_plain_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  bool digit_before = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

std::string installer_file_name(std::string_view version) {
  return "QUORVEL_" + std::string(version) + "_x64-setup.run";
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = version_parts(a);
  const std::vector<std::uint64_t> right = version_parts(b);
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t l = i < left.size() ? left[i] : 0;
    const std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

std::string quote_command_arg(std::string_view arg) {
  if (arg.find(' ') == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string core_relaunch_line(const std::vector<std::string>& args_after_program) {
  std::string line;
  for (const auto& arg : args_after_program) {
    if (!line.empty()) line += ' ';
    line += quote_command_arg(arg);
  }
  if (security::trim(line).empty()) return "--mode local";
  return line;
}

void save_core_relaunch_args(const fs::path& program_path, const std::vector<std::string>& args) {
  if (security::ascii_lower(program_path.string()).find("quorvel-core") == std::string::npos) return;
  auto dir = product_dir();
  if (!dir) return;
  std::vector<std::string> after(args.begin() + (args.empty() ? 0 : 1), args.end());
  Status written = files::write_atomic(*dir / kRelaunchFile, core_relaunch_line(after));
  (void)written;
}

fs::path update_result_path() {
  if (auto dir = product_dir()) return *dir / kUpdateResultFile;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / kUpdateResultFile;
}

void write_update_result(std::string_view status, std::string_view reason, std::string_view target_version,
                         std::string_view current_version) {
  nlohmann::json result = nlohmann::json::object();
  result["currentVersion"] = std::string(current_version);
  result["reason"] = std::string(reason);
  result["shown"] = false;
  result["status"] = std::string(status);
  result["targetVersion"] = std::string(target_version);
  result["timestamp"] = runtime::system_clock()->now_ms();
  result["websiteUrl"] = settings::update_site_url();
  Status written = files::write_atomic(update_result_path(), compact(result));
  (void)written;
}

std::optional<nlohmann::json> read_update_result() {
  const fs::path path = update_result_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = files::read_all(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse_value(*text);
  if (!parsed) return std::nullopt;
  nlohmann::json result = std::move(*parsed);
  if (result.is_null()) result = nlohmann::json::object();
  if (!result.is_object()) return std::nullopt;
  if (auto shown = result.find("shown"); shown != result.end() && shown->is_boolean() && shown->get<bool>()) {
    return std::nullopt;
  }
  result["shown"] = true;
  Status written = files::write_atomic(path, compact(result));
  (void)written;
  result["should_display"] = true;
  return result;
}

}  // namespace quorvel::version_updater
