// The main page's wiring: the contract (storage protection, QuorvelDB, request wrapper,
// heartbeats, page messages, launcher bridge, core proxy), traffic control and the streams,
// built once and joined here so the page entry stays a list of calls. The desk reads the
// exchange only through `exchangeRead` (ban gate and budget) and takes prices and candles from
// the market stream through `feed`; it opens no stream of its own.
import { signal, type Signal } from "@preact/signals";
import {
  attachProgramEvents, documentOrigin, installLauncherBridge, installMainPage, invoke, isPageLanguage, listenPageLanguageEvent, listenPageMessages,
  returnToLauncherAtMount, sendLanguageToFrames, startCoreProxy, emitLanguageChanged, CoreRoutes,
  type CoreProxyPorts, type LauncherBridge, type MainPage, type MainPageDeps, type MessageEffects, type PageLanguage,
} from "../bridge";
import { tryCall } from "../bridge/call";
import { EventLog, type Notifier } from "../events/log";
import { openQuorvelDB } from "../storage/db";
import { changeLanguage } from "../i18n/main";
import { BAN_BLOCK_TEXT, createTraffic, errorText, hostBridge, systemClock, type Banner, type Bridge, type Clock, type LogType, type Traffic } from "../rules/traffic";
import { installPageHooks, storageStore, windowPageEvents } from "../streams/browser";
import { createStreams, type MarketType, type PageState, type Streams } from "../streams";

/** The signed-in user as the page holds it. */
export interface PageUser {
  userCode: string;
  userName: string;
  deviceId: string;
  token: string;
  email?: string | null;
}

export interface PageWiringDeps {
  win: Window;
  user(): PageUser | null;
  inHub(): boolean;
  /** The standing stream symbols: fixed ones, grid sessions, tracked symbols. */
  baseSymbols(): string[];
  interval(): string | null;
  hasExchangeKeys(): boolean;
  startupRunning(): boolean;
  /** A core on this machine serves prices and orders (the core proxy). */
  coreProxyActive(): boolean;
  clock?: Clock;
  bridge?: Bridge;
  notifier?: Notifier;
  /** The page's own fetch for the listed public reads (a time limit applies). */
  fetchJson?: (url: string) => Promise<unknown>;
  /** Public-IP echo services for the IP-restriction handling. */
  echoServices?: [string, string];
}

type Handler<T> = (value: T) => void;

/** Prices and candles as the market stream takes them, fanned out to the views. */
export interface StreamFeed {
  onTicker(handler: Handler<Record<string, unknown>>): () => void;
  onKlines(handler: Handler<{ symbol: string; interval: string; klines: unknown[] }>): () => void;
}

export interface PageWiring {
  traffic: Traffic;
  streams: Streams;
  eventLog: EventLog;
  /** The log the streams and traffic control write (the event log, and the console). */
  log(message: string, type?: LogType): void;
  feed: StreamFeed;
  /** Hands a ticker to the feed's views (the core proxy's prices). */
  pushTicker(payload: Record<string, unknown>): void;
  /** The IP-restriction banner while the restriction lasts. */
  ipBanner: Signal<Banner | null>;
  /** A signed exchange read through the program, after the ban gate and the budget. */
  exchangeRead<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** One of the page's listed public exchange reads; anything else is refused. */
  publicRead<T = unknown>(url: string): Promise<T>;
  /** Set by `mountPage`. */
  main: MainPage | null;
  /** The device document the window messages write; the device sync plugs in here. */
  sync: DeviceSyncPort;
  stop(): void;
}

/** What the window messages need of the device sync (no-ops until one is plugged in). */
export interface DeviceSyncPort {
  write(path: string, value: unknown): void;
  push(): void;
  start(): void;
  pushOffline(): Promise<unknown>;
}

/** How long one of the page's own public reads may take. */
export const PUBLIC_READ_LIMIT_MS = 10_000;

function fanOut<T>() {
  const handlers = new Set<Handler<T>>();
  return {
    add(h: Handler<T>) {
      handlers.add(h);
      return () => void handlers.delete(h);
    },
    send(value: T) {
      for (const h of [...handlers]) {
        try {
          h(value);
        } catch (reason) {
          console.warn(`[Page] a stream view failed: ${errorText(reason)}`);
        }
      }
    },
  };
}

function limitedJson(win: Window, clock: Clock): (url: string) => Promise<unknown> {
  return async (url) => {
    const abort = new AbortController();
    const timer = clock.setTimeout(() => abort.abort(), PUBLIC_READ_LIMIT_MS);
    try {
      const r = await win.fetch(url, { cache: "no-store", signal: abort.signal });
      if (!r.ok) throw new Error(`${url} answered ${r.status}`);
      return await r.json().catch(() => null);
    } catch (reason) {
      throw new Error(abort.signal.aborted ? `${url}: no answer within ${PUBLIC_READ_LIMIT_MS / 1000} s` : errorText(reason));
    } finally {
      clock.clearTimeout(timer);
    }
  };
}

/** Builds traffic control, the streams and the event log; nothing starts until `mountPage`. */
export function createPageWiring(deps: PageWiringDeps): PageWiring {
  const { win } = deps;
  const clock = deps.clock ?? systemClock;
  const bridge = deps.bridge ?? hostBridge;
  const local = win.localStorage;
  const eventLog = new EventLog(() => clock.now(), deps.notifier);
  const log = (message: string, type: LogType = "info") => {
    eventLog.add(type, message);
    (type === "error" ? console.error : type === "warning" ? console.warn : console.info)(message);
  };
  const ticker = fanOut<Record<string, unknown>>();
  const klines = fanOut<{ symbol: string; interval: string; klines: unknown[] }>();
  const ipBanner = signal<Banner | null>(null);
  const dispatch = windowPageEvents(win);
  const pageEvent = (name: string, detail?: unknown) => {
    if (name === "market-ticker" && detail && typeof detail === "object") ticker.send(detail as Record<string, unknown>);
    dispatch(name, detail);
  };
  const store = storageStore(local);
  const sessionInfo = () => {
    const u = deps.user();
    return { signedIn: u !== null, userCode: u?.userCode ?? null, userName: u?.userName ?? null, email: u?.email ?? null, deviceId: u?.deviceId ?? null };
  };
  const fetchJson = deps.fetchJson ?? limitedJson(win, clock);

  const traffic = createTraffic({
    clock, bridge, log, fetchJson,
    ip: {
      pageEvent, store,
      session: sessionInfo,
      // Both are in the window's connect-src list.
      echoServices: deps.echoServices ?? ["https://api.ipify.org?format=json", "https://api64.ipify.org"],
      fetchText: async (url) => {
        const r = await win.fetch(url, { cache: "no-store" });
        return r.text();
      },
      showBanner: (b) => { ipBanner.value = b; },
    },
  });

  // The desk trades USDT-margined futures; a marketTypeChanged page event switches it (this
  // listener runs before the streams' own, which reconnect for the new type).
  let marketType: MarketType = "futures";
  win.addEventListener("marketTypeChanged", (e) => {
    const next = (e as CustomEvent<{ newType?: unknown }>).detail?.newType;
    if (next === "futures" || next === "spot") marketType = next;
  });
  let autoRefresh = true;

  const page: PageState = {
    isHubView: deps.inHub,
    isCoreProxyActive: deps.coreProxyActive,
    isSignedIn: () => deps.user() !== null,
    userCode: () => deps.user()?.userCode ?? null,
    hasExchangeKeys: deps.hasExchangeKeys,
    isPaperMode: () => local.getItem("paper_trading_mode") === "true" && !deps.hasExchangeKeys(),
    marketType: () => marketType,
    selectedInterval: deps.interval,
    isHidden: () => win.document.visibilityState === "hidden",
    scriptInterfaceReady: () => win.quorvel !== undefined,
    isAutoRefreshOn: () => autoRefresh,
    isStartupRunning: deps.startupRunning,
    operatingMode: () => local.getItem("quorvel_operating_mode") ?? "LOCAL",
  };

  const streams = createStreams({
    clock, bridge, log, pageEvent, store, page, traffic,
    baseSymbols: deps.baseSymbols,
    background: { setAutoRefresh: (on) => { autoRefresh = on; } },
    onKlines: (symbol, interval, _held, incoming) => klines.send({ symbol, interval, klines: incoming }),
    session: () => {
      const s = sessionInfo();
      return { userName: s.userName, email: s.email, deviceId: s.deviceId };
    },
  });

  // The banner goes once the account stream is up again.
  const stopBannerWatch = streams.account.upState.subscribe((up) => {
    if (up && !traffic.ip?.state.active) ipBanner.value = null;
  });

  const wiring: PageWiring = {
    traffic, streams, eventLog, log, ipBanner,
    feed: { onTicker: ticker.add, onKlines: klines.add },
    pushTicker: ticker.send,
    exchangeRead: (command, args = {}) => traffic.exchange.read(command, args),
    publicRead: (url) => traffic.exchange.publicRead(url),
    main: null,
    sync: { write: () => undefined, push: () => undefined, start: () => undefined, pushOffline: async () => undefined },
    stop: () => {
      stopBannerWatch();
      streams.stop();
      traffic.ip?.clear();
      wiring.main?.stop();
    },
  };
  return wiring;
}

/** What the page entry hands in at mount: the session flows' effects and the bridge's steps. */
export interface MountPageDeps {
  win: Window;
  main: Omit<MainPageDeps, "warn" | "isManagementHub">;
  inHub(): boolean;
  /** The session flows' answers to the launcher's window messages. */
  effects: MessageEffects;
  launcherBridge: LauncherBridge;
  /** The page applies a language (its texts, the frames). */
  applyLanguage(code: PageLanguage): void;
  /** The terminal saved exchange keys for this user: the account stream starts. */
  credentialsSaved?(userCode: string): void;
}

/**
 * Mounts the wiring: storage protection and heartbeats, the program's events, the window
 * messages, the launcher bridge, the page hooks and the streams (outside the hub). Answers
 * the function that undoes it.
 */
export async function mountPage(w: PageWiring, deps: MountPageDeps): Promise<() => void> {
  const { win } = deps;
  // Without IndexedDB (a locked profile) the page goes on with plain storage.
  const openDb = deps.main.openDb ?? (async () => openQuorvelDB());
  w.main = installMainPage(win, { ...deps.main, openDb, isManagementHub: deps.inHub, warn: (text) => w.log(text, "warning") });
  const stops: Array<() => void> = [];
  stops.push(listenPageMessages(win, documentOrigin(win), deps.effects));
  stops.push(installLauncherBridge(win, deps.launcherBridge));
  // Ban events go to the ban gate, account events (and IP restrictions) to the account stream
  // and its event broker, all attached by the streams; these are the rest the page reads.
  // A language change announced by the program or by a page event of the same name: the page
  // shows it and passes it on to the frames it embeds.
  const languageAnnounced = (code: PageLanguage) => {
    deps.applyLanguage(code);
    sendLanguageToFrames(embeddedFrames(win), code, win.location.origin);
  };
  stops.push(listenPageLanguageEvent(win, languageAnnounced));
  try {
    stops.push(await attachProgramEvents({
      language: languageAnnounced,
      credentialsSaved: (userCode) => deps.credentialsSaved?.(userCode),
    }, { now: () => Date.now(), source: win }));
  } catch (reason) {
    w.log(`[Page] program events not attached: ${errorText(reason)}`, "warning");
  }
  if (!deps.inHub()) {
    stops.push(installPageHooks(w.streams, w.traffic, win));
    await w.streams.start().catch((reason: unknown) => w.log(`[Page] streams did not start: ${errorText(reason)}`, "error"));
  }
  return () => {
    for (const s of stops.reverse()) s();
    w.stop();
  };
}

/** After the sign-in: the account stream, the market stream for the symbols, the refreshes. */
export async function startSignedIn(w: PageWiring, symbols: string[], hasExchangeKeys: boolean): Promise<void> {
  const jobs: Array<Promise<unknown>> = [w.streams.market.connectWebSocket(symbols)];
  if (hasExchangeKeys) jobs.push(w.streams.account.setup());
  const results = await Promise.allSettled(jobs);
  for (const r of results) if (r.status === "rejected") w.log(`[Page] stream start failed: ${errorText(r.reason)}`, "warning");
  await w.streams.background.startAutoRefresh().catch((reason: unknown) => {
    w.log(`[Page] automatic refresh did not start: ${errorText(reason)}`, "warning");
  });
}

/**
 * The session's connectivity checks as exchange reads: the program's connection test and the
 * spot ping both pass the gate and the budget. A refusal because of a ban still means the
 * machine is online (the exchange answered with the ban).
 */
export function connectivityReads(w: PageWiring): {
  programTest(): Promise<boolean>;
  ping(url: string, signal: AbortSignal): Promise<unknown>;
} {
  return {
    programTest: async () => {
      try {
        return (await w.exchangeRead("test_binance_connection")) === true;
      } catch (reason) {
        if (errorText(reason).startsWith(BAN_BLOCK_TEXT)) return true;
        throw reason;
      }
    },
    ping: (url, signal) => Promise.race([
      w.publicRead(url),
      new Promise<never>((_resolve, reject) => {
        if (signal.aborted) reject(new Error(`${url}: aborted`));
        signal.addEventListener("abort", () => reject(new Error(`${url}: aborted`)), { once: true });
      }),
    ]),
  };
}

/** The mobile panel holds control at mount: back to the launcher's step 3. */
export function leaveIfPanelControls(win: Window): Promise<boolean> {
  return returnToLauncherAtMount({
    local: win.localStorage,
    session: win.sessionStorage,
    applyLauncherWindowMode: () => invoke("apply_launcher_window_mode", {}, win),
    replace: (url) => win.location.replace(url),
  });
}

// The core proxy of each page, from its start: the hand-over that starts one (the page's
// start, a sign-in, a switch to the desk) can run again while it starts or polls.
const coreProxies = new WeakMap<PageWiring, Promise<boolean>>();

/**
 * Asks the local core; while it is online the page reads it instead of the exchange streams.
 * A proxy already starting or polling for this page is kept: a second one would read the core
 * as often again and push every price twice.
 */
export function tryCoreProxy(w: PageWiring, win: Window, ports: Pick<CoreProxyPorts, "orders" | "balance">): Promise<boolean> {
  const running = coreProxies.get(w);
  if (running) return running;
  const starting = startCoreProxy({
    ...ports,
    // The page's fetch carries the core's secret (the request wrapper).
    routes: new CoreRoutes((url, init) => win.fetch(url, init)),
    markConnected: () => { w.streams.market.state.value = "connected"; },
    tickers: (rows) => rows.forEach((r) => w.pushTicker({ ...r })),
    call: (name) => tryCall(name, undefined, win),
    ticker: (ms, tick) => {
      const id = win.setInterval(tick, ms);
      return () => win.clearInterval(id);
    },
    local: win.localStorage,
    win,
    useExchangeStreams: () => undefined,
  }).then(
    (started) => {
      if (!started.active) {
        coreProxies.delete(w);
        return false;
      }
      const stop = w.stop;
      w.stop = () => { started.stop(); coreProxies.delete(w); stop(); };
      return true;
    },
    (reason: unknown) => {
      coreProxies.delete(w);
      throw reason;
    },
  );
  coreProxies.set(w, starting);
  return starting;
}

function embeddedFrames(win: Window): Window[] {
  return Array.from(win.document.querySelectorAll("iframe")).map((f) => f.contentWindow).filter((f): f is Window => f !== null);
}

/** One road for every language change of this page. */
export function pageChangeLanguage(win: Window, code: string, apply: (code: PageLanguage) => void, syncWrite: (path: string, value: unknown) => void = () => {}): boolean {
  if (!isPageLanguage(code)) return false;
  return changeLanguage(code, {
    local: win.localStorage,
    setSettingsLanguage: () => undefined,
    emit: (c) => emitLanguageChanged(c, win),
    syncWrite,
    sendToFrames: (c) => sendLanguageToFrames(embeddedFrames(win), c, win.location.origin),
    apply,
  });
}

/** What the session flows do for the launcher's window messages. */
export interface SessionFlows {
  local: Storage;
  session: Storage;
  user(): PageUser | null;
  hasExchangeKeys(): boolean;
  setSwitches: MessageEffects["setSwitches"];
  preHydrateSession: MessageEffects["preHydrateSession"];
  /** The desktop took control: the start-up sequence's dialog closes. */
  desktopTakesControl(): void;
  showStandby(): void;
  setLanguage(code: PageLanguage): void;
  corePost(path: string, body: unknown): Promise<unknown>;
}

/** The window messages' effects over the wiring and the page's session flows. */
export function messageEffects(w: PageWiring, win: Window, flows: SessionFlows): MessageEffects {
  const user = () => flows.user();
  return {
    local: flows.local,
    session: flows.session,
    log: (text) => w.log(text),
    desktopUserCode: () => user()?.userCode,
    hasExchangeKeys: flows.hasExchangeKeys,
    setSwitches: flows.setSwitches,
    syncWrite: (path, value) => w.sync.write(path, value),
    syncPush: () => w.sync.push(),
    syncStart: () => w.sync.start(),
    preHydrateSession: flows.preHydrateSession,
    desktopTakesControl: flows.desktopTakesControl,
    showStandby: flows.showStandby,
    clearEventLog: () => w.eventLog.clear(),
    setLanguage: flows.setLanguage,
    command: (name) => invoke(name, {}, win),
    startLocalService: (args) => invoke("start_local_service", { ...args }, win),
    stopLocalService: (args) => invoke("stop_local_service", { ...args }, win),
    postCoreCommand: (body) => flows.corePost("/api/command", body),
    cloudHeartbeat: async (status, hostType) => {
      const u = user();
      if (!u || !w.main) return;
      await w.main.cloud.heartbeat(u.userCode, hostType, status, u.deviceId);
    },
    pushOffline: () => w.sync.pushOffline(),
    now: () => Date.now(),
    platform: win.navigator.platform || "desktop",
  };
}
