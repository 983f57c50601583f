// What the commands answer, as the pages read it. Commands whose answer the main interface
// reads member by member have their own record here; the rest answer JSON that their callers
// check where they use it.
import type { CommandName, JsonObject, JsonValue, TokenData } from "./commands";

/** One symbol of the core's market data; the core has written each member under two names. */
export interface CoreTicker {
  price?: number | string;
  priceChange?: number | string;
  price_change?: number | string;
  priceChangePercent?: number | string;
  price_change_percent?: number | string;
  changePercent?: number | string;
  high?: number | string;
  highPrice?: number | string;
  low?: number | string;
  lowPrice?: number | string;
  volume?: number | string;
}

export type CoreBalance = number | { total_margin_balance?: number | string; marginBalance?: number | string };

export interface OnchainReport {
  unifiedIndex?: number;
  whaleAccumulationRatio?: number;
  currentFng?: number;
  whaleDiff?: number;
  takerDiff?: number;
  fngDiff?: number;
  lsDiff?: number;
  outlook?: string;
  fngData?: JsonValue[];
  whaleTxs?: JsonValue[];
  binanceTakerBuyRatio?: number;
  btcLongRatio?: number;
  ethGasPrice?: number;
  status?: string;
  data?: OnchainReport;
}

/** One order of the exchange as the order commands answer it. */
export interface FuturesOrder {
  orderId: number | string;
  clientOrderId?: string;
  symbol?: string;
  side?: string;
  status?: string;
  type?: string;
  price?: string | number;
  origQty?: string | number;
  executedQty?: string | number;
  avgPrice?: string | number;
  cumQuote?: string | number;
  time?: number;
  positionSide?: string;
  [key: string]: JsonValue | undefined;
}

/** A merged trade, one per order; the program has written some members under two names. */
export interface MergedTrade {
  symbol: string;
  order_id: number | string;
  side: string;
  quantity?: string | number;
  qty?: string | number;
  price: string | number;
  time: number;
  is_buyer?: boolean;
  isBuyer?: boolean;
  [key: string]: JsonValue | undefined;
}

export type KlineAnswer = { close: string | number; [key: string]: JsonValue } | JsonValue[];

export interface KnownAnswers {
  auth_load_token: TokenData | null;
  auth_logout: null;
  check_core_status: { status?: string } & JsonObject;
  get_core_market_data: Record<string, CoreTicker>;
  get_core_orders: JsonObject[];
  get_core_balance: CoreBalance;
  get_core_onchain: OnchainReport;
  get_core_opportunities: JsonValue;
  get_core_ipc_secret: string;
  get_device_secret_cmd: string | null;
  save_device_secret_cmd: JsonValue;
  get_app_version: string;
  get_platform: string;
  get_machine_id: string;
  get_external_ip: string;
  ui_heartbeat: JsonValue;
  fetch_url: string;
  check_is_first_run: boolean;
  is_window_maximized: boolean;
  /** Raw JSON text {success, commands: [{cmd, payload, cmdId}]}. */
  vds_sync_poll_commands_proxy: string | { success?: boolean; commands?: JsonObject[] };
  /** The device id, or "null". */
  vds_sync_get_device_id_proxy: string;
  vds_sync_push_proxy: JsonValue;
  ensure_device_id_proxy: { deviceId: string; deviceSecret?: string };
  regenerate_device_id_proxy: { success?: boolean; deviceId?: string; deviceSecret?: string; action?: string; forceLogoutSent?: boolean; error?: string };
  /** The settings as an object or JSON text. */
  load_user_settings: JsonObject | string | null;
  /** The tracked-asset document as JSON text, empty when none. */
  load_quor_assets_proxy: string;
  /** The cloud's sign-in answer as JSON text. */
  perform_api_login_proxy: string;
  register_user_proxy: { success?: boolean; error?: string; code?: string; requiresEmailVerification?: boolean; verificationToken?: string; accessToken?: string; token?: string };
  verify_email_otp_proxy: { success?: boolean; error?: string; message?: string };
  resend_email_otp_proxy: { success?: boolean; error?: string; message?: string };
  change_verification_email_proxy: { success?: boolean; error?: string; message?: string; email?: string };
  /** JSON text with accessToken or token, refreshToken, requiresEmailVerification, verificationToken. */
  update_user_email_password_in_database: string;
  check_user_exists_and_get_dates: { exists?: boolean; userCode?: string; user_code?: string; is_api_key?: boolean; api_error?: string } & JsonObject;
  get_user_info_from_database: JsonObject;
  load_user_info_from_database: JsonObject;
  check_user_active_session: { isActive?: boolean; machineId?: string } & JsonObject;
  check_field_unique_in_database: boolean;
  check_ref_kod_exists: boolean;
  validate_user_credentials_in_database: boolean;
  is_user_inactive_with_valid_password_in_database: boolean;
  /** The core's status; offline, with why a core the program started has not come up when it knows. */
  check_local_service_status: { status?: string; active?: boolean; reason?: string } & JsonObject;
  check_engine_heartbeat: string | JsonObject;
  check_app_version_status: {
    status: "up_to_date" | "optional" | "mandatory" | "manual_update_required" | "updated";
    updateType?: string;
    isMandatory?: boolean;
    targetVersion?: string;
    minVersion?: string;
    currentVersion?: string;
    updateResult?: JsonValue;
    isManualRequired?: boolean;
    updateInProgress?: boolean;
    websiteUrl?: string;
  };
  check_update_file_exists: boolean;
  get_futures_account_balance_summary: number | JsonObject;
  get_uninstall_preflight_summary: {
    localCoreActive: boolean;
    remoteServiceActive: boolean;
    remoteHostType?: string;
    exchangeVerified: boolean;
    verificationWarning?: string;
    positions: Array<{ symbol: string; side: string; qty: number | string; entryPrice: number | string }>;
    openOrders: Array<{ symbol: string; side: string; qty: number | string; price: number | string }>;
  };
  get_binance_klines: KlineAnswer[];
  get_merged_user_trades: MergedTrade[];
  panic_close_all_positions: number;
  panic_close_all_orders: number;
  get_futures_position_mode: boolean | { dualSidePosition: boolean };
  /** [tick size, step size] */
  get_asset_precision: [number, number];
  create_futures_limit_order_smart: FuturesOrder;
  create_futures_limit_order: FuturesOrder;
  create_futures_market_order: FuturesOrder;
  get_futures_order: FuturesOrder;
  modify_futures_order: Partial<FuturesOrder>;
  test_binance_connection: boolean;
  create_binance_listen_key: string;
  get_futures_orders: JsonObject[];
  /** Per-symbol records: symbol, long_qty, short_qty, long_entry_price, short_entry_price, … */
  get_futures_positions: JsonObject[];
}

/** The answer of command N. */
export type CommandAnswer<N extends CommandName> = N extends keyof KnownAnswers ? KnownAnswers[N] : JsonValue;
