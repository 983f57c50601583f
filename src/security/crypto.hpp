#pragma once
// Cryptographic primitives over OpenSSL 3: SHA-256, HMAC-SHA256, the secure random source
// and AES-256-GCM. Byte strings are held in std::string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::security {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

using Digest = std::array<uint8_t, kSha256Size>;

Digest sha256(std::string_view data);
std::string sha256_bytes(std::string_view data);  // the digest as a 32-byte string
std::string sha256_hex(std::string_view data);    // 64 lower-case hexadecimal characters

std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// n bytes from the operating system's secure random source (OpenSSL RAND_bytes).
Result<std::string> random_bytes(size_t n);

// AES-256-GCM with a 96-bit nonce. The output of encrypt is the ciphertext (as long as the
// plaintext) followed by the 16-byte tag; decrypt takes that form and checks the tag.
// Errors: "invalid key length", "invalid nonce length", "authentication failed" (wrong
// key, damaged data, data shorter than the tag).
Result<std::string> aes256gcm_encrypt(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext, std::string_view aad = {});
Result<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                      std::string_view ciphertext_and_tag,
                                      std::string_view aad = {});

// Nonce || ciphertext || tag with a fresh random nonce, and its inverse (the first 12 bytes
// are the nonce).
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext,
                                   std::string_view aad = {});
Result<std::string> aes256gcm_open(std::string_view key, std::string_view sealed,
                                   std::string_view aad = {});

// Overwrites the bytes so a secret does not linger in freed memory.
void wipe(std::string& bytes);

}  // namespace quorvel::security
