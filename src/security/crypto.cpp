#include "security/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "security/encoding.hpp"

namespace quorvel::security {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  SHA256(ubytes(data), data.size(), d.data());
  return d;
}

std::string sha256_bytes(std::string_view data) {
  Digest d = sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_bytes(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), ubytes(data), data.size(), out,
       &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail(openssl_error("secure random source failed"));
  return out;
}

Result<std::string> aes256gcm_encrypt(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext, std::string_view aad) {
  if (key.size() != kAesKeySize) return fail("invalid key length");
  if (nonce.size() != kGcmNonceSize) return fail("invalid nonce length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_error("cipher context allocation failed"));
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ubytes(key), ubytes(nonce)) != 1)
    return fail(openssl_error("encryption failed"));
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, ubytes(aad), static_cast<int>(aad.size())) != 1)
    return fail(openssl_error("encryption failed"));
  if (EVP_EncryptUpdate(ctx.get(), o, &len, ubytes(plaintext), static_cast<int>(plaintext.size())) !=
      1)
    return fail(openssl_error("encryption failed"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return fail(openssl_error("encryption failed"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          o + plaintext.size()) != 1)
    return fail(openssl_error("encryption failed"));
  return out;
}

Result<std::string> aes256gcm_decrypt(std::string_view key, std::string_view nonce,
                                      std::string_view ciphertext_and_tag, std::string_view aad) {
  if (key.size() != kAesKeySize) return fail("invalid key length");
  if (nonce.size() != kGcmNonceSize) return fail("invalid nonce length");
  if (ciphertext_and_tag.size() < kGcmTagSize) return fail("authentication failed");
  const size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_error("cipher context allocation failed"));
  std::string out(ct_len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ubytes(key), ubytes(nonce)) != 1)
    return fail(openssl_error("decryption failed"));
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, ubytes(aad), static_cast<int>(aad.size())) != 1)
    return fail(openssl_error("decryption failed"));
  if (EVP_DecryptUpdate(ctx.get(), o, &len, ubytes(ciphertext_and_tag), static_cast<int>(ct_len)) !=
      1)
    return fail(openssl_error("decryption failed"));
  std::string tag(ciphertext_and_tag.substr(ct_len));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1)
    return fail(openssl_error("decryption failed"));
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    ERR_clear_error();
    wipe(out);
    return fail("authentication failed");
  }
  return out;
}

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext,
                                   std::string_view aad) {
  auto nonce = random_bytes(kGcmNonceSize);
  if (!nonce) return nonce.take_error();
  auto ct = aes256gcm_encrypt(key, *nonce, plaintext, aad);
  if (!ct) return ct.take_error();
  return *nonce + *ct;
}

Result<std::string> aes256gcm_open(std::string_view key, std::string_view sealed,
                                   std::string_view aad) {
  if (sealed.size() < kGcmNonceSize) return fail("authentication failed");
  return aes256gcm_decrypt(key, sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize),
                           aad);
}

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace quorvel::security
