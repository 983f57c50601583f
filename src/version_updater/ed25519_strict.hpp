#pragma once
// Ed25519 verification by the strict rules: RFC 8032 verification that also refuses a
// public key or an R that does not decode canonically, a small-order public key, a
// small-order R and a non-canonical S. OpenSSL's own check refuses a non-canonical S but
// takes small-order points, with which one signature verifies for many messages.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::version_updater {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Checks that 32 bytes are the canonical encoding of a point on the curve; the error text
// says what is wrong with them.
Status check_ed25519_point(std::string_view encoded);

// True for the canonical encoding of a point whose order divides 8 (the eight points that
// [8]P sends to the identity).
bool is_small_order_ed25519_point(std::string_view encoded);

// Verifies a 64-byte signature over the message with a 32-byte public key. Errors name the
// rule that failed ("public key of small order", "signature does not verify", ...).
Status verify_ed25519_strict(std::string_view public_key, std::string_view message,
                             std::string_view signature);

}  // namespace quorvel::version_updater
