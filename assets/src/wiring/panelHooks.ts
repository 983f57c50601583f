// What the mobile panel's commands do to the page itself: the language, the tracked symbols
// and their asset document, the settings (the page's settings store, the cloud document), the
// fill reset, the charts, the grid sessions and the trades read again into the device
// document. Each hook answers what it did, so the acknowledgement says only what happened.

import type { CheckedOutcome, Doc, PagePort, RefreshOutcome, SettingsSaveOutcome } from "../sync";
import { normalizeSymbol } from "../rules/symbols";
import { FILL_RESET_VALUES } from "../session/fillReset";
import type { SettingsStorage } from "../storage/settings";

/** At most this many symbols are tracked closely, over both markets. */
const MAX_CHECKED = 6;
/** At most this many symbols are read again for one refresh, 500 ms apart. */
const REFRESH_MAX_SYMBOLS = 10;
const REFRESH_GAP_MS = 500;

type Market = "spot" | "futures";
type Category = "checked" | "nonchecked" | "traded";
/** The tracked-asset document: each category per market. */
type AssetDocument = Record<Category, Record<Market, string[]>>;

interface PanelHookDeps {
  local: Storage;
  userCode(): string;
  token(): string;
  deviceId(): string;
  /** The page language's one road (false for a code that is none of the four). */
  changeLanguage(code: string): boolean;
  /** The program's commands. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** A signed exchange read through the ban gate and the budget. */
  exchangeRead(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** A cloud route of the page's own (path with query), JSON body; rejects on a refusal. */
  cloudPost(pathAndQuery: string, body: unknown): Promise<unknown>;
  /** Queues a command for the device's core at the cloud (the page's route, else the program's). */
  deviceCommand(deviceId: string, body: unknown): Promise<unknown>;
  /** The core's local command and asset routes; failures are the caller's to ignore. */
  corePost(path: string, body: unknown): Promise<unknown>;
  /** The tracked lists the page shows now (the cloud's, read at sign-in), when it has them. */
  trackedNow(): { checked: string[]; nonchecked: string[]; traded: string[] } | undefined;
  /** The page's tracked lists changed (the desk shows them). */
  trackedChanged(doc: AssetDocument): void;
  /** Saves the user's settings document (the page's saver). */
  saveSettings(): Promise<SettingsSaveOutcome>;
  /** A trading parameter changed: the saver saves after its quiet time. */
  tradingParamsChanged(): void;
  settingsStore: Pick<SettingsStorage, "set">;
  syncWrite(path: string, value: unknown): void;
  /** Every symbol the page knows of (orders, grid sessions, positions, trade snapshots). */
  knownSymbols(): string[];
  /** Reloads the charts shown; answers how many. */
  reloadCharts(): number;
  marketType(): Market;
  sleep(ms: number): Promise<void>;
  now(): number;
  log(text: string): void;
}

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function symbols(v: unknown): string[] {
  return Array.isArray(v) ? [...new Set(v.map((s) => normalizeSymbol(s)).filter(Boolean))] : [];
}

/** A stored asset document in the per-market form (a bare list counts as futures). */
function readAssetDocument(value: unknown): AssetDocument {
  const doc = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const inner = typeof doc.assets === "string" ? parse(doc.assets) : doc.assets && typeof doc.assets === "object" ? doc.assets : doc;
  const src = (inner && typeof inner === "object" ? inner : {}) as Record<string, unknown>;
  const category = (v: unknown): Record<Market, string[]> => {
    if (Array.isArray(v)) return { spot: [], futures: symbols(v) };
    const r = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
    return { spot: symbols(r.spot), futures: symbols(r.futures) };
  };
  return { checked: category(src.checked), nonchecked: category(src.nonchecked), traded: category(src.traded) };
}

function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : typeof reason === "string" ? reason : JSON.stringify(reason);
}

/** The trades of one symbol as the device document carries them. */
function tradeRows(answer: unknown): Doc[] {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === "object" && Array.isArray((answer as Doc).trades) ? (answer as Doc).trades : [];
  return (list as unknown[]).filter((t): t is Doc => !!t && typeof t === "object");
}

/** The page's hooks for the panel's commands. */
export function panelPageHooks(deps: PanelHookDeps): Partial<PagePort> {
  const assetsKey = () => `user_active_assets_${deps.userCode().toUpperCase()}`;

  const saveAssets = async (doc: AssetDocument): Promise<{ saved: boolean; error?: string }> => {
    const userCode = deps.userCode();
    const assetsJson = JSON.stringify(doc);
    let saved = false;
    let error: string | undefined;
    try {
      await deps.invoke("save_quor_assets_proxy", { userCode, token: deps.token(), assetsJson });
      saved = true;
    } catch (viaProgram) {
      try {
        await deps.cloudPost(`/api/user?op=quorvel-assets&userCode=${encodeURIComponent(userCode)}`, { assets: assetsJson });
        saved = true;
      } catch (viaCloud) {
        error = `${errorText(viaProgram)}; ${errorText(viaCloud)}`;
      }
    }
    // The core trades the tracked symbols: the local one hears the change at once, a remote one
    // through its command queue once the cloud kept the document.
    deps.corePost("/api/assets", doc).catch((reason) => deps.log(`[PWA] core assets update failed: ${errorText(reason)}`));
    const device = deps.deviceId();
    if (saved && device) {
      deps.deviceCommand(device, { cmd: "UPDATE_ASSETS", payload: { assets: doc }, timestamp: deps.now() })
        .catch((reason) => deps.log(`[PWA] UPDATE_ASSETS not queued: ${errorText(reason)}`));
    }
    return error === undefined ? { saved } : { saved, error };
  };

  return {
    setLanguage: (code) => {
      const upper = code.trim().toUpperCase();
      return deps.changeLanguage(upper === "ZH" ? "ZN" : upper);
    },

    setChecked: async (symbol, checked): Promise<CheckedOutcome> => {
      // The stored document (it holds both markets), else the lists the page shows.
      const stored = parse(deps.local.getItem(assetsKey()));
      const doc = readAssetDocument(stored ?? deps.trackedNow() ?? {});
      const market = deps.marketType();
      const sym = normalizeSymbol(symbol);
      const has = doc.checked[market].includes(sym);
      if (checked && !has && doc.checked.spot.length + doc.checked.futures.length >= MAX_CHECKED) {
        return { checked: doc.checked[market], saved: false, refused: "checked_limit", error: `At most ${MAX_CHECKED} symbols are tracked` };
      }
      if (checked) {
        if (!has) doc.checked[market] = [...doc.checked[market], sym];
        doc.nonchecked[market] = doc.nonchecked[market].filter((s) => s !== sym);
      } else {
        doc.checked[market] = doc.checked[market].filter((s) => s !== sym);
        if (!doc.nonchecked[market].includes(sym)) doc.nonchecked[market] = [...doc.nonchecked[market], sym];
      }
      deps.local.setItem(assetsKey(), JSON.stringify(doc));
      deps.trackedChanged(doc);
      const out = await saveAssets(doc);
      return { checked: doc.checked[market], ...out };
    },

    applySettings: async (settings) => {
      // The keys the command's storage step wrote go to the settings store as well.
      const written = Object.keys(settings).filter((k) => deps.local.getItem(k) !== null && TRADING_KEYS.has(k));
      for (const key of written) {
        const v = Number(deps.local.getItem(key));
        await deps.settingsStore.set(key, Number.isFinite(v) ? v : deps.local.getItem(key)).catch(() => undefined);
      }
      if (written.length) deps.tradingParamsChanged();
      return written;
    },

    saveSettings: () => deps.saveSettings(),

    fillReset: async () => {
      deps.local.setItem("last_filled_order_time", String(deps.now()));
      for (const [key, value] of Object.entries(FILL_RESET_VALUES)) {
        deps.local.setItem(key, String(value));
        await deps.settingsStore.set(key, value).catch(() => undefined);
      }
      deps.tradingParamsChanged();
    },

    refreshCharts: () => deps.reloadCharts(),

    gridSessions: async () => {
      let raw: unknown;
      try {
        raw = await deps.invoke("get_all_grid_sessions", {});
      } catch (reason) {
        deps.log(`[PWA] grid sessions unavailable: ${errorText(reason)}`);
        return [];
      }
      const list = typeof raw === "string" ? parse(raw) : raw;
      const rows = Array.isArray(list) ? list : list && typeof list === "object" && Array.isArray((list as Doc).sessions) ? (list as Doc).sessions as unknown[] : [];
      return rows.filter((s): s is Doc => !!s && typeof s === "object").map((s) => {
        const params = (s.params && typeof s.params === "object" ? s.params : {}) as Doc;
        return {
          id: s.id ?? null, symbol: s.symbol ?? params.symbol ?? null, status: s.status ?? null,
          pnl: s.totalPnL ?? s.pnl ?? 0, roi: s.roi ?? null, created: s.createdAt ?? s.created ?? null,
          levels: Array.isArray(s.levels) ? (s.levels as Doc[]).map((l) => (l && typeof l === "object" ? l.price : l)) : [],
          params, pos: s.pos ?? s.position ?? null, buyPrice: s.buyPrice ?? null, sellPrice: s.sellPrice ?? null,
          loPrice: s.loPrice ?? null, loSide: s.loSide ?? null,
        };
      });
    },

    executedOrderSymbols: (given, all) => {
      const wanted = all ? [...given, ...deps.knownSymbols()] : given;
      return [...new Set(wanted.map((s) => normalizeSymbol(s)).filter(Boolean))].slice(0, REFRESH_MAX_SYMBOLS);
    },

    refreshExecutedOrders: async (list): Promise<RefreshOutcome> => {
      const refreshed: string[] = [];
      const failed: RefreshOutcome["failed"] = [];
      const userCode = deps.userCode();
      for (const [i, symbol] of list.entries()) {
        if (i > 0) await deps.sleep(REFRESH_GAP_MS);
        try {
          const trades = tradeRows(await deps.exchangeRead("get_merged_user_trades", { userCode, symbol, limit: 1000, marketType: "futures" }));
          deps.syncWrite(`executedOrders/${symbol}`, trades);
          refreshed.push(symbol);
        } catch (reason) {
          failed.push({ symbol, error: errorText(reason) });
        }
      }
      if (refreshed.length) {
        try {
          const stats = await deps.exchangeRead("get_filled_order_stats_bulk", { userCode, symbols: refreshed, limit: 1000, marketType: "futures" });
          deps.local.setItem(`filled_order_stats_${userCode}_futures`, JSON.stringify(stats));
        } catch (reason) {
          deps.log(`[PWA] filled-order statistics not refreshed: ${errorText(reason)}`);
        }
      }
      return { symbols: list, refreshed, failed };
    },
  };
}

/** The trading parameters a panel's settings change may carry (the settings store keeps them). */
const TRADING_KEYS = new Set([
  "freshnessDuration", "assetFreshnessDuration", "freshnessCountdownInitial", "tpTimingScale", "tpPowerScale", "slTimingScale",
  "slPowerScale", "assetPositionWeightScale", "safetyMarginMinProfitRate", "bullBearMarketScale", "hybridPriceMargin",
  "last1000TradesWeightInPrice", "upperVolumeLimitPerOrder", "upperVolumeLimitPerBuyOrder", "pnlPercentage",
]);
