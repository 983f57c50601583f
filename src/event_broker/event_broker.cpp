#include "event_broker/event_broker.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "binance/account/trade_history.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"

namespace quorvel::event_broker {
namespace {

// The member under the first of the keys that the payload has.
const nlohmann::json* first_present(const nlohmann::json& payload,
                                    std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (auto it = payload.find(key); it != payload.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> symbol_of(const nlohmann::json& payload) {
  const nlohmann::json* v = first_present(payload, {"s", "symbol"});
  if (!v || !v->is_string()) return std::nullopt;
  return symbol_utils::normalize_symbol(v->get_ref<const std::string&>());
}

double decimal_text(const std::string& text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || text.empty()) return 0;
  // from_chars reads "inf", "infinity" and "nan" too: no price or quantity is one of them,
  // and an infinite price would pass the check for a positive fill and reach the engine.
  if (!std::isfinite(value)) return 0;
  return value;
}

double number_of(const nlohmann::json& payload, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* v = first_present(payload, keys);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return decimal_text(v->get_ref<const std::string&>());
  return 0;
}

std::int64_t time_of(const nlohmann::json& payload, std::int64_t now_ms) {
  const nlohmann::json* v = first_present(payload, {"T", "transactionTime", "orderTradeTime"});
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    } else {
      return v->get<std::int64_t>();
    }
  }
  return now_ms;
}

std::string side_of(const nlohmann::json& payload) {
  const nlohmann::json* v = first_present(payload, {"S", "side"});
  if (!v || !v->is_string()) return "BUY";
  std::string side = v->get<std::string>();
  for (char& c : side) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return side;
}

std::shared_ptr<runtime::Clock> clock_of(const EventBroker& broker) {
  return broker.clock ? broker.clock : runtime::system_clock();
}

// Every fill of the account stream, partial ones too (an order update of execution type
// TRADE), tells the exchange client that the symbol's history is no longer empty.
void note_fill_of_order_update(const EventBroker& broker, const nlohmann::json& payload) {
  const nlohmann::json* kind = first_present(payload, {"executionType", "x"});
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "TRADE") return;
  auto symbol = symbol_of(payload);
  if (!symbol) return;
  const std::int64_t at = time_of(payload, 0);
  binance::note_account_fill(broker.client, *symbol, at > 0 ? static_cast<std::uint64_t>(at) : 0);
}

void handle_order_canceled(const nlohmann::json& payload) {
  auto symbol = read_cancel_symbol(payload);
  if (!symbol) {
    log::error(kLogTarget, "❌ [EventBroker] Failed to handle order canceled: {}",
               log::escape_for_log(symbol.error()));
    return;
  }
  log::info(kLogTarget,
            "🔔 [EventBroker] Order CANCELED event acknowledged for {} (no missing order spawned to "
            "prevent duplicate recursion)",
            log::escape_for_log(*symbol));
}

}  // namespace

Result<FillValues> read_fill(const nlohmann::json& payload, std::int64_t now_ms) {
  auto symbol = symbol_of(payload);
  if (!symbol) return fail("Missing symbol in filled order payload");
  FillValues out;
  out.symbol = std::move(*symbol);
  out.side = side_of(payload);
  out.price = number_of(payload, {"L", "lastFilledPrice", "avgPrice", "p", "price"});
  out.quantity = number_of(payload, {"l", "lastFilledQty", "z", "cumulativeFilledQty", "q", "quantity"});
  out.time_ms = time_of(payload, now_ms);
  return out;
}

Result<std::string> read_cancel_symbol(const nlohmann::json& payload) {
  auto symbol = symbol_of(payload);
  if (!symbol) return fail("Missing symbol in canceled order payload");
  return std::move(*symbol);
}

runtime::Task<void> replenish_after_fill(std::shared_ptr<FillEngine> engine, std::string symbol,
                                         std::optional<double> filled_price,
                                         std::shared_ptr<runtime::Clock> clock) {
  co_await clock->sleep_for(kReplenishDelay);
  const std::string shown = filled_price ? "Some(" + json::format_f64(*filled_price) + ")" : "None";
  log::info(kLogTarget,
            "⚡ [EventBroker WS Trigger] Replenishing missing orders after fill for {} (filled price: {})...",
            log::escape_for_log(symbol), shown);
  Status checked = co_await engine->check_missing_orders(symbol, filled_price);
  if (!checked) {
    log::warn(kLogTarget, "⚠️ [EventBroker] Fast missing order check error for {}: {}",
              log::escape_for_log(symbol), log::escape_for_log(checked.error()));
  }
}

runtime::Task<void> handle_order_filled(std::shared_ptr<EventBroker> broker,
                                        const nlohmann::json& payload) {
  auto clock = clock_of(*broker);
  auto fill = read_fill(payload, clock->now_ms());
  if (!fill) {
    log::error(kLogTarget, "❌ [EventBroker] Failed to handle order filled: {}",
               log::escape_for_log(fill.error()));
    co_return;
  }
  const FillValues& f = *fill;
  binance::note_account_fill(broker->client, f.symbol, f.time_ms > 0 ? static_cast<std::uint64_t>(f.time_ms) : 0);
  log::info(kLogTarget, "🔔 [EventBroker] Order FILLED: {} {} qty={:.4f} @ {:.4f} (time: {})",
            log::escape_for_log(f.symbol), log::escape_for_log(f.side), f.quantity, f.price, f.time_ms);
  if (!(f.price > 0) || !(f.quantity > 0)) {
    log::warn(kLogTarget, "⚠️ [EventBroker] Invalid filled parameters for {}: price={:.4f}, qty={:.4f}",
              log::escape_for_log(f.symbol), f.price, f.quantity);
    co_return;
  }

  // The fill is booked with its real quantity.
  co_await broker->engine->record_fill(f.symbol, f.side, f.price, f.quantity, f.time_ms);

  if (co_await broker->engine->is_symbol_tracked(f.symbol)) {
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::spawn(executor, replenish_after_fill(broker->engine, f.symbol, f.price, clock),
                   "event broker replenishment");
  } else {
    log::info(kLogTarget,
              "ℹ️ [EventBroker] Symbol {} filled but is not a close-watch asset. Skipping missing order "
              "check.",
              log::escape_for_log(f.symbol));
  }
  log::info(kLogTarget,
            "ℹ️ [EventBroker] Filled event recorded for {}. Counter order lifecycle is centrally managed "
            "by TradingEngine::handle_filled_counter_order.",
            log::escape_for_log(f.symbol));
}

runtime::Task<void> run_event_broker(std::shared_ptr<EventBroker> broker,
                                     runtime::BroadcastReceiver<records::CoreEvent> receiver) {
  log::info(kLogTarget, "📡 EventBroker listening for real-time order fill & account events...");
  for (;;) {
    auto received = co_await receiver.recv();
    if (received.closed()) {
      log::warn(kLogTarget, "⚠️ [EventBroker] Event broadcast channel closed");
      co_return;
    }
    if (received.lagged()) {
      // The fills among the lost events were never booked: say so, then go on with the
      // oldest event still held.
      log::warn(kLogTarget,
                "⚠️ [EventBroker] Fell behind the event channel: {} events skipped without handling",
                received.lag());
      continue;
    }
    const records::CoreEvent& event = *received;
    if (event.event_type == kOrderFilled) {
      co_await handle_order_filled(broker, event.payload);
    } else if (event.event_type == kOrderCanceled) {
      handle_order_canceled(event.payload);
    } else if (event.event_type == kOrderUpdate) {
      note_fill_of_order_update(*broker, event.payload);
    }
  }
}

void init_event_broker(const runtime::Executor& executor, std::shared_ptr<EventBroker> broker,
                       runtime::BroadcastReceiver<records::CoreEvent> receiver) {
  runtime::spawn(executor, run_event_broker(std::move(broker), std::move(receiver)), "event broker");
}

}  // namespace quorvel::event_broker
