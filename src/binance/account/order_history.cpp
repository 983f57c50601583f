#include "binance/account/order_history.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using records::FuturesOrder;

constexpr std::string_view kHistorySendError = "Failed to send request";
constexpr std::string_view kAllOrdersSendError = "Failed to send allOrders request";

std::optional<std::string> text_member(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A non-negative integer number (never a fraction or a negative one).
std::optional<std::uint64_t> unsigned_member(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// orderId: a non-negative integer, or decimal digits with an optional leading "+".
std::optional<std::uint64_t> order_id_member(const json& element) {
  if (auto number = unsigned_member(element, "orderId")) return number;
  std::optional<std::string> text = text_member(element, "orderId");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_filled(const json& element) {
  std::optional<std::string> status = text_member(element, "status");
  return status && (*status == "FILLED" || *status == "PARTIALLY_FILLED");
}

// What a failed send says to the caller: the bare text (the transport's cause goes to the log).
Error send_failure(const std::string& error, std::string_view context = kHistorySendError,
                   std::string_view caller = "get_futures_order_history") {
  const std::string prefix = std::string(context) + ": ";
  if (error.rfind(prefix, 0) == 0) {
    log::warn(kLogTarget, "⚠️ {} send failed: {}", caller, log::escape_for_log(error.substr(prefix.size())));
    return fail(std::string(context));
  }
  return fail(error);
}

}  // namespace

Result<FuturesOrder> read_order_history_element(const json& element, const std::string& requested_symbol) {
  if (!element.is_object()) return fail("order element is not an object");
  std::optional<std::uint64_t> order_id = order_id_member(element);
  if (!order_id || *order_id == 0) return fail("orderId missing, not a non-negative integer, or 0");
  FuturesOrder order;
  order.orderId = *order_id;
  order.clientOrderId = text_member(element, "clientOrderId");
  order.symbol = text_member(element, "symbol").value_or(requested_symbol);
  order.side = text_member(element, "side").value_or("");
  order.origQty = text_member(element, "origQty").value_or("0");
  order.price = text_member(element, "price").value_or("0");
  order.time = unsigned_member(element, "time").value_or(0);
  order.status = text_member(element, "status").value_or("");
  order.type = text_member(element, "type").value_or("");
  order.executedQty = text_member(element, "executedQty");
  order.avgPrice = text_member(element, "avgPrice");
  order.cumQuote = text_member(element, "cumQuote");
  order.reduceOnly = bool_member(element, "reduceOnly");
  order.closePosition = bool_member(element, "closePosition");
  order.positionSide = text_member(element, "positionSide");
  return order;
}

runtime::Task<Result<std::vector<FuturesOrder>>> get_futures_order_history(const BinanceClient& client,
                                                                          const CallScope& scope, std::string symbol,
                                                                          std::optional<std::uint32_t> limit) {
  const std::string_view trimmed = security::trim(symbol);
  const std::string requested = trimmed.empty() ? std::string() : symbol_utils::normalize_symbol(trimmed);
  log::info(kLogTarget, "🔍 get_futures_order_history called for symbol: {}, limit: {}", log::escape_for_log(requested),
            limit ? std::to_string(*limit) : std::string("None"));
  // The exchange lists orders per symbol: nothing is sent for a symbol it would refuse.
  if (!is_exchange_symbol(requested)) co_return fail(invalid_symbol_text(symbol));

  BinanceClient call = scoped_client(client, scope);
  Status admitted = co_await wait_for_rate_limit(call);
  if (!admitted) co_return admitted.take_error();
  if (!scope.credentials) co_return fail("API credentials not set");

  const bool spot = is_spot(scope.market_type);
  const std::uint32_t recv_window = spot ? 10000 : 5000;
  const std::uint32_t page_size = spot ? 500 : 1000;
  const std::uint32_t wanted = limit ? std::max<std::uint32_t>(*limit, 1) : 5;
  const std::string path = "/" + api_version_for(scope.market_type) + "/allOrders";

  std::vector<FuturesOrder> collected;
  std::optional<std::uint64_t> end_time;
  for (std::uint32_t page = 1; collected.size() < wanted && page <= kOrderHistoryMaxPages; ++page) {
    std::int64_t timestamp = 0;
    if (spot) {
      Result<std::int64_t> server = co_await get_spot_server_time(call);
      timestamp = server ? *server : local_time_ms(call) - 2000;
    } else {
      Result<std::int64_t> server = co_await get_futures_server_time(call);
      if (!server) co_return server.take_error();
      timestamp = *server;
    }

    ApiRequest request;
    request.base = scope.rest_base;
    request.path = path;
    request.params.add("symbol", requested).add("limit", page_size);
    if (end_time) request.params.add("endTime", *end_time);
    request.recv_window = recv_window;
    request.timestamp = timestamp;
    request.send_error = std::string(kHistorySendError);
    // The first page passed the gate above; every later one passes it again.
    request.pass_gate = page > 1;
    Result<ApiResponse> answer = co_await call_api(call, std::move(request));
    if (!answer) co_return send_failure(answer.error());
    if (!answer->ok())
      co_return fail("API request failed (" + answer->status_text() + "): " + answer->body);

    Result<json> document = parse_json_body(answer->body, "order history");
    if (!document || !document->is_array()) {
      log::error(kLogTarget, "❌ get_futures_order_history response unreadable for {}: {}",
                 log::escape_for_log(requested), document ? std::string("not a JSON array") : log::escape_for_log(document.error()));
      co_return fail("Failed to parse order history response");
    }

    std::optional<std::uint64_t> oldest;
    for (const json& element : *document) {
      if (!element.is_object()) continue;
      if (std::optional<std::uint64_t> t = unsigned_member(element, "time")) oldest = oldest ? std::min(*oldest, *t) : *t;
    }
    for (const json& element : *document) {
      if (!is_filled(element)) continue;
      Result<FuturesOrder> order = records::deserialize_futures_order(element);
      if (!order) {
        Result<FuturesOrder> fallback = read_order_history_element(element, requested);
        if (!fallback) {
          log::error(kLogTarget, "❌ get_futures_order_history parse error: {} for {}", log::escape_for_log(order.error()),
                     log::escape_for_log(requested));
          continue;
        }
        order = std::move(fallback);
      }
      collected.push_back(std::move(*order));
    }

    // The next page ends just before this one's oldest order; no progress ends the walk.
    if (!oldest || *oldest == 0 || (end_time && *oldest == *end_time + 1)) break;
    end_time = *oldest - 1;
  }

  std::stable_sort(collected.begin(), collected.end(),
                   [](const FuturesOrder& a, const FuturesOrder& b) { return a.time > b.time; });
  if (collected.size() > wanted) collected.resize(wanted);
  co_return collected;
}

OrdersSinceForm choose_orders_since_form(const OrdersSince& since, const std::string& symbol) {
  OrdersSinceForm form;
  if (since.asset_order_ids) {
    if (auto it = since.asset_order_ids->find(symbol); it != since.asset_order_ids->end()) {
      form.order_id = it->second;
      log::info(kLogTarget, "🆔 {} için orderId kullanılıyor: {}", log::escape_for_log(symbol), it->second);
    }
    return form;
  }
  if (since.asset_start_times) {
    if (auto it = since.asset_start_times->find(symbol); it != since.asset_start_times->end()) {
      form.start_time = it->second;
      log::info(kLogTarget, "📅 {} için startTime kullanılıyor: {}", log::escape_for_log(symbol), it->second);
    } else {
      log::warn(kLogTarget, "⚠️ {} için ne orderId ne de startTime bulunamadı", log::escape_for_log(symbol));
    }
    return form;
  }
  if (since.start_time) {
    form.start_time = since.start_time;
    log::info(kLogTarget, "📅 {} için fallback startTime kullanılıyor: {}", log::escape_for_log(symbol),
              *since.start_time);
  }
  return form;
}

namespace {

std::string symbol_list_text(const std::vector<std::string>& symbols) {
  json list = symbols;
  return list.dump();
}

// The exchange's refusal of a symbol it does not list: {"code":-1121,"msg":"Invalid symbol."}.
bool is_unknown_symbol_answer(const std::string& body) {
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  auto code = answer.find("code");
  return code != answer.end() && code->is_number_integer() && code->get<std::int64_t>() == -1121;
}

}  // namespace

runtime::Task<Result<std::vector<FuturesOrder>>> get_orders_since(const BinanceClient& client, OrdersSince since) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  log::info(kLogTarget, "🔍 get_futures_all_orders_with_start_time called with start_time: {}",
            since.start_time ? "Some(" + std::to_string(*since.start_time) + ")" : std::string("None"));
  if (!get_credentials(client)) co_return fail("API credentials not set");

  if (!since.symbols) {
    log::warn(kLogTarget, "⚠️ Asset listesi bulunamadı, filled emir tespiti atlanıyor");
    co_return std::vector<FuturesOrder>{};
  }
  const std::vector<std::string>& symbols = *since.symbols;
  const std::string listed = log::escape_for_log(symbol_list_text(symbols));
  log::info(kLogTarget, "📊 Frontend'den gelen asset'ler: {}", listed);
  if (symbols.empty()) {
    log::warn(kLogTarget, "⚠️ Hiç session bulunamadı, filled emir tespiti atlanıyor");
    co_return std::vector<FuturesOrder>{};
  }
  log::info(kLogTarget, "📊 Session'lardan alınan asset'ler: {}", listed);

  const std::string path = "/" + get_api_version(client) + "/allOrders";
  std::vector<FuturesOrder> collected;
  // Symbols the exchange refused, with its answer: a list without them is not the history asked for.
  std::vector<std::string> refused;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::string& symbol = symbols[i];
    if (i > 0) co_await client.clock().sleep_for(kOrdersSinceSymbolPause);
    log::info(kLogTarget, "🔍 {} için allOrders API çağrısı yapılıyor...", log::escape_for_log(symbol));
    const OrdersSinceForm form = choose_orders_since_form(since, symbol);

    ApiRequest request;
    request.path = path;
    request.params.add("symbol", symbol);
    if (form.order_id) request.params.add("orderId", *form.order_id);
    else if (form.start_time) request.params.add("startTime", *form.start_time);
    request.params.add("limit", kOrdersSinceLimit);
    request.recv_window = 5000;
    request.clock_retry = ClockRetry::resync;
    request.send_error = std::string(kAllOrdersSendError);
    request.retry_send_error = std::string(kAllOrdersSendError);
    request.ok_body_timeout = std::chrono::seconds(10);
    request.error_body_timeout = std::chrono::seconds(5);
    request.read_body_errors = true;
    Result<ApiResponse> answer = co_await call_api(client, std::move(request));
    if (!answer) co_return send_failure(answer.error(), kAllOrdersSendError, "get_futures_all_orders_with_start_time");
    log::info(kLogTarget, "📡 {} için API URL: {}", log::escape_for_log(symbol), log::escape_for_log(answer->url_for_log));

    if (answer->ok()) {
      if (answer->body_error) co_return fail("Failed to get response text");
      Result<std::vector<FuturesOrder>> orders = records::parse_futures_orders(answer->body);
      if (!orders) co_return fail("Failed to parse allOrders response");
      log::info(kLogTarget, "✅ {} için {} emir alındı", log::escape_for_log(symbol), orders->size());
      collected.insert(collected.end(), std::make_move_iterator(orders->begin()), std::make_move_iterator(orders->end()));
      continue;
    }
    log::error(kLogTarget, "❌ {} için allOrders API hatası: {} {}", log::escape_for_log(symbol), answer->status_text(),
               log::escape_for_log(answer->body));
    // The road has recorded the ban (handle_ban_response) for both statuses.
    if (answer->status == 418 || answer->status == 429)
      co_return fail("allOrders API request failed with ban/rate limit: " + answer->status_text() + " " + answer->body);
    // A symbol the exchange does not know (delisted, or never listed) has no orders to miss:
    // failing for it would keep the history unreadable for as long as it stays in the list.
    if (is_unknown_symbol_answer(answer->body)) {
      unknown.push_back(symbol);
      continue;
    }
    refused.push_back(symbol + ": " + answer->status_text() + " " + answer->body);
  }
  if (!unknown.empty())
    log::warn(kLogTarget, "⚠️ allOrders: {} of {} symbols unknown to the exchange left out: {}", unknown.size(),
              symbols.size(), log::escape_for_log(symbol_list_text(unknown)));
  if (!refused.empty()) {
    std::string text = "allOrders API request refused for " + std::to_string(refused.size()) + " of " +
                       std::to_string(symbols.size()) + " symbols: ";
    for (std::size_t i = 0; i < refused.size(); ++i) text += (i > 0 ? "; " : "") + refused[i];
    co_return fail(text);
  }
  log::info(kLogTarget, "📊 Toplam {} emir alındı ({} asset birleştirildi)", collected.size(), symbols.size());
  co_return collected;
}

}  // namespace quorvel::binance
