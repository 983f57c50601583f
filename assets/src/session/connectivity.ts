// Whether the page can reach the exchange, and the guard that holds back operations that
// need the network until it can (or the user says otherwise).
import { PUBLIC_EXCHANGE_READS } from "../rules/traffic/exchangeAccess";
import { pageTimers, sleep, type Timers } from "./timers";

// The spot ping is one of the page's listed public reads: it goes through the exchange access
// (ban gate and budget), so it carries no cache-busting query of its own.
export const PING_URL = PUBLIC_EXCHANGE_READS[0].host + PUBLIC_EXCHANGE_READS[0].path;
export const PING_LIMIT_MS = 3500;
export const PING_SPACING_MS = 10_000;
export const POPUP_TESTS = 3;
export const POPUP_TEST_GAP_MS = 1000;
export const DEFAULT_OPERATION = "Database operation";
export const EXIT_LOG_TEXT = "🚪 User requested to close the application";

export type PopupAnswer = "retry" | "exit" | "cancel";

export interface ConnectivityPorts {
  /** The program's own test, when the page runs inside it. */
  programTest?: () => Promise<boolean>;
  onLine(): boolean;
  /** One request whose answer is not read; rejects when it fails. */
  ping(url: string, signal: AbortSignal): Promise<unknown>;
  /** Raises a page event (`showInternetPopup`, `triggerAppExit`). */
  raise(event: string, detail?: unknown): void;
  log(text: string): void;
  timers?: Timers;
}

export class Connectivity {
  private lastPing = Number.NEGATIVE_INFINITY;
  private popup: ((answer: PopupAnswer) => void) | null = null;
  private readonly timers: Timers;

  constructor(private readonly ports: ConnectivityPorts) {
    this.timers = ports.timers ?? pageTimers;
  }

  /** One test; any exception counts as offline. */
  async test(): Promise<boolean> {
    const p = this.ports;
    try {
      if (p.programTest) return (await p.programTest()) === true;
      if (!p.onLine()) return false;
      const now = this.timers.now();
      if (now - this.lastPing < PING_SPACING_MS) return p.onLine();
      this.lastPing = now;
      const abort = new AbortController();
      const handle = this.timers.setTimeout(() => abort.abort(), PING_LIMIT_MS);
      try {
        await p.ping(PING_URL, abort.signal);
        return true;
      } finally {
        this.timers.clearTimeout(handle);
      }
    } catch {
      return false;
    }
  }

  /** Up to three tests a second apart; then the internet dialog decides. */
  async checkInternetWithPopup(operationName: string | undefined, allowBypass: boolean): Promise<PopupAnswer | "online"> {
    for (;;) {
      for (let i = 0; i < POPUP_TESTS; i++) {
        if (await this.test()) return "online";
        if (i < POPUP_TESTS - 1) await sleep(this.timers, POPUP_TEST_GAP_MS);
      }
      if (this.popup) return "cancel";  // one dialog at a time
      const message = operationName ? `${operationName} requires an internet connection.`
        : "This operation requires an internet connection.";
      const answer = await new Promise<PopupAnswer>((resolve) => {
        this.popup = resolve;
        this.ports.raise("showInternetPopup", { message, allowBypass });
      });
      this.popup = null;
      if (answer !== "retry") return answer;
    }
  }

  /** The internet dialog's answer. */
  resolveInternetPopup(answer: PopupAnswer): void {
    this.popup?.(answer);
  }

  /** Runs `operation` once the network is there; undefined when the user cancelled or left. */
  async withInternetCheck<T>(operation: () => Promise<T>, operationName = DEFAULT_OPERATION,
                             allowBypass = false): Promise<T | undefined> {
    const outcome = await this.checkInternetWithPopup(operationName, allowBypass);
    if (outcome === "online") return operation();
    if (outcome === "exit") {
      this.ports.log(EXIT_LOG_TEXT);
      this.ports.raise("triggerAppExit");
    }
    return undefined;
  }
}
