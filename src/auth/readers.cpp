#include "auth/readers.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "auth/cloud_http.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;

// The first occurrence of a header, when every byte of it is visible ASCII or a tab.
std::optional<std::string> usable_header(const net::HttpHeaders& headers, std::string_view name) {
  auto value = net::header_value(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string> first_text(const json& answer, std::initializer_list<std::pair<const char*, const char*>> paths) {
  for (const auto& [outer, key] : paths) {
    const json& holder = outer ? member(answer, outer) : answer;
    if (auto text = text_member(holder, key)) return text;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> find_access_token(const json& answer, const net::HttpHeaders& headers) {
  if (auto body = first_text(answer, {{nullptr, "token"},
                                      {nullptr, "accessToken"},
                                      {nullptr, "access_token"},
                                      {"data", "token"},
                                      {"data", "accessToken"},
                                      {"data", "access_token"},
                                      {"user", "token"}})) {
    return body;
  }
  if (auto auth = usable_header(headers, "Authorization")) {
    if (auth->size() >= 7 && auth->starts_with("Bearer ")) return auth->substr(7);
    return auth;
  }
  if (auto token = usable_header(headers, "x-auth-token")) return token;
  if (auto cookie = usable_header(headers, "set-cookie")) {
    const std::string_view pair = std::string_view(*cookie).substr(0, cookie->find(';'));
    return std::string(security::trim_ascii(pair));
  }
  return std::nullopt;
}

std::optional<std::string> find_refresh_token(const json& answer) {
  return first_text(answer, {{nullptr, "refreshToken"},
                             {nullptr, "refresh_token"},
                             {"data", "refreshToken"},
                             {"data", "refresh_token"}});
}

bool read_api_key_flag(const json& user) {
  if (!user.is_object()) return false;
  for (const char* key : {"IsApiKey", "isApiKey", "is_api_key"}) {
    auto it = user.find(key);
    if (it == user.end()) continue;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>() == 1;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    return false;
  }
  return false;
}

std::optional<std::string> drop_null_text(std::optional<std::string> text) {
  if (!text || text->empty() || *text == "null") return std::nullopt;
  return text;
}

std::optional<records::UtcInstant> parse_cloud_date(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "null") return std::nullopt;
  if (auto full = records::parse_rfc3339(*text)) return *full;
  // A date and time without an offset: "2024-01-15 10:30:00.123" or "...T10:30:00", as UTC.
  // Only that shape; a text with a zone of its own was refused above.
  const std::string& t = *text;
  if (t.size() < 19 || (t[10] != ' ' && t[10] != 'T')) return std::nullopt;
  if (t.back() == 'Z' || t.back() == 'z' || t.find_first_of("+", 10) != std::string::npos) return std::nullopt;
  if (t.find('-', 10) != std::string::npos) return std::nullopt;
  if (auto as_utc = records::parse_rfc3339(t + "Z")) return *as_utc;
  return std::nullopt;
}

std::optional<bool> read_integer_flag(std::optional<bool> found, const json& object, std::string_view key) {
  if (found) return found;
  const json& value = member(object, key);
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return u == 1;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return std::nullopt;
}

Result<std::string> require_current_password(const std::optional<std::string>& password) {
  if (!password) return Error(std::string(kCurrentPasswordRequired));
  const std::string_view t = security::trim(*password);
  if (t.size() != 8) return Error(std::string(kCurrentPasswordRequired));
  for (char c : t) {
    if (!is_digit(c)) return Error(std::string(kCurrentPasswordRequired));
  }
  return std::string(t);
}

std::optional<double> is_number_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::string rest = security::ascii_lower(s.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    double v = rest == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return s[0] == '-' ? -v : v;
  }
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::int64_t> json_as_opt_i64(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

json error_json_with_msg(const Result<json>& parsed, std::string_view text) {
  if (parsed) return *parsed;
  json out = json::object();
  out["msg"] = std::string(text);
  return out;
}

}  // namespace quorvel::auth
