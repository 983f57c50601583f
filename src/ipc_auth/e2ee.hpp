#pragma once
// The end-to-end credential payload of the UPDATE_CREDENTIALS remote command: the desktop
// program encrypts the exchange keys for one target device under a key derived from that
// device's secret; the cloud only forwards the ciphertext.
//   key        = SHA-256(trimmed device secret || key suffix setting)
//   payload    = { "e2ee": "aes256gcm_v1", "nonce": base64(12 bytes),
//                  "ciphertext": base64(AES-256-GCM ciphertext || 16-byte tag) }

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::ipc_auth {

inline constexpr std::string_view kE2eeScheme = "aes256gcm_v1";

// Error: "Device secret is empty".
Result<std::string> derive_e2ee_key(std::string_view device_secret);

// The plaintext bytes (the dispatcher reads them as JSON). Errors: the key's, "Invalid
// E2EE nonce base64: {}", "Invalid E2EE nonce length", "Invalid E2EE ciphertext base64: {}",
// "E2EE decryption failed: {}".
Result<std::string> decrypt_e2ee_payload(std::string_view device_secret, std::string_view nonce_b64,
                                         std::string_view ciphertext_b64);

// The sender's side at its lowest: a fresh 12-byte nonce, AES-256-GCM without associated
// data; both texts in standard base64. Errors: the key's ("Device secret is empty"),
// "Failed to encrypt E2EE payload: Error".
struct SealedTexts {
  std::string nonce;
  std::string ciphertext;
};
Result<SealedTexts> seal_remote_payload(std::string_view device_secret, std::string_view plaintext);

// The sender's side: nonce and ciphertext texts for the payload, with a fresh nonce
// (seal_remote_payload and its errors).
struct E2eePayload {
  std::string e2ee;        // "aes256gcm_v1"
  std::string nonce;       // base64
  std::string ciphertext;  // base64
};
Result<E2eePayload> encrypt_e2ee_payload(std::string_view device_secret, std::string_view plaintext);

}  // namespace quorvel::ipc_auth
