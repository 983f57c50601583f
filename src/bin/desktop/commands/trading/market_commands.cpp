#include "bin/desktop/commands/trading/market_commands.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/trade_export.hpp"
#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/klines.hpp"
#include "binance/market/tickers.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/streams/listen_keys.hpp"
#include "binance/streams/market_stream.hpp"
#include "order_manager/ban_state.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using TickerMap = std::map<std::string, records::TickerSnapshot>;

constexpr std::string_view kStandardKeysMissing = "API credentials not found. Please set your API keys first.";

const binance::BinanceClient& shared_client(const AppState& state) {
  return state.binance_client->client;
}

// A client of the call's own on the process-wide exchange state, with these keys (or none)
// and this market ("futures" when none).
binance::BinanceClient own_client(const AppState& state, std::optional<records::BinanceCredentials> credentials,
                                  std::optional<std::string> market_type) {
  return trading::new_command_client(state, std::move(credentials), std::move(market_type)).client;
}

json ticker_map_value(const TickerMap& tickers) {
  json out = json::object();
  for (const auto& [symbol, ticker] : tickers) out[symbol] = records::ticker_snapshot_to_value(ticker);
  return out;
}

// The user's keys with this command group's own text for a user without keys.
runtime::Task<Result<records::BinanceCredentials>> user_keys(const AppState& state, std::string user_code,
                                                             std::string not_found) {
  auto loading = trading::load_user_keys(state, user_code, trading::KeyWording::standard);
  Result<records::BinanceCredentials> keys = co_await std::move(loading);
  if (!keys && keys.error() == kStandardKeysMissing) co_return fail(std::move(not_found));
  co_return keys;
}

// ---- tickers ------------------------------------------------------------------------------

runtime::Task<Result<json>> get_all_binance_tickers(CommandContext& ctx, const json&) {
  auto reading = binance::get_all_tickers(shared_client(*ctx.state), binance::kDisplayTickerMaxAge);
  TickerMap tickers = co_await std::move(reading);
  co_return ticker_map_value(tickers);
}

runtime::Task<Result<json>> get_all_futures_tickers(CommandContext& ctx, const json&) {
  auto reading = binance::fetch_futures_tickers(shared_client(*ctx.state));
  Result<TickerMap> tickers = co_await std::move(reading);
  if (!tickers) co_return trading::command_failure("Failed to get futures tickers: ", tickers.error());
  co_return ticker_map_value(*tickers);
}

runtime::Task<Result<json>> one_ticker(binance::BinanceClient client, std::string symbol, std::string_view prefix) {
  auto reading = binance::get_ticker(client, std::move(symbol), binance::kDisplayTickerMaxAge);
  Result<records::TickerSnapshot> ticker = co_await std::move(reading);
  if (!ticker) co_return trading::command_failure(prefix, ticker.error());
  co_return records::ticker_snapshot_to_value(*ticker);
}

// The market-data commands with a client of their own copy the shared client's keys.
runtime::Task<Result<json>> get_binance_ticker(CommandContext& ctx, const json& args) {
  std::string symbol = text_arg(args, "symbol").value_or("");
  std::optional<std::string> market = text_arg(args, "marketType");
  // USDTTRY is asked on the spot market whatever the market type.
  if (symbol == "USDTTRY") market.reset();
  binance::BinanceClient client =
      own_client(*ctx.state, binance::get_credentials(shared_client(*ctx.state)), std::move(market));
  auto reading = one_ticker(std::move(client), std::move(symbol), "Failed to get ticker: ");
  co_return co_await std::move(reading);
}

runtime::Task<Result<json>> get_binance_futures_ticker(CommandContext& ctx, const json& args) {
  std::string symbol = text_arg(args, "symbol").value_or("");
  binance::BinanceClient client = own_client(*ctx.state, binance::get_credentials(shared_client(*ctx.state)),
                                             text_arg(args, "marketType"));
  auto reading = one_ticker(std::move(client), std::move(symbol), "Failed to get futures ticker: ");
  co_return co_await std::move(reading);
}

runtime::Task<Result<json>> get_futures_ticker(CommandContext& ctx, const json& args) {
  auto reading = one_ticker(shared_client(*ctx.state), text_arg(args, "symbol").value_or(""),
                            "Failed to get futures ticker: ");
  co_return co_await std::move(reading);
}

// ---- candles and symbols ------------------------------------------------------------------

runtime::Task<Result<json>> get_binance_klines(CommandContext& ctx, const json& args) {
  const auto limit = static_cast<std::uint32_t>(integer_arg(args, "limit").value_or(0));
  auto reading = binance::get_klines(shared_client(*ctx.state), text_arg(args, "symbol").value_or(""),
                                     text_arg(args, "interval").value_or(""), limit);
  Result<std::vector<records::Kline>> klines = co_await std::move(reading);
  if (!klines) co_return trading::command_failure("Failed to get klines: ", klines.error());
  co_return records::klines_to_value(*klines);
}

runtime::Task<Result<json>> get_exchange_symbols(CommandContext& ctx, const json& args) {
  binance::BinanceClient client = own_client(*ctx.state, std::nullopt, text_arg(args, "marketType").value_or(""));
  auto reading = binance::get_exchange_info(client);
  Result<json> document = co_await std::move(reading);
  if (!document) co_return document.take_error();
  co_return json(binance::trading_symbols(*document));
}

// ---- market stream ------------------------------------------------------------------------

runtime::Task<Result<json>> connect_binance_websocket(CommandContext& ctx, const json& args) {
  std::vector<std::string> symbols;
  if (auto it = args.find("symbols"); it != args.end() && it->is_array())
    for (const json& s : *it) symbols.push_back(s.get<std::string>());
  // The shared client carries the shell's handle since the program's set-up: the stream's
  // events go through it.
  auto connecting = binance::connect_market_websocket(shared_client(*ctx.state), nullptr, std::move(symbols),
                                                      text_arg(args, "interval"));
  Status connected = co_await std::move(connecting);
  if (!connected) co_return trading::command_failure("Failed to connect WebSocket: ", connected.error());
  co_return json("WebSocket connected successfully");
}

runtime::Task<Result<json>> disconnect_binance_websocket(CommandContext& ctx, const json&) {
  auto stopping = binance::disconnect_market_websocket(shared_client(*ctx.state));
  Status stopped = co_await std::move(stopping);
  if (!stopped) co_return trading::command_failure("Failed to disconnect WebSocket: ", stopped.error());
  co_return json("WebSocket disconnected successfully");
}

// ---- listen keys --------------------------------------------------------------------------

// The frame's opening of the three commands: the ban guard (create and renew), the user's
// keys, and a futures client of the call's own.
runtime::Task<Result<binance::BinanceClient>> listen_key_client(const AppState& state, const json& args,
                                                                bool ban_guard) {
  if (ban_guard) {
    auto guarding = trading::ban_guard(state);
    std::optional<std::string> refusal = co_await std::move(guarding);
    if (refusal) co_return fail(std::move(*refusal));
  }
  auto loading = user_keys(state, text_arg(args, "userCode").value_or(""), "API credentials not set");
  Result<records::BinanceCredentials> keys = co_await std::move(loading);
  if (!keys) co_return keys.take_error();
  binance::BinanceClient client = own_client(state, std::move(*keys), std::string("futures"));
  // A key asked for by hand is the interface's own business: the client's creation and
  // refusal events, meant for the account stream's keys, are not sent for it.
  client->app_handle.set(nullptr);
  co_return client;
}

runtime::Task<Result<json>> create_binance_listen_key(CommandContext& ctx, const json& args) {
  auto opening = listen_key_client(*ctx.state, args, true);
  Result<binance::BinanceClient> client = co_await std::move(opening);
  if (!client) co_return client.take_error();
  auto creating = binance::create_listen_key(*client);
  Result<std::string> key = co_await std::move(creating);
  if (!key) co_return trading::command_failure("Failed to create listen key: ", key.error());
  co_return json(std::move(*key));
}

runtime::Task<Result<json>> keepalive_binance_listen_key(CommandContext& ctx, const json& args) {
  auto opening = listen_key_client(*ctx.state, args, true);
  Result<binance::BinanceClient> client = co_await std::move(opening);
  if (!client) co_return client.take_error();
  auto renewing = binance::renew_listen_key(*client, text_arg(args, "listenKey").value_or(""));
  Status renewed = co_await std::move(renewing);
  if (!renewed) co_return trading::command_failure("Failed to keep alive listen key: ", renewed.error());
  co_return json(nullptr);
}

runtime::Task<Result<json>> close_binance_listen_key(CommandContext& ctx, const json& args) {
  auto opening = listen_key_client(*ctx.state, args, false);
  Result<binance::BinanceClient> client = co_await std::move(opening);
  if (!client) co_return client.take_error();
  auto closing = binance::close_listen_key(*client, text_arg(args, "listenKey").value_or(""));
  Status closed = co_await std::move(closing);
  if (!closed) co_return trading::command_failure("Failed to close listen key: ", closed.error());
  co_return json(nullptr);
}

// ---- account stream -----------------------------------------------------------------------

std::int64_t unix_seconds(const binance::BinanceClient& client) {
  return client.clock().now_ms() / 1000;
}

// What connect_account_websocket starts: the user's keys on the shared client, then its
// account stream (which stops the one running, with that one's keep-alive).
runtime::Task<void> start_account_stream_task(std::shared_ptr<AppState> state, records::BinanceCredentials keys) {
  const binance::BinanceClient client = shared_client(*state);
  binance::set_credentials(client, std::move(keys));
  binance::OrderManagerPtr ban_view;
  {
    auto manager = co_await state->order_manager->lock();
    ban_view = order_manager::ban_view(*manager);
  }
  auto starting = binance::start_account_stream(client, std::move(ban_view));
  Status started = co_await std::move(starting);
  if (started) {
    log::info(trading::kLogTarget, "✅ Account WebSocket bağlantısı başarıyla kuruldu");
    co_return;
  }
  log::error(trading::kLogTarget, "❌ Account WebSocket bağlantısı hatası: {}", started.error());
  const binance::EventEmitters emitters = binance::get_event_emitters(client);
  json error = json::object();
  error["error"] = started.error();
  error["errorType"] = "connection_failed";
  error["timestamp"] = unix_seconds(client);
  binance::emit(emitters, "account-ws-error", error);
  json disconnected = json::object();
  disconnected["error"] = started.error();
  disconnected["reason"] = "connection_error";
  binance::emit(emitters, "account-ws-disconnected", disconnected);
}

runtime::Task<Result<json>> connect_account_websocket(CommandContext& ctx, const json& args) {
  auto loading = user_keys(*ctx.state, text_arg(args, "userCode").value_or(""), "API key bilgisi yok");
  Result<records::BinanceCredentials> keys = co_await std::move(loading);
  if (!keys) co_return keys.take_error();
  // Answered at once: whether the stream came up is told by its events.
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, start_account_stream_task(ctx.state, std::move(*keys)), "account stream start");
  co_return json(nullptr);
}

runtime::Task<Result<json>> stop_account_websocket(CommandContext& ctx, const json&) {
  const binance::BinanceClient client = shared_client(*ctx.state);
  // The stream and its keep-alive end first, so no new key is stored behind the close.
  auto stopping = binance::stop_account_stream_taking_key(client);
  std::optional<std::string> key = co_await std::move(stopping);
  if (key) {
    // The stream's key is a futures key (the spot stream has none): closed in that form,
    // whatever market the shared client holds now, with the keys it holds now.
    binance::BinanceClient closer = own_client(*ctx.state, binance::get_credentials(client), std::string("futures"));
    auto closing = binance::close_listen_key(closer, std::move(*key));
    Status closed = co_await std::move(closing);
    if (!closed) log::error(binance::kLogTarget, "Failed to close listen key: {}", closed.error());
  }
  ctx.app.emit_event("stop-account-websocket", json::object());
  co_return json(nullptr);
}

// ---- trade export -------------------------------------------------------------------------

runtime::Task<Result<std::vector<records::UserTrade>>> fetch_selection_trades(binance::BinanceClient client,
                                                                              trade_export::PreparedSelection selection) {
  binance::set_client_market_type(client, selection.market_key);
  // Every trade of the 28 days or a failure: a sheet is never made of part of a history.
  auto walking = binance::fetch_whole_user_trade_history(client, selection.symbol);
  co_return co_await std::move(walking);
}

runtime::Task<Result<json>> export_trades_to_xlsx(CommandContext& ctx, const json& args) {
  std::vector<trade_export::PreparedSelection> selections;
  const json empty = json::array();
  auto it = args.find("selections");
  const json& given = it != args.end() && it->is_array() ? *it : empty;
  if (given.empty()) co_return fail("No selections provided");
  // Every symbol is checked before anything is fetched or written.
  for (const json& s : given) {
    trade_export::Selection selection{s.value("marketType", ""), s.value("symbol", "")};
    Result<trade_export::PreparedSelection> prepared = trade_export::prepare_selection(selection);
    if (!prepared) co_return prepared.take_error();
    selections.push_back(std::move(*prepared));
  }

  auto guarding = trading::ban_guard(*ctx.state);
  std::optional<std::string> refusal = co_await std::move(guarding);
  if (refusal) co_return fail(std::move(*refusal));
  const std::string user_code = text_arg(args, "userCode").value_or("");
  auto loading = trading::load_user_keys(*ctx.state, user_code, trading::KeyWording::standard);
  Result<records::BinanceCredentials> keys = co_await std::move(loading);
  if (!keys) co_return keys.take_error();

  // The command's own client: its market is set per selection, touching no other command.
  binance::BinanceClient client = own_client(*ctx.state, std::move(*keys), std::nullopt);
  trade_export::TradeFetch fetch = [client](const trade_export::PreparedSelection& selection) {
    return fetch_selection_trades(client, selection);
  };
  auto exporting = trade_export::export_selections(std::move(selections), text_arg(args, "outputPath").value_or(""),
                                                   std::move(fetch));
  Result<std::string> answer = co_await std::move(exporting);
  if (!answer) co_return answer.take_error();
  co_return json(std::move(*answer));
}

}  // namespace

void register_trading_market_commands() {
  register_command("get_all_binance_tickers", get_all_binance_tickers);
  register_command("get_all_futures_tickers", get_all_futures_tickers);
  register_command("get_binance_ticker", get_binance_ticker);
  register_command("get_binance_futures_ticker", get_binance_futures_ticker);
  register_command("get_futures_ticker", get_futures_ticker);
  register_command("get_binance_klines", get_binance_klines);
  register_command("get_exchange_symbols", get_exchange_symbols);
  register_command("connect_binance_websocket", connect_binance_websocket);
  register_command("disconnect_binance_websocket", disconnect_binance_websocket);
  register_command("create_binance_listen_key", create_binance_listen_key);
  register_command("keepalive_binance_listen_key", keepalive_binance_listen_key);
  register_command("close_binance_listen_key", close_binance_listen_key);
  register_command("connect_account_websocket", connect_account_websocket);
  register_command("stop_account_websocket", stop_account_websocket);
  register_command("export_trades_to_xlsx", export_trades_to_xlsx);
}

}  // namespace quorvel::desktop
