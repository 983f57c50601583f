#include "remote_provisioner/api_keys_script.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/files.hpp"
#include "credential_manager.hpp"
#include "security/text.hpp"
#include "terminal_credential_server/server.hpp"
#include "terminal_credential_server/setup_token.hpp"

namespace quorvel::remote_provisioner {
namespace {

struct ScriptTexts {
  std::string_view title_comment;
  std::string_view code_label;
  std::string_view date_label;
  std::string_view instructions_heading;
  std::string_view instruction_1;
  std::string_view instruction_2;
  std::string_view instruction_3;
  std::string_view instruction_4;
  std::string_view instruction_5_first_line;
  std::string_view instruction_5_second_line;
  std::string_view window_title;
  std::string_view banner_title;
  std::string_view banner_code_label;
  std::string_view explanation_first_line;
  std::string_view explanation_second_line;
  std::string_view comment_before_the_key_prompt;
  std::string_view api_key_prompt;
  std::string_view api_key_warning;
  std::string_view comment_before_the_secret_prompt;
  std::string_view secret_key_prompt;
  std::string_view secret_key_warning;
  std::string_view progress_line;
  std::string_view success_line_1_green;
  std::string_view success_line_2_white;
  std::string_view success_line_3_gray;
  std::string_view success_line_4_cyan;
  std::string_view closing_hint;
  std::string_view error_line_1_red;
  std::string_view error_line_2_yellow;
  std::string_view error_line_3_gray;
  std::string_view exit_prompt;
};

constexpr ScriptTexts kEnglish = {
    "QUORVEL - BINANCE FUTURES API KEY SECURE SETUP SCRIPT",
    "USER CODE    : ",
    "CREATION DATE: ",
    "INSTRUCTIONS:",
    "1. Select and copy all text in this file (Ctrl + A then Ctrl + C).",
    "2. Open \"Windows Terminal\" or \"PowerShell\".",
    "3. Paste the copied script into the terminal window (Ctrl + V or Right Click) and press Enter.",
    "4. The terminal will prompt you for your \"API Key\" and \"Secret Key\" respectively.",
    "5. Your keys will be encrypted (AES-256-GCM) and saved permanently on your device,",
    "   and your open QUORVEL application will update automatically.",
    "QUORVEL - Binance API Secure Setup Console",
    "       QUORVEL - Binance Futures API Secure Setup Console            ",
    "       User Code : ",
    "This script saves your Binance API keys directly into QUORVEL encrypted vault",
    "(AES-256-GCM) via terminal without entering them into the application form.",
    "# 1. Prompt API Key",
    "🔑 Please enter your Binance API Key",
    "⚠️ API Key cannot be empty! Please try again.",
    "# 2. Prompt Secret Key",
    "🔒 Please enter your Binance Secret Key",
    "⚠️ Secret Key cannot be empty! Please try again.",
    "⏳ Validating API keys and transferring to QUORVEL system...",
    "  ✅ CONGRATULATIONS! Binance API keys saved successfully!          ",
    "  👉 User Code : $userCode                                          ",
    "  👉 Security  : AES-256-GCM Encrypted Local Storage (Permanent)   ",
    "  👉 Status    : QUORVEL application updated automatically.         ",
    "You can close this terminal window.",
    "  ❌ ERROR: Could not save API keys!                                ",
    "  👉 Detail: $errMsg                                                ",
    "  👉 Please make sure QUORVEL desktop app is open and running.      ",
    "Press Enter to exit...",
};

constexpr ScriptTexts kTurkish = {
    "QUORVEL - BINANCE VADELİ İŞLEMLER (FUTURES) API ANAHTARI GÜVENLİ KURULUM SCRİPTİ",
    "KULLANICI KODU    : ",
    "OLUŞTURULMA TARİHİ: ",
    "KULLANIM TALİMATI:",
    "1. Bu dosyadaki tüm metni seçip kopyalayın (Ctrl + A ardından Ctrl + C).",
    "2. \"Windows Terminal\" veya \"PowerShell\" uygulamasını açın.",
    "3. Kopyaladığınız scripti terminal penceresine yapıştırın (Ctrl + V veya Sağ Tık) ve Enter'a basın.",
    "4. Terminal sizden sırasıyla \"API Key\" ve \"Secret Key\" bilgilerinizi isteyecektir.",
    "5. Bilgileri girdiğinizde API anahtarlarınız cihazınızda şifrelenerek (AES-256-GCM) kalıcı olarak kaydedilecek,",
    "   ve açık olan QUORVEL uygulamanız otomatik olarak güncellenecektir.",
    "QUORVEL - Binance API Güvenli Kayıt Konsolu",
    "     QUORVEL - Binance Vadeli İşlemler API Güvenli Kayıt Konsolu     ",
    "     Kullanıcı Kodu : ",
    "Bu script, Binance API anahtarlarınızı arayüze yazmadan terminal üzerinden",
    "doğrudan QUORVEL şifreli yerel kasasına (AES-256-GCM) kalıcı olarak kaydeder.",
    "# 1. API Key Al",
    "🔑 Lütfen Binance API Key bilginizi giriniz",
    "⚠️ API Key boş bırakılamaz! Lütfen tekrar deneyin.",
    "# 2. Secret Key Al",
    "🔒 Lütfen Binance Secret Key bilginizi giriniz",
    "⚠️ Secret Key boş bırakılamaz! Lütfen tekrar deneyin.",
    "⏳ API anahtarları doğrulanıyor ve QUORVEL sistemine aktarılıyor...",
    "  ✅ TEBRİKLER! Binance API anahtarlarınız başarıyla kaydedildi!     ",
    "  👉 Kullanıcı Kodu : $userCode                                     ",
    "  👉 Güvenlik       : AES-256-GCM Şifreli Yerel Kasa (Kalıcı)       ",
    "  👉 Durum          : QUORVEL uygulaması otomatik olarak güncellendi.",
    "Bu terminal penceresini kapatabilirsiniz.",
    "  ❌ HATA: API Anahtarları kaydedilemedi!                           ",
    "  👉 Detay: $errMsg                                                 ",
    "  👉 Lütfen QUORVEL masaüstü uygulamasının açık olduğundan emin olun.",
    "Çıkmak için Enter tuşuna basın...",
};

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// The user as the credential store names it: the intake server saves the keys under the code
// the script sends, and a dropped dot would put them in another user's file.
std::string api_script_code(std::string_view user_code) {
  return security::ascii_upper(credential_manager::credential_file_user(user_code));
}

std::string build_api_keys_script(std::string_view code, std::string_view language, std::uint16_t port,
                                  std::string_view token, std::string_view created) {
  const bool tr = security::ascii_upper(security::trim(language)) == "TR";
  const ScriptTexts& t = tr ? kTurkish : kEnglish;
  const std::string wide(88, '=');
  const std::string rule(68, '=');
  const std::string code_pad(tr ? 35 : 42, ' ');
  std::vector<std::string> l;
  // 1. The instructions, as a comment.
  l.push_back("<#");
  l.push_back(wide);
  l.push_back(fmt::format("   {}", t.title_comment));
  l.push_back(wide);
  l.push_back(fmt::format("{}{}", t.code_label, code));
  l.push_back(fmt::format("{}{}", t.date_label, created));
  l.push_back("");
  l.push_back(std::string(t.instructions_heading));
  l.push_back(std::string(t.instruction_1));
  l.push_back(std::string(t.instruction_2));
  l.push_back(std::string(t.instruction_3));
  l.push_back(std::string(t.instruction_4));
  l.push_back(std::string(t.instruction_5_first_line));
  l.push_back(std::string(t.instruction_5_second_line));
  l.push_back(wide);
  l.push_back("#>");
  // 2. The console.
  l.push_back("");
  l.push_back("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8");
  l.push_back(fmt::format("$Host.UI.RawUI.WindowTitle = \"{}\"", t.window_title));
  l.push_back("Clear-Host");
  // 3. The banner.
  l.push_back("");
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Cyan", rule));
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Yellow", t.banner_title));
  l.push_back(fmt::format("Write-Host \"{}{}{}\" -ForegroundColor White", t.banner_code_label, code, code_pad));
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Cyan", rule));
  l.push_back("Write-Host \"\"");
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Gray", t.explanation_first_line));
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Gray", t.explanation_second_line));
  l.push_back("Write-Host \"\"");
  // 4, 5. The two keys.
  auto prompt = [&l](std::string_view comment, std::string_view var, std::string_view ask, std::string_view warn) {
    l.push_back("");
    l.push_back(std::string(comment));
    l.push_back(fmt::format("${} = \"\"", var));
    l.push_back(fmt::format("while ([string]::IsNullOrWhiteSpace(${})) {{", var));
    l.push_back(fmt::format("    ${} = Read-Host \"{}\"", var, ask));
    l.push_back(fmt::format("    ${} = ${}.Trim()", var, var));
    l.push_back(fmt::format("    if ([string]::IsNullOrWhiteSpace(${})) {{", var));
    l.push_back(fmt::format("        Write-Host \"{}\" -ForegroundColor Yellow", warn));
    l.push_back("    }");
    l.push_back("}");
  };
  prompt(t.comment_before_the_key_prompt, "apiKey", t.api_key_prompt, t.api_key_warning);
  prompt(t.comment_before_the_secret_prompt, "secretKey", t.secret_key_prompt, t.secret_key_warning);
  // 6. Progress.
  l.push_back("");
  l.push_back("Write-Host \"\"");
  l.push_back(fmt::format("Write-Host \"{}\" -ForegroundColor Cyan", t.progress_line));
  // 7. The request body.
  l.push_back("");
  l.push_back(fmt::format("$serverPort = {}", port));
  l.push_back(fmt::format("$userCode = \"{}\"", code));
  l.push_back("");
  l.push_back("$payload = @{");
  l.push_back("    userCode = $userCode");
  l.push_back("    apiKey = $apiKey");
  l.push_back("    secretKey = $secretKey");
  l.push_back(fmt::format("    token = \"{}\"", token));
  l.push_back("} | ConvertTo-Json");
  // 8. The request.
  l.push_back("");
  l.push_back("$success = $false");
  l.push_back("$errMsg = \"\"");
  l.push_back("try {");
  l.push_back("    $response = Invoke-RestMethod -Uri \"http://127.0.0.1:$serverPort/api/save-credentials\" -Method Post "
              "-ContentType \"application/json; charset=utf-8\" -Body $payload -TimeoutSec 15");
  l.push_back("    if ($response.success -eq $true) {");
  l.push_back("        $success = $true");
  l.push_back("    } else {");
  l.push_back("        $errMsg = $response.message");
  l.push_back("    }");
  l.push_back("} catch {");
  l.push_back("    $errMsg = $_.Exception.Message");
  l.push_back("}");
  // 9. The outcome.
  l.push_back("");
  l.push_back("if ($success) {");
  l.push_back("    Write-Host \"\"");
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Green", rule));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Green", t.success_line_1_green));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor White", t.success_line_2_white));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Gray", t.success_line_3_gray));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Cyan", t.success_line_4_cyan));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Green", rule));
  l.push_back("    Write-Host \"\"");
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Yellow", t.closing_hint));
  l.push_back("} else {");
  l.push_back("    Write-Host \"\"");
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Red", rule));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Red", t.error_line_1_red));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Yellow", t.error_line_2_yellow));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Gray", t.error_line_3_gray));
  l.push_back(fmt::format("    Write-Host \"{}\" -ForegroundColor Red", rule));
  l.push_back("}");
  // 10. The end.
  l.push_back("");
  l.push_back("Write-Host \"\"");
  l.push_back(fmt::format("Read-Host \"{}\"", t.exit_prompt));
  std::string out;
  for (const std::string& line : l) out += line + "\n";
  return out;
}

Result<std::filesystem::path> generate_api_keys_script(std::string_view user_code, std::string_view language,
                                                       const std::filesystem::path& temp_dir) {
  const std::string code = api_script_code(user_code);
  if (code.empty()) return fail("userCode cannot be empty");
  const std::uint16_t port = terminal_credential_server::credential_server_port().load();
  const std::string token = terminal_credential_server::issue_setup_token(code);
  const std::string text = build_api_keys_script(code, language, port, token, local_time_text());
  const std::filesystem::path file = temp_dir / ("quorvel_api_setup_" + code + ".txt");
  // The token in it is the user's key to the intake server for ten minutes: only the owner
  // may read the file.
  if (auto written = files::write_atomic(file, text, files::Mode::secret_file); !written)
    return fail("Failed to write script file: " + written.error());
  return file;
}

}  // namespace quorvel::remote_provisioner
