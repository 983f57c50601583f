#include "bin/core/remote/jobs/cancel_jobs.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;

namespace {

paper_trading::PaperAccount paper_engine(const std::shared_ptr<CoreState>& state) {
  return state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes the order (or, with `whole_symbol`, every order of the symbol) out of the open-order
// list and gives the list that remains.
runtime::Task<std::vector<records::FuturesOrder>> drop_open_orders(std::shared_ptr<CoreState> state,
                                                                   std::uint64_t order_id, std::string symbol,
                                                                   bool whole_symbol, bool remove) {
  auto orders = co_await state->open_orders->lock();
  if (remove) {
    std::erase_if(*orders, [&](const records::FuturesOrder& order) {
      return whole_symbol ? same_text_ignoring_case(order.symbol, symbol) : order.orderId == order_id;
    });
  }
  co_return *orders;
}

runtime::Task<std::vector<records::FuturesSymbolPosition>> copy_positions(std::shared_ptr<CoreState> state) {
  auto positions = co_await state->positions->lock();
  co_return *positions;
}

// The symbol lists rebuilt from what is open now.
runtime::Task<void> reconcile_lists(CommandContext ctx, const std::string& device_id, const std::string& user_code,
                                    std::vector<records::FuturesOrder> orders,
                                    std::vector<records::FuturesSymbolPosition> positions, bool paper) {
  const std::shared_ptr<CoreState>& state = ctx.state;
  AssetsReconcile args;
  args.executor = ctx.executor;
  args.device_id = device_id;
  args.user_code = user_code;
  args.open_orders = std::move(orders);
  args.positions = std::move(positions);
  args.executed_orders = state->trades_by_symbol;
  args.client = state->client;
  args.paper_account = paper_engine(state);
  args.assets = state->assets;
  args.gateway = state->sync_gateway;
  args.tracked_symbols = state->tracked_symbols;
  args.paper = paper;
  co_await reconcile_tracked_assets(std::move(args));
}

// The lists as the full push body carries them, read after the reconciliation.
runtime::Task<Json> symbol_lists_members(std::shared_ptr<CoreState> state) {
  Json document;
  {
    auto assets = co_await state->assets->lock();
    document = *assets;
  }
  Json members = Json::object();
  const std::vector<std::string> nonchecked = symbol_list_at(document, "/nonchecked/futures");
  members["checkedSymbols"] = symbol_list_at(document, "/checked/futures");
  members["nonCheckedSymbols"] = nonchecked;
  members["noncheckedSymbols"] = nonchecked;
  members["trackedAssets"] = std::move(document);
  co_return members;
}

// Caches the acknowledgement and pushes it with the state members (at the top level and in
// "miniState", beside "userCode"). The push's outcome is not examined.
runtime::Task<void> store_and_push(std::shared_ptr<CoreState> state, std::string id, Json ack, Json members,
                                   std::string device_id, std::string user_code) {
  co_await record_command_ack(state, id, ack);
  if (!state->sync_gateway) co_return;
  const std::optional<std::string> code = std::move(user_code);
  Json document = job_ack_document(id, ack, members, code, state->clock->now_ms());
  co_await push_command_acks(state->sync_gateway, std::move(device_id), std::move(document));
}

Json outcome_ack(bool ok, std::int64_t at) {
  Json ack = Json::object();
  ack["at"] = at;
  ack["ok"] = ok;
  ack["success"] = ok;
  return ack;
}

}  // namespace

runtime::Task<void> cancel_order_real_job(CommandContext ctx, CancelOrderJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  Result<Json> cancelled = fail(kCancelSymbolRefusal);
  if (is_exchange_symbol(job.symbol)) {
    cancelled = co_await binance::cancel_futures_order(state->client, job.symbol, job.order_id);
  }
  if (!cancelled) {
    const std::string error = cancelled.error();
    log::status_err(fmt::format("Cancel order {} failed: {}", job.order_id, log::escape_for_log(error)));
    if (!job.command_id) co_return;
    Json ack = Json::object();
    ack["at"] = state->clock->now_ms();
    ack["error"] = error;
    ack["ok"] = false;
    Json no_members = Json::object();
    co_await store_and_push(state, *job.command_id, std::move(ack), std::move(no_members), job.device_id,
                            job.user_code);
    co_return;
  }
  log::status(fmt::format("Cancelled order {} on {} from remote command", job.order_id, job.symbol));

  std::vector<records::FuturesOrder> orders = co_await drop_open_orders(state, job.order_id, job.symbol, false, true);
  std::vector<records::FuturesSymbolPosition> positions = co_await copy_positions(state);
  co_await reconcile_lists(ctx, job.device_id, job.user_code, orders, std::move(positions), false);
  if (!job.command_id) co_return;

  Json ack = outcome_ack(true, state->clock->now_ms());
  Json members = co_await symbol_lists_members(state);
  members["orders"] = records::futures_orders_to_value(orders);
  co_await store_and_push(state, *job.command_id, std::move(ack), std::move(members), job.device_id, job.user_code);
}

runtime::Task<void> cancel_order_paper_job(CommandContext ctx, CancelOrderJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  paper_trading::PaperAccount account = paper_engine(state);
  std::optional<std::string> refusal;
  if (!is_exchange_symbol(job.symbol)) refusal = kCancelSymbolRefusal;
  else if (!account) refusal = std::string(core_seams::kPaperAccountNotLoaded);

  bool cancelled = false;
  if (!refusal) cancelled = co_await paper_trading::cancel_paper_order(account, job.symbol, job.order_id);
  log::status(fmt::format("Cancelled paper order {} on {} from remote command: {}", job.order_id,
                          log::escape_for_log(job.symbol), cancelled ? "true" : "false"));

  std::vector<records::FuturesOrder> orders =
      co_await drop_open_orders(state, job.order_id, job.symbol, false, cancelled);
  if (cancelled) {
    const std::int64_t now = state->clock->now_ms();
    Json payload = Json::object();
    payload["s"] = job.symbol;
    payload["symbol"] = job.symbol;
    payload["i"] = job.order_id;
    payload["orderId"] = job.order_id;
    payload["X"] = "CANCELED";
    payload["orderStatus"] = "CANCELED";
    payload["T"] = now;
    payload[kPaperCancelKey] = true;
    if (state->event_sender) {
      records::CoreEvent event;
      event.event_type = "backend-order-canceled";
      event.payload = std::move(payload);
      event.timestamp = now;
      state->event_sender->send(std::move(event));
    }
    std::vector<records::FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
    co_await reconcile_lists(ctx, job.device_id, job.user_code, orders, std::move(positions), true);
  }
  if (!job.command_id) co_return;

  Json ack = outcome_ack(cancelled, state->clock->now_ms());
  if (!cancelled) {
    ack["error"] = refusal ? *refusal : fmt::format("Paper order {} is not open", job.order_id);
  }
  Json members = co_await symbol_lists_members(state);
  members["orders"] = records::futures_orders_to_value(orders);
  co_await store_and_push(state, *job.command_id, std::move(ack), std::move(members), job.device_id, job.user_code);
}

runtime::Task<void> delete_order_job(CommandContext ctx, DeleteOrderJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  paper_trading::PaperAccount account = paper_engine(state);
  const bool whole_symbol = job.order_id == 0;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  std::optional<std::string> error;

  if (!is_exchange_symbol(job.symbol)) {
    error = kCancelSymbolRefusal;
  } else if (job.paper && !account) {
    error = std::string(core_seams::kPaperAccountNotLoaded);
  } else if (!whole_symbol) {
    bool cancelled = false;
    if (job.paper) {
      cancelled = co_await paper_trading::cancel_paper_order(account, job.symbol, job.order_id);
      if (!cancelled) error = fmt::format("Paper order {} is not open", job.order_id);
    } else {
      Result<Json> answer = co_await binance::cancel_futures_order(state->client, job.symbol, job.order_id);
      cancelled = static_cast<bool>(answer);
      if (!answer) error = answer.error();
    }
    (cancelled ? succeeded : failed) = 1;
  } else if (job.paper) {
    const std::optional<std::string> symbol = job.symbol;
    const std::optional<std::string> both_sides;
    Result<std::size_t> count = co_await paper_trading::cancel_paper_orders(account, symbol, both_sides);
    if (count) succeeded = *count;
    else error = count.error();
  } else {
    // What is open decides the counts; without that list nothing is sent.
    const std::optional<std::string> symbol = job.symbol;
    Result<std::vector<records::FuturesOrder>> listed = co_await binance::get_futures_orders(state->client, symbol);
    if (!listed) {
      error = fmt::format("Open orders of {} could not be read: {}", job.symbol, listed.error());
    } else if (!listed->empty()) {
      Result<Json> answer = co_await binance::cancel_all_open_orders(state->client, job.symbol);
      if (answer) succeeded = listed->size();
      else {
        failed = listed->size();
        error = answer.error();
      }
    }
  }

  const bool ok = !error;
  if (ok) {
    if (whole_symbol) log::status(fmt::format("[Core] Cancelled all orders for {} from remote command", job.symbol));
    else log::status(fmt::format("[Core] Cancelled order {} on {} from remote command", job.order_id, job.symbol));
  } else if (whole_symbol) {
    log::status_err(fmt::format("❌ [Core] Cancel all orders for {} failed: {}", log::escape_for_log(job.symbol),
                                log::escape_for_log(*error)));
  } else {
    log::status_err(fmt::format("❌ [Core] Cancel order {} on {} failed: {}", job.order_id,
                                log::escape_for_log(job.symbol), log::escape_for_log(*error)));
  }

  // Only what was really cancelled leaves the list.
  std::vector<records::FuturesOrder> orders =
      co_await drop_open_orders(state, job.order_id, job.symbol, whole_symbol, succeeded > 0);

  if (succeeded > 0) {
    if (job.paper) {
      std::vector<records::FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
      co_await reconcile_lists(ctx, job.device_id, job.user_code, orders, std::move(positions), true);
    } else {
      // Lists rebuilt from positions that could not be read would drop what is still held.
      Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(state->client);
      if (positions) {
        co_await reconcile_lists(ctx, job.device_id, job.user_code, orders, std::move(*positions), false);
      } else {
        log::status_err("⚠️ [Core] Symbol lists not reconciled: positions could not be read: " +
                        log::escape_for_log(positions.error()));
      }
    }
  }
  if (!job.command_id) co_return;

  Json ack = outcome_ack(ok, state->clock->now_ms());
  ack["count"] = succeeded;
  ack["failedCount"] = failed;
  if (error) ack["error"] = *error;
  Json members = Json::object();
  members["orders"] = records::futures_orders_to_value(orders);
  co_await store_and_push(state, *job.command_id, std::move(ack), std::move(members), job.device_id, job.user_code);
}

void CoreCommandJobs::cancel_order_paper_job(CancelOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::cancel_order_paper_job(std::move(ctx), std::move(job)), "cancel_order_paper_job");
}

void CoreCommandJobs::cancel_order_real_job(CancelOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::cancel_order_real_job(std::move(ctx), std::move(job)), "cancel_order_real_job");
}

void CoreCommandJobs::delete_order_job(DeleteOrderJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::delete_order_job(std::move(ctx), std::move(job)), "delete_order_job");
}

}  // namespace quorvel::core::remote
