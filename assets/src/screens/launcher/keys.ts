// The storage keys the launcher writes or decides on. The window's local and session storage
// are shared with the main interface, so these names are a contract with it.

export const KEY = {
  lang: "quorvel_lang",
  mobLang: "quormob_lang",
  userLanguage: "user_language",
  settings: "quorvel-settings",
  tradingParams: "quorvel_trading_params",
  tradingParamsPlain: "trading_params",
  lastUserCode: "last_user_code",
  lastUserName: "last_user_name",
  rememberedLogin: "remembered_user_login",
  deviceId: "quorvel_device_id",
  permanentDeviceId: "quorvel_permanent_device_id",
  deviceSecret: "quorvel_device_secret",
  operatingMode: "quorvel_operating_mode",
  servicePlatform: "quorvel_service_platform",
  serviceHost: "quorvel_service_host",
  vdsMode: "vds_mode_enabled",
  serviceRunning: "quorvel_service_running",
  trulyActivePanel: "quorvel_truly_active_panel",
  activeController: "quorvel_active_controller",
  pwaControllerActive: "pwa_controller_active",
  selectedPanel: "quorvel_selected_panel",
  desktopForm: "desktop_view_form",
  connIndicators: "quorvel_conn_indicators",
  step1: "startup_step1_missing_completed",
  step4: "startup_step4_sync_completed",
  startupDone: "startup_process_completed",
  algoActivated: "algo_activation_completed",
  activeAssets: "quorvel_active_assets",
  authData: "quorvel_launcher_auth_data",
  authorized: "quorvel_launcher_authorized",
  launcherUserCode: "quorvel_launcher_user_code",
  launcherUserName: "quorvel_launcher_user_name",
  viewMode: "quorvel_view_mode",
  defaultPage: "quorvel_default_page",
  splashShown: "quorvel_splash_shown",
  postUpdatePending: "quorvel_post_update_pending",
  targetVersion: "available_target_version",
  targetMandatory: "available_is_mandatory",
  lastKnownVersion: "quorvel_last_known_version",
  lastSeenChangelog: "quorvel_last_seen_changelog_version",
  firstRunShown: "quorvel_first_run_modal_shown",
  forceStep1: "force_step1_login",
  returnToStep3: "quorvel_return_to_step3",
  targetStep: "quorvel_launcher_target_step",
  userVersion: "user_version",
  apiKeyFlag: "is_api_key",
  paperMode: "paper_trading_mode",
  paperModeIs: "is_paper_trading_mode",
  paperIs: "is_paper_trading",
  paperBalance: "paper_trading_balance",
  headerTotalBalance: "header_total_balance",
  paperFutures: "paper_futures_balance",
  paperSpot: "paper_spot_balance",
  quorvelPaperBalance: "quorvel_paper_balance",
  apiUrl: "quorvel_api_url",
  sessionToken: "auth_token",
} as const;

export const scoped = {
  settings: (user: string) => `quorvel_settings_${user}`,
  tradingParams: (id: string) => `quorvel_trading_params_${id}`,
  deviceId: (user: string) => `quorvel_device_id_${user}`,
  deviceSecret: (device: string) => `quorvel_device_secret_${device}`,
  hasApiKey: (user: string) => `quorvel_user_has_api_key_${user}`,
  paper: (id: string) => `is_paper_trading_${id}`,
  activeAssets: (user: string) => `user_active_assets_${user}`,
  spotDemand: (user: string) => `quorvel_spot_market_demand_${user}`,
};

/** The three engine switches, each kept under both of its names. */
export const SWITCH_KEYS = {
  algo: ["auto_algo_mode", "autoAlgoMode"],
  aging: ["is_aging_order_price_check_enabled", "isAgingOrderPriceCheckEnabled"],
  order: ["auto_order_enabled", "autoOrderEnabled"],
} as const;

/** What a user switch removes: the previous user's caches (a running core is left alone). */
export const USER_SWITCH_KEYS = [
  "last_user_name", "quorvel_device_id", "quorvel_permanent_device_id", "paper_trading_mode",
  "is_paper_trading_mode", "quorvel_cached_executed_orders", "quormob_selected_asset",
  "quorvel_connected_device", "quorvel_last_device_id", "quorvel_conn_indicators",
  "startup_process_completed", "quorvel_active_controller",
] as const;
export const USER_SWITCH_PREFIXES = ["quorvel_cached_executed_orders", "quorvel_indicators_"] as const;

/** The trading-parameter defaults activation writes (plus lastFilledOrderTime = now). */
export const TRADING_PARAM_DEFAULTS = {
  hybridPriceMargin: 60,
  last1000TradesWeightInPrice: 70,
  safetyMarginMinProfitRate: 80,
  assetPositionWeightScale: 9,
  bullBearMarketScale: 6.0,
} as const;
