#include "ipc_auth/api_base_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "base/log.hpp"
#include "ipc_auth/env_value.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::ipc_auth {
namespace {

constexpr std::string_view log_target = "quorvel_lib::ipc_auth";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_web_scheme(boost::urls::scheme id) {
  using boost::urls::scheme;
  return id == scheme::http || id == scheme::https || id == scheme::ws || id == scheme::wss ||
         id == scheme::ftp;
}

bool is_accepted_host(std::string_view host) {
  const std::string lowered = security::ascii_lower(host);
  const std::string domain = security::ascii_lower(settings::vendor_domain());
  return lowered == domain || lowered == "www." + domain || lowered == "api." + domain;
}

}  // namespace

std::string default_api_base_url() {
  return std::string(strip_trailing_slashes(settings::cloud_url()));
}

std::string get_api_base_url(std::optional<std::string_view> explicit_value) {
  std::string candidate;
  if (explicit_value && !security::trim(*explicit_value).empty()) {
    candidate = security::trim(*explicit_value);
  } else if (auto from_env = env_text("API_URL")) {
    candidate = security::trim(*from_env);
  }
  candidate = strip_trailing_slashes(candidate);

  if (candidate.empty() || security::has_space_or_control(candidate)) return default_api_base_url();

  auto parsed = boost::urls::parse_uri(candidate);
  // A web address needs "//" and a host; "https:" or "https:host" is not taken as one.
  if (!parsed || (is_web_scheme(parsed->scheme_id()) &&
                  (!parsed->has_authority() || parsed->encoded_host().empty()))) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "⚠️ Invalid API_URL rejected; falling back to {}", fallback);
    return fallback;
  }
  const auto& url = *parsed;
  // Any user information is refused, even an empty one: a cloud address never carries it.
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo()) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "⚠️ Unsafe API_URL authority rejected; falling back to {}", fallback);
    return fallback;
  }
  if (url.scheme_id() != boost::urls::scheme::https ||
      !is_accepted_host(std::string_view(url.encoded_host()))) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "🚫 Untrusted API_URL '{}' rejected; locked to {}", candidate, fallback);
    return fallback;
  }
  return candidate;
}

}  // namespace quorvel::ipc_auth
