// The local core's loopback interface. Every request carries the shared local secret (read
// once per page from the program) and has a time limit; failures are values.
import { pageEndpoints } from "../bridge/endpoints";
import { type Clock, failure, fetchWithLimit, type Outcome, readJson, systemClock } from "./timers";

export const CORE_BASE = pageEndpoints().coreOrigins[0];

export interface CoreClientOptions {
  fetch?: typeof fetch;
  clock?: Clock;
  /** The shared local secret, or undefined when the program gave none. */
  secret: () => Promise<string | undefined>;
  /** The session's sign-in token, if any. */
  token?: () => string | undefined;
  base?: string;
}

export interface CoreClient {
  get<T = Record<string, unknown>>(path: string, limitMs: number): Promise<Outcome<T>>;
  post<T = Record<string, unknown>>(path: string, body: unknown, limitMs: number): Promise<Outcome<T>>;
  /** POST /api/command {cmd, payload, timestamp} plus any extra members beside cmd. */
  command(cmd: string, payload: unknown, limitMs: number, extra?: Record<string, unknown>): Promise<Outcome<unknown>>;
}

export function bearer(token: string): string {
  return token.startsWith("Bearer ") ? token : `Bearer ${token}`;
}

export function makeCoreClient(options: CoreClientOptions): CoreClient {
  const clock = options.clock ?? systemClock;
  const base = options.base ?? CORE_BASE;
  const doFetch = (): typeof fetch => options.fetch ?? globalThis.fetch.bind(globalThis);

  async function request<T>(method: string, path: string, body: unknown, limitMs: number): Promise<Outcome<T>> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const secret = await options.secret();
    if (secret) headers["X-Core-Secret"] = secret;
    const token = options.token?.();
    if (token && token !== "launcher_auth") headers["Authorization"] = bearer(token);
    const init: RequestInit = { method, headers };
    if (body !== undefined) init.body = JSON.stringify(body);
    const sent = await fetchWithLimit(doFetch(), `${base}${path}`, init, limitMs, clock);
    if (!sent.ok) return failure(`core ${method} ${path}: ${sent.error}`);
    const response = sent.value;
    const parsed = await readJson(response);
    if (!response.ok) {
      const detail = parsed.ok && parsed.value && typeof parsed.value === "object"
        ? String((parsed.value as Record<string, unknown>).error ?? response.statusText)
        : response.statusText;
      return failure(`core ${method} ${path}: HTTP ${response.status} ${detail}`.trim(), response.status, parsed.ok ? parsed.value : undefined);
    }
    if (!parsed.ok) return failure(`core ${method} ${path}: ${parsed.error}`);
    return { ok: true, value: parsed.value as T };
  }

  return {
    get: (path, limitMs) => request("GET", path, undefined, limitMs),
    post: (path, body, limitMs) => request("POST", path, body ?? {}, limitMs),
    command: (cmd, payload, limitMs, extra = {}) =>
      request("POST", "/api/command", { cmd, ...extra, payload, timestamp: clock.now() }, limitMs),
  };
}

/**
 * The shared local secret, asked of the program once per page: concurrent callers share the
 * one request, a failure gives no header (and is not asked again).
 */
export function onceSecret(ask: () => Promise<unknown>): () => Promise<string | undefined> {
  let pending: Promise<string | undefined> | undefined;
  return () => {
    pending ??= ask().then(
      (value) => (typeof value === "string" && value.trim() !== "" ? value.trim() : undefined),
      () => undefined,
    );
    return pending;
  };
}
