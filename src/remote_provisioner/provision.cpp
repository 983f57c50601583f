#include "remote_provisioner/provision.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text_cut.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/device_secret.hpp"
#include "net/http_client.hpp"
#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/host_trust.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "runtime/blocking.hpp"
#include "security/compare.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "terminal_credential_server/setup_token.hpp"
#include "version_updater/download_trust.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using records::ProvisionProgress;
using records::ProvisionResult;

namespace {

constexpr std::string_view kAppLogTarget = "quorvel";

constexpr std::uint64_t kDetectionLimit = 60;
constexpr std::uint64_t kDependencyLimit = 120;
constexpr std::uint64_t kServerDownloadLimit = 120;
constexpr std::uint64_t kInstallLimit = 60;
constexpr std::uint64_t kServiceLimit = 60;
constexpr auto kDigestRequestLimit = 10s;
constexpr auto kDesktopDownloadLimit = 90s;
// The core build is kept in memory between its download and the upload.
constexpr std::uint64_t kMaxCoreBuildBytes = 1ull << 30;

// Runs for one server wait for each other: two at once would stop and overwrite each
// other's service and files.
std::shared_ptr<runtime::AsyncMutex> server_lock(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  auto& slot = locks[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
    slot = lock;
  }
  return lock;
}

std::string trimmed(std::string_view text) { return std::string(security::trim(text)); }

// A server's output as a log line or a step's message shows it: trimmed, and of a long one
// its first and last 4 KiB (a login script can print megabytes before every step).
std::string shown_output(std::string_view text) { return text_cut::cut_middle(security::trim(text)); }

// OpenSSH's own failure (the connection lost or refused) ends its process with 255; a run of
// the built-in client whose connection ended before the shell did reports no status (-1).
bool connection_lost(std::int32_t exit_code) { return exit_code == 255 || exit_code == -1; }

// One run's shared values.
struct Run {
  ProvisionInputs in;
  ProvisionServices* services = nullptr;
  std::string ssh_user;
  std::string label;
  std::string run_id;
  std::vector<std::string> completed;
  std::optional<RemoteSession> session;

  void emit(std::uint64_t step, std::string_view status, std::string message) const {
    ProvisionProgress p;
    p.step = step;
    p.totalSteps = kTotalSteps;
    p.stepName = kStepNames[step - 1];
    p.status = std::string(status);
    p.message = std::move(message);
    p.runId = run_id;
    emit_provision_progress(services->emit, p);
  }
};

struct StepOutcome {
  bool ok = false;
  std::string message;
};

StepOutcome step_ok(std::string message) { return StepOutcome{true, std::move(message)}; }
StepOutcome step_failed(std::string message) { return StepOutcome{false, std::move(message)}; }

// --- Step 2 -------------------------------------------------------------------------------

runtime::Task<StepOutcome> detect_server(Run& run) {
  const std::string query = system_query_script();
  auto system = co_await exec_remote_script(*run.session, query, kDetectionLimit, run.services->tools);
  if (!system) co_return step_failed("Sunucu tespiti tamamlanamadı: " + system.error());
  if (system->exit_code != 0) {
    co_return step_failed(fmt::format("Sunucu tespiti başarısız (çıkış kodu: {}): {}", system->exit_code,
                                      shown_output(system->err)));
  }
  const std::string label = system_label_of(system->out);

  const std::string detection = service_detection_script();
  auto service = co_await exec_remote_script(*run.session, detection, kDetectionLimit, run.services->tools);
  if (!service) co_return step_failed("Sunucu tespiti tamamlanamadı: " + service.error());
  if (service->exit_code != 0) {
    co_return step_failed(fmt::format("Sunucu tespiti başarısız (çıkış kodu: {}): {}", service->exit_code,
                                      shown_output(service->err)));
  }
  auto active = active_user_of(service->out);
  if (!active) co_return step_failed("Sunucu tespiti başarısız: " + active.error());
  if (*active) {
    const std::string shown = **active;
    const std::string upper = security::ascii_upper(shown);
    if (!upper.empty() && upper != "UNKNOWN" && upper != security::ascii_upper(run.in.user_code)) {
      co_return step_failed("⚠️ PLATFORM ÇAKIŞMASI: Bu VDS sunucusunda (" + run.label +
                            ") şu anda başka bir kullanıcıya (" + shown +
                            ") ait aktif bir QUORVEL servisi çalışmaktadır! Aynı sunucu üzerinde birden fazla "
                            "kullanıcının servisi çalıştırılamaz. Lütfen önce o sunucudaki servisi durdurun veya "
                            "farklı bir sunucu kullanın.");
    }
  }
  co_return step_ok("✅ " + label + " tespit edildi.");
}

// --- Step 3 -------------------------------------------------------------------------------

runtime::Task<StepOutcome> install_dependencies(Run& run) {
  const std::string script = build_sudo_preamble(*run.session, dependency_script());
  auto result = co_await exec_remote_script(*run.session, script, kDependencyLimit, run.services->tools);
  if (!result) {
    log::info(kLogTarget, "📦 [VDS Step 3] Dependencies result: code=0, out='', err=''");
    log::warn(kLogTarget, "⚠️ [VDS Step 3] Dependency script did not run: {}", log::escape_for_log(result.error()));
    co_return step_failed("Sistem bağımlılıkları kurulamadı: " + result.error());
  }
  log::info(kLogTarget, "📦 [VDS Step 3] Dependencies result: code={}, out='{}', err='{}'", result->exit_code,
            log::escape_for_log(shown_output(result->out)), log::escape_for_log(shown_output(result->err)));
  // The script absorbs every package manager's failure and ends with its marker and status 0:
  // anything else means it did not run to its end (the connection was cut, the shell ended).
  const std::string err = shown_output(result->err);
  if (connection_lost(result->exit_code)) {
    co_return step_failed(fmt::format("Sistem bağımlılıkları kurulamadı: SSH bağlantısı adım sırasında kesildi "
                                      "(çıkış kodu: {}){}",
                                      result->exit_code, err.empty() ? std::string() : ": " + err));
  }
  if (result->exit_code != 0) {
    co_return step_failed(fmt::format("Sistem bağımlılıkları kurulamadı (çıkış kodu: {}){}", result->exit_code,
                                      err.empty() ? std::string() : ": " + err));
  }
  // sudo refused the stored password: every later step would fail on it, each after sudo's
  // failed-login delay, and end as a failed download.
  if (has_line(result->out, kSudoPasswordRefused)) {
    co_return step_failed("Sistem bağımlılıkları kurulamadı: " + std::string(kSudoPasswordRefusedText));
  }
  if (!has_line(result->out, "DOWNLOAD_TOOL_READY") && !has_line(result->out, "NO_DOWNLOAD_TOOL")) {
    co_return step_failed("Sistem bağımlılıkları kurulamadı: betik sonuna kadar çalışmadı (DOWNLOAD_TOOL_READY / "
                          "NO_DOWNLOAD_TOOL bildirilmedi)");
  }
  co_return step_ok("✅ Sistem bağımlılıkları doğrulandı ve hazır.");
}

// --- Step 4 -------------------------------------------------------------------------------

// The build downloaded on this machine, its digest and signature checked, copied over the
// connection, then checked again and installed by the server.
runtime::Task<Status> transfer_from_desktop(Run& run, const ExpectedDigest& expected) {
  const std::string want = security::ascii_lower(security::trim(expected.sha256));
  if (!is_sha256_hex(want)) co_return fail("Geçersiz beklenen SHA-256 özeti (fail-closed)");
  auto user = validate_remote_identifier(run.ssh_user, kSshUsernameName);
  if (!user) co_return fail(user.error());
  const std::string url = core_download_url(run.in.api_base, run.in.core_version);
  log::info(kLogTarget, "📥 [Client Push] Downloading binary locally from {}...", url);

  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::HttpClient::create(executor, sync_gateway::cloud_client_options(kDesktopDownloadLimit));
  if (!client) co_return fail(client.error());
  net::HttpRequest request;
  request.url = url;
  request.max_body_bytes = kMaxCoreBuildBytes;
  auto answer = co_await client->send(request);
  if (!answer) co_return fail("Lokal binary indirme hatası: " + answer.error());
  if (!answer->ok()) {
    const std::string_view reason = net::canonical_reason(answer->status);
    co_return fail(fmt::format("Lokal binary indirme HTTP hatası: {} {}", answer->status,
                               reason.empty() ? std::string_view("<unknown status code>") : reason));
  }
  if (answer->body.empty()) co_return fail("İndirilen binary boyutu 0");
  std::string body = std::move(answer->body);
  const std::string actual = security::sha256_hex(body);
  if (!security::secure_equals(actual, want)) {
    co_return fail("Binary SHA-256 bütünlük doğrulaması başarısız (beklenen: " + want + ", bulunan: " + actual + ")");
  }
  log::info(kLogTarget, "📦 [Client Push] Binary downloaded & SHA-256 verified ({} bytes). Uploading to remote server...",
            body.size());

  const std::string upload_path = "/tmp/quorvel-core-upload-" + terminal_credential_server::new_uuid_v4();
  Status uploaded = co_await upload_remote_file(*run.session, upload_path, std::move(body), run.services->tools);
  if (!uploaded) co_return fail(uploaded.error());

  const std::string script =
      build_sudo_preamble(*run.session, upload_install_script(*user, upload_path, want));
  auto installed = co_await exec_remote_script(*run.session, script, kInstallLimit, run.services->tools);
  if (!installed) co_return fail(installed.error());
  if (installed->exit_code == 0 && has_line(installed->out, "OK")) co_return Status();
  co_return fail("Binary konumlandırma hatası: " + shown_output(installed->out) + " / " + shown_output(installed->err));
}

runtime::Task<StepOutcome> install_core_program(Run& run) {
  auto expected = co_await fetch_expected_digest(run.in.api_base, run.in.core_version);
  if (!expected) co_return step_failed("Sürüm SHA-256 doğrulama özeti alınamadı: " + expected.error());

  const std::string url = core_download_url(run.in.api_base, run.in.core_version);
  const std::string download = build_sudo_preamble(*run.session, server_download_script(run.ssh_user, url, expected->sha256));
  RemoteScriptOutput server;
  auto ran = co_await exec_remote_script(*run.session, download, kServerDownloadLimit, run.services->tools);
  if (ran) {
    server = std::move(*ran);
  } else {
    log::error(kLogTarget, "❌ [VDS Step 4] Exec error: {}", ran.error());
    server.out = "FAIL";
    server.err = ran.error();
    server.exit_code = 1;
  }
  log::info(kLogTarget, "📥 [VDS Step 4] Server download result: code={}, out='{}', err='{}'", server.exit_code,
            log::escape_for_log(shown_output(server.out)), log::escape_for_log(shown_output(server.err)));
  if (server.exit_code == 0 && has_line(server.out, "OK")) {
    co_return step_ok("✅ /opt/quorvel/quorvel-core kuruldu ve çalıştırma izni verildi.");
  }

  log::warn(kLogTarget, "⚠️ [VDS Step 4] Sunucu doğrudan indirmesi tamamlanamadı. İstemci destekli yükleme deneniyor...");
  run.emit(4, "running", "Sunucudan doğrudan indirme tamamlanamadı, istemci üzerinden doğrulanıp aktarılıyor...");
  Status transferred = co_await transfer_from_desktop(run, *expected);
  if (transferred) {
    log::info(kLogTarget, "✅ [VDS Step 4] İstemci destekli aktarım başarıyla tamamlandı!");
    co_return step_ok("✅ /opt/quorvel/quorvel-core kuruldu ve çalıştırma izni verildi.");
  }
  log::error(kLogTarget, "❌ [VDS Step 4] İstemci destekli aktarım da başarısız oldu: {}", transferred.error());
  std::string message = "quorvel-core binary sunucuya indirilemedi";
  const std::string detail = shown_output(transferred.error());
  const std::string server_err = shown_output(server.err);
  if (!detail.empty()) {
    message += " (Aktarım Detayı: " + detail + ")";
  } else if (!server_err.empty()) {
    message += " (Detay: " + server_err + ")";
  }
  message += ". Lütfen sunucunun internet bağlantısını kontrol edin.";
  co_return step_failed(std::move(message));
}

// --- Step 5 -------------------------------------------------------------------------------

// The lines of the journal part of a failed start, at most the last 15.
std::vector<std::string> journal_lines(std::string_view out) {
  std::vector<std::string> lines = split_lines(out);
  std::vector<std::string> kept;
  bool in_journal = false;
  for (const std::string& line : lines) {
    if (line == kJournalHeading) {
      in_journal = true;
      continue;
    }
    if (in_journal && !security::trim(line).empty()) kept.push_back(line);
  }
  if (kept.size() > 15) kept.erase(kept.begin(), kept.end() - 15);
  return kept;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += sep;
    out += line;
  }
  return out;
}

runtime::Task<StepOutcome> start_service(Run& run) {
  ServiceValues v;
  const bool keys_complete = run.in.api_key && !security::trim(*run.in.api_key).empty() && run.in.secret_key &&
                             !security::trim(*run.in.secret_key).empty();
  v.paper = !keys_complete || run.in.is_paper;
  v.api_key = run.in.api_key.value_or("");
  v.secret_key = run.in.secret_key.value_or("");
  v.auth_token = run.in.auth_token.value_or("");
  std::optional<std::string> device_secret = run.services->device_secret
                                                 ? run.services->device_secret(run.in.device_id)
                                                 : ipc_auth::load_device_secret(run.in.device_id);
  v.device_secret = device_secret.value_or("");
  v.user_code = run.in.user_code;
  v.device_id = run.in.device_id;
  v.api_base = run.in.api_base;
  v.language = run.in.language;
  v.ssh_user = run.ssh_user;

  std::string env_text = build_env_file(v);
  std::string env_b64 = security::base64_encode(env_text);
  security::wipe(env_text);
  std::string env_script = build_sudo_preamble(*run.session, env_file_script(run.ssh_user, env_b64));
  security::wipe(env_b64);
  auto env = co_await exec_remote_script(*run.session, env_script, kServiceLimit, run.services->tools);
  security::wipe(env_script);
  // Without its environment file the core would start without its identity and keys.
  if (!env) co_return step_failed("quorvel-core servisi başlatılamadı: .env dosyası yazılamadı: " + env.error());
  if (env->exit_code != 0 || !has_line(env->out, "ENV_WRITTEN")) {
    co_return step_failed(fmt::format("quorvel-core servisi başlatılamadı: .env dosyası yazılamadı (çıkış kodu: {}): {}",
                                      env->exit_code, shown_output(env->err)));
  }

  const std::string unit_b64 = security::base64_encode(build_unit_file(v));
  const std::string script = build_sudo_preamble(*run.session, service_script(run.ssh_user, unit_b64));
  RemoteScriptOutput result;
  auto ran = co_await exec_remote_script(*run.session, script, kServiceLimit, run.services->tools);
  if (ran) {
    result = std::move(*ran);
  } else {
    log::error(kLogTarget, "❌ [VDS Step 5] Exec error: {}", ran.error());
    result.out = std::string(kServiceFailed);
    result.err = ran.error();
    result.exit_code = 1;
  }
  log::info(kLogTarget, "🚀 [VDS Step 5] Service start result: code={}, out='{}', err='{}'", result.exit_code,
            log::escape_for_log(shown_output(result.out)), log::escape_for_log(shown_output(result.err)));
  if (has_line(result.out, "SUDOERS_REFUSED")) {
    log::warn(kLogTarget, "⚠️ [VDS Step 5] visudo refused the sudoers drop-in for {}; it was removed", run.ssh_user);
  }
  if (result.exit_code == 0 && has_line(result.out, kServiceActive)) {
    co_return step_ok("✅ quorvel-core servisi başarıyla başlatıldı ve arka planda 7/24 çalışıyor.");
  }
  std::string detail;
  if (auto journal = journal_lines(result.out); !journal.empty()) {
    detail = join(journal, " | ");
  } else if (const std::string err = shown_output(result.err); !err.empty()) {
    detail = err;
  } else if (auto lines = find_service_failed_lines(split_lines(result.out)); !lines.empty()) {
    detail = join(lines, " | ");
  } else {
    detail = "Servis başlatılamadı (durum: inactive/failed)";
  }
  detail = shown_output(detail);
  log::error(kLogTarget, "❌ [VDS Step 5] Service activation failed on {}: {}", log::escape_for_log(run.in.config.host),
             log::escape_for_log(detail));
  co_return step_failed("quorvel-core servisi başlatılamadı: " + detail);
}

// --- The flow -----------------------------------------------------------------------------

ProvisionResult failed_result(const Run& run, std::uint64_t step, std::string message) {
  ProvisionResult r;
  r.success = false;
  r.message = std::move(message);
  r.stepsCompleted = run.completed;
  r.errorStep = std::to_string(step);
  return r;
}

}  // namespace

void emit_provision_progress(const std::function<void(const ProvisionProgress&)>& emit, const ProvisionProgress& p) {
  log::info(kAppLogTarget, "🔄 [VDS Provision Progress] Step {}: {} - {}", p.step, p.stepName,
            log::escape_for_log(p.message));
  if (!emit) return;
  try {
    emit(p);
  } catch (...) {
    // The run never depends on the interface.
  }
}

std::string system_label_of(std::string_view os) {
  auto has = [os](std::string_view s) { return os.find(s) != std::string_view::npos; };
  if (has("Ubuntu")) return "Ubuntu Linux";
  if (has("Debian")) return "Debian Linux";
  if (has("CentOS") || has("Red Hat") || has("Rocky") || has("Alma")) return "Enterprise Linux (RHEL/CentOS/Alma)";
  if (has("Fedora")) return "Fedora Linux";
  return "Linux Server";
}

Result<std::optional<std::string>> active_user_of(std::string_view output) {
  for (const std::string& raw : split_lines(output)) {
    const std::string_view line = security::trim_ascii(raw);
    if (line == "NO_ACTIVE_SERVICE") return std::optional<std::string>();
    if (line.rfind("ACTIVE_USER:", 0) == 0) {
      std::string_view rest = line.substr(std::string_view("ACTIVE_USER:").size());
      rest = rest.substr(0, rest.find(':'));
      std::string user(security::trim(rest));
      if (user.empty()) user = "UNKNOWN";
      return std::optional<std::string>(std::move(user));
    }
  }
  return fail("beklenmeyen yanıt: " + shown_output(output));
}

std::string build_env_file(const ServiceValues& v) {
  const std::pair<const char*, std::string> lines[] = {
      {"BINANCE_API_KEY", strip_line_breaks(v.api_key)},
      {"BINANCE_SECRET_KEY", strip_line_breaks(v.secret_key)},
      {"AUTH_TOKEN", strip_line_breaks(v.auth_token)},
      {"DEVICE_SECRET", strip_line_breaks(v.device_secret)},
      {"USER_CODE", v.user_code},
      {"QUORVEL_USER_CODE", v.user_code},
      {"DEVICE_ID", v.device_id},
      {"QUORVEL_DEVICE_ID", v.device_id},
      {"API_URL", v.api_base},
      {"QUORVEL_MODE", "vds"},
      {"QUORVEL_LANG", v.language},
  };
  std::string out;
  for (const auto& [key, value] : lines) {
    out += key;
    out += '=';
    out += systemd_env_value(value);
    out += '\n';
  }
  return out;
}

std::string build_unit_file(const ServiceValues& v) {
  std::string exec = "/opt/quorvel/quorvel-core --mode vds --user-code " + v.user_code + " --device-id " + v.device_id +
                     " --port 8765 --language " + v.language;
  if (v.paper) exec += " --paper";
  return "[Unit]\n"
         "Description=QUORVEL Core Trading Engine\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=" + v.ssh_user + "\n"
         "WorkingDirectory=/opt/quorvel\n"
         "EnvironmentFile=/opt/quorvel/.env\n"
         "ExecStart=" + exec + "\n"
         "Environment=API_URL=" + systemd_unit_value(v.api_base) + "\n"
         "Environment=QUORVEL_MODE=vds\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "RestartPreventExitStatus=0 143\n"
         "SuccessExitStatus=0 143\n"
         "StartLimitIntervalSec=300\n"
         "StartLimitBurst=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string core_build_file_name(std::string_view version) {
  return "quorvel-core-linux-amd64-v" + std::string(version);
}

std::string core_download_url(std::string_view api_base, std::string_view version) {
  std::string_view base = api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/downloads/" + core_build_file_name(version);
}

runtime::Task<Result<ExpectedDigest>> fetch_expected_digest(std::string api_base, std::string version) {
  auto checked_version = validate_remote_identifier(version, kVersionName);
  if (!checked_version) co_return fail(checked_version.error());
  auto base = resolve_api_base_url(api_base);
  if (!base) co_return fail(base.error());
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::HttpClient::create(executor, sync_gateway::cloud_client_options(kDigestRequestLimit));
  if (!client) co_return fail(client.error());
  const std::string file = core_build_file_name(*checked_version);
  net::HttpRequest request;
  request.url = *base + "/api/app/check-version?currentVersion=" + *checked_version + "&file=" + file;
  auto answer = co_await client->send(request);
  if (!answer) co_return fail("Sürüm SHA-256 doğrulama isteği başarısız: " + answer.error());
  if (!answer->ok()) {
    const std::string_view reason = net::canonical_reason(answer->status);
    co_return fail(fmt::format("Sürüm SHA-256 sunucu yanıtı hatalı: HTTP {} {}", answer->status,
                               reason.empty() ? std::string_view("<unknown status code>") : reason));
  }
  auto body = sync_gateway::parse_cloud_json(answer->body);
  if (!body) co_return fail("Sürüm SHA-256 JSON ayrıştırma hatası: " + body.error());

  auto text_at = [](const json& object, const std::string& key) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto mapped = [&](const char* single, const char* map) -> std::optional<std::string> {
    if (auto direct = text_at(*body, single)) return direct;
    if (body->is_object()) {
      if (auto it = body->find(map); it != body->end()) return text_at(*it, file);
    }
    return std::nullopt;
  };
  std::optional<std::string> digest = mapped("sha256", "sha256Map");
  std::string sha = digest ? security::ascii_lower(security::trim(*digest)) : std::string();
  if (!is_sha256_hex(sha)) {
    co_return fail("Sunucuda '" + file + "' için geçerli SHA-256 sağlama toplamı bulunamadı (fail-closed).");
  }
  ExpectedDigest expected;
  expected.sha256 = sha;
  // Where the service signs its releases, the digest counts only with a valid signature.
  if (std::optional<std::string> sig = mapped("sig", "sigMap")) {
    auto verified = version_updater::verify_release_signature(file, sha, sig, settings::update_public_key(), false);
    if (auto* refusal = std::get_if<version_updater::VerificationError>(&verified)) co_return fail(refusal->message);
    expected.signature_checked = std::get<bool>(verified);
  }
  co_return expected;
}

runtime::Task<Result<ProvisionResult>> provision_remote_linux_server(ProvisionInputs in, ProvisionServices services) {
  auto user_code = validate_remote_identifier(in.user_code, kUserCodeName);
  if (!user_code) co_return fail(user_code.error());
  auto device_id = validate_remote_identifier(in.device_id, kDeviceIdName);
  if (!device_id) co_return fail(device_id.error());
  auto version = validate_remote_identifier(in.core_version, kVersionName);
  if (!version) co_return fail(version.error());
  const std::string language = normalize_language_code(in.language);
  auto base = resolve_api_base_url(in.api_base);
  if (!base) co_return fail(base.error());
  auto ssh_user = ssh_login_user(in.config.username);
  if (!ssh_user) co_return fail(ssh_user.error());

  Run run;
  run.services = &services;
  run.in = std::move(in);
  run.in.user_code = *user_code;
  run.in.device_id = *device_id;
  run.in.core_version = *version;
  run.in.language = language;
  run.in.api_base = *base;
  run.ssh_user = *ssh_user;
  const std::string host = trimmed(run.in.config.host);
  run.label = server_label(host, run.in.config.port);
  run.run_id = terminal_credential_server::new_uuid_v4();

  std::shared_ptr<runtime::AsyncMutex> lock = server_lock(known_host_entry(host, run.in.config.port));
  runtime::AsyncMutex::Guard held = co_await lock->lock();

  // 1. Connection.
  run.emit(1, "running", run.label + " sunucusuna bağlanılıyor...");
  auto session = co_await connect_remote_server(run.in.config, services.tools);
  if (!session) {
    std::string message = "SSH bağlantı hatası: " + session.error();
    run.emit(1, "error", message);
    co_return failed_result(run, 1, std::move(message));
  }
  run.session.emplace(std::move(*session));
  run.completed.emplace_back(kStepNames[0]);
  run.emit(1, "success", "✅ " + run.label + " bağlantısı ve yetkilendirme başarılı.");

  // 2 to 5.
  for (std::uint64_t step = 2; step <= kTotalSteps; ++step) {
    static constexpr const char* kRunning[] = {
        "",
        "",
        "İşletim sistemi ve mevcut servis durumu sorgulanıyor...",
        "Gerekli sistem paketleri (curl, wget, ca-certificates) kontrol ediliyor ve kuruluyor...",
        "Sürüm SHA-256 doğrulama özeti alınıyor ve quorvel-core indiriliyor...",
        "quorvel-core ortam değişkenleri (.env) ve systemd servisi yapılandırılıyor...",
    };
    run.emit(step, "running", kRunning[step]);
    StepOutcome outcome;
    switch (step) {
      case 2:
        outcome = co_await detect_server(run);
        break;
      case 3:
        outcome = co_await install_dependencies(run);
        break;
      case 4:
        outcome = co_await install_core_program(run);
        break;
      default:
        outcome = co_await start_service(run);
        break;
    }
    if (!outcome.ok) {
      run.emit(step, "error", outcome.message);
      co_return failed_result(run, step, std::move(outcome.message));
    }
    run.completed.emplace_back(kStepNames[step - 1]);
    run.emit(step, "success", outcome.message);
  }

  ProvisionResult done;
  done.success = true;
  done.message = "Linux sunucu kurulumu başarıyla tamamlandı. quorvel-core servisi aktif (" + run.in.config.host + ")";
  done.stepsCompleted = run.completed;
  co_return done;
}

runtime::Task<Result<ProvisionResult>> provision_remote_vds_server(ProvisionRequest request, ProvisionServices services,
                                                                   std::shared_ptr<runtime::AsyncMutex> credentials_lock) {
  ProvisionInputs in;
  in.config = std::move(request.config);
  in.user_code = std::move(request.user_code);
  in.device_id = std::move(request.device_id);
  in.language = request.language.value_or("TR");
  in.is_paper = request.is_paper.value_or(false);
  in.api_base = ipc_auth::get_api_base_url();
  in.core_version = std::string(version_updater::kOwnVersion);
  log::info(kAppLogTarget, "🚀 [provision_remote_vds_server] Starting provisioning for host={}:{}, user={}, dev={}",
            log::escape_for_log(in.config.host), in.config.port, log::escape_for_log(in.user_code),
            log::escape_for_log(in.device_id));

  // The keys of the user named, never the general file's: a server runs one user's core.
  {
    runtime::AsyncMutex::Guard guard;
    if (credentials_lock) guard = co_await credentials_lock->lock();
    const std::string code = in.user_code;
    std::function<Result<std::optional<credential_manager::UserKeyPair>>()> load = [code] {
      return credential_manager::load_user_credentials(code);
    };
    auto keys = co_await runtime::spawn_blocking(load);
    if (keys && *keys) {
      in.api_key = (*keys)->api_key;
      in.secret_key = (*keys)->secret_key;
    }
  }
  std::function<Result<std::optional<ipc_auth::TokenData>>()> load_token = [] { return ipc_auth::load_auth_token(); };
  auto token = co_await runtime::spawn_blocking(load_token);
  if (token && *token) in.auth_token = (*token)->access_token;

  auto result = co_await provision_remote_linux_server(std::move(in), std::move(services));
  if (!result) co_return fail("Provisioning failed: " + result.error());
  co_return result;
}

}  // namespace quorvel::remote_provisioner
