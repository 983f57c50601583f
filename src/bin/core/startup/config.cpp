#include "bin/core/startup/config.hpp"


#include "base/files.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/env_value.hpp"
#include "security/text.hpp"

namespace quorvel::core {
namespace {

// Flags that take the next argument as their value, whatever it is.
enum class ValueFlag { mode, device_id, user_code, user_name, api_url, port, language };

std::optional<ValueFlag> value_flag(std::string_view arg) {
  if (arg == "--mode") return ValueFlag::mode;
  if (arg == "--device-id") return ValueFlag::device_id;
  if (arg == "--user-code") return ValueFlag::user_code;
  if (arg == "--user-name" || arg == "--username") return ValueFlag::user_name;
  if (arg == "--api-url") return ValueFlag::api_url;
  if (arg == "--port") return ValueFlag::port;
  if (arg == "--lang" || arg == "--language") return ValueFlag::language;
  return std::nullopt;
}

void apply_flag(CoreConfig& config, ValueFlag flag, const std::string& value) {
  switch (flag) {
    case ValueFlag::mode: config.mode = security::ascii_lower(value); break;
    case ValueFlag::device_id: config.device_id = value; break;
    case ValueFlag::user_code: config.user_code = value; break;
    case ValueFlag::user_name: config.user_name = value; break;
    case ValueFlag::api_url: config.api_url = value; break;
    case ValueFlag::port:
      if (auto port = parse_port_text(value)) config.port = *port;
      break;
    case ValueFlag::language: config.language = security::ascii_upper(security::trim(value)); break;
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string normalize_device_id(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) kept += c;
    else if (c >= 'a' && c <= 'z') kept += static_cast<char>(c - 'a' + 'A');
  }
  return kept.size() == 6 ? kept : std::string();
}

CoreConfig build_core_config(const std::vector<std::string>& args,
                             const SavedIdentityLoader& load_identity) {
  CoreConfig config;
  config.mode = ipc_auth::env_text("QUORVEL_MODE").value_or("local");
  config.device_id = ipc_auth::env_text("QUORVEL_DEVICE_ID").value_or("");
  config.user_code = ipc_auth::env_text("QUORVEL_USER_CODE").value_or("");
  config.user_name = ipc_auth::env_text("QUORVEL_USER_NAME").value_or("");
  // Left empty when unset: get_api_base_url then gives the default without a warning.
  config.api_url = ipc_auth::env_text("API_URL").value_or("");
  config.port = parse_port_text(ipc_auth::env_text("QUORVEL_PORT").value_or("")).value_or(default_core_port);
  config.language = ipc_auth::env_text("QUORVEL_LANG").value_or("TR");

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--paper") {
      config.paper = true;
      continue;
    }
    auto flag = value_flag(args[i]);
    if (!flag || i + 1 >= args.size()) continue;
    apply_flag(config, *flag, args[i + 1]);
    ++i;
  }

  if (load_identity) {
    if (auto saved = load_identity()) {
      if (config.user_code.empty()) config.user_code = saved->user_code;
      if (config.user_name.empty()) config.user_name = saved->user_name;
    }
  }

  config.device_id = normalize_device_id(config.device_id);
  config.api_url = ipc_auth::get_api_base_url(config.api_url);
  return config;
}

std::optional<SavedIdentity> load_saved_identity() {
  // A token that cannot be read leaves the identity as configured, without a message.
  auto token = ipc_auth::load_auth_token();
  if (!token || !token->has_value()) return std::nullopt;
  return SavedIdentity{(*token)->user_code, (*token)->user_name};
}

CoreConfig load_core_config() {
  return build_core_config(process_arguments(), load_saved_identity);
}

std::vector<std::string> process_arguments() {
  auto read = files::read_all("/proc/self/cmdline");
  const std::string all = read ? std::move(*read) : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace quorvel::core
