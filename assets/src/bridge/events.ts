// The program's events as the main interface hears them: their names, the payload members it
// reads, and the readers that turn a payload into what the page acts on (ban ends, IP
// restriction, connection state). attachProgramEvents() wires them all to the page's handlers.
import { emit, listen, type Unlisten } from "./host";

type Source = Parameters<typeof listen>[2];
type Num = number | string;

export interface OrderUpdatePayload {
  symbol: string;
  side: string;
  orderStatus?: string;
  status?: string;
  orderId: string | number;
  orderTradeTime?: number;
  marketType?: string;
  clientOrderId?: string;
  lastFilledPrice?: Num;
  lastFilledQty?: Num;
  cumulativeFilledQty?: Num;
  price?: Num;
  avgPrice?: Num;
  originalQuantity?: Num;
  [key: string]: unknown;
}
export interface PositionUpdatePayload {
  symbol: string;
  positionAmount: string;
  entryPrice: string;
  unrealizedProfit: string;
  [key: string]: unknown;
}
export interface BalanceUpdatePayload {
  asset: string;
  walletBalance: string;
  crossWalletBalance: string;
  balanceChange: string;
  [key: string]: unknown;
}
export interface MarketTickerPayload {
  symbol: string;
  price?: Num;
  lastPrice?: Num;
  priceChange?: Num;
  price_change?: Num;
  priceChangePercent?: Num;
  price_change_percent?: Num;
  high?: Num;
  highPrice?: Num;
  low?: Num;
  lowPrice?: Num;
  volume?: Num;
}
export type Kline = unknown[] | Record<string, unknown>;
export type MarketKlinesPayload = { symbol: string; interval?: string; klines: Kline[] } | (Kline[] & { symbol?: string });
export interface ConnectionPayload {
  connectionId?: string | number;
}

/** Every program event the main interface listens to, with the payload it reads. */
export interface ProgramEvents {
  "order-update": OrderUpdatePayload;
  "account-position-update": PositionUpdatePayload;
  "balance-update": BalanceUpdatePayload;
  "margin-balance-update": Record<string, unknown>;
  "market-ticker": MarketTickerPayload;
  "market-klines": MarketKlinesPayload;
  "ws-connecting": ConnectionPayload;
  "ws-connected": ConnectionPayload;
  "ws-disconnected": ConnectionPayload;
  "ws-ready": null;
  "listen-key-created": null;
  "listen-key-expired": null;
  "listen-key-keepalive-error": null;
  "listen-key-error": { error?: string; status?: number };
  "ip-restriction-detected": { error?: string };
  "account-ws-connected": null;
  "account-ws-disconnected": { reason?: string };
  "account-ws-error": { error?: string };
  "stop-account-websocket": null;
  "ban-detected": { bannedUntil?: number };
  "account-websocket-ban": { banUntil?: number };
  "api-banned": { liftTimeMs?: number; error?: string };
  "api-ban-lifted": null;
  "api-weight-warning": { weight?: number };
  "credentials-saved-from-terminal": { userCode?: string };
  "quorvel:language-changed": { language?: string };
}

export type ProgramEventName = keyof ProgramEvents;

export const PROGRAM_EVENTS: readonly ProgramEventName[] = [
  "order-update",
  "account-position-update",
  "balance-update",
  "margin-balance-update",
  "market-ticker",
  "market-klines",
  "ws-connecting",
  "ws-connected",
  "ws-disconnected",
  "ws-ready",
  "listen-key-created",
  "listen-key-expired",
  "listen-key-keepalive-error",
  "listen-key-error",
  "ip-restriction-detected",
  "account-ws-connected",
  "account-ws-disconnected",
  "account-ws-error",
  "stop-account-websocket",
  "ban-detected",
  "account-websocket-ban",
  "api-banned",
  "api-ban-lifted",
  "api-weight-warning",
  "credentials-saved-from-terminal",
  "quorvel:language-changed",
];

/** The one event the page emits itself. */
export const LANGUAGE_CHANGED_EVENT = "quorvel:language-changed";
export const PAGE_LANGUAGES = ["TR", "EN", "RU", "ZN"] as const;
export type PageLanguage = (typeof PAGE_LANGUAGES)[number];

export function isPageLanguage(value: unknown): value is PageLanguage {
  return typeof value === "string" && (PAGE_LANGUAGES as readonly string[]).includes(value);
}

export function emitLanguageChanged(language: PageLanguage, source?: Source): Promise<void> {
  return emit(LANGUAGE_CHANGED_EVENT, { language }, source);
}

// --- readers --------------------------------------------------------------------------------

const text = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

/** An exchange refusal for an IP that the key does not allow. */
export function isIpRestrictionText(error: unknown): boolean {
  const t = text(error).toLowerCase();
  if (t.includes("-2015")) return true;
  return t.includes("ip") && (t.includes("not allowed") || t.includes("restricted") || t.includes("not whitelisted"));
}

/** A time the program gave as seconds (under 10^12) or ms, as ms. */
export function epochMs(value: number): number {
  return value < 1e12 ? value * 1000 : value;
}

/** The end of a ban named in an error text ("banned until <ms>"); ten digits are seconds. */
export function banUntilFromText(error: unknown): number | undefined {
  const m = text(error).match(/banned until (\d+)/i);
  if (!m) return undefined;
  const n = Number(m[1]);
  return m[1].length === 10 ? n * 1000 : n;
}

export const DEFAULT_BAN_MS = 300_000;

export type ListenKeyVerdict = { kind: "ipRestriction"; error: string } | { kind: "ban"; until: number } | { kind: "other"; error: string };

/** What a `listen-key-error` starts: IP restriction, a ban (until a time), or nothing. */
export function readListenKeyError(payload: { error?: unknown; status?: unknown } | null | undefined, nowMs: number): ListenKeyVerdict {
  const error = text(payload?.error);
  if (isIpRestrictionText(error)) return { kind: "ipRestriction", error };
  const status = Number(payload?.status);
  const lower = error.toLowerCase();
  if (status === 418 || status === 429 || lower.includes("banned") || lower.includes("418")) {
    return { kind: "ban", until: banUntilFromText(error) ?? nowMs + DEFAULT_BAN_MS };
  }
  return { kind: "other", error };
}

export interface Ticker {
  symbol: string;
  price: number;
  priceChange: number;
  priceChangePercent: number;
  high: number;
  low: number;
  volume: number;
}

/** The first of the values that reads as a finite number, else 0 (fields come under two names). */
export const firstNumber = (...values: unknown[]): number => {
  for (const v of values) {
    if (v === undefined || v === null || v === "") continue;
    const n = Number(v);
    if (Number.isFinite(n)) return n;
  }
  return 0;
};

export function readTicker(p: MarketTickerPayload): Ticker | undefined {
  if (!p || typeof p.symbol !== "string" || !p.symbol) return undefined;
  return {
    symbol: p.symbol,
    price: firstNumber(p.price, p.lastPrice),
    priceChange: firstNumber(p.priceChange, p.price_change),
    priceChangePercent: firstNumber(p.priceChangePercent, p.price_change_percent),
    high: firstNumber(p.high, p.highPrice),
    low: firstNumber(p.low, p.lowPrice),
    volume: firstNumber(p.volume),
  };
}

export function readKlines(p: MarketKlinesPayload): { symbol: string; interval: string; klines: Kline[] } | undefined {
  if (Array.isArray(p)) {
    return p.symbol ? { symbol: p.symbol, interval: "15m", klines: [...p] } : undefined;
  }
  if (!p || typeof p.symbol !== "string" || !Array.isArray(p.klines)) return undefined;
  return { symbol: p.symbol, interval: p.interval || "15m", klines: p.klines };
}

export type ConnectionState = "connecting" | "connected" | "disconnected";

/**
 * The market stream's connection state by connection id: a `ws-disconnected` of another
 * connection than the remembered one leaves the state alone; with none remembered its id
 * becomes the remembered one.
 */
export class StreamConnection {
  state: ConnectionState = "disconnected";
  id: string | undefined;

  onConnecting(p: ConnectionPayload | null): void {
    this.state = "connecting";
    if (p?.connectionId !== undefined) this.id = String(p.connectionId);
  }

  onConnected(p: ConnectionPayload | null): void {
    this.state = "connected";
    if (p?.connectionId !== undefined) this.id = String(p.connectionId);
  }

  /** False when the event was ignored. */
  onDisconnected(p: ConnectionPayload | null): boolean {
    const id = p?.connectionId === undefined ? undefined : String(p.connectionId);
    if (this.id === undefined) this.id = id;
    else if (id !== undefined && id !== this.id) return false;
    this.state = "disconnected";
    return true;
  }

  onReady(): void {
    this.state = "connected";
  }

  /** The first ticker with a positive price means the stream is live. */
  onTicker(t: Ticker): void {
    if (t.price > 0 && this.state !== "connected") this.state = "connected";
  }
}

// --- wiring ---------------------------------------------------------------------------------

/** What the page does with the events; each piece (event broker, ban gate, streams) plugs in. */
export interface ProgramEventHandlers {
  orderUpdate?(p: OrderUpdatePayload): void;
  position?(p: PositionUpdatePayload): void;
  balance?(p: BalanceUpdatePayload): void;
  marginBalance?(p: Record<string, unknown>): void;
  ticker?(t: Ticker): void;
  klines?(k: { symbol: string; interval: string; klines: Kline[] }): void;
  connection?(state: ConnectionState, id: string | undefined): void;
  listenKey?(state: "created" | "expired" | "keepaliveError"): void;
  accountStream?(state: "connected" | "disconnected" | "error" | "stopped", detail?: string): void;
  ipRestriction?(error: string): void;
  /** A ban with its end in ms; `echo` false: the program already knows it. */
  ban?(untilMs: number, origin: ProgramEventName): void;
  banLifted?(): void;
  weight?(weight: number): void;
  credentialsSaved?(userCode: string): void;
  language?(code: PageLanguage): void;
}

/** Listens to every program event the main interface reads; resolves to one stop function. */
export async function attachProgramEvents(
  h: ProgramEventHandlers,
  opts: { now?: () => number; connection?: StreamConnection; source?: Source } = {},
): Promise<Unlisten> {
  const now = opts.now ?? Date.now;
  const conn = opts.connection ?? new StreamConnection();
  const src = opts.source;
  const report = () => h.connection?.(conn.state, conn.id);
  const on: { [E in ProgramEventName]: (p: ProgramEvents[E]) => void } = {
    "order-update": (p) => p && h.orderUpdate?.(p),
    "account-position-update": (p) => p && h.position?.(p),
    "balance-update": (p) => p && h.balance?.(p),
    "margin-balance-update": (p) => p && h.marginBalance?.(p),
    "market-ticker": (p) => {
      const t = readTicker(p);
      if (!t) return;
      const before = conn.state;
      conn.onTicker(t);
      if (conn.state !== before) report();
      h.ticker?.(t);
    },
    "market-klines": (p) => {
      const k = readKlines(p);
      if (k) h.klines?.(k);
    },
    "ws-connecting": (p) => (conn.onConnecting(p), report()),
    "ws-connected": (p) => (conn.onConnected(p), report()),
    "ws-disconnected": (p) => {
      if (conn.onDisconnected(p)) report();
    },
    "ws-ready": () => (conn.onReady(), report()),
    "listen-key-created": () => h.listenKey?.("created"),
    "listen-key-expired": () => h.listenKey?.("expired"),
    "listen-key-keepalive-error": () => h.listenKey?.("keepaliveError"),
    "listen-key-error": (p) => {
      const v = readListenKeyError(p, now());
      if (v.kind === "ipRestriction") h.ipRestriction?.(v.error);
      else if (v.kind === "ban") h.ban?.(v.until, "listen-key-error");
    },
    "ip-restriction-detected": (p) => h.ipRestriction?.(text(p?.error)),
    "account-ws-connected": () => h.accountStream?.("connected"),
    "account-ws-disconnected": (p) => h.accountStream?.("disconnected", text(p?.reason)),
    "account-ws-error": (p) => h.accountStream?.("error", text(p?.error)),
    "stop-account-websocket": () => h.accountStream?.("stopped"),
    "ban-detected": (p) => {
      const v = Number(p?.bannedUntil);
      if (Number.isFinite(v) && v > 0) h.ban?.(epochMs(v), "ban-detected");
    },
    "account-websocket-ban": (p) => {
      const v = Number(p?.banUntil);
      if (Number.isFinite(v) && v > 0) h.ban?.(epochMs(v), "account-websocket-ban");
    },
    "api-banned": (p) => {
      const v = Number(p?.liftTimeMs);
      const until = Number.isFinite(v) && v > 0 ? epochMs(v) : banUntilFromText(p?.error) ?? now() + DEFAULT_BAN_MS;
      h.ban?.(until, "api-banned");
    },
    "api-ban-lifted": () => h.banLifted?.(),
    "api-weight-warning": (p) => {
      const w = Number(p?.weight);
      if (Number.isFinite(w)) h.weight?.(w);
    },
    "credentials-saved-from-terminal": (p) => h.credentialsSaved?.(text(p?.userCode)),
    "quorvel:language-changed": (p) => {
      if (isPageLanguage(p?.language)) h.language?.(p.language);
    },
  };
  const stops: Unlisten[] = [];
  try {
    for (const name of PROGRAM_EVENTS) {
      stops.push(await listen(name, on[name] as (p: unknown) => void, src));
    }
  } catch (reason) {
    for (const stop of stops) stop();
    throw reason;
  }
  return () => {
    for (const stop of stops) stop();
  };
}

// --- account stream decisions ---------------------------------------------------------------

export const ACCOUNT_RECONNECT_GAP_MS = 60_000;

/** The status of an order update: `orderStatus`, else `status`. */
export function orderUpdateStatus(p: OrderUpdatePayload): string {
  return String(p.orderStatus ?? p.status ?? "");
}

/**
 * After `account-ws-disconnected`: reconnect on our own unless a ban is active, the last
 * automatic reconnect was under 60 s ago, or the page is hidden while the key is still valid.
 */
export function shouldReconnectAccount(s: {
  banActive: boolean;
  lastAutoReconnectAt: number | undefined;
  now: number;
  hidden: boolean;
  listenKeyValid: boolean;
}): boolean {
  if (s.banActive) return false;
  if (s.lastAutoReconnectAt !== undefined && s.now - s.lastAutoReconnectAt < ACCOUNT_RECONNECT_GAP_MS) return false;
  if (s.hidden && s.listenKeyValid) return false;
  return true;
}

/** The language change raised as a page event of the same name (by this page's own pieces). */
export function listenPageLanguageEvent(
  win: Pick<Window, "addEventListener" | "removeEventListener">,
  handler: (code: PageLanguage) => void,
): () => void {
  const on = (e: Event) => {
    const language = (e as CustomEvent<{ language?: unknown }>).detail?.language;
    if (isPageLanguage(language)) handler(language);
  };
  win.addEventListener(LANGUAGE_CHANGED_EVENT, on);
  return () => win.removeEventListener(LANGUAGE_CHANGED_EVENT, on);
}
