import { CommandError, invoke, type CallOutcome } from "../../bridge";
import { t } from "./texts";

// What the launcher's dialogs need from the page around them: the cloud and core roads (the
// launcher's fetch wrappers add the request headers), the two storages and a clock. Commands
// go straight through the bridge; everything else comes in through these ports so a dialog can
// be mounted by the launcher and driven by a test double alike.

export interface HttpRequest {
  method?: "GET" | "POST";
  body?: unknown;
  /** Bearer token; the launcher's wrapper adds the session token when this is absent. */
  bearer?: string | null;
  /** Device secret for the cloud's device header. */
  deviceSecret?: string | null;
  timeoutMs?: number;
}

export interface HttpAnswer {
  ok: boolean;
  status: number;
  /** Parsed JSON body, or null when the body was not JSON. */
  data: unknown;
  text: string;
}

/** A request to the cloud ("/api/...") or the local core ("/api/..."); rejects on network failure. */
export type HttpPort = (path: string, request?: HttpRequest) => Promise<HttpAnswer>;

export type KeyStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export interface LauncherPorts {
  cloud: HttpPort;
  core: HttpPort;
  local: KeyStore;
  session: KeyStore;
  now: () => number;
  /** Asks the user a yes/no question (the page's confirm). */
  confirm: (message: string) => Promise<boolean>;
  /** A message to the parent window in the framed setting; absent otherwise. */
  postToParent?: (message: unknown) => void;
}

export type Platform = "LOCAL" | "VDS" | "PI";

export const HTTP_LIMIT_MS = 15_000;

/**
 * Holds a port to the time each request names (else HTTP_LIMIT_MS), whatever the wrapper
 * underneath does: a peer that never answers becomes a rejection the dialogs already handle.
 */
export function boundedPort(port: HttpPort, defaultMs: number = HTTP_LIMIT_MS): HttpPort {
  return async (path, request) => {
    const ms = request?.timeoutMs ?? defaultMs;
    const outcome = await withLimit(port(path, request), ms);
    if (!outcome.done) throw new Error(`no answer within ${Math.round(ms / 1000)} s`);
    return outcome.value;
  };
}

/** The ports as the launcher page wires them: its cloud and core wrappers, the window's storages. */
export function browserPorts(cloud: HttpPort, core: HttpPort): LauncherPorts {
  return {
    cloud: boundedPort(cloud),
    core: boundedPort(core),
    local: window.localStorage,
    session: window.sessionStorage,
    now: () => Date.now(),
    confirm: async (message) => window.confirm(message),
  };
}

export type Limited<T> = { done: true; value: T } | { done: false };

/**
 * Waits for `work` at most `ms`. A rejection counts as done-with-failure for the caller to read;
 * the timer is always cleared so nothing fires after the dialog has moved on.
 */
export function withLimit<T>(work: Promise<T>, ms: number): Promise<Limited<T>> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve({ done: false }), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve({ done: true, value });
      },
      (reason) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
}

/** Bounded and failure-blind: for the steps where a failing peer must never block the user. */
export async function settleWithin(work: Promise<unknown>[], ms: number): Promise<void> {
  await withLimit(Promise.allSettled(work), ms).catch(() => undefined);
}

export function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Calls `fn`, turning a synchronous throw into a rejection, so it can join a settled group. */
export function attempt<T>(fn: () => Promise<T>): Promise<T> {
  try {
    return fn();
  } catch (reason) {
    return Promise.reject(reason);
  }
}

export function record(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** Some commands answer a record as JSON text; this reads either form. */
export function jsonValue(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

export function truthy(value: unknown): boolean {
  return value === true || value === 1 || value === "true" || value === "1";
}

export function textOf(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** The program's language code as the commands take it ("TR", "EN", ...). */
export function commandLanguage(lang: string): string {
  return lang.toUpperCase();
}

export const PLATFORM_TEXT: Record<Platform, string> = {
  LOCAL: "LOCAL PC",
  VDS: "CLOUD VDS",
  PI: "RASPBERRY PI",
};

export const USER_CODE_PATTERN = /^USR\d{6}$/;
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const PIN_PATTERN = /^\d{8}$/;

/** The time a command may take before the dialog says so; long work carries its own limit. */
export const COMMAND_LIMIT_MS = 30_000;

/** invoke() with a time limit: a program that does not answer becomes an error in words. */
export async function invokeWithin<T = unknown>(
  name: string, args: Record<string, unknown> = {}, ms: number = COMMAND_LIMIT_MS,
): Promise<T> {
  const outcome = await withLimit(invoke<T>(name, args), ms);
  if (!outcome.done) throw new CommandError(name, t("common.noAnswer", { s: Math.round(ms / 1000) }));
  return outcome.value;
}

/** invokeWithin() for callers that fall back instead of failing: never rejects. */
export async function tryInvokeWithin<T = unknown>(
  name: string, args: Record<string, unknown> = {}, ms: number = COMMAND_LIMIT_MS,
): Promise<CallOutcome<T>> {
  try {
    return { ok: true, value: await invokeWithin<T>(name, args, ms) };
  } catch (reason) {
    return { ok: false, error: reason instanceof Error ? reason.message : String(reason) };
  }
}
