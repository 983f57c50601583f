// The local core's live event feed, followed while the page reads the core (the core proxy
// mode): its tickers move the desk's prices as they come, and its fills, order and account
// updates make the desk read the account again at once instead of at the next poll.

export interface CoreFeedEvent {
  event_type: string;
  payload: unknown;
  timestamp?: number;
}

/** The events after which the account is read again. */
export const ACCOUNT_EVENTS: ReadonlySet<string> = new Set([
  "order-update", "order-trade-update", "backend-order-filled", "backend-order-canceled", "account-update",
  "account-position-update", "balance-update", "margin-balance-update", "account-ws-resynced",
]);

export interface FeedSocket {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface CoreFeedPorts {
  /** The feed's address, the shared local secret in its query (a browser socket sends no headers). */
  url(): Promise<string | undefined>;
  open(url: string): FeedSocket;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  ticker(payload: Record<string, unknown>): void;
  accountChanged(event: string): void;
  state?(up: boolean): void;
  log?(message: string): void;
}

/** The core's feed on loopback only: any other address is refused, never opened. */
export function openLoopbackFeed(url: string, Socket: new (url: string) => unknown = globalThis.WebSocket): FeedSocket {
  const u = new URL(url);
  if (u.protocol !== "ws:" || !["127.0.0.1", "localhost"].includes(u.hostname)) throw new Error("core feed: not a loopback address");
  return new Socket(url) as FeedSocket;
}

/** Waits between reconnects: 1 s, doubling to 30 s. */
export const RECONNECT_MIN_MS = 1000;
export const RECONNECT_MAX_MS = 30_000;

export function readFeedFrame(data: unknown): CoreFeedEvent | undefined {
  if (typeof data !== "string") return undefined;
  try {
    const v = JSON.parse(data) as Record<string, unknown>;
    if (v && typeof v === "object" && typeof v.event_type === "string") return v as unknown as CoreFeedEvent;
  } catch {
    // not an event frame
  }
  return undefined;
}

/** Follows the feed until the returned stop is called; reconnects with a growing wait. */
export function followCoreFeed(p: CoreFeedPorts): () => void {
  let socket: FeedSocket | undefined;
  let timer: unknown;
  let wait = RECONNECT_MIN_MS;
  let stopped = false;
  const schedule = () => {
    if (stopped) return;
    timer = p.setTimeout(() => { timer = undefined; void connect(); }, wait);
    wait = Math.min(RECONNECT_MAX_MS, wait * 2);
  };
  const connect = async () => {
    if (stopped) return;
    let url: string | undefined;
    try {
      url = await p.url();
    } catch {
      url = undefined;
    }
    if (!url || stopped) return schedule();
    let s: FeedSocket;
    try {
      s = p.open(url);
    } catch {
      return schedule();
    }
    socket = s;
    s.onopen = () => {
      wait = RECONNECT_MIN_MS;
      p.state?.(true);
      // Whatever moved while the feed was away is read now.
      p.accountChanged("feed-open");
    };
    s.onmessage = (ev) => {
      const e = readFeedFrame(ev.data);
      if (!e) return;
      if (e.event_type === "market-ticker" && e.payload && typeof e.payload === "object") p.ticker(e.payload as Record<string, unknown>);
      else if (e.event_type === "lagged") p.accountChanged("lagged");
      else if (ACCOUNT_EVENTS.has(e.event_type)) p.accountChanged(e.event_type);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (socket !== s) return;
      socket = undefined;
      p.state?.(false);
      if (!stopped) p.log?.("⚠️ [CoreFeed] The core's event feed closed; reconnecting");
      schedule();
    };
  };
  void connect();
  return () => {
    stopped = true;
    if (timer !== undefined) p.clearTimeout(timer);
    const s = socket;
    socket = undefined;
    s?.close();
  };
}
