#include "bin/core/remote/command_arms.hpp"

#include "bin/core/remote/arms/arms.hpp"

namespace quorvel::core::remote {
namespace {

class UnavailableArms final : public CommandArms {
 public:
  runtime::Task<void> perform(CommandContext ctx, CommandArm, records::RemoteCommand command) override {
    ArmContext arm_ctx{std::move(ctx), nullptr};
    co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
  }
};

class TableArms final : public CommandArms {
 public:
  explicit TableArms(std::shared_ptr<CommandJobs> jobs) : jobs_(std::move(jobs)) {}

  runtime::Task<void> perform(CommandContext ctx, CommandArm arm, records::RemoteCommand command) override {
    ArmContext arm_ctx{std::move(ctx), jobs_};
    switch (arm) {
      case CommandArm::resume_bot:
      case CommandArm::missing_order_check:
      case CommandArm::trigger_update:
      case CommandArm::set_active_panel:
      case CommandArm::pwa_presence:
      case CommandArm::set_language:
      case CommandArm::stop_service:
        co_await perform_engine_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::update_credentials:
        co_await perform_credential_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::set_paper_trading:
      case CommandArm::reset_paper_trading:
      case CommandArm::toggle_aging_check:
      case CommandArm::update_algo_settings:
      case CommandArm::toggle_auto_algo:
      case CommandArm::toggle_auto_order:
      case CommandArm::toggle_auto_close:
      case CommandArm::set_paper_mode:
      case CommandArm::set_bot_active:
        co_await perform_mode_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::update_settings:
      case CommandArm::save_settings:
      case CommandArm::update_assets:
      case CommandArm::toggle_checked_symbol:
      case CommandArm::record_traded_asset:
        co_await perform_settings_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::create_order:
      case CommandArm::edit_order:
      case CommandArm::cancel_order:
      case CommandArm::delete_order:
      case CommandArm::cancel_all_orders:
        co_await perform_order_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::close_position:
      case CommandArm::reverse_position:
      case CommandArm::set_leverage:
        co_await perform_position_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::batch_close_positions:
      case CommandArm::batch_cancel_orders:
      case CommandArm::panic_action:
      case CommandArm::panic_close_all:
        co_await perform_batch_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
      case CommandArm::get_executed_orders:
      case CommandArm::refresh_asset_precisions:
      case CommandArm::set_occasion_threshold:
      case CommandArm::start_occasion_scan:
      case CommandArm::refresh_onchain_data:
      case CommandArm::set_onchain_alarm_settings:
      case CommandArm::clear_onchain_alerts:
        co_await perform_market_command(std::move(arm_ctx), arm, std::move(command));
        co_return;
    }
  }

 private:
  std::shared_ptr<CommandJobs> jobs_;
};

}  // namespace

std::string unavailable_command_error(const std::string& cmd) { return cmd + " is not available in this version"; }

runtime::Task<void> acknowledge_unavailable(ArmContext arm_ctx, records::RemoteCommand command) {
  nlohmann::json ack = failure_ack(unavailable_command_error(command.cmd), arm_ctx.ctx.state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack), std::move(options));
}

std::shared_ptr<CommandArms> make_unavailable_arms() { return std::make_shared<UnavailableArms>(); }

std::shared_ptr<CommandArms> make_command_arms(std::shared_ptr<CommandJobs> jobs) {
  return std::make_shared<TableArms>(std::move(jobs));
}

}  // namespace quorvel::core::remote
