// What the streams need to know about the page: who is signed in, which view is shown, the
// market type and the modes. The page implements it over its own state.
import type { Bridge, Clock, EventLog, KeyValueStore, PageEvents } from "../rules/traffic/ports";

export type MarketType = "futures" | "spot";

export interface PageState {
  isHubView(): boolean;
  isCoreProxyActive(): boolean;
  /** Starts the core proxy reading when it is not running. */
  startCoreProxy?(): void;
  isSignedIn(): boolean;
  userCode(): string | null;
  hasExchangeKeys(): boolean;
  isPaperMode(): boolean;
  marketType(): MarketType;
  selectedInterval(): string | null;
  isHidden(): boolean;
  /** Whether the shell's script interface is there (the program's commands can be called). */
  scriptInterfaceReady(): boolean;
  isAutoRefreshOn(): boolean;
  isStartupRunning(): boolean;
  operatingMode(): string;
}

/** What every stream part is given: the clock, the program's commands, the event log, the page's events, its storage and its state. */
export interface StreamBaseDeps {
  clock: Clock;
  bridge: Bridge;
  log: EventLog;
  pageEvent: PageEvents;
  store: KeyValueStore;
  page: PageState;
}

/** The symbol in its normal form: upper case, without separators. */
export function normalSymbol(symbol: string): string {
  return symbol.toUpperCase().replace(/[^A-Z0-9]/g, "");
}

export function baseOf(symbol: string): string {
  return normalSymbol(symbol).replace(/USDT$/, "");
}

export function withTimeout<T>(
  clock: { setTimeout(fn: () => void, ms: number): ReturnType<typeof setTimeout>; clearTimeout(id: ReturnType<typeof setTimeout> | undefined): void },
  work: Promise<T>,
  ms: number,
  text: string,
): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_resolve, reject) => {
    timer = clock.setTimeout(() => reject(new Error(text)), ms);
  });
  return Promise.race([work, limit]).finally(() => clock.clearTimeout(timer));
}
