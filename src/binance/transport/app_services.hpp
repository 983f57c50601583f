#pragma once
// The desktop program's services that the exchange client calls, as small interfaces: the
// shell's application handle (named events to the web interface), the e-mail service (the
// cloud's e-mail route) and the request queue's ban view (OrderManager). The desktop program
// fills the client's slots with its own implementations; in the core they stay empty, and
// tests use doubles (tests/support/binance_doubles.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// The desktop shell's application handle: delivers a named JSON event to the web interface.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Must not wait. An error when the shell refuses the name or cannot deliver.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

// The desktop program's e-mail service: the address of the cloud's "/api/email?op=send"
// route and the HTTP client to post to it.
struct EmailService {
  EmailService(std::string send_url_, net::HttpClient http_)
      : send_url(std::move(send_url_)), http(std::move(http_)) {}
  std::string send_url;
  net::HttpClient http;
};

// The request queue's view of an exchange ban: the end of the ban and of the cool-down that
// follows it, each an optional time in ms since the epoch, each read under its own lock.
class OrderManager {
 public:
  virtual ~OrderManager() = default;
  virtual runtime::Task<std::optional<std::int64_t>> ban_until_ms() = 0;
  virtual runtime::Task<std::optional<std::int64_t>> cooldown_until_ms() = 0;
};
using OrderManagerPtr = std::shared_ptr<OrderManager>;

// The larger of (end - now) over the ends that are set and lie ahead; none when neither does.
runtime::Task<std::optional<std::int64_t>> remaining_ban_ms(OrderManager& manager,
                                                            std::int64_t now_ms);

}  // namespace quorvel::binance
