#pragma once
// The user's orders, positions and balance: asked of the local core first, read from the
// exchange with the user's own stored keys when the core gives no usable answer. The core
// is asked only when its /api/status names this very user, so one user never sees or acts
// on another user's account through a core. Each exchange call signs with a client of its
// own, so two commands at once never sign with each other's keys.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "core_client/link.hpp"
#include "records/balance.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

// What the commands use of the program to reach the exchange.
struct ExchangeAccess {
  // Held around each load of stored keys (AppState's credential lock), never across a request.
  std::shared_ptr<runtime::AsyncMutex> credentials_lock = std::make_shared<runtime::AsyncMutex>();
  // The process-wide exchange state the clients share (bans, weights); null: the process's own.
  std::shared_ptr<binance::ExchangeShared> exchange;
};

// A new exchange client on the access's shared state: market "futures", no keys.
binance::BinanceClient new_exchange_client(const ExchangeAccess& access);

enum class LoadErrorForm { long_form, short_form };

// The user's stored key pair. Errors: "API credentials not found for user: {user}. Please set
// your API keys first."; long form "Failed to load credentials for user {user}: {cause}";
// short form "Failed to load credentials: {cause}".
runtime::Task<Result<records::BinanceCredentials>> require_user_credentials(ExchangeAccess access,
                                                                            std::string user_code,
                                                                            LoadErrorForm form);

// The core's or the exchange's answer unchanged. Error: "Failed to cancel order: {cause}".
// `market_type` ("futures" or "spot", already checked) is this cancel's own; none is futures.
// The core trades futures only, so a spot cancel goes straight to the exchange.
runtime::Task<Result<nlohmann::json>> cancel_futures_order(CoreLink link, ExchangeAccess access,
                                                           std::string user_code, std::string symbol,
                                                           std::uint64_t order_id,
                                                           std::optional<std::string> market_type);

// The open orders as FuturesOrder records. Error: "Failed to get futures orders: {cause}".
runtime::Task<Result<nlohmann::json>> get_futures_orders(CoreLink link, ExchangeAccess access, std::string user_code,
                                                         std::optional<std::string> market_type,
                                                         std::optional<std::string> symbol);

struct OrderRef {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::string market_type = "futures";  // "futures" or "spot", already checked
};

// {"deletedCount", "total", "failures": [{"symbol", "orderId", "error"}]} in this order.
// Each item is cancelled on its own market, with one load of the user's keys.
runtime::Task<Result<nlohmann::ordered_json>> cancel_futures_orders_bulk(ExchangeAccess access, std::string user_code,
                                                                         std::vector<OrderRef> orders);

// Sends an event to the interface (the application's pages).
using EmitEvent = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// True for an exchange error that shows the key refused for this address.
bool is_ip_restriction_error(std::string_view error);

// The positions as FuturesSymbolPosition records. An IP restriction also sends
// "ip-restriction-detected" {error, timestamp}. Error: "Failed to get futures positions: {cause}".
runtime::Task<Result<nlohmann::json>> get_futures_positions(CoreLink link, ExchangeAccess access,
                                                            std::string user_code,
                                                            std::optional<std::string> market_type, EmitEvent emit);

// The last balance fetched from the exchange, per user code (trimmed, upper-cased) and
// market ("futures" or "spot"); an entry serves the same user and market for 3 s.
struct BalanceCacheEntry {
  std::int64_t fetched_at_ms = 0;
  records::FuturesAccountBalanceSummary summary;
};
struct BalanceSummaryCache {
  runtime::AsyncLocked<std::map<std::pair<std::string, std::string>, BalanceCacheEntry>> entries;
};
inline constexpr std::int64_t kBalanceCacheMs = 3000;
// The process's cache.
std::shared_ptr<BalanceSummaryCache> balance_summary_cache();

// One FuturesAccountBalanceSummary. Error: "Failed to get futures account balance summary: {cause}".
runtime::Task<Result<nlohmann::json>> get_futures_account_balance_summary(CoreLink link, ExchangeAccess access,
                                                                          std::string user_code,
                                                                          std::optional<std::string> market_type,
                                                                          std::shared_ptr<BalanceSummaryCache> cache);

}  // namespace quorvel::core_client
