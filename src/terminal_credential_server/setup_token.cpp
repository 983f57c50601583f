#include "terminal_credential_server/setup_token.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "security/compare.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"

namespace quorvel::terminal_credential_server {

namespace {
constexpr std::string_view kSetupTokenTarget = "quorvel::terminal_credential_server";
}

std::string new_uuid_v4() {
  auto bytes = security::random_bytes(16);
  // Without the secure source there is no token that cannot be guessed: stop rather than
  // hand one out.
  if (!bytes) std::abort();
  std::string b = std::move(*bytes);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = security::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

std::string normalize_user_code(std::string_view user_code) {
  return security::ascii_upper(security::trim(user_code));
}

SetupTokenSlot::SetupTokenSlot(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

std::string SetupTokenSlot::issue(std::string_view user_code) {
  SetupToken fresh;
  fresh.user_code = normalize_user_code(user_code);
  fresh.token = new_uuid_v4();
  fresh.expires_at = clock_->monotonic() + kSetupTokenLife;
  std::string text = fresh.token;
  std::lock_guard lock(mutex_);
  slot_ = std::move(fresh);
  return text;
}

bool SetupTokenSlot::check(std::string_view user_code, std::optional<std::string_view> token) {
  std::lock_guard lock(mutex_);
  if (!slot_) return false;
  if (clock_->monotonic() > slot_->expires_at) {
    log::warn(kSetupTokenTarget, "⚠️ [TerminalCredentialServer] Setup token expired");
    slot_.reset();
    return false;
  }
  if (normalize_user_code(user_code) != slot_->user_code) return false;
  if (!token) return false;
  if (!security::secure_equals(security::trim(*token), slot_->token)) return false;
  slot_.reset();
  return true;
}

bool SetupTokenSlot::holds_token() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

SetupTokenSlot& active_setup_token() {
  static SetupTokenSlot slot;
  return slot;
}

std::string issue_setup_token(std::string_view user_code) { return active_setup_token().issue(user_code); }

bool is_setup_token_valid(std::string_view user_code, std::optional<std::string_view> token) {
  return active_setup_token().check(user_code, token);
}

}  // namespace quorvel::terminal_credential_server
