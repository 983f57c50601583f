#include "platform/desktop_shortcut.hpp"

#include <system_error>

#include "base/files.hpp"
#include "platform/folders.hpp"

namespace quorvel::platform {
namespace {

// A value of the entry: no line breaks (they would start a new key).
std::string entry_value(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// The Exec= argument: double-quoted, with ", `, $ and \ escaped, then the value's own
// backslash escaping on top (the entry format's two levels).
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '\n' || c == '\r') continue;
    quoted += c;
  }
  quoted += '"';
  return entry_value(quoted);
}

}  // namespace

std::string desktop_entry_text(const ShortcutSpec& spec) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + entry_value(spec.name) + "\n";
  if (!spec.description.empty()) text += "Comment=" + entry_value(spec.description) + "\n";
  text += "Exec=" + exec_argument(spec.target.string()) + "\n";
  if (!spec.working_dir.empty()) text += "Path=" + entry_value(spec.working_dir.string()) + "\n";
  if (!spec.icon.empty()) text += "Icon=" + entry_value(spec.icon.string()) + "\n";
  text += "Terminal=false\nCategories=Office;Finance;\n";
  return text;
}

Result<std::filesystem::path> create_desktop_shortcut(const ShortcutSpec& spec) {
  auto dir = desktop_dir();
  if (!dir) return fail("Masaüstü klasörü bulunamadı");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("Masaüstü klasörü oluşturulamadı: " + ec.message());
  const auto path = *dir / spec.file_name;
  auto written = files::write_atomic(path, desktop_entry_text(spec));
  if (!written) return fail("Kısayol dosyası yazılamadı: " + written.error());
  // Desktops start an entry only when it is executable (and trusted by its owner).
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  if (ec) return fail("Kısayol dosyası izinleri ayarlanamadı: " + ec.message());
  return path;
}

}  // namespace quorvel::platform
