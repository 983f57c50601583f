// The position commands: close or reverse a position and set a symbol's leverage for the
// mobile panel and the local command route. The arm reads and checks the payload, picks
// paper or live and starts the job; inline are only the refusal of bad parameters and the
// whole paper-mode leverage change.

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/arms/order_fields.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "bin/core/remote/payload.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/orders.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::remote {
namespace {

constexpr const char* kCloseRefusal = "Geçersiz sembol veya pozisyon yönü";
constexpr const char* kReverseRefusal = "Geçersiz sembol parametresi";
constexpr const char* kReverseSideRefusal = "Geçersiz pozisyon yönü (LONG veya SHORT olmalı)";
constexpr const char* kLeverageRefusal = "Geçersiz sembol veya kaldıraç değeri";

// The exchange's leverage range; anything outside it is refused rather than replaced.
constexpr std::uint64_t kMinLeverage = 1;
constexpr std::uint64_t kMaxLeverage = 125;

// A non-empty JSON text through the symbol normaliser; anything else "".
std::string normalized_symbol(const Payload& payload) {
  std::optional<std::string> text = json_as_text(first_present(payload, {"symbol", "asset"}));
  if (!text || text->empty()) return std::string();
  return symbol_utils::normalize_symbol(*text);
}

double ratio_field(const Payload& payload) {
  return json_as_f64_lenient(first_present(payload, {"ratio"})).value_or(0.5);
}

bool cancel_orders_field(const Payload& payload) {
  return json_as_bool_strict_text(first_present(payload, {"cancelOrders"})).value_or(false);
}

// The short refusal: cached and pushed without the user code.
runtime::Task<void> refuse_plain(ArmContext arm_ctx, std::optional<std::string> id, std::string error) {
  nlohmann::json ack = refusal_ack(std::move(error), arm_ctx.ctx.state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(id), std::move(ack), std::move(options));
}

runtime::Task<void> close_position(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol = normalized_symbol(payload);
  const std::string side = read_side_word(first_present(payload, {"side", "posSide", "positionSide"}));
  const double ratio = ratio_field(payload);
  const double quantity = json_as_f64_lenient(first_present(payload, {"quantity", "closeQty", "qty"})).value_or(0);
  const bool cancel_orders = cancel_orders_field(payload);
  const ArmIdentity identity = co_await read_arm_identity(arm_ctx.ctx.state);
  const bool paper = command_runs_paper(payload, identity.paper);

  // Only a named leg is closed: any other word would close whichever leg the job falls back to.
  if (symbol.empty() || !is_position_side_word(side)) {
    log::status_err(fmt::format("❌ [Core] closePositionByPwa invalid params: symbol='{}', side='{}'",
                                log::escape_for_log(symbol), log::escape_for_log(side)));
    std::string refusal = kCloseRefusal;
    co_await refuse_plain(std::move(arm_ctx), std::move(command.cmdId), std::move(refusal));
    co_return;
  }
  ClosePositionJob job;
  job.command_id = std::move(command.cmdId);
  job.symbol = symbol;
  job.side = side;
  job.ratio = ratio;
  job.quantity = quantity;
  job.cancel_orders = cancel_orders;
  job.device_id = identity.device_id;
  job.user_code = identity.user_code;
  if (paper) arm_ctx.jobs->close_position_paper_job(std::move(job));
  else arm_ctx.jobs->close_position_real_job(std::move(job));
}

runtime::Task<void> reverse_position(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol = normalized_symbol(payload);
  const std::string target_side = read_side_word(first_present(payload, {"targetSide", "side"}));
  const double ratio = ratio_field(payload);
  const double quantity = json_as_f64_lenient(first_present(payload, {"orderQty", "quantity"})).value_or(0);
  const bool cancel_orders = cancel_orders_field(payload);
  const ArmIdentity identity = co_await read_arm_identity(arm_ctx.ctx.state);
  const bool paper = command_runs_paper(payload, identity.paper);

  if (symbol.empty()) {
    log::status_err(fmt::format("❌ [Core] reversePositionByPwa invalid params: symbol='{}'", log::escape_for_log(symbol)));
    nlohmann::json ack = refusal_ack(kReverseRefusal, arm_ctx.ctx.state->clock->now_ms());
    AckOptions options;
    options.with_user_code = true;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack),
                                 std::move(options));
    co_return;
  }
  // No target side lets the job take the side away from the position; a word that names no
  // side would otherwise go out as a sell.
  if (!target_side.empty() && !is_position_side_word(target_side)) {
    log::status_err(fmt::format("❌ [Core] reversePositionByPwa invalid params: symbol='{}', targetSide='{}'",
                                log::escape_for_log(symbol), log::escape_for_log(target_side)));
    nlohmann::json ack = refusal_ack(kReverseSideRefusal, arm_ctx.ctx.state->clock->now_ms());
    AckOptions options;
    options.with_user_code = true;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack),
                                 std::move(options));
    co_return;
  }
  ReversePositionJob job;
  job.command_id = std::move(command.cmdId);
  job.symbol = symbol;
  job.target_side = target_side;
  job.ratio = ratio;
  job.quantity = quantity;
  job.cancel_orders = cancel_orders;
  job.device_id = identity.device_id;
  job.user_code = identity.user_code;
  if (paper) arm_ctx.jobs->reverse_position_paper_job(std::move(job));
  else arm_ctx.jobs->reverse_position_real_job(std::move(job));
}

// The leverage as sent, for the error line: the number read, the JSON value otherwise, or
// "none" without the key.
std::string leverage_for_log(const std::optional<nlohmann::json>& value, std::optional<std::uint64_t> read) {
  if (read) return std::to_string(*read);
  if (!value) return "none";
  return log::escape_for_log(value->dump());
}

runtime::Task<void> set_leverage(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  const std::string symbol = normalized_symbol(payload);
  const std::optional<nlohmann::json> leverage_value = first_present(payload, {"leverage"});
  const std::optional<std::uint64_t> leverage_read = json_as_u64_lenient(leverage_value);
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  // The payload's paper flag is not read here: the frame has already applied it to the core.
  const ArmIdentity identity = co_await read_arm_identity(state);

  const bool leverage_ok = leverage_read && *leverage_read >= kMinLeverage && *leverage_read <= kMaxLeverage;
  // Only an exchange symbol reaches the paper account or the exchange.
  if (!is_exchange_symbol(symbol) || !leverage_ok) {
    log::status_err(fmt::format("❌ [Core] setLeverage invalid params: symbol='{}', leverage={}",
                                log::escape_for_log(symbol), leverage_for_log(leverage_value, leverage_read)));
    std::string refusal = kLeverageRefusal;
    co_await refuse_plain(std::move(arm_ctx), std::move(command.cmdId), std::move(refusal));
    co_return;
  }
  const auto leverage = static_cast<std::uint32_t>(*leverage_read);

  if (!identity.paper) {
    LeverageJob job;
    job.command_id = std::move(command.cmdId);
    job.symbol = symbol;
    job.leverage = leverage;
    job.device_id = identity.device_id;
    arm_ctx.jobs->set_leverage_real_job(std::move(job));
    co_return;
  }

  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) {
    log::status_err(fmt::format("❌ [Core Paper] setLeverage for {} failed: {}", log::escape_for_log(symbol),
                                core_seams::kPaperAccountNotLoaded));
    std::string refusal(core_seams::kPaperAccountNotLoaded);
    co_await refuse_plain(std::move(arm_ctx), std::move(command.cmdId), std::move(refusal));
    co_return;
  }
  Status stored = co_await paper_trading::set_paper_leverage(account, symbol, leverage);
  if (!stored) {
    // The paper account takes only plain exchange symbols; anything else is a bad symbol.
    log::status_err(fmt::format("❌ [Core] setLeverage invalid params: symbol='{}', leverage={}",
                                log::escape_for_log(symbol), leverage));
    std::string refusal = kLeverageRefusal;
    co_await refuse_plain(std::move(arm_ctx), std::move(command.cmdId), std::move(refusal));
    co_return;
  }
  log::status(fmt::format("📝 [Core Paper] setLeverage for {}: {}x", log::escape_for_log(symbol), leverage));
  if (!command.cmdId) co_return;

  nlohmann::json ack = nlohmann::json::object();
  ack["at"] = state->clock->now_ms();
  ack["leverage"] = leverage;
  ack["ok"] = true;
  ack["success"] = true;
  ack["symbol"] = symbol;
  PaperLeverageAckJob job;
  job.command_id = std::move(*command.cmdId);
  job.ack = std::move(ack);
  job.device_id = identity.device_id;
  arm_ctx.jobs->set_leverage_paper_job(std::move(job));
}

}  // namespace

runtime::Task<void> perform_position_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  if (!command.payload) co_return;
  switch (arm) {
    case CommandArm::close_position:
      co_await close_position(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::reverse_position:
      co_await reverse_position(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::set_leverage:
      co_await set_leverage(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      co_return;
  }
}

}  // namespace quorvel::core::remote
