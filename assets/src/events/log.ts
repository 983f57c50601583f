// The desk's event log: the newest 100 entries. Bursts are thinned so a storm of identical
// errors (a stream flapping, a ban) cannot bury the entries that matter; "info" entries are
// never dropped. Each entry may also go out as a desktop notification.

export type EventType = "info" | "success" | "sell_success" | "warning" | "error" | (string & {});

export interface EventEntry {
  id: number;
  timestamp: number;
  type: EventType;
  message: string;
}

export const LOG_CAPACITY = 100;
export const SAME_MESSAGE_MS = 2000;
export const TYPE_WINDOW_MS = 10_000;
export const TYPE_WINDOW_MAX = 50;
export const NOTIFICATION_TITLE = "QUORVEL";
export const NOTIFICATION_TAG = "quorvel-notification";

/** The least time after the previous entry for an entry of this type. */
export function minGapMs(type: EventType): number {
  if (type === "success" || type === "sell_success" || type === "warning") return 50;
  if (type === "error") return 10;
  return 1000;
}

export interface Notifier {
  enabled(): boolean;
  show(title: string, options: { body: string; tag: string }): void;
}

/** Desktop notifications when the user enabled them and the web view allows them. */
export function browserNotifier(userEnabled: () => boolean, N: typeof Notification | undefined = globalThis.Notification): Notifier {
  return {
    enabled: () => userEnabled() && !!N && N.permission === "granted",
    show: (title, options) => {
      try {
        new N!(title, options);
      } catch {
        // The web view refused; the entry is in the log anyway.
      }
    },
  };
}

export class EventLog {
  private items: EventEntry[] = [];
  private nextId = 1;
  private lastAt: number | undefined;
  private readonly recentByMessage = new Map<string, number>();
  private readonly recentByType = new Map<string, number[]>();
  private readonly listeners = new Set<(entries: readonly EventEntry[]) => void>();
  throttled = 0;

  constructor(private readonly now: () => number, private readonly notifier?: Notifier) {}

  get entries(): readonly EventEntry[] {
    return this.items;
  }

  /** Adds an entry; false when it was dropped as throttled. */
  add(type: EventType, message: string): boolean {
    const now = this.now();
    if (type !== "info" && this.throttles(type, message, now)) {
      this.throttled++;
      return false;
    }
    const entry: EventEntry = { id: this.nextId++, timestamp: now, type, message };
    this.items = [entry, ...this.items].slice(0, LOG_CAPACITY);
    this.lastAt = now;
    this.recentByMessage.set(message, now);
    const times = (this.recentByType.get(type) ?? []).filter((t) => now - t < TYPE_WINDOW_MS);
    times.push(now);
    this.recentByType.set(type, times);
    this.prune(now);
    if (this.notifier?.enabled()) this.notifier.show(NOTIFICATION_TITLE, { body: message, tag: NOTIFICATION_TAG });
    for (const l of this.listeners) l(this.items);
    return true;
  }

  clear(): void {
    this.items = [];
    for (const l of this.listeners) l(this.items);
  }

  subscribe(fn: (entries: readonly EventEntry[]) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private throttles(type: EventType, message: string, now: number): boolean {
    if (this.lastAt !== undefined && now - this.lastAt < minGapMs(type)) return true;
    const same = this.recentByMessage.get(message);
    if (same !== undefined && now - same < SAME_MESSAGE_MS) return true;
    const ofType = (this.recentByType.get(type) ?? []).filter((t) => now - t < TYPE_WINDOW_MS);
    return ofType.length >= TYPE_WINDOW_MAX;
  }

  // Keeps the throttling memory bounded over a long session.
  private prune(now: number): void {
    if (this.recentByMessage.size > 500) {
      for (const [m, t] of this.recentByMessage) if (now - t >= SAME_MESSAGE_MS) this.recentByMessage.delete(m);
    }
  }
}
