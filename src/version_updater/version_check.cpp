#include "version_updater/version_check.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/record.hpp"
#include "net/http_types.hpp"
#include "runtime/runtime.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "version_updater/update_install.hpp"

namespace quorvel::version_updater {

namespace {

using Json = nlohmann::json;

std::optional<std::string> text_member(const Json& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The entries of a map member whose values are texts that pass `keep`.
template <class Keep>
std::map<std::string, std::string> map_member(const Json& body, std::string_view key, Keep keep) {
  std::map<std::string, std::string> out;
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) continue;
    if (auto kept = keep(value.template get<std::string>())) out[name] = std::move(*kept);
  }
  return out;
}

std::string version_status_text(const net::HttpResponse& response) {
  std::string_view reason = net::canonical_reason(response.status);
  if (reason.empty()) reason = response.reason;
  return reason.empty() ? std::to_string(response.status) : fmt::format("{} {}", response.status, reason);
}

}  // namespace

std::optional<std::string> clean_sha256(std::string_view text) {
  std::string digest = security::ascii_lower(security::trim(text));
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

std::optional<std::string> clean_signature(std::string_view text) {
  const std::string_view trimmed = security::trim(text);
  auto bytes = security::base64_decode(trimmed);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  return std::string(trimmed);
}

std::string check_version_url(const VersionUpdater& updater, std::int64_t now_ms) {
  const std::string file = installer_file_name(updater.own_version);
  const std::string_view code = updater.user_code ? security::trim(*updater.user_code) : std::string_view();
  if (!code.empty()) {
    // The user code may come from outside (the desktop's interface): it cannot add a parameter.
    return fmt::format("{}/api/app/check-version?userCode={}&currentVersion={}&file={}&_t={}", updater.base_url,
                       sync_gateway::encode_query_value(code), updater.own_version, file, now_ms);
  }
  return fmt::format("{}/api/app/check-version?currentVersion={}&file={}&_t={}", updater.base_url,
                     updater.own_version, file, now_ms);
}

runtime::Task<Result<records::VersionStatus>> check_version(std::shared_ptr<VersionUpdater> updater) {
  using Out = Result<records::VersionStatus>;
  net::HttpRequest request;
  request.url = check_version_url(*updater, updater->clock->now_ms());
  ipc_auth::apply_auth_headers(request);
  Result<net::HttpResponse> answer = co_await updater->http_client.send(std::move(request));
  std::optional<std::string> failure;
  if (!answer) {
    failure = "Version check HTTP error: " + answer.error();
  } else if (!answer->ok()) {
    failure = "Version check API error: status " + version_status_text(*answer);
  }
  Result<Json> parsed = failure ? Result<Json>(fail(*failure)) : json::parse_value(answer->body);
  if (!failure && !parsed) failure = "Version check JSON parse error: " + parsed.error();
  if (failure) {
    // The versions stay as they were; only the failure is noted, so whoever reads the
    // status knows its versions are not the service's latest word.
    auto status = co_await updater->status->lock();
    status->lastCheckError = *failure;
    co_return Out(fail(std::move(*failure)));
  }
  const Json body = parsed->is_object() ? std::move(*parsed) : Json::object();

  const std::string current = text_member(body, "currentVersion").value_or(updater->own_version);
  const std::string min_version = text_member(body, "minVersion").value_or(current);
  const std::string latest_version = text_member(body, "latestVersion").value_or(current);
  std::optional<std::string> sha256;
  if (auto text = text_member(body, "sha256")) sha256 = clean_sha256(*text);
  std::optional<std::string> sig;
  if (auto text = text_member(body, "sig")) sig = clean_signature(*text);
  auto sha256_map = map_member(body, "sha256Map", [](const std::string& t) { return clean_sha256(t); });
  auto sig_map = map_member(body, "sigMap", [](const std::string& t) { return clean_signature(t); });

  auto status = co_await updater->status->lock();
  records::UpdateType type = records::UpdateType::none;
  if (compare_versions(min_version, current) > 0) {
    type = records::UpdateType::mandatory;
    status->updateResult.reset();
    log::status(fmt::format("🚨 [VersionUpdater] ZORUNLU SÜRÜM YENİLEME: Aktif={}, EnEskiSurum={}, Hedef={}. "
                            "Güncelleme yapılana dek giriş engellendi!",
                            current, min_version, latest_version));
  } else if (compare_versions(latest_version, current) > 0) {
    type = records::UpdateType::optional;
    if (status->updateType != records::UpdateType::optional) {
      log::status(fmt::format("📢 [VersionUpdater] İSTEĞE BAĞLI YENİ SÜRÜM MEVCUT: Aktif={}, Hedef={}", current,
                              latest_version));
      if (status->updateType == records::UpdateType::mandatory) status->updateResult.reset();
    }
  } else {
    status->updateResult.reset();
  }
  status->countdown = 0;
  status->timerActive = false;
  status->currentVersion = current;
  status->latestVersion = latest_version;
  status->minVersion = min_version;
  status->updateType = type;
  status->expectedSha256 = std::move(sha256);
  status->sha256Map = std::move(sha256_map);
  status->expectedSig = std::move(sig);
  status->sigMap = std::move(sig_map);
  status->lastCheckAt = updater->clock->now_ms();
  status->lastCheckError.reset();
  records::VersionStatus copy = *status;
  co_return Out(std::move(copy));
}

void start_version_watch(std::shared_ptr<VersionUpdater> updater) {
  runtime::Executor executor = updater->executor;
  runtime::spawn(executor, run_version_watch(std::move(updater)), "version watch");
}

runtime::Task<void> run_version_watch(std::shared_ptr<VersionUpdater> updater) {
  co_await updater->clock->sleep_for(kColdStartDelay);
  log::status("🔍 [VersionUpdater] Cold Start: Splash sonrası sürüm kontrolü yapılıyor...");
  Result<records::VersionStatus> cold = co_await check_version(updater);
  if (cold && compare_versions(cold->latestVersion, updater->own_version) > 0) {
    if (compare_versions(cold->minVersion, updater->own_version) > 0) {
      log::status(fmt::format("🚨 [VersionUpdater] Cold Start: Zorunlu güncelleme tespit edildi (Aktif: v{}, "
                              "EnEski: v{}, Hedef: v{}).",
                              updater->own_version, cold->minVersion, cold->latestVersion));
      spawn_mandatory_update(updater, *cold);
    } else {
      log::status(fmt::format("📢 [VersionUpdater] Cold Start: İsteğe bağlı yeni sürüm yayında (Aktif: v{}, Yeni: "
                              "v{}). Kullanıcı quorvel.exe ile login olduğunda otomatik güncellenecek.",
                              updater->own_version, cold->latestVersion));
    }
  }
  co_await refresh_update_notice(updater);

  while (updater->running->load()) {
    co_await updater->clock->sleep_for(kWatchInterval);
    Result<records::VersionStatus> checked = co_await check_version(updater);
    if (!checked) {
      log::status_err("⚠️ [VersionUpdater] Periyodik sürüm kontrol hatası: " + checked.error());
    } else {
      spawn_mandatory_update(updater, *checked);
    }
    co_await refresh_update_notice(updater);
  }
}

void spawn_mandatory_update(std::shared_ptr<VersionUpdater> updater, const records::VersionStatus& checked) {
  if (compare_versions(checked.minVersion, updater->own_version) <= 0) return;
  runtime::Executor executor = updater->executor;
  runtime::spawn(executor, run_mandatory_update(std::move(updater), checked.minVersion, checked.latestVersion),
                 "mandatory update");
}

runtime::Task<void> run_mandatory_update(std::shared_ptr<VersionUpdater> updater, std::string min_version,
                                         std::string latest_version) {
  {
    auto status = co_await updater->status->lock();
    if (status->updateInProgress) co_return;
  }
  log::status(fmt::format("⚡ [VersionUpdater] OTONOM ZORUNLU GÜNCELLEME: Aktif=v{}, EnEski=v{}, Hedef=v{}. Yeni "
                          "sürüm otomatik indiriliyor ve servis kesintisiz yeniden başlatılacak...",
                          updater->own_version, min_version, latest_version));
  Status done = co_await perform_update(updater, latest_version, false);
  if (!done) {
    log::status_err(fmt::format("⚠️ [VersionUpdater] Otonom zorunlu güncelleme denemesi başarısız oldu: {}. Bir "
                                "sonraki döngüde tekrar denenecek.",
                                done.error()));
  }
}

runtime::Task<nlohmann::json> get_version_status(std::shared_ptr<VersionUpdater> updater) {
  auto status = co_await updater->status->lock();
  co_return records::version_status_to_value(*status);
}

}  // namespace quorvel::version_updater
