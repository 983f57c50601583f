#include "sync_gateway/cloud_http.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "net/http_types.hpp"
#include "net/network_thread.hpp"
#include "settings.hpp"

namespace quorvel::sync_gateway {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}


}  // namespace

std::string excerpt_body(std::string_view body, std::size_t max_bytes) {
  std::size_t end = std::min(body.size(), max_bytes);
  if (end < body.size()) {
    // Never cut a character in half: a sequence that starts within the last three bytes
    // and runs past the cut is left out whole.
    for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
      const std::size_t n = utf8::sequence_length_at(body, end - back);
      if (n == 1) break;
      if (n > 1) {
        if (end - back + n > end) end -= back;
        break;
      }
    }
  }
  std::string out = log::escape_for_log(body.substr(0, end));
  if (end < body.size()) out += "…";
  return out;
}

void append_query(std::string& url, std::string_view key, std::string_view value) {
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url.append(key);
  url.push_back('=');
  append_encoded(url, value);
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  append_encoded(out, value);
  return out;
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  std::string_view reason = net::canonical_reason(status);
  if (!reason.empty()) {
    out.push_back(' ');
    out.append(reason);
  }
  return out;
}

net::HttpClientOptions cloud_client_options(std::chrono::milliseconds total_timeout,
                                            std::optional<std::chrono::milliseconds> connect_timeout) {
  net::HttpClientOptions options;
  options.total_timeout = total_timeout;
  if (connect_timeout) options.connect_timeout = *connect_timeout;
  // A connect time-out longer than the whole request would never apply.
  if (options.connect_timeout > total_timeout) options.connect_timeout = total_timeout;
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) options.ca_file = std::filesystem::path(ca);
  return options;
}

Result<net::HttpClient> build_cloud_client(const net::HttpClientOptions& options) {
  return net::HttpClient::create(net::network_executor(), options);
}

net::HttpClient build_cloud_client_or_default(const net::HttpClientOptions& options) {
  auto built = build_cloud_client(options);
  if (built) return std::move(built).value();
  net::HttpClientOptions fallback;
  fallback.ca_file = options.ca_file;
  auto plain = build_cloud_client(fallback);
  if (plain) return std::move(plain).value();
  // Only a CA bundle that does not exist can fail here; the system's roots then apply.
  return std::move(build_cloud_client(net::HttpClientOptions{})).value();
}

Result<nlohmann::json> parse_cloud_json(std::string_view body) {
  return json::parse_value(body, kCloudAnswerMaxDepth);
}

}  // namespace quorvel::sync_gateway
