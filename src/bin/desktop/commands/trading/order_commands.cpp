#include "bin/desktop/commands/trading/order_commands.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "base/log.hpp"
#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/orders/modify_order.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/signing.hpp"
#include "json/reader.hpp"
#include "order_badges/client_order_id.hpp"
#include "records/futures_order.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop::trading {
namespace {

using nlohmann::json;

constexpr std::string_view kLimitPrefix = "Failed to create limit order: ";
constexpr std::string_view kSmartPrefix = "Failed to create smart limit order: ";
constexpr std::string_view kMarketPrefix = "Failed to create market order: ";

// The origin named in the volume ceiling's refusal.
constexpr std::string_view kCeilingOrigin = "Desktop Backend";

bool starts_with_close_prefix(const std::optional<std::string>& client_order_id) {
  return client_order_id && (client_order_id->rfind("C_", 0) == 0 || client_order_id->rfind("c_", 0) == 0);
}

std::string upper(const std::optional<std::string>& text) {
  return text ? symbol_utils::to_upper_unicode(*text) : std::string();
}

// ---- create_futures_limit_order -------------------------------------------------------------

runtime::Task<Result<json>> create_limit_order(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::optional<std::string> user_code = text_arg(args, "userCode");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  std::string side = text_arg(args, "side").value_or("");
  const double quantity = number_arg(args, "quantity").value_or(0);
  const double price = number_arg(args, "price").value_or(0);
  std::optional<std::string> position_side = text_arg(args, "positionSide");
  const std::optional<std::string> given_id = text_arg(args, "clientOrderId");

  // The order goes out under the symbol as received; one the exchange cannot name is
  // refused before anything is read or sent.
  Result<std::string> named = checked_symbol(symbol);
  if (!named) co_return command_failure(kLimitPrefix, named.error());

  if (std::optional<std::string> banned = co_await ban_guard(*state)) co_return Error(std::move(*banned));
  Result<records::BinanceCredentials> keys = co_await load_named_or_stored_keys(*state, user_code);
  if (!keys) co_return keys.take_error();

  // No market of its own: the one the shared client holds when the command starts.
  CommandClient call = shared_command_client(*state, std::move(*keys), std::nullopt);
  // The user's own order: a manual badge unless the interface names the id.
  std::optional<std::string> client_order_id = manual_client_order_id(given_id, call.client.clock().now_ms());
  Result<records::FuturesOrder> order = co_await binance::create_futures_limit_order_with_position_side(
      call.client, symbol, std::move(side), std::move(position_side), quantity, price, std::move(client_order_id));
  finish_command_client(*state, call);
  if (!order) forget_position_mode_after_refusal(*state, order.error());
  if (!order) co_return command_failure(kLimitPrefix, order.error());
  co_return records::futures_order_to_value(*order);
}

// ---- create_futures_limit_order_smart -------------------------------------------------------

runtime::Task<Result<json>> create_smart_limit_order(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  std::string direction = text_arg(args, "userDirection").value_or("");
  const double quantity = number_arg(args, "quantity").value_or(0);
  const double price = number_arg(args, "price").value_or(0);
  std::optional<std::string> market_type = text_arg(args, "marketType");
  std::optional<std::string> position_side = text_arg(args, "positionSide");
  std::optional<std::string> client_order_id = text_arg(args, "clientOrderId");
  const bool keep_quantity = bool_arg(args, "skipQuantityRecalc").value_or(false);
  std::optional<std::uint64_t> replaces;
  if (auto it = args.find("replacesOrderId"); it != args.end() && it->is_number_unsigned())
    replaces = it->get<std::uint64_t>();

  // A direction that names neither a buy nor a sell is no order: never guessed.
  const std::optional<bool> buy = trading_direction(direction);
  if (!buy) co_return command_failure(kSmartPrefix, invalid_direction_text(direction));
  direction = symbol_utils::trim_unicode(direction);

  // 1. The volume ceiling, before anything else.
  VolumeCeilingOrder ceiling;
  ceiling.symbol = symbol;
  ceiling.buy = *buy;
  ceiling.quantity = quantity;
  ceiling.price = price;
  ceiling.symbol_checked = bool_arg(args, "isSymbolChecked").value_or(false);
  ceiling.manual_source = bool_arg(args, "isManualSource").value_or(false);
  ceiling.position_side = position_side;
  ceiling.upper_volume_limit = number_arg(args, "upperVolumeLimit");
  ceiling.client_order_id = client_order_id;
  if (std::optional<std::string> refused = volume_ceiling_refusal(ceiling)) co_return Error(std::move(*refused));

  Result<std::string> normalized = checked_symbol(symbol);
  if (!normalized) co_return command_failure(kSmartPrefix, normalized.error());

  // 2-4. Ban, the user's keys, the call's client.
  if (std::optional<std::string> banned = co_await ban_guard(*state)) co_return Error(std::move(*banned));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::for_user);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::move(market_type));
  // An order entered by hand carries the manual badge unless the interface names the id.
  if (ceiling.manual_source) client_order_id = manual_client_order_id(client_order_id, call.client.clock().now_ms());

  // 5-11. Gate, number checks, the duplicate filter (a refused order leaves no record behind,
  // so a retry is sent), rounding, the minimum value (kept as asked for a replacement) and the
  // placement by direction.
  binance::CheckedLimitOptions checked;
  checked.keep_quantity = keep_quantity;
  Result<records::FuturesOrder> order =
      co_await binance::place_checked_limit_order(call.client, *normalized, std::move(direction), quantity, price,
                                                  std::move(position_side), std::move(client_order_id), checked);
  if (!order && replaces) {
    // The order this one was to replace: where it stands, in words.
    binance::OrderStanding original = co_await binance::read_order_standing(call.client, *normalized, *replaces);
    finish_command_client(*state, call);
    forget_position_mode_after_refusal(*state, order.error());
    co_return command_failure(kSmartPrefix, order.error() + ". " + binance::original_fate_text(*replaces, original));
  }
  finish_command_client(*state, call);
  if (!order) forget_position_mode_after_refusal(*state, order.error());
  if (!order) co_return command_failure(kSmartPrefix, order.error());
  co_return records::futures_order_to_value(*order);
}

// ---- create_futures_market_order ------------------------------------------------------------

runtime::Task<Result<json>> create_market_order(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  std::string side = text_arg(args, "side").value_or("");
  const double quantity = number_arg(args, "quantity").value_or(0);
  std::optional<std::string> position_side = text_arg(args, "positionSide");
  const bool reduce_only = bool_arg(args, "reduceOnly").value_or(false);

  Result<std::string> named = checked_symbol(symbol);
  if (!named) co_return command_failure(kMarketPrefix, named.error());
  if (!positive_finite(quantity)) {
    co_return command_failure(kMarketPrefix, "Geçersiz emir miktarı (Infinity/NaN veya <= 0): quantity=" +
                                                 binance::display_number(quantity));
  }

  if (std::optional<std::string> banned = co_await ban_guard(*state)) co_return Error(std::move(*banned));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::for_user);
  if (!keys) co_return keys.take_error();
  // Always futures; the shared client keeps "futures" afterwards.
  std::optional<std::string> futures = std::string("futures");
  CommandClient call = shared_command_client(*state, std::move(*keys), std::move(futures));

  // The user's own order, with the badge of what it does: a close badge for an order that
  // can only reduce a position, else the manual one.
  const std::int64_t now = call.client.clock().now_ms();
  std::optional<std::string> client_order_id = closes_position(side, position_side, reduce_only)
                                                   ? order_badges::make_client_order_id("quor_close_", now)
                                                   : manual_client_order_id(std::nullopt, now);
  Result<json> answer = co_await binance::create_futures_market_order(
      call.client, symbol, std::move(side), quantity, std::move(position_side), reduce_only,
      std::move(client_order_id));
  finish_command_client(*state, call);
  if (!answer) forget_position_mode_after_refusal(*state, answer.error());
  if (!answer) co_return command_failure(kMarketPrefix, answer.error());
  co_return std::move(*answer);
}

// ---- clock and market -----------------------------------------------------------------------

// An exchange error object ({"code": <number>, "msg": <text>}) in place of the time.
bool is_exchange_error(const json& body) {
  return body.is_object() && body.contains("code") && body["code"].is_number() && !body.contains("serverTime");
}

runtime::Task<Result<json>> get_server_time(CommandContext&, const json&) {
  Result<net::HttpClient> http = auth::create_http_client();
  if (!http) co_return http.take_error();
  net::HttpRequest request;
  request.method = "GET";
  request.url = binance::futures_base_url() + "/fapi/v1/time";
  Result<net::HttpResponse> response = co_await http->send(std::move(request));
  if (!response) co_return Error("Request error: " + response.error());
  json body = json::parse(response->body, nullptr, false);
  if (body.is_discarded()) co_return Error("JSON parse error: the answer is not JSON");
  // The exchange's refusal is an error, whatever its body reads as.
  if (!response->ok() || is_exchange_error(body))
    co_return Error("Server time request failed: " + auth::status_text(response->status) + " " + response->body);
  co_return body;
}

runtime::Task<Result<json>> get_binance_server_time(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  Result<std::int64_t> time = co_await binance::get_futures_server_time(state->binance_client->client);
  if (!time) co_return Error("Failed to get Binance server time: " + time.error());
  co_return json(*time);
}

runtime::Task<Result<json>> set_market_type(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  binance::set_client_market_type(state->binance_client->client, text_arg(args, "marketType").value_or(""));
  co_return json(nullptr);
}

}  // namespace

std::optional<bool> trading_direction(std::string_view direction) {
  const std::string word = symbol_utils::trim_unicode(direction);
  if (is_buy_direction(word)) return true;
  const std::string upper = symbol_utils::to_upper_unicode(word);
  if (upper == "SELL" || upper == "SATIŞ") return false;
  return std::nullopt;
}

std::string invalid_direction_text(std::string_view direction) {
  return "Invalid direction: " + quorvel::json::quote_for_error(direction) + " (expected buy or ALIŞ, SELL or SATIŞ)";
}

bool closes_position(std::string_view side, const std::optional<std::string>& position_side, bool reduce_only) {
  if (reduce_only) return true;
  if (!position_side) return false;
  const std::string upper_side = symbol_utils::to_upper_unicode(side);
  const std::string leg = symbol_utils::to_upper_unicode(*position_side);
  return (upper_side == "SELL" && leg == "LONG") || (upper_side == "BUY" && leg == "SHORT");
}

bool is_buy_direction(std::string_view direction) {
  if (security::ascii_iequals(direction, "buy")) return true;
  // "ALIŞ": three ASCII letters in any case, then "Ş" (U+015E) exactly.
  constexpr std::string_view kFinal = "\xC5\x9E";
  return direction.size() == 3 + kFinal.size() && security::ascii_iequals(direction.substr(0, 3), "ALI") &&
         direction.substr(3) == kFinal;
}

std::optional<std::string> volume_ceiling_refusal(const VolumeCeilingOrder& order) {
  if (order.symbol_checked || order.manual_source) return std::nullopt;
  const std::string side = upper(order.position_side);
  const bool closing = (order.buy && side == "SHORT") || (!order.buy && side == "LONG");
  if (closing || starts_with_close_prefix(order.client_order_id)) return std::nullopt;
  const double upper_limit = order.upper_volume_limit.value_or(order.buy ? 160.0 : 190.0);
  const double limit = upper_limit / 10.0;
  const double notional = order.quantity * order.price;
  // A value that is not a number never trips the ceiling (the number checks refuse it later).
  if (!(notional > limit + 0.1)) return std::nullopt;
  return fmt::format(
      "🚫 STRICT-BLOCK ({}): Yakın takip dışı asset ({}) otomatik limit emir hacmi ({:.2f} USDT), 1/10 üst "
      "sınırını ({:.2f} USDT) aşıyor.",
      kCeilingOrigin, order.symbol, notional, limit);
}

void register_trading_order_commands() {
  register_command("create_futures_limit_order", create_limit_order);
  register_command("create_futures_limit_order_smart", create_smart_limit_order);
  register_command("create_futures_market_order", create_market_order);
  register_command("get_server_time", get_server_time);
  register_command("get_binance_server_time", get_binance_server_time);
  register_command("set_market_type", set_market_type);
}

}  // namespace quorvel::desktop::trading
