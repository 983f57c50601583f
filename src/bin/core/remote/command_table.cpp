#include "bin/core/remote/command_table.hpp"

#include <array>

namespace quorvel::core::remote {
namespace {

using A = CommandArm;

constexpr std::array<CommandName, 71> kTable{{
    CommandName{"RESUME_BOT", A::resume_bot},
    CommandName{"START_BOT", A::resume_bot},
    CommandName{"RESTART_ENGINE", A::resume_bot},
    CommandName{"FORCE_RESUME_AND_REFRESH", A::resume_bot},
    CommandName{"RUN_MISSING_ORDER_CHECK", A::missing_order_check},
    CommandName{"CHECK_MISSING_ORDERS", A::missing_order_check},
    CommandName{"check_missing_orders", A::missing_order_check},
    CommandName{"triggerUpdate", A::trigger_update},
    CommandName{"trigger_app_update", A::trigger_update},
    CommandName{"MANDATORY_UPDATE", A::trigger_update},
    CommandName{"enforce_mandatory_update", A::trigger_update},
    CommandName{"PANIC_CLOSE_ALL", A::panic_close_all},
    CommandName{"panic_close_all_positions", A::panic_close_all},
    CommandName{"close_all_positions", A::panic_close_all},
    CommandName{"CANCEL_ALL_ORDERS", A::cancel_all_orders},
    CommandName{"cancel_all_orders", A::cancel_all_orders},
    CommandName{"SET_PAPER_TRADING", A::set_paper_trading},
    CommandName{"RESET_PAPER_TRADING", A::reset_paper_trading},
    CommandName{"UPDATE_CREDENTIALS", A::update_credentials},
    CommandName{"UPDATE_ASSETS", A::update_assets},
    CommandName{"toggleAgingCheck", A::toggle_aging_check},
    CommandName{"UPDATE_ALGO_SETTINGS", A::update_algo_settings},
    CommandName{"toggleAutoAlgo", A::toggle_auto_algo},
    CommandName{"toggleAutoOrder", A::toggle_auto_order},
    CommandName{"toggleAutoClose", A::toggle_auto_close},
    CommandName{"togglePaperMode", A::set_paper_mode},
    CommandName{"SET_PAPER_MODE", A::set_paper_mode},
    CommandName{"setPaperMode", A::set_paper_mode},
    CommandName{"toggleBotActive", A::set_bot_active},
    CommandName{"setBotActive", A::set_bot_active},
    CommandName{"updateSettings", A::update_settings},
    CommandName{"saveSettings", A::save_settings},
    CommandName{"cancelOrder", A::cancel_order},
    CommandName{"createOrder", A::create_order},
    CommandName{"editOrder", A::edit_order},
    CommandName{"deleteOrder", A::delete_order},
    CommandName{"cancelAllOrders", A::delete_order},
    CommandName{"reversePosition", A::reverse_position},
    CommandName{"reversePositionByPwa", A::reverse_position},
    CommandName{"closePosition", A::close_position},
    CommandName{"closePositionByPwa", A::close_position},
    CommandName{"setLeverage", A::set_leverage},
    CommandName{"changeLeverage", A::set_leverage},
    CommandName{"batchClosePositions", A::batch_close_positions},
    CommandName{"batchCancelOrders", A::batch_cancel_orders},
    CommandName{"panicAction", A::panic_action},
    CommandName{"panicClosePositions", A::panic_action},
    CommandName{"panicCloseOrders", A::panic_action},
    CommandName{"getExecutedOrders", A::get_executed_orders},
    CommandName{"refreshExecutedOrders", A::get_executed_orders},
    CommandName{"refreshAssetPrecisions", A::refresh_asset_precisions},
    CommandName{"SET_ACTIVE_PANEL", A::set_active_panel},
    CommandName{"pwa_heartbeat", A::pwa_presence},
    CommandName{"pwa_connected", A::pwa_presence},
    CommandName{"resume_sync", A::pwa_presence},
    CommandName{"pause_sync", A::pwa_presence},
    CommandName{"ping", A::pwa_presence},
    CommandName{"setLanguage", A::set_language},
    CommandName{"SET_LANGUAGE", A::set_language},
    CommandName{"toggleCheckedSymbol", A::toggle_checked_symbol},
    CommandName{"recordTradedAsset", A::record_traded_asset},
    CommandName{"setOccasionThreshold", A::set_occasion_threshold},
    CommandName{"START_OCCASION_SCAN", A::start_occasion_scan},
    CommandName{"refreshOnchainData", A::refresh_onchain_data},
    CommandName{"setOnchainAlarmSettings", A::set_onchain_alarm_settings},
    CommandName{"clearOnchainAlerts", A::clear_onchain_alerts},
    CommandName{"STOP_ENGINE", A::stop_service},
    CommandName{"TERMINATE_SERVICE", A::stop_service},
    CommandName{"STOP_SERVICE", A::stop_service},
    CommandName{"stop_service", A::stop_service},
    CommandName{"shutdown", A::stop_service},
}};

}  // namespace

std::span<const CommandName> command_table() { return kTable; }

std::optional<CommandArm> match_command(std::string_view name) {
  for (const CommandName& row : kTable) {
    if (row.name == name) return row.arm;
  }
  return std::nullopt;
}

std::string_view command_arm_name(CommandArm arm) {
  switch (arm) {
    case A::resume_bot: return "resume_bot";
    case A::missing_order_check: return "missing_order_check";
    case A::trigger_update: return "trigger_update";
    case A::panic_close_all: return "panic_close_all";
    case A::cancel_all_orders: return "cancel_all_orders";
    case A::set_paper_trading: return "set_paper_trading";
    case A::reset_paper_trading: return "reset_paper_trading";
    case A::update_credentials: return "update_credentials";
    case A::update_assets: return "update_assets";
    case A::toggle_aging_check: return "toggle_aging_check";
    case A::update_algo_settings: return "update_algo_settings";
    case A::toggle_auto_algo: return "toggle_auto_algo";
    case A::toggle_auto_order: return "toggle_auto_order";
    case A::toggle_auto_close: return "toggle_auto_close";
    case A::set_paper_mode: return "set_paper_mode";
    case A::set_bot_active: return "set_bot_active";
    case A::update_settings: return "update_settings";
    case A::save_settings: return "save_settings";
    case A::cancel_order: return "cancel_order";
    case A::create_order: return "create_order";
    case A::edit_order: return "edit_order";
    case A::delete_order: return "delete_order";
    case A::reverse_position: return "reverse_position";
    case A::close_position: return "close_position";
    case A::set_leverage: return "set_leverage";
    case A::batch_close_positions: return "batch_close_positions";
    case A::batch_cancel_orders: return "batch_cancel_orders";
    case A::panic_action: return "panic_action";
    case A::get_executed_orders: return "get_executed_orders";
    case A::refresh_asset_precisions: return "refresh_asset_precisions";
    case A::set_active_panel: return "set_active_panel";
    case A::pwa_presence: return "pwa_presence";
    case A::set_language: return "set_language";
    case A::toggle_checked_symbol: return "toggle_checked_symbol";
    case A::record_traded_asset: return "record_traded_asset";
    case A::set_occasion_threshold: return "set_occasion_threshold";
    case A::start_occasion_scan: return "start_occasion_scan";
    case A::refresh_onchain_data: return "refresh_onchain_data";
    case A::set_onchain_alarm_settings: return "set_onchain_alarm_settings";
    case A::clear_onchain_alerts: return "clear_onchain_alerts";
    case A::stop_service: return "stop_service";
  }
  return "unknown";
}

}  // namespace quorvel::core::remote
