#include "bin/desktop/commands/trading/order_change_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/market/precision.hpp"
#include "binance/orders/modify_order.hpp"
#include "binance/orders/panic_close.hpp"
#include "binance/transport/call_scope.hpp"
#include "records/futures_order.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop::trading {
namespace {

using nlohmann::json;

constexpr std::string_view kModifyPrefix = "Failed to modify order: ";

// ---- modify_futures_order -------------------------------------------------------------------

// No ban guard of its own: the exchange client's gate refuses while a ban lasts.
runtime::Task<Result<json>> modify_order(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::uint64_t order_id = args.at("orderId").get<std::uint64_t>();
  std::string side = text_arg(args, "side").value_or("");
  const double price = number_arg(args, "price").value_or(0);
  const double quantity = number_arg(args, "quantity").value_or(0);
  std::optional<std::string> position_side = text_arg(args, "positionSide");
  const std::optional<std::string> given_id = text_arg(args, "newClientOrderId");

  Result<std::string> named = checked_symbol(symbol);
  if (!named) co_return command_failure(kModifyPrefix, named.error());
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::for_user);
  if (!keys) co_return keys.take_error();

  // A futures replacement whatever market the interface shows.
  CommandClient call = shared_command_client(*state, std::move(*keys), std::string("futures"));
  std::string client_order_id = manual_client_order_id(given_id, call.client.clock().now_ms());
  binance::ModifyOutcome outcome =
      co_await binance::modify_futures_order_outcome(call.client, symbol, order_id, std::move(side), price, quantity,
                                                     std::move(position_side), std::move(client_order_id));
  finish_command_client(*state, call);
  if (!outcome.order) forget_position_mode_after_refusal(*state, outcome.order.error());
  if (!outcome.order) co_return command_failure(kModifyPrefix, outcome.order.error());
  co_return records::futures_order_to_value(*outcome.order);
}

// ---- panic_close_all_orders / panic_close_all_positions -------------------------------------

// The checked symbol argument; none when absent.
Result<std::optional<std::string>> optional_symbol(const json& args) {
  std::optional<std::string> symbol = text_arg(args, "symbol");
  if (!symbol) return std::optional<std::string>();
  Result<std::string> named = checked_symbol(*symbol);
  if (!named) return named.take_error();
  return symbol;
}

runtime::Task<Result<json>> panic_orders(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  std::string market_type = text_arg(args, "marketType").value_or("");
  std::optional<std::string> side = text_arg(args, "side");
  Result<std::optional<std::string>> symbol = optional_symbol(args);
  if (!symbol) co_return symbol.take_error();

  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::move(market_type));
  Result<binance::PanicReport> report =
      co_await binance::panic_cancel_open_orders(call.client, std::move(side), std::move(*symbol));
  finish_command_client(*state, call);
  if (!report) co_return report.take_error();
  co_return binance::panic_report_json(*report, "cancelled", true);
}

runtime::Task<Result<json>> panic_positions(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  std::string market_type = text_arg(args, "marketType").value_or("");
  std::optional<std::string> side = text_arg(args, "side");
  const std::optional<double> qty = number_arg(args, "qty");
  Result<std::optional<std::string>> symbol = optional_symbol(args);
  if (!symbol) co_return symbol.take_error();

  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::move(market_type));
  Result<binance::PanicReport> report =
      co_await binance::panic_close_positions(call.client, std::move(side), std::move(*symbol), qty);
  finish_command_client(*state, call);
  if (!report) co_return report.take_error();
  co_return binance::panic_report_json(*report, "closed", false);
}

// ---- precision commands ---------------------------------------------------------------------

// The precision reads take the shared client as it stands (its market and keys, none
// needed) and change nothing on it.
binance::BinanceClient current_client(const AppState& state) {
  const binance::BinanceClient& shared = state.binance_client->client;
  return binance::scoped_client(shared, binance::take_call_scope(shared));
}

runtime::Task<Result<json>> all_precisions(CommandContext& ctx, const json&) {
  binance::BinanceClient client = current_client(*ctx.state);
  co_return co_await binance::get_all_asset_precisions(client);
}

runtime::Task<Result<json>> preload_precisions(CommandContext& ctx, const json& args) {
  std::vector<std::string> symbols = args.at("symbols").get<std::vector<std::string>>();
  binance::BinanceClient client = current_client(*ctx.state);
  Result<std::size_t> loaded = co_await binance::preload_asset_precisions(client, std::move(symbols));
  if (!loaded) co_return loaded.take_error();
  co_return json(nullptr);
}

runtime::Task<Result<json>> asset_precision(CommandContext& ctx, const json& args) {
  std::string symbol = text_arg(args, "symbol").value_or("");
  binance::BinanceClient client = current_client(*ctx.state);
  co_return co_await binance::get_asset_precision(client, std::move(symbol));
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

}  // namespace quorvel::desktop::trading
