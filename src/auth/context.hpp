#pragma once
// What the account operations use of the desktop program: its clock, its shared clients,
// the one lock that keeps requests on the user's cloud record from overlapping, the
// exchange client's address memory and the machine identity. The program fills it from
// its shared state; tests fill it with a manual clock and real clients.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

namespace quorvel::auth {

// The exchange client's memory of the machine's public address and of the user's e-mail
// address (where its IP-change notice goes). Lock order: current_ip before previous_ip;
// user_email is taken alone.
class ExchangeAddresses {
 public:
  // Both addresses under both locks, so a reader never sees one without the other.
  void set_ips(std::optional<std::string> current, std::optional<std::string> previous) {
    std::lock_guard current_lock(current_mutex_);
    std::lock_guard previous_lock(previous_mutex_);
    current_ip_ = std::move(current);
    previous_ip_ = std::move(previous);
  }
  void set_user_email(std::optional<std::string> email) {
    std::lock_guard lock(email_mutex_);
    user_email_ = std::move(email);
  }
  std::optional<std::string> current_ip() const {
    std::lock_guard lock(current_mutex_);
    return current_ip_;
  }
  std::optional<std::string> previous_ip() const {
    std::lock_guard lock(previous_mutex_);
    return previous_ip_;
  }
  std::optional<std::string> user_email() const {
    std::lock_guard lock(email_mutex_);
    return user_email_;
  }

 private:
  mutable std::mutex current_mutex_, previous_mutex_, email_mutex_;
  std::optional<std::string> current_ip_, previous_ip_, user_email_;
};

struct AccountContext {
  // Wall time of every expiry, and every wait between attempts.
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // The program's own client (12 s): the sign-in and its renewal.
  std::optional<net::HttpClient> app_http_client;
  // The process-wide client of the cloud proxies (the proxy sign-in).
  std::optional<net::HttpClient> proxy_client;
  // Held for the whole of each request on the user's cloud record.
  std::shared_ptr<runtime::AsyncMutex> user_record_lock = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<ExchangeAddresses> exchange_addresses = std::make_shared<ExchangeAddresses>();
  // The machine identity (hardware::get_machine_id when empty).
  std::function<Result<std::string>()> machine_id;
};

// The machine identity through the context.
Result<std::string> machine_id_of(const AccountContext& ctx);

// A client for the sign-in: the context's own, or a fresh one of 12 s.
Result<net::HttpClient> app_client_of(const AccountContext& ctx);

}  // namespace quorvel::auth
