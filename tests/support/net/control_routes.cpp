#include "support/net/control_routes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <random>

#include "support/sim_program.hpp"

namespace quorvel::testing {

namespace {

std::array<unsigned char, 32> digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool control_token_matches(const RecordedRequest& request, std::string_view token) {
  return control_token_matches(request.header(kControlTokenHeader), token);
}

bool control_token_matches(const std::optional<std::string>& given, std::string_view token) {
  if (token.empty()) return false;
  const auto expected = digest(token);
  const auto offered = digest(given ? std::string_view(*given) : std::string_view());
  const bool same = CRYPTO_memcmp(expected.data(), offered.data(), expected.size()) == 0;
  return given.has_value() && same;
}

std::string random_control_token() {
  std::mt19937_64 rng(std::random_device{}());
  return random_alnum(rng, 32);
}

ScriptedResponse control_json(int status, const nlohmann::json& body) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

ScriptedResponse control_error(int status, std::string message) {
  return control_json(status, nlohmann::json{{"error", std::move(message)}});
}

ScriptedResponse control_ok() { return control_json(200, nlohmann::json{{"success", true}}); }

std::optional<nlohmann::json> control_body(const RecordedRequest& request) {
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> control_param(const RecordedRequest& request, std::string_view key) {
  std::string_view query = request.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
