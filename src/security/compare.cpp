#include "security/compare.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "security/crypto.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::security {

bool secure_equals(std::string_view presented, std::string_view expected) {
  if (presented.empty() || expected.empty()) return false;
  const Digest a = sha256(presented);
  const Digest b = sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> allowed_origins() {
  const std::string scheme = ascii_lower(trim(settings::shell_scheme()));
  const std::string local = ascii_lower(trim(settings::shell_local_host()));
  const std::string domain = ascii_lower(trim(settings::vendor_domain()));
  return {
      scheme + "://localhost",
      "http://" + local,
      "https://" + local,
      "https://" + domain,
      "https://www." + domain,
      "https://app." + domain,
      "https://m." + domain,
  };
}

bool is_allowed_origin(std::string_view origin) {
  std::string_view v = trim(origin);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return false;
  const std::string lowered = ascii_lower(v);
  const auto allowed = allowed_origins();
  return std::find(allowed.begin(), allowed.end(), lowered) != allowed.end();
}

}  // namespace quorvel::security
