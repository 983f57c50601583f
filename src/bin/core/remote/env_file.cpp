#include "bin/core/remote/env_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "settings.hpp"

namespace quorvel::core::remote {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string upsert_env_lines(std::string_view existing, const std::vector<EnvUpdate>& updates) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < existing.size();) {
    std::size_t end = existing.find('\n', start);
    std::string_view line = existing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') {
      out.push_back(line);
      continue;
    }
    const std::string key(trim(t.substr(0, t.find('='))));
    auto update = std::find_if(updates.begin(), updates.end(), [&](const EnvUpdate& u) { return u.key == key; });
    if (update == updates.end()) {
      out.push_back(line);
      continue;
    }
    if (!seen.insert(key).second) continue;
    if (update->value) out.push_back(key + "=" + *update->value);
  }
  for (const EnvUpdate& u : updates) {
    if (!seen.insert(u.key).second) continue;
    if (u.value) out.push_back(u.key + "=" + *u.value);
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

std::optional<bool> path_exists(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

std::string server_env_path() { return settings::server_env_file(); }

std::optional<Status> rewrite_server_env_file(const std::vector<EnvUpdate>& updates) {
  const std::string path = server_env_path();
  if (!path_exists(path).value_or(false)) return std::nullopt;
  Result<std::string> text = files::read_all(path);
  if (!text) return Status(fail(text.error()));
  return files::write_atomic(path, upsert_env_lines(*text, updates), files::Mode::secret_file);
}

}  // namespace quorvel::core::remote
