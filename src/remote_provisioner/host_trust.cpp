#include "remote_provisioner/host_trust.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"
#include "json/document.hpp"
#include "remote_provisioner/checks.hpp"
#include "security/text.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole trust file, or why it cannot be trusted. A missing file is an empty store.
Result<json> read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return json::object();
  auto text = files::read_all(file);
  if (!text) return fail(text.error());
  auto doc = quorvel::json::parse_document(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not a JSON object");
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_string()) return fail("the entry " + name + " is not a fingerprint text");
  }
  return std::move(*doc);
}

std::string untrusted_file_text(const fs::path& file, std::string_view cause) {
  return "🚨 SSH sunucu anahtarı güven dosyası okunamadı (" + file.string() + "): " + std::string(cause) +
         ". Dosya değiştirilmedi; bağlantı reddedildi. Dosyayı düzeltin veya silin.";
}

}  // namespace

Result<fs::path> known_hosts_path() {
  auto dir = ipc_auth::config_dir();
  if (!dir) return fail("Failed to resolve local data directory");
  return *dir / std::string(kKnownHostsFile);
}

std::string known_host_entry(std::string_view host, std::uint16_t port) {
  return security::ascii_lower(host) + ":" + std::to_string(port);
}

std::string host_key_mismatch_text(std::string_view address, std::string_view stored, std::string_view presented,
                                   const fs::path& file) {
  return "🚨 SSH HOST KEY MISMATCH for " + std::string(address) + "! Beklenen parmak izi: " + std::string(stored) +
         ", Sunucunun sunduğu: " + std::string(presented) +
         ". Olası MITM saldırısı veya sunucu kimlik değişimi nedeniyle bağlantı reddedildi. Sunucuyu gerçekten "
         "sıfırladıysanız " +
         file.string() + " dosyasından eski kaydı temizleyin.";
}

std::optional<std::string> verify_known_host(const fs::path& file, std::string_view address,
                                             std::string_view fingerprint) {
  // One check at a time in this process; the file lock keeps other processes out too.
  static std::mutex process_lock;
  std::lock_guard guard(process_lock);
  files::LockFile lock(file.string() + ".lock", false);

  auto store = read_store(file);
  if (!store) return untrusted_file_text(file, store.error());
  const std::string entry = security::ascii_lower(address);
  if (auto it = store->find(entry); it != store->end()) {
    const std::string stored = it->get<std::string>();
    if (stored == fingerprint) return std::nullopt;
    return host_key_mismatch_text(address, stored, fingerprint, file);
  }
  (*store)[entry] = std::string(fingerprint);
  if (auto written = files::write_atomic(file, store->dump(2)); !written) {
    // The key is trusted for this connection; the next one will meet it as new again.
    log::warn(kLogTarget, "⚠️ Host key for {} could not be saved: {}", log::escape_for_log(address),
              written.error());
  } else {
    log::info(kLogTarget, "🔐 New SSH host trusted on first use: {} ({})", log::escape_for_log(address),
              fingerprint);
  }
  return std::nullopt;
}

std::optional<std::string> verify_known_host(std::string_view address, std::string_view fingerprint) {
  auto file = known_hosts_path();
  if (!file) return file.error();
  return verify_known_host(*file, address, fingerprint);
}

}  // namespace quorvel::remote_provisioner
