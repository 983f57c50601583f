#include "bin/desktop/startup/listeners.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "binance/transport/rate_gate.hpp"

namespace quorvel::desktop {

std::optional<std::int64_t> ban_until_ms(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("banUntil");
  if (it == doc.end()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return binance::normalize_ban_end_ms(v);
}

std::optional<std::string> language_code(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("language");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string code = text.substr(b, e - b);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (code == "TR" || code == "EN" || code == "RU" || code == "ZN") return code;
  if (code == "ZH") return std::string("ZN");
  return std::nullopt;
}

std::string language_hook_script(std::string_view code) {
  return "if (window.__quorvel_update_target_lang) { window.__quorvel_update_target_lang('" +
         std::string(code) + "'); }";
}

}  // namespace quorvel::desktop
