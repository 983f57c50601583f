#pragma once
// The names remote commands go by, and the arm each one reaches. A row's names are aliases
// with identical behaviour; names match exactly (case and spaces count), so "resume_bot" or
// "RESUME_BOT " is not a command.

#include <optional>
#include <span>
#include <string_view>

namespace quorvel::core::remote {

enum class CommandArm {
  resume_bot,
  missing_order_check,
  trigger_update,
  panic_close_all,
  cancel_all_orders,
  set_paper_trading,
  reset_paper_trading,
  update_credentials,
  update_assets,
  toggle_aging_check,
  update_algo_settings,
  toggle_auto_algo,
  toggle_auto_order,
  toggle_auto_close,
  set_paper_mode,
  set_bot_active,
  update_settings,
  save_settings,
  cancel_order,
  create_order,
  edit_order,
  delete_order,
  reverse_position,
  close_position,
  set_leverage,
  batch_close_positions,
  batch_cancel_orders,
  panic_action,
  get_executed_orders,
  refresh_asset_precisions,
  set_active_panel,
  pwa_presence,
  set_language,
  toggle_checked_symbol,
  record_traded_asset,
  set_occasion_threshold,
  start_occasion_scan,
  refresh_onchain_data,
  set_onchain_alarm_settings,
  clear_onchain_alerts,
  stop_service,
};

struct CommandName {
  std::string_view name;
  CommandArm arm;
};

// Every command name with its arm.
std::span<const CommandName> command_table();

// The arm of a command name; none for a name that is not in the table.
std::optional<CommandArm> match_command(std::string_view name);

// The arm's name in logs and tests ("close_position").
std::string_view command_arm_name(CommandArm arm);

}  // namespace quorvel::core::remote
