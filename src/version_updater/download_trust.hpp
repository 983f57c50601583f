#pragma once
// Trust checks of a downloaded installer: the address it came from, its SHA-256 digest and
// its Ed25519 release signature.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quorvel::version_updater {

struct VerificationError {
  std::string_view code;  // sha256_missing, sha256_read_error, sha256_mismatch, ed25519_*
  std::string message;
};

// An https address on one of the trusted update hosts (the setting update_trusted_hosts):
// the host must match exactly; IP addresses, sub-hosts and other schemes are refused.
bool is_trusted_update_url(std::string_view url);

// The file's own digest (64 lower-case hex digits), or why it is refused.
std::variant<std::string, VerificationError> verify_sha256(
    const std::filesystem::path& file, const std::optional<std::string>& expected);

// What a release signature signs: the signing domain line (the setting
// update_signing_domain), the file name and the digest in lower-case hex, one per line, with
// no line feed at the end.
std::string signed_update_message(std::string_view file_name, std::string_view sha256_hex);

// The signature is checked by the strict Ed25519 rules. The release key is the setting
// update_public_key. true: verified; false: skipped (no signature or key, none demanded).
std::variant<bool, VerificationError> verify_release_signature(
    std::string_view file_name, std::string_view sha256_hex,
    const std::optional<std::string>& signature, const std::optional<std::string>& public_key,
    bool demand_signature);

}  // namespace quorvel::version_updater
