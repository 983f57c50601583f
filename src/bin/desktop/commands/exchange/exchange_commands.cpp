#include "bin/desktop/commands/exchange/exchange_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/transport/health_check.hpp"
#include "order_manager/ban_state.hpp"
#include "order_manager/request_queue.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

// The dispatcher has checked each argument's kind; an absent optional one is left out.
std::optional<std::int64_t> i64_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::uint32_t> u32_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::string exchange_text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

runtime::Task<Result<json>> queue_merged_trades(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  std::string symbol = exchange_text_arg(args, "symbol");
  std::optional<std::uint32_t> limit = u32_arg(args, "limit");
  Result<std::string> id = co_await order_manager::queue_merged_trades_request(
      state->order_manager, state->binance_client->client, std::move(symbol), limit);
  if (!id) co_return id.take_error();
  co_return json(std::move(*id));
}

runtime::Task<Result<json>> queue_stats(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  json stats = co_await order_manager::get_queue_stats(state->order_manager);
  co_return stats;
}

runtime::Task<Result<json>> start_queue(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  std::string answer = co_await order_manager::start_request_queue(state->order_manager, state->binance_client->client);
  co_return json(std::move(answer));
}

runtime::Task<Result<json>> set_backend_ban(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  std::optional<std::int64_t> until = i64_arg(args, "banUntil");
  co_await order_manager::set_backend_ban_until(state->order_manager, state->binance_client->client, until);
  co_return json(nullptr);
}

runtime::Task<Result<json>> sync_ban(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::int64_t until = i64_arg(args, "banUntil").value_or(0);
  co_await order_manager::sync_ban_from_binance(state->order_manager, until);
  co_return json(nullptr);
}

runtime::Task<Result<json>> health_check(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  Result<json> result = co_await binance::run_binance_health_check(state->binance_client->client);
  if (!result) co_return fail("Binance HTTP health check failed: " + result.error());
  co_return std::move(*result);
}

}  // namespace

void register_exchange_commands() {
  register_command("queue_merged_trades_request", queue_merged_trades);
  register_command("get_queue_stats", queue_stats);
  register_command("start_request_queue", start_queue);
  register_command("set_backend_ban_until", set_backend_ban);
  register_command("sync_ban_from_binance", sync_ban);
  register_command("binance_http_health_check", health_check);
}

std::function<void(const records::BinanceCredentials&)> exchange_credentials_sink(
    std::shared_ptr<DesktopExchangeClient> client) {
  return [client = std::move(client)](const records::BinanceCredentials& credentials) {
    binance::set_credentials(client->client, credentials);
  };
}

}  // namespace quorvel::desktop
