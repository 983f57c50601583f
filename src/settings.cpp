#include "settings.hpp"

#include <cstdlib>
#include <optional>

namespace quorvel::settings {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> from_env(const char* env) {
  const char* raw = std::getenv(env);
  if (!raw) return std::nullopt;
  std::string_view v = trim(raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Only defaults are expanded: an override is taken exactly as given.
std::string expand_default(std::string_view def) {
  constexpr std::string_view token = "{vendor_domain}";
  std::string out(def);
  auto pos = out.find(token);
  if (pos == std::string::npos) return out;  // vendor_domain's own default must not recurse
  const std::string domain = vendor_domain();
  for (; pos != std::string::npos; pos = out.find(token, pos + domain.size()))
    out.replace(pos, token.size(), domain);
  return out;
}

std::string resolve(const char* env, std::string_view def) {
  if (auto v = from_env(env)) return *v;
  return expand_default(def);
}

}  // namespace

#define QUORVEL_SETTING_DEFINE(name, env, def, what) \
  std::string name() { return resolve(env, def); }
QUORVEL_SETTINGS(QUORVEL_SETTING_DEFINE)
#undef QUORVEL_SETTING_DEFINE

std::vector<SettingInfo> list_settings() {
  std::vector<SettingInfo> out;
#define QUORVEL_SETTING_LIST(name_, env_, def_, what_)                        \
  {                                                                           \
    SettingInfo info;                                                         \
    info.name = #name_;                                                       \
    info.env = env_;                                                          \
    info.default_value = def_;                                                \
    info.description = what_;                                                 \
    info.overridden = from_env(env_).has_value();                             \
    info.value = name_();                                                     \
    out.push_back(std::move(info));                                           \
  }
  QUORVEL_SETTINGS(QUORVEL_SETTING_LIST)
#undef QUORVEL_SETTING_LIST
  return out;
}

}  // namespace quorvel::settings
