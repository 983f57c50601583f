#include "platform/user_seal.hpp"

#include <mutex>

#include "security/crypto.hpp"

namespace quorvel::platform {
namespace {

constexpr std::string_view kMagic = "QLS1";

std::mutex g_seal_mutex;
std::shared_ptr<UserSeal> g_seal;  // guarded by g_seal_mutex

class UnavailableSeal : public UserSeal {
 public:
  Result<std::string> protect(std::string_view, std::string_view) override {
    return fail("user seal unavailable");
  }
  Result<std::string> unprotect(std::string_view, std::string_view) override {
    return fail("user seal unavailable");
  }
};

}  // namespace

std::shared_ptr<UserSeal> user_seal() {
  std::lock_guard lock(g_seal_mutex);
  if (!g_seal) g_seal = make_secret_service_seal();
  return g_seal;
}

void set_user_seal(std::shared_ptr<UserSeal> seal) {
  std::lock_guard lock(g_seal_mutex);
  g_seal = std::move(seal);
}

std::shared_ptr<UserSeal> make_unavailable_seal() { return std::make_shared<UnavailableSeal>(); }

Result<std::string> seal_blob(std::string_view key32, std::string_view secret,
                              std::string_view entropy) {
  auto sealed = security::aes256gcm_seal(key32, secret, entropy);
  if (!sealed) return sealed.take_error();
  return std::string(kMagic) + *sealed;
}

Result<std::string> open_blob(std::string_view key32, std::string_view blob,
                              std::string_view entropy) {
  if (!blob.starts_with(kMagic)) return fail("not a sealed blob");
  return security::aes256gcm_open(key32, blob.substr(kMagic.size()), entropy);
}

InMemoryUserSeal::InMemoryUserSeal() {
  auto key = security::random_bytes(security::kAesKeySize);
  key_ = key ? *key : std::string(security::kAesKeySize, '\x5a');
}

InMemoryUserSeal::InMemoryUserSeal(std::string key32) : key_(std::move(key32)) {}

Result<std::string> InMemoryUserSeal::protect(std::string_view secret, std::string_view entropy) {
  ++protect_calls_;
  if (!available_) return fail("user seal unavailable");
  return seal_blob(key_, secret, entropy);
}

Result<std::string> InMemoryUserSeal::unprotect(std::string_view blob, std::string_view entropy) {
  if (!available_) return fail("user seal unavailable");
  return open_blob(key_, blob, entropy);
}

}  // namespace quorvel::platform
