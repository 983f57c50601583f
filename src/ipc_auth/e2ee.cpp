#include "ipc_auth/e2ee.hpp"

#include <fmt/format.h>

#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::ipc_auth {

Result<std::string> derive_e2ee_key(std::string_view device_secret) {
  const std::string_view trimmed = security::trim(device_secret);
  if (trimmed.empty()) return fail("Device secret is empty");
  std::string material(trimmed);
  material += settings::e2ee_key_suffix();
  std::string key = security::sha256_bytes(material);
  security::wipe(material);
  return key;
}

Result<std::string> decrypt_e2ee_payload(std::string_view device_secret, std::string_view nonce_b64,
                                         std::string_view ciphertext_b64) {
  auto key = derive_e2ee_key(device_secret);
  if (!key) return key.take_error();
  auto nonce = security::base64_decode(security::trim(nonce_b64));
  if (!nonce) return fail(fmt::format("Invalid E2EE nonce base64: {}", nonce.error()));
  if (nonce->size() != security::kGcmNonceSize) return fail("Invalid E2EE nonce length");
  auto ciphertext = security::base64_decode(security::trim(ciphertext_b64));
  if (!ciphertext) return fail(fmt::format("Invalid E2EE ciphertext base64: {}", ciphertext.error()));
  auto plain = security::aes256gcm_decrypt(*key, *nonce, *ciphertext);
  security::wipe(*key);
  if (!plain) return fail(fmt::format("E2EE decryption failed: {}", plain.error()));
  return plain;
}

Result<SealedTexts> seal_remote_payload(std::string_view device_secret, std::string_view plaintext) {
  auto key = derive_e2ee_key(device_secret);
  if (!key) return key.take_error();
  auto nonce = security::random_bytes(security::kGcmNonceSize);
  if (!nonce) {
    security::wipe(*key);
    return fail("Failed to encrypt E2EE payload: Error");
  }
  auto ciphertext = security::aes256gcm_encrypt(*key, *nonce, plaintext);
  security::wipe(*key);
  if (!ciphertext) return fail("Failed to encrypt E2EE payload: Error");
  SealedTexts out;
  out.nonce = security::base64_encode(*nonce);
  out.ciphertext = security::base64_encode(*ciphertext);
  return out;
}

Result<E2eePayload> encrypt_e2ee_payload(std::string_view device_secret, std::string_view plaintext) {
  auto sealed = seal_remote_payload(device_secret, plaintext);
  if (!sealed) return sealed.take_error();
  E2eePayload out;
  out.e2ee = std::string(kE2eeScheme);
  out.nonce = std::move(sealed->nonce);
  out.ciphertext = std::move(sealed->ciphertext);
  return out;
}

}  // namespace quorvel::ipc_auth
