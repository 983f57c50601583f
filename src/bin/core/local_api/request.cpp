#include "bin/core/local_api/request.hpp"

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "security/compare.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"

namespace quorvel::core::local_api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The head part of a text: before the first "\r\n\r\n", else before the first "\n\n".
std::string_view head_part(std::string_view text) {
  if (auto at = text.find("\r\n\r\n"); at != std::string_view::npos) return text.substr(0, at);
  if (auto at = text.find("\n\n"); at != std::string_view::npos) return text.substr(0, at);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = json::utf8_sequence_length(bytes, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  if (auto at = bytes.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = bytes.find("\n\n"); at != std::string_view::npos) return at + 2;
  return std::nullopt;
}

bool mentions_websocket_upgrade(std::string_view bytes) {
  static constexpr std::string_view kNeedle = "upgrade: websocket";
  if (bytes.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= bytes.size(); ++i) {
    std::size_t k = 0;
    while (k < kNeedle.size()) {
      char c = bytes[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNeedle[k]) break;
      ++k;
    }
    if (k == kNeedle.size()) return true;
  }
  return false;
}

std::optional<RequestLine> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  RequestLine out;
  out.method = std::string(words[0]);
  out.path = std::string(words[1]);
  return out;
}

std::optional<std::string> find_header_value(std::string_view text, std::string_view name) {
  std::string_view head = head_part(text);
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (security::ascii_iequals(security::trim(line.substr(0, colon)), name))
        return std::string(security::trim(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> cors_headers_for_origin(const std::optional<std::string>& origin) {
  if (!origin) return std::string();
  if (!security::is_allowed_origin(*origin)) return std::nullopt;
  return fmt::format(
      "Access-Control-Allow-Origin: {}\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, "
      "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization, X-Core-Secret, X-Device-Secret\r\n",
      security::trim(*origin));
}

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = security::trim(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = path.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = path.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(std::string(piece), std::string());
    else
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? security::hex_digit_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? security::hex_digit_value(text[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!security::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> query_secret(std::string_view path) {
  for (auto& [key, value] : query_pairs(path)) {
    if (key != "secret") continue;
    auto decoded = percent_decode(value);
    return decoded ? std::move(*decoded) : std::string();
  }
  return std::nullopt;
}

std::string authorization_token(std::string_view value) {
  std::string_view token = value;
  if (value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ") token = value.substr(7);
  return std::string(security::trim(token));
}

std::optional<std::string> request_body(std::string_view request_text) {
  if (auto at = request_text.find("\r\n\r\n"); at != std::string_view::npos)
    return std::string(request_text.substr(at + 4));
  if (auto at = request_text.find("\n\n"); at != std::string_view::npos)
    return std::string(request_text.substr(at + 2));
  return std::nullopt;
}

std::string settings_body(std::string_view request_text) {
  auto at = request_text.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::string();
  std::string_view rest = request_text.substr(at + 4);
  return std::string(rest.substr(0, rest.find("\r\n\r\n")));
}

bool is_open_request(std::string_view method, std::string_view path) {
  return method == "OPTIONS" || (method == "GET" && path.substr(0, 11) == "/api/health");
}

bool stamps_desktop_presence(std::string_view path) {
  const bool pwa = path.find("panel=PWA") != std::string_view::npos;
  return path.find("panel=DESKTOP") != std::string_view::npos || path.starts_with("/api/desktop_heartbeat") ||
         (path.starts_with("/api/orders") && !pwa) || (path.starts_with("/api/balance") && !pwa);
}

std::string frame_answer(std::string_view status, std::string_view cors_lines, std::string_view body) {
  std::string out;
  out.reserve(96 + cors_lines.size() + body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: application/json\r\n").append(cors_lines);
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string frame_plain_answer(std::string_view status, std::string_view body) {
  return frame_answer(status, std::string_view(), body);
}

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_quoted(out, text);
  out.push_back('}');
  return out;
}

}  // namespace quorvel::core::local_api
