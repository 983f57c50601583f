// The main interface's entry: mounts the trading desk (or the management hub when the
// launcher opened it so), after taking over the launcher's signed-in session.
import { computed, signal } from "@preact/signals";
import { render } from "preact";
import {
  BtcRatios, bridgePresent, CoreRoutes, errorText, ETH_RPC_ENDPOINTS, ethGasPriceGwei, invoke, listen, resolveDeviceId,
} from "./bridge";
import { FUTURES_HOST, SPOT_HOST } from "./rules/traffic/exchangeAccess";
import { currentLang } from "./i18n";
import { DeskView } from "./screens/desk/DeskView";
import { programDeskData, type ProgramLink } from "./screens/desk/programData";
import { FirstRunDialog } from "./screens/desk/FirstRunDialog";
import { InternetDialog } from "./screens/desk/InternetDialog";
import { SignInDialog } from "./screens/desk/SignInDialog";
import { StartupDialog } from "./screens/desk/StartupDialog";
import { needsOwnStartup, StartupSequence } from "./session/startup";
import { followLanguage, pageLanguage } from "./session/language";
import { pageLanguage as mainPageLanguage, translateProgramError } from "./i18n/main";
import { readOrders } from "./screens/desk/data";
import { DeskStore, loaded } from "./screens/desk/store";
import { t } from "./screens/desk/texts";
import { applyTheme, theme } from "./screens/desk/theme";
import { programHubData } from "./screens/hub/data";
import { HubView } from "./screens/hub/HubView";
import { displayCheck, restoreResolution } from "./session/display";
import { executeInitializationStep } from "./session/initSteps";
import { applyFillReset } from "./session/fillReset";
import { storeSwitches, type SessionUser } from "./session/identity";
import { CLOSE_PREVENTED_TEXT, mountMainInterface } from "./session/mount";
import { returnToLauncher, signOut } from "./session/navigation";
import { preHydrateSession } from "./session/prehydrate";
import { applyRestoredSettings } from "./session/applySettings";
import { sharingReads } from "./session/sharedCalls";
import { ErrorBoundary } from "./session/ErrorBoundary";
import { LauncherStandby } from "./session/LauncherStandby";
import { loadUserSettings, restoreAllUserDataOnLogin } from "./session/restore";
import { SessionTakeoverCheck } from "./session/takeover";
import { exportTrades } from "./session/tradeExport";
import { runMemoryUpkeep, UPKEEP_INTERVAL_MS } from "./session/upkeep";
import { Connectivity } from "./session/connectivity";
import { VersionWatch } from "./session/version";
import { Button, Notice, Spinner } from "./ui";
import { StatusStrip } from "./screens/desk/StatusStrip";
import { pageCloudBase, readDeviceId } from "./storage/identity";
import { CORE_BASE } from "./core/client";
import {
  connectivityReads, createPageWiring, leaveIfPanelControls, messageEffects, mountPage, pageChangeLanguage, startSignedIn, tryCoreProxy, type PageUser,
} from "./wiring/page";
import { installOrderWiring } from "./wiring/orders";
import { panelPageHooks } from "./wiring/panelHooks";
import { browserNotifier } from "./events/log";
import { paperDatabaseOf } from "./rules/paper";
import { openQuorvelDB } from "./storage/db";
import { buildSettingsDocument, SettingsSaver, SettingsStorage, TRADING_DEFAULTS, volumeCapFromBalance } from "./storage/settings";
import { AUTO_REFRESH_CHARTS_EVENT, workerTicker } from "./bridge/heartbeat";
import { readTrackedAssets } from "./screens/desk/data";
import { followCoreFeed, openLoopbackFeed } from "./streams/coreFeed";
import { symbolRulesLoader } from "./rules/deskOrders";
import "./styles/tokens.css";
import "./main.css";

/** How long the page waits for the launcher's session before it says how to sign in. */
const SESSION_WAIT_MS = 15_000;

const local = window.localStorage;
const session = window.sessionStorage;
const user = signal<SessionUser | null>(null);
const banner = signal<{ kind: "error" | "warn" | "info" | "ok"; text: string } | null>(null);
const offline = signal<string | null>(null);
const needsSignIn = signal(false);
const firstRun = signal(false);
/** The stand-by view: the launcher's frame over the window while the mobile panel has control. */
const standby = signal(false);

const inHub = () => (session.getItem("quorvel_view_mode") ?? local.getItem("quorvel_view_mode")) === "MANAGEMENT_HUB";
const log = (text: string) => console.info(text);

/** Every direct request of the page gets this long before it is aborted. */
const REQUEST_LIMIT_MS = 10_000;

async function limitedFetch(url: string, init: RequestInit = {}, what = url): Promise<Response> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_LIMIT_MS);
  try {
    return await fetch(url, { ...init, signal: abort.signal });
  } catch (reason) {
    throw new Error(abort.signal.aborted ? `${what}: no answer within ${REQUEST_LIMIT_MS / 1000} s` : `${what}: ${errorText(reason)}`);
  } finally {
    clearTimeout(timer);
  }
}

async function coreGet(path: string): Promise<unknown> {
  const response = await limitedFetch(CORE_BASE + path, {}, `core ${path}`);
  if (!response.ok) throw new Error(`core ${path} answered ${response.status}`);
  return response.json();
}

async function corePost(path: string, body?: unknown): Promise<unknown> {
  const init: RequestInit = { method: "POST" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const response = await limitedFetch(CORE_BASE + path, init, `core ${path}`);
  if (!response.ok) throw new Error(`core ${path} answered ${response.status}`);
  return response.json().catch(() => null);
}

const connectivity = new Connectivity({
  programTest: bridgePresent(window) ? () => connectivityReads(wiring).programTest() : undefined,
  onLine: () => navigator.onLine,
  ping: (url, signal) => connectivityReads(wiring).ping(url, signal),
  raise: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
  log,
});

const hasExchangeKeys = () => !!user.value && local.getItem(`quorvel_user_has_api_key_${user.value.userCode}`) === "true";
const pageUser = (): PageUser | null => user.value && { ...user.value, token: user.value.token ?? session.getItem("auth_token") ?? "" };
const standingSymbols = () => {
  const grid = store.grid.value.state === "ready" ? store.grid.value.value.map((g) => g.symbol) : [];
  const t = store.tracked.value.state === "ready" ? store.tracked.value.value : { checked: [], nonchecked: [], traded: [] };
  return [...new Set(["BTCUSDT", "ETHUSDT", "USDTTRY", ...grid, ...t.checked, ...t.nonchecked, ...t.traded])];
};

// Traffic control, the streams and the event log; the desk's exchange reads pass the ban gate
// and the budget, and its prices and candles come from the page's one market stream.
const wiring = createPageWiring({
  win: window, user: pageUser, inHub, hasExchangeKeys,
  baseSymbols: standingSymbols,
  interval: () => store.interval.value,
  startupRunning: () => startup.state.value.open,
  coreProxyActive: () => window.__coreProxyActive === true,
  // The event log's entries also go out as desktop notifications where the web view allows them.
  notifier: browserNotifier(() => true),
});
const EXCHANGE_READS = new Set(["get_futures_orders", "get_futures_account_balance_summary", "get_futures_positions",
  "get_merged_user_trades", "get_binance_klines", "get_all_binance_tickers"]);
const sharedInvoke = sharingReads((name, args) => (EXCHANGE_READS.has(name) ? wiring.exchangeRead(name, args) : invoke(name, args)),
  ["get_futures_orders", "get_futures_account_balance_summary", "get_futures_positions", "load_quor_assets_proxy", "get_all_grid_sessions"]);
const connection = computed(() => {
  const s = wiring.streams.market.state.value;
  return s === "connected" ? "connected" : s === "connecting" ? "connecting" : "disconnected";
});

const link: ProgramLink = {
  invoke: sharedInvoke,
  exchangeRead: sharedInvoke,
  feed: wiring.feed,
  listen: (event, handler) => listen(event, handler),
  coreGet,
};

// ---- the user's settings in the cloud ------------------------------------------------------
// The settings document as this page last loaded it: what the page does not keep in its own
// keys (the other mode's caps, presets, preferences) is saved back as it came.
let loadedSettings: Record<string, unknown> = {};
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function currentSettingsDocument(): Record<string, unknown> {
  const paper = local.getItem("paper_trading_mode") === "true";
  const params: Record<string, number> = {};
  for (const key of Object.keys(TRADING_DEFAULTS)) {
    const v = Number(local.getItem(key));
    if (local.getItem(key) !== null && Number.isFinite(v)) params[key] = v;
  }
  const caps = (v: unknown) => {
    const c = obj(v);
    return typeof c.upperVolumeLimitPerOrder === "number" && typeof c.upperVolumeLimitPerBuyOrder === "number"
      ? { upperVolumeLimitPerOrder: c.upperVolumeLimitPerOrder, upperVolumeLimitPerBuyOrder: c.upperVolumeLimitPerBuyOrder } : undefined;
  };
  const realCaps = caps(loadedSettings.realTradingParams);
  const paperCaps = caps(loadedSettings.paperTradingParams);
  return buildSettingsDocument({
    tradingParams: params,
    customPresets: Array.isArray(loadedSettings.customPresets) ? loadedSettings.customPresets as Array<Record<string, unknown>> : [],
    isPaperTrading: paper,
    ...(realCaps ? { storedRealCaps: realCaps } : {}),
    ...(paperCaps ? { storedPaperCaps: paperCaps } : {}),
    storedHasCustomRealSettings: loadedSettings.hasCustomRealSettings === true,
    uiPreferences: {
      ...obj(loadedSettings.uiPreferences),
      theme: theme.value, language: currentLanguageCode(),
      autoOrderEnabled: local.getItem("autoOrderEnabled") === "true",
      isAgingOrderPriceCheckEnabled: local.getItem("isAgingOrderPriceCheckEnabled") === "true",
      selectedInterval: store.interval.value,
    },
    local,
    screenshotSettings: loadedSettings.screenshotSettings,
    language: currentLanguageCode(),
  });
}

function currentLanguageCode(): string {
  return (local.getItem("quorvel_lang") ?? "EN").toUpperCase();
}

const saver = new SettingsSaver({
  userCode: () => user.value?.userCode,
  token: () => pageUser()?.token,
  document: currentSettingsDocument,
  save: async ({ userCode, token, settingsJson }) => {
    try {
      await invoke("save_user_settings_proxy", { userCode, token, settingsJson });
    } catch (viaProgram) {
      // Outside the program (or when it fails) the page posts the document itself.
      try {
        await cloudFetch(`/api/user?op=quorvel-settings&userCode=${encodeURIComponent(userCode)}`, {
          method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: JSON.stringify({ settings: JSON.parse(settingsJson) }),
        });
      } catch (viaCloud) {
        throw new Error(`${errorText(viaProgram)}; ${errorText(viaCloud)}`);
      }
    }
    local.setItem(`quorvel_settings_${userCode}`, settingsJson);
    local.setItem("quorvel-settings", settingsJson);
  },
  log,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as number),
});

// The page's settings storage object: the shell's key-value store, local storage when it refuses.
const settingsStore = new SettingsStorage(local, () => user.value?.userCode, {
  get: (file, key) => invoke("plugin:store|get", { path: file, key }),
  set: async (file, key, value) => { await invoke("plugin:store|set", { path: file, key, value }); },
});

/** Every symbol the page knows of: held orders, grid sessions, positions and trade snapshots. */
function knownSymbols(): string[] {
  const out = new Set<string>();
  const orders = store.orders.value.state === "ready" ? store.orders.value.value : [];
  for (const o of orders) out.add(o.symbol);
  if (store.grid.value.state === "ready") for (const g of store.grid.value.value) out.add(g.symbol);
  if (store.positions.value.state === "ready") for (const p of store.positions.value.value) out.add(p.symbol);
  for (let i = 0; i < local.length; i++) {
    const key = local.key(i);
    const m = key ? /^(.+USDT)_(long_qty|short_qty|net_position)$/.exec(key) : null;
    if (m && Number(local.getItem(key!)) !== 0) out.add(m[1]);
  }
  return [...out].filter(Boolean);
}

// The page's own orders: order modules, paper account, risk rules, device sync and the panel's
// commands, on the page's traffic control.
const orderWiring = installOrderWiring({
  invoke: (name, args) => invoke(name, args),
  listen: bridgePresent(window) ? (event, handler) => listen(event, handler) : undefined,
  storage: local,
  win: window as unknown as Record<string, unknown>,
  clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
  traffic: wiring.traffic,
  streams: wiring.streams,
  userCode: () => user.value?.userCode ?? "",
  signedIn: () => user.value !== null,
  deviceId: () => user.value?.deviceId ?? local.getItem("quorvel_device_id") ?? "",
  cloudBase: () => cloudBase(),
  fetch: (url, init) => limitedFetch(url, init, "cloud sync"),
  // The order modules' notices are log texts (module tags, their own words): the event log
  // keeps them; the desk says each outcome in the page's words.
  notice: (level, text) => { wiring.log(text, level === "error" ? "error" : level === "warning" ? "warning" : "info"); },
  dispatch: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
  coreActive: () => window.__coreProxyActive === true,
  postCoreCommand: (body) => corePost("/api/command", body),
  coreGet,
  corePost,
  accountChanged: () => { void store.reloadAccount(); },
  orderGone: (orderId) => store.dropOrder(orderId),
  // The chart's candles and the stream's klines feed the sizing's sideways detector.
  klines: () => {
    const held = new Map<string, readonly unknown[]>(wiring.streams.market.klines);
    for (const [key, list] of chartKlines) if (!held.has(key) || (held.get(key)?.length ?? 0) < list.length) held.set(key, list);
    return held;
  },
  // The paper account lives in the page's database; the first run moves what page storage holds.
  paperDatabase: lazyPaperDatabase(),
  // The device sync's keep-alive and watchdog run on a worker's timer, so a hidden window keeps them.
  syncTimers: {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as number),
    backgroundInterval: (fn, ms) => workerTicker(window as never)(ms, fn),
  },
  page: panelPageHooks({
    local,
    userCode: () => user.value?.userCode ?? "",
    token: () => pageUser()?.token ?? "",
    deviceId: () => user.value?.deviceId ?? local.getItem("quorvel_device_id") ?? "",
    changeLanguage: (code) => changePageLanguage(code),
    invoke: (name, args) => invoke(name, args),
    exchangeRead: (name, args) => wiring.exchangeRead(name, args),
    cloudPost: (path, body) => cloudFetch(path, {
      method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${pageUser()?.token ?? ""}` }, body: JSON.stringify(body),
    }),
    deviceCommand: (deviceId, body) => deviceSyncPost("command", deviceId, body),
    corePost,
    trackedNow: () => (store.tracked.value.state === "ready" ? store.tracked.value.value : undefined),
    trackedChanged: (doc) => { store.put(store.tracked, readTrackedAssets(doc)); },
    saveSettings: () => saver.save(),
    tradingParamsChanged: () => saver.tradingParamsChanged(),
    settingsStore,
    syncWrite: (path, value) => wiring.sync.write(path, value),
    knownSymbols,
    reloadCharts: () => {
      store.chartReload.value++;
      return inHub() ? 0 : 1;
    },
    marketType: () => "futures",
    sleep: (ms) => new Promise((done) => setTimeout(done, ms)),
    now: () => Date.now(),
    log,
  }),
  log,
});

function lazyPaperDatabase() {
  let opened: Promise<ReturnType<typeof paperDatabaseOf>> | undefined;
  const db = () => (opened ??= openQuorvelDB().then((d) => paperDatabaseOf(d as never)));
  return {
    load: async () => (await db()).load(),
    save: async (snapshot: Parameters<ReturnType<typeof paperDatabaseOf>["save"]>[0]) => (await db()).save(snapshot),
    clear: async () => (await db()).clear(),
  };
}
// Window messages write into the device document through the page's one device sync.
wiring.sync = {
  write: (path, value) => orderWiring.sync.writeDeviceData(path, value),
  push: () => orderWiring.sync.triggerImmediatePush(),
  start: () => orderWiring.updateRegistration(),
  // The launcher stopped the local core: the device's record says so at once.
  pushOffline: async () => {
    const deviceId = user.value?.deviceId ?? local.getItem("quorvel_device_id") ?? "";
    if (!deviceId) return undefined;
    const body = { status: "offline", active: false, lastSeen: Date.now() };
    try {
      return await invoke("vds_sync_push_proxy", { deviceId, bodyJson: JSON.stringify(body) });
    } catch {
      return cloudFetch(`/api/sync?op=push&deviceId=${encodeURIComponent(deviceId)}`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      });
    }
  },
};

/** The candles the chart loaded, by "<SYMBOL>_<interval>" (the sideways detector reads them too). */
const chartKlines = new Map<string, unknown[]>();
const deskData = orderWiring.deskData(programDeskData({
  userCode: () => user.value?.userCode ?? "",
  token: () => user.value?.token ?? session.getItem("auth_token") ?? "",
}, link));
const store = new DeskStore({
  ...deskData,
  klines: async (symbol, interval, limit) => {
    const candles = await deskData.klines(symbol, interval, limit);
    chartKlines.set(`${symbol.toUpperCase()}_${interval}`, candles);
    return candles;
  },
});
window.addEventListener(AUTO_REFRESH_CHARTS_EVENT, () => { store.chartReload.value++; });

// In real mode without custom real settings the volume caps follow the balance.
store.balance.subscribe((b) => {
  const margin = b.state === "ready" ? b.value?.marginBalance : undefined;
  if (margin === undefined || !(margin > 0) || local.getItem("paper_trading_mode") === "true") return;
  if (loadedSettings.hasCustomRealSettings === true) return;
  const cap = String(volumeCapFromBalance(margin));
  for (const key of ["upperVolumeLimitPerOrder", "upperVolumeLimitPerBuyOrder"]) local.setItem(key, cap);
});
// The hub's on-chain page: the core's report (its command, else its route) beside the page's
// own public reads, which pass the exchange gate and budget like every exchange read.
const hub = programHubData({
  invoke: (name, args) => invoke(name, args),
  routes: new CoreRoutes((url, init) => window.fetch(url, init)),
  corePost,
  ratios: new BtcRatios((host, path) => wiring.publicRead((host === "spot" ? SPOT_HOST : FUTURES_HOST) + path), () => Date.now()),
  gasPrice: () => ethGasPriceGwei(ETH_RPC_ENDPOINTS, (url, init) => limitedFetch(url, init, "gas price")),
});

/** The cloud address of the page's own calls (the request wrapper's: credentials go only there). */
function cloudBase(): string {
  return pageCloudBase(local, window);
}

/**
 * A sync operation posted for a device: the page's own cloud route, else the program's relay
 * of the same operation (the page cannot always reach the cloud the program reaches).
 */
async function deviceSyncPost(op: string, deviceId: string, body: unknown): Promise<unknown> {
  const q = encodeURIComponent;
  try {
    return await cloudFetch(`/api/sync?op=${q(op)}&deviceId=${q(deviceId)}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
  } catch (viaPage) {
    try {
      return await invoke("vds_sync_custom_push_proxy", { deviceId, op, bodyJson: JSON.stringify(body) });
    } catch (viaProgram) {
      throw new Error(`${errorText(viaPage)}; ${errorText(viaProgram)}`);
    }
  }
}

/**
 * The user's device when the hand-over names none in its form: the stored ones, else the
 * cloud's (the page's route, else the program's), whose secret the program keeps sealed.
 */
async function findDeviceId(userCode: string, given: string): Promise<string> {
  return readDeviceId(local, userCode, given) ?? resolveDeviceId(userCode, {
    local,
    ensureDeviceId: async (code) => {
      let answer: unknown;
      try {
        answer = await cloudFetch(`/api/sync?op=ensureDeviceId&userCode=${encodeURIComponent(code)}`);
      } catch {
        answer = await invoke<unknown>("ensure_device_id_proxy", { userCode: code, deviceId: null, language: currentLanguageCode() });
      }
      const a = (typeof answer === "string" ? JSON.parse(answer) : answer) as { deviceId?: unknown; deviceSecret?: unknown } | null;
      return {
        ...(typeof a?.deviceId === "string" ? { deviceId: a.deviceId } : {}),
        ...(typeof a?.deviceSecret === "string" ? { deviceSecret: a.deviceSecret } : {}),
      };
    },
    saveDeviceSecret: (deviceId, secret) => invoke("save_device_secret_cmd", { deviceId, secret }),
  });
}

const version = new VersionWatch({
  invoke: (name, args) => invoke(name, args),
  fetch: (url, init) => fetch(url, init),
  cloudBase,
  userCode: () => user.value?.userCode,
  announce: (kind, detail) => {
    banner.value = kind === "starting"
      ? { kind: "info", text: t("update_starting") }
      : { kind: "error", text: t("update_failed", { detail: detail ? `: ${detail}` : "" }) };
  },
  // The program's known English error phrases in the page language.
  translateError: (text) => translateProgramError(text, mainPageLanguage(local)),
});

const takeover = new SessionTakeoverCheck({
  invoke: (name, args) => invoke(name, args),
  userCode: () => user.value?.userCode ?? "",
  language: () => (local.getItem("quorvel_lang") ?? "EN").toUpperCase(),
  notify: (text) => { banner.value = { kind: "error", text }; },
  closeWindow: () => window.close(),
});

function hydrate(authData: unknown, deviceId?: unknown, switches?: unknown) {
  return preHydrateSession(authData, deviceId, {
    local,
    session,
    invoke: sharedInvoke,
    sessionToken: () => session.getItem("auth_token") ?? "",
    inHub,
    findDeviceId,
    signIn: (u) => { user.value = u; needsSignIn.value = false; offline.value = null; },
    loadSettings: async (u) => {
      let cloudAnswered = false;
      const found = await loadUserSettings({
        userCode: u.userCode, token: u.token, local, log,
        invoke: (name, args) => invoke(name, args),
        cloud: async (code, token) => {
          const base = cloudBase();
          if (!base) throw new Error("no cloud address configured");
          const headers: Record<string, string> = { "Content-Type": "application/json" };
          if (u.deviceId) headers["x-device-id"] = u.deviceId;
          if (token && token !== "launcher_auth") headers.Authorization = `Bearer ${token}`;
          const device = u.deviceId ? `&deviceId=${encodeURIComponent(u.deviceId)}` : "";
          const r = await limitedFetch(`${base}/api/user?op=quorvel-settings&userCode=${encodeURIComponent(code)}${device}`, { headers },
            "cloud settings");
          if (!r.ok) throw new Error(`cloud answered ${r.status}`);
          cloudAnswered = true;
          return r.json();
        },
        core: () => coreGet("/api/user-settings"),
      });
      // Saves go only once this page holds the user's settings (or the cloud said there are none):
      // a fresh page never overwrites them with its defaults.
      loadedSettings = found?.settings ?? {};
      if (found || cloudAnswered) saver.markLoaded(true);
      if (found) {
        const prefs = (found.settings.uiPreferences ?? {}) as Record<string, unknown>;
        if (prefs.theme === "light" || prefs.theme === "dark") applyTheme(prefs.theme);
        const cached = (key: string) => Number(local.getItem(`${key}_${u.userCode}`)) || 0;
        const total = loaded(store.balance.value)?.marginBalance
          ?? cached("quorvel_cached_futures_balance") + cached("quorvel_cached_spot_balance");
        applyRestoredSettings(found.settings, local, total, (payload) => {
          void corePost("/api/command", { command: "setOnchainAlarmSettings", payload }).catch(() => {});
        });
      }
    },
    restoreUserData: (u) => {
      restoreAllUserDataOnLogin(u.userCode, local);
      currentLang.value = pageLanguage(local.getItem("quorvel_lang"));
    },
    clearMemoryCaches: () => { store.clear(); saver.markLoaded(false); loadedSettings = {}; },
    loadTrackedAssets: () => store.loadTracked(),
    loadGridSessions: () => store.loadGrid(),
    setHasApiKey: (has) => { if (user.value) local.setItem(`quorvel_user_has_api_key_${user.value.userCode}`, String(has)); },
    tryCoreProxy: async () => {
      const on = await tryCoreProxy(wiring, window, {
        // A changed order list from the core may mean fills: the account is read again (the
        // one account the desk shows, which the core holds in paper mode).
        orders: () => store.scheduleAccountReload(),
        balance: () => void store.loadBalance(true),
      });
      if (on) startCoreFeed();
      return on;
    },
    coreProxyActive: () => window.__coreProxyActive === true,
    connectStreams: () => startSignedIn(wiring, standingSymbols(), hasExchangeKeys()),
    setBalance: (b) => {
      store.put(store.balance, {
        marginBalance: b.marginBalance, walletBalance: b.marginBalance, availableBalance: b.availableBalance ?? 0,
        unrealizedPnl: loaded(store.balance.value)?.unrealizedPnl ?? 0,
      });
    },
    setOpenOrders: (orders) => { store.put(store.orders, orderWiring.withPaperOrders(readOrders(orders))); },
    startAutoRefresh: () => void wiring.streams.background.startAutoRefresh(),
    startDeviceSync: () => orderWiring.updateRegistration(),
    applySwitches: () => {},
    log,
  }, switches);
}

async function cloudFetch(pathAndQuery: string, init?: RequestInit): Promise<unknown> {
  const base = cloudBase();
  if (!base) throw new Error("no cloud address configured");
  const response = await limitedFetch(base.replace(/\/+$/, "") + pathAndQuery, init, `cloud ${pathAndQuery.split("?")[0]}`);
  if (!response.ok) throw new Error(`cloud answered ${response.status}`);
  return response.json().catch(() => null);
}

function runStartupStep(mode: string, step: number, userCode?: string, deviceId?: string): Promise<string> {
  return executeInitializationStep({
    local,
    invoke: (name, args) => sharedInvoke(name, args) as never,
    pageUserCode: () => user.value?.userCode ?? local.getItem("last_user_code") ?? "",
    pageDeviceId: () => user.value?.deviceId ?? local.getItem("quorvel_device_id") ?? "",
    reconcileOrders: async () => { await orderWiring.reconcileOrders(); },
    reloadOpenOrders: async () => {
      await store.loadOrders(true);
      return store.orders.value.state === "ready" ? store.orders.value.value : [];
    },
    setOpenOrders: () => { void store.loadOrders(true); },
    corePost,
    cloudGet: (path) => cloudFetch(path),
    loadTrackedAssets: async () => {
      await store.loadTracked();
      return store.tracked.value.state === "ready" ? store.tracked.value.value.checked : [];
    },
    gridSymbols: () => (store.grid.value.state === "ready" ? store.grid.value.value.map((g) => g.symbol) : []),
    startAutoRefresh: () => void wiring.streams.background.startAutoRefresh(),
    refreshFilledStats: async () => { await store.loadTrades(); },
    refreshControlStats: async () => { await Promise.all([store.loadBalance(true), store.loadPositions(true)]); },
    loadKlines: async (symbol, interval) => { await wiring.exchangeRead("get_binance_klines", { symbol, interval, limit: 500 }); },
    warmFuturesPrices: async () => { await wiring.exchangeRead("get_all_binance_tickers"); },
    raisePageEvent: (name) => window.dispatchEvent(new Event(name)),
    cloudHeartbeat: async (status, hostType) => {
      const u = user.value;
      if (!u) return;
      const q = (v: string) => encodeURIComponent(v);
      await cloudFetch(`/api/sync?op=heartbeat&userCode=${q(u.userCode)}&hostType=${q(hostType)}&status=${status}&deviceId=${q(u.deviceId)}`,
        { method: "POST" });
    },
    log,
  }, mode, step, userCode, deviceId);
}

declare global {
  interface Window {
    __appReady?: boolean;
    __coreProxyActive?: boolean;
  }
}

const startup = new StartupSequence({
  local,
  loadGridSessions: () => store.loadGrid(),
  loadTrackedAssets: () => store.loadTracked(),
  reconcileOrders: async () => { await orderWiring.reconcileOrders(); },
  reloadOpenOrders: () => store.loadOrders(true),
  corePost: (path) => corePost(path),
  missingOrderCheck: () => new Promise<void>((resolve) => {
    window.addEventListener("missingOrderCheckCompleted", () => resolve(), { once: true });
    window.dispatchEvent(new Event("triggerMissingOrderCheck"));
  }),
  startAutoRefresh: () => void wiring.streams.background.startAutoRefresh(),
  refreshFilledStats: () => store.loadTrades(),
  refreshControlStats: async () => { await Promise.all([store.loadBalance(true), store.loadPositions(true)]); },
  raise: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
  banActive: () => wiring.traffic.ban.isBanActive(),
  streamSymbols: standingSymbols,
  connectMarketStream: (symbols) => wiring.streams.market.connectWebSocket(symbols),
  setAlgoActive: (on) => { local.setItem("autoAlgoMode", String(on)); },
  eventLog: (type, message) => wiring.log(message, type),
  log,
});

async function deviceIdByUser(userCode: string): Promise<string | null> {
  const answer = await invoke<unknown>("vds_sync_get_device_id_proxy", { userCode });
  const a = (typeof answer === "string" ? JSON.parse(answer) : answer) as { deviceId?: unknown } | null;
  const id = a?.deviceId;
  return typeof id === "string" && id !== "null" && id !== "" ? id : null;
}

async function leaveForLauncher() {
  await returnToLauncher({ local, session, invoke: (n, a) => invoke(n, a), replace: (url) => window.location.replace(url), log });
}

async function doSignOut() {
  takeover.stop();
  version.stop();
  orderWiring.stop();
  await signOut({ local, session, invoke: (n, a) => invoke(n, a), replace: (url) => window.location.replace(url), log },
    user.value?.userCode ?? "", user.value?.deviceId ?? "");
}

async function doExport(symbols: string[]): Promise<string | null> {
  const outcome = await exportTrades(user.value?.userCode ?? "", symbols.map((symbol) => ({ symbol })), {
    invoke: (n, a) => invoke(n, a),
    downloadDir: () => invoke<string>("plugin:path|resolve_directory", { directory: "Download" }),
    saveDialog: (options) => invoke<string | null>("plugin:dialog|save", { options }),
  });
  return outcome.ok ? null : outcome.error;
}

// ---- the views -------------------------------------------------------------------------------

function Waiting() {
  return (
    <div class="main-waiting" data-testid="view-waiting">
      <div class="main-logo">QUORVEL</div>
      {offline.value ? <Notice kind="error" action={<Button onClick={() => window.location.reload()}>{t("retry")}</Button>}>{offline.value}</Notice>
        : needsSignIn.value ? (
          <>
            <Notice kind="info" action={<Button onClick={() => void leaveForLauncher()}>{"← Launcher'a Dön"}</Button>}>
              {t("sign_in_needed")}
            </Notice>
            <SignInDialog local={local} session={session} invoke={(name, args) => invoke(name, args)}
              deviceIdByUser={deviceIdByUser}
              onSignedIn={async (authData, deviceId) => {
                if (!(await hydrate(authData, deviceId))) throw new Error("Could not load user info");
                if (needsOwnStartup(local)) void startup.run();
              }} />
          </>
        ) : <span><Spinner /> {t("signing_in")}</span>}
    </div>
  );
}

// ---- the core's live event feed (while the page reads the core) ------------------------------
/** undefined: no core proxy; true/false: the feed is open or reconnecting. */
const coreFeedUp = signal<boolean | undefined>(undefined);
let stopCoreFeed: (() => void) | undefined;
const feedSecret = (() => {
  let got: Promise<string> | undefined;
  return () => (got ??= invoke<string>("get_core_ipc_secret").then((s) => String(s ?? "")).catch((e) => { got = undefined; throw e; }));
})();
function startCoreFeed(): void {
  if (stopCoreFeed) return;
  coreFeedUp.value = false;
  stopCoreFeed = followCoreFeed({
    url: async () => {
      const secret = await feedSecret();
      return secret ? `${CORE_BASE.replace(/^http/, "ws")}/ws?panel=DESKTOP&secret=${encodeURIComponent(secret)}` : undefined;
    },
    open: (url) => openLoopbackFeed(url),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as number),
    ticker: (payload) => wiring.pushTicker(payload),
    accountChanged: () => store.scheduleAccountReload(),
    state: (up) => { coreFeedUp.value = up; },
    log: (m) => wiring.log(m, "warning"),
  });
}

/** A symbol's tick and step, once per symbol (the order entry and the modify show them and send on them). */
const symbolRules = symbolRulesLoader((name, args) => invoke(name, args));

/** The symbol's leverage as the account keeps it, when known. */
function leverageOf(symbol: string): number | undefined {
  if (orderWiring.account() === "page-paper") return orderWiring.paper.leverageOf(symbol) || undefined;
  const held = loaded(store.positions.value)?.find((p) => p.symbol === symbol && p.leverage > 0)?.leverage;
  const stored = Number(local.getItem(`${symbol}_leverage`));
  return held ?? (stored > 0 ? stored : undefined);
}

function changePageLanguage(code: string): boolean {
  return pageChangeLanguage(window, code, (c) => { currentLang.value = pageLanguage(c); }, (path, value) => wiring.sync.write(path, value));
}

function App() {
  const u = user.value;
  const v = version.state.value;
  void theme.value;
  return (
    <ErrorBoundary local={local} session={session} reload={() => window.location.reload()}>
      {banner.value && <div class="desk-banner" role="status" data-testid="main-banner">
        <Notice kind={banner.value.kind}>{banner.value.text}</Notice></div>}
      {v.update === "optional" && !v.inProgress && (
        <div class="desk-banner" data-testid="update-banner">
          <span>{t("update_available", { version: v.latest })}</span>
          <Button kind="primary" onClick={() => void version.startUpdate(v.latest, true)}>{t("update_now")}</Button>
        </div>
      )}
      {v.apiBlocked && <div class="desk-banner muted" data-testid="api-blocked" title={v.lastError}>{t("api_blocked")}</div>}
      <InternetDialog onAnswer={(answer) => connectivity.resolveInternetPopup(answer)} />
      <StartupDialog sequence={startup} local={local} />
      {firstRun.value && <FirstRunDialog invoke={(name) => invoke(name)} local={local} onClose={() => { firstRun.value = false; }} />}
      {standby.value && <LauncherStandby language={() => mainPageLanguage(local)} origin={window.location.origin} />}
      {!u ? <Waiting />
        : inHub() ? <HubView store={store} hub={hub} userName={u.userName} initialPage={session.getItem("quorvel_default_page")}
            onBack={() => void leaveForLauncher()} />
        : <>
            <DeskView statusStrip={<StatusStrip wiring={wiring} coreProxy={coreFeedUp.value !== undefined} coreFeedUp={coreFeedUp.value === true} />}
              store={store} userName={u.userName} connection={connection.value}
              banned={wiring.traffic.ban.view.value.phase !== "none"} onSignOut={() => void doSignOut()} onExport={doExport}
              onLauncher={() => void leaveForLauncher()}
              symbolRules={symbolRules} leverageOf={leverageOf} eventLog={wiring.eventLog}
              onLanguage={(lang) => void changePageLanguage(lang === "zh" ? "ZN" : lang.toUpperCase())}
              orderActions={orderWiring.actions} />
          </>}
    </ErrorBoundary>
  );
}

// ---- mount -----------------------------------------------------------------------------------

function watchFills() {
  if (!bridgePresent(window)) return;
  // A fill resets five trading parameters: the settings document follows after the quiet time.
  void listen("order-update", (p) => { if (applyFillReset(p, local, Date.now())) saver.tradingParamsChanged(); }).catch(() => {});
}

const root = document.getElementById("root");
if (root) {
  applyTheme(theme.value);
  currentLang.value = pageLanguage(local.getItem("quorvel_lang"));
  followLanguage(window, (lang) => { currentLang.value = lang; });
  root.textContent = "";
  render(<App />, root);
  setTimeout(() => { if (!user.value && !offline.value) needsSignIn.value = true; }, SESSION_WAIT_MS);
  window.addEventListener("beforeunload", () => { void restoreResolution({ invoke: (n, a) => invoke(n, a), local }); });
  window.addEventListener("pagehide", () => { delete window.__LAUNCHER_BRIDGE__; });
  window.addEventListener("switchToLauncher", () => { void leaveForLauncher(); });
  setInterval(() => {
    void runMemoryUpkeep({
      local, now: () => Date.now(), dropTooltipCache: () => {},
      collectGarbage: (window as { gc?: () => void }).gc, invoke: (name) => invoke(name),
    });
  }, UPKEEP_INTERVAL_MS);
  void mountMainInterface({
    local,
    session,
    invoke: (name, args) => invoke(name, args),
    // Storage protection, request wrapper, heartbeats, messages, launcher bridge and streams.
    startAppHeartbeat: () => mountPage(wiring, {
      win: window, inHub,
      main: {
        cloudBase: cloudBase(),
        userCode: () => user.value?.userCode, token: () => pageUser()?.token, deviceId: () => user.value?.deviceId,
        sessionSecrets: new Map(),
      },
      effects: messageEffects(wiring, window, {
        local, session, user: pageUser, hasExchangeKeys,
        setSwitches: (s) => storeSwitches(s, local),
        preHydrateSession: (authData, deviceId, switches) => hydrate(authData, deviceId, switches),
        desktopTakesControl: () => { startup.close(); standby.value = false; },
        showStandby: () => { standby.value = true; },
        setLanguage: (code) => void changePageLanguage(code),
        corePost,
      }),
      launcherBridge: {
        preHydrateSession: (authData, deviceId) => hydrate(authData, deviceId),
        executeInitializationStep: (mode, step, userCode, deviceId) => runStartupStep(mode, step, userCode, deviceId),
      },
      applyLanguage: (code) => { currentLang.value = pageLanguage(code); },
      credentialsSaved: (code) => { if (code.toUpperCase() === user.value?.userCode.toUpperCase()) void wiring.streams.account.setup(); },
    }),
    wrapFetch: () => {},
    setLauncherBridge: () => {},
    preventWindowClose: () => {
      if (!bridgePresent(window)) return;
      void listen("close-requested", () => log(CLOSE_PREVENTED_TEXT)).catch(() => {});
      window.addEventListener("contextmenu", (e) => e.preventDefault());
    },
    displayCheck: () => displayCheck({
      invoke: (name, args) => invoke(name, args),
      local,
      screenSize: () => ({ width: window.screen.width, height: window.screen.height }),
      isMaximized: () => invoke<boolean>("is_window_maximized"),
      maximize: () => invoke<void>("maximize_window"),
      askResolution: async (size) => window.confirm(`Set the display to 1920x1080? (now ${size.width}x${size.height})`),
      notify: (text) => { banner.value = { kind: "info", text }; },
      setScale: (scale) => { document.documentElement.style.zoom = String(scale); },
      log,
    }),
    startBanWatch: () => {},  // the streams' start attached the ban gate
    openFirstRun: () => { firstRun.value = true; },
    raiseAppReady: () => { window.__appReady = true; window.dispatchEvent(new Event("app-ready")); },
    inHub,
    hydrate: (authData) => hydrate(authData),
    signedIn: () => user.value !== null,
    testConnection: () => connectivity.test(),
    showOffline: (text) => { offline.value = text; },
    openSignIn: () => { needsSignIn.value = true; },
    startVersionCheck: () => { if (bridgePresent(window)) version.start(); },
    startTakeoverCheck: () => takeover.start(),
    startCloudSide: () => watchFills(),
    returnToLauncherStep3: () => void leaveIfPanelControls(window),
    log,
  });
}

// The order modules: each loads as a script of its own the first time the interface needs it.
import * as orderModules from "./rules/orders/load";

Object.defineProperty(window, "__quorvelOrderModules", { value: orderModules });
