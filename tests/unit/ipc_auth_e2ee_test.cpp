/*
 * Checks the encryption of payloads between a sender and a device that share a secret. A key is
 * derived from the trimmed secret and a suffix, and AES-256-GCM then protects the payload with a
 * 12-byte nonce; nonce and ciphertext travel as base64. Fixed values made by another
 * implementation pin the format, a round trip covers the sending side, and a table pins the error
 * texts.
 */
#include <gtest/gtest.h>

#include "ipc_auth/e2ee.hpp"
#include "security/encoding.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::ipc_auth {
namespace {

// Derived once, independently, with Python's cryptography package:
//   key   = hashlib.sha256(b"dev-secret-123" + b":vault_tnl_k7").digest()
//   nonce = bytes(range(12))
//   AESGCM(key).encrypt(nonce, b'{"apiKey":"AK","secretKey":"SK","switchToReal":true}', None)
// (the key also checked with `printf 'dev-secret-123:vault_tnl_k7' | openssl dgst -sha256`).
constexpr const char* kSecret = "dev-secret-123";
// Only valid for the default suffix, so kKeyHex and kCiphertext must be regenerated together if
// the derivation changes.
constexpr const char* kKeyHex = "f1771207aa808ca744ea2c47b8eefc9c31dc3bd791e81dc82b0cb9b6ee9bf5cc";
constexpr const char* kNonce = "AAECAwQFBgcICQoL";
constexpr const char* kCiphertext =
    "E+ZnbUAcbucyn9oeechaDdskyIQvm+R8jqCflHYr+lhBYIrE1G7BfGKAFIVVFCct0hBTvdYZtS8dSvoVnqdoWjiCZVo=";
constexpr const char* kPlaintext = R"({"apiKey":"AK","secretKey":"SK","switchToReal":true})";

class E2ee : public ::testing::Test {
 protected:
  // A suffix set in the developer's shell would change the derived key and break the fixed values
  // above.
  void SetUp() override { env_.unset("QUORVEL_E2EE_KEY_SUFFIX"); }
  quorvel::testing::ScopedEnv env_;
};

TEST_F(E2ee, KnownAnswer) {
  auto key = derive_e2ee_key(kSecret);
  ASSERT_TRUE(key);
  EXPECT_EQ(security::hex_encode(*key), kKeyHex);
  // Whitespace around the secret must not reach the hash, or a pasted newline would yield another
  // key.
  EXPECT_EQ(security::hex_encode(*derive_e2ee_key("  dev-secret-123\n")), kKeyHex);
  auto plain = decrypt_e2ee_payload(kSecret, kNonce, kCiphertext);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, kPlaintext);
}

TEST_F(E2ee, SenderAndReceiverAgreeOnlyForTheSameDevice) {
  auto payload = encrypt_e2ee_payload("device-A-secret", kPlaintext);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->e2ee, "aes256gcm_v1");
  EXPECT_EQ(*decrypt_e2ee_payload(" device-A-secret ", payload->nonce, payload->ciphertext),
            kPlaintext);
  // Nothing names the device in the payload; a wrong secret shows only when the GCM tag does not
  // match.
  auto other = decrypt_e2ee_payload("device-B-secret", payload->nonce, payload->ciphertext);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "E2EE decryption failed: authentication failed");
  // Repeating a nonce under one key breaks GCM's protection, so equal input must still give a new
  // nonce.
  auto again = encrypt_e2ee_payload("device-A-secret", kPlaintext);
  EXPECT_NE(again->nonce, payload->nonce);  // a fresh nonce per payload
}

TEST_F(E2ee, Failures) {
  // Both texts are valid base64 and fail later: 16 bytes is not the 12-byte nonce length, and 15
  // bytes is one less than the GCM tag.
  const std::string nonce16 = security::base64_encode(std::string(16, 'n'));
  const std::string short_ct = security::base64_encode(std::string(15, 'c'));
  // In "AA*" the bad symbol is '*', ASCII 42, at offset 2 counted from zero. "abc" has three
  // characters where base64 needs groups of four.
  struct Case {
    const char* name;
    std::string secret, nonce, ciphertext, error;
  } cases[] = {
      {"blank secret", "   ", kNonce, kCiphertext, "Device secret is empty"},
      {"empty secret", "", kNonce, kCiphertext, "Device secret is empty"},
      {"nonce base64", kSecret, "AA*", kCiphertext, "Invalid E2EE nonce base64: Invalid symbol 42, offset 2."},
      {"16-byte nonce", kSecret, nonce16, kCiphertext, "Invalid E2EE nonce length"},
      {"empty nonce", kSecret, "", kCiphertext, "Invalid E2EE nonce length"},
      {"ciphertext base64", kSecret, kNonce, "abc", "Invalid E2EE ciphertext base64: Invalid padding"},
      {"shorter than the tag", kSecret, kNonce, short_ct, "E2EE decryption failed: authentication failed"},
      {"wrong secret", "dev-secret-124", kNonce, kCiphertext, "E2EE decryption failed: authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_e2ee_payload(c.secret, c.nonce, c.ciphertext);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(E2ee, TrimsNonceAndCiphertextTexts) {
  auto plain = decrypt_e2ee_payload(kSecret, std::string(kNonce) + "\n", std::string(" ") + kCiphertext + "\r\n");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, kPlaintext);
}

TEST_F(E2ee, KeySuffixIsASetting) {
  // Both ends must use the same suffix: another one gives another key, and the known ciphertext no
  // longer authenticates.
  env_.set("QUORVEL_E2EE_KEY_SUFFIX", ":other");
  EXPECT_NE(security::hex_encode(*derive_e2ee_key(kSecret)), kKeyHex);
  EXPECT_FALSE(decrypt_e2ee_payload(kSecret, kNonce, kCiphertext));
}

}  // namespace
}  // namespace quorvel::ipc_auth
