// The program's commands as the pages may call them: every name of the dispatcher's table with
// its named arguments (key, kind, optional) letter for letter, and the answer each one gives.
// The argument types are derived from the table, so a call with a missing or misspelt key
// fails the type check; tests/bridge-commands.test.ts holds the table against the C++ one.

export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

/** The argument kinds the dispatcher checks before a command runs. */
export type ArgKind =
  | "text"
  | "bool"
  | "u16"
  | "u32"
  | "u64"
  | "i64"
  | "number"
  | "textList"
  | "object"
  | "orderRefs"
  | "exportSelections"
  | "tokenData"
  | "binanceCredentials"
  | "gridBotParams"
  | "remoteServerConfig";

export interface TokenData {
  access_token: string;
  refresh_token: string;
  expires_at: string;
  user_code: string;
  user_name: string;
  email: string;
  binance_trx?: string | null;
  user_mode?: string | null;
  api_saved_at?: string | null;
  created_at?: string | null;
  is_allowed?: boolean;
  is_api_key?: boolean;
}

export interface BinanceCredentials {
  apiKey: string;
  secretKey: string;
  apiSecret?: string;
  testnet?: boolean;
}

export interface GridBotParams {
  symbol: string;
  rangeWidth?: number;
  gridTriggerPrice?: number;
  gridCount: number;
  balanceCoefficient?: number;
  quantity: number;
  side: "long" | "short" | "neutral";
  gridType: "arithmetic" | "geometric";
  marginMode?: string;
  closeAllOnStop?: boolean;
  lowerPrice: number;
  upperPrice: number;
}

export interface RemoteServerConfig {
  host: string;
  port?: number;
  username?: string;
  password?: string;
  privateKeyPath?: string;
  privateKeyContent?: string;
}

/** What a value of each kind is on the page's side. */
export interface KindTypes {
  text: string;
  bool: boolean;
  u16: number;
  u32: number;
  u64: number;
  i64: number;
  number: number;
  textList: string[];
  object: Record<string, number>;
  orderRefs: { symbol: string; orderId: number; marketType?: "futures" | "spot" | null }[];
  exportSelections: { marketType: string; symbol: string }[];
  tokenData: TokenData;
  binanceCredentials: BinanceCredentials;
  gridBotParams: GridBotParams;
  remoteServerConfig: RemoteServerConfig;
}

export interface ArgSpec<K extends ArgKind = ArgKind, O extends boolean = boolean> {
  readonly kind: K;
  readonly optional: O;
}

const req = <K extends ArgKind>(kind: K): ArgSpec<K, false> => ({ kind, optional: false });
const opt = <K extends ArgKind>(kind: K): ArgSpec<K, true> => ({ kind, optional: true });

// Sorted by name, keys in the order the dispatcher reads them.
export const COMMANDS = {
  apply_launcher_window_mode: {},
  apply_vds_window_mode: { enabled: req("bool"), showAssets: opt("bool") },
  auth_is_token_valid: { tokenData: req("tokenData") },
  auth_load_token: {},
  auth_login: { apiUrl: req("text"), username: req("text"), password: req("text") },
  auth_logout: {},
  auth_needs_refresh: { tokenData: req("tokenData") },
  auth_refresh_token: { apiUrl: req("text") },
  binance_http_health_check: {},
  cancel_futures_order: { userCode: req("text"), symbol: req("text"), orderId: req("u64"), marketType: opt("text") },
  cancel_futures_orders_bulk: { userCode: req("text"), orders: req("orderRefs") },
  cancel_uninstall_preflight: {},
  change_verification_email_proxy: { userCode: req("text"), email: req("text"), verificationToken: opt("text") },
  check_app_version_status: { userCode: opt("text") },
  check_core_status: {},
  check_engine_heartbeat: { userCode: req("text") },
  check_field_unique_in_database: { field: req("text"), value: req("text") },
  check_is_first_run: {},
  check_local_service_status: {},
  check_ref_kod_exists: { refKod: req("text") },
  check_remote_core_status: { userCode: req("text"), deviceId: opt("text") },
  check_update_file_exists: { version: req("text") },
  check_user_active_session: { userCode: req("text") },
  check_user_exists_and_get_dates: { userCode: req("text") },
  check_version_compatibility: { currentVersion: req("text") },
  close_binance_listen_key: { userCode: req("text"), listenKey: req("text") },
  close_in_app_browser: {},
  close_pwa_window: {},
  close_splash_window: {},
  connect_account_websocket: { userCode: req("text") },
  connect_binance_websocket: { symbols: req("textList"), interval: opt("text") },
  create_binance_listen_key: { userCode: req("text") },
  create_futures_limit_order: { userCode: opt("text"), symbol: req("text"), side: req("text"), quantity: req("number"), price: req("number"), positionSide: opt("text"), clientOrderId: opt("text") },
  create_futures_limit_order_smart: { userCode: req("text"), symbol: req("text"), userDirection: req("text"), quantity: req("number"), price: req("number"), marketType: opt("text"), isSymbolChecked: opt("bool"), isManualSource: opt("bool"), positionSide: opt("text"), upperVolumeLimit: opt("number"), clientOrderId: opt("text"), skipQuantityRecalc: opt("bool"), replacesOrderId: opt("u64") },
  create_futures_market_order: { userCode: req("text"), symbol: req("text"), side: req("text"), quantity: req("number"), positionSide: opt("text"), reduceOnly: opt("bool") },
  create_grid_session: { params: req("gridBotParams") },
  debug_position_mode: {},
  delete_credentials: {},
  delete_user_api_credentials: { userCode: opt("text") },
  disable_wake_lock: {},
  disable_window_close_button: {},
  disconnect_binance_websocket: {},
  discover_traded_symbols: { userCode: req("text") },
  enable_wake_lock: {},
  encrypt_remote_credentials_payload: { userCode: opt("text"), deviceId: opt("text"), apiKey: opt("text"), secretKey: opt("text"), switchToReal: opt("bool") },
  ensure_device_id_proxy: { userCode: opt("text"), deviceId: opt("text"), language: opt("text") },
  execute_safe_uninstall: { userCode: opt("text"), deviceId: opt("text"), closePositions: opt("bool"), cancelOrders: opt("bool"), stopRemoteService: opt("bool"), fromNsisPreflight: opt("bool") },
  exit_and_restart_desktop: { userCode: opt("text"), deviceId: opt("text") },
  exit_app: { isVds: opt("bool"), isSessionTakeover: opt("bool"), deviceId: opt("text"), userCode: opt("text"), lang: opt("text"), hostType: opt("text"), stopService: opt("bool") },
  exit_launcher_only: {},
  export_trades_to_xlsx: { userCode: req("text"), selections: req("exportSelections"), outputPath: req("text") },
  fetch_binance_trc20_deposit_address: { userCode: opt("text"), apiKey: opt("text"), secretKey: opt("text") },
  fetch_url: { url: req("text") },
  force_exit_process: {},
  generate_api_keys_script: { userCode: opt("text"), language: opt("text") },
  generate_vds_install_guide: { userCode: req("text"), deviceId: req("text"), language: opt("text"), isPaper: opt("bool") },
  generate_vds_stop_guide: { userCode: req("text"), deviceId: req("text"), language: opt("text") },
  get_all_asset_precisions: {},
  get_all_binance_tickers: {},
  get_all_futures_tickers: {},
  get_all_grid_sessions: {},
  get_app_version: {},
  get_asset_precision: { symbol: req("text") },
  get_binance_futures_ticker: { symbol: req("text"), marketType: opt("text") },
  get_binance_klines: { symbol: req("text"), interval: req("text"), limit: req("u32") },
  get_binance_server_time: {},
  get_binance_ticker: { symbol: req("text"), marketType: opt("text") },
  get_core_balance: {},
  get_core_ipc_secret: {},
  get_core_market_data: {},
  get_core_onchain: {},
  get_core_opportunities: {},
  get_core_orders: {},
  get_device_secret_cmd: { deviceId: req("text") },
  get_exchange_symbols: { marketType: req("text") },
  get_external_ip: {},
  get_filled_order_history: { userCode: req("text"), symbol: req("text"), limit: opt("u32"), marketType: opt("text") },
  get_filled_order_stats_bulk: { userCode: req("text"), symbols: req("textList"), limit: opt("u32"), marketType: opt("text") },
  get_filled_orders_and_stats_bulk: { userCode: req("text"), symbols: req("textList"), limit: opt("u32"), marketType: opt("text") },
  get_futures_account_balance_summary: { userCode: req("text"), marketType: opt("text") },
  get_futures_all_orders_with_start_time: { userCode: req("text"), startTime: opt("u64"), symbols: opt("textList"), assetStartTimes: opt("object"), assetOrderIds: opt("object") },
  get_futures_order: { userCode: req("text"), symbol: req("text"), orderId: req("u64"), marketType: opt("text") },
  get_futures_order_history: { userCode: opt("text"), symbol: req("text"), limit: opt("u32"), marketType: opt("text") },
  get_futures_orders: { userCode: req("text"), marketType: opt("text"), symbol: opt("text") },
  get_futures_position_mode: { userCode: req("text") },
  get_futures_positions: { userCode: req("text"), marketType: opt("text") },
  get_futures_ticker: { symbol: req("text") },
  get_grid_session: { sessionId: req("text") },
  get_launcher_launch_context: {},
  get_machine_id: {},
  get_max_supported_resolution: {},
  get_merged_user_trades: { userCode: req("text"), symbol: req("text"), limit: opt("u32"), marketType: opt("text"), deep: opt("bool") },
  get_os_autostart: {},
  get_platform: {},
  get_queue_stats: {},
  get_screen_resolution: {},
  get_server_time: {},
  get_traded_symbols: { userCode: req("text"), marketType: req("text"), quoteSuffix: opt("text"), symbolContains: opt("text"), skipSymbols: opt("textList") },
  get_uninstall_preflight_summary: { userCode: opt("text"), deviceId: opt("text") },
  get_update_result: {},
  get_user_info_from_database: { userCode: req("text") },
  get_user_startup_data: { userCode: req("text") },
  get_user_trades: { symbol: req("text"), limit: opt("u32") },
  get_user_trades_all_from_id: { userCode: req("text"), marketType: req("text"), symbol: req("text"), startFromId: opt("u64"), deep: opt("bool") },
  has_credentials: {},
  hide_to_tray: {},
  initialize_app: {},
  initialize_mssql_database: {},
  is_uninstall_preflight_mode: {},
  is_user_inactive_with_valid_password_in_database: { userCode: req("text"), password: req("text") },
  is_window_maximized: {},
  keepalive_binance_listen_key: { userCode: req("text"), listenKey: req("text") },
  load_credentials: {},
  load_quor_assets_proxy: { userCode: req("text"), token: req("text") },
  load_user_api_credentials: { userCode: opt("text") },
  load_user_info_from_database: { userCode: req("text") },
  load_user_settings: { userCode: opt("text"), token: opt("text") },
  load_user_settings_proxy: { userCode: req("text"), token: opt("text") },
  load_vds_state: {},
  log_message: { message: req("text") },
  maximize_window: {},
  migrate_legacy_credentials: { userCode: req("text") },
  modify_futures_order: { userCode: req("text"), symbol: req("text"), orderId: req("u64"), side: req("text"), price: req("number"), quantity: req("number"), positionSide: opt("text"), newClientOrderId: opt("text") },
  open_browser_url: { url: req("text") },
  open_in_app_browser: { url: req("text"), title: req("text"), language: opt("text") },
  open_pwa_window: { url: req("text") },
  open_url: { url: req("text") },
  panic_close_all_orders: { userCode: req("text"), marketType: req("text"), side: opt("text"), symbol: opt("text") },
  panic_close_all_positions: { userCode: req("text"), marketType: req("text"), side: opt("text"), symbol: opt("text"), qty: opt("number") },
  pause_grid_session: { sessionId: req("text") },
  perform_api_login_proxy: { userCode: req("text"), password: req("text") },
  preload_asset_precisions: { symbols: req("textList") },
  provision_remote_vds_server: { config: req("remoteServerConfig"), userCode: req("text"), deviceId: req("text"), language: opt("text"), isPaper: opt("bool") },
  queue_merged_trades_request: { symbol: req("text"), limit: opt("u32") },
  regenerate_device_id_proxy: { userCode: opt("text"), newDeviceId: opt("text") },
  register_user_proxy: { userCode: req("text"), userName: req("text"), password: req("text"), email: req("text"), refKod: opt("text") },
  resend_email_otp_proxy: { userCode: req("text"), verificationToken: opt("text") },
  resize_vds_window: { showAssets: opt("bool"), compact: opt("bool") },
  restore_screen_resolution: { width: req("u32"), height: req("u32") },
  run_first_run_setup: {},
  save_credentials: { apiKey: req("text"), secretKey: req("text") },
  save_database_credentials: { server: req("text"), database: req("text"), username: req("text"), password: req("text"), port: opt("u16") },
  save_device_secret_cmd: { deviceId: req("text"), secret: req("text") },
  save_grid_sessions_proxy: { userCode: req("text"), token: req("text"), sessionsJson: req("text") },
  save_quor_assets_proxy: { userCode: req("text"), token: req("text"), assetsJson: req("text") },
  save_user_api_credentials: { userCode: opt("text"), apiKey: opt("text"), secretKey: opt("text"), deviceId: opt("text") },
  save_user_info_to_database: { userCode: req("text"), userName: req("text"), password: req("text"), email: req("text"), binanceTrx: opt("text"), machineId: opt("text"), refKod: opt("text"), version: opt("text"), ipAddress: opt("text") },
  save_user_settings_proxy: { userCode: req("text"), token: req("text"), settingsJson: req("text") },
  save_vds_state: { userCode: req("text"), userName: opt("text"), deviceId: opt("text"), vdsModeEnabled: opt("bool") },
  send_email_alert: { toEmail: req("text"), subject: req("text"), message: req("text") },
  send_email_to_admin: { subject: req("text"), message: req("text") },
  send_email_with_attachment: { toEmail: req("text"), subject: req("text"), message: req("text"), attachmentBase64: req("text"), attachmentName: req("text") },
  send_email_with_two_attachments: { toEmail: req("text"), subject: req("text"), message: req("text"), attachment1Base64: req("text"), attachment1Name: req("text"), attachment2Base64: req("text"), attachment2Name: req("text") },
  set_app_language: { lang: req("text") },
  set_backend_ban_until: { banUntil: opt("i64") },
  set_binance_credentials: { credentials: req("binanceCredentials") },
  set_controller_proxy: { userCode: req("text"), controller: req("text"), deviceId: req("text") },
  set_futures_position_mode: { userCode: req("text"), dual: req("bool") },
  set_market_type: { marketType: req("text") },
  set_os_autostart: { enable: req("bool") },
  set_screen_resolution: { width: req("u32"), height: req("u32") },
  set_tray_language: { lang: req("text") },
  set_window_maximizable: { maximizable: req("bool") },
  set_window_title: { title: req("text") },
  show_main_window: {},
  start_grid_session: { sessionId: req("text") },
  start_local_service: { userCode: req("text"), deviceId: req("text"), isPaper: req("bool"), language: opt("text") },
  start_request_queue: {},
  stop_account_websocket: {},
  stop_grid_session: { sessionId: req("text") },
  stop_local_service: { userCode: opt("text"), deviceId: opt("text") },
  stop_remote_vds_server: { config: req("remoteServerConfig"), userCode: opt("text"), deviceId: opt("text") },
  sync_ban_from_binance: { banUntil: req("i64") },
  sync_launcher_version_to_db: { userCode: opt("text"), deviceId: opt("text") },
  take_monitor_screenshot: {},
  take_window_screenshot: { windowLabel: req("text") },
  test_binance_connection: {},
  trigger_app_update: { version: req("text") },
  trim_process_memory: {},
  ui_heartbeat: { timestampMs: opt("i64"), timestamp: opt("i64"), visibilityState: opt("text"), hasFocus: opt("bool") },
  update_user_api_key_status_in_database: { userCode: req("text"), hasApiKey: req("bool"), binanceTrx: opt("text") },
  update_user_binance_trx_in_database: { userCode: req("text"), binanceTrx: req("text") },
  update_user_email_password_in_database: { userCode: req("text"), email: req("text"), password: opt("text"), currentPassword: opt("text") },
  update_user_is_allowed_in_database: { userCode: req("text"), isAllowed: req("bool"), accessToken: opt("text") },
  update_user_login_status_in_database: { userCode: req("text"), isActive: req("bool"), isUser: req("bool"), version: opt("text"), ipAddress: opt("text"), deviceId: opt("text") },
  update_user_password_in_database: { userCode: req("text"), password: req("text"), currentPassword: opt("text") },
  validate_user_credentials_in_database: { userCode: req("text"), password: req("text") },
  vds_sync_custom_push_proxy: { deviceId: req("text"), op: req("text"), bodyJson: req("text") },
  vds_sync_delete_proxy: { deviceId: req("text"), userCode: opt("text") },
  vds_sync_get_device_id_proxy: { userCode: req("text") },
  vds_sync_migrate_proxy: { deviceId: req("text"), bodyJson: req("text") },
  vds_sync_poll_commands_proxy: { deviceId: req("text") },
  vds_sync_push_proxy: { deviceId: req("text"), bodyJson: req("text") },
  verify_email_otp_proxy: { userCode: req("text"), otp: req("text"), verificationToken: opt("text") },
  verify_password_hash: { password: req("text"), hash: req("text") },
} as const satisfies Record<string, Record<string, ArgSpec>>;

export type CommandName = keyof typeof COMMANDS;
type SpecOf<N extends CommandName> = (typeof COMMANDS)[N];
type RequiredKeys<S> = { [K in keyof S]: S[K] extends ArgSpec<ArgKind, false> ? K : never }[keyof S];
type OptionalKeys<S> = { [K in keyof S]: S[K] extends ArgSpec<ArgKind, true> ? K : never }[keyof S];
type ValueOf<A> = A extends ArgSpec<infer K, boolean> ? KindTypes[K] : never;
type Flatten<T> = { [K in keyof T]: T[K] };

/** The named arguments of command N: required keys must be there, optional ones may be null. */
export type CommandArgs<N extends CommandName> = Flatten<
  { [K in RequiredKeys<SpecOf<N>>]: ValueOf<SpecOf<N>[K]> } & {
    [K in OptionalKeys<SpecOf<N>>]?: ValueOf<SpecOf<N>[K]> | null;
  }
>;

export function isCommandName(name: string): name is CommandName {
  return Object.prototype.hasOwnProperty.call(COMMANDS, name);
}

/** The argument keys of a command in the dispatcher's reading order. */
export function commandKeys(name: CommandName): string[] {
  return Object.keys(COMMANDS[name]);
}
