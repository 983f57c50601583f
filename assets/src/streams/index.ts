// The main page's streams, built once per page: the market stream, the account stream with its
// event broker and fill processing, and the background refreshes, wired to each other and to
// traffic control. The views take account events through `AccountEvents`.
import type { Traffic } from "../rules/traffic";
import { errorText, sleep, type KeyValueStore } from "../rules/traffic/ports";
import { AccountStream } from "./accountStream";
import { BackgroundServiceManager, type BackgroundDeps } from "./background";
import { AccountEventBroker, type Subscriber } from "./eventBroker";
import { FillProcessor, type FillHooks } from "./fills";
import { MarketStream } from "./marketStream";
import { normalSymbol, type MarketType, type StreamBaseDeps } from "./page";

export * from "./accountStream";
export * from "./background";
export * from "./dataFlowMonitor";
export * from "./eventBroker";
export * from "./fills";
export * from "./marketStream";
export * from "./page";
export * from "./rsi";

/** What a view needs to follow the account: each call answers the function that stops it. */
export interface AccountEvents {
  onOrderUpdate(cb: Subscriber): () => void;
  onPositionUpdate(cb: Subscriber): () => void;
  onBalanceUpdate(cb: Subscriber): () => void;
  onMarginBalanceUpdate(cb: Subscriber): () => void;
}

export function accountEvents(broker: AccountEventBroker): AccountEvents {
  const stop = (id: string) => () => broker.unsubscribe(id);
  return {
    onOrderUpdate: (cb) => stop(broker.subscribeOrderUpdate(cb)),
    onPositionUpdate: (cb) => stop(broker.subscribePositionUpdate(cb)),
    onBalanceUpdate: (cb) => stop(broker.subscribeBalanceUpdate(cb)),
    onMarginBalanceUpdate: (cb) => stop(broker.subscribeMarginBalanceUpdate(cb)),
  };
}

const parse = <T>(store: KeyValueStore, key: string, fallback: T): T => {
  try {
    const raw = store.getItem(key);
    return raw ? (JSON.parse(raw) as T) : fallback;
  } catch {
    return fallback;
  }
};

/**
 * Symbols in view that the page keeps in storage: positions (snapshot and net positions), the
 * last occasion scan and the background notices shown.
 */
export function storedViewSymbols(store: KeyValueStore): string[] {
  const found = new Set<string>();
  const add = (s: unknown) => {
    if (typeof s === "string" && s) found.add(normalSymbol(s));
  };
  for (const p of parse<unknown[]>(store, "futures_positions_snapshot", [])) {
    if (!p || typeof p !== "object") continue;
    const r = p as Record<string, unknown>;
    const amount = Number(r.positionAmt ?? r.positionAmount ?? r.long_qty ?? 0) || Number(r.short_qty ?? 0);
    if (amount !== 0) add(r.symbol);
  }
  for (const key of store.keys()) {
    const m = /^([A-Z0-9]+USDT)_net_position$/.exec(key);
    if (m && Number(store.getItem(key)) !== 0 && Number.isFinite(Number(store.getItem(key)))) add(m[1]);
  }
  for (const key of ["quorvel_occasion_scanned_assets", "quorvel_active_bg_toasts"]) {
    for (const item of parse<unknown[]>(store, key, [])) {
      add(typeof item === "string" ? item : item && typeof item === "object" ? (item as Record<string, unknown>).symbol : null);
    }
  }
  return [...found];
}

export interface StreamsDeps extends StreamBaseDeps {
  traffic: Traffic;
  /** The stream's standing symbols: BTCUSDT, ETHUSDT, USDTTRY, grid sessions, tracked symbols. */
  baseSymbols: () => string[];
  fillHooks?: FillHooks;
  onPaperPrice?: (symbol: string, price: number) => void;
  /** The held candles of a symbol and interval after an update, and the candles that came. */
  onKlines?: (symbol: string, interval: string, klines: unknown[], incoming: unknown[]) => void;
  openCredentialsForm?: () => void;
  openSignIn?: () => void;
  background?: Partial<Pick<BackgroundDeps, "paper" | "onBalances" | "setAutoRefresh" | "stampFreshness" | "gridSessions" | "saveGridSessions" | "errorPageAddress">>;
  session?: () => { userName: string | null; email: string | null; deviceId: string | null };
}

export interface Streams {
  market: MarketStream;
  account: AccountStream;
  broker: AccountEventBroker;
  fills: FillProcessor;
  background: BackgroundServiceManager;
  events: AccountEvents;
  /** Starts what runs for the page's lifetime (not in the management hub). */
  start(): Promise<void>;
  stop(): void;
  marketTypeChanged(change: { previousType: MarketType; newType: MarketType }): Promise<void>;
  ensureMarketDataSymbol(symbol: string): void;
  visibilityChanged(): void;
  networkLost(): void;
  networkBack(): Promise<void>;
}

export function createStreams(deps: StreamsDeps): Streams {
  const { clock, bridge, log, pageEvent, store, page, traffic } = deps;
  const fills = new FillProcessor(clock, store, pageEvent, deps.fillHooks);
  let account!: AccountStream;
  const broker = new AccountEventBroker({
    clock, bridge,
    isHidden: () => page.isHidden(),
    accountStreamUp: () => account.isUp,
    beforeOrderUpdate: (update) => void fills.process(update),
    onReceived: (kind) => {
      if (kind === "order") account.orderUpdateSeen();
    },
  });
  const market = new MarketStream({
    clock, bridge, log, pageEvent, store, page,
    gate: traffic.ban.gate, limiter: traffic.limiter,
    baseSymbols: () => [...deps.baseSymbols(), ...storedViewSymbols(store)],
    onPaperPrice: deps.onPaperPrice, onKlines: deps.onKlines,
  });
  const background = new BackgroundServiceManager({
    clock, bridge, log, pageEvent, store, page,
    gate: traffic.ban.gate, limiter: traffic.limiter, userPriority: traffic.userPriority,
    accountStreamUp: () => account.isUp,
    tickerPrice: (symbol) => market.tickers.get(symbol)?.price ?? null,
    examine: (text, source) => traffic.exchange.examine(text, source),
    ...deps.background,
  });
  account = new AccountStream({
    clock, bridge, log, pageEvent, store, page,
    ban: traffic.ban, limiter: traffic.limiter, ip: traffic.ip, broker,
    openCredentialsForm: deps.openCredentialsForm, openSignIn: deps.openSignIn,
    restartBackgroundRefresh: () => void background.restartAutoRefresh(),
    marketConnected: () => market.state.value === "connected",
  });

  traffic.ban.setHooks({
    stopAutomaticRefresh: () => background.stopAllAutoRefresh(),
    forceReconnectMarket: () => void market.forceReconnect(),
    startBackgroundRefresh: () => {
      if (page.isSignedIn() && page.hasExchangeKeys() && page.isAutoRefreshOn()) void background.restartAutoRefresh();
    },
  });
  traffic.ip?.setReconnect(() => void account.reconnect());

  broker.setRecovery(async () => {
    try {
      await broker.attach();
      broker.resume();
      await sleep(clock, 5000);
      await account.reconnect();
      log("🚑 Event broker automatically recovered", "success");
    } catch (reason) {
      const text = errorText(reason);
      if (/banned|IP/.test(text)) log("⚠️ IP ban active - Recovery will be retried in 60s", "warning");
      else log(`❌ Auto-recovery failed: ${text}`, "error");
    }
  });

  let stopEvents: Array<() => void> = [];

  return {
    market, account, broker, fills, background,
    events: accountEvents(broker),

    async start() {
      if (page.isHubView()) return;
      stopEvents.push(await traffic.ban.attach());
      stopEvents.push(
        await bridge.listen("api-weight-warning", (p) => {
          const weight = p && typeof p === "object" ? Number((p as Record<string, unknown>).weight) : NaN;
          if (Number.isFinite(weight)) traffic.limiter.syncFromBackendWeight(weight);
        }),
      );
      traffic.ban.mount();
      broker.start();
      market.startRecovery();
      background.initialize();
      account.startHealthCheck();
    },

    stop() {
      stopEvents.forEach((s) => s());
      stopEvents = [];
      background.stop();
      broker.stop();
      market.dispose();
      account.dispose();
      traffic.ban.dispose();
    },

    async marketTypeChanged() {
      await market.disconnectWebSocket({ manual: false });
      await account.disconnectAccountWebSocket();
      await sleep(clock, 2000);
      await market.connectWebSocket(market.fullSymbols()).catch(() => undefined);
      if (page.isSignedIn() && page.hasExchangeKeys()) {
        await account.connectAccountWebSocket().catch((reason: unknown) => {
          log(`❌ Account WebSocket connection failed: ${errorText(reason)}`, "error");
        });
      }
    },

    ensureMarketDataSymbol(symbol: string) {
      market.addSymbolsInView([symbol]);
    },

    visibilityChanged() {
      if (!page.isHidden()) market.pageVisible();
      account.visibilityChanged();
    },

    networkLost() {
      log("⚠️ Internet connection lost", "warning");
      market.networkLost();
      account.markDown();
    },

    async networkBack() {
      log("✅ Internet connection restored", "success");
      market.networkBack();
      if (!page.isSignedIn()) return;
      const session = deps.session?.() ?? { userName: null, email: null, deviceId: null };
      try {
        await bridge.invoke("update_user_login_status_in_database", {
          userCode: page.userCode(), isActive: true, isUser: true, version: null, ipAddress: null, deviceId: session.deviceId,
        });
      } catch (reason) {
        console.warn(`[Network] login status update failed: ${errorText(reason)}`);
      }
      if (session.email) {
        const message = [
          "Internet Connection Restored!", "",
          `User: ${session.userName ?? page.userCode()}`,
          `Time: ${new Date(clock.now()).toLocaleString("en-US")}`, "",
          "The internet connection of the computer running QuorVel has been successfully restored.",
          "The bot has resumed its normal operations.", "",
          "QUORVEL",
        ].join("\n");
        await bridge.invoke("send_email_alert", { toEmail: session.email, subject: "QUORVEL - Internet Connection Restored", message })
          .catch((reason: unknown) => console.warn(`[Network] alert mail failed: ${errorText(reason)}`));
      }
      await account.reconnect();
    },
  };
}
