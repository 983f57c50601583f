#pragma once
// The user-bound seal: protects a secret so that only the same user account can open it
// (Windows DPAPI's role). On Linux the key is a per-user 256-bit key kept in the desktop's
// Secret Service and the blob is AES-256-GCM under it, with the entropy text as associated
// data. Where no Secret Service is reachable (servers, CI, QUORVEL_SECRET_SERVICE=off) every
// call fails fast, and callers fall back to their own machine-local form.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::platform {

class UserSeal {
 public:
  virtual ~UserSeal() = default;
  // The opaque blob for the secret's bytes, bound to the entropy text.
  virtual Result<std::string> protect(std::string_view secret, std::string_view entropy) = 0;
  // The secret's bytes; fails for a blob of another user, key, entropy, or a damaged blob.
  virtual Result<std::string> unprotect(std::string_view blob, std::string_view entropy) = 0;
};

// The seal the process uses: the Secret Service seal unless a test installed another.
std::shared_ptr<UserSeal> user_seal();
// Installs a seal for the whole process; nullptr restores the platform's own.
void set_user_seal(std::shared_ptr<UserSeal> seal);

// The Linux implementation over libsecret. It never prompts: a locked keyring or a missing
// default collection is a failure.
std::shared_ptr<UserSeal> make_secret_service_seal();

// A seal that always fails, as on a machine without a Secret Service.
std::shared_ptr<UserSeal> make_unavailable_seal();

// Test double: a fixed in-memory key; can be switched off to simulate an unreachable
// service. Blobs are in the same format as the Secret Service seal's.
class InMemoryUserSeal : public UserSeal {
 public:
  InMemoryUserSeal();  // a random key
  explicit InMemoryUserSeal(std::string key32);
  Result<std::string> protect(std::string_view secret, std::string_view entropy) override;
  Result<std::string> unprotect(std::string_view blob, std::string_view entropy) override;
  void set_available(bool available) { available_ = available; }
  int protect_calls() const { return protect_calls_; }

 private:
  std::string key_;
  bool available_ = true;
  int protect_calls_ = 0;
};

// The blob format shared by the Secret Service seal and the double: "QLS1", 12-byte
// nonce, ciphertext, 16-byte tag; the entropy is the associated data.
Result<std::string> seal_blob(std::string_view key32, std::string_view secret,
                              std::string_view entropy);
Result<std::string> open_blob(std::string_view key32, std::string_view blob,
                              std::string_view entropy);

}  // namespace quorvel::platform
