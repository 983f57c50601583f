// The order commands: place, replace and cancel orders for the mobile panel and the local
// command route. The arm reads and checks the payload, picks paper or live and starts the
// job that does the order work; it never waits for the exchange. Inline are only the refusal
// of bad parameters and the paper-mode cancel of every open order.

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/arms/order_fields.hpp"
#include "bin/core/remote/payload.hpp"
#include "core_seams/paper_mode.hpp"
#include "order_badges/client_order_id.hpp"
#include "paper_trading/orders.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::remote {
namespace {

constexpr const char* kCreateRefusal = "Geçersiz parametreler (fiyat veya miktar 0)";
constexpr const char* kEditRefusal = "Geçersiz düzenleme parametreleri";
constexpr const char* kOrderIdRefusal = "Geçersiz emir numarası";
constexpr const char* kSideRefusal = "Geçersiz emir yönü (BUY veya SELL olmalı)";

std::string order_text_field(const Payload& payload, std::initializer_list<std::string_view> keys) {
  return json_as_text(first_present(payload, keys)).value_or(std::string());
}

// createOrder and editOrder.
runtime::Task<void> place_order(ArmContext arm_ctx, bool edit, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol_text = order_text_field(payload, {"symbol", "asset"});
  const std::string side = map_order_side(read_side_word(first_present(payload, {"direction", "side"})));
  const double quantity = json_as_f64_lenient(first_present(payload, {"quantity"})).value_or(0);
  const double price = json_as_f64_lenient(first_present(payload, {"price"})).value_or(0);
  const std::optional<std::string> position_side = read_optional_side_word(first_present(payload, {"positionSide"}));
  const std::uint64_t order_id = edit ? get_payload_order_id(payload).value_or(0) : 0;

  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  const ArmIdentity identity = co_await read_arm_identity(state);
  const bool paper = command_runs_paper(payload, identity.paper);

  const std::string symbol = symbol_utils::normalize_symbol(symbol_text);
  const bool valid = !symbol.empty() && quantity > 0 && price > 0 && (!edit || order_id != 0);
  if (!valid) {
    if (edit) {
      log::status_err(fmt::format("[Core] Remote editOrder invalid params: symbol='{}', orderId={}, qty={}, price={}",
                                  log::escape_for_log(symbol_text), order_id, quantity, price));
    } else {
      log::status_err(fmt::format("[Core] Remote createOrder invalid params: symbol='{}', qty={}, price={}",
                                  log::escape_for_log(symbol_text), quantity, price));
    }
    nlohmann::json ack = refusal_ack(edit ? kEditRefusal : kCreateRefusal, state->clock->now_ms());
    AckOptions options;
    options.with_user_code = true;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack),
                                 std::move(options));
    co_return;
  }
  // Only a buy or a sell is an order: any other word ("LONG", "hold", none) would otherwise
  // go out as whatever side the order road falls back to.
  if (!is_order_side(side)) {
    log::status_err(fmt::format("[Core] Remote {} invalid side: '{}' (expected BUY or SELL)",
                                edit ? "editOrder" : "createOrder", log::escape_for_log(side)));
    nlohmann::json ack = refusal_ack(kSideRefusal, state->clock->now_ms());
    AckOptions options;
    options.with_user_code = true;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack),
                                 std::move(options));
    co_return;
  }

  const std::string details = fmt::format(
      "{} {} @ {} (Qty: {}, posSide: {}, paper={})", log::escape_for_log(symbol), log::escape_for_log(side), price,
      quantity, optional_text_for_log(position_side), paper ? "true" : "false");
  if (edit) {
    log::status(fmt::format("[Core] Executing remote editOrder: canceling {} and replacing with {}", order_id, details));
  } else {
    log::status("[Core] Executing remote createOrder for " + details);
  }

  PlaceOrderJob job;
  job.command_id = std::move(command.cmdId);
  job.symbol = symbol;
  job.side = side;
  job.quantity = quantity;
  job.price = price;
  job.position_side = position_side;
  job.client_order_id = order_badges::make_client_order_id("quor_man_", state->clock->now_ms());
  job.device_id = identity.device_id;
  job.user_code = identity.user_code;
  job.replace_order_id = order_id;
  if (edit) {
    if (paper) arm_ctx.jobs->edit_order_paper_job(std::move(job));
    else arm_ctx.jobs->edit_order_real_job(std::move(job));
  } else {
    if (paper) arm_ctx.jobs->create_order_paper_job(std::move(job));
    else arm_ctx.jobs->create_order_real_job(std::move(job));
  }
}

// cancelOrder: one order, named by its symbol (no "asset" alias) and id.
runtime::Task<void> cancel_order(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol = symbol_utils::normalize_symbol(order_text_field(payload, {"symbol"}));
  const std::uint64_t order_id = get_payload_order_id(payload).value_or(0);
  const ArmIdentity identity = co_await read_arm_identity(arm_ctx.ctx.state);
  const bool paper = command_runs_paper(payload, identity.paper);
  if (symbol.empty() || order_id == 0) co_return;

  CancelOrderJob job;
  job.command_id = std::move(command.cmdId);
  job.symbol = symbol;
  job.order_id = order_id;
  job.device_id = identity.device_id;
  job.user_code = identity.user_code;
  if (paper) arm_ctx.jobs->cancel_order_paper_job(std::move(job));
  else arm_ctx.jobs->cancel_order_real_job(std::move(job));
}

// cancelAllOrders and deleteOrder: the one order the payload names, or every order of the
// symbol when it names none (no "orderId", or null). An order id that is given but is not a
// positive whole number is refused: a mistyped id never becomes a cancel of everything.
runtime::Task<void> delete_order(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol = symbol_utils::normalize_symbol(order_text_field(payload, {"symbol", "asset"}));
  const std::optional<nlohmann::json> order_id_value = first_present(payload, {"orderId"});
  const bool order_id_given = order_id_value && !order_id_value->is_null();
  const std::uint64_t order_id = get_payload_order_id(payload).value_or(0);
  const ArmIdentity identity = co_await read_arm_identity(arm_ctx.ctx.state);
  const bool paper = command_runs_paper(payload, identity.paper);
  if (symbol.empty()) co_return;
  if (order_id_given && order_id == 0) {
    log::status_err(fmt::format("❌ [Core] {} invalid orderId for {}: {}", log::escape_for_log(command.cmd),
                                log::escape_for_log(symbol), log::escape_for_log(order_id_value->dump())));
    nlohmann::json ack = refusal_ack(kOrderIdRefusal, arm_ctx.ctx.state->clock->now_ms());
    AckOptions options;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack),
                                 std::move(options));
    co_return;
  }

  DeleteOrderJob job;
  job.command_id = std::move(command.cmdId);
  job.symbol = symbol;
  job.order_id = order_id;
  job.paper = paper;
  job.device_id = identity.device_id;
  job.user_code = identity.user_code;
  arm_ctx.jobs->delete_order_job(std::move(job));
}

// CANCEL_ALL_ORDERS: every open order of every symbol, in the core's mode (the frame has
// already applied a paper flag the payload carried). No acknowledgement in either mode.
runtime::Task<void> cancel_all_orders(ArmContext arm_ctx) {
  log::status("🧹 Executing CANCEL_ALL_ORDERS...");
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  bool paper = false;
  {
    auto config = co_await state->config->lock();
    paper = config->paper;
  }
  if (!paper) {
    arm_ctx.jobs->cancel_all_orders_real();
    co_return;
  }
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) {
    log::status_err(fmt::format("❌ [Paper] CANCEL_ALL_ORDERS failed: {}", core_seams::kPaperAccountNotLoaded));
    co_return;
  }
  const std::optional<std::string> all_symbols;
  const std::optional<std::string> both_sides;
  Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, all_symbols, both_sides);
  if (!cancelled) {
    log::status_err("❌ [Paper] CANCEL_ALL_ORDERS failed: " + cancelled.error());
    co_return;
  }
  log::status(fmt::format("🧹 [Paper] Canceled {} open orders", *cancelled));
}

}  // namespace

runtime::Task<void> perform_order_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  if (arm == CommandArm::cancel_all_orders) {
    co_await cancel_all_orders(std::move(arm_ctx));
    co_return;
  }
  if (!command.payload) co_return;
  switch (arm) {
    case CommandArm::create_order:
      co_await place_order(std::move(arm_ctx), false, std::move(command));
      co_return;
    case CommandArm::edit_order:
      co_await place_order(std::move(arm_ctx), true, std::move(command));
      co_return;
    case CommandArm::cancel_order:
      co_await cancel_order(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::delete_order:
      co_await delete_order(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      co_return;
  }
}

}  // namespace quorvel::core::remote
