#include "remote_provisioner/guides.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/device_secret.hpp"
#include "runtime/blocking.hpp"
#include "version_updater/version_updater.hpp"
#include "ipc_auth/identifiers.hpp"
#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/provision.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string heading(std::string_view title) {
  const std::string rule = "# " + repeat("─", 45) + "\n";
  return rule + "# " + std::string(title) + "\n" + rule;
}

bool blank(const std::optional<std::string>& value) { return !value || security::trim(*value).empty(); }

std::string utc_text(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

Result<fs::path> write_guide(const std::string& text, const std::string& name) {
  auto folder = local_data_path("guides");
  if (!folder) return fail(folder.error());
  const fs::path file = *folder / name;
  // The install guide carries keys and tokens: only the owner may read it.
  if (auto written = files::write_atomic(file, text, files::Mode::secret); !written) return fail(written.error());
  return file;
}

}  // namespace

std::string guide_file_code(std::string_view user_code) {
  std::string code = ipc_auth::sanitize_identifier(user_code);
  return code.empty() ? std::string("user") : code;
}

Result<std::string> build_install_guide(const InstallGuideInputs& in) {
  auto user = validate_remote_identifier(in.user_code, kUserCodeName);
  if (!user) return fail(user.error());
  auto device = validate_remote_identifier(in.device_id, kDeviceIdName);
  if (!device) return fail(device.error());
  auto base = resolve_api_base_url(in.api_base);
  if (!base) return fail(base.error());
  const std::string lang = normalize_language_code(in.language);
  auto version = validate_remote_identifier(in.version, kVersionName);
  if (!version) return fail(version.error());
  const std::string sha = security::ascii_lower(security::trim(in.expected_sha256));
  if (!is_sha256_hex(sha)) return fail("Sunucuda geçerli SHA-256 sağlama toplamı bulunamadı (fail-closed).");

  const bool complete = !blank(in.api_key) && !blank(in.secret_key);
  std::string paper_text = "Disabled";
  std::string flag;
  if (!complete) {
    paper_text = "Enabled (Auto Fallback: 1000 USDT Virtual Balance)";
    flag = " --paper";
  } else if (in.is_paper) {
    paper_text = "Enabled";
    flag = " --paper";
  }
  const std::string upper = security::ascii_upper(*user);
  const std::string url = core_download_url(*base, *version);
  const std::string rule = repeat("=", 60);
  const std::string command = "/opt/quorvel/quorvel-core --mode vds --user-code " + *user + " --device-id " +
                              *device + " --port 8765 --language " + lang + flag;

  std::string s;
  s += "#!/bin/bash\n";
  s += "# " + rule + "\n";
  s += "# QUORVEL Core Engine - Linux Kurulum / Installation Guide\n";
  s += "# " + rule + "\n";
  s += "# Kullanıcı / User Code : " + *user + "\n";
  s += "# Cihaz / Device ID     : " + *device + "\n";
  s += "# API URL               : " + *base + "\n";
  s += "# Dil / Language         : " + lang + "\n";
  s += "# Paper Trading          : " + paper_text + "\n";
  s += "# Sürüm / Version        : v" + *version + "\n";
  s += "# Oluşturulma / Generated: " + utc_text(in.now) + "\n";
  s += "# " + rule + "\n";
  s += "# BU DOSYA, quorvel-core servisini Linux sunucunuza kurmak\n";
  s += "# için gerekli adımları içerir. Adımları sırasıyla sunucunuzun\n";
  s += "# terminal'inde çalıştırın.\n";
  s += "#\n";
  s += "# GÜVENLİK UYARISI / SECURITY NOTICE:\n";
  s += "# Bu dosya kurulum için hassas .env kimlik bilgileri içerir. Kurulum tamamlandıktan\n";
  s += "# sonra hem bu yerel dosyayı hem de geçici sunucu kopyalarını güvenli şekilde silin.\n";
  s += "# This file contains sensitive .env credentials. Delete local copies after setup.\n";
  s += "# " + rule + "\n";
  s += "\n";
  s += "echo \"" + rule + "\"\n";
  s += "echo \"  QUORVEL Core Engine - Linux Installer\"\n";
  s += "echo \"  User: " + *user + " | Device: " + *device + "\"\n";
  s += "echo \"" + rule + "\"\n";
  s += "export PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH\"\n";
  s += "\n";

  // The running service's user code, read with every character a user code may hold (as
  // service_detection_script reads it).
  s += heading("🛡️ GÜVENLİK KONTROLÜ / SAFETY CONFLICT CHECK");
  s += "if systemctl is-active --quiet quorvel-core 2>/dev/null; then\n";
  s += "    EXISTING_USER=$(grep -oP '(?<=--user-code\\s)[A-Za-z0-9._-]+' /etc/systemd/system/quorvel-core.service 2>/dev/null | head -1)\n";
  s += "    if [ -z \"$EXISTING_USER\" ]; then\n";
  s += "        EXISTING_USER=$(pgrep -a quorvel-core 2>/dev/null | grep -oP '(?<=--user-code\\s)[A-Za-z0-9._-]+' | head -1)\n";
  s += "    fi\n";
  s += "    if [ -n \"$EXISTING_USER\" ] && [ \"$(echo \"$EXISTING_USER\" | tr '[:lower:]' '[:upper:]')\" != \"" + upper +
       "\" ]; then\n";
  s += "        echo \"\"\n";
  s += "        echo \"❌ " + rule + "\"\n";
  s += "        echo \"❌ PLATFORM ÇAKIŞMASI TESPİT EDİLDİ / CONFLICT DETECTED!\"\n";
  s += "        echo \"❌ Bu sunucuda şu anda '$EXISTING_USER' kullanıcısına ait aktif bir QUORVEL servisi çalışmaktadır.\"\n";
  s += "        echo \"❌ An active QUORVEL service is already running on this server for user '$EXISTING_USER'.\"\n";
  s += "        echo \"❌ Aynı sunucu üzerinde birden fazla kullanıcının servisi çalıştırılamaz.\"\n";
  s += "        echo \"❌ Multiple user engines cannot run on the same server simultaneously.\"\n";
  s += "        echo \"❌ Kurulum durduruldu. / Installation aborted.\"\n";
  s += "        echo \"❌ " + rule + "\"\n";
  s += "        echo \"\"\n";
  s += "        exit 1\n";
  s += "    fi\n";
  s += "fi\n\n";

  s += heading("ADIM 1 / STEP 1: Bağımlılıkları Yükle");
  s += "echo \"📦 Adım 1: Sistem bağımlılıkları yükleniyor...\"\n";
  s += "echo \"📦 Step 1: Installing system dependencies...\"\n";
  s += "if command -v apt-get >/dev/null 2>&1; then\n";
  s += "    sudo apt-get update\n";
  s += "    sudo apt-get install -y libssl-dev ca-certificates curl\n";
  s += "    echo \"✅ Debian/Ubuntu bağımlılıkları yüklendi.\"\n";
  s += "elif command -v yum >/dev/null 2>&1; then\n";
  s += "    sudo yum install -y openssl-devel ca-certificates curl\n";
  s += "    echo \"✅ RedHat/CentOS bağımlılıkları yüklendi.\"\n";
  s += "elif command -v dnf >/dev/null 2>&1; then\n";
  s += "    sudo dnf install -y openssl-devel ca-certificates curl\n";
  s += "    echo \"✅ Fedora bağımlılıkları yüklendi.\"\n";
  s += "else\n";
  s += "    echo \"⚠️  Paket yöneticisi tespit edilemedi. Lütfen libssl-dev (veya openssl-devel) ve curl'ü manuel yükleyin.\"\n";
  s += "    echo \"⚠️  Package manager not detected. Please install libssl-dev (or openssl-devel) and curl manually.\"\n";
  s += "fi\n\n";

  s += heading("ADIM 2 / STEP 2: Kurulum Dizinini ve Ortam Dosyasını Oluştur");
  s += "echo \"📁 Adım 2: Kurulum dizini ve ortam dosyası oluşturuluyor...\"\n";
  s += "echo \"📁 Step 2: Creating installation directory and environment file...\"\n";
  s += "sudo mkdir -p /opt/quorvel\n";
  s += "sudo chown $USER:$USER /opt/quorvel\n";
  // The file is the owner's alone from its creation: keys never sit readable for a moment.
  s += "rm -f /opt/quorvel/.env\n";
  s += "(umask 077; cat > /opt/quorvel/.env << 'ENVEOF'\n";
  s += "BINANCE_API_KEY=" + systemd_env_value(strip_line_breaks(in.api_key.value_or(""))) + "\n";
  s += "BINANCE_SECRET_KEY=" + systemd_env_value(strip_line_breaks(in.secret_key.value_or(""))) + "\n";
  s += "AUTH_TOKEN=" + systemd_env_value(strip_line_breaks(in.auth_token.value_or(""))) + "\n";
  s += "DEVICE_SECRET=" + systemd_env_value(strip_line_breaks(in.device_secret)) + "\n";
  s += "ENVEOF\n";
  s += ")\n";
  s += "chmod 600 /opt/quorvel/.env\n";
  s += "echo \"✅ /opt/quorvel dizini ve .env dosyası hazırlandı (chmod 600).\"\n\n";

  s += heading("ADIM 3 / STEP 3: Binary'yi İndir");
  s += "echo \"⬇️  Adım 3: quorvel-core binary indiriliyor...\"\n";
  s += "echo \"⬇️  Step 3: Downloading quorvel-core binary...\"\n";
  s += "DOWNLOAD_URL=\"" + url + "\"\n";
  s += "EXPECTED_SHA=\"" + sha + "\"\n";
  s += digest_function_script();
  s += "sudo systemctl stop quorvel-core 2>/dev/null || true\n";
  s += "DL_TMP=$(mktemp /tmp/quorvel-core.XXXXXX)\n";
  s += "trap 'rm -f \"$DL_TMP\"' EXIT\n";
  s += "if ! curl -fLo \"$DL_TMP\" \"$DOWNLOAD_URL\" || [ ! -s \"$DL_TMP\" ]; then\n";
  s += "    rm -f \"$DL_TMP\"\n";
  s += "    echo \"❌ İndirme başarısız! URL'yi kontrol edin.\"\n";
  s += "    echo \"❌ Download failed! Check the URL.\"\n";
  s += "    echo \"\"\n";
  s += "    echo \"💡 Alternatif: Binary'yi manuel olarak sunucunuza kopyalayabilirsiniz:\"\n";
  s += "    echo \"   scp quorvel-core kullanici@sunucu_ip:/opt/quorvel/quorvel-core\"\n";
  s += "    exit 1\n";
  s += "fi\n";
  // Only the published build is ever installed.
  s += "ACTUAL_SHA=$(file_sha256 \"$DL_TMP\")\n";
  s += "if [ -z \"$ACTUAL_SHA\" ] || [ \"$ACTUAL_SHA\" != \"$EXPECTED_SHA\" ]; then\n";
  s += "    rm -f \"$DL_TMP\"\n";
  s += "    echo \"❌ SHA-256 doğrulaması başarısız! İndirilen dosya kurulmadı.\"\n";
  s += "    echo \"❌ SHA-256 verification failed! The downloaded file was not installed.\"\n";
  s += "    echo \"   Beklenen / Expected: $EXPECTED_SHA\"\n";
  s += "    echo \"   Bulunan / Found    : $ACTUAL_SHA\"\n";
  s += "    exit 1\n";
  s += "fi\n";
  s += "sudo mv -f \"$DL_TMP\" /opt/quorvel/quorvel-core\n";
  s += "sudo chown $USER:$USER /opt/quorvel/quorvel-core\n";
  s += "chmod +x /opt/quorvel/quorvel-core\n";
  s += "echo \"✅ Binary indirildi ve çalıştırma izni verildi.\"\n";
  s += "if [ \"$USER\" != \"root\" ]; then\n";
  s += "    sudo usermod -aG systemd-journal \"$USER\" 2>/dev/null || true\n";
  s += "    echo \"$USER ALL=(root) NOPASSWD: " + sudoers_command_list() +
       "\" | sudo tee /etc/sudoers.d/quorvel-core > /dev/null\n";
  s += "    sudo chmod 440 /etc/sudoers.d/quorvel-core\n";
  s += "    sudo visudo -c -q || sudo rm -f /etc/sudoers.d/quorvel-core\n";
  s += "fi\n\n";

  s += heading("ADIM 4 / STEP 4: Test Çalıştırması (Ön Plan)");
  s += "echo \"🧪 Adım 4: Test çalıştırması (Ctrl+C ile durdurun)...\"\n";
  s += "echo \"🧪 Step 4: Test run (press Ctrl+C to stop)...\"\n";
  s += "echo \"Komut / Command:\"\n";
  s += "echo \"  " + command + "\"\n";
  s += "echo \"💡 Servisi test etmek için yukarıdaki komutu çalıştırın.\"\n";
  s += "echo \"   Çalıştığını doğruladıktan sonra Ctrl+C ile durdurup Adım 5'e geçin.\"\n\n";

  s += heading("ADIM 5 / STEP 5: systemd Servisi Oluştur");
  s += "echo \"⚙️  Adım 5: systemd servisi oluşturuluyor...\"\n";
  s += "echo \"⚙️  Step 5: Creating systemd service...\"\n";
  s += "CURRENT_USER=$(whoami)\n";
  s += "sudo tee /etc/systemd/system/quorvel-core.service > /dev/null << SERVICEEOF\n";
  s += "[Unit]\n";
  s += "Description=QUORVEL Core Trading Engine\n";
  s += "After=network-online.target\n";
  s += "Wants=network-online.target\n";
  s += "\n";
  s += "[Service]\n";
  s += "Type=simple\n";
  s += "User=${CURRENT_USER}\n";
  s += "WorkingDirectory=/opt/quorvel\n";
  s += "EnvironmentFile=/opt/quorvel/.env\n";
  s += "ExecStart=" + command + "\n";
  s += "Environment=API_URL=" + systemd_unit_value(*base) + "\n";
  s += "Environment=QUORVEL_MODE=vds\n";
  s += "Restart=always\n";
  s += "RestartSec=3\n";
  s += "RestartPreventExitStatus=0 143\n";
  s += "SuccessExitStatus=0 143\n";
  s += "StartLimitIntervalSec=300\n";
  s += "StartLimitBurst=10\n";
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=multi-user.target\n";
  s += "SERVICEEOF\n\n";

  s += heading("ADIM 6 / STEP 6: Servisi Başlat");
  s += "echo \"🚀 Adım 6: Servis başlatılıyor...\"\n";
  s += "echo \"🚀 Step 6: Starting service...\"\n";
  s += "sudo systemctl daemon-reload\n";
  s += "sudo systemctl enable quorvel-core\n";
  s += "sudo systemctl start quorvel-core\n";
  s += "echo \"⏳ Servis başlatılıyor, 3 saniye bekleniyor...\"\n";
  s += "sleep 3\n\n";

  s += heading("ADIM 7 / STEP 7: Durum Kontrolü");
  s += "echo \"🔍 Adım 7: Servis durumu kontrol ediliyor...\"\n";
  s += "echo \"🔍 Step 7: Checking service status...\"\n";
  s += "sudo systemctl status quorvel-core --no-pager\n";
  s += "echo \"📡 HTTP durum kontrolü...\"\n";
  s += "curl -s http://127.0.0.1:8765/api/status > /dev/null\n";
  s += "HTTP_STATUS=$?\n";
  s += "if [ $HTTP_STATUS -eq 0 ]; then\n";
  s += "    echo \"\"\n";
  s += "    echo \"" + rule + "\"\n";
  s += "    echo \"  ✅ QUORVEL Core Engine başarıyla kuruldu ve çalışıyor!\"\n";
  s += "    echo \"  ✅ QUORVEL Core Engine installed and running successfully!\"\n";
  s += "    echo \"" + rule + "\"\n";
  s += "    echo \"\"\n";
  s += "    echo \"📋 Yararlı Komutlar / Useful Commands:\"\n";
  s += "    echo \"  Durumu gör / Status    : sudo systemctl status quorvel-core\"\n";
  s += "    echo \"  Logları gör / Logs     : sudo journalctl -u quorvel-core -f\"\n";
  s += "    echo \"  Yeniden başlat / Restart: sudo systemctl restart quorvel-core\"\n";
  s += "    echo \"  Durdur / Stop          : sudo systemctl stop quorvel-core\"\n";
  s += "else\n";
  s += "    echo \"⚠️  Servis başladı ancak HTTP yanıtı henüz alınamadı.\"\n";
  s += "    echo \"⚠️  Service started but HTTP response not yet received.\"\n";
  s += "    echo \"💡 Birkaç saniye bekleyip tekrar deneyin:\"\n";
  s += "    echo \"   curl -s http://127.0.0.1:8765/api/status\"\n";
  s += "    echo \"💡 Log kontrolü için:\"\n";
  s += "    echo \"   sudo journalctl -u quorvel-core -f\"\n";
  s += "fi\n";
  return s;
}

std::string build_stop_guide(std::string_view user_code, std::string_view device_id, std::string_view language) {
  const std::string user = ipc_auth::sanitize_identifier(user_code);
  const std::string device = ipc_auth::sanitize_identifier(device_id);
  const bool tr = normalize_language_code(language) == "TR";
  const std::string eq = "# " + repeat("=", 78);
  const std::string dash = "# " + repeat("-", 78);
  const std::string stop = "sudo systemctl stop quorvel-core.service || sudo systemctl stop quorvel-core";
  const std::string flag = "sudo touch /opt/quorvel/.stop_flag";
  const std::string check = "sudo systemctl is-active quorvel-core";
  auto one_liner = [](std::string_view done) {
    return "sudo systemctl stop quorvel-core.service && sudo touch /opt/quorvel/.stop_flag && echo \"" +
           std::string(done) + "\"";
  };
  std::vector<std::string> lines;
  if (tr) {
    lines = {eq,
             "# QUORVEL - Bulut VDS Servisini Kapatma ve Sonlandırma Kılavuzu",
             "# Kullanıcı Kodu : " + user,
             "# Cihaz Kimliği  : " + device,
             eq,
             "# Sunucu parolanızı uygulamaya girmeden, VDS terminalinizde (SSH) aşağıdaki",
             "# komutları çalıştırarak quorvel-core servisini güvenle durdurabilirsiniz:",
             "",
             "# 1. QUORVEL Servisini Durdurun:",
             stop,
             "",
             "# 2. Otomatik yeniden başlatmayı önlemek için durdurma bayrağı oluşturun:",
             flag,
             "",
             "# 3. Servis durumunun 'inactive' olduğunu kontrol edin:",
             check,
             "",
             dash,
             "# TEK SATIRDA ÇALIŞTIRMAK İÇİN (Kopyalayıp Terminale Yapıştırın):",
             one_liner("✅ QUORVEL Servisi Başarıyla Kapatıldı!"),
             "",
             eq,
             "# Terminalde bu komutu çalıştırdıktan sonra Launcher ekranında yer alan",
             "# 'Terminalde Çalıştırdım, Kapat & Çık' butonuna tıklayarak çıkış yapabilirsiniz.",
             "# Bu sayede bulut servisi durdurulmuş olur ve yeniden başlatıldığında çakışma oluşmaz.",
             eq};
  } else {
    lines = {eq,
             "# QUORVEL - Cloud VDS Service Termination Guide",
             "# User Code : " + user,
             "# Device ID : " + device,
             eq,
             "# If you do not wish to enter your server credentials in the app, run the",
             "# following commands in your VDS terminal (SSH) to stop quorvel-core safely:",
             "",
             "# 1. Stop the QUORVEL Service:",
             stop,
             "",
             "# 2. Create stop flag to prevent systemd automatic restarts:",
             flag,
             "",
             "# 3. Verify that the service is inactive:",
             check,
             "",
             dash,
             "# ONE-LINER COMMAND (Copy and Paste to Terminal):",
             one_liner("✅ QUORVEL Service Successfully Stopped!"),
             "",
             eq,
             "# After running this in your terminal, click 'Executed in Terminal, Exit'",
             "# on the Launcher screen.",
             eq};
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

runtime::Task<Result<std::string>> generate_vds_install_guide(std::string user_code, std::string device_id,
                                                              std::string language, bool is_paper,
                                                              std::shared_ptr<runtime::AsyncMutex> credentials_lock) {
  InstallGuideInputs in;
  in.api_base = ipc_auth::get_api_base_url();
  in.version = std::string(version_updater::kOwnVersion);
  log::info("quorvel", "📄 [generate_vds_install_guide] Generating guide for user={}, device={}, lang={}",
            log::escape_for_log(user_code), log::escape_for_log(device_id), log::escape_for_log(language));
  {
    runtime::AsyncMutex::Guard guard;
    if (credentials_lock) guard = co_await credentials_lock->lock();
    std::function<Result<std::optional<credential_manager::UserKeyPair>>()> load = [code = user_code] {
      return credential_manager::load_user_credentials(code);
    };
    auto keys = co_await runtime::spawn_blocking(load);
    if (keys && *keys) {
      in.api_key = (*keys)->api_key;
      in.secret_key = (*keys)->secret_key;
    }
  }
  in.is_paper = is_paper;
  std::function<Result<std::optional<ipc_auth::TokenData>>()> load_token = [] { return ipc_auth::load_auth_token(); };
  auto token = co_await runtime::spawn_blocking(load_token);
  if (token && *token) in.auth_token = (*token)->access_token;
  in.user_code = user_code;
  in.device_id = device_id;
  in.language = language;

  // The identity first, so a bad one asks nothing of the network.
  auto checked_user = validate_remote_identifier(in.user_code, kUserCodeName);
  if (!checked_user) co_return fail("Guide generation failed: " + checked_user.error());
  auto checked_device = validate_remote_identifier(in.device_id, kDeviceIdName);
  if (!checked_device) co_return fail("Guide generation failed: " + checked_device.error());
  in.device_secret = ipc_auth::load_device_secret(*checked_device).value_or("");
  auto digest = co_await fetch_expected_digest(in.api_base, in.version);
  if (!digest) co_return fail("Guide generation failed: Sürüm SHA-256 doğrulama özeti alınamadı: " + digest.error());
  in.expected_sha256 = digest->sha256;

  auto text = build_install_guide(in);
  if (!text) co_return fail("Guide generation failed: " + text.error());
  auto path = write_install_guide(*text, user_code);
  security::wipe(*text);
  if (!path) co_return fail("Failed to save guide: " + path.error());
  log::info("quorvel", "📄 [generate_vds_install_guide] Guide saved to: {}", path->string());
  co_return path->string();
}

Result<std::string> generate_vds_stop_guide(std::string_view user_code, std::string_view device_id,
                                            std::string_view language) {
  log::info("quorvel", "📄 [generate_vds_stop_guide] Generating stop guide for user={}, device={}, lang={}",
            log::escape_for_log(user_code), log::escape_for_log(device_id), log::escape_for_log(language));
  auto path = write_stop_guide(build_stop_guide(user_code, device_id, language), user_code);
  if (!path) return fail("Failed to save stop guide: " + path.error());
  log::info("quorvel", "📄 [generate_vds_stop_guide] Stop guide saved to: {}", path->string());
  return path->string();
}

Result<fs::path> write_install_guide(const std::string& text, std::string_view user_code) {
  return write_guide(text, "quorvel_linux_install_" + guide_file_code(user_code) + ".sh");
}

Result<fs::path> write_stop_guide(const std::string& text, std::string_view user_code) {
  return write_guide(text, "quorvel_vds_stop_guide_" + guide_file_code(user_code) + ".txt");
}

}  // namespace quorvel::remote_provisioner
