#include "bin/desktop/commands/trading/order_change_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/market/precision.hpp"
#include "binance/orders/modify_order.hpp"
#include "binance/orders/panic_close.hpp"
#include "binance/transport/call_scope.hpp"
#include "credential_manager.hpp"
#include "records/futures_order.hpp"
#include "order_badges/client_order_id.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

// The dispatcher has checked each argument's kind; an absent optional one reads as none.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> optional_number(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// FRAME-PLACEHOLDER: the user's keys, until the trading frame's loader is merged.
runtime::Task<Result<binance::BinanceCredentials>> user_keys(CommandContext& ctx, const std::string& user_code,
                                                             bool for_user) {
  Result<std::optional<credential_manager::UserKeyPair>> loaded = fail("");
  {
    auto guard = co_await ctx.state->credentials_lock->lock();
    loaded = credential_manager::load_user_credentials(user_code);
  }
  if (!loaded) {
    const std::string cause = credential_manager::outermost_message(loaded.error());
    co_return fail(for_user ? "Failed to load credentials for user " + user_code + ": " + cause
                            : "Failed to load credentials: " + cause);
  }
  if (!*loaded)
    co_return fail(for_user ? "API credentials not found for user: " + user_code + ". Please set your API keys first."
                            : std::string("API credentials not found. Please set your API keys first."));
  binance::BinanceCredentials keys;
  keys.apiKey = (*loaded)->api_key;
  keys.secretKey = (*loaded)->secret_key;
  keys.apiSecret = (*loaded)->secret_key;
  keys.testnet = false;
  co_return keys;
}

// The new order's client order id: the one given when it holds more than white space (sent
// trimmed by the placement), else a manual order's own.
std::string replacement_client_order_id(const std::optional<std::string>& given, std::int64_t now_ms) {
  if (given && !symbol_utils::trim_unicode(*given).empty()) return *given;
  return order_badges::make_client_order_id("quor_man_", now_ms);
}

runtime::Task<Result<json>> modify_order(CommandContext& ctx, const json& args) {
  const std::string user_code = text_arg(args, "userCode");
  Result<binance::BinanceCredentials> keys = co_await user_keys(ctx, user_code, true);
  if (!keys) co_return keys.take_error();
  const binance::BinanceClient& shared = ctx.state->binance_client->client;
  // The replacement is a futures one whatever market the interface shows.
  binance::CallScope scope = binance::make_call_scope(std::move(*keys), "futures");
  binance::BinanceClient client = binance::scoped_client(shared, scope);

  const std::string client_order_id =
      replacement_client_order_id(optional_text(args, "newClientOrderId"), shared.clock().now_ms());
  const std::uint64_t order_id = args.at("orderId").get<std::uint64_t>();
  binance::ModifyOutcome outcome = co_await binance::modify_futures_order_outcome(
      client, text_arg(args, "symbol"), order_id, text_arg(args, "side"), args.at("price").get<double>(),
      args.at("quantity").get<double>(), optional_text(args, "positionSide"), client_order_id);
  if (!outcome.order) co_return fail("Failed to modify order: " + outcome.order.error());
  co_return records::futures_order_to_value(*outcome.order);
}

runtime::Task<Result<json>> panic_orders(CommandContext& ctx, const json& args) {
  Result<binance::BinanceCredentials> keys = co_await user_keys(ctx, text_arg(args, "userCode"), false);
  if (!keys) co_return keys.take_error();
  binance::CallScope scope = binance::make_call_scope(std::move(*keys), text_arg(args, "marketType"));
  binance::BinanceClient client = binance::scoped_client(ctx.state->binance_client->client, scope);
  Result<binance::PanicReport> report =
      co_await binance::panic_cancel_open_orders(client, optional_text(args, "side"), optional_text(args, "symbol"));
  if (!report) co_return report.take_error();
  co_return binance::panic_report_json(*report, "cancelled", true);
}

runtime::Task<Result<json>> panic_positions(CommandContext& ctx, const json& args) {
  Result<binance::BinanceCredentials> keys = co_await user_keys(ctx, text_arg(args, "userCode"), false);
  if (!keys) co_return keys.take_error();
  binance::CallScope scope = binance::make_call_scope(std::move(*keys), text_arg(args, "marketType"));
  binance::BinanceClient client = binance::scoped_client(ctx.state->binance_client->client, scope);
  Result<binance::PanicReport> report = co_await binance::panic_close_positions(
      client, optional_text(args, "side"), optional_text(args, "symbol"), optional_number(args, "qty"));
  if (!report) co_return report.take_error();
  co_return binance::panic_report_json(*report, "closed", false);
}

// The precision reads work on the shared client as it stands: its market, no keys needed.
binance::BinanceClient current_client(CommandContext& ctx) {
  const binance::BinanceClient& shared = ctx.state->binance_client->client;
  return binance::scoped_client(shared, binance::take_call_scope(shared));
}

runtime::Task<Result<json>> all_precisions(CommandContext& ctx, const json&) {
  binance::BinanceClient client = current_client(ctx);
  co_return co_await binance::get_all_asset_precisions(client);
}

runtime::Task<Result<json>> preload_precisions(CommandContext& ctx, const json& args) {
  std::vector<std::string> symbols = args.at("symbols").get<std::vector<std::string>>();
  binance::BinanceClient client = current_client(ctx);
  Result<std::size_t> loaded = co_await binance::preload_asset_precisions(client, std::move(symbols));
  if (!loaded) co_return loaded.take_error();
  co_return json(nullptr);
}

runtime::Task<Result<json>> asset_precision(CommandContext& ctx, const json& args) {
  binance::BinanceClient client = current_client(ctx);
  co_return co_await binance::get_asset_precision(client, text_arg(args, "symbol"));
}

}  // namespace

void register_trading_order_change_commands() {
  register_command("modify_futures_order", modify_order);
  register_command("panic_close_all_orders", panic_orders);
  register_command("panic_close_all_positions", panic_positions);
  register_command("get_all_asset_precisions", all_precisions);
  register_command("preload_asset_precisions", preload_precisions);
  register_command("get_asset_precision", asset_precision);
}

}  // namespace quorvel::desktop
