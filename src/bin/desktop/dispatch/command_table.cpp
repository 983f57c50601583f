#include "bin/desktop/dispatch/command_table.hpp"

#include <algorithm>

namespace quorvel::desktop {
namespace {

// clang-format off
constexpr ArgEntry a_apply_vds_window_mode[] = {{"enabled", ArgKind::Bool, false}, {"showAssets", ArgKind::Bool, true}};
constexpr ArgEntry a_auth_is_token_valid[] = {{"tokenData", ArgKind::TokenData, false}};
constexpr ArgEntry a_auth_login[] = {{"apiUrl", ArgKind::Text, false}, {"username", ArgKind::Text, false}, {"password", ArgKind::Text, false}};
constexpr ArgEntry a_auth_needs_refresh[] = {{"tokenData", ArgKind::TokenData, false}};
constexpr ArgEntry a_auth_refresh_token[] = {{"apiUrl", ArgKind::Text, false}};
constexpr ArgEntry a_cancel_futures_order[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"orderId", ArgKind::U64, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_cancel_futures_orders_bulk[] = {{"userCode", ArgKind::Text, false}, {"orders", ArgKind::OrderRefList, false}};
constexpr ArgEntry a_change_verification_email_proxy[] = {{"userCode", ArgKind::Text, false}, {"email", ArgKind::Text, false}, {"verificationToken", ArgKind::Text, true}};
constexpr ArgEntry a_check_app_version_status[] = {{"userCode", ArgKind::Text, true}};
constexpr ArgEntry a_check_engine_heartbeat[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_check_field_unique_in_database[] = {{"field", ArgKind::Text, false}, {"value", ArgKind::Text, false}};
constexpr ArgEntry a_check_ref_kod_exists[] = {{"refKod", ArgKind::Text, false}};
constexpr ArgEntry a_check_remote_core_status[] = {{"userCode", ArgKind::Text, false}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_check_update_file_exists[] = {{"version", ArgKind::Text, false}};
constexpr ArgEntry a_check_user_active_session[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_check_user_exists_and_get_dates[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_check_version_compatibility[] = {{"currentVersion", ArgKind::Text, false}};
constexpr ArgEntry a_close_binance_listen_key[] = {{"userCode", ArgKind::Text, false}, {"listenKey", ArgKind::Text, false}};
constexpr ArgEntry a_connect_account_websocket[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_connect_binance_websocket[] = {{"symbols", ArgKind::TextList, false}, {"interval", ArgKind::Text, true}};
constexpr ArgEntry a_create_binance_listen_key[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_create_futures_limit_order[] = {{"userCode", ArgKind::Text, true}, {"symbol", ArgKind::Text, false}, {"side", ArgKind::Text, false}, {"quantity", ArgKind::Number, false}, {"price", ArgKind::Number, false}, {"positionSide", ArgKind::Text, true}, {"clientOrderId", ArgKind::Text, true}};
constexpr ArgEntry a_create_futures_limit_order_smart[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"userDirection", ArgKind::Text, false}, {"quantity", ArgKind::Number, false}, {"price", ArgKind::Number, false}, {"marketType", ArgKind::Text, true}, {"isSymbolChecked", ArgKind::Bool, true}, {"isManualSource", ArgKind::Bool, true}, {"positionSide", ArgKind::Text, true}, {"upperVolumeLimit", ArgKind::Number, true}, {"clientOrderId", ArgKind::Text, true}, {"skipQuantityRecalc", ArgKind::Bool, true}, {"replacesOrderId", ArgKind::U64, true}};
constexpr ArgEntry a_create_futures_market_order[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"side", ArgKind::Text, false}, {"quantity", ArgKind::Number, false}, {"positionSide", ArgKind::Text, true}, {"reduceOnly", ArgKind::Bool, true}};
constexpr ArgEntry a_create_grid_session[] = {{"params", ArgKind::GridBotParams, false}};
constexpr ArgEntry a_delete_user_api_credentials[] = {{"userCode", ArgKind::Text, true}};
constexpr ArgEntry a_discover_traded_symbols[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_encrypt_remote_credentials_payload[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}, {"apiKey", ArgKind::Text, true}, {"secretKey", ArgKind::Text, true}, {"switchToReal", ArgKind::Bool, true}};
constexpr ArgEntry a_ensure_device_id_proxy[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}, {"language", ArgKind::Text, true}};
constexpr ArgEntry a_execute_safe_uninstall[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}, {"closePositions", ArgKind::Bool, true}, {"cancelOrders", ArgKind::Bool, true}, {"stopRemoteService", ArgKind::Bool, true}, {"fromNsisPreflight", ArgKind::Bool, true}};
constexpr ArgEntry a_exit_and_restart_desktop[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_exit_app[] = {{"isVds", ArgKind::Bool, true}, {"isSessionTakeover", ArgKind::Bool, true}, {"deviceId", ArgKind::Text, true}, {"userCode", ArgKind::Text, true}, {"lang", ArgKind::Text, true}, {"hostType", ArgKind::Text, true}, {"stopService", ArgKind::Bool, true}};
constexpr ArgEntry a_export_trades_to_xlsx[] = {{"userCode", ArgKind::Text, false}, {"selections", ArgKind::ExportSelectionList, false}, {"outputPath", ArgKind::Text, false}};
constexpr ArgEntry a_fetch_binance_trc20_deposit_address[] = {{"userCode", ArgKind::Text, true}, {"apiKey", ArgKind::Text, true}, {"secretKey", ArgKind::Text, true}};
constexpr ArgEntry a_fetch_url[] = {{"url", ArgKind::Text, false}};
constexpr ArgEntry a_generate_api_keys_script[] = {{"userCode", ArgKind::Text, true}, {"language", ArgKind::Text, true}};
constexpr ArgEntry a_generate_vds_install_guide[] = {{"userCode", ArgKind::Text, false}, {"deviceId", ArgKind::Text, false}, {"language", ArgKind::Text, true}, {"isPaper", ArgKind::Bool, true}};
constexpr ArgEntry a_generate_vds_stop_guide[] = {{"userCode", ArgKind::Text, false}, {"deviceId", ArgKind::Text, false}, {"language", ArgKind::Text, true}};
constexpr ArgEntry a_get_asset_precision[] = {{"symbol", ArgKind::Text, false}};
constexpr ArgEntry a_get_binance_futures_ticker[] = {{"symbol", ArgKind::Text, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_binance_klines[] = {{"symbol", ArgKind::Text, false}, {"interval", ArgKind::Text, false}, {"limit", ArgKind::U32, false}};
constexpr ArgEntry a_get_binance_ticker[] = {{"symbol", ArgKind::Text, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_device_secret_cmd[] = {{"deviceId", ArgKind::Text, false}};
constexpr ArgEntry a_get_exchange_symbols[] = {{"marketType", ArgKind::Text, false}};
constexpr ArgEntry a_get_filled_order_history[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"limit", ArgKind::U32, true}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_filled_order_stats_bulk[] = {{"userCode", ArgKind::Text, false}, {"symbols", ArgKind::TextList, false}, {"limit", ArgKind::U32, true}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_filled_orders_and_stats_bulk[] = {{"userCode", ArgKind::Text, false}, {"symbols", ArgKind::TextList, false}, {"limit", ArgKind::U32, true}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_account_balance_summary[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_all_orders_with_start_time[] = {{"userCode", ArgKind::Text, false}, {"startTime", ArgKind::U64, true}, {"symbols", ArgKind::TextList, true}, {"assetStartTimes", ArgKind::Object, true}, {"assetOrderIds", ArgKind::Object, true}};
constexpr ArgEntry a_get_futures_order[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"orderId", ArgKind::U64, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_order_history[] = {{"userCode", ArgKind::Text, true}, {"symbol", ArgKind::Text, false}, {"limit", ArgKind::U32, true}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_orders[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, true}, {"symbol", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_position_mode[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_get_futures_positions[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, true}};
constexpr ArgEntry a_get_futures_ticker[] = {{"symbol", ArgKind::Text, false}};
constexpr ArgEntry a_get_grid_session[] = {{"sessionId", ArgKind::Text, false}};
constexpr ArgEntry a_get_merged_user_trades[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"limit", ArgKind::U32, true}, {"marketType", ArgKind::Text, true}, {"deep", ArgKind::Bool, true}};
constexpr ArgEntry a_get_traded_symbols[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, false}, {"quoteSuffix", ArgKind::Text, true}, {"symbolContains", ArgKind::Text, true}, {"skipSymbols", ArgKind::TextList, true}};
constexpr ArgEntry a_get_uninstall_preflight_summary[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_get_user_info_from_database[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_get_user_startup_data[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_get_user_trades[] = {{"symbol", ArgKind::Text, false}, {"limit", ArgKind::U32, true}};
constexpr ArgEntry a_get_user_trades_all_from_id[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"startFromId", ArgKind::U64, true}, {"deep", ArgKind::Bool, true}};
constexpr ArgEntry a_is_user_inactive_with_valid_password_in_database[] = {{"userCode", ArgKind::Text, false}, {"password", ArgKind::Text, false}};
constexpr ArgEntry a_keepalive_binance_listen_key[] = {{"userCode", ArgKind::Text, false}, {"listenKey", ArgKind::Text, false}};
constexpr ArgEntry a_load_quor_assets_proxy[] = {{"userCode", ArgKind::Text, false}, {"token", ArgKind::Text, false}};
constexpr ArgEntry a_load_user_api_credentials[] = {{"userCode", ArgKind::Text, true}};
constexpr ArgEntry a_load_user_info_from_database[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_load_user_settings[] = {{"userCode", ArgKind::Text, true}, {"token", ArgKind::Text, true}};
constexpr ArgEntry a_load_user_settings_proxy[] = {{"userCode", ArgKind::Text, false}, {"token", ArgKind::Text, true}};
constexpr ArgEntry a_log_message[] = {{"message", ArgKind::Text, false}};
constexpr ArgEntry a_migrate_legacy_credentials[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_modify_futures_order[] = {{"userCode", ArgKind::Text, false}, {"symbol", ArgKind::Text, false}, {"orderId", ArgKind::U64, false}, {"side", ArgKind::Text, false}, {"price", ArgKind::Number, false}, {"quantity", ArgKind::Number, false}, {"positionSide", ArgKind::Text, true}, {"newClientOrderId", ArgKind::Text, true}};
constexpr ArgEntry a_open_browser_url[] = {{"url", ArgKind::Text, false}};
constexpr ArgEntry a_open_in_app_browser[] = {{"url", ArgKind::Text, false}, {"title", ArgKind::Text, false}, {"language", ArgKind::Text, true}};
constexpr ArgEntry a_open_pwa_window[] = {{"url", ArgKind::Text, false}};
constexpr ArgEntry a_open_url[] = {{"url", ArgKind::Text, false}};
constexpr ArgEntry a_panic_close_all_orders[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, false}, {"side", ArgKind::Text, true}, {"symbol", ArgKind::Text, true}};
constexpr ArgEntry a_panic_close_all_positions[] = {{"userCode", ArgKind::Text, false}, {"marketType", ArgKind::Text, false}, {"side", ArgKind::Text, true}, {"symbol", ArgKind::Text, true}, {"qty", ArgKind::Number, true}};
constexpr ArgEntry a_pause_grid_session[] = {{"sessionId", ArgKind::Text, false}};
constexpr ArgEntry a_perform_api_login_proxy[] = {{"userCode", ArgKind::Text, false}, {"password", ArgKind::Text, false}};
constexpr ArgEntry a_preload_asset_precisions[] = {{"symbols", ArgKind::TextList, false}};
constexpr ArgEntry a_provision_remote_vds_server[] = {{"config", ArgKind::RemoteServerConfig, false}, {"userCode", ArgKind::Text, false}, {"deviceId", ArgKind::Text, false}, {"language", ArgKind::Text, true}, {"isPaper", ArgKind::Bool, true}};
constexpr ArgEntry a_queue_merged_trades_request[] = {{"symbol", ArgKind::Text, false}, {"limit", ArgKind::U32, true}};
constexpr ArgEntry a_regenerate_device_id_proxy[] = {{"userCode", ArgKind::Text, true}, {"newDeviceId", ArgKind::Text, true}};
constexpr ArgEntry a_register_user_proxy[] = {{"userCode", ArgKind::Text, false}, {"userName", ArgKind::Text, false}, {"password", ArgKind::Text, false}, {"email", ArgKind::Text, false}, {"refKod", ArgKind::Text, true}};
constexpr ArgEntry a_resend_email_otp_proxy[] = {{"userCode", ArgKind::Text, false}, {"verificationToken", ArgKind::Text, true}};
constexpr ArgEntry a_resize_vds_window[] = {{"showAssets", ArgKind::Bool, true}, {"compact", ArgKind::Bool, true}};
constexpr ArgEntry a_restore_screen_resolution[] = {{"width", ArgKind::U32, false}, {"height", ArgKind::U32, false}};
constexpr ArgEntry a_save_credentials[] = {{"apiKey", ArgKind::Text, false}, {"secretKey", ArgKind::Text, false}};
constexpr ArgEntry a_save_database_credentials[] = {{"server", ArgKind::Text, false}, {"database", ArgKind::Text, false}, {"username", ArgKind::Text, false}, {"password", ArgKind::Text, false}, {"port", ArgKind::U16, true}};
constexpr ArgEntry a_save_device_secret_cmd[] = {{"deviceId", ArgKind::Text, false}, {"secret", ArgKind::Text, false}};
constexpr ArgEntry a_save_grid_sessions_proxy[] = {{"userCode", ArgKind::Text, false}, {"token", ArgKind::Text, false}, {"sessionsJson", ArgKind::Text, false}};
constexpr ArgEntry a_save_quor_assets_proxy[] = {{"userCode", ArgKind::Text, false}, {"token", ArgKind::Text, false}, {"assetsJson", ArgKind::Text, false}};
constexpr ArgEntry a_save_user_api_credentials[] = {{"userCode", ArgKind::Text, true}, {"apiKey", ArgKind::Text, true}, {"secretKey", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_save_user_info_to_database[] = {{"userCode", ArgKind::Text, false}, {"userName", ArgKind::Text, false}, {"password", ArgKind::Text, false}, {"email", ArgKind::Text, false}, {"binanceTrx", ArgKind::Text, true}, {"machineId", ArgKind::Text, true}, {"refKod", ArgKind::Text, true}, {"version", ArgKind::Text, true}, {"ipAddress", ArgKind::Text, true}};
constexpr ArgEntry a_save_user_settings_proxy[] = {{"userCode", ArgKind::Text, false}, {"token", ArgKind::Text, false}, {"settingsJson", ArgKind::Text, false}};
constexpr ArgEntry a_save_vds_state[] = {{"userCode", ArgKind::Text, false}, {"userName", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}, {"vdsModeEnabled", ArgKind::Bool, true}};
constexpr ArgEntry a_send_email_alert[] = {{"toEmail", ArgKind::Text, false}, {"subject", ArgKind::Text, false}, {"message", ArgKind::Text, false}};
constexpr ArgEntry a_send_email_to_admin[] = {{"subject", ArgKind::Text, false}, {"message", ArgKind::Text, false}};
constexpr ArgEntry a_send_email_with_attachment[] = {{"toEmail", ArgKind::Text, false}, {"subject", ArgKind::Text, false}, {"message", ArgKind::Text, false}, {"attachmentBase64", ArgKind::Text, false}, {"attachmentName", ArgKind::Text, false}};
constexpr ArgEntry a_send_email_with_two_attachments[] = {{"toEmail", ArgKind::Text, false}, {"subject", ArgKind::Text, false}, {"message", ArgKind::Text, false}, {"attachment1Base64", ArgKind::Text, false}, {"attachment1Name", ArgKind::Text, false}, {"attachment2Base64", ArgKind::Text, false}, {"attachment2Name", ArgKind::Text, false}};
constexpr ArgEntry a_set_app_language[] = {{"lang", ArgKind::Text, false}};
constexpr ArgEntry a_set_backend_ban_until[] = {{"banUntil", ArgKind::I64, true}};
constexpr ArgEntry a_set_binance_credentials[] = {{"credentials", ArgKind::BinanceCredentials, false}};
constexpr ArgEntry a_set_controller_proxy[] = {{"userCode", ArgKind::Text, false}, {"controller", ArgKind::Text, false}, {"deviceId", ArgKind::Text, false}};
constexpr ArgEntry a_set_futures_position_mode[] = {{"userCode", ArgKind::Text, false}, {"dual", ArgKind::Bool, false}};
constexpr ArgEntry a_set_market_type[] = {{"marketType", ArgKind::Text, false}};
constexpr ArgEntry a_set_os_autostart[] = {{"enable", ArgKind::Bool, false}};
constexpr ArgEntry a_set_screen_resolution[] = {{"width", ArgKind::U32, false}, {"height", ArgKind::U32, false}};
constexpr ArgEntry a_set_tray_language[] = {{"lang", ArgKind::Text, false}};
constexpr ArgEntry a_set_window_maximizable[] = {{"maximizable", ArgKind::Bool, false}};
constexpr ArgEntry a_set_window_title[] = {{"title", ArgKind::Text, false}};
constexpr ArgEntry a_start_grid_session[] = {{"sessionId", ArgKind::Text, false}};
constexpr ArgEntry a_start_local_service[] = {{"userCode", ArgKind::Text, false}, {"deviceId", ArgKind::Text, false}, {"isPaper", ArgKind::Bool, false}, {"language", ArgKind::Text, true}};
constexpr ArgEntry a_stop_grid_session[] = {{"sessionId", ArgKind::Text, false}};
constexpr ArgEntry a_stop_local_service[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_stop_remote_vds_server[] = {{"config", ArgKind::RemoteServerConfig, false}, {"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_sync_ban_from_binance[] = {{"banUntil", ArgKind::I64, false}};
constexpr ArgEntry a_sync_launcher_version_to_db[] = {{"userCode", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_take_window_screenshot[] = {{"windowLabel", ArgKind::Text, false}};
constexpr ArgEntry a_trigger_app_update[] = {{"version", ArgKind::Text, false}};
constexpr ArgEntry a_ui_heartbeat[] = {{"timestampMs", ArgKind::I64, true}, {"timestamp", ArgKind::I64, true}, {"visibilityState", ArgKind::Text, true}, {"hasFocus", ArgKind::Bool, true}};
constexpr ArgEntry a_update_user_api_key_status_in_database[] = {{"userCode", ArgKind::Text, false}, {"hasApiKey", ArgKind::Bool, false}, {"binanceTrx", ArgKind::Text, true}};
constexpr ArgEntry a_update_user_binance_trx_in_database[] = {{"userCode", ArgKind::Text, false}, {"binanceTrx", ArgKind::Text, false}};
constexpr ArgEntry a_update_user_email_password_in_database[] = {{"userCode", ArgKind::Text, false}, {"email", ArgKind::Text, false}, {"password", ArgKind::Text, true}, {"currentPassword", ArgKind::Text, true}};
constexpr ArgEntry a_update_user_is_allowed_in_database[] = {{"userCode", ArgKind::Text, false}, {"isAllowed", ArgKind::Bool, false}, {"accessToken", ArgKind::Text, true}};
constexpr ArgEntry a_update_user_login_status_in_database[] = {{"userCode", ArgKind::Text, false}, {"isActive", ArgKind::Bool, false}, {"isUser", ArgKind::Bool, false}, {"version", ArgKind::Text, true}, {"ipAddress", ArgKind::Text, true}, {"deviceId", ArgKind::Text, true}};
constexpr ArgEntry a_update_user_password_in_database[] = {{"userCode", ArgKind::Text, false}, {"password", ArgKind::Text, false}, {"currentPassword", ArgKind::Text, true}};
constexpr ArgEntry a_validate_user_credentials_in_database[] = {{"userCode", ArgKind::Text, false}, {"password", ArgKind::Text, false}};
constexpr ArgEntry a_vds_sync_custom_push_proxy[] = {{"deviceId", ArgKind::Text, false}, {"op", ArgKind::Text, false}, {"bodyJson", ArgKind::Text, false}};
constexpr ArgEntry a_vds_sync_delete_proxy[] = {{"deviceId", ArgKind::Text, false}, {"userCode", ArgKind::Text, true}};
constexpr ArgEntry a_vds_sync_get_device_id_proxy[] = {{"userCode", ArgKind::Text, false}};
constexpr ArgEntry a_vds_sync_migrate_proxy[] = {{"deviceId", ArgKind::Text, false}, {"bodyJson", ArgKind::Text, false}};
constexpr ArgEntry a_vds_sync_poll_commands_proxy[] = {{"deviceId", ArgKind::Text, false}};
constexpr ArgEntry a_vds_sync_push_proxy[] = {{"deviceId", ArgKind::Text, false}, {"bodyJson", ArgKind::Text, false}};
constexpr ArgEntry a_verify_email_otp_proxy[] = {{"userCode", ArgKind::Text, false}, {"otp", ArgKind::Text, false}, {"verificationToken", ArgKind::Text, true}};
constexpr ArgEntry a_verify_password_hash[] = {{"password", ArgKind::Text, false}, {"hash", ArgKind::Text, false}};

constexpr CommandEntry kCommandTable[] = {
    {"apply_launcher_window_mode", {}, kHandle, false},
    {"apply_vds_window_mode", a_apply_vds_window_mode, kHandle, false},
    {"auth_is_token_valid", a_auth_is_token_valid, kNone, true},
    {"auth_load_token", {}, kNone, false},
    {"auth_login", a_auth_login, kState, false},
    {"auth_logout", {}, kNone, false},
    {"auth_needs_refresh", a_auth_needs_refresh, kNone, true},
    {"auth_refresh_token", a_auth_refresh_token, kState, false},
    {"binance_http_health_check", {}, kNone, false},
    {"cancel_futures_order", a_cancel_futures_order, kState, false},
    {"cancel_futures_orders_bulk", a_cancel_futures_orders_bulk, kState, false},
    {"cancel_uninstall_preflight", {}, kNone, true},
    {"change_verification_email_proxy", a_change_verification_email_proxy, kNone, false},
    {"check_app_version_status", a_check_app_version_status, kNone, false},
    {"check_core_status", {}, kNone, false},
    {"check_engine_heartbeat", a_check_engine_heartbeat, kNone, false},
    {"check_field_unique_in_database", a_check_field_unique_in_database, kNone, false},
    {"check_is_first_run", {}, kHandle, false},
    {"check_local_service_status", {}, kNone, false},
    {"check_ref_kod_exists", a_check_ref_kod_exists, kState, false},
    {"check_remote_core_status", a_check_remote_core_status, kNone, false},
    {"check_update_file_exists", a_check_update_file_exists, kNone, false},
    {"check_user_active_session", a_check_user_active_session, kState, false},
    {"check_user_exists_and_get_dates", a_check_user_exists_and_get_dates, kState, false},
    {"check_version_compatibility", a_check_version_compatibility, kState, false},
    {"close_binance_listen_key", a_close_binance_listen_key, kState, false},
    {"close_in_app_browser", {}, kHandle, false},
    {"close_pwa_window", {}, kNone, false},
    {"close_splash_window", {}, kHandle, false},
    {"connect_account_websocket", a_connect_account_websocket, kHandle | kState, false},
    {"connect_binance_websocket", a_connect_binance_websocket, kHandle | kState, false},
    {"create_binance_listen_key", a_create_binance_listen_key, kState, false},
    {"create_futures_limit_order", a_create_futures_limit_order, kState, false},
    {"create_futures_limit_order_smart", a_create_futures_limit_order_smart, kState, false},
    {"create_futures_market_order", a_create_futures_market_order, kState, false},
    {"create_grid_session", a_create_grid_session, kState, false},
    {"debug_position_mode", {}, kState, false},
    {"delete_credentials", {}, kState, false},
    {"delete_user_api_credentials", a_delete_user_api_credentials, kState, false},
    {"disable_wake_lock", {}, kState, false},
    {"disable_window_close_button", {}, kHandle, false},
    {"disconnect_binance_websocket", {}, kState, false},
    {"discover_traded_symbols", a_discover_traded_symbols, kState, false},
    {"enable_wake_lock", {}, kHandle | kState, false},
    {"encrypt_remote_credentials_payload", a_encrypt_remote_credentials_payload, kState, false},
    {"ensure_device_id_proxy", a_ensure_device_id_proxy, kNone, false},
    {"execute_safe_uninstall", a_execute_safe_uninstall, kHandle | kState, false},
    {"exit_and_restart_desktop", a_exit_and_restart_desktop, kHandle, false},
    {"exit_app", a_exit_app, kHandle, false},
    {"exit_launcher_only", {}, kHandle, false},
    {"export_trades_to_xlsx", a_export_trades_to_xlsx, kState, false},
    {"fetch_binance_trc20_deposit_address", a_fetch_binance_trc20_deposit_address, kState, false},
    {"fetch_url", a_fetch_url, kNone, false},
    {"force_exit_process", {}, kNone, true},
    {"generate_api_keys_script", a_generate_api_keys_script, kNone, false},
    {"generate_vds_install_guide", a_generate_vds_install_guide, kNone, false},
    {"generate_vds_stop_guide", a_generate_vds_stop_guide, kNone, false},
    {"get_all_asset_precisions", {}, kState, false},
    {"get_all_binance_tickers", {}, kState, false},
    {"get_all_futures_tickers", {}, kState, false},
    {"get_all_grid_sessions", {}, kState, false},
    {"get_app_version", {}, kNone, false},
    {"get_asset_precision", a_get_asset_precision, kState, false},
    {"get_binance_futures_ticker", a_get_binance_futures_ticker, kState, false},
    {"get_binance_klines", a_get_binance_klines, kState, false},
    {"get_binance_server_time", {}, kNone, false},
    {"get_binance_ticker", a_get_binance_ticker, kState, false},
    {"get_core_balance", {}, kNone, false},
    {"get_core_ipc_secret", {}, kNone, true},
    {"get_core_market_data", {}, kNone, false},
    {"get_core_onchain", {}, kNone, false},
    {"get_core_opportunities", {}, kNone, false},
    {"get_core_orders", {}, kNone, false},
    {"get_device_secret_cmd", a_get_device_secret_cmd, kNone, true},
    {"get_exchange_symbols", a_get_exchange_symbols, kState, false},
    {"get_external_ip", {}, kNone, false},
    {"get_filled_order_history", a_get_filled_order_history, kState, false},
    {"get_filled_order_stats_bulk", a_get_filled_order_stats_bulk, kState, false},
    {"get_filled_orders_and_stats_bulk", a_get_filled_orders_and_stats_bulk, kState, false},
    {"get_futures_account_balance_summary", a_get_futures_account_balance_summary, kState, false},
    {"get_futures_all_orders_with_start_time", a_get_futures_all_orders_with_start_time, kState, false},
    {"get_futures_order", a_get_futures_order, kState, false},
    {"get_futures_order_history", a_get_futures_order_history, kState, false},
    {"get_futures_orders", a_get_futures_orders, kState, false},
    {"get_futures_position_mode", a_get_futures_position_mode, kState, false},
    {"get_futures_positions", a_get_futures_positions, kHandle | kState, false},
    {"get_futures_ticker", a_get_futures_ticker, kState, false},
    {"get_grid_session", a_get_grid_session, kState, false},
    {"get_launcher_launch_context", {}, kHandle, false},
    {"get_machine_id", {}, kNone, false},
    {"get_max_supported_resolution", {}, kNone, false},
    {"get_merged_user_trades", a_get_merged_user_trades, kState, false},
    {"get_os_autostart", {}, kNone, false},
    {"get_platform", {}, kNone, false},
    {"get_queue_stats", {}, kState, false},
    {"get_screen_resolution", {}, kNone, false},
    {"get_server_time", {}, kNone, false},
    {"get_traded_symbols", a_get_traded_symbols, kState, false},
    {"get_uninstall_preflight_summary", a_get_uninstall_preflight_summary, kState, false},
    {"get_update_result", {}, kNone, false},
    {"get_user_info_from_database", a_get_user_info_from_database, kState, false},
    {"get_user_startup_data", a_get_user_startup_data, kState, false},
    {"get_user_trades", a_get_user_trades, kState, false},
    {"get_user_trades_all_from_id", a_get_user_trades_all_from_id, kState, false},
    {"has_credentials", {}, kState, false},
    {"hide_to_tray", {}, kHandle, false},
    {"initialize_app", {}, kState, false},
    {"initialize_mssql_database", {}, kState, false},
    {"is_uninstall_preflight_mode", {}, kNone, true},
    {"is_user_inactive_with_valid_password_in_database", a_is_user_inactive_with_valid_password_in_database, kState, false},
    {"is_window_maximized", {}, kHandle, false},
    {"keepalive_binance_listen_key", a_keepalive_binance_listen_key, kState, false},
    {"load_credentials", {}, kState, false},
    {"load_quor_assets_proxy", a_load_quor_assets_proxy, kNone, false},
    {"load_user_api_credentials", a_load_user_api_credentials, kState, false},
    {"load_user_info_from_database", a_load_user_info_from_database, kState, false},
    {"load_user_settings", a_load_user_settings, kNone, false},
    {"load_user_settings_proxy", a_load_user_settings_proxy, kNone, false},
    {"load_vds_state", {}, kNone, false},
    {"log_message", a_log_message, kNone, false},
    {"maximize_window", {}, kHandle, false},
    {"migrate_legacy_credentials", a_migrate_legacy_credentials, kState, false},
    {"modify_futures_order", a_modify_futures_order, kState, false},
    {"open_browser_url", a_open_browser_url, kNone, false},
    {"open_in_app_browser", a_open_in_app_browser, kHandle, false},
    {"open_pwa_window", a_open_pwa_window, kNone, false},
    {"open_url", a_open_url, kNone, false},
    {"panic_close_all_orders", a_panic_close_all_orders, kState, false},
    {"panic_close_all_positions", a_panic_close_all_positions, kState, false},
    {"pause_grid_session", a_pause_grid_session, kState, false},
    {"perform_api_login_proxy", a_perform_api_login_proxy, kNone, false},
    {"preload_asset_precisions", a_preload_asset_precisions, kState, false},
    {"provision_remote_vds_server", a_provision_remote_vds_server, kHandle, false},
    {"queue_merged_trades_request", a_queue_merged_trades_request, kState, false},
    {"regenerate_device_id_proxy", a_regenerate_device_id_proxy, kNone, false},
    {"register_user_proxy", a_register_user_proxy, kNone, false},
    {"resend_email_otp_proxy", a_resend_email_otp_proxy, kNone, false},
    {"resize_vds_window", a_resize_vds_window, kHandle, false},
    {"restore_screen_resolution", a_restore_screen_resolution, kNone, false},
    {"run_first_run_setup", {}, kHandle, false},
    {"save_credentials", a_save_credentials, kState, false},
    {"save_database_credentials", a_save_database_credentials, kState, false},
    {"save_device_secret_cmd", a_save_device_secret_cmd, kNone, true},
    {"save_grid_sessions_proxy", a_save_grid_sessions_proxy, kNone, false},
    {"save_quor_assets_proxy", a_save_quor_assets_proxy, kNone, false},
    {"save_user_api_credentials", a_save_user_api_credentials, kState, false},
    {"save_user_info_to_database", a_save_user_info_to_database, kState, false},
    {"save_user_settings_proxy", a_save_user_settings_proxy, kNone, false},
    {"save_vds_state", a_save_vds_state, kNone, false},
    {"send_email_alert", a_send_email_alert, kState, false},
    {"send_email_to_admin", a_send_email_to_admin, kState, false},
    {"send_email_with_attachment", a_send_email_with_attachment, kState, false},
    {"send_email_with_two_attachments", a_send_email_with_two_attachments, kState, false},
    {"set_app_language", a_set_app_language, kNone, false},
    {"set_backend_ban_until", a_set_backend_ban_until, kState, false},
    {"set_binance_credentials", a_set_binance_credentials, kState, false},
    {"set_controller_proxy", a_set_controller_proxy, kNone, false},
    {"set_futures_position_mode", a_set_futures_position_mode, kState, false},
    {"set_market_type", a_set_market_type, kState, false},
    {"set_os_autostart", a_set_os_autostart, kNone, false},
    {"set_screen_resolution", a_set_screen_resolution, kNone, false},
    {"set_tray_language", a_set_tray_language, kNone, false},
    {"set_window_maximizable", a_set_window_maximizable, kHandle, false},
    {"set_window_title", a_set_window_title, kHandle, false},
    {"show_main_window", {}, kHandle, false},
    {"start_grid_session", a_start_grid_session, kState, false},
    {"start_local_service", a_start_local_service, kNone, false},
    {"start_request_queue", {}, kState, false},
    {"stop_account_websocket", {}, kHandle | kState, false},
    {"stop_grid_session", a_stop_grid_session, kState, false},
    {"stop_local_service", a_stop_local_service, kNone, false},
    {"stop_remote_vds_server", a_stop_remote_vds_server, kNone, false},
    {"sync_ban_from_binance", a_sync_ban_from_binance, kState, false},
    {"sync_launcher_version_to_db", a_sync_launcher_version_to_db, kNone, false},
    {"take_monitor_screenshot", {}, kHandle, false},
    {"take_window_screenshot", a_take_window_screenshot, kHandle, false},
    {"test_binance_connection", {}, kState, false},
    {"trigger_app_update", a_trigger_app_update, kHandle, false},
    {"trim_process_memory", {}, kNone, false},
    {"ui_heartbeat", a_ui_heartbeat, kState, false},
    {"update_user_api_key_status_in_database", a_update_user_api_key_status_in_database, kState, false},
    {"update_user_binance_trx_in_database", a_update_user_binance_trx_in_database, kState, false},
    {"update_user_email_password_in_database", a_update_user_email_password_in_database, kState, false},
    {"update_user_is_allowed_in_database", a_update_user_is_allowed_in_database, kNone, false},
    {"update_user_login_status_in_database", a_update_user_login_status_in_database, kState, false},
    {"update_user_password_in_database", a_update_user_password_in_database, kState, false},
    {"validate_user_credentials_in_database", a_validate_user_credentials_in_database, kState, false},
    {"vds_sync_custom_push_proxy", a_vds_sync_custom_push_proxy, kNone, false},
    {"vds_sync_delete_proxy", a_vds_sync_delete_proxy, kNone, false},
    {"vds_sync_get_device_id_proxy", a_vds_sync_get_device_id_proxy, kNone, false},
    {"vds_sync_migrate_proxy", a_vds_sync_migrate_proxy, kNone, false},
    {"vds_sync_poll_commands_proxy", a_vds_sync_poll_commands_proxy, kNone, false},
    {"vds_sync_push_proxy", a_vds_sync_push_proxy, kNone, false},
    {"verify_email_otp_proxy", a_verify_email_otp_proxy, kNone, false},
    {"verify_password_hash", a_verify_password_hash, kNone, false},
};
// clang-format on

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kCommandTable); ++i)
    if (!(kCommandTable[i - 1].name < kCommandTable[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the command table must stay sorted by name, without repeats");

}  // namespace

std::span<const CommandEntry> command_table() { return kCommandTable; }

const CommandEntry* find_command(std::string_view name) {
  const auto* end = std::end(kCommandTable);
  const auto* it = std::lower_bound(std::begin(kCommandTable), end, name,
                                    [](const CommandEntry& c, std::string_view n) { return c.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Bool: return "bool";
    case ArgKind::U16: return "u16";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::I64: return "i64";
    case ArgKind::Number: return "number";
    case ArgKind::TextList: return "list of text";
    case ArgKind::Object: return "object";
    case ArgKind::OrderRefList: return "list of {symbol, orderId, marketType?} or [symbol, orderId]";
    case ArgKind::ExportSelectionList: return "list of {marketType, symbol} or [marketType, symbol]";
    case ArgKind::TokenData: return "TokenData";
    case ArgKind::BinanceCredentials: return "BinanceCredentials";
    case ArgKind::GridBotParams: return "GridBotParams";
    case ArgKind::RemoteServerConfig: return "RemoteServerConfig";
  }
  return "?";
}

}  // namespace quorvel::desktop
