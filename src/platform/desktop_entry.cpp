#include "platform/desktop_entry.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "security/text.hpp"

namespace quorvel::platform {
namespace fs = std::filesystem;
namespace {

bool one_line(std::string_view v) {
  if (!security::is_valid_utf8(v)) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A string value: backslash escapes for the characters the format reserves.
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

// One argument of Exec=: always quoted; inside quotes ", `, $ and \ take a backslash, and
// the value's own escaping doubles that backslash again. % is doubled (field codes).
std::string quote_exec_arg(std::string_view v) {
  std::string quoted = "\"";
  for (char c : v) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return escape_value(quoted);
}

}  // namespace

Result<std::string> format_desktop_entry(const DesktopEntry& e) {
  const std::string exec = e.exec.string();
  const std::string dir = e.working_dir.string();
  struct Field { std::string_view name; std::string_view value; };
  const Field fields[] = {{"name", e.name}, {"comment", e.comment}, {"exec", exec},
                          {"working directory", dir}, {"icon", e.icon}};
  for (const auto& f : fields)
    if (!one_line(f.value)) return Error(fmt::format("invalid {} for a desktop entry", f.name));
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += fmt::format("Name={}\n", escape_value(e.name));
  if (!e.comment.empty()) text += fmt::format("Comment={}\n", escape_value(e.comment));
  text += fmt::format("Exec={}\n", quote_exec_arg(exec));
  if (!dir.empty()) text += fmt::format("Path={}\n", escape_value(dir));
  if (!e.icon.empty()) text += fmt::format("Icon={}\n", escape_value(e.icon));
  text += "Terminal=false\nCategories=Office;Finance;\n";
  return text;
}

Status write_desktop_entry(const fs::path& file, const DesktopEntry& entry) {
  auto text = format_desktop_entry(entry);
  if (!text) return text.take_error();
  if (auto written = files::write_atomic(file, *text); !written) return written;
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (ec) return Error(fmt::format("Failed to make {} executable: {}", file.string(), ec.message()));
  return {};
}

}  // namespace quorvel::platform
