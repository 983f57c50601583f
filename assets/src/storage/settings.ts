// The user's settings document (what the page saves to the cloud and reads back), the page's
// settings storage object, and the rules around saving: nothing is saved before this page has
// loaded the user's settings, so a fresh page cannot overwrite them with defaults.

export const TRADING_DEFAULTS = {
  freshnessDuration: 3,
  assetFreshnessDuration: 1,
  freshnessCountdownInitial: 1,
  tpTimingScale: 5,
  tpPowerScale: 5,
  slTimingScale: 5,
  slPowerScale: 5,
  assetPositionWeightScale: 4,
  bullBearMarketScale: 3,
  safetyMarginMinProfitRate: 30,
  hybridPriceMargin: 20,
  last1000TradesWeightInPrice: 30,
  upperVolumeLimitPerOrder: 50,
  upperVolumeLimitPerBuyOrder: 50,
  gridValue: 0.7,
  pnlPercentage: 15,
} as const;

export type TradingParams = { -readonly [K in keyof typeof TRADING_DEFAULTS]: number };

export interface VolumeCaps {
  upperVolumeLimitPerOrder: number;
  upperVolumeLimitPerBuyOrder: number;
}

export const SAVE_BLOCKED_LOG = "⛔ saveSettingsToRemote BLOCKED — ayarlar henüz remote'dan yüklenmedi!";
export const SAVE_DEBOUNCE_MS = 500;

export const roundGrid = (v: number): number => Math.round(v * 10) / 10;

/** Both volume caps in real mode without custom settings: balance / 100, rounded, x 10, in 10..1000. */
export function volumeCapFromBalance(totalBalance: number): number {
  if (!Number.isFinite(totalBalance)) return 10;
  return Math.min(1000, Math.max(10, Math.round(totalBalance / 100) * 10));
}

export interface SettingsInputs {
  tradingParams: Partial<TradingParams>;
  customPresets: Array<{ values?: Partial<TradingParams>; [k: string]: unknown }>;
  isPaperTrading: boolean;
  /** The caps last stored for the mode not in use. */
  storedRealCaps?: VolumeCaps;
  storedPaperCaps?: VolumeCaps;
  storedHasCustomRealSettings: boolean;
  uiPreferences: Record<string, unknown>;
  local: Pick<Storage, "getItem">;
  screenshotSettings?: unknown;
  language: string;
}

/** The document saved as `settingsJson` of save_user_settings_proxy. */
export function buildSettingsDocument(s: SettingsInputs): Record<string, unknown> {
  const tradingParams: TradingParams = { ...TRADING_DEFAULTS, ...s.tradingParams };
  tradingParams.gridValue = roundGrid(tradingParams.gridValue);
  const current: VolumeCaps = {
    upperVolumeLimitPerOrder: tradingParams.upperVolumeLimitPerOrder,
    upperVolumeLimitPerBuyOrder: tradingParams.upperVolumeLimitPerBuyOrder,
  };
  const fallback: VolumeCaps = {
    upperVolumeLimitPerOrder: TRADING_DEFAULTS.upperVolumeLimitPerOrder,
    upperVolumeLimitPerBuyOrder: TRADING_DEFAULTS.upperVolumeLimitPerBuyOrder,
  };
  const get = (k: string) => s.local.getItem(k);
  const threshold = Number(get("quorvel_occasion_threshold_level"));
  const sortStored = get("quormob_other_assets_sort_by_distance");
  const sortOtherByDistance = sortStored === null ? true : sortStored === "true";
  const onChainAlarms = {
    alertsEnabled: get("quorvel_alerts_enabled") !== "false",
    alertsMuted: get("quorvel_alerts_muted") === "true",
    alertMinFng: get("quorvel_alert_min_fng") ?? "35",
    alertMaxFng: get("quorvel_alert_max_fng") ?? "75",
    alertWhaleValue: get("quorvel_alert_whale_value") ?? "100000",
    alertMaxGas: get("quorvel_alert_max_gas") ?? "1.0",
    alertMinTakerBuy: get("quorvel_alert_min_taker_buy") ?? "49.0",
  };
  return {
    tradingParams,
    customPresets: s.customPresets.map((p) =>
      p.values && typeof p.values.gridValue === "number" ? { ...p, values: { ...p.values, gridValue: roundGrid(p.values.gridValue) } } : p,
    ),
    isPaperTrading: s.isPaperTrading,
    realTradingParams: s.isPaperTrading ? (s.storedRealCaps ?? fallback) : current,
    paperTradingParams: s.isPaperTrading ? current : (s.storedPaperCaps ?? fallback),
    hasCustomRealSettings: s.isPaperTrading ? s.storedHasCustomRealSettings : true,
    uiPreferences: { presetMode: "stable", wakeLockEnabled: false, ...s.uiPreferences, isPaperTrading: s.isPaperTrading },
    onChainAlarms,
    occasionThresholdLevel: Number.isFinite(threshold) && get("quorvel_occasion_threshold_level") !== null ? threshold : 8,
    sortOtherByDistance,
    screenshotSettings: s.screenshotSettings ?? null,
    language: s.language,
  };
}

export interface SaverPorts {
  userCode(): string | undefined;
  token(): string | undefined;
  document(): Record<string, unknown>;
  save(args: { userCode: string; token: string; settingsJson: string }): Promise<unknown>;
  log(text: string): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

/** Saves the settings document: only with a user and a token, and only once loaded. */
export class SettingsSaver {
  private loaded = false;
  private timer: unknown;

  constructor(private readonly p: SaverPorts) {}

  /** The user's settings were read in this page; saves may go. Dropped on a user change. */
  markLoaded(loaded = true): void {
    this.loaded = loaded;
  }

  get isLoaded(): boolean {
    return this.loaded;
  }

  /** Saves now; false when refused (not loaded and not forced, or no user or token). */
  async saveNow(force = false): Promise<boolean> {
    const out = await this.save(force);
    if (out.error !== undefined) throw new Error(out.error);
    return out.saved;
  }

  /** Saves now and says what happened: saved, refused (and why) or failed (and the cause). */
  async save(force = false): Promise<{ saved: boolean; reason?: "settings_not_loaded" | "not_signed_in" | "save_failed"; error?: string }> {
    if (!this.loaded && !force) {
      this.p.log(SAVE_BLOCKED_LOG);
      return { saved: false, reason: "settings_not_loaded" };
    }
    const userCode = this.p.userCode();
    const token = this.p.token();
    if (!userCode || !token || token === "launcher_auth") return { saved: false, reason: "not_signed_in" };
    try {
      await this.p.save({ userCode, token, settingsJson: JSON.stringify(this.p.document()) });
      return { saved: true };
    } catch (e) {
      return { saved: false, reason: "save_failed", error: String((e as Error)?.message ?? e) };
    }
  }

  /** A trading parameter changed: save 500 ms after the last change. */
  tradingParamsChanged(): void {
    if (this.timer !== undefined) this.p.clearTimeout(this.timer);
    this.timer = this.p.setTimeout(() => {
      this.timer = undefined;
      void this.save().then((out) => {
        if (out.error !== undefined) this.p.log(`settings save failed: ${out.error}`);
      });
    }, SAVE_DEBOUNCE_MS);
  }
}

/**
 * The page's settings storage object: the shell's key-value store first (a file per user),
 * local storage with the value as JSON when the store refuses, as the access rules make it.
 */
export interface KeyValueStore {
  get(file: string, key: string): Promise<unknown>;
  set(file: string, key: string, value: unknown): Promise<void>;
}

export function settingsStoreFile(userCode: string | undefined): string {
  return userCode ? `.settings-${userCode}.dat` : ".settings.dat";
}

export class SettingsStorage {
  constructor(
    private readonly local: Pick<Storage, "getItem" | "setItem">,
    private readonly userCode: () => string | undefined,
    private readonly store?: KeyValueStore,
  ) {}

  async get<T = unknown>(key: string): Promise<T | undefined> {
    if (this.store) {
      try {
        const v = await this.store.get(settingsStoreFile(this.userCode()), key);
        if (v !== undefined && v !== null) return v as T;
      } catch {
        // Refused: local storage holds it.
      }
    }
    const text = this.local.getItem(key);
    if (text === null) return undefined;
    try {
      return JSON.parse(text) as T;
    } catch {
      return text as unknown as T;
    }
  }

  async set(key: string, value: unknown): Promise<void> {
    if (this.store) {
      try {
        await this.store.set(settingsStoreFile(this.userCode()), key, value);
        return;
      } catch {
        // Refused: fall through to local storage.
      }
    }
    this.local.setItem(key, JSON.stringify(value));
  }
}
