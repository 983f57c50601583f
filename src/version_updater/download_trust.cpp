#include "version_updater/download_trust.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>

#include "security/compare.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "settings.hpp"
#include "version_updater/ed25519_strict.hpp"

namespace quorvel::version_updater {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> trusted_hosts() {
  std::vector<std::string> out;
  const std::string list = settings::update_trusted_hosts();
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) out.push_back(lower_ascii(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

VerificationError refuse(std::string_view code, std::string message) {
  VerificationError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// The whole file, or the system's reason it could not be read.
Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_trusted_update_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (lower_ascii(u.scheme()) != "https") return false;  // the parser keeps the scheme as written
  if (!u.has_authority() || u.host_type() != boost::urls::host_type::name) return false;
  // A port is not looked at, but one that is no port makes the text no URL.
  if (u.has_port()) {
    std::uint32_t value = 0;
    for (char c : u.port()) {  // the parser admits digits only; leading zeros are allowed
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }
  const std::string host = lower_ascii(u.host());
  if (host.empty()) return false;
  for (const auto& trusted : trusted_hosts())
    if (host == trusted) return true;
  return false;
}

std::variant<std::string, VerificationError> verify_sha256(const std::filesystem::path& file,
                                                          const std::optional<std::string>& expected) {
  static constexpr std::string_view kMissing =
      "Missing SHA-256 digest from version server; refusing unverified installer execution (fail-closed).";
  if (!expected) return refuse("sha256_missing", std::string(kMissing));
  const std::string want = lower_ascii(trim(*expected));
  if (want.size() != 64) return refuse("sha256_missing", std::string(kMissing));
  for (char c : want)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return refuse("sha256_missing", std::string(kMissing));

  auto bytes = read_file(file);
  if (!bytes)
    return refuse("sha256_read_error",
                  "Failed to read downloaded update file for SHA-256 check: " + bytes.error());
  std::string actual = security::sha256_hex(*bytes);
  if (!security::secure_equals(actual, want))
    return refuse("sha256_mismatch", "SHA-256 integrity mismatch (expected " + want + ", got " + actual + ")");
  return actual;
}

std::string signed_update_message(std::string_view file_name, std::string_view sha256_hex) {
  std::string msg = settings::update_signing_domain();
  msg += '\n';
  msg += file_name;
  msg += '\n';
  msg += lower_ascii(trim(sha256_hex));
  return msg;
}

std::variant<bool, VerificationError> verify_release_signature(std::string_view file_name,
                                                               std::string_view sha256_hex,
                                                               const std::optional<std::string>& signature,
                                                               const std::optional<std::string>& public_key,
                                                               bool demand_signature) {
  const std::string_view sig_text = signature ? trim(*signature) : std::string_view{};
  const std::string_view key_text = public_key ? trim(*public_key) : std::string_view{};
  if (sig_text.empty() || key_text.empty()) {
    if (demand_signature)
      return refuse("ed25519_missing", "Missing Ed25519 release signature or embedded public key (fail-closed).");
    return false;
  }

  auto key = security::base64_decode(key_text);
  if (!key) return refuse("ed25519_invalid_key", "Invalid Ed25519 public key base64: " + key.error());
  if (key->size() != kEd25519KeySize) return refuse("ed25519_invalid_key", "Ed25519 public key must be 32 bytes");
  if (auto st = check_ed25519_point(*key); !st)
    return refuse("ed25519_invalid_key", "Malformed Ed25519 public key: " + st.error());

  auto sig = security::base64_decode(sig_text);
  if (!sig) return refuse("ed25519_mismatch", "Invalid Ed25519 signature base64: " + sig.error());
  if (sig->size() != kEd25519SignatureSize) return refuse("ed25519_mismatch", "Ed25519 signature must be 64 bytes");

  const std::string message = signed_update_message(file_name, sha256_hex);
  if (!verify_ed25519_strict(*key, message, *sig))
    return refuse("ed25519_mismatch",
                  "Ed25519 release signature verification failed for " + std::string(file_name));
  return true;
}

}  // namespace quorvel::version_updater
