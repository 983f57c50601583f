#include "bin/core/local_api/handlers.hpp"

#include "bin/core/local_api/request.hpp"
#include "json/writer.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core::local_api {

ApiAnswer answer(std::string_view status, std::string body) {
  ApiAnswer out;
  out.status = std::string(status);
  out.body = std::move(body);
  return out;
}

ApiAnswer error_answer(std::string_view status, std::string_view text) { return answer(status, error_body(text)); }

runtime::Task<ApiAnswer> route_request(std::shared_ptr<ApiContext> ctx, Route route, std::string method,
                                       std::string path, std::string request_text) {
  (void)method;
  switch (route) {
    case Route::options: co_return answer(kNoContent, std::string());
    case Route::health: co_return answer(kOk, R"({"ok":true})");
    case Route::desktop_heartbeat: co_return co_await handle_desktop_heartbeat(ctx);
    case Route::status: co_return co_await handle_status(ctx);
    case Route::opportunities: co_return co_await handle_opportunities(ctx);
    case Route::onchain: co_return co_await handle_onchain(ctx);
    case Route::balance: co_return co_await handle_balance(ctx);
    case Route::positions: co_return co_await handle_positions(ctx);
    case Route::orders: co_return co_await handle_orders(ctx);
    case Route::uninstall_preflight: co_return co_await handle_uninstall_preflight(ctx);
    case Route::cancel_all_orders: co_return co_await handle_cancel_all_orders(ctx);
    case Route::trade_guard: co_return co_await handle_trade_guard(ctx);
    case Route::market_data: co_return co_await handle_market_data(ctx);
    case Route::refresh_executed_orders: co_return co_await handle_refresh_executed_orders(ctx, std::move(path));
    case Route::executed_orders_get: co_return co_await handle_executed_orders_get(ctx);
    case Route::executed_orders_post:
      co_return co_await handle_executed_orders_post(ctx, std::move(request_text));
    case Route::assets_get: co_return co_await handle_assets_get(ctx);
    case Route::assets_post: co_return co_await handle_assets_post(ctx, std::move(request_text));
    case Route::freshness: co_return co_await handle_freshness(ctx);
    case Route::settings_get: co_return co_await handle_settings_get(ctx);
    case Route::settings_post: co_return co_await handle_settings_post(ctx, std::move(request_text));
    case Route::user_settings: co_return co_await handle_user_settings(ctx);
    case Route::reconcile: co_return co_await handle_reconcile(ctx);
    case Route::missing_orders: co_return co_await handle_missing_orders(ctx, std::move(request_text));
    case Route::command: co_return co_await handle_command(ctx, std::move(request_text));
    case Route::panic_close: co_return co_await handle_panic_close(ctx, std::move(request_text));
    case Route::version_trigger: co_return co_await handle_version_trigger(ctx, std::move(request_text));
    case Route::credentials: co_return co_await handle_credentials(ctx, std::move(request_text));
    case Route::shutdown: co_return co_await handle_shutdown(ctx, std::move(request_text));
    case Route::version_status: co_return co_await handle_version_status(ctx);
    case Route::engine_stats: co_return co_await handle_engine_stats(ctx);
    case Route::version_update_result: co_return co_await handle_version_update_result(ctx);
    case Route::delete_order: co_return co_await handle_delete_order(ctx, std::move(path));
    case Route::not_found: break;
  }
  co_return error_answer(kNotFound, "Endpoint not found");
}

std::shared_ptr<paper_trading::PaperTradingEngine> paper_engine_of(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

runtime::Task<bool> read_paper_flag(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  co_return config->paper;
}

runtime::Task<std::string> read_core_user(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  co_return config->user_code;
}

std::string orders_text(const std::vector<records::FuturesOrder>& orders) {
  json::TextWriter out;
  out.begin_array();
  for (const auto& order : orders) records::serialize_futures_order(out, order);
  out.end_array();
  return out.take();
}

std::string positions_text(const std::vector<records::FuturesSymbolPosition>& positions) {
  json::TextWriter out;
  out.begin_array();
  for (const auto& position : positions) records::serialize_futures_symbol_position(out, position);
  out.end_array();
  return out.take();
}

void start_job(const ApiContext& ctx, runtime::Task<void> job, std::string name) {
  runtime::spawn(ctx.executor, std::move(job), std::move(name));
}

runtime::Task<void> run_engine_cycle_job(std::shared_ptr<CoreEngine> engine) {
  if (!engine) co_return;
  auto seam = engine->trading_engine_seam();
  if (!seam) co_return;
  auto result = co_await seam->run_order_update_cycle();
  (void)result;
}

}  // namespace quorvel::core::local_api
