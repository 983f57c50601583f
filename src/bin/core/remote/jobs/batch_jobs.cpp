// Batches of orders and batch cancels. Items are handled one after another; an item that
// names nothing to do is skipped, a refused one is reported and counted, and neither stops
// the batch. Each job ends with one acknowledgement that counts what was placed (or
// cancelled), what failed and what was skipped, and says ok only when every item asked for
// was done (or nothing was asked): one refusal among many done is a failed batch.

#include "bin/core/remote/jobs/batch_jobs.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/remote/payload.hpp"
#include "order_badges/client_order_id.hpp"
#include "order_badges/order_badges.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/timeout.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;

namespace batch {

std::optional<std::string> checked_symbol(std::string_view raw) {
  std::string symbol = security::ascii_upper(symbol_utils::trim_unicode(raw));
  if (!is_exchange_symbol(symbol)) return std::nullopt;
  return symbol;
}

std::string invalid_symbol_text(std::string_view raw) {
  return fmt::format("Invalid symbol: {}", Json(std::string(raw)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t item_order_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto id = value.get<std::int64_t>();
    return id > 0 ? static_cast<std::uint64_t>(id) : 0;
  }
  if (value.is_number_float()) {
    const double id = value.get<double>();
    // A whole number that a 64-bit id holds exactly; fractions and anything larger are no id.
    if (std::isfinite(id) && id >= 1 && id < 9007199254740992.0 && std::floor(id) == id) {
      return static_cast<std::uint64_t>(id);
    }
    return 0;
  }
  if (value.is_string()) {
    std::optional<Json> text = value;
    return json_as_u64_lenient(text).value_or(0);
  }
  return 0;
}

std::string generated_client_order_id(char badge, std::int64_t now_ms) {
  const char prefix[] = {badge, '_', '\0'};
  return order_badges::make_client_order_id(prefix, now_ms);
}

std::optional<std::string> item_order_side(std::string_view raw) {
  const std::string word = symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(raw));
  if (word == "BUY" || word == "ALIŞ") return std::string("BUY");
  if (word == "SELL" || word == "SATIŞ") return std::string("SELL");
  return std::nullopt;
}

char item_badge(bool manual_batch, std::string_view side, const std::optional<std::string>& position_side,
                const std::vector<records::FuturesSymbolPosition>& positions, std::string_view symbol) {
  if (manual_batch) return 'M';
  const records::FuturesSymbolPosition* held = nullptr;
  for (const records::FuturesSymbolPosition& p : positions)
    if (security::ascii_iequals(p.symbol, symbol)) held = &p;
  if (!held) return 'M';
  const bool sell = security::ascii_iequals(side, "SELL");
  const bool buy = security::ascii_iequals(side, "BUY");
  const std::string leg = position_side ? security::ascii_upper(*position_side) : std::string();
  if (leg == "LONG") return sell && held->long_qty > 0 ? 'C' : 'M';
  if (leg == "SHORT") return buy && held->short_qty > 0 ? 'C' : 'M';
  const double net = held->long_qty - held->short_qty;
  return (sell && net > 0) || (buy && net < 0) ? 'C' : 'M';
}

}  // namespace batch

namespace {

constexpr auto kAckPushLimit = std::chrono::seconds(30);

// One item of a batch of orders, as read before anything is sent.
struct OrderItem {
  std::string raw_symbol;
  std::string side_text;  // as sent
  std::string side;       // "BUY" or "SELL"; "" when the text names neither
  std::string position_side;
  double quantity = 0;
  double limit_price = 0;
  bool market = false;
  std::optional<std::string> client_order_id;  // the item's own; made with its badge when placed
};

double item_number(const std::optional<Json>& item, std::initializer_list<std::string_view> keys) {
  return json_as_f64_lenient(first_present(item, keys)).value_or(0.0);
}

OrderItem read_order_item(const Json& element, const BatchOrdersJob& job) {
  // An element that is not an object reads as one without keys.
  const std::optional<Json> item = element.is_object() ? std::optional<Json>(element) : std::optional<Json>();
  OrderItem out;
  out.raw_symbol = json_as_text(first_present(item, {"symbol"})).value_or("");
  out.side_text = json_as_text(first_present(item, {"orderSide", "side"})).value_or("");
  out.side = batch::item_order_side(out.side_text).value_or("");
  out.position_side = json_as_text(first_present(item, {"positionSide", "posSide"})).value_or("");
  out.quantity = item_number(item, {"quantity", "qty"});
  out.limit_price = item_number(item, {"limitPrice", "price"});
  const std::string order_type = json_as_text(first_present(item, {"orderType", "type"})).value_or(job.order_type);
  out.market = job.market_batch || security::ascii_iequals(order_type, "market");
  out.client_order_id = json_as_text(first_present(item, {"clientOrderId"}));
  return out;
}

// The item's client order id: its own, or one made now with the badge of what it does.
std::string item_client_order_id(const OrderItem& item, const BatchOrdersJob& job,
                                 const std::optional<std::string>& position_side,
                                 const std::vector<records::FuturesSymbolPosition>& positions,
                                 const std::string& symbol, std::int64_t now_ms) {
  if (item.client_order_id) return *item.client_order_id;
  return batch::generated_client_order_id(batch::item_badge(job.new_order, item.side, position_side, positions, symbol),
                                          now_ms);
}

// Nothing to do: no symbol or no quantity above 0 (a leg with nothing to close), or not an
// object at all. Such an item is skipped, not refused.
bool incomplete(const OrderItem& item) {
  if (item.raw_symbol.empty()) return true;
  if (!(item.quantity > 0)) return true;
  return false;
}

// The refusal of an item that names an order but cannot be one; none when it can. A side
// that names neither a buy nor a sell is refused here: no order road guesses it. A limit
// item without a price above 0 asks for an order that cannot be placed: refused, so the
// batch does not pass for done while that leg stays as it was.
std::optional<std::string> item_refusal(const OrderItem& item, const std::optional<std::string>& symbol) {
  if (!symbol) return batch::invalid_symbol_text(item.raw_symbol);
  if (item.side.empty()) {
    return fmt::format("Invalid side for {}: {} (expected BUY or SELL)", *symbol,
                       Json(item.side_text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (!std::isfinite(item.quantity)) {
    return fmt::format("Invalid quantity for {}: {}", *symbol, binance::display_number(item.quantity));
  }
  if (!item.market && !(item.limit_price > 0)) {
    return fmt::format("No limit price for {}: a limit order needs a price above 0", *symbol);
  }
  if (!item.market && !std::isfinite(item.limit_price)) {
    return fmt::format("Invalid limit price for {}: {}", *symbol, binance::display_number(item.limit_price));
  }
  return std::nullopt;
}

struct Tally {
  std::size_t placed = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  Json entries = Json::array();
  Json failures = Json::array();
  std::optional<std::string> first_error;

  void fail(Json failure, std::string error) {
    ++failed;
    failure["error"] = error;
    failures.push_back(std::move(failure));
    if (!first_error) first_error = std::move(error);
  }
};

// The batch's error, or none when it is ok. ok only when no item failed and something was
// done, or nothing was asked (an empty batch); a batch of skipped items alone did nothing.
// Some done and some refused: "<failed> of <tried> failed: <first error>"; none done: the
// nothing-done text with the first error.
std::optional<std::string> batch_error(const Tally& tally, const std::string& nothing_done,
                                       const std::string& nothing_complete,
                                       const std::optional<std::string>& forced_error) {
  if (forced_error) return forced_error;
  if (tally.failed == 0) {
    if (tally.placed > 0 || tally.skipped == 0) return std::nullopt;
    return nothing_complete;
  }
  const std::string first = tally.first_error.value_or("");
  if (tally.placed == 0) return nothing_done + ": " + first;
  return fmt::format("{} of {} failed: {}", tally.failed, tally.placed + tally.failed, first);
}

Json batch_ack(const Tally& tally, std::string action_type, const std::optional<std::string>& error,
               std::int64_t at_ms) {
  const bool ok = !error;
  Json ack = Json::object();
  ack["ok"] = ok;
  ack["success"] = ok;
  ack["count"] = tally.placed;
  ack["affectedCount"] = tally.placed;
  ack["failedCount"] = tally.failed;
  ack["skippedCount"] = tally.skipped;
  ack["failures"] = tally.failures;
  ack["actionType"] = std::move(action_type);
  ack["error"] = error ? Json(*error) : Json(nullptr);
  ack["at"] = at_ms;
  return ack;
}

// The batch's last console line: what was done, or why the batch failed.
void log_batch_end(std::string_view prefix, std::string_view name, std::string_view done_word, const Tally& tally,
                   const std::optional<std::string>& error) {
  if (!error) {
    log::status(fmt::format("✅ {} {}: {} {}, {} skipped", prefix, name, tally.placed, done_word, tally.skipped));
    return;
  }
  log::status_err(fmt::format("❌ {} {} failed: {} ({} {}, {} failed, {} skipped)", prefix, name,
                              log::escape_for_log(*error), tally.placed, done_word, tally.failed, tally.skipped));
}

// Caches the acknowledgement, then pushes it under the job's device id; the push has a time
// limit and its outcome is not examined (the cache keeps the acknowledgement for the
// periodic state push).
runtime::Task<void> acknowledge_batch(std::shared_ptr<CoreState> state, std::string device_id, std::string id,
                                      Json ack) {
  std::optional<std::string> cached_id = id;
  co_await record_command_ack(state, cached_id, ack);
  if (!state->sync_gateway) co_return;
  const std::optional<std::string> no_user_code;
  Json document = ack_document(id, ack, Json::object(), no_user_code, state->clock->now_ms());
  runtime::Task<Status> push = sync_gateway::push_mini_state(state->sync_gateway, std::move(device_id),
                                                             std::move(document));
  runtime::Timed<Status> pushed = co_await runtime::with_timeout(*state->clock, std::move(push), kAckPushLimit);
  (void)pushed;
}

const std::string kNoOrderPlaced = "No order placed";
const std::string kNoCompleteItem = "No order placed: no item had a symbol and a quantity above 0";

runtime::Task<void> finish_orders(std::shared_ptr<CoreState> state, const BatchOrdersJob& job, const Tally& tally,
                                  std::optional<std::string> forced_error, bool paper) {
  const std::optional<std::string> error = batch_error(tally, kNoOrderPlaced, kNoCompleteItem, forced_error);
  log_batch_end(paper ? "[Core Paper]" : "[Core]", "batchClosePositions", "placed", tally, error);
  if (!job.command_id) co_return;
  Json ack = batch_ack(tally, job.action_type, error, state->clock->now_ms());
  ack["placedOrders"] = tally.entries;
  co_await acknowledge_batch(state, job.device_id, *job.command_id, std::move(ack));
}

}  // namespace

namespace batch {

runtime::Task<void> batch_orders_real_job(std::shared_ptr<CoreState> state, BatchOrdersJob job) {
  const std::size_t n = job.items.is_array() ? job.items.size() : 0;
  log::status(fmt::format("📱 [Core] Processing batchClosePositions: {} items, cancelOpposite={}, is_market={}", n,
                          job.cancel_opposite, job.market_batch));
  const binance::BinanceClient& client = state->client;

  // One position mode and one open-orders snapshot for the whole batch.
  Result<bool> mode = co_await binance::get_futures_position_mode(client);
  const bool hedge = mode ? *mode : true;
  const std::optional<std::string> all_symbols;
  Result<std::vector<records::FuturesOrder>> listing = co_await binance::get_futures_orders(client, all_symbols);

  Tally tally;
  // Cancelling the opposite orders is part of the batch: without the listing it cannot be
  // done, and the orders are not placed over orders that should have gone first.
  if (job.cancel_opposite && !listing) {
    const std::string error = "Open orders could not be read: " + listing.error();
    log::status_err(fmt::format("❌ [Core] batchClosePositions: {}", log::escape_for_log(error)));
    for (std::size_t i = 0; i < n; ++i) {
      OrderItem item = read_order_item(job.items[i], job);
      if (incomplete(item)) {
        ++tally.skipped;
        continue;
      }
      tally.fail(Json{{"symbol", item.raw_symbol}}, error);
    }
    const std::optional<std::string> listing_error = error;
    co_await finish_orders(state, job, tally, listing_error, false);
    co_return;
  }
  const std::vector<records::FuturesOrder> snapshot = listing ? std::move(*listing) : std::vector<records::FuturesOrder>{};
  // The positions held, read once when an item's badge depends on them (a batch that is not
  // one of new orders, an item without its own id); unread, no leg counts as held.
  std::optional<std::vector<records::FuturesSymbolPosition>> held;

  for (std::size_t i = 0; i < n; ++i) {
    OrderItem item = read_order_item(job.items[i], job);
    if (incomplete(item)) {
      ++tally.skipped;
      continue;
    }
    const std::optional<std::string> symbol = batch::checked_symbol(item.raw_symbol);
    if (auto refusal = item_refusal(item, symbol)) {
      log::status_err(fmt::format("❌ [Core] Failed to post {} order for {}: {}",
                                  item.market ? "Market" : "limit",
                                  log::escape_for_log(item.raw_symbol), log::escape_for_log(*refusal)));
      tally.fail(Json{{"symbol", item.raw_symbol}}, *refusal);
      continue;
    }

    if (job.cancel_opposite) {
      for (const records::FuturesOrder& open : snapshot) {
        if (!security::ascii_iequals(open.symbol, *symbol) || !security::ascii_iequals(open.side, item.side)) continue;
        Result<Json> cancelled = co_await binance::cancel_futures_order(client, *symbol, open.orderId);
        (void)cancelled;
      }
    }

    std::optional<std::string> position_side;
    if (hedge) {
      if (!item.position_side.empty()) {
        position_side = item.position_side;
      } else {
        position_side = security::ascii_upper(item.side) == "SELL" ? "LONG" : "SHORT";
      }
    }

    if (!held && !item.client_order_id && !job.new_order) {
      state->client->positions_cache.set(std::nullopt);
      Result<std::vector<records::FuturesSymbolPosition>> read = co_await binance::get_futures_positions(client);
      held = read ? std::move(*read) : std::vector<records::FuturesSymbolPosition>{};
    }
    const std::string item_id =
        item_client_order_id(item, job, position_side, held.value_or(std::vector<records::FuturesSymbolPosition>{}),
                             *symbol, state->clock->now_ms());
    const char badge = order_badges::is_close_order(item_id) ? 'C' : order_badges::is_manual_order(item_id) ? 'M' : '-';

    const std::string shown_side = log::escape_for_log(item.side_text);
    const std::string shown_quantity = binance::display_number(item.quantity);
    if (item.market) {
      std::optional<std::string> market_id = item_id;
      Result<Json> answer = co_await binance::create_futures_market_order(client, *symbol, item.side, item.quantity,
                                                                          position_side, false, market_id);
      if (!answer) {
        log::status_err(fmt::format("❌ [Core] Failed to post Market order for {}: {}", *symbol,
                                    log::escape_for_log(answer.error())));
        tally.fail(Json{{"symbol", *symbol}}, answer.error());
        continue;
      }
      const Json& body = *answer;
      std::uint64_t order_id = 0;
      std::string client_order_id = item_id;
      if (body.is_object()) {
        if (auto id = body.find("orderId"); id != body.end() && (id->is_number_unsigned() ||
                                                                 (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
          order_id = id->get<std::uint64_t>();
        }
        if (auto cid = body.find("clientOrderId"); cid != body.end() && cid->is_string()) {
          client_order_id = cid->get<std::string>();
        }
      }
      ++tally.placed;
      log::status(fmt::format("✅ [Core] Posted Market order for {}: {} {} (cid: {})", *symbol, shown_side,
                              shown_quantity, log::escape_for_log(client_order_id)));
      tally.entries.push_back(Json{{"symbol", *symbol}, {"orderId", order_id}, {"clientOrderId", client_order_id}});
      continue;
    }

    std::optional<std::string> client_order_id = item_id;
    Result<records::FuturesOrder> order = co_await binance::create_futures_limit_order_with_position_side(
        client, *symbol, item.side, position_side, item.quantity, item.limit_price, client_order_id);
    if (!order) {
      log::status_err(fmt::format("❌ [Core] Failed to post '{}' limit close order for {}: {}", badge, *symbol,
                                  log::escape_for_log(order.error())));
      tally.fail(Json{{"symbol", *symbol}}, order.error());
      continue;
    }
    ++tally.placed;
    log::status(fmt::format("✅ [Core] Posted '{}' limit order for {}: {} {} @ {:.4f} (cid: {})", badge, *symbol,
                            shown_side, shown_quantity, item.limit_price, log::escape_for_log(item_id)));
    Json entry = Json{{"symbol", *symbol}, {"orderId", order->orderId}};
    entry["clientOrderId"] = order->clientOrderId ? Json(*order->clientOrderId) : Json(nullptr);
    tally.entries.push_back(std::move(entry));
  }
  const std::optional<std::string> no_error;
  co_await finish_orders(state, job, tally, no_error, false);
}

runtime::Task<void> batch_orders_paper_job(std::shared_ptr<CoreState> state, BatchOrdersJob job) {
  const std::size_t n = job.items.is_array() ? job.items.size() : 0;
  log::status(fmt::format(
      "📱 [Core Paper] Processing batchClosePositions: {} items, cancelOpposite={}, is_manual={}, is_market={}", n,
      job.cancel_opposite, job.new_order, job.market_batch));
  auto account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;

  Tally tally;
  for (std::size_t i = 0; i < n; ++i) {
    OrderItem item = read_order_item(job.items[i], job);
    if (incomplete(item)) {
      ++tally.skipped;
      continue;
    }
    const std::optional<std::string> symbol = batch::checked_symbol(item.raw_symbol);
    std::optional<std::string> refusal = item_refusal(item, symbol);
    if (!refusal && !account) refusal = std::string("Paper account is not available");
    // A market item is executed at once at the market's price, the price the paper account
    // fills at; a limit item is booked at its own price.
    std::optional<double> market_price;
    if (!refusal && item.market) {
      market_price = co_await paper_trading::paper_market_price(account, *symbol);
      if (!market_price) {
        refusal = fmt::format("Paper market order for {} refused: the market's price is not known", *symbol);
      }
    }
    if (refusal) {
      log::status_err(fmt::format("❌ [Core Paper] Failed to post order for {}: {}",
                                  log::escape_for_log(item.raw_symbol), log::escape_for_log(*refusal)));
      tally.fail(Json{{"symbol", symbol.value_or(item.raw_symbol)}}, *refusal);
      continue;
    }

    if (job.cancel_opposite) {
      std::optional<std::string> cancel_symbol = *symbol;
      std::optional<std::string> cancel_side = security::ascii_upper(item.side);
      Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, cancel_symbol, cancel_side);
      (void)cancelled;
    }

    std::optional<std::string> position_side;
    if (!item.position_side.empty()) position_side = item.position_side;
    // The paper positions as they stand before this item: an earlier item may have opened one.
    std::vector<records::FuturesSymbolPosition> held;
    if (!item.client_order_id && !job.new_order) held = co_await paper_trading::get_paper_positions(account);
    const std::string item_id = item_client_order_id(item, job, position_side, held, *symbol, state->clock->now_ms());
    std::optional<std::string> client_order_id = item_id;
    std::uint64_t order_id = 0;
    std::optional<std::string> error;
    if (market_price) {
      Result<paper_trading::MarketExecution> done = co_await paper_trading::execute_paper_market_order(
          account, *symbol, item.side, item.quantity, *market_price, position_side, false, client_order_id);
      if (done) order_id = done->legs.front().order_id;
      else error = done.error();
    } else {
      Result<records::FuturesOrder> order = co_await paper_trading::create_paper_order(
          account, *symbol, item.side, item.limit_price, item.quantity, position_side, client_order_id);
      if (order) order_id = order->orderId;
      else error = order.error();
    }
    if (error) {
      log::status_err(fmt::format("❌ [Core Paper] Failed to post order for {}: {}", *symbol,
                                  log::escape_for_log(*error)));
      tally.fail(Json{{"symbol", *symbol}}, *error);
      continue;
    }
    ++tally.placed;
    tally.entries.push_back(Json{{"symbol", *symbol}, {"orderId", order_id}, {"clientOrderId", item_id}});
  }
  const std::optional<std::string> no_error;
  co_await finish_orders(state, job, tally, no_error, true);
}

}  // namespace batch

// ---- batch cancels ---------------------------------------------------------------------------

namespace {

const std::string kNoOrderCancelled = "No order cancelled";
const std::string kNoValidCancelItem = "No order cancelled: no item had a symbol and an order id that is a positive integer";

struct CancelItem {
  std::string raw_symbol;
  std::uint64_t order_id = 0;
};

CancelItem read_cancel_item(const Json& element) {
  CancelItem out;
  if (!element.is_object()) return out;
  if (auto symbol = element.find("symbol"); symbol != element.end() && symbol->is_string()) {
    out.raw_symbol = symbol->get<std::string>();
  }
  if (auto id = element.find("orderId"); id != element.end()) out.order_id = batch::item_order_id(*id);
  return out;
}

// The exchange symbol of an item to cancel, or none when the item is skipped (no symbol or no
// order id) or refused (not an exchange symbol); the tally counts either.
std::optional<std::string> cancel_item_symbol(const CancelItem& item, Tally& tally) {
  if (item.raw_symbol.empty() || item.order_id == 0) {
    ++tally.skipped;
    return std::nullopt;
  }
  std::optional<std::string> symbol = batch::checked_symbol(item.raw_symbol);
  if (!symbol) {
    tally.fail(Json{{"symbol", item.raw_symbol}, {"orderId", item.order_id}},
               batch::invalid_symbol_text(item.raw_symbol));
  }
  return symbol;
}

runtime::Task<void> finish_cancels(std::shared_ptr<CoreState> state, const BatchCancelOrdersJob& job,
                                   const Tally& tally, std::optional<std::string> forced_error, bool paper) {
  const std::optional<std::string> error = batch_error(tally, kNoOrderCancelled, kNoValidCancelItem, forced_error);
  log_batch_end(paper ? "[Core Paper]" : "[Core]", "batchCancelOrders", "cancelled", tally, error);
  if (!job.command_id) co_return;
  Json ack = batch_ack(tally, "batch_cancel_orders", error, state->clock->now_ms());
  co_await acknowledge_batch(state, job.device_id, *job.command_id, std::move(ack));
}

}  // namespace

namespace batch {

runtime::Task<void> batch_cancel_orders_real_job(std::shared_ptr<CoreState> state, BatchCancelOrdersJob job) {
  const binance::BinanceClient& client = state->client;
  Tally tally;
  std::optional<std::string> forced_error;
  const std::size_t n = job.orders.is_array() ? job.orders.size() : 0;
  if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const CancelItem item = read_cancel_item(job.orders[i]);
      const std::optional<std::string> symbol = cancel_item_symbol(item, tally);
      if (!symbol) continue;
      Result<Json> cancelled = co_await binance::cancel_futures_order(client, *symbol, item.order_id);
      if (cancelled) {
        ++tally.placed;
      } else {
        tally.fail(Json{{"symbol", *symbol}, {"orderId", item.order_id}}, cancelled.error());
      }
    }
  } else if (job.side) {
    const std::optional<std::string> all_symbols;
    Result<std::vector<records::FuturesOrder>> listing = co_await binance::get_futures_orders(client, all_symbols);
    if (!listing) {
      forced_error = "Open orders could not be read: " + listing.error();
      log::status_err(fmt::format("❌ [Core] batchCancelOrders: {}", log::escape_for_log(*forced_error)));
    } else {
      for (const records::FuturesOrder& open : *listing) {
        if (!security::ascii_iequals(open.side, *job.side)) continue;
        Result<Json> cancelled = co_await binance::cancel_futures_order(client, open.symbol, open.orderId);
        if (cancelled) {
          ++tally.placed;
        } else {
          tally.fail(Json{{"symbol", open.symbol}, {"orderId", open.orderId}}, cancelled.error());
        }
      }
    }
  }
  co_await finish_cancels(state, job, tally, std::move(forced_error), false);
}

runtime::Task<void> batch_cancel_orders_paper_job(std::shared_ptr<CoreState> state, BatchCancelOrdersJob job) {
  auto account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  Tally tally;
  std::optional<std::string> forced_error;
  const std::size_t n = job.orders.is_array() ? job.orders.size() : 0;
  if (!account && (n > 0 || job.side)) {
    forced_error = "Paper account is not available";
  } else if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const CancelItem item = read_cancel_item(job.orders[i]);
      const std::optional<std::string> symbol = cancel_item_symbol(item, tally);
      if (!symbol) continue;
      const bool cancelled = co_await paper_trading::cancel_paper_order(account, *symbol, item.order_id);
      if (cancelled) {
        ++tally.placed;
      } else {
        tally.fail(Json{{"symbol", *symbol}, {"orderId", item.order_id}},
                   fmt::format("Order {} is not an open paper order", item.order_id));
      }
    }
  } else if (job.side) {
    // Only BUY and SELL name orders; any other side matches none.
    if (security::ascii_iequals(*job.side, "BUY") || security::ascii_iequals(*job.side, "SELL")) {
      const std::optional<std::string> any_symbol;
      std::optional<std::string> side = security::ascii_upper(*job.side);
      Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, any_symbol, side);
      if (cancelled) {
        tally.placed = *cancelled;
      } else {
        forced_error = cancelled.error();
      }
    }
  }
  co_await finish_cancels(state, job, tally, std::move(forced_error), true);
}

}  // namespace batch

void CoreCommandJobs::batch_orders_paper_job(BatchOrdersJob job) {
  auto s = state();
  if (!s) return;
  start(batch::batch_orders_paper_job(std::move(s), std::move(job)), "batch_orders_paper_job");
}

void CoreCommandJobs::batch_orders_real_job(BatchOrdersJob job) {
  auto s = state();
  if (!s) return;
  start(batch::batch_orders_real_job(std::move(s), std::move(job)), "batch_orders_real_job");
}

void CoreCommandJobs::batch_cancel_orders_paper_job(BatchCancelOrdersJob job) {
  auto s = state();
  if (!s) return;
  start(batch::batch_cancel_orders_paper_job(std::move(s), std::move(job)), "batch_cancel_orders_paper_job");
}

void CoreCommandJobs::batch_cancel_orders_real_job(BatchCancelOrdersJob job) {
  auto s = state();
  if (!s) return;
  start(batch::batch_cancel_orders_real_job(std::move(s), std::move(job)), "batch_cancel_orders_real_job");
}

}  // namespace quorvel::core::remote
