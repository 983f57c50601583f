// What traffic control and the streams need from the page, as small ports: the clock, the
// program's commands and events, a key-value store, the event log and page events. The page
// wires the real ones; tests hand in doubles and fake timers.
import { errorText, invoke, listen, type Unlisten } from "../../bridge/host";

export type TimerId = ReturnType<typeof setTimeout>;

/** Every wait reads this clock, so fake timers drive all of it in tests. */
export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId | undefined): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId | undefined): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => {
    if (id !== undefined) clearTimeout(id);
  },
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => {
    if (id !== undefined) clearInterval(id);
  },
};

export function sleep(clock: Clock, ms: number): Promise<void> {
  return new Promise((resolve) => clock.setTimeout(resolve, Math.max(0, ms)));
}

/** The program: named commands with named arguments, and its events. */
export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

export const hostBridge: Bridge = {
  invoke: (name, args) => invoke(name, args ?? {}),
  listen: (event, handler) => listen(event, handler),
};

/** Local storage as the page sees it (the storage protection layer sits behind it). */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  keys(): string[];
}

export type LogType = "info" | "success" | "warning" | "error";

/** The page's event log. */
export type EventLog = (message: string, type?: LogType) => void;

/** Page events (window custom events in the page). */
export type PageEvents = (name: string, detail?: unknown) => void;

export type Random = () => number;

const ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";

export function randomText(random: Random, length: number): string {
  let text = "";
  for (let i = 0; i < length; i++) text += ID_CHARS[Math.floor(random() * ID_CHARS.length) % ID_CHARS.length];
  return text;
}

export { errorText };

/** Local time in the en-US form the messages use. */
export function localTime(ms: number): string {
  return new Date(ms).toLocaleString("en-US");
}
