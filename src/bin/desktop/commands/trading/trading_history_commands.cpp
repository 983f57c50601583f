#include "bin/desktop/commands/trading/trading_history_commands.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/order_history.hpp"
#include "binance/account/order_status.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/account/traded_symbols.hpp"
#include "binance/transport/rate_gate.hpp"
#include "credential_manager.hpp"
#include "order_manager/ban_state.hpp"
#include "order_manager/request_queue.hpp"
#include "records/command_records.hpp"
#include "records/futures_order.hpp"
#include "records/trade.hpp"
#include "runtime/async_mutex.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop::trading {
namespace {

using nlohmann::json;
using records::FuturesOrder;
using records::MergedTrade;

constexpr std::uint32_t kStatsLimitCap = 5000;

// ---- arguments (kinds already checked by the dispatcher) ------------------------------------

// A non-negative integer, however the JSON number was stored.
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> u64_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return unsigned_value(*it);
}

std::optional<std::uint32_t> u32_arg(const json& args, const char* key) {
  std::optional<std::uint64_t> v = u64_arg(args, key);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::vector<std::string>> text_list_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::map<std::string, std::uint64_t>> id_map_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  for (auto member = it->begin(); member != it->end(); ++member)
    if (std::optional<std::uint64_t> v = unsigned_value(member.value())) out.emplace(member.key(), *v);
  return out;
}

// A walk's failure as the interface shows it: a failed send names only itself (its transport
// cause is in the log), every other message stays whole.
std::string outermost(const std::string& error) {
  for (std::string_view context : {"Failed to send request (retry)", "Failed to send request"}) {
    const std::string prefix = std::string(context) + ": ";
    if (error.rfind(prefix, 0) == 0) return std::string(context);
  }
  return error;
}

json orders_value(const std::vector<FuturesOrder>& orders) { return records::futures_orders_to_value(orders); }

json trades_value(const std::vector<records::UserTrade>& trades) {
  json out = json::array();
  for (const auto& t : trades) out.push_back(records::user_trade_to_value(t));
  return out;
}

// The symbol a command sends for a market: spot symbols trimmed only, every other market's
// brought to the USDT futures form (blank stays blank).
std::string prepared_symbol(const std::string& symbol, bool spot_as_given) {
  if (spot_as_given) return std::string(security::trim(symbol));
  return symbol_utils::normalize_symbol(symbol);
}

// ---- filled-order history -------------------------------------------------------------------

runtime::Task<Result<json>> get_futures_order_history(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::optional<std::string> user_code = text_arg(args, "userCode");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::optional<std::uint32_t> limit = u32_arg(args, "limit");
  Result<std::optional<std::string>> market_type = market_type_arg(args);
  if (!market_type) co_return market_type.take_error();

  // A named user's own keys or a clear refusal, never the shared file in their place; the
  // shared file only when no user is named.
  Result<records::BinanceCredentials> keys = co_await load_named_or_stored_keys(*state, user_code);
  if (!keys) co_return keys.take_error();
  const bool spot = *market_type == "spot";
  CommandClient call = shared_keys_command_client(*state, std::move(*keys), std::move(*market_type));
  const std::string requested = prepared_symbol(symbol, spot);
  Result<std::vector<FuturesOrder>> orders =
      co_await binance::get_futures_order_history(call.client, call.scope, requested, limit);
  finish_command_client(*state, call);
  if (!orders) co_return command_failure("Failed to get order history: ", orders.error());
  co_return orders_value(*orders);
}

runtime::Task<Result<json>> get_filled_order_history(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::optional<std::uint32_t> limit = u32_arg(args, "limit");
  const std::optional<std::string> market_type = text_arg(args, "marketType");

  if (std::optional<std::string> refused = co_await ban_guard(*state)) co_return fail(std::move(*refused));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = new_command_client(*state, std::move(*keys), market_type);
  const std::string requested = prepared_symbol(symbol, market_type && *market_type == "spot");
  Result<std::vector<FuturesOrder>> orders =
      co_await binance::get_futures_order_history(call.client, call.scope, requested, limit);
  if (!orders) co_return command_failure("Failed to get filled order history: ", orders.error());
  co_return orders_value(*orders);
}

// ---- orders since a start time --------------------------------------------------------------

runtime::Task<Result<json>> get_futures_all_orders_with_start_time(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  binance::OrdersSince since;
  since.start_time = u64_arg(args, "startTime");
  since.symbols = text_list_arg(args, "symbols");
  since.asset_start_times = id_map_arg(args, "assetStartTimes");
  since.asset_order_ids = id_map_arg(args, "assetOrderIds");

  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::for_user);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::nullopt);
  Result<std::vector<FuturesOrder>> orders = co_await binance::get_orders_since(call.client, std::move(since));
  finish_command_client(*state, call);
  if (!orders) co_return command_failure("Failed to get all orders: ", orders.error());
  co_return orders_value(*orders);
}

// ---- single order ---------------------------------------------------------------------------

runtime::Task<Result<json>> get_futures_order(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::uint64_t order_id = u64_arg(args, "orderId").value_or(0);
  Result<std::optional<std::string>> market_type = market_type_arg(args);
  if (!market_type) co_return market_type.take_error();

  // The credential lock is kept until the answer: every request below has a time limit of
  // its own, so other commands wait at most that long.
  runtime::AsyncMutex::Guard keys_lock = co_await state->credentials_lock->lock();
  Result<std::optional<credential_manager::UserKeyPair>> loaded = credential_manager::load_user_credentials(user_code);
  if (!loaded) co_return fail("Failed to load credentials: " + loaded.error());
  if (!*loaded) co_return fail("No credentials found");
  records::BinanceCredentials keys = user_file_credentials((*loaded)->api_key, (*loaded)->secret_key);
  CommandClient call = shared_keys_command_client(*state, std::move(keys), std::move(*market_type));
  Result<FuturesOrder> order = co_await binance::get_futures_order(call.client, symbol, order_id);
  finish_command_client(*state, call);
  if (!order) co_return command_failure("Failed to get order: ", order.error());
  co_return records::futures_order_to_value(*order);
}

// ---- trades ---------------------------------------------------------------------------------

runtime::Task<Result<json>> get_user_trades(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::optional<std::uint32_t> limit = u32_arg(args, "limit");

  Result<records::BinanceCredentials> keys = co_await load_stored_keys(*state);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::nullopt);
  Result<std::vector<records::UserTrade>> trades = co_await binance::fetch_user_trade_list(call.client, symbol, limit);
  finish_command_client(*state, call);
  if (!trades) co_return command_failure("Failed to get user trades: ", trades.error());
  co_return trades_value(*trades);
}

// The merged list's own ban texts: the guard's with the no-entry sign, then the cooldown.
runtime::Task<std::optional<std::string>> merged_trades_ban_guard(const AppState& state) {
  auto manager = co_await state.order_manager->lock();
  if (std::optional<std::int64_t> left = order_manager::get_ban_remaining_ms(*manager); left && *left > 0)
    co_return "🚫 " + ban_refusal_text(*left);
  const std::int64_t now = manager->clock->now_ms();
  const std::optional<std::int64_t> cooldown = manager->post_ban_cooldown_until->get();
  if (cooldown && *cooldown > now)
    co_return "⏳ Post-ban cooldown aktif. " + std::to_string((*cooldown - now) / 1000) +
        " saniye sonra tekrar deneyin.";
  co_return std::nullopt;
}

runtime::Task<Result<json>> get_merged_user_trades(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::optional<std::uint32_t> limit = u32_arg(args, "limit");
  const std::optional<std::string> market_type = text_arg(args, "marketType");
  const bool deep = bool_arg(args, "deep").value_or(false);

  if (std::optional<std::string> refused = co_await merged_trades_ban_guard(*state)) co_return fail(std::move(*refused));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), market_type);
  const bool spot = market_type && *market_type == "spot";
  const std::string requested =
      spot ? symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(symbol)) : symbol_utils::normalize_symbol(symbol);
  Result<std::vector<MergedTrade>> merged = co_await binance::fetch_merged_user_trades(
      call.client, requested, limit, deep, binance::FailedPage::fail_walk);
  finish_command_client(*state, call);
  if (!merged) co_return command_failure("Failed to get merged trades: ", outermost(merged.error()));
  co_return records::merged_trades_to_value(*merged);
}

runtime::Task<Result<json>> get_user_trades_all_from_id(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string market_type = text_arg(args, "marketType").value_or("");
  const std::string symbol = text_arg(args, "symbol").value_or("");
  const std::optional<std::uint64_t> start_from_id = u64_arg(args, "startFromId");
  const bool deep = bool_arg(args, "deep").value_or(false);

  if (std::optional<std::string> refused = co_await ban_guard(*state)) co_return fail(std::move(*refused));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = new_command_client(*state, std::move(*keys), market_type);
  const std::optional<std::uint32_t> page_limit = binance::kMaxTradePageSize;
  const std::optional<std::uint32_t> no_page_cap;
  Result<std::vector<records::UserTrade>> trades = co_await binance::fetch_all_user_trades_from_id(
      call.client, symbol, start_from_id, page_limit, no_page_cap, deep, binance::FailedPage::fail_walk);
  if (!trades) co_return command_failure("Failed to get user trades: ", outermost(trades.error()));
  co_return trades_value(*trades);
}

// ---- filled-order statistics ----------------------------------------------------------------

// BULK_STATS_LOCK: one bulk statistics command at a time, process-wide. It is held across
// the walks, each of whose requests has a time limit.
runtime::AsyncMutex& bulk_stats_lock() {
  static runtime::AsyncMutex* lock = new runtime::AsyncMutex();
  return *lock;
}

struct BulkOpening {
  std::optional<CommandClient> call;  // none: answer the empty object
  std::vector<std::string> symbols;
  std::uint32_t limit = kStatsLimitCap;
};

runtime::Task<Result<BulkOpening>> open_bulk(const AppState& state, const json& args) {
  BulkOpening out;
  out.symbols = text_list_arg(args, "symbols").value_or(std::vector<std::string>{});
  if (std::optional<std::uint32_t> limit = u32_arg(args, "limit"))
    out.limit = std::clamp<std::uint32_t>(*limit, 1, kStatsLimitCap);
  if (std::optional<std::string> refused = co_await ban_guard(state)) co_return fail(std::move(*refused));
  if (out.symbols.empty()) co_return out;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  Result<records::BinanceCredentials> keys = co_await load_user_keys(state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  out.call = new_command_client(state, std::move(*keys), text_arg(args, "marketType"));
  co_return out;
}

runtime::Task<bool> order_manager_reports_ban(const AppState& state) {
  auto manager = co_await state.order_manager->lock();
  co_return order_manager::is_ban_active(*manager);
}

runtime::Task<Result<json>> get_filled_order_stats_bulk(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  runtime::AsyncMutex::Guard bulk = co_await bulk_stats_lock().lock();
  Result<BulkOpening> opening = co_await open_bulk(*state, args);
  if (!opening) co_return opening.take_error();
  if (!opening->call) co_return json::object();
  const binance::BinanceClient& client = opening->call->client;

  std::map<std::string, records::FilledOrderStats> stats;
  const std::vector<std::string>& symbols = opening->symbols;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (client.shared().global_ban_active.load())
      co_return fail("Loop ortasında global ban tespit edildi, işlem durduruldu.");
    if (co_await order_manager_reports_ban(*state)) co_return fail("Loop ortasında ban tespit edildi, işlem durduruldu.");
    const std::optional<std::uint32_t> limit = opening->limit;
    Result<std::vector<MergedTrade>> merged =
        co_await binance::fetch_merged_user_trades(client, symbols[i], limit, false, binance::FailedPage::fail_walk);
    // Never statistics of half a history: the command fails with the walk's error.
    if (!merged) co_return command_failure("Failed to get filled order stats for " + symbols[i] + ": ", outermost(merged.error()));
    stats[symbols[i]] = records::compute_filled_order_stats(*merged);
    if (i + 1 < symbols.size())
      co_await client.clock().sleep_for(bulk_stats_pause(binance::get_current_weight(client), BulkPause::after_symbol));
  }
  co_return json::parse(records::serialize_filled_order_stats_by_symbol(stats));
}

runtime::Task<Result<json>> get_filled_orders_and_stats_bulk(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  runtime::AsyncMutex::Guard bulk = co_await bulk_stats_lock().lock();
  Result<BulkOpening> opening = co_await open_bulk(*state, args);
  if (!opening) co_return opening.take_error();
  if (!opening->call) co_return json::object();
  const binance::BinanceClient& client = opening->call->client;

  std::map<std::string, records::FilledOrdersAndStats> entries;
  const std::vector<std::string>& symbols = opening->symbols;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (co_await order_manager_reports_ban(*state)) {
      log::warn(kLogTarget, "🚫 Ban aktif (bulk loop), işlem durduruldu: {}", log::escape_for_log(symbols[i]));
      break;
    }
    if (i > 0)
      co_await client.clock().sleep_for(bulk_stats_pause(binance::get_current_weight(client), BulkPause::before_symbol));
    const std::optional<std::uint32_t> limit = opening->limit;
    Result<std::vector<MergedTrade>> merged =
        co_await binance::fetch_merged_user_trades(client, symbols[i], limit, false, binance::FailedPage::fail_walk);
    if (!merged)
      co_return command_failure("Failed to get filled orders and stats for " + symbols[i] + ": ",
                                outermost(merged.error()));
    records::FilledOrdersAndStats entry;
    entry.stats = records::compute_filled_order_stats(*merged);
    entry.orders = std::move(*merged);
    if (entry.orders.size() > opening->limit) entry.orders.resize(opening->limit);
    entries[symbols[i]] = std::move(entry);
  }
  co_return json::parse(records::serialize_filled_orders_and_stats_by_symbol(entries));
}

// ---- traded symbols -------------------------------------------------------------------------

runtime::Task<Result<json>> discover_traded_symbols(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  if (std::optional<std::string> refused = co_await ban_guard(*state)) co_return fail(std::move(*refused));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) {
    // This command's own wording for keys that are not there.
    if (keys.error() == "API credentials not found. Please set your API keys first.")
      co_return fail("API credentials not found.");
    co_return keys.take_error();
  }
  const std::optional<std::string> futures = std::string("futures");
  CommandClient call = new_command_client(*state, std::move(*keys), futures);
  Result<records::TradedSymbolsByMarket> found = co_await binance::discover_traded_symbols(call.client);
  if (!found) co_return command_failure("Failed to discover traded symbols: ", found.error());
  Result<std::string> text = records::serialize_traded_symbols_by_market(std::move(*found));
  if (!text) co_return text.take_error();
  co_return json::parse(*text);
}

runtime::Task<Result<json>> get_traded_symbols(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const std::string market_key =
      security::ascii_lower(symbol_utils::trim_unicode(text_arg(args, "marketType").value_or("")));
  binance::TradedSymbolsQuery query;
  query.quote_suffix =
      symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(text_arg(args, "quoteSuffix").value_or("")));
  query.symbol_contains =
      symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(text_arg(args, "symbolContains").value_or("")));
  query.skip_symbols = text_list_arg(args, "skipSymbols").value_or(std::vector<std::string>{});

  if (std::optional<std::string> refused = co_await ban_guard(*state)) co_return fail(std::move(*refused));
  Result<records::BinanceCredentials> keys = co_await load_user_keys(*state, user_code, KeyWording::standard);
  if (!keys) co_return keys.take_error();
  CommandClient call = new_command_client(*state, std::move(*keys), market_key);
  Result<std::vector<std::string>> traded = co_await binance::find_traded_symbols(call.client, std::move(query));
  if (!traded) co_return traded.take_error();
  co_return json(*traded);
}

}  // namespace

std::chrono::milliseconds bulk_stats_pause(std::uint64_t weight, BulkPause when) {
  using std::chrono::milliseconds;
  const bool after = when == BulkPause::after_symbol;
  if (weight <= 1800) return milliseconds(after ? 250 : 300);
  if (weight <= 2100) return milliseconds(after ? 600 : 750);
  return milliseconds(after ? 1200 : 1500);
}

void register_trading_history_commands() {
  register_command("get_futures_order_history", get_futures_order_history);
  register_command("get_filled_order_history", get_filled_order_history);
  register_command("get_futures_all_orders_with_start_time", get_futures_all_orders_with_start_time);
  register_command("get_futures_order", get_futures_order);
  register_command("get_user_trades", get_user_trades);
  register_command("get_merged_user_trades", get_merged_user_trades);
  register_command("get_user_trades_all_from_id", get_user_trades_all_from_id);
  register_command("get_filled_order_stats_bulk", get_filled_order_stats_bulk);
  register_command("get_filled_orders_and_stats_bulk", get_filled_orders_and_stats_bulk);
  register_command("discover_traded_symbols", discover_traded_symbols);
  register_command("get_traded_symbols", get_traded_symbols);
}

}  // namespace quorvel::desktop::trading
