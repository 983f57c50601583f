#pragma once
// The one-time setup token that binds a generated terminal script to one user: issued when
// the script is written, consumed by the first request that presents it, dead 600 s after
// its issue. One slot per process; a new token replaces the one before it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace quorvel::terminal_credential_server {

inline constexpr std::chrono::seconds kSetupTokenLife{600};

struct SetupToken {
  std::string user_code;  // trimmed, upper-cased
  std::string token;      // UUID v4, hyphenated lower case
  runtime::Clock::time_point expires_at;
};

// The slot (ACTIVE_SETUP_TOKEN). Its time is the clock's monotonic time, so tests run the
// token's life on a manual clock. The lock is held only for the check-or-replace.
class SetupTokenSlot {
 public:
  explicit SetupTokenSlot(std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  // Replaces the slot with a new token for the user code and returns its text.
  std::string issue(std::string_view user_code);
  // True, and the slot emptied, when the slot holds a live token for the user code (trimmed,
  // upper-cased) equal to the trimmed token (compared in constant time). An expired token is
  // dropped (warn log "⚠️ [TerminalCredentialServer] Setup token expired") whoever asks; a
  // wrong user code or token leaves the slot as it is.
  bool check(std::string_view user_code, std::optional<std::string_view> token);
  bool holds_token() const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<SetupToken> slot_;
};

// The process's slot, on the system clock.
SetupTokenSlot& active_setup_token();

// issue / check on the process's slot.
std::string issue_setup_token(std::string_view user_code);
bool is_setup_token_valid(std::string_view user_code, std::optional<std::string_view> token);

// A random UUID of version 4 from the secure random source, 36 characters, lower case.
std::string new_uuid_v4();

// The user code as the token and the file name know it: trimmed, ASCII upper-cased.
std::string normalize_user_code(std::string_view user_code);

}  // namespace quorvel::terminal_credential_server
