// Storage keys that other pages (the launcher, the mobile panel's hand-over) and the program
// read: their names and forms are shared, so they are written from here only by name.

/** Session storage: the launcher's hand-over and the page flags. */
export const SESSION_KEYS = {
  launcherAuthorized: "quorvel_launcher_authorized",
  launcherUserCode: "quorvel_launcher_user_code",
  launcherUserName: "quorvel_launcher_user_name",
  launcherAuthData: "quorvel_launcher_auth_data",
  launcherTargetStep: "quorvel_launcher_target_step",
  viewMode: "quorvel_view_mode",
  defaultPage: "quorvel_default_page",
  switchOrigin: "launcher_switch_origin",
  returnToStep3: "quorvel_return_to_step3",
  voluntaryLogout: "quorvel_voluntary_logout",
  pendingEmailVerification: "quorvel_pending_email_verification",
  coreActive: "quorvel_core_active",
  autoRefreshBypass: "quorvel_auto_refresh_bypass",
  cachedExecutedOrders: "session_cached_executed_orders",
  autoPurged: "eb_auto_purged",
  authToken: "auth_token",
} as const;

/** Local storage keys shared with the launcher and the program. */
export const SHARED_LOCAL_KEYS = {
  language: "quorvel_lang",
  deviceId: "quorvel_device_id",
  permanentDeviceId: "quorvel_permanent_device_id",
  operatingMode: "quorvel_operating_mode",
  serviceHost: "quorvel_service_host",
  serviceRunning: "quorvel_service_running",
  activeController: "quorvel_active_controller",
  pwaControllerActive: "pwa_controller_active",
  trulyActivePanel: "quorvel_truly_active_panel",
  viewMode: "quorvel_view_mode",
  paperTradingMode: "paper_trading_mode",
  isPaperTrading: "is_paper_trading",
  apiUrl: "quorvel_api_url",
  forceStep1Login: "force_step1_login",
  returnToStep3: "quorvel_return_to_step3",
  userLanguage: "user_language",
  idbMigrated: "quorvel_idb_migrated_v1",
} as const;

export const deviceIdKey = (userCode: string) => `quorvel_device_id_${userCode.toUpperCase()}`;
export const userLanguageKey = (userCode: string) => `user_language_${userCode.toUpperCase()}`;
export const hasApiKeyKey = (userCode: string) => `quorvel_user_has_api_key_${userCode.toUpperCase()}`;
export const activeAssetsKey = (userCode: string) => `user_active_assets_${userCode.toUpperCase()}`;

/** Values are text: booleans "true"/"false", numbers in decimal, records as JSON. */
export function storedBool(v: boolean): "true" | "false" {
  return v ? "true" : "false";
}
