#pragma once
// Checks that guard the core's local interface: constant-time secret comparison and the
// browser origins allowed to call it.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::security {

// True when both texts are non-empty and equal. Both sides are hashed with SHA-256 first
// and the digests compared without an early exit, so neither the length nor the content of
// the expected secret leaks through timing. Texts are compared unchanged (no trimming).
bool secure_equals(std::string_view presented, std::string_view expected);

// The seven allowed origins: the desktop shell's custom-scheme origin on localhost, its
// local host name over http and https, and the vendor's web sites (bare, www, app, m) over
// https; all lower case, scheme "://" host, no port, no path. Built from the settings.
std::vector<std::string> allowed_origins();

// Trims the Origin value, drops trailing "/", lower-cases ASCII letters and matches it
// exactly against allowed_origins(). "null" and empty values are refused.
bool is_allowed_origin(std::string_view origin);

}  // namespace quorvel::security
