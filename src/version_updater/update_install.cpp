/*
 * Carries one update attempt from a claim on the shared status to the restart step. perform_update
 * drives it: choose a target, probe the candidate addresses, download to a partial file, check
 * size, digest and signature on that partial file, and only then give it the installer's name. If
 * no address serves the target, the web site's published version may take its place. The updater's
 * status is shared state, used under its lock in short scopes; updateInProgress is the claim that
 * keeps a second attempt out, so every failure after the claim goes through reset_status. From the
 * not-found step on, failures also leave a record through write_update_result.
 */
#include "version_updater/update_install.hpp"

#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core_tray/tray_state.hpp"
#include "json/record.hpp"
#include "net/http_types.hpp"
#include "runtime/blocking.hpp"
#include "security/text.hpp"
#include "settings.hpp"
#include "version_updater/download_trust.hpp"
#include "version_updater/version_check.hpp"

namespace quorvel::version_updater {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Short codes for the status's updateResult; all but the downgrade and invalid version codes also
// go into the result record. kTooSmall is different: a full sentence for the log and the returned
// error.
constexpr std::string_view kFileNotFound = "file_not_found_on_website";
constexpr std::string_view kDownloadFailed = "download_failed";
constexpr std::string_view kInvalidFileSize = "invalid_file_size";
constexpr std::string_view kInstallFailed = "install_failed";
constexpr std::string_view kDowngradeRefused = "downgrade_refused";
constexpr std::string_view kInvalidVersion = "invalid_version";
constexpr std::string_view kTooSmall = "Downloaded file size is under 1MB (invalid payload)";
// A probe reads the answer's head only; a server that ignores the range is cut off here.
constexpr std::uint64_t kProbeBodyLimit = 64 * 1024;
// Caps both the version file and the home page read by fetch_published_version, 2,097,152 bytes
// each.
constexpr std::uint64_t kWebPageLimit = 2 * 1024 * 1024;

// Lets download_candidates join with "/downloads/" and get exactly one slash there: a base ending
// in "//" loses both. Text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Prefers the standard reason for the code, so 404 reads "404 Not Found" whatever the server
// wrote. The server's own reason serves only for codes without a standard one, and with neither
// the number stands alone.
std::string status_text(const net::HttpResponse& response) {
  std::string_view reason = net::canonical_reason(response.status);
  if (reason.empty()) reason = response.reason;
  return reason.empty() ? std::to_string(response.status) : fmt::format("{} {}", response.status, reason);
}

// A Content-Type that names HTML. A value that is not visible ASCII cannot be read as text
// and counts as not HTML.
bool is_html_type(const net::HttpResponse& response) {
  // A missing header counts as not HTML, so a file server that sends no type can still pass the
  // probe.
  auto type = response.header("Content-Type");
  if (!type) return false;
  for (char c : *type) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is let through beside the visible range because it is legal blank space inside a header
    // value.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  // A substring test, so parameters do not matter: "text/html; charset=utf-8" and
  // "application/xhtml+xml" both match.
  return type->find("html") != std::string::npos;
}

// None means the length is unknown, which probe_download_url accepts just as it accepts 0. A
// missing or blank header gives none, and so does one character that is not a digit: "1500000" is
// read as a number, while "+5" or "5, 5" is not.
std::optional<std::uint64_t> content_length(const net::HttpResponse& response) {
  auto text = response.header("Content-Length");
  if (!text) return std::nullopt;
  const std::string_view digits = security::trim_ascii(*text);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The order of the steps matters: blanks, then every leading "v", then every leading ".", then the
// blanks this uncovers. " v.1.2.3 " and "v 1.2.3" both give "1.2.3", but ".v1.2.3" keeps its "v"
// because that loop has already run. The result may be empty and is not checked for digits here;
// perform_update does that.
std::string strip_published_version(std::string_view text) {
  text = security::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return std::string(security::trim(text));
}

// Back to no attempt: the code of the failure kept, the timer stopped.
runtime::Task<void> reset_status(std::shared_ptr<VersionUpdater> updater, std::string_view code) {
  {
    // The inner scope gives the lock back before refresh_update_notice takes the same lock again.
    // The view in `code` is read after this wait, so the caller's text must live until the awaited
    // task ends.
    auto status = co_await updater->status->lock();
    status->updateInProgress = false;
    status->updateResult = std::string(code);
    status->countdown = 0;
    status->timerActive = false;
  }
  co_await refresh_update_notice(updater);
}

// The version service's answer for the file (no authorization), or none.
runtime::Task<std::optional<Json>> ask_version_service(std::shared_ptr<VersionUpdater> updater,
                                                       std::string file_name) {
  net::HttpRequest request;
  // The file name goes into the query unescaped, which holds because perform_update lets only
  // versions of digits and dots become file names. The changing _t value makes each address new,
  // so a cache keyed by address has no older answer to give.
  request.url = fmt::format("{}/api/app/check-version?currentVersion={}&file={}&_t={}", updater->base_url,
                            updater->own_version, file_name, updater->clock->now_ms());
  Result<net::HttpResponse> answer = co_await updater->http_client.send(std::move(request));
  // No answer, a bad status and unreadable JSON all look the same to the caller, which then falls
  // back to the status's own value for the latest version.
  if (!answer || !answer->ok()) co_return std::nullopt;
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// The value under /<map>/<file name>, else under `key`.
std::optional<std::string> service_value(const Json& body, std::string_view map, std::string_view key,
                                         const std::string& file_name) {
  // Points into `body`, so nothing is copied until the string is taken at the end.
  const Json* value = nullptr;
  if (body.is_object()) {
    auto m = body.find(std::string(map));
    if (m != body.end() && m->is_object()) {
      auto entry = m->find(file_name);
      // An entry for the file wins even when it is not a string. With {"sha256Map": {file: null},
      // "sha256": "ab…"} the null is chosen and the result is none; the direct key is used only
      // when the map has no entry for the file.
      if (entry != m->end()) value = &*entry;
    }
    if (!value) {
      auto direct = body.find(std::string(key));
      if (direct != body.end()) value = &*direct;
    }
  }
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only the byte count travels back, for the size check and the log line; the content is already at
// the partial path.
struct Downloaded {
  std::uint64_t size = 0;
};

// Holds the whole body in memory and writes it in one go, so a failed request leaves nothing
// written. The caller removes the partial file on each failure and does the size, digest and
// signature checks itself.
runtime::Task<Result<Downloaded>> download_to_partial(std::shared_ptr<VersionUpdater> updater, std::string url,
                                                      fs::path partial) {
  using Out = Result<Downloaded>;
  // Checked again although the probe has checked the same address, so this function does not
  // depend on its caller for it.
  if (!is_trusted_update_url(url)) co_return Out(fail("Blocked untrusted download URL: " + url));
  net::HttpRequest request;
  request.url = url;
  request.report_body_errors = true;
  Result<net::HttpResponse> answer = co_await updater->download_client.send(std::move(request));
  // The client's own text already reads "HTTP request failed: <cause>".
  if (!answer) co_return Out(fail(answer.error()));
  if (!answer->ok()) co_return Out(fail("HTTP status not OK: " + status_text(*answer)));
  // A good status arrives before the body does, so a transfer that broke off is seen only here;
  // without this test a cut-off file would be written.
  if (answer->body_error) co_return Out(fail("Failed to read response body: " + *answer->body_error));
  std::string body = std::move(answer->body);
  const std::uint64_t size = body.size();
  // The lambda refers to `partial` and `body` in this coroutine's frame. They stay valid on the
  // blocking thread because the frame waits at the next line until the write is done.
  auto write = [&] { return files::write_atomic(partial, body); };
  Status written = co_await runtime::spawn_blocking(write);
  if (!written) co_return Out(fail("Failed to write to disk: " + written.error()));
  co_return Out(Downloaded{size});
}

// Uses the error_code overload, which does not throw; a file that is already gone is no error
// either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// The order is the order of preference: perform_update takes the first address that passes the
// probe. Equal addresses are not merged, so two settings naming the same host mean a second probe
// of the same address.
std::vector<std::string> download_candidates(const VersionUpdater& updater, std::string_view file_name) {
  return {
      fmt::format("{}/downloads/{}", without_trailing_slashes(updater.base_url), file_name),
      fmt::format("{}/downloads/{}", without_trailing_slashes(settings::update_api_url()), file_name),
      fmt::format("{}/downloads/{}", without_trailing_slashes(settings::update_site_url()), file_name),
  };
}

// Only names the folder; perform_update creates it. The fallback is a folder shared with other
// programs, which is why clean_download_dir must match names strictly.
fs::path download_dir() {
  if (auto dir = product_dir()) return *dir / "updates";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

void clean_download_dir(const fs::path& dir, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist or cannot be opened leaves nothing to clean.
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // `keep` is compared with the whole name. When it is the installer's name, a leftover partial
    // download of that same version does not equal it and is still deleted.
    if (name == keep || !security::is_valid_utf8(name) || !name.starts_with("QUORVEL_")) continue;
    // Prefix and suffix must both match, so a user's file that merely starts with the same word
    // stays.
    const bool ours = name.ends_with("_x64-setup.run") || name.ends_with("_x64-setup.exe") ||
                      name.ends_with(kPartialSuffix);
    std::error_code kind_ec;
    if (!ours || !entry.is_regular_file(kind_ec)) continue;
    remove_quietly(entry.path());
  }
}

// Tries two sources in turn. Whatever goes wrong with the version file (no answer, bad status,
// broken JSON, a missing or blank version) leads on to the home page, and none comes back only
// when that fails too. The text from the version file may hold other characters than digits and
// dots, so callers must check it before building a name from it.
runtime::Task<std::optional<std::string>> fetch_published_version(const net::HttpClient& client) {
  const std::string site = without_trailing_slashes(settings::update_site_url());
  net::HttpRequest version_file;
  version_file.url = site + "/version.json";
  version_file.timeout = kVersionFileTimeout;
  version_file.max_body_bytes = kWebPageLimit;
  Result<net::HttpResponse> answer = co_await client.send(std::move(version_file));
  if (answer && answer->ok()) {
    Result<Json> parsed = json::parse_value(answer->body);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("version");
      if (it != parsed->end() && it->is_string()) {
        std::string published = strip_published_version(it->get<std::string>());
        if (!published.empty()) co_return published;
      }
    }
  }
  net::HttpRequest home;
  home.url = site + "/";
  home.timeout = kHomePageTimeout;
  home.max_body_bytes = kWebPageLimit;
  Result<net::HttpResponse> page = co_await client.send(std::move(home));
  if (!page || !page->ok()) co_return std::nullopt;
  // The exact form is searched through the whole page before the loose one is tried, so a real
  // package name wins over an earlier loose mention. "QUORVEL-v1.2.3" matches only the loose form
  // and gives "1.2.3".
  static const std::regex exact("QUORVEL_(\\d+\\.\\d+\\.\\d+)_");
  static const std::regex loose("QUORVEL[_-]v?(\\d+\\.\\d+\\.\\d+)");
  std::smatch match;
  if (std::regex_search(page->body, match, exact) || std::regex_search(page->body, match, loose)) {
    // The match refers into the page's body, so the text is copied out before the page is
    // destroyed.
    co_return match[1].str();
  }
  co_return std::nullopt;
}

// HEAD can only say yes; whatever it leaves open is decided by the ranged GET.
runtime::Task<bool> probe_download_url(const net::HttpClient& client, std::string url) {
  if (!is_trusted_update_url(url)) {
    log::status_err("🛑 [VersionUpdater] Blocked untrusted check URL: " + url);
    co_return false;
  }
  net::HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  Result<net::HttpResponse> first = co_await client.send(std::move(head));
  if (first && first->ok() && !is_html_type(*first)) {
    const std::optional<std::uint64_t> length = content_length(*first);
    // An absent or zero length is taken as unknown and accepted. A stated 500,000 bytes is not
    // enough here and leads to the GET, which looks at status and type but not at size, so the
    // size check after the download still decides.
    if (!length || *length == 0 || *length > kMinInstallerBytes) co_return true;
  }
  net::HttpRequest ranged;
  ranged.url = url;
  ranged.headers.emplace_back("Range", std::string(kProbeRange));
  ranged.max_body_bytes = kProbeBodyLimit;
  ranged.report_body_errors = true;
  Result<net::HttpResponse> second = co_await client.send(std::move(ranged));
  // A body error is not looked at: the head of the answer is all this needs, even when the body
  // was cut off at the limit.
  co_return second && second->ok() && !is_html_type(*second);
}

runtime::Task<void> refresh_update_notice(std::shared_ptr<VersionUpdater> updater) {
  records::VersionStatus copy;
  {
    auto status = co_await updater->status->lock();
    // Copies under the lock and calls the tray after releasing it, so the tray call does not hold
    // up other users of the status.
    copy = *status;
  }
  core_tray::show_update_notice(copy.updateType, copy.latestVersion, copy.countdown, copy.timerActive,
                                copy.updateInProgress, copy.updateResult);
}

runtime::Task<Status> perform_update(std::shared_ptr<VersionUpdater> updater, std::string version, bool manual) {
  // 1. Claim.
  {
    auto status = co_await updater->status->lock();
    // Test and set happen under one lock, so of two callers only one gets past. This return skips
    // reset_status on purpose: the claim belongs to the other attempt and must not be cleared.
    if (status->updateInProgress) co_return fail("Update already in progress");
    status->updateInProgress = true;
    status->updateResult.reset();
  }
  co_await refresh_update_notice(updater);

  // 2. Target.
  const std::string asked(security::trim(version));
  // `asked` is kept apart from `target` because the downgrade rule below must know whether the
  // caller named a version or the status supplied it.
  std::string target = asked;
  if (target.empty()) {
    auto status = co_await updater->status->lock();
    target = status->latestVersion;
  }
  log::status(fmt::format("🚀 [VersionUpdater] Sürüm güncellemesi başlatılıyor: Hedef=v{}, Manuel={}", target,
                          manual ? "true" : "false"));
  const std::string& own = updater->own_version;
  // With 2.0.0 running, a manual request for 1.9.0 passes; a manual request with blank text while
  // latestVersion is 1.9.0 is refused, as is any automatic one. An equal version passes. The
  // comparison runs before the digits-and-dots check, so compare_versions meets unchecked text
  // here.
  if (compare_versions(target, own) < 0 && !(manual && !asked.empty())) {
    const std::string message =
        fmt::format("Update target v{} is older than the running version v{}; refused", target, own);
    log::status_err("🛑 [VersionUpdater] " + message);
    co_await reset_status(updater, kDowngradeRefused);
    co_return fail(message);
  }
  // The version becomes a file name in the downloads folder and a download address: from the
  // feed, a remote command or the local interface alike, only digits and dots may.
  if (!is_plain_version(target)) {
    // The returned message leaves the version text out, and the log gets it escaped, because it
    // may hold any characters at this point.
    const std::string message = "Update target version is not digits and dots; refused";
    log::status_err(fmt::format("🛑 [VersionUpdater] {}: v{}", message, log::escape_for_log(target)));
    co_await reset_status(updater, kInvalidVersion);
    co_return fail(message);
  }
  std::string file_name = installer_file_name(target);

  // 3-4. Candidates and passes.
  std::vector<std::string> candidates = download_candidates(*updater, file_name);
  // A starting value only: the download is reached only with `found` true, and by then a probed
  // address has replaced it.
  std::string chosen = candidates.front();
  bool found = false;
  // Three passes over three addresses make at most nine probes, with a pause of two seconds before
  // the second and third pass. The inner break leaves the candidate loop, and `!found` in the
  // condition then ends the passes.
  for (int pass = 1; pass <= kProbePasses && !found; ++pass) {
    if (pass > 1) co_await updater->clock->sleep_for(kProbePassPause);
    for (const std::string& candidate : candidates) {
      log::status(fmt::format("🔍 [VersionUpdater] Güncelleme dosyası kontrol ediliyor (deneme {}): {}", pass,
                              candidate));
      const bool served = co_await probe_download_url(updater->http_client, candidate);
      if (served) {
        chosen = candidate;
        found = true;
        break;
      }
    }
  }

  // 5. The web site's published version.
  if (!found) {
    log::status_err(fmt::format("⚠️ [VersionUpdater] DB sürüm dosyası ({}) sunucularda bulunamadı!", file_name));
    log::status_err(fmt::format("🔍 [VersionUpdater] Web sitesindeki ({}) mevcut yayınlanan sürüm sorgulanıyor...",
                                settings::update_site_url()));
    std::optional<std::string> published = co_await fetch_published_version(updater->http_client);
    if (!published) {
      log::status_err("⚠️ [VersionUpdater] Web sitesinden mevcut sürüm bilgisi alınamadı.");
    } else {
      log::status(fmt::format("🌐 [VersionUpdater] Web sitesinde tespit edilen mevcut sürüm: v{}",
                              log::escape_for_log(*published)));
      // The published version comes from a web page and would become a file name and an address,
      // so it meets the same rule as the asked one.
      if (!is_plain_version(*published)) {
        log::status_err("⚠️ [VersionUpdater] Web sitesindeki sürüm rakam ve noktadan oluşmuyor; kullanılmıyor.");
      } else if (compare_versions(*published, own) <= 0) {
        log::status(fmt::format("ℹ️ [VersionUpdater] Web sitesindeki mevcut sürüm (v{}) kullanıcının aktif "
                                "sürümüyle (v{}) aynı veya daha eski. Güncelleme atlanıyor.",
                                *published, own));
      } else {
        log::status(fmt::format("🔄 [VersionUpdater] Kullanıcı sürümü (v{}) web sitesindeki mevcut sürümden (v{}) "
                                "daha eski! Hedef web sürümüne çevriliyor.",
                                own, *published));
        const std::string published_file = installer_file_name(*published);
        // One pass only, without pauses, unlike the search for the original target.
        for (const std::string& candidate : download_candidates(*updater, published_file)) {
          const bool served = co_await probe_download_url(updater->http_client, candidate);
          if (served) {
            log::status("✅ [VersionUpdater] Web sitesindeki sürüm dosyası doğrulandı: " + candidate);
            // Target, file name and address must change together: the paths, the digest and
            // signature lookups and the result record below are all built from them. A manual
            // request for 1.9.0 that no server has can thus end as an update to a published 2.1.0
            // when 2.0.0 is running.
            target = *published;
            file_name = published_file;
            chosen = candidate;
            found = true;
            break;
          }
        }
      }
    }
  }

  // 6. Not found.
  if (!found) {
    const std::string message =
        fmt::format("Update file not available on server: {}. Manual update required via website.", file_name);
    log::status_err("⚠️ [VersionUpdater] KRİTİK GÜVENLİK: " + message);
    log::status_err(
        fmt::format("🛡️ [VersionUpdater] Servis mevcut sürümle ({}) KESİNTİSİZ ÇALIŞMAYA DEVAM EDİYOR!", own));
    write_update_result("manual_update_required", kFileNotFound, target, own);
    co_await reset_status(updater, kFileNotFound);
    co_return fail(std::string(kFileNotFound));
  }

  // 7. Download folder.
  const fs::path dir = download_dir();
  {
    std::error_code ec;
    // The error is not examined here; a folder that could not be created shows up as a failed
    // write in the download step.
    fs::create_directories(dir, ec);
  }
  clean_download_dir(dir, file_name);
  const fs::path installer = dir / file_name;
  // Lies in the same folder as the installer, so the later rename normally stays within one file
  // system.
  const fs::path partial = dir / (file_name + std::string(kPartialSuffix));
  log::status(fmt::format("📥 [VersionUpdater] İndirme başlıyor (Hedef: v{}) -> {}", target, partial.string()));

  // 8. Download.
  Result<Downloaded> downloaded = co_await download_to_partial(updater, chosen, partial);
  if (!downloaded) {
    log::status_err(fmt::format("❌ [VersionUpdater] İndirme başarısız: {}. Servis kesintisiz devam ediyor, sonraki "
                                "döngüde tekrar denenecek.",
                                downloaded.error()));
    remove_quietly(partial);
    write_update_result("failed", kDownloadFailed, target, own);
    co_await reset_status(updater, kDownloadFailed);
    co_return fail("Download failed: " + downloaded.error());
  }

  // 9. Size.
  if (downloaded->size < kMinInstallerBytes) {
    remove_quietly(partial);
    log::status_err(fmt::format("❌ [VersionUpdater] {}", kTooSmall));
    write_update_result("failed", kInvalidFileSize, target, own);
    co_await reset_status(updater, kFileNotFound);
    co_return fail(std::string(kTooSmall));
  }

  // 10-13. Digest and signature, each from the status's map, the version service or the
  // status's own value for the latest version.
  std::optional<std::string> expected_sha;
  // Copies of what the status holds are taken under one lock, so the version service can be asked
  // afterwards without keeping the status locked.
  std::optional<std::string> status_sig;
  std::optional<std::string> latest_sha;
  std::optional<std::string> latest_sig;
  bool latest_is_target = false;
  {
    auto status = co_await updater->status->lock();
    if (auto it = status->sha256Map.find(file_name); it != status->sha256Map.end()) expected_sha = it->second;
    if (auto it = status->sigMap.find(file_name); it != status->sigMap.end()) status_sig = it->second;
    // The status's single digest and signature belong to its latest version only. If latestVersion
    // is 3.0.0 and the target was switched to a published 2.5.0, the file names differ and those
    // values are not used.
    latest_is_target = installer_file_name(status->latestVersion) == file_name;
    latest_sha = status->expectedSha256;
    latest_sig = status->expectedSig;
  }
  if (!expected_sha) {
    std::optional<Json> answer = co_await ask_version_service(updater, file_name);
    if (answer) {
      if (auto text = service_value(*answer, "sha256Map", "sha256", file_name)) expected_sha = clean_sha256(*text);
    }
  }
  if (!expected_sha && latest_is_target) expected_sha = latest_sha;

  // Reads the partial file, so the check covers what is on disk rather than the bytes that were in
  // memory.
  std::variant<std::string, VerificationError> digest = verify_sha256(partial, expected_sha);
  std::optional<VerificationError> refusal;
  std::string sha_hex;
  if (auto* error = std::get_if<VerificationError>(&digest)) {
    refusal = *error;
  } else {
    // The text returned by the digest check is what the signature check receives below, which ties
    // the signature to this very file.
    sha_hex = std::get<std::string>(digest);
    log::status("🔒 [VersionUpdater] SHA-256 integrity verified: " + sha_hex);
    std::optional<std::string> signature = status_sig;
    // The service is asked a second time here, even if it already answered for the digest; a
    // signature in the status's map avoids that request.
    if (!signature) {
      std::optional<Json> answer = co_await ask_version_service(updater, file_name);
      if (answer) {
        if (auto text = service_value(*answer, "sigMap", "sig", file_name)) signature = clean_signature(*text);
      }
    }
    if (!signature && latest_is_target) signature = latest_sig;
    // A signature is always required: a digest from the same cloud alone proves nothing.
    std::variant<bool, VerificationError> signed_ok =
        verify_release_signature(file_name, sha_hex, signature, settings::update_public_key(), true);
    if (auto* error = std::get_if<VerificationError>(&signed_ok)) {
      refusal = *error;
    } else if (std::get<bool>(signed_ok)) {
      log::status("🔏 [VersionUpdater] Ed25519 release signature verified for " + file_name);
    }
  }

  // 15. Refusal.
  if (refusal) {
    // Removed before anything else, so a refused file never gets the installer's name.
    remove_quietly(partial);
    log::status_err("🚨 [VersionUpdater] SECURITY ALERT: " + refusal->message);
    write_update_result("failed", refusal->code, target, own);
    co_await reset_status(updater, refusal->code);
    co_return fail(refusal->message);
  }

  // 14. Keep.
  {
    std::error_code ec;
    // On Linux this replaces an older package of the same name in one step. If it fails, the copy
    // below is tried, and the partial file is removed whether or not the copy works.
    fs::rename(partial, installer, ec);
    if (ec) {
      log::status_err("⚠️ [VersionUpdater] Rename failed, trying copy: " + ec.message());
      std::error_code copy_ec;
      fs::copy_file(partial, installer, fs::copy_options::overwrite_existing, copy_ec);
      remove_quietly(partial);
      if (copy_ec) {
        // Whatever stands at the installer's name now (an older package of the same name) is
        // not the file just checked: it is not run.
        const std::string message = "Checked update file could not be kept as " + installer.string() + ": " +
                                    copy_ec.message();
        log::status_err("❌ [VersionUpdater] " + message);
        write_update_result("failed", kInstallFailed, target, own);
        co_await reset_status(updater, kInstallFailed);
        co_return fail(message);
      }
    }
  }
  log::status(fmt::format("✅ [VersionUpdater] Güncelleme dosyası başarıyla indirildi ({} MB) -> {}",
                          downloaded->size / 1'048'576, installer.string()));
  // Written before the restart step because a successful step ends the process and no later line
  // would run. If the step returns, the "failed" record below follows it.
  write_update_result("updated", "success", target, own);

  // The restart step ends the process; it returns only when the package could not run.
  std::string error;
  // A step set on the updater takes the place of the built-in one; both get the same target, path
  // and hooks.
  if (updater->restart_step) {
    error = co_await updater->restart_step(target, installer, updater->restart_hooks);
  } else {
    error = co_await run_update_restart_step(target, installer, updater->restart_hooks);
  }
  // Reached only while this process is still alive, so the claim is released and a later attempt
  // can start.
  write_update_result("failed", kInstallFailed, target, own);
  co_await reset_status(updater, kInstallFailed);
  co_return fail(error);
}

}  // namespace quorvel::version_updater
