#pragma once
// The route handlers of the core's local interface. Each takes the request (method, path with
// its query, the whole request text) and answers a status text and a JSON body, which the
// connection task frames. Handlers take the locks of CoreState one at a time, as their
// routes need them, and never hold one across an exchange request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "bin/core/core_state.hpp"
#include "bin/core/local_api/routes.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::local_api {

inline constexpr std::string_view kOk = "200 OK";
inline constexpr std::string_view kNoContent = "204 No Content";
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kUnauthorized = "401 Unauthorized";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kNotFound = "404 Not Found";
inline constexpr std::string_view kPayloadTooLarge = "413 Payload Too Large";
inline constexpr std::string_view kServerError = "500 Internal Server Error";
inline constexpr std::string_view kUnavailable = "503 Service Unavailable";

struct ApiAnswer {
  std::string status;
  std::string body;
};

ApiAnswer answer(std::string_view status, std::string body);
ApiAnswer error_answer(std::string_view status, std::string_view text);

inline constexpr std::int64_t kNeverFilled = std::numeric_limits<std::int64_t>::min();
// An empty list (or an empty wallet) the routes read from the exchange is the account's answer
// for this long: an account with nothing open is not read again at every poll of the desktop
// (its launcher asks for the status about once a second, and each read of all open orders
// costs 40 of the exchange's 2,400 a minute).
inline constexpr std::chrono::milliseconds kEmptyFillSpacing{10'000};

// What the handlers of one listener share.
struct ApiContext {
  std::shared_ptr<CoreState> state;
  // Where the detached jobs of the routes run.
  runtime::Executor executor;
  // The pause between the stop's reports to the cloud and the end of the process (the stop
  // itself ends the process through CoreState::process_end).
  std::chrono::milliseconds stop_delay{300};
  // At most one refresh of the open orders from the status route at a time.
  std::atomic<bool> open_orders_refresh_running{false};
  // When the routes last filled an empty slot from the exchange (open orders, positions,
  // balance), on the core's monotonic clock in milliseconds; kNeverFilled before the first.
  std::atomic<std::int64_t> orders_filled_at_ms{kNeverFilled};
  std::atomic<std::int64_t> positions_filled_at_ms{kNeverFilled};
  std::atomic<std::int64_t> balance_filled_at_ms{kNeverFilled};
  // The connection limits: each read, and the head and body of a request from its first byte.
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds request_deadline{5000};
};

// Runs the route's handler.
runtime::Task<ApiAnswer> route_request(std::shared_ptr<ApiContext> ctx, Route route, std::string method,
                                       std::string path, std::string request_text);

// ---- By group (read_routes.cpp, settings_routes.cpp, order_routes.cpp, command_routes.cpp).

runtime::Task<ApiAnswer> handle_desktop_heartbeat(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_status(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_opportunities(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_onchain(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_balance(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_positions(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_orders(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_uninstall_preflight(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_trade_guard(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_market_data(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_freshness(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_engine_stats(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_version_status(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_version_update_result(std::shared_ptr<ApiContext> ctx);

runtime::Task<ApiAnswer> handle_settings_get(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_settings_post(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_user_settings(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_assets_get(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_assets_post(std::shared_ptr<ApiContext> ctx, std::string request_text);

runtime::Task<ApiAnswer> handle_delete_order(std::shared_ptr<ApiContext> ctx, std::string path);
runtime::Task<ApiAnswer> handle_cancel_all_orders(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_panic_close(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_reconcile(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_missing_orders(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_executed_orders_get(std::shared_ptr<ApiContext> ctx);
runtime::Task<ApiAnswer> handle_executed_orders_post(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_refresh_executed_orders(std::shared_ptr<ApiContext> ctx, std::string path);

runtime::Task<ApiAnswer> handle_command(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_credentials(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_version_trigger(std::shared_ptr<ApiContext> ctx, std::string request_text);
runtime::Task<ApiAnswer> handle_shutdown(std::shared_ptr<ApiContext> ctx, std::string request_text);

// ---- Shared by the handlers (handlers.cpp).

// The paper account's own object; null when the core has none.
std::shared_ptr<paper_trading::PaperTradingEngine> paper_engine_of(const CoreState& state);
// The paper flag of the trading state, read under its lock.
runtime::Task<bool> read_paper_flag(std::shared_ptr<CoreState> state);
// The core user code, read under the trading state's lock.
runtime::Task<std::string> read_core_user(std::shared_ptr<CoreState> state);
// Records as JSON text in their declared key order.
std::string orders_text(const std::vector<records::FuturesOrder>& orders);
std::string positions_text(const std::vector<records::FuturesSymbolPosition>& positions);
// Starts a job detached on the context's executor.
void start_job(const ApiContext& ctx, runtime::Task<void> job, std::string name);
// One order update cycle of the engine; its error is dropped.
runtime::Task<void> run_engine_cycle_job(std::shared_ptr<CoreEngine> engine);

}  // namespace quorvel::core::local_api
