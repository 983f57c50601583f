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

bool is_trusted_update_url(std::string_view url);

// The file's own digest (64 lower-case hex digits), or why it is refused.
std::variant<std::string, VerificationError> verify_sha256(
    const std::filesystem::path& file, const std::optional<std::string>& expected);

// true: verified; false: skipped (no signature or key, none demanded).
std::variant<bool, VerificationError> verify_release_signature(
    std::string_view file_name, std::string_view sha256_hex,
    const std::optional<std::string>& signature, const std::optional<std::string>& public_key,
    bool demand_signature);

}  // namespace quorvel::version_updater
